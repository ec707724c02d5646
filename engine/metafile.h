// The metafile of a history data file: TAB-separated entries, each
//     NAME ( TYPE , OFFSET , LENGTH )
// with blanks allowed around every token. NAME is "TABLE.COLUMN" or "COLUMN"; the column
// is upper-cased. TYPE words (any case): char 452, utf8 1022, long 496, short 500,
// byte/bitstring 1008, int by length (4: 496, 2: 500, 1: 1008).
//
// Parsing is strict, so that a damaged metafile never yields a wrong row layout: each
// entry must end with ")" and nothing but blanks after it, an empty or blank entry (two
// TABs in a row, a TAB at the end) is an error, 0 <= OFFSET, 1 <= LENGTH and
// OFFSET + LENGTH <= 32767, and names are bounded and free of control characters (a NUL
// would cut the name where the schema reads it). Every error is 25.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ColumnSchema;

struct MetafileColumn {
  std::string table;   // table part of the name, "" when the name has none
  std::string column;  // upper-cased column name
  int16_t dsDataType = 0;
  int16_t offset = 0;
  int16_t length = 0;
};

struct MetafileError {
  // true: the entry is well formed but its type word or "int" length is invalid;
  // false: the entry does not match the pattern.
  bool invalidType = false;
  int entry = 0;       // index of the failing entry
  int length = 0;      // its length (invalid type)
  std::string column;  // its column (invalid type)
  std::string detail;  // what is wrong, for the trace
};

constexpr int kMetafileMaxColumnName = 65;
constexpr int kMetafileMaxTableName = 64;
constexpr int kMetafileMaxRow = 32767;

// The data-source type of a type word and length, or 0 when invalid.
int16_t metafileTypeCode(std::string_view word, int length);

// Parses the whole metafile text. Returns 0, or 25 with *error filled; `columns` then
// holds the entries before the failing one.
int parseMetafile(std::string_view text, std::vector<MetafileColumn>* columns, MetafileError* error);

// The input row length of the columns: the largest offset + length.
int metafileRowLength(const std::vector<MetafileColumn>& columns);

// Length of a history timestamp in a row.
constexpr int kMetafileTimeLength = 16;

// Checks the schema described from a metafile (the catalogue has then named every
// column's property): the columns that hold history timestamps - WRITETIME, and
// Global_Timestamp when it filters the rows (option P3) - must be kMetafileTimeLength
// bytes long, since the row filter and the trim read that many bytes. Returns 0, or 25
// with *error filled (column and length; invalidType false).
int checkMetafileTimeColumns(const ColumnSchema& schema, bool globalTimestampFilter, MetafileError* error);
