// Test helpers: capture trace lines and event-log events, set environment variables for
// the life of a scope.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/qveventlog.h"
#include "platform/xsv/xsv.h"

// Registers a trace sink for its lifetime and keeps every line it receives.
class TraceCapture {
 public:
  explicit TraceCapture(const char* filter = "0xFF", std::string name = "test-capture")
      : name_(std::move(name)) {
    // A null filter skips this call and leaves the current filter as it is. The destructor only
    // unregisters the store, so a filter set here stays in force after the capture ends.
    if (filter) TRC1_SetFilter(filter);
    // The object's own address is the context handed back to write(), so the capture must stay
    // where it is while registered; copying is deleted for that reason.
    TRC1_RegisterStore(name_.c_str(), -1, this, &TraceCapture::write, -1);
  }
  ~TraceCapture() { TRC1_UnregisterStore(name_.c_str()); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  // Matches a whole line: with "open file" captured, "open" is found by containsSubstring() but
  // not here.
  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& l : lines_)
      if (l == text) return true;
    return false;
  }
  bool containsSubstring(const std::string& text) const {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.clear();
  }

 private:
  static void write(void* ctx, const char* text, int length) {
    auto* self = static_cast<TraceCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->mutex_);
    // The text is taken by its length, which must not be negative, and not up to a terminating
    // null.
    self->lines_.emplace_back(text, static_cast<size_t>(length));
  }
  std::string name_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct CapturedEvent {
  std::string source;
  uint32_t id;
  uint32_t type;
  std::vector<std::string> strings;
};

// An event-log sink that keeps every event in memory.
class MemoryEventSink : public QVEventSink {
 public:
  int write(const std::string& source, uint32_t eventId, uint32_t type,
            const std::vector<std::string>& strings) override {
    std::lock_guard<std::mutex> g(mutex_);
    // The event is stored whatever result_ holds, so a write that reports a failure set by
    // failWith() still appears in events().
    events_.push_back({source, eventId, type, strings});
    return result_;
  }
  std::vector<CapturedEvent> events() const {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
  }
  void failWith(int result) { result_ = result; }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
  int result_ = 0;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it on scope exit.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change because setenv or unsetenv may invalidate the
    // pointer from getenv. old_ stays empty only if the variable was unset; an empty value counts
    // as set.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // Nested scopes on one name must end in reverse order: with X=1 outside and X=2 inside, the
  // inner one puts back 1, then the outer one the original.
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};
