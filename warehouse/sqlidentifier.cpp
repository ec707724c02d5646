// Identifier validation and quoting; search-pattern escaping.
#include "warehouse/sqlidentifier.h"

#include <cctype>
#include <cstdio>

#include "core/qvstatus.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("sqlidentifier", "1.1");

namespace {

bool unquoted(const char* quoteString) {
  return !quoteString || quoteString[0] == '\0' || quoteString[0] == ' ';
}

bool plainName(std::string_view name) {
  auto c0 = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(c0) || c0 == '_')) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (!(std::isalnum(c) || c == '_' || c == '$' || c == '#')) return false;
  }
  return true;
}

}  // namespace

std::string printableName(std::string_view name) {
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

int appendIdentifier(std::string& out, std::string_view name, size_t maxLength, const char* quoteString) {
  TRC_ENTRY("appendIdentifier");
  const char* reason = nullptr;
  const bool bare = unquoted(quoteString);
  const char quote = bare ? '\0' : quoteString[0];
  if (name.empty()) {
    reason = "empty";
  } else if (maxLength && name.size() > maxLength) {
    reason = "too long";
  } else if (name.front() == ' ' || name.back() == ' ') {
    reason = "leading or trailing blanks";
  } else {
    for (char ch : name) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F) {
        reason = "control character";
        break;
      }
      if (!bare && ch == quote) {
        reason = "quote character";
        break;
      }
    }
    if (!reason && bare && !plainName(name)) reason = "not a plain name";
  }
  if (reason) {
    TRC_ERR("Name \"%s\" refused: %s", printableName(name).c_str(), reason);
    return QVX_NameTranslationError;
  }
  if (bare) {
    out.append(name);
  } else {
    out += quote;
    out.append(name);
    out += quote;
  }
  return 0;
}

std::string escapeSearchPattern(std::string_view value, std::string_view escape) {
  if (escape.empty()) return std::string(value);
  std::string out;
  out.reserve(value.size() * 2);
  for (size_t i = 0; i < value.size(); ++i) {
    if (value.compare(i, escape.size(), escape) == 0) {
      out.append(escape);
      out.append(escape);
      i += escape.size() - 1;
      continue;
    }
    if (value[i] == '_' || value[i] == '%') out.append(escape);
    out += value[i];
  }
  return out;
}
