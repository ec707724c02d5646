// The history test-set tool: what it writes, that the history source reads it as meant,
// and the export-status dump.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dataexporter.h"
#include "histfixture.h"
#include "historysource.h"
#include "metafile.h"
#include "zpaxparm.h"

namespace {
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The build directory: ZPA_BINARY_DIR, else the parent of this test program's directory
// (test programs are built into <build>/tests/).
std::string binaryDir() {
  if (const char* bin = std::getenv("ZPA_BINARY_DIR")) return bin;
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./tests/x");
  path = path.substr(0, path.find_last_of('/'));
  return path.substr(0, path.find_last_of('/'));
}

// Runs the tool; returns its exit status and its standard output.
int runTool(const std::string& args, std::string* output) {
  std::string cmd = binaryDir() + "/bin/zpahistfix " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  output->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class RecordingExporter : public QVDataExporter {
 public:
  RecordingExporter() : QVDataExporter(QVDE_ODBC, nullptr) {}
  using QVDataExporter::startSession;
  int startSession() override { return 0; }
  int extractRouteParameters(ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*,
                             ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*) override {
    return 0;
  }
  int exportRow() override { return 0; }
  int processRow() override {
    rows.emplace_back(colDef->getWritetimeColumn()->getInData(), 16);
    return 0;
  }
  std::vector<std::string> rows;
};

class HistFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zpafixXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/attr").c_str(), 0755), 0);
    setenv("QVUKA_HIST_DIR", dir.c_str(), 1);
    setenv("ATTRLIB", (dir + "/attr").c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir;
};
}  // namespace

TEST_F(HistFixtureTest, ToolWritesTheTestSet) {
  std::string out;
  ASSERT_EQ(runTool("make " + dir + " " + dir + "/attr", &out), 0);
  std::vector<std::string> rows = lines(out);
  ASSERT_EQ(rows.size(), 99u) << "every half hour from 48 hours back to 1 hour ahead";
  int corrupt = 0;
  for (const auto& l : rows) corrupt += l.back() == '1';
  EXPECT_EQ(corrupt, 3);

  std::string hist = readFile(dir + "/WTABLE");
  EXPECT_EQ(hist.size(), 99u * kFixtureRowLength + kFixtureRowLength / 2 + 1) << "rows and a partial row";
  std::vector<MetafileColumn> cols;
  MetafileError err;
  ASSERT_EQ(parseMetafile(readFile(dir + "/WTABLE.hdr"), &cols, &err), 0) << err.detail;
  ASSERT_EQ(cols.size(), 7u);
  EXPECT_EQ(metafileRowLength(cols), kFixtureRowLength);
  const int types[] = {452, 496, 452, 1022, 500, 496, 1008};
  for (size_t i = 0; i < cols.size(); ++i) EXPECT_EQ(cols[i].dsDataType, types[i]) << cols[i].column;
  std::string atr = readFile(dir + "/attr/WTABLE.atr");
  EXPECT_NE(atr.find("entr\nname WGROUP.Node\ntabl WTABLE\ncolu NODE\nappl WAPPL\n"), std::string::npos);
  EXPECT_EQ(atr.find("WRITETIME"), std::string::npos) << "WRITETIME stays a special column";

  // Rows lie from 48 hours back to 1 hour ahead, SAMPLES counting up.
  std::vector<FixtureRow> built = fixtureRows(FixtureOptions{});
  EXPECT_EQ(built.front().samples, 1u);
  EXPECT_EQ(built.back().samples, 99u);
  EXPECT_LE(built.front().stamp, fixtureStamp(std::time(nullptr) - 47 * 3600));
  EXPECT_GE(built.back().stamp, fixtureStamp(std::time(nullptr) + 1800));
}

TEST_F(HistFixtureTest, ToolRejectsBadItems) {
  std::string out;
  EXPECT_EQ(runTool("make " + dir + " step=0", &out), 1);
  EXPECT_EQ(runTool("make " + dir + " colour=red", &out), 1);
  EXPECT_EQ(runTool("make " + dir + " table=ELEVENCHARSX", &out), 1);
  EXPECT_EQ(runTool("bogus", &out), 1);
  EXPECT_EQ(runTool("dumpcfg " + dir + "/nothing", &out), 1);
}

TEST_F(HistFixtureTest, FixtureIsExportedTrimmedAndDumped) {
  FixtureOptions o;
  o.dir = dir;
  o.attrDir = dir + "/attr";
  FixtureResult res;
  std::string error;
  ASSERT_EQ(writeFixture(o, &res, &error), 0) << error;

  QVExporterParameters parms;
  QVHistorySource src(&parms);
  ASSERT_EQ(src.specifyConnectionParameters("WTABLE", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  RecordingExporter ex;
  int n = 0;
  ASSERT_EQ(ex.driveExport(&src, 1, &n), 0);
  std::vector<std::string> expected;
  const FixtureRow* last = nullptr;
  for (const auto& r : res.rows)
    if (!r.corrupt) {
      expected.push_back(r.stamp);
      last = &r;
    }
  EXPECT_EQ(ex.rows, expected) << "the corrupt stamps and the partial row are not exported";
  ASSERT_NE(last, nullptr);

  // Trimmed to 24 hours: no corrupt row, no partial row, nothing older than the cut-off.
  std::string hist = readFile(res.histPath);
  ASSERT_EQ(hist.size() % kFixtureRowLength, 0u);
  std::string cutoff = fixtureStamp(std::time(nullptr) - 24 * 3600);
  std::string kept;
  for (const auto& r : res.rows)
    if (!r.corrupt && r.stamp >= cutoff) kept += r.bytes;
  EXPECT_EQ(hist, kept);

  std::string out;
  ASSERT_EQ(runTool("dumpcfg " + dir + "/zpaexp.cfg", &out), 0) << out;
  EXPECT_NE(out.find("header: word0=0 version=101 count=2 records=2"), std::string::npos) << out;
  EXPECT_NE(out.find("type=2 key=\"WGROUP\" datalen=24 startNum=" + std::to_string(last->samples) +
                     " startTime=\"" + last->stamp + "\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("type=1 key=\"WGROUP\" datalen=17 startTime=\"" + last->stamp + "\""), std::string::npos)
      << out;

  std::ofstream(dir + "/zpaexp.cfg", std::ios::binary | std::ios::app) << std::string(50, 'x');
  EXPECT_EQ(runTool("dumpcfg " + dir + "/zpaexp.cfg", &out), 2);
  EXPECT_NE(out.find("trailing fragment: partial record of 50 bytes"), std::string::npos) << out;
}
