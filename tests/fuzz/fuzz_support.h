// Shared pieces of the fuzz harnesses: a failed check aborts with its message (libFuzzer
// then keeps the input; the replay program names the file), and each harness works in
// one scratch directory of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Aborts with a printf-style message when the condition does not hold.
#define FUZZ_CHECK(condition, ...)                                                        \
  do {                                                                                    \
    if (!(condition)) fuzzFailure(__FILE__, __LINE__, #condition, fuzzText(__VA_ARGS__)); \
  } while (0)

[[noreturn]] void fuzzFailure(const char* file, int line, const char* condition, const std::string& message);
std::string fuzzText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Printable form of bytes for the messages (C escapes, cut to `max` bytes).
std::string fuzzShow(std::string_view bytes, size_t max = 200);

// A fresh scratch directory for this process (under /dev/shm when there is one, so that
// the harnesses' fsyncs cost nothing), created on first use and removed at exit.
const std::string& fuzzScratchDirectory();
// Removes the files of the scratch directory (its subdirectories stay).
void fuzzClearScratch();
// Writes `bytes` to <scratch>/<name> with mode 0600 and returns the path.
std::string fuzzWriteFile(const std::string& name, std::string_view bytes);
// The whole file, or "" when it cannot be read (*exists false).
std::string fuzzReadFile(const std::string& path, bool* exists = nullptr);
// Every trace class to /dev/null, so that the trace lines' formatting runs on the fuzzed
// values too. Call before anything traces.
void fuzzTraceEverything();
