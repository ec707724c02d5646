// Aliases: 32-bit names for pointers, unique while live, not reused soon after release.
#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xsv/xsv.h"
#include "platform/xsv/xsv_testing.h"

namespace {
// Restores the full value space after a test narrowed it.
class NarrowValues {
 public:
  NarrowValues(uint32_t mask, uint32_t base) { XSV_SetValueSpaceForTesting(mask, base); }
  ~NarrowValues() { XSV_SetValueSpaceForTesting(0, 0); }
};
}  // namespace

TEST(Aliases, ReserveConvertRelease) {
  int a = 1, b = 2;
  uint32_t aliasA = 0, aliasB = 0;
  ASSERT_EQ(ALX1_ReserveAlias(&aliasA, &a), 0);
  ASSERT_EQ(ALX1_ReserveAlias(&aliasB, &b), 0);
  EXPECT_NE(aliasA, 0u);
  EXPECT_NE(aliasB, 0u);
  EXPECT_NE(aliasA, aliasB);

  void* object = nullptr;
  ASSERT_EQ(ALX1_ConvertAlias(aliasA, &object), 0);
  EXPECT_EQ(object, &a);
  ASSERT_EQ(ALX1_ConvertAlias(aliasB, &object), 0);
  EXPECT_EQ(object, &b);

  EXPECT_EQ(ALX1_ReleaseAlias(aliasA), 0);
  object = &b;
  EXPECT_NE(ALX1_ConvertAlias(aliasA, &object), 0) << "convert after release fails";
  EXPECT_EQ(object, nullptr);
  EXPECT_NE(ALX1_ReleaseAlias(aliasA), 0) << "a second release is refused";
  ASSERT_EQ(ALX1_ConvertAlias(aliasB, &object), 0) << "other aliases stay";
  EXPECT_EQ(object, &b);
  EXPECT_EQ(ALX1_ReleaseAlias(aliasB), 0);
}

TEST(Aliases, EdgeArguments) {
  uint32_t alias = 0;
  ASSERT_EQ(ALX1_ReserveAlias(&alias, nullptr), 0);  // a null object has an alias too
  void* object = &alias;
  EXPECT_EQ(ALX1_ConvertAlias(alias, &object), 0);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(ALX1_ReleaseAlias(alias), 0);

  EXPECT_NE(ALX1_ReserveAlias(nullptr, &alias), 0);
  EXPECT_NE(ALX1_ConvertAlias(0, &object), 0);
  EXPECT_NE(ALX1_ConvertAlias(12345, nullptr), 0);
  EXPECT_NE(ALX1_ReleaseAlias(0), 0);
  EXPECT_NE(ALX1_ConvertAlias(0xDEADBEEF, &object), 0);  // never reserved (or not any more)
}

TEST(Aliases, ReleasedValuesAreNotReusedSoon) {
  // 32767 possible values and a window of ALX1_REUSE_WINDOW: without the window a value
  // would come back within a few hundred cycles.
  NarrowValues narrow(0x7FFF, 0);
  std::unordered_map<uint32_t, long> releasedAt;  // value -> release number
  long releases = 0;
  int x = 0;
  for (int cycle = 0; cycle < 3 * static_cast<int>(ALX1_REUSE_WINDOW); ++cycle) {
    uint32_t alias = 0;
    ASSERT_EQ(ALX1_ReserveAlias(&alias, &x), 0);
    ASSERT_NE(alias, 0u);
    ASSERT_LE(alias, 0x7FFFu);
    auto it = releasedAt.find(alias);
    if (it != releasedAt.end()) {
      ASSERT_GE(releases - it->second, static_cast<long>(ALX1_REUSE_WINDOW))
          << "alias " << alias << " came back too soon";
    }
    ASSERT_EQ(ALX1_ReleaseAlias(alias), 0);
    releasedAt[alias] = releases++;
  }
}

TEST(Aliases, ExhaustedValueSpaceIsReportedNotLooped) {
  NarrowValues narrow(0x7, 0x40000000);  // eight values, apart from other tests' values
  std::vector<uint32_t> live;
  uint32_t alias = 0;
  int x = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(ALX1_ReserveAlias(&alias, &x), 0);
    live.push_back(alias);
  }
  EXPECT_EQ(ALX1_ReserveAlias(&alias, &x), 3);
  EXPECT_EQ(alias, 0u);
  for (uint32_t a : live) ASSERT_EQ(ALX1_ReleaseAlias(a), 0);
  // All eight were released just now: none may be handed out yet.
  EXPECT_EQ(ALX1_ReserveAlias(&alias, &x), 3);
}

TEST(Aliases, UniqueUnderThreads) {
  const int kThreads = 8;
  const int kPerThread = 4000;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<int> objects(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        uint32_t alias = 0;
        if (ALX1_ReserveAlias(&alias, &objects[t]) != 0 || alias == 0) ++failures;
        got[t].push_back(alias);
        // Churn: short-lived aliases interleave with the kept ones.
        uint32_t temp = 0;
        if (ALX1_ReserveAlias(&temp, nullptr) != 0 || ALX1_ReleaseAlias(temp) != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  std::unordered_set<uint32_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (uint32_t alias : got[t]) {
      EXPECT_TRUE(all.insert(alias).second) << "alias " << alias << " given twice";
      void* object = nullptr;
      ASSERT_EQ(ALX1_ConvertAlias(alias, &object), 0);
      EXPECT_EQ(object, &objects[t]);
    }
  }
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t alias : got[t])
        if (ALX1_ReleaseAlias(alias) != 0) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Aliases, ValuesAreSpreadNotCounted) {
  // Aliases cross the network: they must not be guessable from one another.
  std::vector<uint32_t> values;
  int x = 0;
  for (int i = 0; i < 1000; ++i) {
    uint32_t alias = 0;
    ASSERT_EQ(ALX1_ReserveAlias(&alias, &x), 0);
    values.push_back(alias);
  }
  int high = 0, nearNeighbours = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] & 0x80000000u) ++high;
    if (i > 0) {
      uint32_t d = values[i] > values[i - 1] ? values[i] - values[i - 1] : values[i - 1] - values[i];
      if (d < 65536) ++nearNeighbours;
    }
  }
  EXPECT_GT(high, 350);  // about half have the top bit
  EXPECT_LT(high, 650);
  EXPECT_LT(nearNeighbours, 10);  // about 0.03 expected by chance
  for (uint32_t alias : values) ALX1_ReleaseAlias(alias);
}
