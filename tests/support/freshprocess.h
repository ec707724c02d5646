// Tests of what a process does on first use (a setting read once, a catalogue loaded
// once, a runtime that reads its trace settings when first called) need a process in
// which nothing ran before them. ctest runs every test in its own process; when a test
// binary runs many tests in one process, such a test runs again in a fresh copy of the
// binary and reports what that copy found:
//
//   TEST(Catalogue, FirstUseLoadsOnce) {
//     if (ranInFreshProcess()) return;
//     ... the body ...
//   }
#pragma once

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bounded.h"

extern char** environ;

namespace fresh_process_detail {

inline const char* const kMarker = "ZPA_FRESH_PROCESS_TEST";

inline std::string currentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

// A filter that selects exactly `name` ('-' and ':' are filter syntax: '?' matches them).
inline std::string filterFor(std::string name) {
  for (char& c : name)
    if (c == '-' || c == ':') c = '?';
  return "--gtest_filter=" + name;
}

}  // namespace fresh_process_detail

// False when the caller is alone in its process (or is the fresh copy): run the body.
// True when the body ran in a fresh copy of the test binary, whose outcome is recorded
// here (a copy that fails, crashes or runs longer than `limit` fails this test).
inline bool ranInFreshProcess(std::chrono::seconds limit = std::chrono::seconds(60)) {
  using namespace fresh_process_detail;
  const std::string name = currentTestName();
  const char* marker = std::getenv(kMarker);
  if (marker && name == marker) return false;
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) return false;

  char output[] = "/tmp/zpa-fresh-XXXXXX";
  int fd = mkstemp(output);
  if (fd < 0) {
    ADD_FAILURE() << "no file for the output of the fresh process";
    return true;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind(std::string(kMarker) + "=", 0) != 0) env.emplace_back(*e);
  env.push_back(std::string(kMarker) + "=" + name);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = filterFor(name);
  char* argv[] = {self.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  if (rc != 0) {
    unlink(output);
    ADD_FAILURE() << "could not start a fresh process for " << name << ": error " << rc;
    return true;
  }
  std::optional<int> status = waitForChild(pid, limit);
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  unlink(output);
  if (!status)
    ADD_FAILURE() << name << " did not finish within " << limit.count() << " s in its fresh process:\n"
                  << text.str();
  else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    ADD_FAILURE() << name << " failed in its fresh process (wait status " << *status << "):\n" << text.str();
  return true;
}
