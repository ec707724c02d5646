// Test fixture of the sample agent: a history test set in a directory of its own (the
// agent's QVUKA_HIST_DIR and ATTRLIB), zpaagent run as a process of this build with a
// bounded wait, and the stand-in export server in a process of its own whose record file
// says what it received.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/xqr/spawned_process.h"
#include "tests/server/process/serverprocess.h"
#include "tools/histfixture/histfixture.h"

struct AgentRun {
  int exitCode = -1;  // -1: killed after the time limit, or ended by a signal
  std::string out;
  std::string err;
  // The value of "key=" on the output's last line that has it, or "".
  std::string value(const std::string& key) const {
    std::string found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      for (std::string w; words >> w;)
        if (w.rfind(key + "=", 0) == 0) found = w.substr(key.size() + 1);
    }
    return found;
  }
};

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zpaagent-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    options.dir = dir + "/hist";
    options.attrDir = dir + "/attr";
  }
  void TearDown() override {
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void writeHistory() {
    std::string error;
    ASSERT_EQ(writeFixture(options, &fixture, &error), 0) << error;
  }

  // The agent's environment: the history test set, a short status wait, loopback only.
  EnvChanges agentEnv() const {
    EnvChanges env = {{"QVUKA_HIST_DIR", options.dir},
                      {"ATTRLIB", options.attrDir},
                      {"ZPA_STATUSTIMEOUT", "20"},
                      {"ZPA_HISTRETRYDELAY", "1"},
                      {"XQR_LISTEN_HOST", "127.0.0.1"},
                      {"ZPA_TRACE", std::nullopt},
                      {"ZPA_TRACE_FILE", std::nullopt},
                      {"ZPA_EXPORTLIMIT", std::nullopt},
                      {"ZPA_REGISTRY_FILE", dir + "/registry.conf"},
                      {"ZPA_SETTINGS_FILE", dir + "/zpa.conf"},
                      {"ZPA_EVENTLOG_SYSLOG", "0"},
                      {"ZPA_EVENTLOG_FILE", dir + "/events.log"}};
    for (const auto& [name, value] : extraEnv) env[name] = value;
    return env;
  }

  // Runs zpaagent with these arguments; killed after `seconds`.
  AgentRun agent(const std::vector<std::string>& args, int seconds = 90) const {
    serverprocess::Child child(binaryDir() + "/bin/zpaagent", args, agentEnv());
    AgentRun run;
    run.exitCode = child.await(seconds);
    run.out = child.out();
    run.err = child.err();
    return run;
  }

  // The export arguments of the test set, with the server's address.
  std::vector<std::string> exportArgs(const std::string& mode) const {
    return {mode,         "--histfile",   options.histFile, "--tablename", options.table,
            "--applname", options.appl,   "--odbctable",    options.group, "--datasource",
            "WH",         "--originnode", "agent-node",     "--vantrel",   serverAddress + ";"};
  }

  // Replaces the value of an option in an argument list.
  static void setOption(std::vector<std::string>& args, const std::string& option, const std::string& value) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == option) args[i + 1] = value;
  }

  void startServer(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--record", recordPath()});
    server = std::make_unique<SpawnedProcess>(FAKE_SERVER_PATH, args);
    serverAddress = server->address();
    ASSERT_FALSE(serverAddress.empty()) << "the stand-in server did not start";
  }
  std::string recordPath() const { return dir + "/server.rec"; }
  // The record lines of one kind ("create", "send", ...), each as its key=value items.
  std::vector<std::map<std::string, std::string>> records(const std::string& kind) const {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream lines(readFile(recordPath()));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string k, w;
      words >> k;
      if (k != kind) continue;
      std::map<std::string, std::string> items;
      while (words >> w)
        if (size_t eq = w.find('='); eq != std::string::npos) items[w.substr(0, eq)] = w.substr(eq + 1);
      out.push_back(items);
    }
    return out;
  }
  // The rows the server received, in order.
  std::string sentData() const {
    std::string data;
    for (auto& s : records("send")) {
      const std::string& hex = s["data"];
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        data += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return data;
  }
  // A row as the export sends it (without the SAMPLES counter, which stays on the agent).
  static std::string sentRow(const FixtureRow& r) { return r.bytes.substr(0, 16) + r.bytes.substr(20); }

  std::string dir;
  FixtureOptions options;
  FixtureResult fixture;
  EnvChanges extraEnv;
  std::unique_ptr<SpawnedProcess> server;
  std::string serverAddress;
};
