// Internal: value choice for the alias and handle tables.
#include "platform/xsv/id_allocator.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <sys/random.h>
#include <unistd.h>

#include "platform/xsv/xsv_testing.h"

namespace xsv {
namespace {
std::atomic<uint64_t> g_valueSpace{0xFFFFFFFFu};  // mask in the low half, base in the high
}

uint32_t IdAllocator::shape(uint32_t random) {
  uint64_t space = g_valueSpace.load(std::memory_order_relaxed);
  return (random & static_cast<uint32_t>(space)) | static_cast<uint32_t>(space >> 32);
}

void IdAllocator::released(uint32_t value) {
  if (window_ == 0 || !recent_.insert(value).second) return;
  ring_.push_back(value);
  if (ring_.size() > window_) {
    recent_.erase(ring_.front());
    ring_.pop_front();
  }
}

uint32_t IdAllocator::random32() {
  long pid = static_cast<long>(getpid());
  if (pid != pid_) {
    available_ = 0;  // never share the buffered values with a parent or child process
    pid_ = pid;
  }
  if (available_ == 0) {
    size_t filled = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(buffer_);
    while (filled < sizeof buffer_) {
      ssize_t n = getrandom(bytes + filled, sizeof buffer_ - filled, 0);
      if (n > 0) {
        filled += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (filled < sizeof buffer_) {
      // No kernel random source: a generator seeded from the device, the clock and the pid.
      std::random_device device;
      std::seed_seq seed{
          device(), device(),
          static_cast<unsigned>(std::chrono::high_resolution_clock::now().time_since_epoch().count()),
          static_cast<unsigned>(pid)};
      std::mt19937 generator(seed);
      for (uint32_t& v : buffer_) v = generator();
    }
    available_ = sizeof buffer_ / sizeof buffer_[0];
  }
  return buffer_[--available_];
}

}  // namespace xsv

void XSV_SetValueSpaceForTesting(uint32_t mask, uint32_t base) {
  uint64_t space = mask ? (static_cast<uint64_t>(base) << 32) | mask : 0xFFFFFFFFu;
  xsv::g_valueSpace.store(space, std::memory_order_relaxed);
}
