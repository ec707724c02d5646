// Resource handles: use counts, destroy, the last drop's callback outside the lock.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xsv/xsv.h"
#include "platform/xsv/xsv_testing.h"

namespace {

// Tests the HNX1 handle table by registering classes with destroy callbacks, creating handles and
// checking when the callbacks run. A new handle starts with one use, held by its creator; HNX1_Use
// adds one, HNX1_Drop takes one away, and the drop that reaches zero runs the callback and forgets
// the handle. Apart from the nested-callback case, the tests share one class registered on first
// need. Its callback only counts, so a second run shows as a count of 2 rather than as a crash.
struct Resource {
  std::atomic<int> destroyed{0};
};

void destroyResource(void* object) {
  static_cast<Resource*>(object)->destroyed++;
}

// The static local registers the class on the first call only. C++ makes that initialization
// thread-safe, so the threaded tests may call this from their workers.
uint32_t resourceClass() {
  static uint32_t cls = [] {
    uint32_t c = 0;
    EXPECT_EQ(HNX1_Register(&c, destroyResource, "Resource", 8), 0);
    return c;
  }();
  return cls;
}

}  // namespace

TEST(Handles, UsesKeepTheObjectAliveUntilTheLastDrop) {
  Resource r;
  uint32_t handle = 0;
  ASSERT_EQ(HNX1_Create(&handle, resourceClass(), 0, &r), 0);
  EXPECT_NE(handle, 0u);

  void* object = nullptr;
  ASSERT_EQ(HNX1_Use(handle, resourceClass(), &object), 0);
  EXPECT_EQ(object, &r);
  // The count by now is 3: creation 1, plus two uses. The two drops below bring it back to 1, one
  // short of the callback.
  ASSERT_EQ(HNX1_Use(handle, resourceClass(), &object), 0);
  EXPECT_EQ(HNX1_Drop(handle), 0);
  EXPECT_EQ(HNX1_Drop(handle), 0);
  EXPECT_EQ(r.destroyed.load(), 0) << "the creation's use is still held";
  ASSERT_EQ(HNX1_Use(handle, resourceClass(), &object), 0);
  EXPECT_EQ(HNX1_Drop(handle), 0);

  EXPECT_EQ(HNX1_Drop(handle), 0);  // the creation's use: the last one
  EXPECT_EQ(r.destroyed.load(), 1);
  // `object` still holds &r from the last good use, so the null check that follows proves a failed
  // use clears its output.
  EXPECT_NE(HNX1_Use(handle, resourceClass(), &object), 0);
  EXPECT_EQ(object, nullptr);
  EXPECT_NE(HNX1_Drop(handle), 0) << "a dropped handle is unknown";
  EXPECT_EQ(r.destroyed.load(), 1);
}

TEST(Handles, DestroyForbidsNewUsesOnly) {
  Resource r;
  uint32_t handle = 0;
  ASSERT_EQ(HNX1_Create(&handle, resourceClass(), 0, &r), 0);
  void* object = nullptr;
  ASSERT_EQ(HNX1_Use(handle, resourceClass(), &object), 0);  // a manager call in progress

  EXPECT_EQ(HNX1_Destroy(handle), 0);
  EXPECT_EQ(HNX1_Destroy(handle), 0) << "repeated destroys are harmless";
  EXPECT_NE(HNX1_Use(handle, resourceClass(), &object), 0);
  // Two uses are held here, the creation's and the one taken above, so it takes two drops to reach
  // the callback even though the handle is already destroyed.
  EXPECT_EQ(r.destroyed.load(), 0) << "destroy does not drop";

  EXPECT_EQ(HNX1_Drop(handle), 0);  // the creation's use (as Done() drops it)
  EXPECT_EQ(r.destroyed.load(), 0);
  EXPECT_EQ(HNX1_Drop(handle), 0);  // the manager call ends: last use
  EXPECT_EQ(r.destroyed.load(), 1);
}

TEST(Handles, UnknownWrongClassAndBadArguments) {
  Resource r;
  uint32_t other = 0;
  ASSERT_EQ(HNX1_Register(&other, nullptr, "Other", -1), 0);
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, resourceClass());

  uint32_t handle = 0;
  ASSERT_EQ(HNX1_Create(&handle, resourceClass(), 0, &r), 0);
  // Starts non-null so that the null check below can only pass if the refused use wrote to it.
  void* object = &r;
  EXPECT_NE(HNX1_Use(handle, other, &object), 0) << "wrong class";
  EXPECT_EQ(object, nullptr);
  EXPECT_NE(HNX1_Use(handle, 0, &object), 0);
  EXPECT_NE(HNX1_Use(0, resourceClass(), &object), 0);
  EXPECT_NE(HNX1_Use(handle ^ 0x5A5A5A5Au, resourceClass(), &object), 0);
  EXPECT_NE(HNX1_Use(handle, resourceClass(), nullptr), 0);
  EXPECT_NE(HNX1_Drop(0), 0);
  EXPECT_NE(HNX1_Destroy(0), 0);
  EXPECT_NE(HNX1_Destroy(handle ^ 0x5A5A5A5Au), 0);

  // Starts non-zero for the same reason: a refused create must set the handle to 0.
  uint32_t bad = 123;
  EXPECT_NE(HNX1_Create(&bad, 0, 0, &r), 0);
  EXPECT_EQ(bad, 0u);
  EXPECT_NE(HNX1_Create(&bad, 0x7FFFFFFF, 0, &r), 0);
  EXPECT_NE(HNX1_Create(nullptr, resourceClass(), 0, &r), 0);
  EXPECT_NE(HNX1_Register(nullptr, nullptr, "x", 1), 0);

  // A class without a callback: the last drop just forgets the handle.
  uint32_t plain = 0;
  ASSERT_EQ(HNX1_Create(&plain, other, 0, &r), 0);
  EXPECT_EQ(HNX1_Drop(plain), 0);
  EXPECT_NE(HNX1_Use(plain, other, &object), 0);

  // None of the refused calls above may have changed the count, so this single drop is still the
  // last one and runs the callback.
  EXPECT_EQ(HNX1_Drop(handle), 0);
  EXPECT_EQ(r.destroyed.load(), 1);
}

TEST(Handles, FinalDropRunsTheCallbackExactlyOnceUnderRacingThreads) {
  const int kThreads = 8;
  for (int round = 0; round < 200; ++round) {
    Resource r;
    uint32_t handle = 0;
    ASSERT_EQ(HNX1_Create(&handle, resourceClass(), 0, &r), 0);
    void* object = nullptr;
    // Creation gives one use and this loop adds 7, which makes 8: exactly one for each thread to
    // drop.
    for (int t = 0; t < kThreads - 1; ++t) ASSERT_EQ(HNX1_Use(handle, resourceClass(), &object), 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread reports in and spins until all 8 have, so that the uses and drops really
        // overlap.
        ready++;
        while (ready.load() < kThreads) std::this_thread::yield();
        // Thread 0 still holds its own use here, so the handle is known. From now on extra uses
        // fail, while drops must go on working.
        if (t == 0) HNX1_Destroy(handle);
        // Extra uses race the drops: each either fails or is matched by a drop.
        void* o = nullptr;
        if (HNX1_Use(handle, resourceClass(), &o) == 0) {
          EXPECT_EQ(static_cast<Resource*>(o)->destroyed.load(), 0);
          HNX1_Drop(handle);
        }
        // Gives back the thread's own use. It must succeed whatever the others did, because the
        // handle cannot go away while this use is held.
        EXPECT_EQ(HNX1_Drop(handle), 0);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(r.destroyed.load(), 1) << "round " << round;
    EXPECT_NE(HNX1_Use(handle, resourceClass(), &object), 0);
  }
}

TEST(Handles, UsesNeverSeeADestroyedObject) {
  const int kThreads = 8;
  Resource r;
  uint32_t handle = 0;
  ASSERT_EQ(HNX1_Create(&handle, resourceClass(), 0, &r), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> uses{0}, stale{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        void* o = nullptr;
        // A failed use took nothing, so leaving without a drop keeps the count right.
        if (HNX1_Use(handle, resourceClass(), &o) != 0) break;  // gone for good
        uses++;
        if (static_cast<Resource*>(o)->destroyed.load() != 0) stale++;
        HNX1_Drop(handle);
      }
    });
  }
  while (uses.load() < 5000) std::this_thread::yield();
  // The creation's use is held up to the drop below, so the object cannot end during the first
  // 5000 uses. After it, whichever drop comes last, here or in a worker, runs the callback.
  HNX1_Destroy(handle);
  HNX1_Drop(handle);
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(r.destroyed.load(), 1);
}

namespace {
// The results start at -1, so a callback that never ran cannot pass for one whose calls returned
// 0.
struct Nested {
  uint32_t handleClass = 0;
  uint32_t sibling = 0;
  uint32_t created = 0;
  int useResult = -1;
  int createResult = -1;
  int destroyResult = -1;
};
Nested g_nested;

// A destroy callback that uses the table itself: possible only outside the table lock.
void destroyNested(void* object) {
  // The sibling is created with a null object, so its last drop inside this callback enters it
  // again and returns here at once. The same holds for the handle created below.
  if (object != &g_nested) return;
  void* o = nullptr;
  g_nested.useResult = HNX1_Use(g_nested.sibling, g_nested.handleClass, &o);
  // Balances the use just taken, which leaves the sibling with its creation's use for the final
  // drop.
  if (g_nested.useResult == 0) HNX1_Drop(g_nested.sibling);
  g_nested.destroyResult = HNX1_Destroy(g_nested.sibling);
  g_nested.createResult = HNX1_Create(&g_nested.created, g_nested.handleClass, 0, nullptr);
  HNX1_Drop(g_nested.sibling);  // the sibling's last use: a nested callback with null
}
}  // namespace

TEST(Handles, CallbackMayCallHandleFunctions) {
  ASSERT_EQ(HNX1_Register(&g_nested.handleClass, destroyNested, "Nested", -1), 0);
  ASSERT_EQ(HNX1_Create(&g_nested.sibling, g_nested.handleClass, 0, nullptr), 0);
  uint32_t handle = 0;
  ASSERT_EQ(HNX1_Create(&handle, g_nested.handleClass, 0, &g_nested), 0);

  // Run the last drop on a thread so that a deadlock fails the test instead of hanging it.
  std::promise<int> done;
  std::future<int> result = done.get_future();
  // Detached, since joining a deadlocked thread would hang the test as well.
  std::thread([&done, handle] { done.set_value(HNX1_Drop(handle)); }).detach();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "HNX1_Drop deadlocked: the callback ran under the table lock";
    // Ends the process without unwinding, because the stuck thread still refers to `done` on this
    // stack.
    std::_Exit(1);
  }
  EXPECT_EQ(result.get(), 0);
  // result.get() has returned, so the callback's writes on the other thread happen before these
  // plain reads.
  EXPECT_EQ(g_nested.useResult, 0);
  EXPECT_EQ(g_nested.destroyResult, 0);
  EXPECT_EQ(g_nested.createResult, 0);
  EXPECT_NE(g_nested.created, 0u);
  void* o = nullptr;
  EXPECT_NE(HNX1_Use(g_nested.sibling, g_nested.handleClass, &o), 0);
  EXPECT_EQ(HNX1_Drop(g_nested.created), 0);
}

TEST(Handles, DroppedHandlesAreNotReusedSoon) {
  XSV_SetValueSpaceForTesting(0x7FFF, 0);
  std::unordered_map<uint32_t, long> droppedAt;
  long drops = 0;
  Resource r;
  for (int cycle = 0; cycle < 3 * static_cast<int>(HNX1_REUSE_WINDOW); ++cycle) {
    uint32_t handle = 0;
    ASSERT_EQ(HNX1_Create(&handle, resourceClass(), 0, &r), 0);
    auto it = droppedAt.find(handle);
    if (it != droppedAt.end()) {
      // The distance is counted in drops, the handle's own included: one dropped first (at 0) and
      // handed out by the very next create would give 1 - 0 = 1.
      ASSERT_GE(drops - it->second, static_cast<long>(HNX1_REUSE_WINDOW))
          << "handle " << handle << " came back too soon";
    }
    ASSERT_EQ(HNX1_Drop(handle), 0);
    droppedAt[handle] = drops++;
  }
  XSV_SetValueSpaceForTesting(0, 0);
  EXPECT_EQ(r.destroyed.load(), 3 * static_cast<int>(HNX1_REUSE_WINDOW));
}

TEST(Handles, UniqueUnderThreads) {
  const int kThreads = 8;
  const int kPerThread = 3000;
  Resource r;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        uint32_t h = 0;
        EXPECT_EQ(HNX1_Create(&h, resourceClass(), 0, &r), 0);
        // Each thread appends only to its own list, and the outer vector was sized beforehand, so
        // no lock is needed.
        got[t].push_back(h);
      }
    });
  }
  // No handle is dropped until all have been created, so a value seen twice is a true duplicate
  // and not a permitted reuse.
  for (auto& th : threads) th.join();
  std::unordered_set<uint32_t> all;
  for (auto& list : got)
    for (uint32_t h : list) {
      EXPECT_NE(h, 0u);
      EXPECT_TRUE(all.insert(h).second) << "handle " << h << " given twice";
      EXPECT_EQ(HNX1_Drop(h), 0);
    }
  EXPECT_EQ(r.destroyed.load(), kThreads * kPerThread);
}
