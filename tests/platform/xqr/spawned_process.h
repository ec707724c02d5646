// Test helper: a program started for the life of the object, whose first line on standard
// output ends in the address it serves ("... at ip:host[port]"). The object stops it with
// SIGTERM and waits for it.
#pragma once

#include <cstdio>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/bounded.h"

extern char** environ;

class SpawnedProcess {
 public:
  SpawnedProcess(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // The child writes its line once it serves; a child that fails closes the pipe.
    FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    if (f && std::fgets(line, sizeof line, f)) {
      std::string l(line);
      size_t at = l.rfind(" at ");
      if (at != std::string::npos) address_ = l.substr(at + 4, l.find('\n') - at - 4);
    }
    if (f) std::fclose(f);
  }
  ~SpawnedProcess() { stop(); }
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  // Stops the program (SIGTERM) and waits for it; its exit status, or -1.
  // A program that does not end within 10 s is killed, and -1 returned.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    std::optional<int> status = waitForChild(pid_);
    pid_ = -1;
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  // "ip:host[port]", empty when the program did not start serving.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};
