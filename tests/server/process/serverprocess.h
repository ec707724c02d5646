// Process-level helpers: the real launcher as a child process on loopback, read line by
// line with bounded waits, stopped with a signal; the location-broker daemon; a temporary
// SQLite warehouse reached through its own ODBC configuration.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/launcher/run_process.h"

namespace serverprocess {

using Clock = std::chrono::steady_clock;

// A child process whose standard output and error are collected.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
        const std::string& argv0 = "") {
    SpawnVectors spawn(program, args, env, argv0);
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, spawn.argv.data(), spawn.envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

  // Reads what is there for up to `ms` milliseconds.
  void pump(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left < 0) left = 0;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      int n = poll(fds, 2, left);
      if (n <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
        if (r > 0) (i == 0 ? outText_ : errText_).append(buffer, static_cast<size_t>(r));
        if (r == 0) {
          close(i == 0 ? out_ : err_);
          (i == 0 ? out_ : err_) = -1;
        }
      }
      if (out_ < 0 && err_ < 0) return;
    }
  }

  // Waits (at most `seconds`) until the standard output holds `text`; returns the text
  // after it up to the end of its line, or nullopt.
  std::optional<std::string> awaitOutput(const std::string& text, int seconds = 30) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      size_t at = outText_.find(text);
      if (at != std::string::npos) {
        size_t end = outText_.find('\n', at);
        if (end != std::string::npos) return outText_.substr(at + text.size(), end - at - text.size());
      }
      if (Clock::now() > deadline || (out_ < 0 && err_ < 0)) return std::nullopt;
      pump(100);
    }
  }

  // Sends a signal and waits (at most `seconds`) for the exit: the exit code, or -1 when
  // it did not end (then it is killed) or died by a signal.
  int stop(int signal, int seconds = 60) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    return await(seconds);
  }
  int await(int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        pump(200);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        exited_ = true;
        return -1;
      }
      pump(50);
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string outText_, errText_;
};

// The location-broker daemon on a free loopback port.
class Broker {
 public:
  Broker() : child_(binaryDir() + "/bin/xqrlbd", {"ip:127.0.0.1[0]"}, {}) {
    if (auto a = child_.awaitOutput("xqrlbd listening at ", 20)) address_ = *a;
    // This process's own broker calls go there too.
    if (!address_.empty()) setenv("XQR_GLB_ADDR", address_.c_str(), 1);
  }
  ~Broker() { child_.stop(SIGTERM, 20); }
  const std::string& address() const { return address_; }

 private:
  Child child_;
  std::string address_;
};

// A temporary directory with an SQLite warehouse "ZEV Warehouse" and its ODBC
// configuration; removed with the object.
class Workspace {
 public:
  Workspace() {
    char tmpl[] = "/tmp/zpa-srv-proc.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::ofstream(dir_ + "/odbcinst.ini") << "[ZPA SQLite]\nDriver=" << sqliteDriver() << "\nDontDLClose=1\n";
    std::ofstream(dir_ + "/odbc.ini")
        << "[ZEV Warehouse]\nDriver=ZPA SQLite\nDatabase=" << dir_ << "/warehouse.db\nTimeout=10000\n";
  }
  ~Workspace() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }
  std::string warehouse() const { return dir_ + "/warehouse.db"; }

  // The server's environment: loopback only, this workspace's warehouse and settings.
  EnvChanges env(const std::string& brokerAddress) const {
    return {{"ODBCSYSINI", dir_},
            {"ODBCINI", dir_ + "/odbc.ini"},
            {"ZPA_REGISTRY_FILE", dir_ + "/registry.conf"},
            {"ZPA_SETTINGS_FILE", dir_ + "/zpa.conf"},
            {"ZPA_EVENTLOG_SYSLOG", "0"},
            {"ZPA_EVENTLOG_FILE", dir_ + "/events.log"},
            {"XQR_LISTEN_HOST", "127.0.0.1"},
            {"XQR_HOST", "127.0.0.1"},
            {"XQR_GLB_ADDR", brokerAddress},
            {"TEMP", dir_},
            {"INVOCATION_ID", std::nullopt},
            {"ZPA_SERVICE_ARGS", std::nullopt},
            {"NOTIFY_SOCKET", std::nullopt},
            {"ZPA_TRACE", std::nullopt},
            {"ZPA_TRACE_FILE", std::nullopt}};
  }

  static std::string sqliteDriver() {
    for (const char* p :
         {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
          "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so", "/usr/lib/odbc/libsqlite3odbc.so"})
      if (std::filesystem::exists(p)) return p;
    return "libsqlite3odbc.so";
  }

 private:
  std::string dir_;
};

inline std::string launcher() {
  return binaryDir() + "/bin/zpaxprto";
}

}  // namespace serverprocess
