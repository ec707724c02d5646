// QVExporterBase: the error record and its fan-out to the trace and the event log, the
// error-code names, history timestamps and the text helpers.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/qveventlog.h"
#include "core/qvexporterbase.h"
#include "platform/xsv/xsv.h"
#include "tests/support/capture.h"

namespace {

using Strings = std::vector<std::string>;

class Reporter : public QVExporterBase {};

// A TheEventLog of the test's own with a memory sink, and a trace capture that keeps only
// the lines written whatever the flags (filter 0).
class SetErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    termEventLog();
    TheEventLog = new QVEventLog("Pellam Vantrel");
    ASSERT_NE(TheEventLog, nullptr);
    TheEventLog->setSinks({sink});
  }
  void TearDown() override { termEventLog(); }

  std::shared_ptr<MemoryEventSink> sink = std::make_shared<MemoryEventSink>();
  TraceCapture trace{"0"};
};

// One row of the fan-out table. The fields from code to apiName are arguments of setError, whose
// status argument is 3 for every row and so has no field; traceLines and events are what must come
// out, in order.
struct SetErrorCase {
  const char* name;
  int code;
  int nativeError;
  int reason;
  const char* file;
  const char* function;
  int line;
  const char* message;
  const char* apiName;
  Strings traceLines;
  std::vector<CapturedEvent> events;  // source left empty: every event comes from our source
};

// Repeats the alphabet, so a cut at a wrong place changes the text and not just its length;
// longName(28) ends in "zab".
std::string longName(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

const std::string kLongApi = longName(200);

TEST_F(SetErrorTest, FanOutTable) {
  // The summary is limited to 63 characters. "20/3/0(00000000)/0 executing " takes 29, which
  // leaves 34 of the 200 letters: one whole alphabet and then a to h.
  const std::string longSummary = std::string("20/3/0(00000000)/0 executing " + kLongApi).substr(0, 63);
  // The summary reads code/status/native error, the native error again as eight hex digits, then
  // /reason: -1 shows as FFFFFFFF and 255 as 000000FF. An API name adds " executing" and the name.
  // A file gives event 13 ahead of the summary event; a message makes the summary event a 12 with
  // the text as second string, and without one it is an 11.
  const SetErrorCase cases[] = {
      {"message and api",
       20,
       -1,
       7,
       "qvodbc.cpp",
       "connect",
       42,
       "login refused",
       "SQLConnect",
       {"Error 20/3/-1(FFFFFFFF)/7 executing SQLConnect", "Error \"login refused\""},
       {{"", 13, 1, {"qvodbc.cpp", "42", "connect"}},
        {"", 12, 3, {"20/3/-1(FFFFFFFF)/7 executing SQLConnect", "login refused"}}}},
      {"no message, no api",
       8,
       0,
       0,
       "qvsock.cpp",
       "open",
       7,
       nullptr,
       nullptr,
       {"Error 8/3/0(00000000)/0"},
       {{"", 13, 1, {"qvsock.cpp", "7", "open"}}, {"", 11, 3, {"8/3/0(00000000)/0"}}}},
      {"null file: no event 13",
       29,
       2,
       1,
       nullptr,
       "read",
       0,
       "disk gone",
       nullptr,
       {"Error 29/3/2(00000002)/1", "Error \"disk gone\""},
       {{"", 12, 3, {"29/3/2(00000002)/1", "disk gone"}}}},
      {"null file, no message",
       4,
       255,
       -3,
       nullptr,
       nullptr,
       0,
       nullptr,
       "pthread_create",
       {"Error 4/3/255(000000FF)/-3 executing pthread_create"},
       {{"", 11, 3, {"4/3/255(000000FF)/-3 executing pthread_create"}}}},
      {"null function reaches the log as empty text",
       3,
       0,
       0,
       "zpamem.cpp",
       nullptr,
       178,
       nullptr,
       nullptr,
       {"Error 3/3/0(00000000)/0"},
       {{"", 13, 1, {"zpamem.cpp", "178", ""}}, {"", 11, 3, {"3/3/0(00000000)/0"}}}},
      {"200-character api name is cut, not overflowed",
       20,
       0,
       0,
       nullptr,
       nullptr,
       0,
       nullptr,
       kLongApi.c_str(),
       {"Error " + longSummary},
       {{"", 11, 3, {longSummary}}}},
  };
  for (const SetErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The trace is emptied for each row, while the sink keeps the events of earlier rows; before
    // marks where this row's events begin.
    trace.clear();
    size_t before = sink->events().size();
    Reporter r;
    EXPECT_EQ(
        r.setError(c.code, 3, c.file, c.function, c.line, c.nativeError, c.reason, c.message, c.apiName),
        c.code);
    EXPECT_EQ(trace.lines(), c.traceLines);
    std::vector<CapturedEvent> events = sink->events();
    ASSERT_EQ(events.size() - before, c.events.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
      const CapturedEvent& got = events[before + i];
      EXPECT_EQ(got.source, TheEventLog->sourceName());
      EXPECT_EQ(got.id, c.events[i].id) << "event " << i;
      EXPECT_EQ(got.type, c.events[i].type) << "event " << i;
      EXPECT_EQ(got.strings, c.events[i].strings) << "event " << i;
    }
  }
}

TEST_F(SetErrorTest, RecordKeepsFieldsAndMessageRules) {
  Reporter r;
  // Every variable starts with a value that the record of a new object does not hold, so a field
  // that getLastError fails to write is noticed.
  int code = -1, status = -1, native = -1, reason = -1, line = -1;
  const char *file = "x", *function = "x", *api = "x", *message = "x";
  r.getLastError(&code, &status, &native, &reason, &file, &function, &line, &api, &message);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(status, 1);  // 1 after construction
  EXPECT_EQ(native, 0);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(line, 0);
  EXPECT_EQ(api, nullptr);
  EXPECT_EQ(message, nullptr);

  std::string callerText = "first message";
  r.setError(20, 3, "a.cpp", "fa", 11, 5, 6, callerText.c_str(), "SQLExecute");
  callerText.assign("overwritten by the caller");  // the record holds its own copy
  r.getLastError(&code, &status, &native, &reason, &file, &function, &line, &api, &message);
  EXPECT_EQ(code, 20);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(native, 5);
  EXPECT_EQ(reason, 6);
  EXPECT_STREQ(file, "a.cpp");
  EXPECT_STREQ(function, "fa");
  EXPECT_EQ(line, 11);
  EXPECT_STREQ(api, "SQLExecute");
  EXPECT_STREQ(message, "first message");

  // A second message replaces the first.
  r.setError(21, 3, "b.cpp", "fb", 12, 0, 0, "second message", nullptr);
  // Null may be passed for any field the caller does not want. The API name is replaced even by
  // null, so "SQLExecute" is gone after a call without one.
  r.getLastError(&code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &api, &message);
  EXPECT_EQ(code, 21);
  EXPECT_EQ(api, nullptr);
  EXPECT_STREQ(message, "second message");

  // Without a message the previous message stays beside the new code.
  r.setError(8, 3, nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
  // The null file overwrites "b.cpp", while the message survives a call that gives none; the text
  // can thus belong to an older error than the code.
  r.getLastError(&code, nullptr, nullptr, nullptr, &file, nullptr, nullptr, nullptr, &message);
  EXPECT_EQ(code, 8);
  EXPECT_EQ(file, nullptr);
  EXPECT_STREQ(message, "second message");
  EXPECT_EQ(r.lastCode(), 8);
}

// The message handed out by getLastError may be recorded again on the same object (an
// error passed on with a new code): the trace and the event use it before the old copy
// is freed. Run under AddressSanitizer.
TEST_F(SetErrorTest, OwnMessageMayBeRecordedAgain) {
  Reporter r;
  r.setError(20, 3, nullptr, nullptr, 0, 0, 0, "connection reset by peer", nullptr);
  const char* own = nullptr;
  r.getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &own);
  ASSERT_NE(own, nullptr);
  trace.clear();
  size_t before = sink->events().size();
  // own points into the record that this call overwrites. No file is given, so a single event, the
  // 12, follows.
  EXPECT_EQ(r.setError(49, 3, nullptr, nullptr, 0, 0, 0, own, "ZPA_SendData"), 49);
  EXPECT_EQ(trace.lines(), (Strings{"Error 49/3/0(00000000)/0 executing ZPA_SendData",
                                    "Error \"connection reset by peer\""}));
  std::vector<CapturedEvent> events = sink->events();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().strings,
            (Strings{"49/3/0(00000000)/0 executing ZPA_SendData", "connection reset by peer"}));
  const char* message = nullptr;
  int code = 0;
  r.getLastError(&code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  EXPECT_EQ(code, 49);
  EXPECT_STREQ(message, "connection reset by peer");
}

TEST_F(SetErrorTest, EventLogFailureIsIgnored) {
  sink->failWith(7);
  Reporter r;
  // Both reports fail with 7, yet setError returns its own code, and the failure of the first does
  // not stop the second.
  EXPECT_EQ(r.setError(20, 3, "a.cpp", "f", 1, 0, 0, "m", nullptr), 20);
  EXPECT_EQ(sink->events().size(), 2u);  // 13 and 12 were both attempted
  EXPECT_TRUE(trace.contains("Error \"m\""));
}

TEST(SetErrorWithoutEventLog, TracesOnly) {
  // Makes sure that no instance is present: setError then skips the event log but still writes
  // both trace lines and returns the code.
  termEventLog();
  ASSERT_EQ(TheEventLog, nullptr);
  TraceCapture trace("0");
  Reporter r;
  EXPECT_EQ(r.setError(12, 3, "s.cpp", "send", 3, 0, 0, "550 rejected", "RCPT"), 12);
  EXPECT_EQ(trace.lines(), (Strings{"Error 12/3/0(00000000)/0 executing RCPT", "Error \"550 rejected\""}));
}

// Reporters on several threads share one object (the RPC source is reached by manager
// threads and a worker): no double free, and the record stays consistent (code and
// message always come from the same call). Run under AddressSanitizer.
TEST_F(SetErrorTest, ConcurrentReportersKeepOneConsistentRecord) {
  Reporter r;
  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  // Holds the threads back until all have been started, so that their calls can overlap instead of
  // running one thread after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) {
        // Codes are unique over all calls: thread 2 at i = 5 uses 2105, and since i stays below
        // 300 the ranges of two threads never meet.
        int code = 100 + t * 1000 + i;
        std::string message = "m" + std::to_string(code);
        // Every third call passes no message, so the path that keeps the old message is mixed with
        // the one that replaces it.
        r.setError(code, 3, "t.cpp", "worker", i, t, i, (i % 3 == 2) ? nullptr : message.c_str(), "api");
        int seen = 0;
        // The message pointer is not asked for here, since another thread may replace the message
        // and free that text at any moment.
        r.getLastError(&seen, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        // Another thread may have recorded since, so the code seen need not be this one's; it
        // cannot be 0, as the smallest code used is 100.
        EXPECT_NE(seen, 0);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  int code = 0;
  const char* message = nullptr;
  r.getLastError(&code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message[0], 'm');
  // 8 threads times 300 calls is 2400, and each call sends two events: 13 for its file, then 12 or
  // 11 depending on the message. That makes 4800.
  EXPECT_EQ(sink->events().size(), static_cast<size_t>(kThreads * kCalls * 2));
}

TEST(TranslateErrorCode, NamesAndUnknown) {
  const struct {
    unsigned code;
    const char* name;
  } cases[] = {
      {0, "QVX_Success"},
      {3, "QVX_NoMemory"},
      {18, "QVX_EndOfData"},
      {23, "QVX_InvalidParameterFormat"},
      {49, "QVX_RPCError"},
      {58, "QVX_NoProperties"},
      {59, "??"},
      {200, "??"},
      {220, "??"},
      {static_cast<unsigned>(-1), "??"},
  };
  for (const auto& c : cases) EXPECT_STREQ(QVExporterBase::translateErrorCode(c.code), c.name) << c.code;
}

TEST(TranslateErrorCode, NamesMatchTheStatusEnum) {
  EXPECT_STREQ(QVExporterBase::translateErrorCode(QVX_InvalidExportType), "QVX_InvalidExportType");
  EXPECT_STREQ(QVExporterBase::translateErrorCode(QVX_HistoryFileNotfound), "QVX_HistoryFileNotfound");
  EXPECT_STREQ(QVExporterBase::translateErrorCode(QVX_ServerDied), "QVX_ServerDied");
  EXPECT_STREQ(QVExporterBase::translateErrorCode(QVX_EnvFlagNotSet), "??");
}

TEST(ShowError, PrintsTheRecord) {
  termEventLog();
  Reporter r;
  testing::internal::CaptureStdout();
  // A new record has code 0, for which showError prints nothing and still returns 0.
  EXPECT_EQ(r.showError(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing recorded yet

  r.setError(20, 3, "qvodbc.cpp", "connect", 42, -1, 7, "login refused", "SQLConnect");
  testing::internal::CaptureStdout();
  r.showError();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "QVExporter Error:\n"
            "Exporter error = 20 (QVX_ODBCError)\n"
            "Native error/reason = -1/7\n"
            "Error reported by qvodbc.cpp at 42\n"
            "Associated API was SQLConnect\n"
            "Native Error Msg - \"login refused\"\n");

  Reporter bare;
  bare.setError(72, 3, "x.cpp", "f", 0, 0, 0, nullptr, nullptr);
  testing::internal::CaptureStdout();
  bare.showError();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "QVExporter Error:\n"
            "Exporter error = 72 (?"
            "?)\n"
            "Native error/reason = 0/0\n");
}

TEST(SetStatus, StdoutAndStateTrace) {
  TraceCapture trace("0x10");
  Reporter r;
  testing::internal::CaptureStdout();
  EXPECT_EQ(r.setStatus("%d rows to %s", 12, "T1"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "12 rows to T1");
  EXPECT_TRUE(trace.contains("12 rows to T1"));

  // Cut at the 256-byte buffer.
  std::string big(400, 'x');
  testing::internal::CaptureStdout();
  r.setStatus("%s", big.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(255, 'x'));
}

// ---------------------------------------------------------------------------------------
// History timestamps on a fixed time zone and an injected clock.
// ---------------------------------------------------------------------------------------
std::atomic<time_t> g_fakeNow{0};
void fakeClock(struct timespec* now) {
  now->tv_sec = g_fakeNow.load();
  now->tv_nsec = 0;
}

class TimestampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the setenv below may invalidate the pointer from getenv. An
    // empty optional means that TZ was not set, so TearDown removes it instead of setting it.
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    // Three hours east of UTC, no daylight saving: local time differs from UTC.
    setenv("TZ", "XST-3", 1);
    // In a POSIX TZ string the number is what is added to local time to reach UTC, so -3 lies
    // east. tzset makes the time functions take up the change.
    tzset();
    SVC1_SetTimeSource(fakeClock);
  }
  void TearDown() override {
    SVC1_SetTimeSource(nullptr);
    if (oldTz_)
      setenv("TZ", oldTz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Seconds since 1970 of a local time in the zone above.
  static time_t local(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = 0;
    return mktime(&t);
  }
  static std::string stamp(int days, int hours, int minutes, int seconds) {
    // One byte more than the 16 written, filled with a marker: a terminator or an overrun by one
    // would destroy the last '#'.
    char out[17];
    std::memset(out, '#', sizeof out);
    QVExporterBase::genTimestamp(days, hours, minutes, seconds, out);
    EXPECT_EQ(out[16], '#') << "exactly 16 characters, no terminator";
    return std::string(out, 16);
  }

 private:
  std::optional<std::string> oldTz_;
};

TEST_F(TimestampTest, LocalTimeWithOffsets) {
  const time_t march3 = local(2006, 3, 3, 14, 5, 9);
  // The zone is really applied: 14:05:09 local is 11:05:09 UTC.
  EXPECT_EQ(march3 % 86400, 11 * 3600 + 5 * 60 + 9);
  const time_t march1 = local(2006, 3, 1, 0, 30, 0);
  const time_t newYearsEve = local(2006, 12, 31, 23, 59, 59);
  const time_t newYear = local(2007, 1, 1, 0, 0, 0);
  // A stamp is the year less 1900 in three digits, then month, day, hour, minute and second in two
  // each, and "000": 3 March 2006 14:05:09 gives 106 03 03 14 05 09 000. Offsets carry into larger
  // units: 1 March 00:30 less 31 minutes is 28 February 23:59, and 366 days after 31 December 2006
  // is 1 January 2008, as 2007 has 365.
  const struct {
    time_t now;
    int days, hours, minutes, seconds;
    const char* expected;
  } cases[] = {
      {march3, 0, 0, 0, 0, "1060303140509000"},
      {march1, -1, 0, 0, 0, "1060228003000000"},  // 2006 is no leap year
      {march1, 0, 0, -31, 0, "1060228235900000"},
      {march3, 1, 2, 3, 4, "1060304160813000"},
      {newYearsEve, 0, 0, 0, 1, "1070101000000000"},
      {newYear, 0, 0, 0, -1, "1061231235959000"},
      {newYear, -1, 0, 0, 0, "1061231000000000"},
      {newYear, 0, -24, 0, 0, "1061231000000000"},
      {newYearsEve, 366, 0, 0, 0, "1080101235959000"},  // 2008 is a leap year: 1 Jan 2008
  };
  for (const auto& c : cases) {
    g_fakeNow = c.now;
    EXPECT_EQ(stamp(c.days, c.hours, c.minutes, c.seconds), c.expected)
        << c.days << "d " << c.hours << "h " << c.minutes << "m " << c.seconds << "s";
  }
}

TEST_F(TimestampTest, Timestamp2AndItsTrace) {
  TraceCapture trace("0x01");
  char out[17];
  std::memset(out, '#', sizeof out);
  // Takes the time as an argument instead of reading the clock. 1999 gives 99, padded to 099 so
  // that the stamp keeps 16 characters.
  QVExporterBase::genTimestamp2(local(1999, 12, 31, 23, 59, 58), out);
  EXPECT_EQ(std::string(out, 16), "0991231235958000");
  EXPECT_EQ(out[16], '#');
  EXPECT_TRUE(trace.contains("Returning new timestamp of 0991231235958000"));

  QVExporterBase::genTimestamp2(local(2026, 7, 4, 8, 0, 0), out);
  EXPECT_EQ(std::string(out, 16), "1260704080000000");
}

// ---------------------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------------------
TEST(TrimTrailingBlanks, Table) {
  // result is the length left after trimming, and trimmed blanks are overwritten with NULs. Length
  // 0 means up to the terminator; a positive length is taken as given, so with 4 the blank behind
  // the embedded NUL in "AB\0 " goes too and the result is 2. Literals with NULs carry their size,
  // as a string built from a plain literal stops at the first one.
  const struct {
    std::string text;  // may hold NULs
    short length;
    int result;
    std::string after;
  } cases[] = {
      {"AB  ", 0, 2, std::string("AB\0\0", 4)},
      {"A   ", 0, 1, std::string("A\0\0\0", 4)},
      {std::string("AB\0 ", 4), 4, 2, std::string("AB\0\0", 4)},
      {"", 0, 0, ""},
      {"A", 0, 1, "A"},
      {"   ", 0, 1, std::string(" \0\0", 3)},  // position 0 is never examined
      {"A B ", 0, 3, std::string("A B\0", 4)},
      {"AB  ", 3, 2, std::string("AB\0 ", 4)},  // only the given length is looked at
      {"AB  ", -1, 0, "AB  "},                  // negative length: nothing touched
  };
  for (const auto& c : cases) {
    // The function writes in place, so it gets a copy; the added NUL ends the text for rows with
    // length 0.
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    EXPECT_EQ(QVExporterBase::trimTrailingBlanks(buffer.data(), c.length), c.result)
        << '"' << c.text << "\" " << c.length;
    EXPECT_EQ(std::string(buffer.data(), c.text.size()), c.after) << '"' << c.text << '"';
  }
  EXPECT_EQ(QVExporterBase::trimTrailingBlanks(nullptr, 0), 0);
}

TEST(UpperCase, InPlaceAndNull) {
  EXPECT_EQ(upperCase(nullptr), nullptr);
  char text[] = "Orders_2006-a\xe9z";
  EXPECT_EQ(upperCase(text), text);
  EXPECT_STREQ(text, "ORDERS_2006-A\xe9Z");  // ASCII letters only
}

}  // namespace

namespace {
class Failing : public QVExporterBase {
 public:
  int openIt() {
    // The call to fail() has to stay on the very next line; a line put between them would make the
    // recorded and the expected number differ.
    lineOfFail = __LINE__ + 1;
    return fail(QVX_HistoryFileNotfound, qvFormat("cannot open %s", "HIST"),
                {.nativeError = 2, .apiName = "open"});
  }
  int plain() { return fail(QVX_InternalError, ""); }
  int lineOfFail = 0;
};
}  // namespace

// fail() records the caller's own site and the detail, and returns the code it was given.
TEST_F(SetErrorTest, FailRecordsTheCallersSite) {
  Failing f;
  EXPECT_EQ(f.openIt(), QVX_HistoryFileNotfound);
  int code = 0, status = 0, native = 0, line = 0;
  const char *file = nullptr, *function = nullptr, *api = nullptr, *message = nullptr;
  f.getLastError(&code, &status, &native, nullptr, &file, &function, &line, &api, &message);
  EXPECT_EQ(code, QVX_HistoryFileNotfound);
  EXPECT_EQ(status, QVX_SeverityError);
  EXPECT_EQ(native, 2);
  EXPECT_EQ(line, f.lineOfFail);
  EXPECT_NE(std::strstr(file, "exporterbase_test.cpp"), nullptr);
  EXPECT_NE(std::strstr(function, "openIt"), nullptr);
  EXPECT_STREQ(api, "open");
  EXPECT_STREQ(message, "cannot open HIST");
  // An empty message keeps the previous one, as setError does with no message.
  EXPECT_EQ(f.plain(), QVX_InternalError);
  f.getLastError(&code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  EXPECT_EQ(code, QVX_InternalError);
  EXPECT_STREQ(message, "cannot open HIST");
}

TEST(QvFormat, FormatsAnyLength) {
  EXPECT_EQ(qvFormat("%s=%d", "a", 5), "a=5");
  // Unlike setStatus, which cuts at 255 characters, the result grows with the text. The temporary
  // string lives to the end of the full expression, so its pointer stays valid during the call.
  EXPECT_EQ(qvFormat("%s", std::string(5000, 'x').c_str()).size(), 5000u);
  EXPECT_EQ(qvFormat("%s", ""), "");
}
