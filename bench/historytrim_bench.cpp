// Figures for the history road: trimming a history file (rename, copy back, fsync,
// rename) and rewriting the export-status file with many tables.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/exportconfig.h"
#include "engine/historysource.h"
#include "engine/zpaxparm.h"

namespace {
// Times two disk-heavy steps of a history export in a scratch directory. benchDir prepares that
// directory on first use, with the environment and the WTABLE description files pointing at it;
// later calls just return the path. The trim benchmark refills the history file outside the timing
// and trims it once per pass, while the status benchmark seeds a configuration file and then
// updates one table per pass. main deletes the directory after the last benchmark.
std::string benchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zpabenchXXXXXX";
    const char* d = mkdtemp(tmpl);
    std::string s = d ? d : "/tmp";
    setenv("QVUKA_HIST_DIR", s.c_str(), 1);
    setenv("ATTRLIB", s.c_str(), 1);
    std::ofstream(s + "/wtable.atr") << "entr\nname WGROUP.Value\ntabl WTABLE\ncolu VALUE\nappl WAPPL\n";
    // These offsets and lengths must match the rows writeRows builds: 16 + 4 + 80 = 100 bytes.
    std::ofstream(s + "/WTABLE.hdr") << "WTABLE.WRITETIME ( char , 0 , 16 )\tWTABLE.SAMPLES ( int , 16 , 4 "
                                        ")\tWTABLE.VALUE ( char , 20 , 80 )";
    return s;
  }();
  return dir;
}

// Rows spread over the last 48 hours: a 24-hour trim keeps about half.
void writeRows(int rows) {
  std::string data;
  data.reserve(static_cast<size_t>(rows) * 100);
  time_t now = std::time(nullptr);
  for (int i = 0; i < rows; ++i) {
    char stamp[17];
    // The cast comes before the multiplication because 100000 * 172800 does not fit in 32 bits.
    // With 1000 rows, row 500 lands 500 * 172800 / 1000 = 86400 seconds after the start, exactly
    // 24 hours ago.
    QVExporterBase::genTimestamp2(now - 48 * 3600 + static_cast<time_t>(i) * 48 * 3600 / rows, stamp);
    std::string row(100, ' ');
    row.replace(0, 16, stamp, 16);
    auto n = static_cast<uint32_t>(i);
    std::memcpy(&row[16], &n, 4);
    data += row;
  }
  std::ofstream(benchDir() + "/WTABLE", std::ios::binary | std::ios::trunc) << data;
}

void BM_TrimHistoryFile(benchmark::State& state) {
  benchDir();
  QVExporterParameters parms;
  for (auto _ : state) {
    state.PauseTiming();
    // The previous pass left a trimmed file, so the full set is written again; otherwise later
    // passes would have less to drop.
    writeRows(static_cast<int>(state.range(0)));
    auto src = std::make_unique<QVHistorySource>(&parms);
    src->specifyConnectionParameters("WTABLE", nullptr, nullptr, nullptr, nullptr, nullptr);
    state.ResumeTiming();
    if (src->trimHistoryFile() != 0) state.SkipWithError("trim failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 100);
}
BENCHMARK(BM_TrimHistoryFile)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ExportStatusRewrite(benchmark::State& state) {
  std::string path = benchDir() + "/bench.cfg";
  // The library can call this function several times while settling on an iteration count;
  // removing the file makes each call start from the same number of tables.
  std::remove(path.c_str());
  QVExporterConfiguration cfg(path);
  const int tables = static_cast<int>(state.range(0));
  unsigned char data[24] = {};
  // The time fills bytes 4 to 20. HISTORYCONFIG2 stores all 24 bytes, HISTORYCONFIG1 just these
  // 17.
  std::memcpy(data + 4, "1261217143005000", 17);  // the time and its NUL
  for (int t = 0; t < tables; ++t) {
    std::string key = "TABLE" + std::to_string(t);
    cfg.replaceConfigRecord(HISTORYCONFIG2, key.c_str(), data, 24, QVConfigIfMissing::Insert,
                            QVConfigSave::Later, QVConfigLock::Take);
    cfg.replaceConfigRecord(HISTORYCONFIG1, key.c_str(), data + 4, 17, QVConfigIfMissing::Insert,
                            QVConfigSave::Later, QVConfigLock::Take);
  }
  cfg.saveConfiguration();
  int i = 0;
  for (auto _ : state) {
    std::string key = "TABLE" + std::to_string(i++ % tables);
    // Later defers the write, so the Now below saves both records of the table at once.
    cfg.replaceConfigRecord(HISTORYCONFIG2, key.c_str(), data, 24, QVConfigIfMissing::Insert,
                            QVConfigSave::Later, QVConfigLock::Take);
    if (cfg.replaceConfigRecord(HISTORYCONFIG1, key.c_str(), data + 4, 17, QVConfigIfMissing::Insert,
                                QVConfigSave::Now, QVConfigLock::Take) != QVX_Success)
      state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_ExportStatusRewrite)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(benchDir(), ec);
  return ec ? 1 : 0;
}
