// The one way a name enters SQL text, the escaping of catalogue search patterns, and the
// test that a statement text is one statement.
#pragma once

#include <string>
#include <string_view>

// Field limits of the names that reach the warehouse.
constexpr size_t kMaxTableNameField = 64;
constexpr size_t kMaxPropertyNameField = 65;
constexpr size_t kMaxShortNameField = 10;

// Appends `name` to `out` enclosed in the quote string (a quote string of one blank means
// names are written without quotes). Returns 0, or 91 (QVX_NameTranslationError) without
// touching `out` when the name is empty, longer than `maxLength` (the smaller of the
// driver's limit and the field; 0 means no limit), has a control byte (below 0x20, or
// 0x7F), the quote character, or leading or trailing blanks; unquoted names must also
// match [A-Za-z_][A-Za-z0-9_$#]*. The refusal is traced with the name made printable.
int appendIdentifier(std::string& out, std::string_view name, size_t maxLength, const char* quoteString);

// The name with bytes outside printable ASCII written as \xNN (for traces and messages).
std::string printableName(std::string_view name);

// `value` as a catalogue search pattern matching only itself: '_', '%' and the escape
// character are preceded by the escape character (empty escape: returned as it is).
std::string escapeSearchPattern(std::string_view value, std::string_view escape);

// Whether `sql` holds more than one statement: a ';' outside quoted text ('...', "...")
// and comments (-- to the end of the line, /* ... */) that is followed by more than blanks,
// comments and further ';'. Where the products read a text differently (a backslash in
// quoted text, a '$' that may open a dollar-quoted text, '[' or '`' that may quote a name,
// a comment inside a comment, quoted text or a comment left open), any ';' followed by
// more than blanks counts.
bool holdsStatementSeparator(std::string_view sql);
