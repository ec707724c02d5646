// Connection pool: lowest free slot, waiting callers, releases, pool size setting.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bounded.h"
#include "tests/support/capture.h"
#include "warehouse/qvcnxpool.h"

namespace {

// Exercises the pool through getCnx and releaseCnx, first from one thread and then with callers
// competing for slots, comparing returned pointers with pool.slot(i) to tell which slot was handed
// out. The slot tests each build a local QVCnxPool, so reservations cannot leak between them. The
// last two tests cover the size setting: parseCnxPoolSize on its own, then initCnxPool and
// termCnxPool, which create and remove the shared TheCnxPool.
TEST(CnxPool, HandsOutTheLowestFreeSlot) {
  QVCnxPool pool(10);
  QVODBCCnx* s0 = pool.getCnx();
  QVODBCCnx* s1 = pool.getCnx();
  EXPECT_EQ(s0, pool.slot(0));
  EXPECT_EQ(s1, pool.slot(1));
  EXPECT_EQ(s0->getState(), kCnxReserved);
  pool.releaseCnx(s0);
  EXPECT_EQ(s0->getState(), kCnxFree);
  EXPECT_EQ(pool.getCnx(), pool.slot(0));
  // Slot 1 is still reserved from the start, so the next free slot after 0 is 2.
  EXPECT_EQ(pool.getCnx(), pool.slot(2));
}

TEST(CnxPool, EleventhCallerWaitsUntilASlotIsReleasedAndGetsThatSlot) {
  QVCnxPool pool;  // the default size
  ASSERT_EQ(pool.size(), 10);
  std::vector<QVODBCCnx*> held;
  for (int i = 0; i < 10; ++i) held.push_back(pool.getCnx());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(held[i], pool.slot(i));

  // Set just before the waiter calls getCnx, so the timed wait below measures a blocked call and
  // not a thread that has yet to start.
  std::atomic<bool> started{false};
  auto waiter = startThread([&] {
    started = true;
    return pool.getCnx();
  });
  while (!started) std::this_thread::yield();
  // The waiter cannot finish while every slot is reserved.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Slot 6 is the only one freed, so the waiter can succeed only with that slot.
  pool.releaseCnx(held[6]);
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready) << "the release did not wake the waiter";
  EXPECT_EQ(waiter.get(), pool.slot(6));
  EXPECT_EQ(pool.slot(6)->getState(), kCnxReserved);
}

TEST(CnxPool, ManyThreadsNeverShareASlot) {
  QVCnxPool pool(3);
  // One counter per slot, holding the number of threads that currently believe they own it.
  std::atomic<int> inUse[3] = {};
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        QVODBCCnx* c = pool.getCnx();
        int index = -1;
        for (int k = 0; k < 3; ++k)
          if (pool.slot(k) == c) index = k;
        // fetch_add returns the earlier count, so anything but 0 means another thread holds the
        // same slot.
        if (index < 0 || inUse[index].fetch_add(1) != 0) shared = true;
        // Count down before the release: afterwards another thread may already own the slot and
        // would see a stale 1.
        inUse[index].fetch_sub(1);
        pool.releaseCnx(c);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(shared);
}

TEST(CnxPool, ReleasingAFreeSlotOrNullChangesNothing) {
  TraceCapture trace("0xFF");
  QVCnxPool pool(2);
  QVODBCCnx* s0 = pool.getCnx();
  pool.releaseCnx(s0);
  pool.releaseCnx(s0);
  EXPECT_TRUE(
      trace.containsSubstring("An attempt was made to return a connection that hadn't been reserved."));
  pool.releaseCnx(nullptr);
  EXPECT_TRUE(
      trace.containsSubstring("An attempt to return a NULL connection to the connection pool failed."));
  // After the double release the two calls must still give different slots, 0 then 1, so the
  // repeated release did not make slot 0 available twice.
  EXPECT_EQ(pool.getCnx(), pool.slot(0));
  EXPECT_EQ(pool.getCnx(), pool.slot(1));
}

TEST(CnxPool, ReleaseKeepsTheConnectionButDropsSlotCredentials) {
  QVCnxPool pool(1);
  QVODBCCnx* c = pool.getCnx();
  c->setRequestedCredentials("Other DSN", "other", "client-secret");
  c->setConnectedIdentity({"Other DSN", "other"});
  pool.releaseCnx(c);
  EXPECT_FALSE(c->hasRequestedDataSource());
  EXPECT_FALSE(c->hasRequestedPassword());
  EXPECT_TRUE(c->requestedPassword().empty());
  EXPECT_EQ(c->connectedIdentity().dataSource, "Other DSN");  // the exporter compares it
}

// Accepted sizes run from 1 to 1000; trailing characters, as in "12abc", reject the whole text
// instead of yielding 12.
TEST(CnxPoolSize, GarbageMeansTheDefault) {
  struct Case {
    const char* text;
    int size;
  } cases[] = {{nullptr, 10},
               {"abc", 10},
               {"0", 10},
               {"-3", 10},
               {"", 10},
               {"12abc", 10},
               {"99999999999999999999", 10},
               {"1", 1},
               {"25", 25},
               {"1000", 1000},
               {"1001", 10}};
  for (const auto& c : cases) EXPECT_EQ(parseCnxPoolSize(c.text), c.size) << (c.text ? c.text : "(null)");
}

TEST(CnxPoolSize, SettingIsReadFromTheEnvironmentOnce) {
  ScopedEnv env("ZPA_CNX_POOL_SIZE", std::string("abc"));
  ASSERT_EQ(initCnxPool(), 0);
  ASSERT_NE(TheCnxPool, nullptr);
  EXPECT_EQ(TheCnxPool->size(), 10);
  EXPECT_EQ(termCnxPool(), 0);
  EXPECT_EQ(TheCnxPool, nullptr);
  // A second termination with no pool left still succeeds.
  EXPECT_EQ(termCnxPool(), 0);
  // A server started again in the same process gets a pool again.
  ASSERT_EQ(initCnxPool(), 0);
  EXPECT_NE(TheCnxPool, nullptr) << "no pool after a second start";
  EXPECT_EQ(termCnxPool(), 0);
}

}  // namespace
