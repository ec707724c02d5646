// Test support of the mail tasks: a test that installs its own warehouse exporter for the
// POP3 firings, or its own query source for the QAL firings, does it through a guard that
// puts back the factory it replaced when the test ends (however it ends), so that the
// cases after it in the same process find the built-in defaults.
#pragma once

#include <utility>

#include "server/mailtasks.h"

class ScopedPOP3SinkFactory {
 public:
  explicit ScopedPOP3SinkFactory(POP3SinkFactory factory)
      : previous_(setPOP3SinkFactory(std::move(factory))) {}
  ~ScopedPOP3SinkFactory() { setPOP3SinkFactory(std::move(previous_)); }
  ScopedPOP3SinkFactory(const ScopedPOP3SinkFactory&) = delete;
  ScopedPOP3SinkFactory& operator=(const ScopedPOP3SinkFactory&) = delete;

 private:
  POP3SinkFactory previous_;
};

class ScopedQALSourceFactory {
 public:
  explicit ScopedQALSourceFactory(QALSourceFactory factory)
      : previous_(setQALSourceFactory(std::move(factory))) {}
  ~ScopedQALSourceFactory() { setQALSourceFactory(std::move(previous_)); }
  ScopedQALSourceFactory(const ScopedQALSourceFactory&) = delete;
  ScopedQALSourceFactory& operator=(const ScopedQALSourceFactory&) = delete;

 private:
  QALSourceFactory previous_;
};
