// An export that starts where the previous export of the file stopped must take exactly
// the rows an export reading the file from its first row takes. Each script of agent
// writes, exports, trims, interrupted trims and replaced files runs twice in a fresh
// directory: once as the process normally runs (resuming where it can), once with every
// resume point forgotten before each export. Both runs must give the same transcript: the
// rows of every export in order, its status and counters, and the progress file and the
// history file after it.
#include "engine/historysourceresume.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "engine/columnschema.h"
#include "engine/dataexporter.h"
#include "engine/exportconfig.h"
#include "engine/historylock.h"
#include "engine/historysource.h"
#include "engine/zpaxparm.h"
#include "platform/xfile/historyfileops.h"
#include "tests/support/exporterstub.h"
#include "tests/support/statusfile.h"
#include "tests/support/tempdir.h"
#include "tests/support/testfiles.h"

namespace {

constexpr int kRowLength = 28;  // WRITETIME 0,16 | SAMPLES 16,4 | VALUE 20,8
const char* const kWithSamples =
    "WTABLE.WRITETIME ( char , 0 , 16 )\tWTABLE.SAMPLES ( int , 16 , 4 )\tWTABLE.VALUE ( char , 20 , 8 )\n";
const char* const kWithoutSamples = "WTABLE.WRITETIME ( char , 0 , 16 )\tWTABLE.VALUE ( char , 20 , 8 )\n";
const char* const kAttributes = "entr\nname WGROUP.Value\ntabl WTABLE\ncolu VALUE\nappl WAPPL\n";

// One row to write: its stamp in minutes from the script's start time, its counter, and
// a value that names it. A bad row's stamp is not 16 digits.
struct RowSpec {
  long minutes = 0;
  uint32_t counter = 0;
  std::string value;
  bool bad = false;
};

struct Step {
  enum Kind {
    Append,           // the agent appends `rows` under the lock
    AppendPartial,    // the agent leaves half a row at the end, then appends `rows`
    Export,           // one export with the export limit `limit`
    Drain,            // exports with `limit` until no rows are left for the limit
    ReplaceByRename,  // a new file of `rows` takes the name
    RewriteInPlace,   // the same file is truncated and rewritten with `rows`
    Truncate,         // the same file is cut to its first `keep` rows
    Trim,             // the agent trims the file
    InterruptedTrim,  // a trim stopped after renaming the file to its rename target
    ReloadProgress,   // the export-status manager is made again from the file
    ForgetProgress,   // the progress file is removed
    SetProgress,      // another writer sets the progress: the stamp and counter of
                      // rows[0], with `keep` rows of that key exported
    Metafile,         // the metafile changes: with or without SAMPLES (`on`)
    ExportsTrim,      // later exports trim (`on`, as by default) or not (rename "NO")
  };
  Step(Kind k, std::vector<RowSpec> r = {}, int l = 0, int kp = 0, bool o = true)
      : kind(k), rows(std::move(r)), limit(l), keep(kp), on(o) {}
  Kind kind;
  std::vector<RowSpec> rows;
  int limit;
  int keep;
  bool on;
};

// Rows of the three kinds an export must not get wrong: runs of one stamp (one sample),
// rows older than the one before, counters below and above 10 within one second.
class RowMaker {
 public:
  explicit RowMaker(unsigned seed) : random_(seed) {}
  std::vector<RowSpec> make(int count) {
    std::vector<RowSpec> rows;
    for (int i = 0; i < count; ++i) {
      const int pick = static_cast<int>(random_() % 100);
      if (pick < 30 && serial_ > 0) {
        // Another row of the last sample.
      } else if (pick < 40 && !keys_.empty()) {
        // A late row of an earlier sample.
        const auto& key = keys_[random_() % keys_.size()];
        minute_ = key.first;
        counter_ = key.second;
      } else if (pick < 50) {
        minute_ -= 1 + static_cast<long>(random_() % 90);  // out of order
        counter_ = nextCounter();
      } else {
        minute_ += 1 + static_cast<long>(random_() % 25);
        counter_ = nextCounter();
      }
      // Stamps stay clear of the trim's cut-off (24 hours back), which moves while the
      // script runs.
      if (minute_ > -24 * 60 - 15 && minute_ < -24 * 60 + 15) minute_ = -24 * 60 + 15;
      keys_.emplace_back(minute_, counter_);
      RowSpec r;
      r.minutes = minute_;
      r.counter = counter_;
      r.value = "r" + std::to_string(serial_++);
      r.bad = random_() % 40 == 0;
      rows.push_back(r);
    }
    return rows;
  }
  std::mt19937& random() { return random_; }

 private:
  uint32_t nextCounter() {
    // Counters of 10 or more order the rows of one second; smaller ones do not.
    return random_() % 2 ? 10 + static_cast<uint32_t>(random_() % 5) : static_cast<uint32_t>(random_() % 10);
  }
  std::mt19937 random_;
  long minute_ = -30 * 60;
  uint32_t counter_ = 0;
  int serial_ = 0;
  std::vector<std::pair<long, uint32_t>> keys_;  // of every row made
};

// Keeps the VALUE of every row handed over.
class ValueExporter : public StubExporter {
 public:
  using StubExporter::StubExporter;
  int processRow() override {
    QVExporterColumn* v = colDef->findAllColumn("VALUE", 5);
    std::string value(v ? v->getInData() : "?", v ? 8 : 1);
    values.push_back(value.substr(0, value.find_last_not_of(' ') + 1));
    return QVX_Success;
  }
  std::vector<std::string> values;
};

class HistoryResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir(dir.file("attr").c_str(), 0755), 0);
    setenv("QVUKA_HIST_DIR", dir.path().c_str(), 1);
    setenv("ATTRLIB", dir.file("attr").c_str(), 1);
    setenv("ZPA_HISTRETRYDELAY", "1", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    writeFile(dir.file("attr/wtable.atr"), kAttributes);
    // The scripts write the progress file hundreds of times; what is compared is its
    // content, not its durability.
    histSetSyncFunction([](int, const char*) { return 0; });
    start = std::time(nullptr);
  }
  void TearDown() override {
    histSetSyncFunction({});
    termConfigurationMgr();
    histResumeForgetAll();
  }

  std::string hist() const { return dir.file("WTABLE"); }

  std::string bytesOf(const std::vector<RowSpec>& rows) const {
    std::string out;
    for (const RowSpec& r : rows) {
      char stamp[17] = {};
      QVExporterBase::genTimestamp2(start + r.minutes * 60, stamp);
      std::string row(kRowLength, ' ');
      row.replace(0, 16, stamp, 16);
      if (r.bad) row[7] = 'X';
      std::memcpy(&row[16], &r.counter, 4);
      row.replace(20, r.value.size(), r.value);
      out += row;
    }
    return out;
  }

  void setLimit(int limit) {
    if (limit == currentLimit) return;
    setenv("ZPA_EXPORTLIMIT", std::to_string(limit).c_str(), 1);
    termGlobalParms();
    ASSERT_EQ(initGlobalParms(nullptr), 0);
    currentLimit = limit;
  }

  void append(const std::string& bytes) {
    int out = 0;
    ASSERT_EQ(zpaLockHistoryFile(0, "WTABLE", &out), 0);
    std::ofstream(hist(), std::ios::binary | std::ios::app) << bytes;
    ASSERT_EQ(zpaUnlockHistoryFile(0, "WTABLE", &out), 0);
  }

  // One export as the client makes it: a new source and exporter, one session.
  bool exportOnce(int limit, bool resume, std::vector<std::string>* transcript) {
    setLimit(limit);
    if (!resume) histResumeForgetAll();
    QVExporterParameters parms;
    auto src = std::make_unique<QVHistorySource>(&parms);
    EXPECT_EQ(src->specifyConnectionParameters("WTABLE", nullptr, exportsTrim ? nullptr : "NO", nullptr,
                                               nullptr, nullptr),
              0);
    ValueExporter ex(&parms);
    int exported = 0;
    const int rc = ex.driveExport(src.get(), ZPAFMT_BinaryRows, &exported);
    const bool more = src->checkExportLimitReached() == QVX_ExportLimitReached;
    if (src->getStartOffset() > 0) ++resumed;
    std::ostringstream line;
    line << "export limit " << limit << ": status " << rc << (more ? ", more" : "") << ", fetched "
         << src->getRowsFetched() << ", skipped " << src->getRowsSkipped() << ", bad "
         << src->getBadRowCount() << ", rows";
    for (const std::string& v : ex.values) line << ' ' << v;
    transcript->push_back(line.str());
    src->endSession();
    return more;
  }

  void runStep(const Step& s, bool resume, std::vector<std::string>* transcript) {
    switch (s.kind) {
      case Step::Append:
        append(bytesOf(s.rows));
        break;
      case Step::AppendPartial:
        append(std::string(kRowLength / 2, '9'));
        append(bytesOf(s.rows));
        break;
      case Step::Export:
        exportOnce(s.limit, resume, transcript);
        break;
      case Step::Drain:
        for (int i = 0; i < 200 && exportOnce(s.limit, resume, transcript); ++i) {
        }
        break;
      case Step::ReplaceByRename:
        writeFile(hist() + ".new", bytesOf(s.rows));
        ASSERT_EQ(std::rename((hist() + ".new").c_str(), hist().c_str()), 0);
        break;
      case Step::RewriteInPlace:
        writeFile(hist(), bytesOf(s.rows));
        break;
      case Step::Truncate: {
        struct stat st;
        if (::stat(hist().c_str(), &st) == 0 && st.st_size > static_cast<off_t>(s.keep) * kRowLength) {
          ASSERT_EQ(truncate(hist().c_str(), static_cast<off_t>(s.keep) * kRowLength), 0);
        }
        break;
      }
      case Step::Trim: {
        QVExporterParameters parms;
        QVHistorySource src(&parms);
        ASSERT_EQ(src.specifyConnectionParameters("WTABLE", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        transcript->push_back("trim: status " + std::to_string(src.trimHistoryFile()));
        break;
      }
      case Step::InterruptedTrim:
        if (::access(hist().c_str(), F_OK) == 0 && ::access((hist() + ".old").c_str(), F_OK) != 0) {
          ASSERT_EQ(std::rename(hist().c_str(), (hist() + ".old").c_str()), 0);
        }
        break;
      case Step::ReloadProgress:
        termConfigurationMgr();
        break;
      case Step::ForgetProgress:
        termConfigurationMgr();
        ::unlink(dir.file("zpaexp.cfg").c_str());
        break;
      case Step::SetProgress: {
        char stamp[17] = {};
        QVExporterBase::genTimestamp2(start + s.rows[0].minutes * 60, stamp);
        const uint32_t num = s.rows[0].counter >= 10 ? s.rows[0].counter : 0;
        const std::string d2 = statusType2Data(num, stamp), d1 = statusType1Data(stamp);
        if (!TheConfigurationMgr) initConfigurationMgr();
        QVConfigMgrUse mgr;
        ASSERT_TRUE(mgr);
        ASSERT_EQ(
            mgr->replaceConfigRecord(HISTORYCONFIG2, "WGROUP", d2.data(), 24, QVConfigIfMissing::Insert,
                                     QVConfigSave::Later, QVConfigLock::Take, static_cast<uint32_t>(s.keep)),
            QVX_Success);
        ASSERT_EQ(mgr->replaceConfigRecord(HISTORYCONFIG1, "WGROUP", d1.data(), 17, QVConfigIfMissing::Insert,
                                           QVConfigSave::Now, QVConfigLock::Take),
                  QVX_Success);
        break;
      }
      case Step::Metafile:
        writeFile(hist() + ".hdr", s.on ? kWithSamples : kWithoutSamples);
        break;
      case Step::ExportsTrim:
        exportsTrim = s.on;
        break;
    }
    transcript->push_back("  files: history " + hexOf(readFile(hist())) + ", progress " +
                          hexOf(readFile(dir.file("zpaexp.cfg"))) + ", target " +
                          hexOf(readFile(hist() + ".old")));
  }

  static std::string hexOf(const std::string& bytes) {
    // A digest is enough to tell two files apart in the transcript; equal files are equal.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    char text[40];
    std::snprintf(text, sizeof text, "%zu:%016llx", bytes.size(), static_cast<unsigned long long>(h));
    return text;
  }

  // Runs the script from an empty directory; the transcript of what happened.
  std::vector<std::string> run(const std::vector<Step>& script, bool resume) {
    termConfigurationMgr();
    histResumeForgetAll();
    for (const char* name : {"WTABLE", "WTABLE.old", "WTABLE.old.new", "zpaexp.cfg"})
      ::unlink(dir.file(name).c_str());
    writeFile(hist() + ".hdr", kWithSamples);
    exportsTrim = true;
    std::vector<std::string> transcript;
    for (const Step& s : script) {
      runStep(s, resume, &transcript);
      if (::testing::Test::HasFatalFailure()) break;
    }
    return transcript;
  }

  // Both ways must agree; returns how many exports of the resuming run did resume.
  int compareBothWays(const std::vector<Step>& script) {
    resumed = 0;
    std::vector<std::string> whole = run(script, false);
    EXPECT_EQ(resumed, 0);
    std::vector<std::string> resuming = run(script, true);
    EXPECT_EQ(resuming, whole);
    return resumed;
  }

  TempDir dir{"zparesume"};
  time_t start = 0;
  int currentLimit = -1;
  int resumed = 0;
  bool exportsTrim = true;
};

const std::vector<RowSpec> noRows;

std::vector<RowSpec> sample(long minutes, uint32_t counter, int rows, const std::string& name) {
  std::vector<RowSpec> out;
  for (int i = 0; i < rows; ++i) out.push_back({minutes, counter, name + std::to_string(i), false});
  return out;
}

// The rows with a stamp that is not 16 digits.
std::vector<RowSpec> corrupt(std::vector<RowSpec> rows) {
  for (RowSpec& r : rows) r.bad = true;
  return rows;
}

std::vector<RowSpec> operator+(std::vector<RowSpec> a, const std::vector<RowSpec>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// The cases that make a resume go wrong when it is not exact, one script each.
TEST_F(HistoryResumeTest, NamedScriptsGiveWhatAWholeReadGives) {
  const std::vector<RowSpec> groups =
      sample(-60, 20, 4, "a") + sample(-60, 21, 4, "b") + sample(-50, 3, 4, "c") + sample(-40, 0, 3, "d") +
      sample(-35, 22, 4, "e") + sample(-30, 1, 2, "f") + sample(-25, 23, 5, "g");
  struct Case {
    const char* name;
    std::vector<Step> script;
    bool resumes;  // the resuming run resumes at least once
  } cases[] = {
      {"samples cut by the limit, rows added to the last sample later",
       {{Step::Append, groups},
        {Step::Export, {}, 3},
        {Step::Export, {}, 3},
        {Step::Append, sample(-40, 0, 2, "e")},
        {Step::Drain, {}, 3},
        {Step::Append, sample(-40, 0, 1, "f") + sample(-30, 12, 2, "g")},
        {Step::Drain, {}, 2}},
       true},
      {"rows older than the last exported, before and after the stop",
       {{Step::Append, sample(-100, 0, 2, "a") + sample(-20, 0, 2, "b") + sample(-90, 0, 1, "c") +
                           sample(-10, 0, 2, "d") + sample(-95, 0, 1, "e")},
        {Step::Export, {}, 2},
        {Step::Append, sample(-15, 0, 1, "f") + sample(-200, 0, 1, "g") + sample(-5, 0, 1, "h")},
        {Step::Drain, {}, 1},
        {Step::Drain, {}, 1000}},
       true},
      {"corrupt rows before the stop, at it and after it",
       {{Step::Append, sample(-60, 20, 3, "a") + corrupt(sample(-59, 0, 2, "A")) + sample(-58, 0, 2, "b") +
                           corrupt(sample(-57, 0, 1, "B")) + sample(-56, 0, 2, "c")},
        {Step::Export, {}, 2},
        {Step::Export, {}, 1},
        {Step::Append, corrupt(sample(-55, 0, 2, "C")) + sample(-54, 0, 1, "d")},
        {Step::Drain, {}, 1}},
       true},
      {"late rows of the last sample beyond the row the limit stopped at",
       {{Step::Append, sample(-60, 20, 4, "a") + sample(-59, 0, 1, "b") + sample(-60, 20, 2, "A") +
                           sample(-58, 0, 3, "c") + sample(-59, 0, 1, "B")},
        {Step::Export, {}, 3},
        {Step::Export, {}, 3},
        {Step::Append, sample(-58, 0, 2, "C")},
        {Step::Drain, {}, 2}},
       true},
      {"progress set by another writer, also with a count of more rows than the file holds",
       {{Step::Append, groups},
        {Step::Export, {}, 3},
        {Step::SetProgress, sample(-70, 0, 1, ""), 0, 0},
        {Step::Export, {}, 3},
        {Step::Export, {}, 3},
        {Step::SetProgress, sample(-35, 22, 1, ""), 0, 6},
        {Step::Export, {}, 3},
        {Step::Export, {}, 3},
        {Step::Append, sample(-35, 22, 3, "late")},
        {Step::Drain, {}, 2}},
       true},
      {"exports that take nothing, under a count of more rows than the file holds",
       {{Step::ExportsTrim, {}, 0, 0, false},
        {Step::Append, groups},
        {Step::Drain, {}, 4},
        {Step::SetProgress, sample(-25, 23, 1, ""), 0, 8},
        {Step::Export, {}, 4},
        {Step::Append, sample(-25, 23, 2, "h")},
        {Step::Export, {}, 4},
        {Step::Append, sample(-25, 23, 3, "i") + sample(-20, 0, 2, "j")},
        {Step::Export, {}, 4},
        {Step::ExportsTrim},
        {Step::Append, sample(-15, 0, 2, "k")},
        {Step::Drain, {}, 1}},
       true},
      {"no SAMPLES column, then the metafile gains one",
       {{Step::Metafile, {}, 0, 0, false},
        {Step::Append, groups},
        {Step::Export, {}, 2},
        {Step::Export, {}, 2},
        {Step::Metafile, {}, 0, 0, true},
        {Step::Drain, {}, 2}},
       true},
      {"the agent trims between exports",
       {{Step::Append, sample(-30 * 60, 0, 3, "o") + groups},
        {Step::Export, {}, 4},
        {Step::Trim},
        {Step::Drain, {}, 4},
        {Step::Append, sample(-20, 30, 3, "n")},
        {Step::Export, {}, 2},
        {Step::Trim},
        {Step::Drain, {}, 2}},
       true},
      {"a trim interrupted after its rename, repaired by the next export",
       {{Step::Append, groups},
        {Step::Export, {}, 5},
        {Step::InterruptedTrim},
        {Step::Drain, {}, 5},
        {Step::Append, sample(-5, 40, 2, "x")},
        {Step::Export, {}, 1},
        {Step::InterruptedTrim},
        {Step::Append, sample(-3, 41, 3, "y")},
        {Step::Drain, {}, 2}},
       true},
      {"files replaced between exports",
       {{Step::Append, groups},
        {Step::Export, {}, 3},
        {Step::ReplaceByRename, sample(-60, 20, 4, "a") + sample(-55, 0, 6, "p") + sample(-54, 0, 6, "pp")},
        {Step::Export, {}, 3},
        {Step::Export, {}, 3},
        {Step::RewriteInPlace, sample(-60, 20, 4, "a") + sample(-58, 0, 5, "q") + sample(-57, 0, 5, "qq")},
        {Step::Export, {}, 2},
        {Step::Export, {}, 2},
        {Step::Truncate, {}, 0, 5},
        {Step::Append, sample(-45, 0, 3, "s") + sample(-44, 11, 3, "ss")},
        {Step::Drain, {}, 2},
        {Step::RewriteInPlace, sample(-61, 0, 2, "t") + sample(-43, 0, 2, "tt")},
        {Step::Drain, {}, 1}},
       true},
      // The first export stops after a0..a3 (offset 4 rows, first row a0, row before a3);
      // each new file differs from the old in one thing the resume checks, and holds new
      // rows (x, y, z) before the offset that a resume skipping them would lose.
      {"a new file with the old first row and the old row before the stop",
       {{Step::Append, groups},
        {Step::Export, {}, 3},
        {Step::ReplaceByRename, sample(-60, 20, 1, "a") + sample(-55, 0, 2, "x") +
                                    std::vector<RowSpec>{{-60, 20, "a3", false}} + sample(-45, 0, 3, "xx")},
        {Step::Drain, {}, 3}},
       false},
      {"the same file rewritten with another first row",
       {{Step::Append, groups},
        {Step::Export, {}, 3},
        {Step::RewriteInPlace,
         sample(-56, 0, 1, "y") + std::vector<RowSpec>(groups.begin() + 1, groups.end())},
        {Step::Drain, {}, 3}},
       false},
      {"the same file rewritten with another row before the stop",
       {{Step::Append, groups},
        {Step::Export, {}, 3},
        {Step::RewriteInPlace, std::vector<RowSpec>(groups.begin(), groups.begin() + 3) +
                                   sample(-56, 0, 1, "z") +
                                   std::vector<RowSpec>(groups.begin() + 4, groups.end())},
        {Step::Drain, {}, 3}},
       false},
      {"the progress file reloaded or removed, a half row from a crashed agent",
       {{Step::Append, groups},
        {Step::Export, {}, 4},
        {Step::ReloadProgress},
        {Step::Export, {}, 4},
        {Step::ForgetProgress},
        {Step::Export, {}, 4},
        {Step::AppendPartial, sample(-20, 0, 3, "z")},
        {Step::Drain, {}, 3}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int resumedExports = compareBothWays(c.script);
    if (c.resumes) {
      EXPECT_GT(resumedExports, 0) << "the script never resumed: it proves nothing";
    }
  }
}

// Random scripts mixing every step, with limits from one row to more than the file holds.
TEST_F(HistoryResumeTest, RandomScriptsGiveWhatAWholeReadGives) {
  int resumedExports = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RowMaker maker(seed);
    std::mt19937& random = maker.random();
    std::vector<Step> script;
    script.emplace_back(Step::Append, maker.make(8 + static_cast<int>(random() % 20)));
    const int limits[] = {1, 2, 3, 5, 1000};
    for (int i = 0; i < 24; ++i) {
      const int pick = static_cast<int>(random() % 100);
      const int limit = limits[random() % 5];
      if (pick < 30)
        script.emplace_back(Step::Export, noRows, limit);
      else if (pick < 40)
        script.emplace_back(Step::Drain, noRows, limit);
      else if (pick < 62)
        script.emplace_back(Step::Append, maker.make(1 + static_cast<int>(random() % 8)));
      else if (pick < 65)
        script.emplace_back(Step::AppendPartial, maker.make(1 + static_cast<int>(random() % 3)));
      else if (pick < 70)
        script.emplace_back(Step::Trim);
      else if (pick < 75)
        script.emplace_back(Step::InterruptedTrim);
      else if (pick < 79)
        script.emplace_back(Step::ReplaceByRename, maker.make(2 + static_cast<int>(random() % 10)));
      else if (pick < 83)
        script.emplace_back(Step::RewriteInPlace, maker.make(2 + static_cast<int>(random() % 10)));
      else if (pick < 86)
        script.emplace_back(Step::Truncate, noRows, 0, static_cast<int>(random() % 6));
      else if (pick < 90)
        script.emplace_back(Step::ReloadProgress);
      else if (pick < 92)
        script.emplace_back(Step::ForgetProgress);
      else if (pick < 94)
        script.emplace_back(Step::SetProgress, maker.make(1), 0, static_cast<int>(random() % 4));
      else if (pick < 96)
        script.emplace_back(Step::Metafile, noRows, 0, 0, random() % 3 != 0);
      else if (pick < 98)
        script.emplace_back(Step::ExportsTrim, noRows, 0, 0, random() % 2 != 0);
      else
        script.emplace_back(Step::Export, noRows, 1);
    }
    script.emplace_back(Step::Drain, noRows, 3);
    resumedExports += compareBothWays(script);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(resumedExports, 40) << "the scripts hardly resumed: they prove little";
}

// Where the exports of a backlog start: each at the row the one before it stopped at, also
// after the last one's trim, which found every row within the retention and left the file.
TEST_F(HistoryResumeTest, EachExportOfABacklogStartsWhereTheLastStopped) {
  writeFile(hist() + ".hdr", kWithSamples);
  // Three samples of four rows; the limit of 3 takes a whole sample each time.
  append(bytesOf(sample(-60, 20, 4, "a") + sample(-50, 21, 4, "b") + sample(-40, 22, 4, "c")));
  std::vector<std::string> transcript;
  std::vector<int64_t> starts;
  for (int i = 0; i < 4; ++i) {
    QVExporterParameters parms;
    setLimit(3);
    QVHistorySource src(&parms);
    ASSERT_EQ(src.specifyConnectionParameters("WTABLE", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ValueExporter ex(&parms);
    int n = 0;
    ASSERT_EQ(ex.driveExport(&src, ZPAFMT_BinaryRows, &n), 0);
    starts.push_back(src.getStartOffset());
    EXPECT_EQ(src.getRowsFetched(), i < 2 ? 4 * (i + 1) + 1 : 12) << "counted as if read from the start";
    src.endSession();
  }
  // The fourth export found nothing new, past the rows the third took: the third's trim left
  // the file as it was (every row within the retention).
  EXPECT_EQ(starts, (std::vector<int64_t>{0, 4 * kRowLength, 8 * kRowLength, 12 * kRowLength}));
}
