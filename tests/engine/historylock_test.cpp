// History-file locks: exclusion, wake-all on every release, result codes.
#include "engine/historylock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bounded.h"

using namespace std::chrono_literals;

namespace {
// Exercises the named history-file locks through zpaLockHistoryFile, zpaUnlockHistoryFile and
// zpaHoldHistoryFile. Locks are kept by name for the whole process, so a test must release what it
// took or a later lock of that name would wait. A blocked locker shows as a thread whose future is
// still not ready after a short wait, and a wake-up as one that becomes ready within a generous
// limit. In the results 0 is success, 1 a refused argument, and 4 a lock state that does not allow
// the call.
int lockName(const std::string& name) {
  int out = -1;
  int rc = zpaLockHistoryFile(0, name.c_str(), &out);
  EXPECT_EQ(out, 0);
  return rc;
}
int unlockName(const std::string& name) {
  // Starting at -1 shows that the call really writes 0, even when it returns an error.
  int out = -1;
  int rc = zpaUnlockHistoryFile(0, name.c_str(), &out);
  EXPECT_EQ(out, 0);
  return rc;
}
}  // namespace

TEST(HistoryLock, SecondLockerWaitsUntilTheFirstUnlocks) {
  ASSERT_EQ(lockName("hist.dat"), 0);
  // The second locker needs its own thread: the same thread would be refused with 4 instead of
  // waiting.
  auto second = startThread([] { return lockName("hist.dat"); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "still blocked";
  ASSERT_EQ(unlockName("hist.dat"), 0);
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready) << "the release did not wake the waiter";
  EXPECT_EQ(second.get(), 0);
  // The lock outlives the thread that took it, so this thread releases it on the other's behalf.
  EXPECT_EQ(unlockName("hist.dat"), 0);
}

TEST(HistoryLock, EachWaiterProceedsExactlyWhenItsOwnNameIsReleased) {
  // Several waiters on several names: a release must reach the waiter of that name even
  // though waiters of other names are asleep too (a wake-one event loses it).
  const std::array<std::string, 4> names = {"A1", "B2", "C3", "D4"};
  for (const auto& n : names) ASSERT_EQ(lockName(n), 0);
  std::vector<TestThread<int>> waiters;
  for (const auto& n : names)
    for (int copy = 0; copy < 2; ++copy)  // two waiters per name
      waiters.push_back(startThread([n] {
        int rc = lockName(n);
        // Each waiter releases at once, which passes the lock on to the second waiter of the same
        // name. One release by the test thus frees both.
        if (rc == 0) rc = unlockName(n);
        return rc;
      }));
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  // The release order differs from the locking order, so waking waiters simply in the order they
  // arrived would be noticed.
  const int order[] = {2, 0, 3, 1};
  for (int k = 0; k < 4; ++k) {
    int i = order[k];
    ASSERT_EQ(unlockName(names[i]), 0);
    for (int copy = 0; copy < 2; ++copy) {
      // Waiters were added in pairs, so name i owns entries 2i and 2i+1: releasing "C3" (i = 2)
      // must finish entries 4 and 5.
      auto& w = waiters[static_cast<size_t>(i) * 2 + static_cast<size_t>(copy)];
      ASSERT_EQ(w.wait_for(kPatience), std::future_status::ready)
          << "the release of " << names[i] << " did not wake its waiter";
      EXPECT_EQ(w.get(), 0);
    }
    // A zero wait only polls. Names later in the order have not been released, so their waiters
    // must not have slipped through.
    for (int later = k + 1; later < 4; ++later)
      for (int copy = 0; copy < 2; ++copy)
        EXPECT_EQ(waiters[static_cast<size_t>(order[later] * 2 + copy)].wait_for(0ms),
                  std::future_status::timeout)
            << names[static_cast<size_t>(order[later])] << " must still wait";
  }
}

TEST(HistoryLock, StressKeepsEveryCriticalSectionExclusive) {
  constexpr int kThreads = 12, kIterations = 400, kNames = 3;
  struct Shared {
    std::array<std::atomic<int>, kNames> inside{};
    std::array<int, kNames> totals{};
    std::atomic<int> violations{0};
  };
  auto shared = std::make_shared<Shared>();  // outlives a locker that never returns
  std::vector<TestThread<void>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(startThread([shared, t] {
      for (int i = 0; i < kIterations; ++i) {
        // Threads start spread over the names and move on each round: thread 4 takes 1, 2, 0, 1
        // and so on. Four threads begin on each name, which keeps all three contended.
        int k = (t + i) % kNames;
        std::string name = "stress_" + std::to_string(k);
        if (lockName(name) != 0) {
          ++shared->violations;
          continue;
        }
        // fetch_add returns the count before the addition, so anything but 0 means another thread
        // was already inside.
        if (shared->inside[k].fetch_add(1) != 0) ++shared->violations;
        ++shared->totals[k];  // unsynchronised on purpose: only the history lock guards it
        shared->inside[k].fetch_sub(1);
        if (unlockName(name) != 0) ++shared->violations;
      }
    }));
  }
  for (auto& t : threads)
    ASSERT_EQ(t.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a locker never got its lock";
  EXPECT_EQ(shared->violations.load(), 0);
  // A lost update or a failed lock leaves the sum below 12 * 400 = 4800, even if the inside
  // counter happened to miss the overlap.
  EXPECT_EQ(shared->totals[0] + shared->totals[1] + shared->totals[2], kThreads * kIterations);
}

TEST(HistoryLock, ResultTable) {
  int out = -1;
  EXPECT_EQ(zpaUnlockHistoryFile(0, "never-locked", &out), 4);
  EXPECT_EQ(out, 0);

  ASSERT_EQ(lockName("once"), 0);
  EXPECT_EQ(unlockName("once"), 0);
  EXPECT_EQ(unlockName("once"), 4) << "double unlock";

  // Operation 0 is the one that locks and unlocks here. These others are refused with 1 by both
  // calls.
  for (int op : {1, 2, 7, -1}) {
    out = -1;
    EXPECT_EQ(zpaLockHistoryFile(op, "opfile", &out), 1) << op;
    EXPECT_EQ(out, 0);
    EXPECT_EQ(zpaUnlockHistoryFile(op, "opfile", &out), 1) << op;
  }
  // The 4 proves that the refused lock calls left no held entry behind for this name.
  EXPECT_EQ(zpaUnlockHistoryFile(0, "opfile", &out), 4) << "an unsupported operation locks nothing";

  EXPECT_EQ(zpaLockHistoryFile(0, "", &out), 1);
  EXPECT_EQ(zpaLockHistoryFile(0, nullptr, &out), 1);
  EXPECT_EQ(zpaUnlockHistoryFile(0, nullptr, &out), 1);
  EXPECT_EQ(zpaLockHistoryFile(0, "nullout", nullptr), 0) << "out may be null";
  EXPECT_EQ(zpaUnlockHistoryFile(0, "nullout", nullptr), 0);

  // Case and directory parts make different names: holding one never blocks another.
  ASSERT_EQ(lockName("Case"), 0);
  for (const char* other : {"case", "dir/Case", "Cas", "Case2", "CASE"}) {
    // The lock runs under a time limit because a wrongly shared name would block for ever. An
    // empty result then fails the test instead of hanging it.
    std::optional<int> rc = callWithin(kPatience, [n = std::string(other)] { return lockName(n); });
    ASSERT_TRUE(rc) << "holding \"Case\" blocked the lock of \"" << other << "\"";
    EXPECT_EQ(*rc, 0) << other;
    EXPECT_EQ(unlockName(other), 0) << other;
  }
  EXPECT_EQ(unlockName("Case"), 0);
}

TEST(HistoryLock, LongNamesAreLockedWhole) {
  // Names that agree in their first 21 (or 513) characters are still different files.
  std::string base30 = "WTABLE_LONG_HISTORY_FILE_NAME_";
  std::string long600(600, 'h');
  std::string long600b = long600;
  long600b.back() = 'x';
  // The first pair differs only in character 31, the second only in character 600, so a name cut
  // at either length above would make two files share one lock.
  for (const auto& [a, b] : {std::pair{base30 + "1", base30 + "2"}, std::pair{long600, long600b}}) {
    ASSERT_EQ(lockName(a), 0);
    // The init-capture copies the name into the thread; a structured binding cannot be captured
    // directly before C++20.
    auto other = startThread([b = b] { return lockName(b); });
    ASSERT_EQ(other.wait_for(kPatience), std::future_status::ready) << "a name sharing a prefix was held";
    EXPECT_EQ(other.get(), 0);
    // Locking the first name again must block, which shows that the long name is really held and
    // not merely accepted.
    auto same = startThread([a = a] { return lockName(a); });
    EXPECT_EQ(same.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(unlockName(a), 0);
    ASSERT_EQ(same.wait_for(kPatience), std::future_status::ready) << "the release did not wake the waiter";
    // This releases the lock that the woken thread took; the release before it was for the test's
    // own.
    EXPECT_EQ(unlockName(a), 0);
    EXPECT_EQ(unlockName(b), 0);
  }
}

TEST(HistoryLock, AnyThreadMayRelease) {
  ASSERT_EQ(lockName("shared"), 0);
  auto releaser = startThread([] { return unlockName("shared"); });
  ASSERT_EQ(releaser.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(releaser.get(), 0);
  // Success here shows that the other thread's release also cleared this thread as holder.
  // Otherwise the call would be refused with 4 as a relock.
  EXPECT_EQ(lockName("shared"), 0);
  EXPECT_EQ(unlockName("shared"), 0);
  ASSERT_EQ(initFileAccessMgr(), 0);
  EXPECT_GE(TheFileAccessMgr->getCount(), 1u);
}

// A thread that locks a name it holds would wait for ever: it is refused at once, and its
// lock stays held until it unlocks.
TEST(HistoryLock, RelockByTheHolderIsRefusedAtOnce) {
  ASSERT_EQ(lockName("held_twice"), 0);
  int out = -1;
  EXPECT_EQ(zpaLockHistoryFile(0, "held_twice", &out), 4);
  EXPECT_EQ(out, 0);
  // std::launch::async forces a real second thread. A deferred task would run on the thread that
  // asks for its result, here the holder itself, and be refused instead of waiting.
  auto other = std::async(std::launch::async, [] { return lockName("held_twice"); });
  EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout) << "the refused relock left the lock held";
  ASSERT_EQ(unlockName("held_twice"), 0);
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(other.get(), 0);
  // The lock now belongs to the other thread: this one waits like any other.
  auto mine = std::async(std::launch::async, [] { return lockName("held_twice"); });
  EXPECT_EQ(mine.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(unlockName("held_twice"), 0);  // any thread may release
  ASSERT_EQ(mine.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(mine.get(), 0);
  // Ends the lock taken by the thread behind "mine", so the name is free again.
  EXPECT_EQ(unlockName("held_twice"), 0);
}

// The library's own users work under a lock the calling thread holds, and take it (waiting)
// otherwise.
TEST(HistoryLock, HoldWorksUnderTheCallersOwnLockAndWaitsForAnotherThreads) {
  // Starts as true so that the false expected below must have been written by the call.
  bool taken = true;
  ASSERT_EQ(lockName("agent_file"), 0);
  EXPECT_EQ(zpaHoldHistoryFile("agent_file", &taken), 0);
  EXPECT_FALSE(taken) << "held by this thread: nothing taken, nothing to release";
  ASSERT_EQ(unlockName("agent_file"), 0);

  // The name is free now, so the same call takes the lock and reports it. The caller then owes one
  // ordinary unlock, made further down.
  EXPECT_EQ(zpaHoldHistoryFile("agent_file", &taken), 0);
  EXPECT_TRUE(taken);
  auto agent = std::async(std::launch::async, [] { return lockName("agent_file"); });
  EXPECT_EQ(agent.wait_for(100ms), std::future_status::timeout) << "a taken hold excludes other threads";
  ASSERT_EQ(unlockName("agent_file"), 0);
  ASSERT_EQ(agent.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(agent.get(), 0);
  // Now another thread holds it: a hold waits for it.
  auto hold = std::async(std::launch::async, [] {
    bool t = false;
    int rc = zpaHoldHistoryFile("agent_file", &t);
    if (rc == 0 && t) rc = unlockName("agent_file");
    // Yields 0 only if the hold took the lock and the unlock worked. A hold that succeeded without
    // taking anything counts as a failure, since another thread was the holder.
    return rc == 0 && t ? 0 : -1;
  });
  EXPECT_EQ(hold.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(unlockName("agent_file"), 0);
  ASSERT_EQ(hold.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(hold.get(), 0);

  EXPECT_EQ(zpaHoldHistoryFile("", &taken), 1);
  // The flag was last true, so this shows that a refused name resets it and a caller testing only
  // the flag will not unlock.
  EXPECT_FALSE(taken);
}
