// QVPOP3Source: the parts of an exporter e-mail and the schema they carry.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/columnschema.h"
#include "engine/pop3source.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("pop3parse", "1.1");

namespace {

// A name taken from mail that becomes a table or column name: a plain word of at most 65
// characters, without control bytes or quotes.
bool plainName(std::string_view name) {
  if (name.empty() || name.size() > static_cast<size_t>(ColumnSchema::kMaxObject)) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7F || c == '"' || c == '\'' || c == '`') return false;
  }
  return true;
}

// The warehouse's own tables: a mail never writes into them, in whatever case it names them.
bool warehouseOwnTable(std::string_view name) {
  for (std::string_view own : {"WAREHOUSELOG", "WAREHOUSEID", "UTF8TEST"}) {
    if (name.size() != own.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < name.size(); ++i)
      same = std::toupper(static_cast<unsigned char>(name[i])) == own[i];
    if (same) return true;
  }
  return false;
}

// Why a part's body is not clean base64 as the exporter writes it (whole groups of four
// letters of the alphabet, "=" only as the padding of the last group, line ends between),
// or null when it is. The decoder alone would skip stray bytes and stop at a stray "=".
const char* base64Fault(std::string_view body) {
  size_t letters = 0;
  size_t padding = 0;
  for (char ch : body) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (!std::isalnum(c) && c != '+' && c != '/') return "a byte outside the base64 alphabet";
    if (padding > 0) return "data after the padding";
    ++letters;
  }
  if (padding > 2 || (letters + padding) % 4 != 0) return "an incomplete base64 group";
  return nullptr;
}

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A whole token as a 32-bit decimal number.
bool number(std::string_view token, int32_t* value) {
  if (token.empty() || token.size() > 11) return false;
  std::string t(token);
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

int QVPOP3Source::schemaFault(std::string_view message) {
  return fail(QVX_SchemaFormatError, message);
}

int QVPOP3Source::parseMessage() {
  TRC_ENTRY("parseMessage");
  const std::string& m = messageBuffer;
  auto missing = [this](const char* what) {
    return fail(QVX_MessageParseError, qvFormat("Message %d: %s not found", messageNumber, what));
  };
  size_t at = m.find("boundary=\"");
  if (at == std::string::npos) return missing("boundary");
  at += std::strlen("boundary=\"");
  size_t end = m.find('"', at);
  if (end == std::string::npos || end == at) return missing("boundary");
  boundary = m.substr(at, end - at);
  size_t cursor = end + 1;

  // The body of the part named at `nameAt`: from behind the blank line after its headers
  // to the line break and "--" in front of the next boundary.
  const char* fault = nullptr;
  auto decodePart = [&](size_t nameAt, std::string* out) {
    size_t crlf = m.find("\r\n\r\n", nameAt);
    size_t lf = m.find("\n\n", nameAt);
    size_t bodyStart;
    if (crlf != std::string::npos && (lf == std::string::npos || crlf <= lf))
      bodyStart = crlf + 4;
    else if (lf != std::string::npos)
      bodyStart = lf + 2;
    else
      return false;
    size_t next = m.find(boundary, bodyStart);
    if (next == std::string::npos) return false;
    size_t bodyEnd = next;
    if (bodyEnd >= bodyStart + 2 && m.compare(bodyEnd - 2, 2, "--") == 0) bodyEnd -= 2;
    const std::string_view body(m.data() + bodyStart, bodyEnd - bodyStart);
    fault = base64Fault(body);
    if (fault) return false;
    char* decoded = nullptr;
    uint32_t length = 0;
    bool faultSeen = false;
    if (decode(body.data(), static_cast<uint32_t>(body.size()), &decoded, &length, &faultSeen) != 0) {
      fault = "no memory to decode it";
      return false;
    }
    if (faultSeen) {
      QVFree(decoded);
      fault = "it does not decode cleanly";
      return false;
    }
    // The coder's output ends in a NUL that its length counts.
    out->assign(decoded ? decoded : "", length > 0 ? length - 1 : 0);
    QVFree(decoded);
    cursor = next;
    return true;
  };

  // A part that is there but does not decode cleanly is refused as such.
  auto unclean = [this, &fault](const char* what) {
    return fail(QVX_MessageParseError,
                qvFormat("Message %d: %s refused: %s", messageNumber, what, fault ? fault : ""));
  };
  size_t schemaAt = m.find("name=\"Schema\"", cursor);
  if (schemaAt == std::string::npos) return missing("Schema part");
  if (!decodePart(schemaAt, &schemaText)) return fault ? unclean("Schema part") : missing("Schema part");
  size_t customerAt = m.find("name=\"QALCust\"", cursor);
  if (customerAt == std::string::npos) return missing("QALCust part");
  if (!decodePart(customerAt, &customerText))
    return fault ? unclean("QALCust part") : missing("QALCust part");
  setOriginnode(customerText.c_str());
  size_t dataAt = m.find("name=\"", cursor);
  if (dataAt == std::string::npos) return missing("data part");
  if (!decodePart(dataAt, &rowData)) return fault ? unclean("data part") : missing("data part");
  return QVX_Success;
}

int QVPOP3Source::describeColumns() {
  TRC_ENTRY("describeColumns");
  if (colDef) return QVX_Success;
  std::vector<std::string_view> lines;
  std::string_view text(schemaText);
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  if (lines.empty()) return schemaFault("Empty schema");
  auto head = tokens(lines[0]);
  int32_t rows = 0;
  if (head.size() < 5 || !number(head[2], &columnCount) || !number(head[3], &rowSize) ||
      !number(head[4], &rows))
    return schemaFault(qvFormat("Message %d: unreadable schema header", messageNumber));
  if (!plainName(head[0])) return schemaFault(qvFormat("Message %d: object name refused", messageNumber));
  if (warehouseOwnTable(head[0]))
    return schemaFault(qvFormat("Message %d: the object %.*s is a table of the warehouse's own: refused",
                                messageNumber, static_cast<int>(head[0].size()), head[0].data()));
  if (rowSize < 1 || rows < 0)
    return schemaFault(qvFormat("Message %d: row length %d, %d rows", messageNumber, rowSize, rows));
  rowCount = rows;
  const std::string objectName(head[0]);
  setObjectName(objectName.c_str());

  // The data must hold exactly the rows the header announces before any row is handed
  // out: more, fewer or a partial row mean a damaged message, whose rows are not trusted.
  const uint64_t announced = static_cast<uint64_t>(rowCount) * static_cast<uint64_t>(rowSize);
  if (rowData.size() != announced)
    return schemaFault(
        qvFormat("Message %d: the data hold %zu bytes, the schema announces %d rows of %d bytes",
                 messageNumber, rowData.size(), rowCount, rowSize));

  fetchBuffer = static_cast<char*>(std::calloc(static_cast<size_t>(rowSize), 1));
  colDef = fetchBuffer ? QVNEW(ColumnSchema, "ColumnSchema", static_cast<uint32_t>(format)) : nullptr;
  if (!colDef) return fail(QVX_NoMemory, "Unable to Allocate Storage");

  int rc = QVX_Success;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto t = tokens(lines[i]);
    if (t.empty()) continue;
    int32_t length = 0, type = 0, scale = 0, prec = 0, offset = 0;
    int status = QVX_Success;
    if (t.size() < 6 || !number(t[1], &length) || !number(t[2], &type) || !number(t[3], &scale) ||
        !number(t[4], &prec) || !number(t[5], &offset) || length < 0 || length > INT16_MAX || offset < 0 ||
        offset > INT16_MAX || type < INT16_MIN || type > INT16_MAX || scale < INT16_MIN ||
        scale > INT16_MAX || prec < INT16_MIN || prec > INT16_MAX) {
      status = schemaFault(qvFormat("Message %d: unreadable schema line %zu", messageNumber, i + 1));
    } else if (!plainName(t[0])) {
      status =
          schemaFault(qvFormat("Message %d: property name refused on schema line %zu", messageNumber, i + 1));
    } else if (static_cast<int64_t>(offset) + length > rowSize) {
      status = schemaFault(qvFormat("Message %d: column %.*s lies outside the %d-byte row", messageNumber,
                                    static_cast<int>(t[0].size()), t[0].data(), rowSize));
    } else {
      const std::string property(t[0]);
      status = colDef->describeProperty(0, static_cast<int16_t>(type), 0, objectName.c_str(), 0,
                                        property.c_str(), 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                        static_cast<int16_t>(length), static_cast<int16_t>(scale),
                                        static_cast<int16_t>(prec), static_cast<int16_t>(offset), nullptr);
    }
    // Reading goes on; the first failure stays the result.
    if (rc == QVX_Success) rc = status;
  }
  if (rc == QVX_Success) rc = colDef->bindInputColumns(fetchBuffer);
  if (rc != QVX_Success) {
    delete colDef;
    colDef = nullptr;
    std::free(fetchBuffer);
    fetchBuffer = nullptr;
  }
  return rc;
}
