// Figures for draining a history backlog the way the client library does: one request per
// export-limit's worth of rows, each a whole source session (startSession, open, the rows
// fetched, filtered and moved into the binary wire row format in 32 KB buffers, close with
// the progress written to "zpaexp.cfg", endSession). The RPC and the warehouse are left
// out: a full buffer is only counted.
//
//   historybacklog_bench [ROWS [RUNS]]      defaults: 1000000 rows, 3 runs
//
// The files go to a new directory in ZPA_BENCH_DIR (default /tmp); a directory on tmpfs
// (/dev/shm) leaves the disk's fsync time out of the figures.
//
// Each run drains a fresh file of ROWS 71-byte rows (WRITETIME char 16, NODE char 32,
// NAME char 16, VALUE long, CPU short, FLAG byte; about ten rows share each stamp, all
// within the retention) twice: with the default export limit of 1,000 rows, and in one
// request with a limit above ROWS. The figures are rows per second of each stage's own
// time, so the stage with the smallest figure is the one that limits the drain:
//   source loop       fetch, filter and row transfer (summed over the requests)
//   request fixed     the rest of each request: metafile, schema, progress look-up,
//                     history-file lock and open, end of session
//   progress file     close of the requests that stopped at the limit (the progress write)
//   last close        close of the last request: the trim of the kept rows, then the
//                     progress write
//   whole drain       wall time from the first request to the last
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/qvglobalparms.h"
#include "engine/columnschema.h"
#include "engine/dataexporter.h"
#include "engine/exportconfig.h"
#include "engine/historysource.h"
#include "engine/zpaxparm.h"
#include "tests/support/exporterstub.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

constexpr int kRowLength = 71;
constexpr size_t kBufferSize = 32 * 1024;
constexpr int kRowsPerStamp = 10;

std::string benchDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("ZPA_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zpabacklogXXXXXX";
    const char* d = mkdtemp(tmpl.data());
    if (!d) {
      std::perror(tmpl.c_str());
      std::exit(1);
    }
    std::string s = d;
    setenv("QVUKA_HIST_DIR", s.c_str(), 1);
    setenv("ATTRLIB", s.c_str(), 1);
    std::ofstream(s + "/btable.atr") << "entr\nname BGROUP.Node\ntabl BTABLE\ncolu NODE\nappl BAPPL\n"
                                        "entr\nname BGROUP.Name\ntabl BTABLE\ncolu NAME\nappl BAPPL\n"
                                        "entr\nname BGROUP.Value\ntabl BTABLE\ncolu VALUE\nappl BAPPL\n"
                                        "entr\nname BGROUP.CPU\ntabl BTABLE\ncolu CPU\nappl BAPPL\n"
                                        "entr\nname BGROUP.Flag\ntabl BTABLE\ncolu FLAG\nappl BAPPL\n";
    std::ofstream(s + "/BTABLE.hdr") << "BTABLE.WRITETIME ( char , 0 , 16 )\tBTABLE.NODE ( char , 16 , 32 )\t"
                                        "BTABLE.NAME ( char , 48 , 16 )\tBTABLE.VALUE ( long , 64 , 4 )\t"
                                        "BTABLE.CPU ( short , 68 , 2 )\tBTABLE.FLAG ( byte , 70 , 1 )\n";
    return s;
  }();
  return dir;
}

std::string historyPath() {
  return benchDir() + "/BTABLE";
}

// A fresh history file of `rows` rows stamped over the last 20 hours, and no progress.
void writeBacklog(int rows) {
  std::string data;
  data.reserve(static_cast<size_t>(rows) * kRowLength);
  const time_t now = std::time(nullptr);
  const int stamps = std::max(1, rows / kRowsPerStamp);
  char stamp[17] = {};
  int stampOf = -1;
  for (int i = 0; i < rows; ++i) {
    const int s = i / kRowsPerStamp;
    if (s != stampOf) {
      stampOf = s;
      QVExporterBase::genTimestamp2(now - 20 * 3600 + static_cast<time_t>(s) * 20 * 3600 / stamps, stamp);
    }
    char row[kRowLength];
    std::memcpy(row, stamp, 16);
    std::snprintf(row + 16, 33, "%-32s", ("node" + std::to_string(i % 97) + ".example.com").c_str());
    std::snprintf(row + 48, 17, "%-16s", ("proc" + std::to_string(i % 13)).c_str());
    const int32_t value = i * 7;
    const auto cpu = static_cast<int16_t>(i % 100);
    std::memcpy(row + 64, &value, 4);
    std::memcpy(row + 68, &cpu, 2);
    row[70] = static_cast<char>(i & 0x7F);
    data.append(row, kRowLength);
  }
  std::filesystem::remove(historyPath());
  std::filesystem::remove(benchDir() + "/zpaexp.cfg");
  termConfigurationMgr();
  std::ofstream(historyPath(), std::ios::binary) << data;
}

struct StageTimes {
  Clock::duration loop{};
  Clock::duration requests{};
  Clock::duration progress{};
  Clock::duration lastClose{};
  Clock::duration wall{};
  long rows = 0;
  int requestCount = 0;
  long buffers = 0;
};

// A source that times its close: the progress write, and the trim in the last request.
class TimedSource : public QVHistorySource {
 public:
  TimedSource(QVExporterParameters* p, StageTimes* t) : QVHistorySource(p), times(t) {}
  int close(int status) override {
    const bool limited = checkExportLimitReached() == QVX_ExportLimitReached;
    const auto start = Clock::now();
    int rc = QVHistorySource::close(status);
    (limited ? times->progress : times->lastClose) += Clock::now() - start;
    return rc;
  }

 private:
  StageTimes* times;
};

// Moves each row into 32 KB buffers in the binary wire row format, as the client does, and
// times the row loop (from beginSample to endSample).
class BufferingExporter : public StubExporter {
 public:
  BufferingExporter(QVExporterParameters* p, StageTimes* t) : StubExporter(p), times(t) {
    buffer.resize(kBufferSize);
  }
  int beginSample() override {
    loopStart = Clock::now();
    used = 0;
    return QVX_Success;
  }
  int processRecord() override {
    const auto rowSize = static_cast<size_t>(colDef->getOutRowLength());
    if (used + rowSize > buffer.size()) send();
    char* at = buffer.data() + used;
    int rc = colDef->transferData(&at);
    if (rc != QVX_Success) return rc;
    used = static_cast<size_t>(at - buffer.data());
    ++times->rows;
    return QVX_Success;
  }
  int endSample() override {
    if (used > 0) send();
    times->loop += Clock::now() - loopStart;
    return QVX_Success;
  }

 private:
  void send() {
    // The RPC is left out; the first byte keeps the buffer from being optimised away.
    checksum += static_cast<unsigned char>(buffer[0]);
    ++times->buffers;
    used = 0;
  }
  StageTimes* times;
  std::vector<char> buffer;
  size_t used = 0;
  Clock::time_point loopStart;

 public:
  unsigned long checksum = 0;
};

void setExportLimit(long limit) {
  setenv("ZPA_EXPORTLIMIT", std::to_string(limit).c_str(), 1);
  termGlobalParms();
  initGlobalParms(nullptr);
}

// Drains the backlog with requests of at most `limit` rows; false on a failed request.
bool drain(int rows, long limit, StageTimes* t) {
  writeBacklog(rows);
  setExportLimit(limit);
  QVExporterParameters parms;
  const auto start = Clock::now();
  for (;;) {
    const auto requestStart = Clock::now();
    const auto loopBefore = t->loop, progressBefore = t->progress, lastBefore = t->lastClose;
    TimedSource source(&parms, t);
    source.specifyConnectionParameters("BTABLE", nullptr, nullptr, nullptr, nullptr, nullptr);
    BufferingExporter exporter(&parms, t);
    int exported = 0;
    int rc = exporter.driveExport(&source, ZPAFMT_BinaryRows, &exported);
    const bool more = source.checkExportLimitReached() == QVX_ExportLimitReached;
    source.endSession();
    t->requests += (Clock::now() - requestStart) - (t->loop - loopBefore) - (t->progress - progressBefore) -
                   (t->lastClose - lastBefore);
    ++t->requestCount;
    if (rc != QVX_Success) {
      std::fprintf(stderr, "request %d failed with %d\n", t->requestCount, rc);
      return false;
    }
    if (!more) break;
  }
  t->wall = Clock::now() - start;
  if (t->rows != rows) {
    std::fprintf(stderr, "drained %ld rows of %d\n", t->rows, rows);
    return false;
  }
  return true;
}

double rate(long rows, Clock::duration d) {
  const double s = seconds(d);
  return s > 0 ? static_cast<double>(rows) / s : 0.0;
}

void printRun(const char* name, const StageTimes& t) {
  std::printf(
      "%-14s %6d requests  whole drain %10.0f rows/s | source loop %11.0f | request fixed %11.0f"
      " (%6.1f us each) | progress file %10.0f (%6.1f us each) | last close %6.1f ms\n",
      name, t.requestCount, rate(t.rows, t.wall), rate(t.rows, t.loop), rate(t.rows, t.requests),
      seconds(t.requests) * 1e6 / std::max(1, t.requestCount), rate(t.rows, t.progress),
      seconds(t.progress) * 1e6 / std::max(1, t.requestCount - 1), seconds(t.lastClose) * 1e3);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  benchDir();
  initGlobalParms(nullptr);
  std::printf("history backlog of %d rows of %d bytes, %d runs (figures: rows per second of each stage)\n",
              rows, kRowLength, runs);
  struct Mode {
    const char* name;
    long limit;
    std::vector<double> whole;
  } modes[] = {{"limit 1000", 1000, {}}, {"one request", static_cast<long>(rows) + 1, {}}};
  for (int run = 0; run < runs; ++run) {
    for (auto& m : modes) {
      StageTimes t;
      if (!drain(rows, m.limit, &t)) return 1;
      printRun(m.name, t);
      m.whole.push_back(rate(t.rows, t.wall));
    }
  }
  for (auto& m : modes) {
    std::sort(m.whole.begin(), m.whole.end());
    std::printf("%-14s whole drain: median %.0f rows/s, best %.0f, worst %.0f\n", m.name,
                m.whole[m.whole.size() / 2], m.whole.back(), m.whole.front());
  }
  std::filesystem::remove_all(benchDir());
  return 0;
}
