// Test-set writer for the history road: an attribute file (".atr") for one table, the
// TAB-separated metafile (".hdr") and a history data file whose row stamps are relative to
// now, plus a readable dump of an export-status file "zpaexp.cfg".
//
// Row layout (98 bytes; SAMPLES left out with samples=false, offsets unchanged):
//   WRITETIME char 0,16 | SAMPLES int 16,4 | NODE char 20,32 | NOTE utf8 52,32
//   | CPU short 84,2 | BYTES long 86,4 | FLAGS byte 90,8
// The warehouse takes byte columns of one byte only: with flagsLength=1 the rows end after
// the first flag byte (91 bytes) and every column goes into the warehouse.
// Agents and tools that write such files follow the history-file contract: lock the
// file name, open, append, close, unlock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct FixtureOptions {
  std::string dir = ".";            // where the history file and metafile go
  std::string attrDir;              // where the ".atr" goes (empty: no attribute file)
  std::string histFile = "WTABLE";  // history file name (metafile: name + ".hdr")
  std::string table = "WTABLE";     // warehouse table (at most 10 characters)
  std::string group = "WGROUP";     // attribute group (the object name)
  std::string appl = "WAPPL";       // application (at most 10 characters)
  int hoursBack = 48;               // first row: now minus this many hours
  int hoursAhead = 1;               // last row: now plus this many hours
  int stepMinutes = 30;             // distance between rows
  int corrupt = 3;                  // rows whose stamp is not 16 digits
  bool partial = true;              // a trailing partial row
  bool samples = true;              // a SAMPLES column
  int flagsLength = 8;              // bytes of the FLAGS column, 1 to 8: the row's last column
  time_t now = 0;                   // 0: the current time
};

struct FixtureRow {
  std::string stamp;  // the 16 bytes written in WRITETIME
  uint32_t samples = 0;
  bool corrupt = false;
  std::string bytes;  // the whole row
};

struct FixtureResult {
  std::string histPath;
  std::string metaPath;
  std::string atrPath;
  int rowLength = 0;
  int partialBytes = 0;
  std::vector<FixtureRow> rows;  // in file order
};

constexpr int kFixtureRowLength = 98;
// The row length of these options: kFixtureRowLength with all 8 flag bytes.
int fixtureRowLength(const FixtureOptions& options);

// The 16-digit history timestamp (CCCMMDDhhmmssmmm, local time) of `when`.
std::string fixtureStamp(time_t when);
// The metafile text for the layout above.
std::string fixtureMetafile(const FixtureOptions& options);
// The attribute file text for the table's non-special columns.
std::string fixtureAttributeFile(const FixtureOptions& options);
// Builds the rows (without writing anything).
std::vector<FixtureRow> fixtureRows(const FixtureOptions& options);
// One sound row of the layout, stamped `when`, with the SAMPLES counter `counter`.
FixtureRow fixtureRow(const FixtureOptions& options, time_t when, uint32_t counter);

// The history-file lock entry points of a library (ZPA_LockHistoryFile and
// ZPA_UnlockHistoryFile, or the engine's own for in-process tests).
using FixtureLockFn = int (*)(int operation, const char* file, int* out);
// Appends whole rows the way every writer of a history file must: lock the history file
// name (`lockName`, as the export is given it), open for append, write, close, unlock.
// The file is never held open outside the lock. 0, or 1 with *error set (the lock is
// released in every case).
int appendFixtureRows(const std::string& histPath, const std::string& lockName,
                      const std::vector<FixtureRow>& rows, FixtureLockFn lock, FixtureLockFn unlock,
                      std::string* error);
// Writes a fresh test set (the history file is replaced whole: not while an export of it
// may run; add rows to a live file with appendFixtureRows). The directories are made when
// missing; the files take their names only when all of them are written. 0, or 1 with
// *error set and no file of the set written.
int writeFixture(const FixtureOptions& options, FixtureResult* result, std::string* error);

// Checks that a "zpaexp.cfg" image is sound and that `key` has exactly one type-2 record
// holding (startNum, startTime) and one type-1 record holding startTime. True when it
// does; otherwise *why says what differs.
bool verifyConfigImage(const std::string& bytes, const std::string& key, uint32_t startNum,
                       const std::string& startTime, std::string* why);

// A readable dump of a "zpaexp.cfg" image. *sound is set when the header is present and
// every record is sound with no trailing fragment.
std::string dumpConfigImage(const std::string& bytes, bool* sound);
