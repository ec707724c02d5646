// Fuzz harness: history rows through the history source, the export driving and the
// column transfer (UTF-8 to UCS-2 included), then the trim and the progress records.
//
// Input: byte 0 holds options (bit 0 P3, bit 1 P1, bit 2 text rows instead of binary,
// bit 3 a stored starting point, bit 4 rename "NO" (no trim), bit 5 NUL-terminated
// output, bit 6 a rename target left by an interrupted trim, bit 7 no history file);
// bytes 1-2 the metafile's
// length (little-endian); then the metafile; with bit 3 the starting point (4-byte
// counter, 16-byte time); with bit 6 the left target's length (2 bytes) and bytes; and
// the history file to the end.
// The catalogue knows the table WTABLE of group WGROUP. The export limit is 5 rows, so
// that an export takes several request cycles.
//
// Checks: every row handed to the exporter has a 16-digit time newer than the starting
// point of its cycle, and no row is handed over twice; the output rows are written only
// inside their buffer (the sanitizers see the rest); after a cycle that reads the file to
// its end the trim keeps exactly the whole rows whose time is not older than the cut-off
// (all whole rows without a time column), in order, those of a left target first, and
// the progress records hold the
// newest time exported; an export that did not trim leaves the file as it was; a second
// export of the trimmed file finds no row (with a time column, and without a row counter,
// whose order is not that of the times).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/qvglobalparms.h"
#include "engine/columnschema.h"
#include "engine/dataexporter.h"
#include "engine/exportconfig.h"
#include "engine/historysource.h"
#include "engine/zpaxparm.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/exporterstub.h"

namespace {

constexpr int kExportLimit = 5;
constexpr int kMaxCycles = 64;
const char* const kAttributes =
    "entr\nname WGROUP.Node\ntabl WTABLE\ncolu NODE\nappl WAPPL\n"
    "entr\nname WGROUP.Note\ntabl WTABLE\ncolu NOTE\n"
    "entr\nname WGROUP.CPU_Busy\ntabl WTABLE\ncolu CPU\n"
    "entr\nname WGROUP.Bytes_Sent\ntabl WTABLE\ncolu BYTES\nscal 2\n"
    "entr\nname WGROUP.Flags\ntabl WTABLE\ncolu FLAGS\n"
    "entr\nname WGROUP.Value\ntabl WTABLE\ncolu VALUE\n"
    "entr\nname WGROUP.Global_Timestamp\ntabl WTABLE\ncolu GBLTS\n"
    "entr\nname WGROUP.WRITETIME\ntabl WTABLE\ncolu STAMP\n";

bool fuzzExists(const char* name) {
  struct stat st;
  return ::stat((fuzzScratchDirectory() + "/" + name).c_str(), &st) == 0;
}

bool allDigits(const char* p) {
  for (int i = 0; i < 16; ++i)
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

std::string cutoffNow() {
  char out[17] = {};
  QVExporterBase::genTimestamp(0, -TheGlobalParms->getHistRetention(), 0, 0, out);
  return std::string(out, 16);
}

class WatchedSource : public QVHistorySource {
 public:
  using QVHistorySource::QVHistorySource;
  int openSource() override {
    opened = true;
    return QVHistorySource::openSource();
  }
  int close(int status) override {
    closed = true;
    closeStatus = status;
    limitAtClose = isExportLimitReached();
    return QVHistorySource::close(status);
  }
  const char* timeFilterColumn() const { return timeFilter; }
  const char* start() const { return startTime; }
  bool hasCounter() const { return numFilter != nullptr; }
  bool opened = false;  // openSource ran (and with it the repair of a left target)
  bool closed = false;
  int closeStatus = 0;
  bool limitAtClose = false;
};

class FuzzExporter : public StubExporter {
 public:
  FuzzExporter(QVExporterParameters* p, WatchedSource* s, bool nulTerminated)
      : StubExporter(p), source(s), nul(nulTerminated) {}
  // As the ODBC layer does when it binds its parameters: UTF-8 columns are translated,
  // scaled integers go out as decimal text. The output row is exactly as long as the
  // schema says, so that a write past it is seen.
  int beginSample() override {
    if (!colDef->isOutputBound()) {
      for (QVExporterColumn* c = colDef->getFirstColumn(); c; c = c->getNext()) {
        if ((c->getDsDataType() & ~1) == DS_UTF8 || (c->getDsDataType() & ~1) == DS_UTF8_1018)
          c->setFlags(QVCOL_UTF8);
        if (c->getSqlDType() == QVSQL_NUMERIC) colDef->setConvertNumeric(c);
      }
      if (nul) colDef->setNulTerminated();
      // Binding fixes the output row's length: bound once to learn it, then to a buffer of
      // exactly that length.
      FUZZ_CHECK(colDef->bindOutputColumns(probe) == 0, "bind");
      const int32_t length = colDef->getOutRowLength();
      FUZZ_CHECK(length >= 0, "output row of %d bytes", length);
      colDef->setOutputBound(false);
      out.reset(new char[static_cast<size_t>(length)]);
      FUZZ_CHECK(colDef->bindOutputColumns(out.get()) == 0, "bind");
    }
    cycleStart = std::string(source->start(), 16);
    return 0;
  }
  int processRow() override {
    const int row = source->getRowsFetched();
    FUZZ_CHECK(seen.insert(row).second, "row %d handed over twice", row);
    if (const char* t = source->timeFilterColumn()) {
      FUZZ_CHECK(allDigits(t), "row %d with a time that is not 16 digits", row);
      std::string stamp(t, 16);
      // Rows of the start's own key may follow those of it exported before.
      if (!source->hasCounter())
        FUZZ_CHECK(stamp >= cycleStart, "row %d at %s, older than the start %s", row, stamp.c_str(),
                   cycleStart.c_str());
      else
        FUZZ_CHECK(stamp.compare(0, 13, cycleStart, 0, 13) >= 0, "row %d at %s, before the start %s", row,
                   stamp.c_str(), cycleStart.c_str());
      if (newest.empty() || stamp > newest) newest = stamp;
    }
    ++rows;
    return 0;
  }
  WatchedSource* source;
  char probe[1] = {};
  bool nul;
  std::unique_ptr<char[]> out;
  std::set<int> seen;
  std::string cycleStart;
  std::string newest;
  int rows = 0;
};

struct Input {
  uint8_t options = 0;
  std::string metafile;
  bool haveStart = false;
  uint32_t startNum = 0;
  std::string startTime;
  bool haveTarget = false;
  std::string target;
  std::string history;
};

bool split(const uint8_t* data, size_t size, Input* in) {
  if (size < 3) return false;
  in->options = data[0];
  size_t metaLength = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
  size_t at = 3;
  if (metaLength > size - at) return false;
  in->metafile.assign(reinterpret_cast<const char*>(data + at), metaLength);
  at += metaLength;
  if (in->options & 0x08) {
    if (size - at < 20) return false;
    in->haveStart = true;
    std::memcpy(&in->startNum, data + at, 4);
    in->startTime.assign(reinterpret_cast<const char*>(data + at + 4), 16);
    at += 20;
  }
  if (in->options & 0x40) {
    if (size - at < 2) return false;
    size_t targetLength = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    if (targetLength > size - at) return false;
    in->haveTarget = true;
    in->target.assign(reinterpret_cast<const char*>(data + at), targetLength);
    at += targetLength;
  }
  in->history.assign(reinterpret_cast<const char*>(data + at), size - at);
  return true;
}

std::string configImage(uint32_t num, const std::string& time) {
  auto record = [](uint32_t type, const std::string& data) {
    QVConfigRecord r;
    r.type = type;
    std::strcpy(r.key, "WGROUP");
    r.dataLength = static_cast<uint32_t>(data.size());
    std::memcpy(r.data, data.data(), data.size());
    unsigned char bytes[kConfigRecordSize];
    encodeConfigRecord(r, bytes);
    return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
  };
  unsigned char header[kConfigHeaderSize];
  encodeConfigHeader(2, header);
  QVConfigType2 t2;
  t2.startNum = num;
  std::memcpy(t2.startTime, time.data(), 16);
  unsigned char data2[kConfigType2Length];
  encodeConfigType2(t2, data2);
  return std::string(reinterpret_cast<char*>(header), sizeof header) +
         record(2, std::string(reinterpret_cast<char*>(data2), sizeof data2)) + record(1, time + '\0');
}

// The trimmed file against the rows it started from: rows older than the cut-off taken
// before the trim go, rows not older than the one taken after it stay, in order; a row
// between the two may go either way.
void checkTrim(const std::string& before, const std::string& after, int rowLength, int timeOffset,
               const std::string& cutoffBefore, const std::string& cutoffAfter) {
  FUZZ_CHECK(after.size() % static_cast<size_t>(rowLength) == 0, "trimmed file of %zu bytes, rows of %d",
             after.size(), rowLength);
  size_t kept = 0;
  const size_t rows = before.size() / static_cast<size_t>(rowLength);
  for (size_t i = 0; i < rows; ++i) {
    std::string row = before.substr(i * rowLength, static_cast<size_t>(rowLength));
    int verdict = 1;  // 1 keep, 0 drop, 2 either
    if (timeOffset >= 0) {
      const char* t = row.data() + timeOffset;
      std::string stamp(t, 16);
      if (!allDigits(t) || stamp < cutoffBefore)
        verdict = 0;
      else if (stamp < cutoffAfter)
        verdict = 2;
    }
    bool next = kept < after.size() / rowLength &&
                after.compare(kept * rowLength, static_cast<size_t>(rowLength), row) == 0;
    if (verdict == 1) FUZZ_CHECK(next, "row %zu lost by the trim", i);
    if (next && verdict != 0) ++kept;
  }
  FUZZ_CHECK(kept * rowLength == after.size(), "the trim wrote rows that were not there (%zu of %zu kept)",
             kept, after.size() / rowLength);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzTraceEverything();
  const std::string& dir = fuzzScratchDirectory();
  ::mkdir((dir + "/attr").c_str(), 0700);
  fuzzWriteFile("attr/wtable.atr", kAttributes);
  ::setenv("ATTRLIB", (dir + "/attr").c_str(), 1);
  ::setenv("QVUKA_HIST_DIR", dir.c_str(), 1);
  ::setenv("ZPA_EXPORTLIMIT", std::to_string(kExportLimit).c_str(), 1);
  ::setenv("ZPA_HISTRETRYDELAY", "0", 1);
  initGlobalParms(nullptr);
  initQVHistorySource();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in;
  if (!split(data, size, &in)) return 0;
  fuzzClearScratch();
  const bool noHistory = in.options & 0x80;
  const std::string hist = fuzzScratchDirectory() + "/WTABLE";
  if (!noHistory) fuzzWriteFile("WTABLE", in.history);
  fuzzWriteFile("WTABLE.hdr", in.metafile);
  if (in.haveStart) fuzzWriteFile("zpaexp.cfg", configImage(in.startNum, in.startTime));
  if (in.haveTarget) fuzzWriteFile("WTABLE.old", in.target);
  FUZZ_CHECK(initConfigurationMgr() == 0, "export-status manager");

  QVExporterParameters parms;
  uint32_t options = 0;
  if (in.options & 0x01) options |= QVOPT_GlobalTimestamp;
  if (in.options & 0x02) options |= QVOPT_Replace;
  parms.setOptions(options);
  const int format = in.options & 0x04 ? 1 : 2;
  const bool noTrim = in.options & 0x10;

  WatchedSource source(&parms);
  FUZZ_CHECK(source.specifyConnectionParameters("WTABLE", nullptr, noTrim ? "NO" : nullptr, nullptr, nullptr,
                                                nullptr) == 0,
             "connection parameters");
  FuzzExporter exporter(&parms, &source, in.options & 0x20);
  const std::string cutoffBefore = cutoffNow();
  int exported = 0;
  int status = exporter.driveExport(&source, format, &exported);
  int cycles = 1;
  while (status == 0 && source.limitAtClose && cycles < kMaxCycles) {
    status = exporter.exportData(&exported);
    ++cycles;
  }
  const std::string cutoffAfter = cutoffNow();
  FUZZ_CHECK(cycles < kMaxCycles, "the export limit never let go");

  ColumnSchema* schema = source.getColumnSchema();
  bool historyThere = false;
  const std::string after = fuzzReadFile(hist, &historyThere);
  const bool replaceLike = options & (QVOPT_Replace | QVOPT_GlobalTimestamp);
  const bool trimmed =
      source.closed && !source.limitAtClose && !noTrim && (source.closeStatus == 0 || replaceLike);
  // What the history file holds once openSource has repaired a left target: the target
  // renamed back when there was no history file, else its whole rows in front.
  const int rowLength = schema ? schema->getInRowLength() : 0;
  const bool repaired = in.haveTarget && source.opened && !noTrim;
  std::string rows = noHistory ? std::string() : in.history;
  if (repaired)
    rows = noHistory ? in.target : in.target.substr(0, in.target.size() / rowLength * rowLength) + in.history;
  if (!trimmed) {
    FUZZ_CHECK(historyThere == (!noHistory || repaired) && after == rows,
               "the history file changed without a trim (status %d)", status);
    if (in.haveTarget && !repaired)
      FUZZ_CHECK(fuzzReadFile(fuzzScratchDirectory() + "/WTABLE.old") == in.target,
                 "the left target changed without a repair");
  } else {
    QVExporterColumn* tc =
        (options & QVOPT_GlobalTimestamp) ? schema->getGlobalTimestampColumn() : schema->getWritetimeColumn();
    const int timeOffset = source.timeFilterColumn() && tc ? tc->getRowOffset() : -1;
    checkTrim(rows, after, rowLength, timeOffset, cutoffBefore, cutoffAfter);
  }
  if (repaired || trimmed)
    FUZZ_CHECK(!fuzzExists("WTABLE.old") && !fuzzExists("WTABLE.old.new"),
               "the repair or trim left its files");

  // Progress: the newest time exported, after an export that accepted a row.
  if (status == 0 && source.closed && source.closeStatus == 0 && source.getHighTime()[0]) {
    QVConfigData d2, d1;
    int st = 0;
    QVConfigMgrUse mgr;
    FUZZ_CHECK(mgr && mgr->locateConfigRecord(HISTORYCONFIG2, "WGROUP", &st, &d2), "no type-2 record");
    FUZZ_CHECK(mgr->locateConfigRecord(HISTORYCONFIG1, "WGROUP", &st, &d1), "no type-1 record");
    QVConfigType2 t2 = decodeConfigType2(d2.bytes, d2.length);
    FUZZ_CHECK(std::string(t2.startTime, 16) == std::string(source.getHighTime(), 16) &&
                   std::memcmp(d1.bytes, source.getHighTime(), 16) == 0 &&
                   t2.startNum == static_cast<uint32_t>(source.getHighNum()) &&
                   d2.startCount == source.getHighCount(),
               "progress %s/%u/%u, high %s/%d/%u", t2.startTime, t2.startNum, d2.startCount,
               source.getHighTime(), source.getHighNum(), source.getHighCount());
    if (!source.hasCounter() && !exporter.newest.empty())
      FUZZ_CHECK(exporter.newest == source.getHighTime(), "newest row %s, progress %s",
                 exporter.newest.c_str(), source.getHighTime());
  }
  const bool counter = source.hasCounter();
  const bool filtered = source.timeFilterColumn() != nullptr;
  source.endSession();

  // A second export of what the first left finds nothing new (with a time column to
  // filter on, and without a row counter, whose order is not that of the times).
  if (status == 0 && trimmed && filtered && !counter && exporter.rows > 0) {
    WatchedSource again(&parms);
    again.specifyConnectionParameters("WTABLE", nullptr, "NO", nullptr, nullptr, nullptr);
    FuzzExporter second(&parms, &again, in.options & 0x20);
    int n = 0;
    int rc = second.driveExport(&again, format, &n);
    FUZZ_CHECK(rc == 0 && second.rows == 0, "second export: status %d, %d rows again", rc, second.rows);
    again.endSession();
  }
  termConfigurationMgr();
  return 0;
}
