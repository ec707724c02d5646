// QVExporterParameters: the item list and option word of one export, filled from the
// command line or from an agent's warehouse parameter string.
//
// Items are only ever appended: parsing a second text keeps the items of the first, and a
// failed item is never stored, so a look-up never meets a half-made item.
#include "engine/zpaxparm.h"

#include <cstring>
#include <new>

#include "core/qvtext.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("zpaxparm", "1.1");

namespace {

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

// Splits "KEYWORD=value" in place (see parseToken): the "=" becomes a terminator and the
// keyword is upper-cased. False when the text has no keyword or nothing after the "=".
bool splitInPlace(char* text, char** keyword, char** value) {
  char* start = text;
  while (*start == '=') ++start;
  char* equals = std::strchr(start, '=');
  if (*start == '\0' || !equals) return false;
  *equals = '\0';
  if (equals[1] == '\0') return false;
  *keyword = upperCase(start);
  *value = equals + 1;
  return true;
}

// One KEY(value) item at `p`: the keyword runs to the first blank or "(", blanks may
// follow the "(", the value runs to the first blank or ")". Either longer than
// kMaxItemText is refused. False when the text is not of this form.
bool scanParm(const char* p, std::string_view* keyword, std::string_view* value) {
  constexpr int kLimit = QVExporterParameters::kMaxItemText;
  int keyLength = scanRun(p, ' ', '(', kLimit);
  if (keyLength <= 0 || p[keyLength] != '(') return false;
  const char* v = p + keyLength + 1;
  while (isScanSpace(*v)) ++v;
  int valueLength = scanRun(v, ' ', ')', kLimit);
  if (valueLength <= 0) return false;
  *keyword = std::string_view(p, static_cast<size_t>(keyLength));
  *value = std::string_view(v, static_cast<size_t>(valueLength));
  return true;
}

// Moves the cursor past the next ","; without one it stays.
void skipPastComma(const char** cursor) {
  if (const char* comma = std::strchr(*cursor, ',')) *cursor = comma + 1;
}

std::string upperCased(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = asciiUpper(c);
  return upper;
}

}  // namespace

QVExporterParameters::Item::Item(std::string keywordText, std::string_view valueText)
    : keyword(std::move(keywordText)), isSecret(isPasswordKeyword(keyword)) {
  if (!isSecret)
    value = valueText;
  else if (!secret.assign(valueText))
    throw std::bad_alloc();
}

QVExporterParameters::QVExporterParameters() = default;
QVExporterParameters::~QVExporterParameters() = default;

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

int QVExporterParameters::parseCommandLineParms(int argc, char** argv, int* exporterKind, int* sourceKind) {
  TRC_ENTRY("parseCommandLineParms");
  *exporterKind = QVEK_None;
  *sourceKind = QVSK_Null;
  try {
    if (argc > 0 && argv[0]) {
      char name[kMaxProgramName + 1];
      extractProgramName(argv[0], name);
      programName = name;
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

    items.reserve(items.size() + static_cast<size_t>(argc - 2));
    for (int i = 2; i < argc; ++i) {
      char* keyword = nullptr;
      char* value = nullptr;
      if (!argv[i] || !splitInPlace(argv[i], &keyword, &value)) {
        TRC(TRC_STATE, "Command line item %d not accepted: %d", i, QVX_InvalidParameterFormat);
        return QVX_InvalidParameterFormat;
      }
      items.emplace_back(keyword, value);
    }
  } catch (const std::bad_alloc&) {
    TRC_ERR("No memory for the command line items");
    return QVX_NoMemory;
  }
  return QVX_Success;
}

int QVExporterParameters::parseToken(char* text, char** keyword, char** value) {
  *keyword = nullptr;
  *value = nullptr;
  char* key = nullptr;
  char* rest = nullptr;
  if (!text || !splitInPlace(text, &key, &rest)) return QVX_InvalidParameterFormat;
  *keyword = QVStrdup(key, nullptr, __FILE__, __LINE__);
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
  std::string_view key, text;
  if (!*cursor || !scanParm(*cursor, &key, &text)) return QVX_InvalidParameterFormat;
  *keyword = QVStrndup(key.data(), static_cast<int>(key.size()), nullptr, __FILE__, __LINE__);
  *value = QVStrndup(text.data(), static_cast<int>(text.size()), nullptr, __FILE__, __LINE__);
  if (!*keyword || !*value) {
    QVFree(*keyword);
    QVFree(*value);
    *keyword = *value = nullptr;
    return QVX_NoMemory;
  }
  upperCase(*keyword);
  skipPastComma(cursor);
  return QVX_Success;
}

int QVExporterParameters::parseWarehouseParms(const char* text) {
  TRC_ENTRY("parseWarehouseParms");
  if (!text) return QVX_Success;
  TRC(TRC_STATE, "Warehouse Parms\n\"%s\"", text);
  if (!std::strstr(text, "TRIGGER(")) return QVX_Success;

  int itemCount = 0;
  for (const char* p = text; *p; ++p)
    if (*p == '(') ++itemCount;

  int status = QVX_Success;
  try {
    items.reserve(items.size() + static_cast<size_t>(itemCount));
    const char* cursor = text;
    for (int i = 0; i < itemCount; ++i) {
      std::string_view keyword, value;
      if (!scanParm(cursor, &keyword, &value)) {
        status = QVX_InvalidParameterFormat;
        TRC(TRC_STATE, "Warehouse item %d not accepted: %d", i + 1, status);
        break;
      }
      items.emplace_back(upperCased(keyword), value);
      skipPastComma(&cursor);
    }
  } catch (const std::bad_alloc&) {
    TRC_ERR("No memory for the warehouse items");
    status = QVX_NoMemory;
  }

  // The option bits come from the P items stored, whatever happened above.
  for (int i = 0; i < 8; ++i) {
    const char* v = locateParameter(kOptionItems[i]);
    if (v && (v[0] == 'Y' || v[0] == 'y')) options |= (0x80000000u >> i);
  }
  return status;
}

QVExporterParameters::Item* QVExporterParameters::findItem(const char* keyword) {
  if (!keyword) return nullptr;
  for (Item& item : items)
    if (item.keyword == keyword) return &item;
  return nullptr;
}

char* QVExporterParameters::locateParameter(const char* keyword) {
  Item* item = findItem(keyword);
  if (!item) return nullptr;
  item->flags |= kLookedUp;
  return item->text();
}

void QVExporterParameters::markAccepted(std::initializer_list<const char*> keywords) {
  for (const char* keyword : keywords) locateParameter(keyword);
}

int QVExporterParameters::countParameter(const char* keyword) const {
  if (!keyword) return 0;
  int n = 0;
  for (const Item& item : items)
    if (item.keyword == keyword) ++n;
  return n;
}

const char** QVExporterParameters::stackParameters(const char* keyword, int* n) const {
  TRC_ENTRY("stackParameters");
  // No more room than there are matching items.
  const int matching = countParameter(keyword);
  if (*n < 1 || *n > matching) *n = matching;
  if (*n < 1) {
    *n = 0;
    return nullptr;
  }
  auto** stack = static_cast<const char**>(
      QVMalloc(static_cast<unsigned>(*n) * sizeof(char*), this, __FILE__, __LINE__, "parmStack"));
  if (!stack) {
    TRC_ERR("No memory for a stack of %d parameter values", *n);
    *n = 0;
    return nullptr;
  }
  int filled = 0;
  for (const Item& item : items) {
    if (filled == *n) break;
    if (item.keyword == keyword) stack[filled++] = item.text();
  }
  *n = filled;
  return stack;
}

void QVExporterParameters::setServerName(const char* name) {
  if (name)
    serverName = name;
  else
    serverName.reset();
}
