// Memory tracker: zero-filled allocation, tracked copies, and QVMemoryObject's class-level
// new and delete.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvlock.h"
#include "core/zpamem.h"
#include "tests/support/capture.h"

namespace {

// Builds the trace text expected for one allocation. The address ties it to a single block, so
// another allocation of the same size cannot satisfy the check.
std::string allocLine(const void* p, unsigned size) {
  char text[96];
  std::snprintf(text, sizeof text, "Alloc storage at %p. size = %u", p, size);
  return text;
}

std::string freeLine(const void* p) {
  char text[64];
  std::snprintf(text, sizeof text, "Freeing %p", p);
  return text;
}

// The first block is filled with 0xA5 and freed, then the same size is asked for again. The heap
// is then likely to hand back used memory, and zeros can come only from the tracker's own
// clearing.
TEST(QVMalloc, ZeroFilledAndTraced) {
  TraceCapture trace("zpamem:0x01");
  // Reuse of a dirty block must still come back zero-filled.
  void* dirty = QVMalloc(96, nullptr, __FILE__, __LINE__, "test");
  ASSERT_NE(dirty, nullptr);
  std::memset(dirty, 0xA5, 96);
  QVFree(dirty);
  auto* p = static_cast<unsigned char*>(QVMalloc(96, nullptr, __FILE__, __LINE__, "test"));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 96; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_TRUE(trace.contains(allocLine(p, 96)));
  QVFree(p);
  EXPECT_TRUE(trace.contains(freeLine(p)));
}

TEST(QVMalloc, DetailTraceOffWritesNothing) {
  TraceCapture trace("0x90");
  void* p = QVMalloc(8, nullptr, __FILE__, __LINE__, "test");
  QVFree(p);
  EXPECT_TRUE(trace.lines().empty());
}

TEST(TrackedCopies, Table) {
  const char text[] = "history\0tail";
  char* dup = QVStrdup(text, nullptr, __FILE__, __LINE__);
  ASSERT_NE(dup, nullptr);
  EXPECT_STREQ(dup, "history");
  EXPECT_NE(dup, text);
  QVFree(dup);
  EXPECT_EQ(QVStrdup(nullptr, nullptr, __FILE__, __LINE__), nullptr);

  // The literal holds 7 letters, a NUL and 4 more letters, so 12 bytes reach past the inner NUL. A
  // copy that stopped at the NUL would lose "tail". The terminator is added after the counted
  // bytes, at index 12.
  char* nd = QVStrndup(text, 12, nullptr, __FILE__, __LINE__);  // copies the NUL inside too
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(std::memcmp(nd, text, 12), 0);
  EXPECT_EQ(nd[12], '\0');
  QVFree(nd);
  char* three = QVStrndup("abcdef", 3, nullptr, __FILE__, __LINE__);
  EXPECT_STREQ(three, "abc");
  QVFree(three);
  // Length 0 still gives an allocated, empty string that has to be freed, while a negative length
  // gives null.
  char* empty = QVStrndup("abc", 0, nullptr, __FILE__, __LINE__);
  EXPECT_STREQ(empty, "");
  QVFree(empty);
  EXPECT_EQ(QVStrndup("abc", -1, nullptr, __FILE__, __LINE__), nullptr);

  // Zeros at both ends show that the copy goes by the length and not by a terminator.
  const unsigned char bytes[5] = {0, 1, 2, 0xFF, 0};
  void* md = QVMemdup(bytes, 5, nullptr, __FILE__, __LINE__);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(std::memcmp(md, bytes, 5), 0);
  QVFree(md);
  EXPECT_EQ(QVMemdup(bytes, -2, nullptr, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(QVMemdup(nullptr, 4, nullptr, __FILE__, __LINE__), nullptr);
}

TEST(TrackedCopies, TrackNewAndZeroFill) {
  int object = 7;
  // The pointer comes back unchanged, so the call can wrap a new expression. This object is on the
  // stack and must not be freed.
  EXPECT_EQ(QVTrackNew(&object, nullptr, __FILE__, __LINE__, "int"), &object);
  EXPECT_EQ(QVTrackNew(nullptr, nullptr, __FILE__, __LINE__, "int"), nullptr);

  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(QVZeroFill(buffer, 8), buffer);
  for (char c : buffer) EXPECT_EQ(c, 0);
  EXPECT_EQ(QVZeroFill(nullptr, 8), nullptr);
  std::memset(buffer, 'x', sizeof buffer);
  QVZeroFill(buffer, -1);  // negative length: untouched
  EXPECT_EQ(buffer[0], 'x');
}

TEST(ShowMemory, WritesNothing) {
  TraceCapture trace("0xFF");
  showMemory();
  EXPECT_TRUE(trace.lines().empty());
}

// ---------------------------------------------------------------------------------------
// QVMemoryObject
// ---------------------------------------------------------------------------------------
int g_constructed = 0;

struct Tracked : public virtual QVMemoryObject {
  Tracked() { ++g_constructed; }  // leaves the fields as the allocator gave them
  int fields[24];
  double d;
  void* p;
};

// Cut to 32 bits, (1ull << 33) + 8 would be just 8. The allocation would then succeed with far too
// little memory, so the size has to be refused before it is narrowed.
struct Enormous : public virtual QVMemoryObject {
  Enormous() { ++g_constructed; }
  char bytes[(1ull << 33) + 8];  // more than the tracker's 32-bit sizes can express
};

// The language tests the result for null before running the constructor only if the allocation
// function is non-throwing. Without noexcept, a null result would be constructed on.
static_assert(noexcept(QVMemoryObject::operator new (std::size_t{1})),
              "a class-level new that returns null must be noexcept");

TEST(QVMemoryObject, NewIsTrackedAndZeroFilled) {
  // Dirty the heap with a block of the same size first.
  void* dirty = ::operator new(sizeof(Tracked));
  std::memset(dirty, 0x5A, sizeof(Tracked));
  ::operator delete(dirty);

  TraceCapture trace("zpamem:0x01");
  void* raw = QVMemoryObject::operator new(sizeof(Tracked));
  ASSERT_NE(raw, nullptr);
  const auto* bytes = static_cast<const unsigned char*>(raw);
  for (size_t i = 0; i < sizeof(Tracked); ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_TRUE(trace.contains(allocLine(raw, sizeof(Tracked))));
  QVMemoryObject::operator delete(raw);

  // The raw block had the same size and may have had the same address. Its trace line must go, or
  // it could pass for the one that new Tracked writes.
  trace.clear();
  g_constructed = 0;
  auto* t = new Tracked;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(g_constructed, 1);
  EXPECT_TRUE(trace.contains(allocLine(t, sizeof(Tracked))))
      << "new of a derived class goes through the tracker";
  delete t;
  EXPECT_TRUE(trace.containsSubstring("Freeing "));
}

TEST(QVMemoryObject, FailedNewGivesNullAndRunsNoConstructor) {
  g_constructed = 0;
  auto* e = new Enormous;
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(g_constructed, 0);
}

TEST(QVNEW, AllocatesThroughTheClassAndTracesTheTag) {
  TraceCapture trace("zpamem:0x01");
  g_constructed = 0;
  auto* t = QVNEW(Tracked, "Tracked");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(g_constructed, 1);
  char expected[64];
  std::snprintf(expected, sizeof expected, "new Tracked at %p", static_cast<void*>(t));
  EXPECT_TRUE(trace.contains(expected));
  delete t;
}

// The count goes up before the throw, so a failed construction is counted as well.
struct OutOfMemoryInConstructor : public virtual QVMemoryObject {
  explicit OutOfMemoryInConstructor(int fail) {
    ++g_constructed;
    if (fail) throw std::bad_alloc();
  }
};

TEST(QVNEW, PassesArgumentsAndGivesNullWhenTheConstructorRunsOutOfMemory) {
  TraceCapture trace("zpamem:0x01");
  g_constructed = 0;
  auto* made = QVNEW(OutOfMemoryInConstructor, "Made", 0);
  ASSERT_NE(made, nullptr);
  delete made;
  // The constructor's bad_alloc does not leave QVNEW: the caller gets null, and the trace shows
  // the null pointer as glibc prints it, "(nil)". The two constructor runs, one finished and one
  // thrown out of, make the count 2.
  EXPECT_EQ(QVNEW(OutOfMemoryInConstructor, "Failed", 1), nullptr);  // the memory went back
  EXPECT_EQ(g_constructed, 2);
  EXPECT_TRUE(trace.contains("new Failed at (nil)"));
}

// The counter is a plain int, so increments would be lost if the lock let two threads in: 4
// threads times 10000 must give exactly 40000. The lock is released before the threads start,
// otherwise they would wait forever, and std::lock_guard also needs QVLock to offer lock() and
// unlock().
TEST(QVLock, GuardsLikeAMutex) {
  QVLock lock;
  EXPECT_EQ(lock.getLock(), 0);
  EXPECT_EQ(lock.releaseLock(), 0);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard<QVLock> guard(lock);
        ++counter;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
