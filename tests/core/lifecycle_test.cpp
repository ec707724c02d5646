// Start and stop of the core services several times in one process, as a server or an
// agent that is started again without a new process: every start must bring working
// singletons back, not leave them null or refuse them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "core/qveventlog.h"
#include "core/qvglobalparms.h"
#include "core/timer.h"
#include "core/workqueue.h"
#include "tests/support/bounded.h"
#include "tests/support/capture.h"

namespace {

Signal* g_workDone = nullptr;
int doWork(void*) {
  if (g_workDone) g_workDone->raise();
  return 0;
}

void timerFired(void* userData) {
  static_cast<Signal*>(userData)->raise();
}

}  // namespace

TEST(StartStopCycles, CoreServicesWorkAfterEveryStart) {
  ScopedEnv noFile("ZPA_EVENTLOG_FILE", std::nullopt);
  ScopedEnv noSyslog("ZPA_EVENTLOG_SYSLOG", "0");
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // Start in the server's order.
    ASSERT_EQ(initEventLog(), 0);
    ASSERT_NE(TheEventLog, nullptr) << "no event log after a start";
    ASSERT_EQ(initGlobalParms(nullptr), 0);
    ASSERT_TRUE(TheGlobalParms);
    ASSERT_EQ(createWorkQueue(10, 2, doWork), 0);
    ASSERT_EQ(initTimerMgr(), 0);

    auto sink = std::make_shared<MemoryEventSink>();
    TheEventLog->setSinks({sink});
    const char* strings[1] = {"cycle"};
    EXPECT_EQ(reportToEventLog(11, 3, 1, strings), 0);
    EXPECT_EQ(sink->events().size(), 1u) << "the event went nowhere";

    Signal worked;
    g_workDone = &worked;
    EXPECT_EQ(queueWork(reinterpret_cast<void*>(uintptr_t{1})), 0);
    EXPECT_TRUE(worked.waitFor()) << "no worker ran the request";

    auto fired = std::make_shared<Signal>();
    uint32_t handle = 0;
    // Fires at once (pop at start), then every hour.
    ASSERT_EQ(
        addTimer(timerFired, 3600, -1, fired.get(), TIMER_PERIODIC | TIMER_POP_AT_START, "cycle", &handle), 0)
        << "the timer manager refused a timer after a start";
    EXPECT_TRUE(fired->waitFor()) << "the timer never fired";

    // Stop in the server's order.
    EXPECT_EQ(termWorkQueue(), 0);
    g_workDone = nullptr;
    EXPECT_EQ(termTimerMgr(), 0);
    EXPECT_EQ(termEventLog(), 0);
    EXPECT_EQ(TheEventLog, nullptr);
    EXPECT_EQ(termGlobalParms(), 0);
    EXPECT_FALSE(TheGlobalParms);
  }
}
