// Every mode of the real launcher, under each of its program names, with every trace
// class on and passwords given in every form a user may give them (items, items written
// slightly wrong, attributes inside other items, the data source's environment variable,
// the settings file, the registry store): no password reaches the trace, the event log,
// standard output or standard error, and none is left in the argument list of the live
// process once it has parsed its command line (read as the process ends, still alive).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher/run_process.h"
#include "tests/support/bounded.h"

namespace {

// The fixed mask of a password on the command line.
const std::string kMask = "****";

struct LiveRun {
  std::string cmdline;  // /proc/<pid>/cmdline as the process ends (after parsing)
  bool inspected = false;
  bool terminated = false;  // the test stopped it (a server)
  std::string out, err;
  int status = -1;
};

std::string readProc(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program traced, so that it stops as it ends, with its memory still there: its
// argument list is read at that stop, whatever the mode did or printed before. Standard
// output and error go to files. Every wait is bounded; a child that overruns is killed.
LiveRun runLive(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& dir) {
  LiveRun run;
  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    dup2(out, 1);
    dup2(err, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  close(err);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  const auto begin = std::chrono::steady_clock::now();
  const auto deadline = begin + std::chrono::seconds(20);
  bool started = false;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == 0) {
      // The console server and the service run until they are told to stop: once one has
      // started its work queue (or after a few seconds), it is stopped as an operator
      // would, with SIGTERM.
      if (!run.terminated && (readFile(outPath).find("Export threads set to") != std::string::npos ||
                              std::chrono::steady_clock::now() - begin > std::chrono::seconds(5))) {
        kill(pid, SIGTERM);
        run.terminated = true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the launcher did not end within 20 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (done < 0 || WIFEXITED(status) || WIFSIGNALED(status)) {
      run.status = status;
      break;
    }
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    if (!started && WSTOPSIG(status) == SIGTRAP) {
      started = true;  // stopped at the exec: stop again as it ends
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      run.cmdline = readProc(pid, "cmdline");
      run.inspected = true;
    } else {
      deliver = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
  }
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

std::string binary() {
  const char* dir = std::getenv("ZPA_BINARY_DIR");
  return std::string(dir ? dir : ZPA_DEFAULT_BINARY_DIR) + "/bin/";
}

class LauncherSecrets : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/zpa-secrets-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    settings = dir + "/zpa.conf";
    std::ofstream(settings) << "DEFAULT_PASSWORD=" << secret("settings") << "\n";
    ASSERT_EQ(chmod(settings.c_str(), 0600), 0);
    store = dir + "/registry.conf";
    std::ofstream(store) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenic\\ZPA\\Ver610\\Primary\\Environment]\n"
                         << "\"ODBCDATASOURCE\"=sz:\"WH\"\n\"ODBCUSERID\"=sz:\"whuser\"\n"
                         << "\"ODBCPASSWORD\"=sz:\"" << secret("registry") << "\"\n";
    ASSERT_EQ(chmod(store.c_str(), 0600), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Every secret of a run starts with this text, so that none can hide in the output.
  static std::string secret(const std::string& where) { return "Zq9" + where + "Kv4"; }

  std::vector<std::string> environment(bool serviceManager, bool defaultInEnvironment) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "ZPA_TRACE=0xFF",
                                    "ZPA_TRACE_FILE=" + dir + "/trace",
                                    "ZPA_EVENTLOG_FILE=" + dir + "/events",
                                    "ZPA_EVENTLOG_SYSLOG=0",
                                    "ZPA_REGISTRY_FILE=" + store,
                                    "ZPA_SETTINGS_FILE=" + settings,
                                    "WHpwd=" + secret("dsnvariable"),
                                    "ZPA_POP3PASSWORD=" + secret("pop3setting")};
    if (defaultInEnvironment) env.push_back("ZPA_DEFAULT_PASSWORD=" + secret("defaultsetting"));
    if (serviceManager) env.emplace_back("INVOCATION_ID=0123456789abcdef");
    // The leak checker of sanitizer builds cannot work in a traced process.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
    for (const char* kept : {"UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(kept)) env.push_back(std::string(kept) + "=" + v);
    return env;
  }

  std::string dir, settings, store;
};

}  // namespace

// Under each program name (the parameter): every mode; without arguments also as started
// by a service manager.
TEST_P(LauncherSecrets, NoModeShowsAPassword) {
  const std::string s = secret("line");
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"SERVER", "PASSWORD=" + s},
      {"POP3", "POP3SERVER=mail", "POP3USERID=u", "POP3PASSWORD=" + s},
      {"POP3", "pop3pwd", "=", s},
      {"ODBC", "DATASOURCE=WH", "PASSWORD=", s, "OBJECT=T", "HISTFILE=h"},
      {"ODBC", "Datasource=WH;PWD=" + s, "OBJECT=T", "HISTFILE=h"},
      {"odbc", "DATASOURCE=WH", "PASSWORD = " + s, "OBJECT=T", "HISTFILE=h"},
      {"ODBC", "DATASOURCE=WH", "OBJECT=T", "HISTFILE=h"},
      {"ODBC", "DATASOURCE=WH", "UID=u", "Pwd=" + s, "OBJECT=T"},
      {"MAIL", "SMTPSERVER=mail", "TO=a@example.org", "HISTFILE=h", "PWD=" + s},
      {"EMAIL", "SMTPSERVER=mail", "TO=a@example.org", "OBJECT=T", "POP3PWD=" + s, "Subject=x"},
      {"EXCEL", "OBJECT=T", "Password=" + s},
      {"BOGUS", "PASSWORD=" + s},
      {"PWD=" + s},
      {"ODBC", "DATASOURCE=WH", "PASSWORD", s, "HISTFILE=h"},
  };
  const std::string name = GetParam();
  int inspected = 0;
  for (bool serviceManager : {false, true})
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto& args = lines[i];
      if (serviceManager && !args.empty()) continue;  // it decides only without arguments
      std::string label = name + (serviceManager ? " (service manager)" : "");
      for (const auto& a : args) label += " " + a;
      SCOPED_TRACE(label);
      std::filesystem::remove(dir + "/trace");
      std::filesystem::remove(dir + "/events");
      LiveRun run = runLive(binary() + name, args, environment(serviceManager, i % 2 == 0), dir);
      ASSERT_TRUE(WIFEXITED(run.status) || (run.terminated && WIFSIGNALED(run.status)))
          << "the launcher died: wait status " << run.status;

      const bool onCommandLine = label.find(s) != std::string::npos;
      if (onCommandLine) {
        ASSERT_TRUE(run.inspected) << "the argument list could not be read as the launcher ended";
        ++inspected;
        EXPECT_NE(run.cmdline.find(kMask), std::string::npos) << run.cmdline;
        EXPECT_EQ(run.cmdline.find(kMask + "*"), std::string::npos) << "a mask that tells the length";
      }
      const std::string trace = readFile(dir + "/trace");
      EXPECT_NE(trace.find("Exporter called with " + std::to_string(args.size() + 1) + " arguments"),
                std::string::npos)
          << "the trace was not on:\n"
          << trace;
      const std::string events = readFile(dir + "/events");
      for (const auto& [where, text] : {std::pair{"argument list", run.cmdline}, std::pair{"trace", trace},
                                        std::pair{"event log", events}, std::pair{"standard output", run.out},
                                        std::pair{"standard error", run.err}}) {
        EXPECT_EQ(text.find("Zq9"), std::string::npos) << "a password in the " << where << ":\n" << text;
        EXPECT_EQ(text.find("Kv4"), std::string::npos) << "a part of a password in the " << where << ":\n"
                                                       << text;
      }
    }
  EXPECT_GT(inspected, 0);
}

INSTANTIATE_TEST_SUITE_P(ProgramNames, LauncherSecrets, ::testing::Values("zpaxprto", "zpaxprtp", "zpaxprtj"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });
