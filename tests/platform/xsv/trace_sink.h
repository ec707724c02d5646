// A trace sink for the base-services tests: keeps every line it receives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/xsv/xsv.h"

// Registers itself as a trace sink for its own lifetime and copies each line it receives into a
// list; the object's address is the callback's context, hence no copying, and a mutex lets lines
// arrive on one thread while another reads a snapshot.
class LineSink {
 public:
  explicit LineSink(std::string name = "xsv-test-sink") : name_(std::move(name)) {
    registered_ = TRC1_RegisterStore(name_.c_str(), -1, this, &LineSink::write, -1) == 0;
  }
  ~LineSink() {
    if (registered_) TRC1_UnregisterStore(name_.c_str());
  }
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  bool registered() const { return registered_; }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }

 private:
  static void write(void* context, const char* text, int length) {
    auto* self = static_cast<LineSink*>(context);
    std::lock_guard<std::mutex> g(self->mutex_);
    self->lines_.emplace_back(text, static_cast<size_t>(length));
  }
  std::string name_;
  bool registered_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};
