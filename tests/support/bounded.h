// Bounded waits for tests that wait on another thread: a lock that never opens or a
// thread that never answers fails the test with a message within a time limit instead
// of hanging it.
//
//   auto second = startThread([] { return lockName("hist.dat"); });
//   ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready) << "the lock never opened";
//
//   std::optional<int> rc = callWithin(kPatience, [] { return lockName("case"); });
//   ASSERT_TRUE(rc) << "a lock of another name held this one";
//
// A thread that finished is joined; one that never returns is detached and stays blocked
// until the process ends, so nothing waits for it (the future of std::async would, which
// turns a failed wait into a hang). Capture by value whatever the thread uses after a
// failed wait could end the test.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <utility>

// How long a test waits for something that happens at once when the code is right.
inline constexpr std::chrono::seconds kPatience{10};

// A thread started by startThread: wait_for and get as on its future. When it is destroyed
// the thread is joined if it has finished its work, and left to itself (detached)
// otherwise, so that a thread that never returns cannot make the test hang.
template <typename R>
class TestThread {
 public:
  TestThread(std::thread thread, std::future<R> result, std::shared_ptr<std::atomic<bool>> done)
      : thread_(std::move(thread)), result_(std::move(result)), done_(std::move(done)) {}
  TestThread(TestThread&&) noexcept = default;
  TestThread& operator=(TestThread&&) = delete;
  ~TestThread() {
    if (!thread_.joinable()) return;
    if (done_->load())
      thread_.join();
    else
      thread_.detach();
  }
  template <typename Duration>
  std::future_status wait_for(Duration limit) const {
    return result_.wait_for(limit);
  }
  R get() { return result_.get(); }

 private:
  std::thread thread_;
  std::future<R> result_;
  std::shared_ptr<std::atomic<bool>> done_;
};

// Runs fn on a thread of its own; the result holds what it returns (or throws).
template <typename Fn>
auto startThread(Fn fn) -> TestThread<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  auto promise = std::make_shared<std::promise<R>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::future<R> result = promise->get_future();
  std::thread thread([promise, done, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
    done->store(true);
  });
  return TestThread<R>(std::move(thread), std::move(result), std::move(done));
}

// Calls fn on its own thread and waits at most `limit`: its result, or nothing when it
// did not return in time. For a fn without a result, true when it returned.
template <typename Fn>
auto callWithin(std::chrono::milliseconds limit, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  auto result = startThread(std::move(fn));
  const bool ready = result.wait_for(limit) == std::future_status::ready;
  if constexpr (std::is_void_v<R>) {
    if (ready) result.get();
    return ready;
  } else {
    return ready ? std::optional<R>(result.get()) : std::nullopt;
  }
}

// Waits at most `limit` for a child process: its wait status, or nothing when it was still
// running (it is then killed and reaped, so that no test leaves a process behind).
inline std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// A flag one thread raises and another waits for, with a limit.
class Signal {
 public:
  void raise() {
    std::lock_guard<std::mutex> guard(mutex_);
    raised_ = true;
    cond_.notify_all();
  }
  // True once raised; false when `limit` passed first.
  bool waitFor(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock<std::mutex> guard(mutex_);
    return cond_.wait_for(guard, limit, [this] { return raised_; });
  }
  bool raised() {
    std::lock_guard<std::mutex> guard(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool raised_ = false;
};
