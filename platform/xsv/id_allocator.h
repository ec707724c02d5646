// Internal: chooses the 32-bit values of the alias and handle tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>

namespace xsv {

// Hands out non-zero, unpredictable 32-bit values (from the kernel's random source) that
// are neither live nor among the last `window` released values. Not thread-safe: the
// owning table calls it under its own lock.
class IdAllocator {
 public:
  explicit IdAllocator(size_t window) : window_(window) {}

  // A fresh value for which isLive(value) is false, or 0 when none was found (only when
  // nearly the whole value space is taken). May throw std::bad_alloc.
  template <class IsLive>
  uint32_t next(IsLive isLive) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      uint32_t v = shape(random32());
      if (v == 0 || recent_.count(v) || isLive(v)) continue;
      return v;
    }
    return 0;
  }

  // Remembers a released value so that it is not handed out again soon.
  void released(uint32_t value);

 private:
  static constexpr int kMaxAttempts = 1 << 20;
  static uint32_t shape(uint32_t random);  // all 32 bits unless a test narrowed them
  uint32_t random32();

  size_t window_;
  std::deque<uint32_t> ring_;            // released values, oldest first
  std::unordered_set<uint32_t> recent_;  // the same values, for look-up
  uint32_t buffer_[64];
  size_t available_ = 0;
  long pid_ = 0;  // process the buffer was filled in (a forked child refills)
};

}  // namespace xsv
