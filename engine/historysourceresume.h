// Where the last export of each history file stopped, kept for the life of the process, so
// that the next export of the file starts there instead of reading again every row before
// it (with the export limit, a backlog is drained in many exports).
//
// A point says: under the progress point (startTime, startNum, startCount), every row of
// the file before byte `offset` is one that the filter counts as exported, and `seen` of
// them carry the progress point's own key. An export that finds the same progress point in
// "zpaexp.cfg" may therefore start at `offset` with seen rows of the key met: it takes
// exactly the rows a read from the first row would take. That holds while those bytes
// stay as they were: the history file is only ever appended to, and whatever replaces or
// rewrites it (a trim, a merge, a save or delete, another writer) changes the file's
// identity (device, inode, birth time), makes it shorter, or changes its first row or the
// row before the offset; the export checks all of them and otherwise reads from the first
// row. A rewrite in place that keeps the file's length, first row and the row before the
// offset but changes rows between them is the one change it cannot see; no writer of
// history files does that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/xfile/historyfileops.h"

struct HistResumePoint {
  std::string object;  // the table's object name
  HistFileIdentity file;
  int64_t offset = 0;     // byte offset of the next row; a whole number of rows, at least one
  std::string firstRow;   // the file's first row
  std::string rowBefore;  // the row that ends at offset
  // The layout the filter read rows with: the row length, the offsets of the time column
  // and of the counter (-1 without one) and the counter's length.
  int32_t rowLength = 0;
  int32_t timeOffset = 0;
  int32_t counterOffset = -1;
  int32_t counterLength = 0;
  // The progress point it holds for, and the rows of that point's key before offset.
  std::string startTime;  // 16 characters
  int32_t startNum = 0;
  uint32_t startCount = 0;
  uint32_t seen = 0;
  int32_t badRows = 0;  // rows before offset whose time is not 16 digits
};

// The point kept for the history file `path` (as the source names it), if any.
std::optional<HistResumePoint> histResumeFind(const std::string& path);
// Keeps `point` for `path`, replacing an earlier one.
void histResumeStore(const std::string& path, HistResumePoint point);
// Forgets the point of `path`: the file was trimmed, replaced or removed.
void histResumeForget(const std::string& path);
// Forgets every point, so that each export reads from the first row again.
void histResumeForgetAll();
