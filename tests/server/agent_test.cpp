// The agent framework layer and the exporter's agent: the command callback, the
// in-process and socket command paths, and the main loop serving RPC until a synchronous
// shutdown.
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/xag/xag.h"
#include "server/qvexporteragent.h"
#include "server/zpaxmgr.h"
#include "tests/platform/xqr/xqr_listener.h"
#include "tests/server/support/commandsocket.h"

namespace {

// Feeds commands to the product's callback directly, through the framework's in-process path and
// over the agent's socket, with fakeRunner in the place of the database. The runner appends each
// SQL text to g_sql, so a test sees both what was answered and what would have been executed. The
// later tests run xagmain, mostly on a second thread, and end it with UKA_Shutdown. Framework
// registrations are process-wide, so those tests call xag::resetForTests before they start.
std::vector<std::string> g_sql;
// SetUp clears g_sql but leaves this and g_runnerThrows alone, so a test that changes them has to
// put them back.
int g_runnerResult = 0;
bool g_runnerThrows = false;

// The text is recorded before any failure, so g_sql shows the call even when the runner fails. A
// throw takes precedence over a result code.
int fakeRunner(const char* sql, std::string* message) {
  g_sql.emplace_back(sql);
  if (g_runnerThrows) throw std::runtime_error("driver fault");
  if (g_runnerResult) *message = "the database said no";
  return g_runnerResult;
}

// Each test works in a fresh temporary directory made the current one, because SQL files are
// looked up relative to it when SQLLIB is unset. The current directory, the environment and the
// runner belong to the whole process, so these tests can't run in parallel threads.
class AgentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zpa-agent.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    unsetenv("SQLLIB");
    setSQLRunner(fakeRunner);
    g_sql.clear();
  }
  void TearDown() override {
    setSQLRunner(nullptr);
    // The process steps out before the directory is removed, so the next test's SetUp can still
    // read a valid current directory.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::filesystem::path old_;
};

// The prefix is dropped once, up to its own colon: "PA:a:b" runs "a:b", and a text without the
// prefix runs unchanged. SQLFILE is matched in either case, and SQLLIB works with or without its
// final slash. Names that would leave SQLLIB are refused before the runner is called.
TEST_F(AgentCommands, CommandTable) {
  std::ofstream("x.sql") << "DELETE FROM T WHERE A < 3";
  std::filesystem::create_directory("lib");
  std::ofstream("lib/y.sql") << "UPDATE T SET A = 1";
  const struct {
    const char* command;
    const char* sqllib;  // null: unset
    long result;
    const char* sql;      // what the runner got (null: not called)
    const char* message;  // the capsule's message
  } cases[] = {
      {"PA:SQLFILE x.sql", nullptr, 0, "DELETE FROM T WHERE A < 3", ""},
      {"PA:sqlfile x.sql", nullptr, 0, "DELETE FROM T WHERE A < 3", ""},
      {"PA:SQLFILE y.sql", "lib", 0, "UPDATE T SET A = 1", ""},
      {"PA:SQLFILE y.sql", "lib/", 0, "UPDATE T SET A = 1", ""},
      {"PA:SQLFILE missing.sql", nullptr, QVX_SQLFileNotFound, nullptr,
       "SQL file \"./missing.sql\" not found"},
      {"PA:SQLFILE ../x.sql", "lib", QVX_InvalidParameter, nullptr,
       "SQL file name \"../x.sql\" must name a file inside SQLLIB"},
      {"PA:SQLFILE /etc/passwd", nullptr, QVX_InvalidParameter, nullptr,
       "SQL file name \"/etc/passwd\" must name a file inside SQLLIB"},
      {"DELETE FROM T", nullptr, 0, "DELETE FROM T", ""},
      {"PA:EXEC proc", nullptr, 0, "EXEC proc", ""},
      {"PA:a:b", nullptr, 0, "a:b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    if (c.sqllib)
      setenv("SQLLIB", c.sqllib, 1);
    else
      unsetenv("SQLLIB");
    g_sql.clear();
    QvukaAutomationCapsule capsule(c.command);
    EXPECT_EQ(processUKACommand(&capsule), c.result);
    // The result is delivered twice, as the return value and in the capsule, and the two must
    // agree.
    EXPECT_EQ(capsule.results(), c.result);
    EXPECT_TRUE(capsule.finished());
    EXPECT_EQ(capsule.message(), c.message);
    if (c.sql)
      EXPECT_EQ(g_sql, std::vector<std::string>{c.sql});
    else
      EXPECT_TRUE(g_sql.empty());
  }
}

// A result code from the runner passes through with the runner's own message. An exception stops
// at the callback: the caller gets a fixed text instead of "driver fault", and the capsule is
// still marked finished.
TEST_F(AgentCommands, RunnerFailuresAndFaults) {
  g_runnerResult = QVX_ODBCError;
  QvukaAutomationCapsule failed("PA:SELECT 1");
  EXPECT_EQ(processUKACommand(&failed), QVX_ODBCError);
  EXPECT_EQ(failed.message(), "the database said no");
  g_runnerResult = 0;
  g_runnerThrows = true;
  QvukaAutomationCapsule fault("PA:SELECT 1");
  EXPECT_EQ(processUKACommand(&fault), QVX_InternalError);
  EXPECT_EQ(fault.message(), "Internal error processing request");
  EXPECT_TRUE(fault.finished());
  g_runnerThrows = false;
}

// Cutting is silent, with result 0. The prefix doesn't count towards the limit: 9000 bytes after
// "PA:" leave 8191, where counting the prefix would leave 8188.
TEST_F(AgentCommands, LongCommandsAndFilesAreCutAt8191Bytes) {
  std::ofstream("big.sql") << std::string(10000, 'x');
  QvukaAutomationCapsule file("PA:SQLFILE big.sql");
  EXPECT_EQ(processUKACommand(&file), 0);
  ASSERT_EQ(g_sql.size(), 1u);
  EXPECT_EQ(g_sql[0].size(), 8191u);
  QvukaAutomationCapsule text("PA:" + std::string(9000, 'y'));
  EXPECT_EQ(processUKACommand(&text), 0);
  EXPECT_EQ(g_sql[1].size(), 8191u);
}

TEST_F(AgentCommands, TheFrameworkRoutesCommandsToTheProductsCallback) {
  xag::resetForTests();
  // With nothing registered for the prefix the framework itself answers 69. The runner isn't
  // reached, which is why g_sql later holds "SELECT 2" alone.
  EXPECT_EQ(xag::submitCommand("PA:SELECT 1").result, 69);
  UKA_RegisterCommandCallback("PA", processUKACommand);
  auto r = xag::submitCommand("PA:SELECT 2");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(g_sql, std::vector<std::string>{"SELECT 2"});
  xag::resetForTests();
}

// Atomic because the loader is called from the agent's side while the test thread reads the count.
std::atomic<int> g_loaderCalls{0};
int countingLoader() {
  ++g_loaderCalls;
  return 0;
}

TEST_F(AgentCommands, MainLoopServesRPCAndTheOwnerOnlySocketUntilASynchronousShutdown) {
  xag::resetForTests();
  const std::string path = dir_ + "/agent.sock";
  // Both variables are set before the thread starts, so the loop finds them when it opens its
  // sockets.
  setenv("XAG_COMMAND_SOCKET", path.c_str(), 1);
  setenv("XQR_LISTEN_HOST", "127.0.0.1", 1);
  UKA_RegisterAgentLoader(countingLoader);
  UKA_RegisterCommandCallback("PA", processUKACommand);
  std::atomic<bool> returned{false};
  std::thread agent([&] {
    const char* argv[] = {"zpaxport.exe", nullptr};
    xagmain(1, argv);
    returned = true;
  });
  // The socket path becomes non-empty once the loop is listening, so it serves as the ready
  // signal. The deadline turns a loop that never gets there into a failed assertion instead of a
  // hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (xag::commandSocketPath().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(xag::commandSocketPath(), path);
  EXPECT_EQ(g_loaderCalls, 1);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A reply is the result number, a tab, the capsule's message and a newline, so a success without
  // a message reads "0\t\n".
  EXPECT_EQ(commandOverSocket(path, "PA:SELECT 3\n"), "0\t\n");
  EXPECT_EQ(commandOverSocket(path, "PA:SQLFILE none.sql\n"), "77\tSQL file \"./none.sql\" not found\n");

  // An interface registered and a socket opened after the loop started are served.
  uint32_t status = 0;
  rpc__register_mgr(&uuid__nil, &zpaxns1_v100_if, zpaxns1_v100_server_epv(), zpaxns1_managers(), &status);
  ASSERT_EQ(status, 0u);
  socket__addr_t address{};
  uint32_t length = SOCKET__ADDR_MAX;
  rpc__use_family(SOCKET__FAMILY_IP, &address, &length, &status);
  ASSERT_EQ(status, 0u);
  // The handle is bound to the address that rpc__use_family worked on, so the call below travels
  // through the newly opened socket and proves that the running loop picked it up.
  rpc__handle_t h = rpc__bind(&uuid__nil, &address, length, &status);
  uint16_t level = 0;
  uint32_t v1 = 0, v2 = 0, v3 = 0;
  ZPA_VarChar name = ZPA_VarChar::of("x");
  zpaxns1c::ZPA_QueryServerInfo_V610(h, &level, &v1, &v2, &v3, &name, &status);
  EXPECT_EQ(level, 610);
  rpc__free_handle(h, &status);

  EXPECT_EQ(UKA_Shutdown(1), 0);
  // The loop has finished when the shutdown returns: its socket is closed and removed.
  EXPECT_TRUE(xag::commandSocketPath().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(commandOverSocket(path, "PA:SELECT 4\n"), "connect failed");
  agent.join();
  EXPECT_TRUE(returned);
  unsetenv("XAG_COMMAND_SOCKET");
  xag::resetForTests();
}

// The request has to be remembered until the loop starts. Here xagmain runs on the test's own
// thread, so a forgotten shutdown would show as a test that never ends.
TEST_F(AgentCommands, ShutdownBeforeTheLoopStartsEndsItAtOnce) {
  xag::resetForTests();
  EXPECT_EQ(UKA_Shutdown(1), 0);
  const char* argv[] = {"zpaxport.exe", nullptr};
  EXPECT_EQ(xagmain(1, argv), 0);
}

// An ordinary file already occupies the configured path. The loop then runs without a command
// socket and leaves the file's content as it was, and the shutdown still works.
TEST_F(AgentCommands, AnExistingFileIsNeverReplacedByTheSocket) {
  xag::resetForTests();
  const std::string path = dir_ + "/not-a-socket";
  std::ofstream(path) << "keep";
  setenv("XAG_COMMAND_SOCKET", path.c_str(), 1);
  std::thread agent([] {
    const char* argv[] = {"zpaxport.exe", nullptr};
    xagmain(1, argv);
  });
  // The path stays empty in this case, so there is no ready signal to poll for; the pause gives
  // the loop time to try the socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(UKA_Shutdown(1), 0);
  agent.join();
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(xag::commandSocketPath().empty());
  unsetenv("XAG_COMMAND_SOCKET");
}

}  // namespace
