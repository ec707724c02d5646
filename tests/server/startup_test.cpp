// Start-up and shutdown: the database retry loop and its waits, the modes that skip it, a
// stop during the wait, and a shutdown that runs once whoever asks.
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "core/qvstatus.h"
#include "core/workqueue.h"
#include "server/zpaxsrv.h"
#include "tests/support/capture.h"
#include "tests/support/freshprocess.h"

namespace {

std::atomic<int> g_tests{0};
std::atomic<int> g_failuresLeft{0};
std::mutex g_waitsMutex;
std::vector<int> g_waits;

int scriptedTest() {
  ++g_tests;
  if (g_failuresLeft > 0) {
    --g_failuresLeft;
    return QVX_ODBCError;
  }
  return QVX_Success;
}

bool recordingWait(int seconds) {
  std::lock_guard<std::mutex> g(g_waitsMutex);
  g_waits.push_back(seconds);
  return false;
}

std::vector<int> takeWaits() {
  std::lock_guard<std::mutex> g(g_waitsMutex);
  return std::exchange(g_waits, {});
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    termGlobalParms();  // the set-up's program name and settings make them afresh
    setConnectionTest(scriptedTest);
    setRetryWait(recordingWait);
  }
  void TearDown() override {
    setConnectionTest(nullptr);
    setRetryWait(nullptr);
  }
  // Settings of the tests, restored when each ends.
  ScopedEnv noSyslog{"ZPA_EVENTLOG_SYSLOG", "0"};
  ScopedEnv registry{"ZPA_REGISTRY_FILE", "/nonexistent/registry.conf"};
  ScopedEnv qal{"ZPA_QALEMAIL", std::nullopt};
  ScopedEnv wait{"ZPA_CNX_WAIT", std::nullopt};
  ScopedEnv waitEnable{"ZPA_CNX_WAIT_ENABLE", std::nullopt};
};

TEST_F(Startup, RetryCadenceFollowsTheWaitSettings) {
  if (ranInFreshProcess()) return;  // the server starts and stops once per process
  const struct {
    const char* enable;  // null: unset (the default "Y")
    const char* minutes;
    int failures;
    std::vector<int> waits;
  } cases[] = {
      {nullptr, "1", 2, {60, 60}}, {"Y", "3", 1, {180}},
      {"N", "1", 3, {1, 1, 1}},  // no wait asked for: one second between tries all the same
      {"y", "1", 2, {1, 1}},     // only exactly "Y" enables the wait
      {"Y", "0", 2, {1, 1}},     // a wait of 0 minutes keeps the one-second floor
      {"Y", "5", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.enable ? c.enable : "(unset)") + " " + c.minutes);
    if (c.enable)
      setenv("ZPA_CNX_WAIT_ENABLE", c.enable, 1);
    else
      unsetenv("ZPA_CNX_WAIT_ENABLE");
    setenv("ZPA_CNX_WAIT", c.minutes, 1);
    g_tests = 0;
    g_failuresLeft = c.failures;
    testing::internal::CaptureStdout();
    EXPECT_EQ(setupExportServer(nullptr, "test"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_tests, c.failures + 1);
    EXPECT_EQ(takeWaits(), c.waits);
  }
  terminateServer();
  EXPECT_EQ(TheGlobalParms.get(), nullptr);
  EXPECT_EQ(workQueueExists(), QVX_NoWorkQueue);
}

TEST_F(Startup, QALModeSkipsTheConnectionTest) {
  if (ranInFreshProcess()) return;  // the server starts and stops once per process
  setenv("ZPA_QALEMAIL", "Y", 1);
  g_failuresLeft = 1000;
  testing::internal::CaptureStdout();
  EXPECT_EQ(setupExportServer(nullptr, "test"), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_tests, 0);
  EXPECT_NE(out.find("Using Datasource:     \"ZEV Warehouse\"\n"), std::string::npos);
  terminateServer();
}

TEST_F(Startup, POP3ModeSkipsTheConnectionTest) {
  if (ranInFreshProcess()) return;  // the server starts and stops once per process
  g_failuresLeft = 1000;
  testing::internal::CaptureStdout();
  EXPECT_EQ(setupExportServer(nullptr, "ZPAXPRTP"), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_tests, 0);
  terminateServer();
}

TEST_F(Startup, StopDuringTheRetryWaitEndsTheSetUpWithoutServing) {
  if (ranInFreshProcess()) return;  // the server starts and stops once per process
  setRetryWait(nullptr);            // the real wait: ten minutes unless the stop ends it
  setenv("ZPA_CNX_WAIT", "10", 1);
  unsetenv("ZPA_CNX_WAIT_ENABLE");
  g_failuresLeft = 1000000;
  testing::internal::CaptureStdout();
  auto setup = std::async(std::launch::async, [] { return setupExportServer(nullptr, "test"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g_tests == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(g_tests, 0) << "the set-up never tested the connection";
  terminateServer();
  ASSERT_EQ(setup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(setup.get(), QVX_InitializationFailed);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Using Datasource"), std::string::npos) << "the server initialisation ran";
  EXPECT_EQ(g_tests, 1);
  EXPECT_TRUE(serverStopping());
  // A set-up asked for after the stop does nothing.
  EXPECT_EQ(setupExportServer(nullptr, "test"), QVX_InitializationFailed);
}

TEST_F(Startup, ShutdownRunsOnceWhoeverAsks) {
  if (ranInFreshProcess()) return;  // the server starts and stops once per process
  testing::internal::CaptureStdout();
  ASSERT_EQ(setupExportServer(nullptr, "test"), 0);
  testing::internal::GetCapturedStdout();
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([] { terminateServer(); });
  interruptHandler(16);
  for (auto& t : stoppers) t.join();
  EXPECT_TRUE(serverInterrupted());
  waitInterruptHandled();
  EXPECT_EQ(TheGlobalParms.get(), nullptr);
  EXPECT_EQ(workQueueExists(), QVX_NoWorkQueue);
}

}  // namespace
