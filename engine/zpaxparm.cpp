// QVExporterParameters: the item list and option word of one export, filled from the
// command line or from an agent's warehouse parameter string.
//
// Items are only ever appended: parsing a second text keeps the items of the first, and
// `count` counts stored items only, so a failed item or copy never leaves a hole that a
// look-up could trip over.
#include "engine/zpaxparm.h"

#include <cstring>

#include "platform/xsv/xsv.h"

TRC_UNIT("zpaxparm", "1.1");

namespace {

bool equalsNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char ca = *a, cb = *b;
    if (ca >= 'a' && ca <= 'z') ca = static_cast<char>(ca - 'a' + 'A');
    if (cb >= 'a' && cb <= 'z') cb = static_cast<char>(cb - 'a' + 'A');
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
}

bool isScanSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads at most `limit` characters that are neither NUL nor one of the two stop
// characters. Returns the length read, 0 when none, or -1 when the run is longer.
int scanRun(const char* text, char stop1, char stop2, int limit) {
  int n = 0;
  while (text[n] != '\0' && text[n] != stop1 && text[n] != stop2) {
    if (n == limit) return -1;
    ++n;
  }
  return n;
}

// The option bit of the warehouse items P1 to P8: bit 31 down to bit 24.
constexpr const char* kOptionItems[8] = {"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8"};

}  // namespace

QVExporterParameters::QVExporterParameters() = default;

QVExporterParameters::~QVExporterParameters() {
  for (int i = 0; i < count; ++i) {
    QVFree(keywordList[i]);
    QVFree(valueList[i]);
  }
  QVFree(keywordList);
  QVFree(valueList);
  QVFree(keywordFlags);
  QVFree(serverName);
  QVFree(programName);
}

void QVExporterParameters::extractProgramName(const char* path, char out[kMaxProgramName + 1]) {
  out[0] = '\0';
  if (!path) return;
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  const char* dot = std::strrchr(base, '.');
  size_t length = (dot && dot != base) ? static_cast<size_t>(dot - base) : std::strlen(base);
  if (length > static_cast<size_t>(kMaxProgramName)) length = kMaxProgramName;
  std::memcpy(out, base, length);
  out[length] = '\0';
}

bool QVExporterParameters::reserveItems(int more) {
  TRC_ENTRY("reserveItems");
  if (more <= 0 || count + more <= capacity) return true;
  if (more > (1 << 24) || count > (1 << 24)) return false;  // no caller comes near this
  int wanted = count + more;
  unsigned pointerBytes = static_cast<unsigned>(wanted) * sizeof(char*);
  auto** keywords = static_cast<char**>(QVMalloc(pointerBytes, this, __FILE__, __LINE__, "keywordList"));
  auto** values = static_cast<char**>(QVMalloc(pointerBytes, this, __FILE__, __LINE__, "valueList"));
  auto* flags = static_cast<uint32_t*>(
      QVMalloc(static_cast<unsigned>(wanted) * sizeof(uint32_t), this, __FILE__, __LINE__, "keywordFlags"));
  if (!keywords || !values || !flags) {
    TRC_ERR("No memory for %d parameter items", wanted);
    QVFree(keywords);
    QVFree(values);
    QVFree(flags);
    return false;
  }
  if (count > 0) {
    std::memcpy(keywords, keywordList, static_cast<size_t>(count) * sizeof(char*));
    std::memcpy(values, valueList, static_cast<size_t>(count) * sizeof(char*));
    std::memcpy(flags, keywordFlags, static_cast<size_t>(count) * sizeof(uint32_t));
  }
  QVFree(keywordList);
  QVFree(valueList);
  QVFree(keywordFlags);
  keywordList = keywords;
  valueList = values;
  keywordFlags = flags;
  capacity = wanted;
  return true;
}

int QVExporterParameters::appendItem(char* keyword, char* value) {
  if (!keyword || !value || !reserveItems(1)) {
    QVFree(keyword);
    QVFree(value);
    return QVX_NoMemory;
  }
  keywordList[count] = keyword;
  valueList[count] = value;
  keywordFlags[count] = 0;
  ++count;
  return QVX_Success;
}

int QVExporterParameters::parseCommandLineParms(int argc, char** argv, int* exporterKind, int* sourceKind) {
  TRC_ENTRY("parseCommandLineParms");
  *exporterKind = QVEK_None;
  *sourceKind = QVSK_Null;
  if (argc > 0 && argv[0]) {
    char name[kMaxProgramName + 1];
    extractProgramName(argv[0], name);
    QVFree(programName);
    programName = QVStrdup(name, this, __FILE__, __LINE__);
  }
  if (argc <= 1) return QVX_Success;

  const char* word = argv[1] ? argv[1] : "";
  if (equalsNoCase(word, "ODBC")) {
    *exporterKind = QVEK_ODBC;
  } else if (equalsNoCase(word, "EXCEL")) {
    *exporterKind = QVEK_Excel;
  } else if (equalsNoCase(word, "MAIL") || equalsNoCase(word, "EMAIL")) {
    *exporterKind = QVEK_EMail;
  } else if (equalsNoCase(word, "SERVER")) {
    *exporterKind = QVEK_Server;
    *sourceKind = QVSK_Server;
  } else if (equalsNoCase(word, "POP3")) {
    *exporterKind = QVEK_ODBC;
    *sourceKind = QVSK_POP3;
  } else {
    // Only the part before any "=": a misplaced item may carry a secret.
    TRC(TRC_STATE, "Unknown export type \"%.*s\"", static_cast<int>(std::strcspn(word, "=")), word);
    return QVX_InvalidExportType;
  }

  if (!reserveItems(argc - 2)) return QVX_NoMemory;
  for (int i = 2; i < argc; ++i) {
    char* keyword = nullptr;
    char* value = nullptr;
    int status = argv[i] ? parseToken(argv[i], &keyword, &value) : QVX_InvalidParameterFormat;
    if (status == QVX_Success) status = appendItem(keyword, value);
    if (status != QVX_Success) {
      TRC(TRC_STATE, "Command line item %d not accepted: %d", i, status);
      return status;
    }
  }
  return QVX_Success;
}

int QVExporterParameters::parseToken(char* text, char** keyword, char** value) {
  *keyword = nullptr;
  *value = nullptr;
  if (!text) return QVX_InvalidParameterFormat;
  char* start = text;
  while (*start == '=') ++start;
  char* equals = std::strchr(start, '=');
  if (*start == '\0' || !equals) return QVX_InvalidParameterFormat;
  *equals = '\0';
  char* rest = equals + 1;
  if (*rest == '\0') return QVX_InvalidParameterFormat;
  upperCase(start);
  *keyword = QVStrdup(start, nullptr, __FILE__, __LINE__);
  *value = QVStrdup(rest, nullptr, __FILE__, __LINE__);
  if (!*keyword || !*value) {
    QVFree(*keyword);
    QVFree(*value);
    *keyword = *value = nullptr;
    return QVX_NoMemory;
  }
  return QVX_Success;
}

int QVExporterParameters::splitToken(const char* text, size_t* keywordLength, const char** value) {
  *keywordLength = 0;
  *value = nullptr;
  if (!text) return QVX_InvalidParameterFormat;
  const char* start = text;
  while (*start == '=') ++start;
  const char* equals = std::strchr(start, '=');
  if (*start == '\0' || !equals) return QVX_InvalidParameterFormat;
  *keywordLength = static_cast<size_t>(equals - text);
  *value = equals + 1;
  return **value ? QVX_Success : QVX_InvalidParameterFormat;
}

int QVExporterParameters::parseParm(const char** cursor, char** keyword, char** value) {
  *keyword = nullptr;
  *value = nullptr;
  const char* p = *cursor;
  if (!p) return QVX_InvalidParameterFormat;
  // KEY(value): the keyword runs to the first blank or "(", blanks may follow the "(",
  // the value runs to the first blank or ")". Either longer than its 63-character field
  // is refused.
  int keyLength = scanRun(p, ' ', '(', kMaxItemText);
  if (keyLength <= 0 || p[keyLength] != '(') return QVX_InvalidParameterFormat;
  const char* v = p + keyLength + 1;
  while (isScanSpace(*v)) ++v;
  int valueLength = scanRun(v, ' ', ')', kMaxItemText);
  if (valueLength <= 0) return QVX_InvalidParameterFormat;

  *keyword = QVStrndup(p, keyLength, nullptr, __FILE__, __LINE__);
  *value = QVStrndup(v, valueLength, nullptr, __FILE__, __LINE__);
  if (!*keyword || !*value) {
    QVFree(*keyword);
    QVFree(*value);
    *keyword = *value = nullptr;
    return QVX_NoMemory;
  }
  upperCase(*keyword);
  const char* comma = std::strchr(p, ',');
  if (comma) *cursor = comma + 1;
  return QVX_Success;
}

int QVExporterParameters::parseWarehouseParms(const char* text) {
  TRC_ENTRY("parseWarehouseParms");
  if (!text) return QVX_Success;
  TRC(TRC_STATE, "Warehouse Parms\n\"%s\"", text);
  if (!std::strstr(text, "TRIGGER(")) return QVX_Success;

  int items = 0;
  for (const char* p = text; *p; ++p)
    if (*p == '(') ++items;

  int status = QVX_Success;
  if (!reserveItems(items)) {
    status = QVX_NoMemory;
  } else {
    const char* cursor = text;
    for (int i = 0; i < items; ++i) {
      char* keyword = nullptr;
      char* value = nullptr;
      status = parseParm(&cursor, &keyword, &value);
      if (status == QVX_Success) status = appendItem(keyword, value);
      if (status != QVX_Success) {
        TRC(TRC_STATE, "Warehouse item %d not accepted: %d", i + 1, status);
        break;
      }
    }
  }

  // The option bits come from the P items stored, whatever happened above.
  for (int i = 0; i < 8; ++i) {
    const char* v = locateParameter(kOptionItems[i]);
    if (v && (v[0] == 'Y' || v[0] == 'y')) options |= (0x80000000u >> i);
  }
  return status;
}

char* QVExporterParameters::locateParameter(const char* keyword) {
  if (!keyword) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (keywordList[i] && std::strcmp(keywordList[i], keyword) == 0) {
      keywordFlags[i] |= 0x80000000u;
      return valueList[i];
    }
  }
  return nullptr;
}

int QVExporterParameters::countParameter(const char* keyword) const {
  if (!keyword) return 0;
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (keywordList[i] && std::strcmp(keywordList[i], keyword) == 0) ++n;
  return n;
}

char** QVExporterParameters::stackParameters(const char* keyword, int* n) const {
  TRC_ENTRY("stackParameters");
  if (*n < 1) *n = countParameter(keyword);
  if (*n < 1 || !keyword) {
    *n = 0;
    return nullptr;
  }
  auto** stack = static_cast<char**>(
      QVMalloc(static_cast<unsigned>(*n) * sizeof(char*), this, __FILE__, __LINE__, "parmStack"));
  if (!stack) {
    TRC_ERR("No memory for a stack of %d parameter values", *n);
    *n = 0;
    return nullptr;
  }
  int filled = 0;
  for (int i = 0; i < count && filled < *n; ++i)
    if (keywordList[i] && std::strcmp(keywordList[i], keyword) == 0) stack[filled++] = valueList[i];
  *n = filled;
  if (filled == 0) {
    QVFree(stack);
    return nullptr;
  }
  return stack;
}

void QVExporterParameters::setServerName(const char* name) {
  QVFree(serverName);
  serverName = QVStrdup(name, this, __FILE__, __LINE__);
}
