// Runs a program with arguments and environment changes, capturing its standard output,
// standard error and exit code.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/testfiles.h"

extern char** environ;

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timedOut = false;  // killed after running a minute
  std::string out;
  std::string err;
};

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The argument and environment vectors of a program to spawn: the caller's environment
// with the changes applied, and argv[0] (the program's path unless given).
struct SpawnVectors {
  SpawnVectors(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
               const std::string& argv0) {
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (env.count(entry.substr(0, entry.find('=')))) continue;
      envStrings.push_back(entry);
    }
    for (const auto& [name, value] : env)
      if (value) envStrings.push_back(name + "=" + *value);
    argStrings = {argv0.empty() ? program : argv0};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
  SpawnVectors(const SpawnVectors&) = delete;
  SpawnVectors& operator=(const SpawnVectors&) = delete;
  std::vector<std::string> argStrings, envStrings;
  std::vector<char*> argv, envp;
};

// With `interruptWhen`, a long-running program (the console server) gets SIGINT once its
// standard output holds that text, and SIGKILL when it still runs 60 seconds later.
inline ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                                const EnvChanges& env = {}, const std::string& argv0 = "",
                                const std::string& interruptWhen = "") {
  SpawnVectors spawn(program, args, env, argv0);
  std::vector<char*>& argvp = spawn.argv;
  std::vector<char*>& envp = spawn.envp;

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }

  ProcessResult result;
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool interrupted = false;
  // A program that never ends is killed after a minute: the test fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open > 0) {
    if (!interruptWhen.empty() && !interrupted && result.out.find(interruptWhen) != std::string::npos) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
      break;
    }
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Standard output of a command run through popen (for nm and readelf).
inline std::string commandOutput(const std::string& command, int* exitCode = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = pclose(pipe);
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The build tree the tests belong to.
inline std::string binaryDir() {
  const char* dir = std::getenv("ZPA_BINARY_DIR");
  return dir ? dir : ZPA_DEFAULT_BINARY_DIR;
}
