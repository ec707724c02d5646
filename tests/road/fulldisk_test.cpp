// Full disks on the road, each ending with nothing lost. The server (its temporary row
// files) or a zpaagent process (its history directory) runs on a disk that fills at a
// chosen call (tests/road/fulldisk.h: the calls fail with ENOSPC where the kernel would
// fail them); the export that meets the full disk must fail cleanly with its status reaching
// the agent, leave no file torn or behind, and lose no row; once there is room again the
// next export sends everything, and the rows in the warehouse are counted against the rows
// written.
//
// Duplicates: a zpaagent export whose request the server committed and whose progress it
// then could not save (the disk filled under "zpaexp.cfg" after the export found room for
// it) sends that request's rows again next time. Nothing can avoid that: the progress file
// is the agent's only record that the rows arrived. The export stops at the first save that
// fails, and no export sends a row while there is no room for its progress, so one request
// at most (the export limit) comes twice however many exports run on the full disk. Those
// cases count the duplicates and check that they are the rows of one request; every other
// case allows none.
#include "tests/road/fulldisk.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/qvstatus.h"
#include "tests/road/roadfixture.h"

namespace road {
namespace {

using namespace std::chrono_literals;
using Op = FullDisk::Op;

constexpr size_t kExportLimit = 1000;  // rows per request (ZPA_EXPORTLIMIT of the agents here)

std::string supervisorSocket() {
  return (std::filesystem::temp_directory_path() / ("zpa-fulldisk-" + std::to_string(::getpid()) + ".sock"))
      .string();
}
std::string fulldiskExec() {
  return binaryDir() + "/tests/fulldisk_exec";
}

// The disk fills at the n-th space-taking call `op` on a file whose name contains `name`.
FullDisk::FillWhen atCall(Op op, const std::string& name, int n) {
  auto seen = std::make_shared<int>(0);
  return [op, name, n, seen](const FullDisk::Call& c) {
    return c.op == op && std::filesystem::path(c.path).filename().string().find(name) != std::string::npos &&
           ++*seen == n;
  };
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out.empty() ? "(none)" : out;
}

// The supervisor itself, on shell commands: space is refused only in the watched directory,
// only for what takes space, and only while the disk is full.
TEST(FullDiskSupervisor, RefusesOnlyWhatTakesSpaceInItsDirectory) {
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("zpa-fulldisk-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "small");
  std::filesystem::create_directories(base / "large");
  const std::string small = (base / "small").string(), large = (base / "large").string();
  writeFile(small + "/old", "0123456789");
  FullDisk disk(supervisorSocket(), fulldiskExec());
  ASSERT_EQ(disk.error(), "");
  disk.watch(small);
  auto sh = [&](const std::string& command) {
    auto wrapper = disk.wrapper();
    std::vector<std::string> args(wrapper.begin() + 1, wrapper.end());
    args.insert(args.end(), {"/bin/sh", "-c", command});
    serverprocess::Child child(wrapper.front(), args, EnvChanges{});
    const int code = child.await(30);
    EXPECT_NE(code, 125) << "the supervisor was not reached: " << child.err();
    return code;
  };
  disk.fill();
  const struct {
    const char* command;
    bool works;
  } cases[] = {
      {"printf x > small/new", false},                                               // a new file
      {"mkdir small/dir", false},                                                    // a new directory
      {"printf x >> small/old", false},                                              // a longer file
      {"mv small/old small/moved", false},                                           // a new name
      {"ln small/old small/second", false},                                          // a further name
      {"printf x > large/new", true},                                                // another disk
      {"dd if=/dev/zero of=small/old bs=4 count=1 conv=notrunc status=none", true},  // in place
      {"cat small/old > /dev/null", true},                                           // reading
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sh("cd " + base.string() + " && " + c.command) == 0, c.works) << c.command;
  }
  EXPECT_EQ(entries(small), (std::vector<std::string>{"old"}));
  EXPECT_EQ(readFile(small + "/old"), std::string(4, '\0') + "456789");
  EXPECT_EQ(sh("rm " + small + "/old"), 0) << "removing takes no space";
  EXPECT_EQ(disk.refused(), 5);
  disk.makeRoom();
  EXPECT_EQ(sh("printf abc > " + small + "/new && sync " + small + "/new"), 0);
  EXPECT_EQ(readFile(small + "/new"), "abc");
  // Filling at a chosen call: the second new file fails, and everything after it.
  disk.fillWhen(atCall(Op::Create, "f", 2));
  EXPECT_EQ(sh("printf 1 > " + small + "/f1"), 0);
  EXPECT_NE(sh("printf 2 > " + small + "/f2"), 0);
  EXPECT_NE(sh("printf 3 >> " + small + "/f1"), 0);
  EXPECT_TRUE(disk.full());
  EXPECT_EQ(disk.error(), "");
  std::filesystem::remove_all(base);
}

// The road with a supervisor for the server's or the agent's disk.
class DiskTest : public RoadTest {
 protected:
  Backend backend() const override { return Backend::SQLite; }
  void SetUp() override {
    RoadTest::SetUp();
    if (HasFatalFailure()) return;
    disk = std::make_unique<FullDisk>(supervisorSocket(), fulldiskExec());
    ASSERT_EQ(disk->error(), "") << "the full-disk supervisor cannot work here";
    setenv("ZPA_EXPORTLIMIT", std::to_string(kExportLimit).c_str(), 1);
  }
  void TearDown() override {
    RoadTest::TearDown();
    if (disk) {
      EXPECT_EQ(disk->error(), "");
    }
    disk.reset();
  }

  // The rows in the warehouse are the first `count` rows written, each once: whole
  // requests, nothing of a failed one.
  void expectWarehouseHoldsFirst(const Table& t, size_t count) const {
    std::vector<std::string> expected = t.soundStamps();
    expected.resize(std::min(count, expected.size()));
    const std::vector<std::string> stored = warehouseStamps(t.group());
    EXPECT_TRUE(stored == expected) << "the warehouse holds " << stored.size() << " rows, not the first "
                                    << expected.size() << " written";
  }

  std::string calls() const {
    std::string out;
    for (const auto& c : disk->calls())
      out += std::string(FullDisk::opName(c.op)) + " " + c.path + (c.to.empty() ? "" : " -> " + c.to) + "\n";
    return out;
  }

  std::unique_ptr<FullDisk> disk;
};

// The server's temporary row files (ZPA_USETEMPFILE) fill the disk. The agent is this
// process; its history is on another disk.
enum class TempFault { NotCreated, WriteFails, WriteFailsAndServerKilled };
struct TempCase {
  const char* name;
  TempFault fault;
};

void PrintTo(const TempCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerTempFiles : public DiskTest, public ::testing::WithParamInterface<TempCase> {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    if (HasFatalFailure()) return;
    tempDir = dir + "/zpaxtmp." + std::to_string(::geteuid());
    disk->watch(tempDir);
    serverExtraEnv["ZPA_USETEMPFILE"] = "Y";
    serverWrapper = disk->wrapper();
    startServer();
    if (HasFatalFailure()) return;
    startAgentListener();
    // 50 hours of rows a minute apart: three requests, each of three buffers.
    table = makeTable(1, 50, 1);
  }
  // Waits (bounded) until the temporary directory is empty.
  bool tempDirEmpties() const {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!entries(tempDir).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    return entries(tempDir).empty();
  }

  std::string tempDir;
  Table table;
};

TEST_P(ServerTempFiles, FailCleanlyAndLoseNothing) {
  ASSERT_FALSE(table.fixture.rows.empty());
  const TempFault fault = GetParam().fault;
  // Each request's file is made once and written once a buffer: the second request's
  // file, or its second buffer.
  switch (fault) {
    case TempFault::NotCreated:
      disk->fillWhen(atCall(Op::Create, table.group(), 2));
      break;
    case TempFault::WriteFails:
      disk->fillWhen(atCall(Op::Write, table.group(), 5));
      break;
    case TempFault::WriteFailsAndServerKilled: {
      // The server dies in the write that found the disk full: its file stays behind.
      auto writes = std::make_shared<int>(0);
      const pid_t server = serverPid();
      disk->fillWhen([writes, server](const FullDisk::Call& c) {
        if (c.op != Op::Write || ++*writes != 5) return false;
        ::kill(server, SIGKILL);
        return true;
      });
      break;
    }
  }
  const int first = exportTable(table);
  ASSERT_GT(disk->refused(), 0) << "the disk never filled; calls seen:\n" << calls();
  if (fault == TempFault::WriteFailsAndServerKilled) {
    EXPECT_NE(first, 0);
  } else {
    EXPECT_EQ(first, QVX_TempFileError) << "the server's status reaches the agent";
    // The failed request ended and its file went with it, while the disk is still full.
    EXPECT_TRUE(tempDirEmpties()) << "left in " << tempDir << ": " << joined(entries(tempDir));
  }
  // Only the first request was committed, and none of the failed one.
  expectWarehouseHoldsFirst(table, kExportLimit);

  disk->makeRoom();
  if (fault == TempFault::WriteFailsAndServerKilled) {
    stopServer(SIGKILL);
    EXPECT_EQ(entries(tempDir).size(), 1u) << "the killed server's file: " << joined(entries(tempDir));
    startServer();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(entries(tempDir).empty())
        << "the next start removes what a dead server left: " << joined(entries(tempDir));
  }
  EXPECT_EQ(exportTable(table), 0) << readFile(dir + "/server-events.log");

  const RowCount rows = countRows(table);
  EXPECT_TRUE(rows.missing.empty()) << rows.missing.size() << " rows lost of " << rows.written;
  EXPECT_EQ(rows.duplicates.size(), 0u) << "rows stored twice";
  EXPECT_EQ(rows.unknown(), 0u) << "rows that were never written";
  EXPECT_TRUE(tempDirEmpties()) << joined(entries(tempDir));
  expectHistoryKept(table);
  expectProgressAt(table);
}

const TempCase kTempCases[] = {
    {"DiskFullAtTheFilesCreation", TempFault::NotCreated},
    {"DiskFullInTheRowWrites", TempFault::WriteFails},
    {"DiskFullInTheRowWritesAndServerKilled", TempFault::WriteFailsAndServerKilled},
};
INSTANTIATE_TEST_SUITE_P(Cases, ServerTempFiles, ::testing::ValuesIn(kTempCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A zpaagent process's history directory fills: in the progress save ("zpaexp.cfg", its
// temporary and lock files), in the trim (its work file, the renames and the link), or for
// an export with nothing new to send.
struct HistoryCase {
  const char* name;
  Op op;              // the call that finds the disk full
  const char* file;   // in a file whose name contains this
  int nth;            // the n-th such call
  bool progressLost;  // a committed request's progress cannot be saved: it comes again
  Backend backend = Backend::SQLite;
};

void PrintTo(const HistoryCase& c, std::ostream* os) {
  *os << c.name;
}

class HistoryDirectory : public DiskTest, public ::testing::WithParamInterface<HistoryCase> {
 protected:
  Backend backend() const override { return GetParam().backend; }
  void SetUp() override {
    DiskTest::SetUp();
    if (HasFatalFailure()) return;
    startServer();
    if (HasFatalFailure()) return;
    table = makeTable(1, 50, 1);
    disk->watch(table.options.dir);
    agentWrapper = disk->wrapper();
  }

  int agentExport() {
    auto agent = agentProcess(table, exportArgs(table, serverAddress));
    const int code = agent->await(300);
    EXPECT_NE(code, 125) << "the supervisor was not reached: " << agent->err();
    last = agent->err();
    return code;
  }

  // Every row not yet in the warehouse is still on the disk, whole and in order: the
  // history file holds the newest rows written (with a trim's rename target in front of it,
  // when a trim could not put the rows back). Work files are gone; the progress file loads.
  void expectNothingTornOrLost() const {
    const std::string hist = table.fixture.histPath;
    const std::string onDisk = readFile(hist + ".old") + readFile(hist);
    std::string all;
    for (const auto& r : table.soundRows()) all += r.bytes;
    const auto row = static_cast<size_t>(table.fixture.rowLength);
    EXPECT_TRUE(onDisk.size() % row == 0 && onDisk.size() <= all.size() &&
                all.compare(all.size() - onDisk.size(), onDisk.size(), onDisk) == 0)
        << "the history is not the newest rows written, whole (" << onDisk.size() << " bytes)";
    if (onDisk.size() < all.size()) {
      const RowCount rows = countRows(table);
      EXPECT_LE(rows.missing.size() * row, onDisk.size())
          << "rows neither in the warehouse nor in the history";
    }
    for (const std::string& name : entries(table.options.dir))
      EXPECT_TRUE(name.find(".tmp.") == std::string::npos && name.find(".new") == std::string::npos &&
                  name.find(".link") == std::string::npos)
          << "a work file left behind: " << name;
    bool sound = false;
    const std::string cfg = table.options.dir + "/zpaexp.cfg";
    if (std::filesystem::exists(cfg)) {
      dumpConfigImage(readFile(cfg), &sound);
      EXPECT_TRUE(sound) << "zpaexp.cfg no longer loads";
    }
  }

  Table table;
  std::string last;
};

TEST_P(HistoryDirectory, StaysWholeAndLosesNothing) {
  ASSERT_FALSE(table.fixture.rows.empty());
  const HistoryCase& c = GetParam();
  int first = -1;
  if (c.nth == 0) {
    // Everything is sent and trimmed; then the disk is full for an export with nothing new:
    // it only reads, so it succeeds, and it changes nothing.
    ASSERT_EQ(agentExport(), 0) << last;
    const std::string before = readFile(table.fixture.histPath);
    const std::string progress = readFile(table.options.dir + "/zpaexp.cfg");
    disk->fill();
    first = agentExport();
    EXPECT_EQ(first, 0) << last;
    EXPECT_EQ(readFile(table.fixture.histPath), before);
    EXPECT_EQ(readFile(table.options.dir + "/zpaexp.cfg"), progress);
  } else {
    disk->fillWhen(atCall(c.op, c.file, c.nth));
    first = agentExport();
    ASSERT_GT(disk->refused(), 0) << "the disk never filled; calls seen:\n" << calls();
    EXPECT_NE(first, 0) << "an export that could not save its progress reports it";
  }
  expectNothingTornOrLost();
  // Another export while the disk is still full finds what the first one left (an
  // interrupted trim's target, a progress behind the warehouse) and sends nothing that it
  // could not record: without room for the progress no row goes.
  const size_t stored = c.nth == 0 ? 0 : countRows(table).stored;
  const int again = agentExport();
  if (c.nth != 0) {
    EXPECT_EQ(countRows(table).stored, stored) << "rows sent while the progress could not be saved";
    EXPECT_NE(again, 0) << "an export that cannot save its progress reports it";
  }
  expectNothingTornOrLost();

  // Room again: new rows arrive, and the next export sends everything and trims.
  disk->makeRoom();
  uint32_t counter = 5000;
  appendRows(table, 10, &counter);
  EXPECT_EQ(agentExport(), 0) << last;
  const RowCount rows = countRows(table);
  EXPECT_TRUE(rows.missing.empty()) << rows.missing.size() << " rows lost of " << rows.written
                                    << " (first export status " << first << ")";
  EXPECT_EQ(rows.unknown(), 0u) << "rows that were never written";
  if (!c.progressLost) {
    EXPECT_EQ(rows.duplicates.size(), 0u) << "rows stored twice";
  } else {
    // The rows of the one request whose progress was lost, and only those.
    const std::vector<std::string> written = table.soundStamps();
    const auto from = std::find(written.begin(), written.end(),
                                rows.duplicates.empty() ? std::string() : rows.duplicates.front());
    const bool oneRun = from != written.end() &&
                        static_cast<size_t>(written.end() - from) >= rows.duplicates.size() &&
                        std::equal(rows.duplicates.begin(), rows.duplicates.end(), from);
    EXPECT_TRUE(rows.duplicates.size() <= kExportLimit && (rows.duplicates.empty() || oneRun))
        << rows.duplicates.size() << " rows stored twice, not the rows of one request";
    std::printf("%s: first export %d, %zu rows sent again (one request whose progress the full disk lost)\n",
                c.name, first, rows.duplicates.size());
  }
  expectNothingTornOrLost();
  EXPECT_FALSE(std::filesystem::exists(table.fixture.histPath + ".old")) << "the trim's target stays";
  expectHistoryKept(table);
  expectProgressAt(table);
}

const HistoryCase kHistoryCases[] = {
    // The progress save after the second request.
    {"ProgressFileNotCreated", Op::Create, "zpaexp.cfg.tmp", 2, true},
    {"ProgressWrite", Op::Write, "zpaexp.cfg.tmp", 2, true},
    {"ProgressSync", Op::Sync, "zpaexp.cfg.tmp", 2, true},
    {"ProgressRename", Op::Rename, "zpaexp.cfg.tmp", 2, true},
    {"ProgressWritePostgreSQL", Op::Write, "zpaexp.cfg.tmp", 2, true, Backend::PostgreSQL},
    // The first export, before its lock and progress files exist: it cannot start.
    {"ProgressLockFileNotCreated", Op::Create, "zpaexp.cfg.lock", 1, true},
    // The trim after the last request (the progress save after it finds the disk full too).
    {"TrimRename", Op::Rename, "WTAB1", 1, true},
    {"TrimWorkFileNotCreated", Op::Create, ".new", 1, true},
    {"TrimWrite", Op::Write, ".new", 1, true},
    {"TrimSync", Op::Sync, ".new", 1, true},
    {"TrimLink", Op::Link, ".new", 1, true},
    {"ExportThatOnlyReads", Op::Write, "", 0, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, HistoryDirectory, ::testing::ValuesIn(kHistoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace road
