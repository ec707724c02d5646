// Event log: the instance's life cycle, the events that reach a sink, the file sink and
// its full-disk path, and the text form the system log receives.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/qveventlog.h"
#include "core/qvexporterbase.h"
#include "platform/evlog/xevlog.h"
#include "tests/support/capture.h"

namespace {

using Strings = std::vector<std::string>;

// Runs fn with standard output captured.
template <typename Fn>
std::string captureStdout(Fn fn) {
  // Text that stdio already holds is flushed before descriptor 1 is switched; without this it
  // would land in the temporary file and be returned as output of fn.
  std::fflush(stdout);
  char path[] = "/tmp/evoutXXXXXX";
  int fd = mkstemp(path);
  int saved = dup(1);
  dup2(fd, 1);
  fn();
  // What fn printed may still sit in the stdio buffer. It has to reach the file before descriptor
  // 1 is put back, or it would go to the real output and be missing from the result.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  close(fd);
  unlink(path);
  return text.str();
}

struct TempDir {
  std::string path;
  TempDir() {
    char templ[] = "/tmp/evlogXXXXXX";
    path = mkdtemp(templ);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

class Reporter : public QVExporterBase {};

}  // namespace

TEST(EventLogLifecycle, InitCreatesOneInstanceAndTermEndsReporting) {
  EXPECT_EQ(TheEventLog, nullptr);
  const char* strings[1] = {"nobody listens"};
  EXPECT_EQ(reportToEventLog(11, 3, 1, strings), 0);  // no instance: nothing, no failure

  // The sinks follow from these two variables, so both are held without a value while the instance
  // is made; a setting in the host's environment would change the single sink expected below.
  ScopedEnv noFile("ZPA_EVENTLOG_FILE", std::nullopt);
  ScopedEnv syslogOn("ZPA_EVENTLOG_SYSLOG", std::nullopt);
  ASSERT_EQ(initEventLog(), 0);
  ASSERT_NE(TheEventLog, nullptr);
  EXPECT_EQ(TheEventLog->sourceName(), "Pellam Vantrel");
  // The system log is the default sink.
  auto defaults = TheEventLog->sinks();
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_NE(dynamic_cast<SyslogEventSink*>(defaults[0].get()), nullptr);
  QVEventLog* first = TheEventLog;
  EXPECT_EQ(initEventLog(), 0);
  EXPECT_EQ(TheEventLog, first);

  // setSinks replaces the system log, and this shared_ptr keeps the sink readable after the
  // instance has ended.
  auto sink = std::make_shared<MemoryEventSink>();
  TheEventLog->setSinks({sink});
  EXPECT_EQ(reportToEventLog(11, 3, 1, strings), 0);
  EXPECT_EQ(termEventLog(), 0);
  EXPECT_EQ(TheEventLog, nullptr);
  EXPECT_EQ(reportToEventLog(11, 3, 1, strings), 0);
  // Three reports were made, but only the one between init and term arrived: the other two found
  // no instance and still returned 0.
  EXPECT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(termEventLog(), 0);
}

TEST(EventLogLifecycle, InitKeepsAnInstanceMadeEarlier) {
  TheEventLog = new QVEventLog("Pellam Vantrel");
  QVEventLog* early = TheEventLog;
  EXPECT_EQ(initEventLog(), 0);
  EXPECT_EQ(TheEventLog, early);
  termEventLog();
}

// Gives each test an instance whose default sinks have been replaced by one memory sink, so
// reports can be read back and do not go to the host's log. TearDown ends it, which leaves
// TheEventLog null for the next test.
class EventLogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(initEventLog(), 0);
    ASSERT_NE(TheEventLog, nullptr);
    TheEventLog->setSinks({sink});
  }
  void TearDown() override { termEventLog(); }
  std::shared_ptr<MemoryEventSink> sink = std::make_shared<MemoryEventSink>();
};

TEST_F(EventLogSinkTest, ReportsCarryIdsTypesAndStrings) {
  EXPECT_EQ(TheEventLog->reportEvent(13, 1, 3, "qvodbc.cpp", "120", "connect"), 0);
  EXPECT_EQ(TheEventLog->formatReportEvent(10, 3, "open failed for %s - status = %d", "SOFTWARE\\X", 2), 0);
  // The count says 11, yet the event keeps ten strings and the call still returns 0: the surplus
  // string is dropped without an error.
  const char* eleven[11] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
  EXPECT_EQ(TheEventLog->reportEventStrings(12, 3, 11, eleven), 0);  // at most 10 strings

  auto events = sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].source, "Pellam Vantrel");
  EXPECT_EQ(events[0].id, 13u);
  EXPECT_EQ(events[0].type, 1u);
  EXPECT_EQ(events[0].strings, (Strings{"qvodbc.cpp", "120", "connect"}));
  EXPECT_EQ(events[1].id, 10u);
  EXPECT_EQ(events[1].type, 3u);
  EXPECT_EQ(events[1].strings, (Strings{"open failed for SOFTWARE\\X - status = 2"}));
  EXPECT_EQ(events[2].strings.size(), 10u);
}

TEST_F(EventLogSinkTest, LongFormattedTextIsCutSafely) {
  std::string longText(1000, 'z');
  EXPECT_EQ(TheEventLog->formatReportEvent(10, 1, "value = %s", longText.c_str()), 0);
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  // 255 characters remain in all: the 8 of "value = " and 247 of the 1000 z's. The call reports
  // success in spite of the cut.
  EXPECT_EQ(events[0].strings[0], "value = " + std::string(255 - 8, 'z'));
}

TEST_F(EventLogSinkTest, SetErrorReachesTheSink) {
  Reporter r;
  // A file name brings event 13 first, with file, line and function; the message then makes the
  // second event a 12 with summary and text. The next call has neither file nor message and gives
  // a single event 11, hence three events in total.
  r.setError(72, 3, "engine.cpp", "exportData", 88, 0, 0, "table missing", nullptr);
  r.setError(72, 3, nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
  auto events = sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].id, 13u);
  EXPECT_EQ(events[0].type, 1u);
  EXPECT_EQ(events[0].strings, (Strings{"engine.cpp", "88", "exportData"}));
  EXPECT_EQ(events[1].id, 12u);
  EXPECT_EQ(events[1].type, 3u);
  ASSERT_EQ(events[1].strings.size(), 2u);
  EXPECT_EQ(events[1].strings[1], "table missing");
  EXPECT_EQ(events[2].id, 11u);
  EXPECT_EQ(events[2].strings.size(), 1u);
}

// The sink's 6 is handed to the caller and printed as a warning each time; another failure, here
// 9, comes back as 7.
TEST_F(EventLogSinkTest, FailingSinksGiveSixOrSeven) {
  TraceCapture trace("0");
  sink->failWith(6);
  std::string printed = captureStdout([] {
    EXPECT_EQ(TheEventLog->reportEvent(11, 3, 1, "a"), 6);
    EXPECT_EQ(TheEventLog->reportEvent(11, 3, 1, "b"), 6);  // nothing is switched off
  });
  EXPECT_EQ(printed,
            "Warning!  Event Log is Full.  Error reporting disabled\n"
            "Warning!  Event Log is Full.  Error reporting disabled\n");
  EXPECT_TRUE(trace.contains("ReportEvent failed - status = 1502"));
  sink->failWith(9);
  EXPECT_EQ(TheEventLog->reportEvent(11, 3, 1, "c"), 7);
  // The memory sink records an event even when told to fail, so a, b and c are all counted.
  EXPECT_EQ(sink->events().size(), 3u);
}

TEST(EventLogFileSink, EnvironmentChoosesTheSinks) {
  TempDir dir;
  std::string file = dir.path + "/events.log";
  // Without a value or with "1" the system log is on; "0", "Off" and "no" switch it off. The file
  // sink appears when a path is given, whatever the other variable says. With "no" and no path the
  // list is empty.
  const struct {
    std::optional<std::string> syslog;
    std::optional<std::string> file;
    bool expectSyslog;
    bool expectFile;
  } cases[] = {
      {std::nullopt, std::nullopt, true, false}, {std::nullopt, file, true, true},
      {std::string("1"), file, true, true},      {std::string("0"), file, false, true},
      {std::string("Off"), file, false, true},   {std::string("no"), std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    ScopedEnv syslogEnv("ZPA_EVENTLOG_SYSLOG", c.syslog);
    ScopedEnv fileEnv("ZPA_EVENTLOG_FILE", c.file);
    QVEventLog log("Pellam Vantrel");
    auto sinks = log.sinks();
    ASSERT_EQ(sinks.size(), static_cast<size_t>(c.expectSyslog + c.expectFile));
    // When both are present the system log comes first and the file last, so the front and back
    // elements also fit the rows with a single sink.
    if (c.expectSyslog) {
      EXPECT_NE(dynamic_cast<SyslogEventSink*>(sinks[0].get()), nullptr);
    }
    if (c.expectFile) {
      auto* fileSink = dynamic_cast<FileEventSink*>(sinks.back().get());
      ASSERT_NE(fileSink, nullptr);
      EXPECT_EQ(fileSink->path(), file);
    }
  }
}

TEST(EventLogFileSink, OneLinePerEventWithSourceIdAndType) {
  TempDir dir;
  std::string file = dir.path + "/events.log";
  ScopedEnv syslogOff("ZPA_EVENTLOG_SYSLOG", std::string("0"));  // the file only
  ScopedEnv env("ZPA_EVENTLOG_FILE", file);
  ASSERT_EQ(initEventLog(), 0);
  ASSERT_EQ(TheEventLog->sinks().size(), 1u);
  EXPECT_EQ(TheEventLog->reportEvent(12, 3, 2, "72/3/0(00000000)/0", "line one\nline two"), 0);
  termEventLog();
  std::ifstream in(file);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // Only the end of the line is compared, from the source name on. The strings are joined by " |
  // ", and the newline inside the second becomes a blank, which keeps the event on one line.
  std::string tail = "Pellam Vantrel[" + std::to_string(getpid()) +
                     "]: event 12 type 3: 72/3/0(00000000)/0 | line one line two";
  // Sizes are unsigned: if the line were shorter than tail, the subtraction below would wrap round
  // and substr would throw.
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_FALSE(std::getline(in, line)) << "one line per event";
}

TEST(EventLogFileSink, FullDiskIsLogFullAndOtherFailuresAreSeven) {
  QVEventLog log("Pellam Vantrel");
  // Linux fails writes to /dev/full for lack of space, which comes back as 6. The missing
  // directory further down gives errno 2 and comes back as 7.
  log.setSinks({std::make_shared<FileEventSink>("/dev/full")});
  std::string printed = captureStdout([&] { EXPECT_EQ(log.reportEvent(11, 3, 1, "x"), 6); });
  EXPECT_EQ(printed, "Warning!  Event Log is Full.  Error reporting disabled\n");
  log.setSinks({std::make_shared<FileEventSink>("/nonexistent-dir/events.log")});
  TraceCapture trace("0");
  EXPECT_EQ(log.reportEvent(11, 3, 1, "x"), 7);
  EXPECT_TRUE(
      trace.containsSubstring("Event file /nonexistent-dir/events.log could not be written - status = 2"));
  EXPECT_TRUE(trace.contains("ReportEvent failed - status = 7"));
  EXPECT_EQ(xevlog::fileReport("/dev/full", "s", 1, 1, {}), xevlog::kLogFull);
}

namespace {
// What the system-log sink handed to the system, captured instead of the host's log.
struct SyslogCall {
  std::string ident;
  int option;
  int facility;
  int priority;
  std::string text;
};
std::mutex g_syslogMutex;
std::vector<SyslogCall> g_syslogCalls;
void captureSyslog(const char* ident, int option, int facility, int priority, const char* text) {
  std::lock_guard<std::mutex> g(g_syslogMutex);
  g_syslogCalls.push_back({ident, option, facility, priority, text});
}
}  // namespace

TEST(EventLogSyslog, DefaultSinkGivesTheSystemLogSourceIdTypeAndTexts) {
  xevlog::setSyslogWriter(captureSyslog);
  ScopedEnv noFile("ZPA_EVENTLOG_FILE", std::nullopt);
  ScopedEnv syslogOn("ZPA_EVENTLOG_SYSLOG", std::nullopt);
  ASSERT_EQ(initEventLog(), 0);
  // Types 1 and 3 both map to LOG_ERR, 2 to LOG_WARNING, 4 to LOG_INFO and the odd 7 to
  // LOG_NOTICE. "\r\n" turns into two blanks, one per character, and an event without strings ends
  // after its type with no colon.
  const struct {
    uint32_t id;
    uint32_t type;
    Strings strings;
    int priority;
    const char* text;
  } cases[] = {
      {11, 3, {"72/3/0(00000000)/0"}, LOG_ERR, "event 11 type 3: 72/3/0(00000000)/0"},
      {13, 1, {"f.cpp", "12", "fn"}, LOG_ERR, "event 13 type 1: f.cpp | 12 | fn"},
      {12, 3, {"summary", "line one\r\nline two"}, LOG_ERR, "event 12 type 3: summary | line one  line two"},
      {10, 2, {"x"}, LOG_WARNING, "event 10 type 2: x"},
      {10, 4, {}, LOG_INFO, "event 10 type 4"},
      {99, 7, {"odd"}, LOG_NOTICE, "event 99 type 7: odd"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> texts;
    for (const auto& t : c.strings) texts.push_back(t.c_str());
    EXPECT_EQ(reportToEventLog(c.id, c.type, static_cast<int>(texts.size()), texts.data()), 0) << c.text;
  }
  termEventLog();
  xevlog::setSyslogWriter(nullptr);
  std::lock_guard<std::mutex> g(g_syslogMutex);
  ASSERT_EQ(g_syslogCalls.size(), std::size(cases));
  for (size_t i = 0; i < g_syslogCalls.size(); ++i) {
    const SyslogCall& call = g_syslogCalls[i];
    EXPECT_EQ(call.ident, "Pellam Vantrel");
    EXPECT_EQ(call.option, LOG_PID);
    EXPECT_EQ(call.facility, LOG_DAEMON);
    EXPECT_EQ(call.priority, cases[i].priority) << cases[i].text;
    EXPECT_EQ(call.text, cases[i].text);
  }
}
