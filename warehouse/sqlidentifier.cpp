// Identifier validation and quoting; search-pattern escaping.
#include "warehouse/sqlidentifier.h"

#include <cctype>
#include <cstdio>

#include "core/qvstatus.h"
#include "platform/xsv/xsv.h"

// Guards the points where outside text becomes part of SQL. Names are checked in full before
// anything is appended, so a refused name leaves the statement under construction unchanged.
// Values for catalogue searches are escaped instead of refused. Whole statement texts go through a
// small scanner that skips quoted text and comments, and falls back to a stricter reading when the
// text could be understood in more than one way.
TRC_UNIT("sqlidentifier", "1.1");

namespace {

bool unquoted(const char* quoteString) {
  return !quoteString || quoteString[0] == '\0' || quoteString[0] == ' ';
}

// Needs a non-empty name, since it reads name[0] at once; appendIdentifier tests for emptiness
// first.
bool plainName(std::string_view name) {
  auto c0 = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(c0) || c0 == '_')) return false;
  for (char ch : name) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes from 0x80 up.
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
    // The backslash is escaped as well, so a name that really contains the text \x0A prints as
    // \x5Cx0A and cannot be mistaken for a line feed.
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
  // The order matters: front() and back() below are undefined on an empty name.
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
      // A quote character inside the name is refused, not doubled, so the enclosing quotes cannot
      // be closed early.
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
    // The escape is tested first and may be longer than one character. With "!" as escape, "A_1!"
    // becomes "A!_1!!".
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

bool holdsStatementSeparator(std::string_view sql) {
  const size_t n = sql.size();
  bool ambiguous = false;
  bool separated = false;  // a ';' was met outside quotes and comments
  size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    const char next = i + 1 < n ? sql[i + 1] : '\0';
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      for (; j < n; ++j) {
        // The backslash is only noted, not taken as an escape, so the scan goes on by the
        // doubled-quote rule and the final check decides.
        if (sql[j] == '\\') ambiguous = true;
        if (sql[j] != c) continue;
        if (j + 1 < n && sql[j + 1] == c) {
          ++j;  // a doubled quote stands for one
          continue;
        }
        break;
      }
      if (j >= n) ambiguous = true;  // left open
      // Quoted text after a separator already counts as a second statement.
      if (separated) return true;
      i = j + 1;
    } else if (c == '-' && next == '-') {
      const size_t end = sql.find('\n', i);
      // Comments leave the separated flag alone, so "SELECT 1; -- end" still passes as one
      // statement.
      i = end == std::string_view::npos ? n : end + 1;
    } else if (c == '/' && next == '*') {
      const size_t end = sql.find("*/", i + 2);
      const size_t inner = sql.find("/*", i + 2);
      if (end == std::string_view::npos || (inner != std::string_view::npos && inner < end)) ambiguous = true;
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == ';') {
      separated = true;
      ++i;
    } else {
      if (c == '$' || c == '[' || c == '`') ambiguous = true;
      if (separated && !std::isspace(static_cast<unsigned char>(c))) return true;
      ++i;
    }
  }
  if (!ambiguous) return false;
  // Read as the products may read it: any ';' with more than blanks after it.
  size_t last = n;
  // Trailing blanks and ';' are dropped first: "SELECT $1;" has no ';' left and gives false, while
  // "SELECT $1; -- end" gives true, because comments are not skipped in this reading.
  while (last > 0 && (std::isspace(static_cast<unsigned char>(sql[last - 1])) || sql[last - 1] == ';'))
    --last;
  return sql.substr(0, last).find(';') != std::string_view::npos;
}
