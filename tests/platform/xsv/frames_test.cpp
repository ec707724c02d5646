// Exception frames: a raise is a C++ exception that reaches the innermost frame.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/xsv/xsv.h"

// Two nested frames show that a raise ends only the nearest one: 0x1C010002 stops the inner body,
// the outer body carries on, and its own raise of 49 then ends it.
TEST(Frames, RaiseReachesTheInnermostFrameWithItsStatus) {
  FRM1_ThreadFrames* frames = FRM1_Thread();
  ASSERT_NE(frames, nullptr);
  EXPECT_EQ(FRM1_Thread(), frames);
  // Depths are checked relative to this value, so the test need not start with no frames open.
  int before = frames->depth;

  bool unwound = false;
  struct Guard {
    bool* flag;
    ~Guard() { *flag = true; }
  };
  uint32_t outer = FRM1_Try([&] {
    EXPECT_EQ(frames->depth, before + 1);
    uint32_t inner = FRM1_Try([&] {
      EXPECT_EQ(frames->depth, before + 2);
      Guard guard{&unwound};
      FRM1__Raise(frames, 0x1C010002);
    });
    EXPECT_EQ(inner, 0x1C010002u);
    EXPECT_TRUE(unwound) << "destructors between the raise and the frame run";
    EXPECT_EQ(frames->depth, before + 1);
    FRM1__Raise(nullptr, 49);  // null: the calling thread
  });
  EXPECT_EQ(outer, 49u);
  EXPECT_EQ(frames->lastStatus, 49u);
  EXPECT_EQ(frames->depth, before);
  // A body that ends without a raise yields status 0.
  EXPECT_EQ(FRM1_Try([] {}), 0u);
}

TEST(Frames, RaiseIsCaughtAsFRM1Raised) {
  try {
    FRM1__Raise(FRM1_Thread(), 0x1C000007);
    FAIL() << "FRM1__Raise returned";
  } catch (const FRM1_Raised& raised) {
    EXPECT_EQ(raised.status, 0x1C000007u);
  }
}

TEST(Frames, EachThreadHasItsOwnFrames) {
  FRM1_ThreadFrames* mine = FRM1_Thread();
  FRM1_Frame frame(__FILE__, __LINE__);
  int myDepth = mine->depth;
  FRM1_ThreadFrames* theirs = nullptr;
  int theirDepth = -1;
  uint32_t theirStatus = 0;
  // The join comes before the checks, so the captured locals are complete; theirs is then only
  // compared, never dereferenced, as its thread has ended.
  std::thread([&] {
    theirs = FRM1_Thread();
    theirDepth = theirs->depth;
    theirStatus = FRM1_Try([] { FRM1__Raise(nullptr, 7); });
  }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(theirDepth, 0);
  EXPECT_EQ(theirStatus, 7u);
  EXPECT_EQ(mine->depth, myDepth);
  // This holds only while no earlier test on this thread leaves 7 as its last status.
  EXPECT_NE(mine->lastStatus, 7u);
}

TEST(Frames, DropBelowZeroStaysAtZero) {
  FRM1_ThreadFrames* frames = FRM1_Thread();
  while (frames->depth > 0) FRM1__DropFrame(frames, __FILE__, __LINE__);
  FRM1__DropFrame(frames, __FILE__, __LINE__);
  EXPECT_EQ(frames->depth, 0);
  // A push after the surplus drop must give 1; a count that had slipped to -1 would give 0.
  FRM1__PushFrame(frames, __FILE__, __LINE__);
  EXPECT_EQ(frames->depth, 1);
  FRM1__DropFrame(nullptr, __FILE__, __LINE__);
  EXPECT_EQ(frames->depth, 0);
}
