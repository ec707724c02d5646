// The location-broker probe: lookupVantrel's answers, and the timer task that keeps asking
// while the broker is away and stops once it answered.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "client/qvdataexporterclient.h"
#include "client/qvglbtester.h"
#include "core/qvglobalparms.h"
#include "core/timer.h"
#include "tests/platform/xqr/spawned_process.h"
#include "tests/support/capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Checks the search for a server through a location broker, first as a direct lookup and then as a
// repeating timer task. The broker runs as a child process and its address goes in through
// XQR_GLB_ADDR, so changing the variable while a test runs makes a missing broker appear.
// registerAt adds entries to it, and CountingProbe shows the test how often the probe ran and how
// it ended. Global parameters and the timer manager must be set up before the probe starts.
void registerAt(const std::string& text) {
  xqr_uuid_t object{}, none{};
  uint32_t st = 0;
  uuid__decode(QVDataExporterClient::kExporterObjectUuid, &object, &st);
  socket__addr_t a{};
  uint32_t len = sizeof a;
  socket__from_name(0, text.c_str(), static_cast<uint32_t>(text.size()), 0, &a, &len, &st);
  lb__register(&object, &none, &none, 0, "Brenic_Vantrel", &a, len, nullptr, &st);
  ASSERT_EQ(st, 0u) << text;
}

TEST(ClientServerLocation, LookupTellsNoBrokerFromNoServerAndGivesTheFirstEntry) {
  ScopedEnv connectTimeout{"XQR_CONNECT_TIMEOUT", "2"};
  ScopedEnv brokerAddress{"XQR_GLB_ADDR", "ip:127.0.0.1[1]"};
  char text[128] = "untouched";
  EXPECT_EQ(lookupVantrel(text, sizeof text), QVX_LocationLookupFailed);
  SpawnedProcess broker(XQRLBD_PATH, {"ip:127.0.0.1[0]"});
  ASSERT_FALSE(broker.address().empty());
  setenv("XQR_GLB_ADDR", broker.address().c_str(), 1);
  EXPECT_EQ(lookupVantrel(text, sizeof text), QVX_VantrelNotRegistered);
  EXPECT_STREQ(text, "untouched");
  registerAt("ip:127.0.0.1[7001]");
  registerAt("ip:127.0.0.2[7002]");
  registerAt("ip:127.0.0.3[7003]");
  EXPECT_EQ(lookupVantrel(text, sizeof text), 0);
  EXPECT_STREQ(text, "ip:127.0.0.1[7001]") << "the first, in the broker's order";
  char small[8] = "small";
  EXPECT_EQ(lookupVantrel(small, sizeof small), QVX_RPCError) << "no entry fits the buffer";
  EXPECT_STREQ(small, "small") << "the buffer is left as it was";
}

// The probe, counting its runs.
class CountingProbe : public QVGLBTester {
 public:
  CountingProbe() : QVGLBTester(1, nullptr, QVGLBTester::kOptions, "GLB Tester") {}
  int run() override {
    int st = QVGLBTester::run();
    // Stored before runs is raised, so a test that sees the new count also finds the status of a
    // finished run.
    last = st;
    ++runs;
    return st;
  }
  std::atomic<int> runs{0};
  std::atomic<int> last{-1};
};

bool waitUntil(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  // The condition is tested before the clock, so it is tried at least once even with a limit of
  // zero.
  while (!ready()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ClientServerLocation, TheProbeKeepsAskingWhileTheBrokerIsAwayAndStopsOnceItAnswers) {
  ScopedEnv connectTimeout{"XQR_CONNECT_TIMEOUT", "2"};
  ScopedEnv brokerAddress{"XQR_GLB_ADDR", "ip:127.0.0.1[1]"};
  // Fresh parameters: no broker detected by an earlier case.
  termGlobalParms();
  ASSERT_EQ(initGlobalParms(nullptr), 0);
  ASSERT_EQ(initTimerMgr(), 0);
  CountingProbe probe;
  ASSERT_EQ(probe.startTimer(), 0);
  // Fires at once, then every second, while nobody answers.
  ASSERT_TRUE(waitUntil([&] { return probe.runs >= 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(probe.last.load(), QVX_LocationLookupFailed);
  EXPECT_FALSE(TheGlobalParms->isGLBDetected());

  SpawnedProcess broker(XQRLBD_PATH, {"ip:127.0.0.1[0]"});
  ASSERT_FALSE(broker.address().empty());
  setenv("XQR_GLB_ADDR", broker.address().c_str(), 1);
  ASSERT_TRUE(waitUntil([&] { return TheGlobalParms->isGLBDetected(); }, std::chrono::seconds(20)))
      << "a broker without entries counts as detected";
  // The run that detected it stores its status once it returns.
  EXPECT_TRUE(
      waitUntil([&] { return probe.last.load() == QVX_VantrelNotRegistered; }, std::chrono::seconds(5)))
      << "the probe's last run ended with " << probe.last.load();
  // A run may still be under way, and it would raise the count after it is read.
  probe.waitForRuns();
  const int runs = probe.runs;
  // 2.5 s is longer than two periods of one second, so a timer still alive would fire.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(probe.runs.load(), runs) << "no firing after the broker answered";
  EXPECT_EQ(deleteTimer(probe.timerHandle), 2) << "the probe deleted its own timer";
  termTimerMgr();
  termGlobalParms();
}

}  // namespace
