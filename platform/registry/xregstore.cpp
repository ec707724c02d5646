// Registry store: text format.
#include "platform/registry/xregstore.h"

#include <cctype>
#include <cstdio>

#include "platform/registry/xregistry.h"

namespace xreg {

// Converts between the text of the store file and its sections and values, and provides the
// case-insensitive lookups used by parsing and by the key calls. parseStore goes line by line,
// remembers the section opened last and gives the other lines to parseValue; writeStore produces
// the same format, with quote writing the escapes that unquote reads. Sections and values keep
// their order through a rewrite, but comments and blank lines of the old file do not survive it.
bool equalNoCase(const std::string& a, const std::string& b) {
  // Byte by byte over the whole length: a C-string compare would stop at a NUL.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The result points into the vector, so it is valid only until sections are added or removed.
Section* Store::find(const std::string& path) {
  for (Section& s : sections)
    if (equalNoCase(s.path, path)) return &s;
  return nullptr;
}

StoredValue* Store::findValue(Section& section, const std::string& name) {
  for (StoredValue& v : section.values)
    if (equalNoCase(v.name, name)) return &v;
  return nullptr;
}

namespace {

// Escaping line breaks keeps each value on one line, which the line-based parser depends on. Bytes
// from 0x80 up pass through unchanged.
std::string quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control characters become two hex digits: byte 0x01 is written as \x01 and a NUL
        // inside a text as \x00.
        if (ch < 0x20 || ch == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", ch);
          out += hex;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

// Names reach callers as C strings: a NUL would cut them and make two names one.
bool validName(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos;
}

int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Reads a quoted text at line[*pos]; advances past the closing quote.
bool unquote(const std::string& line, size_t* pos, std::string* out) {
  // Works on a copy of the position, so *pos moves only on success; *out may hold partial text
  // after a failure.
  size_t i = *pos;
  if (i >= line.size() || line[i] != '"') return false;
  out->clear();
  for (++i; i < line.size(); ++i) {
    char ch = line[i];
    if (ch == '"') {
      *pos = i + 1;
      return true;
    }
    if (ch != '\\') {
      *out += ch;
      continue;
    }
    if (++i >= line.size()) return false;
    switch (line[i]) {
      case '\\':
        *out += '\\';
        break;
      case '"':
        *out += '"';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'x': {
        // Both digits must lie within the line. For \x41 they are 4 and 1, giving 4 * 16 + 1 = 65,
        // the letter A.
        if (i + 2 >= line.size()) return false;
        int hi = hexDigit(line[i + 1]), lo = hexDigit(line[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi * 16 + lo);
        // Stops on the second digit; the loop's own increment then moves past it.
        i += 2;
        break;
      }
      default:
        // An unknown escape is an error, not literal text, so the line counts as malformed.
        return false;
    }
  }
  return false;
}

bool parseValue(const std::string& line, StoredValue* value) {
  size_t pos = 0;
  // The name is checked after unescaping, because \x00 can put a NUL into it.
  if (!unquote(line, &pos, &value->name) || !validName(value->name)) return false;
  if (pos >= line.size() || line[pos] != '=') return false;
  std::string rest = line.substr(pos + 1);
  if (rest.compare(0, 3, "sz:") == 0) {
    size_t p = 3;
    // Nothing may follow the closing quote; parseStore has already removed trailing blanks.
    if (!unquote(rest, &p, &value->text) || p != rest.size()) return false;
    value->type = XREG_SZ;
    return true;
  }
  if (rest.compare(0, 6, "dword:") == 0) {
    std::string digits = rest.substr(6);
    // Exactly eight digits are required, so the number cannot overflow 32 bits: 00000003 gives 3,
    // while a plain 3 is malformed.
    if (digits.size() != 8) return false;
    uint32_t n = 0;
    for (char ch : digits) {
      int d = hexDigit(ch);
      if (d < 0) return false;
      n = n * 16 + static_cast<uint32_t>(d);
    }
    value->type = XREG_DWORD;
    value->number = n;
    return true;
  }
  return false;
}

}  // namespace

int parseStore(const std::string& text, Store* store, int* badLine) {
  store->sections.clear();
  // Points into store->sections and is set again after each push_back, which may move the
  // elements.
  Section* current = nullptr;  // the section that the following values belong to
  int lineNo = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a line feed; start then ends up beyond the text and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    // Removing the carriage return lets files with CRLF line ends parse as well.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#' || line[first] == ';') continue;
    line.erase(0, first);
    if (line[0] == '[') {
      // The shortest section line is "[A]"; "[]" has no path and is malformed.
      if (line.size() < 3 || line.back() != ']') {
        *badLine = lineNo;
        return kBadStore;
      }
      std::string path = line.substr(1, line.size() - 2);
      if (!validName(path)) {
        *badLine = lineNo;
        return kBadStore;
      }
      // A section named again (in any case) continues the first one.
      current = store->find(path);
      if (!current) {
        store->sections.push_back({path, {}});
        current = &store->sections.back();
      }
      continue;
    }
    StoredValue value;
    // A value line before the first section has no key to belong to.
    if (!current || !parseValue(line, &value)) {
      *badLine = lineNo;
      return kBadStore;
    }
    // A value written again (in any case) replaces the first one's value and type; the
    // name keeps the spelling it was created with.
    if (StoredValue* old = store->findValue(*current, value.name)) {
      value.name = old->name;
      *old = value;
    } else {
      current->values.push_back(value);
    }
  }
  return kOk;
}

std::string writeStore(const Store& store) {
  std::string out = "# Configuration store. Written whole on every change; keep its mode 0600.\n";
  for (const Section& s : store.sections) {
    out += "\n[" + s.path + "]\n";
    for (const StoredValue& v : s.values) {
      out += quote(v.name) + "=";
      if (v.type == XREG_DWORD) {
        char hex[16];
        // Padded to eight digits because parseValue accepts no other length: 3 is written as
        // dword:00000003.
        std::snprintf(hex, sizeof hex, "dword:%08x", v.number);
        out += hex;
      } else {
        out += "sz:" + quote(v.text);
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace xreg
