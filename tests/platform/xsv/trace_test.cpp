// Trace: filter syntax, cached flags, exact texts in sinks, whole lines in the file, and
// nothing formatted while a class is off.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xsv/xsv.h"
#include "tests/platform/xsv/trace_sink.h"
#include "tests/support/tempdir.h"

// Drives the trace through its filter, its sinks and its file, and compares the results exactly.
// Filter tests set a filter string and read back the flag byte a unit gets, either for a made-up
// unit name or through a function of this unit, whose name the filters below refer to. Sink tests
// collect lines in a LineSink, while file tests close the file before reading it back. The filter
// is shared by the whole process, so each test that traces here sets its own first.
TRC_UNIT("trace_test", "1.1");

namespace {

// The flags a function of this unit sees through its entry block.
unsigned flagsSeenByFunction() {
  TRC_ENTRY("flagsSeenByFunction");
  return trc_flags;
}

// Unit and block are new on each call, so flags cached by an earlier call cannot answer for this
// one; the filter is consulted for the given name.
unsigned flagsOf(const char* unitName) {
  TRC1_Unit unit{unitName, __DATE__, "1.1"};
  TRC1_EntryBlock block{&unit, "f", 1};
  return TRC1_Sync(&block);
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct FilterCase {
  const char* filter;
  const char* unit;
  unsigned expected;
};

}  // namespace

TEST(TraceFilter, TableOfFiltersAndUnits) {
  const FilterCase cases[] = {
      {"0xD1", "zpaxparm", 0xD1},
      {"0xD1", "anything", 0xD1},
      {"zpaxparm:0x50,*:0x80", "zpaxparm", 0x50},
      {"zpaxparm:0x50,*:0x80", "ZPAXPARM", 0x50},  // unit names without regard to case
      {"zpaxparm:0x50,*:0x80", "qvthread", 0x80},
      {"*:0x80,zpaxparm:0x50", "zpaxparm", 0x50},  // "*" anywhere in the list
      {"*:0x80,zpaxparm:0x50", "other", 0x80},
      {"zpaxparm:0x50", "other", 0x00},  // no "*": other units are off
      {" zpaxparm : 0x10 , * : 0x01 ", "zpaxparm", 0x10},
      {" zpaxparm : 0x10 , * : 0x01 ", "x", 0x01},
      {"a:0x01,b:0x04,,c:0x10", "b", 0x04},  // empty items are skipped
      {"a:0x01,b:0x04,,c:0x10", "c", 0x10},
      {"65", "x", 0x41},     // decimal flags
      {"0x1FF", "x", 0xFF},  // only the flag byte counts
      {"junk", "x", 0x00},
      {"zpaxparm:junk,*:0x80", "zpaxparm", 0x00},
      {"", "x", 0x00},
  };
  for (const FilterCase& c : cases) {
    TRC1_SetFilter(c.filter);
    EXPECT_EQ(flagsOf(c.unit), c.expected) << "filter \"" << c.filter << "\" unit " << c.unit;
  }
  // A null filter turns the classes off, just as the empty string does.
  TRC1_SetFilter(nullptr);
  EXPECT_EQ(flagsOf("x"), 0u);
}

TEST(TraceFilter, CachedFlagsRefreshAfterSetFilter) {
  TRC1_SetFilter("0x10");
  EXPECT_EQ(flagsSeenByFunction(), 0x10u);
  EXPECT_EQ(flagsSeenByFunction(), 0x10u);  // cached
  // This unit's own entry gives 0x41 and takes precedence over the "*" entry. The filter after it
  // names only another unit and has no "*", so the cached 0x41 must give way to 0.
  TRC1_SetFilter("trace_test:0x41,*:0x80");
  EXPECT_EQ(flagsSeenByFunction(), 0x41u);
  TRC1_SetFilter("other:0xFF");
  EXPECT_EQ(flagsSeenByFunction(), 0x00u);
}

TEST(TraceFilter, CachedFlagsRefreshInEveryThread) {
  TRC1_SetFilter("0x01");
  EXPECT_EQ(flagsSeenByFunction(), 0x01u);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        unsigned f = flagsSeenByFunction();
        // While the change spreads, a thread may see the old flags or the new ones; a third value
        // would mean it read something half updated.
        if (f != 0x01 && f != 0x10) ++wrong;
        // One thread changes the filter halfway through its loop, while the others may still be
        // calling.
        if (t == 0 && i == 1000) TRC1_SetFilter("0x10");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(flagsSeenByFunction(), 0x10u);
}

TEST(TraceFilter, EnvironmentOfAFreshProcess) {
  TempDir dir("xsv_trace_");
  std::string file = dir.file("env.trc");
  // The command goes through the shell, where the leading assignments set the variables for the
  // child alone. The quotes keep the "*" from being taken as a file pattern.
  std::string command = std::string("ZPA_TRACE='zpaxparm:0x50,*:0x80' ZPA_TRACE_FILE='") + file +
                        "' '" XSV_TRACE_CHILD "' zpaxparm qvthread";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // pclose waits for the child to end, so its trace file is complete when it is read below.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(out, "zpaxparm=0x50\nqvthread=0x80\n");

  std::string hexOnly = std::string("ZPA_TRACE=0xD1 '" XSV_TRACE_CHILD "' zpaxparm");
  pipe = popen(hexOnly.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  out.clear();
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(out, "zpaxparm=0xD1\n");

  std::vector<std::string> lines = readLines(file);
  // Only the first command names this file, and the child's one error line is all it may hold.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] trace_child:main:\d+ child line)")))
      << lines[0];
}

TEST(TraceSink, ExactTexts) {
  TRC1_SetFilter("0xFF");
  LineSink sink;
  ASSERT_TRUE(sink.registered());
  {
    TRC_ENTRY("ExactTexts");
    TRC_IN();
    TRC(TRC_STATE, "Value %d of %s", 5, "five");
    TRC(TRC_DETAIL, "Pointer-free detail %u%%", 42u);
    TRC_OUT(-7);
    // The block declared by TRC_ENTRY is passed directly here; this event yields a bare "Exit",
    // where TRC_OUT adds the value.
    TRC1_Event(&trc_entry_, __LINE__, 2);
    // A long argument shows that the sink gets the whole text, neither cut nor split into several
    // lines.
    std::string longText(3000, 'x');
    TRC(TRC_STATE, "long:%s:end", longText.c_str());
  }
  std::vector<std::string> expected = {"Entry",
                                       "Value 5 of five",
                                       "Pointer-free detail 42%",
                                       "Exit: -7",
                                       "Exit",
                                       "long:" + std::string(3000, 'x') + ":end"};
  EXPECT_EQ(sink.lines(), expected);
}

TEST(TraceSink, DumpRowsAreExact) {
  TRC1_SetFilter("0xFF");
  LineSink sink;
  const unsigned char data[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8',  '9',
                                'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0x00, 0xFF};
  {
    TRC_ENTRY("DumpRowsAreExact");
    // The 20 bytes make one full row of 16 and one of 4, whose offset 00000010 is 16 in
    // hexadecimal. The short row's hex column is padded with blanks so that the text columns line
    // up, and bytes 0x00 and 0xFF appear as dots.
    TRC1_Dump(&trc_entry_, __LINE__, data, sizeof data, "Fetch buffer, object: %s, rows: %u", "T1", 3u);
    // With no bytes to dump, only the heading line is written.
    TRC1_Dump(&trc_entry_, __LINE__, data, 0, "Empty");
  }
  std::vector<std::string> expected = {
      "Fetch buffer, object: T1, rows: 3",
      "00000000 30313233 34353637 38394142 43444546 |0123456789ABCDEF|",
      "00000010 474800FF                            |GH..|",
      "Empty",
  };
  EXPECT_EQ(sink.lines(), expected);
}

TEST(TraceSink, RegistrationRules) {
  TRC1_SetFilter("0xFF");
  LineSink first("ExpServ");
  ASSERT_TRUE(first.registered());
  // The name length bounds the name: "ExpServXYZ" of length 7 is "ExpServ" again.
  EXPECT_EQ(TRC1_RegisterStore(
                "ExpServXYZ", 7, nullptr, [](void*, const char*, int) {}, -1),
            1);
  EXPECT_EQ(TRC1_RegisterStore(
                nullptr, 3, nullptr, [](void*, const char*, int) {}, -1),
            1);
  EXPECT_EQ(TRC1_RegisterStore("nocallback", -1, nullptr, nullptr, -1), 1);
  EXPECT_EQ(TRC1_UnregisterStore("never-registered"), 1);
  {
    // Registered only within this block: its destructor unregisters it, so the next traced line
    // reaches the first sink alone.
    LineSink second("second");
    TRC_ENTRY("RegistrationRules");
    TRC(TRC_STATE, "to both");
    EXPECT_EQ(second.lines(), std::vector<std::string>{"to both"});
  }
  {
    TRC_ENTRY("RegistrationRules");
    TRC(TRC_STATE, "to first only");
  }
  EXPECT_EQ(first.lines(), (std::vector<std::string>{"to both", "to first only"}));
}

TEST(TraceSink, ClassOffFormatsNothingButErrorsAreWritten) {
  TRC1_SetFilter("trace_test:0x80");
  LineSink sink;
  int evaluated = 0;
  // Counts how often a trace argument is evaluated. It must stay at 0, because with the class off
  // the macros skip their arguments as well as the formatting.
  auto sideEffect = [&] { return ++evaluated; };
  {
    TRC_ENTRY("ClassOff");
    TRC(TRC_STATE, "state %d", sideEffect());
    TRC(TRC_DETAIL, "detail %d", sideEffect());
    TRC(TRC_FLOW | TRC_DUMP, "flow %d", sideEffect());
    TRC_IN();
    TRC_OUT(sideEffect());
    TRC_ERR("error %d", 1);
  }
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"error 1"});

  TRC1_SetFilter("0x00");
  {
    TRC_ENTRY("ClassOff");
    TRC_ERR("error %d", 2);  // error lines whatever the filter says
  }
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"error 1", "error 2"}));
}

namespace {
struct ReentrantSink {
  static void write(void* context, const char*, int) {
    auto* count = static_cast<std::atomic<int>*>(context);
    // Counted before tracing, so a line handed back to this sink by the error call below would
    // raise the count above 1.
    ++*count;
    // A sink that traces, changes settings or registers: dropped or refused, no deadlock.
    TRC_ENTRY("ReentrantSink");
    TRC_ERR("from inside a sink");
    TRC1_SetFilter("0x00");
    EXPECT_EQ(TRC1_RegisterStore("inner", -1, nullptr, &ReentrantSink::write, -1), 1);
    EXPECT_NE(TRC1_OpenFile("/dev/null"), 0);
  }
};
}  // namespace

TEST(TraceSink, SinkThatTracesDoesNotDeadlock) {
  TRC1_SetFilter("0xFF");
  LineSink sink;
  std::atomic<int> calls{0};
  ASSERT_EQ(TRC1_RegisterStore("reentrant", -1, &calls, &ReentrantSink::write, -1), 0);
  {
    TRC_ENTRY("SinkThatTraces");
    TRC(TRC_STATE, "outer");
  }
  // Unregistered before `calls` goes out of scope, since the registration holds its address.
  TRC1_UnregisterStore("reentrant");
  EXPECT_EQ(calls.load(), 1);
  // The error line traced inside the sink is dropped for the other sinks too, not just for the one
  // that wrote it.
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"outer"});
  EXPECT_EQ(flagsSeenByFunction(), 0xFFu);  // the filter change from the sink was refused
}

TEST(TraceFile, ManyThreadsWriteWholeLines) {
  TRC1_SetFilter("0xFF");
  TempDir dir("xsv_trace_");
  std::string file = dir.file("threads.trc");
  ASSERT_EQ(TRC1_OpenFile(file.c_str()), 0);
  const int kThreads = 8;
  const int kLines = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      TRC_ENTRY("writer");
      // Each thread repeats its own letter: thread 0 in 9000 bytes, the others in 67 (t = 1) to
      // 109 (t = 7). Long lines among short ones would expose writes that mix.
      std::string payload(t == 0 ? 9000 : 60 + t * 7, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) TRC(TRC_STATE, "T%d L%d %s", t, i, payload.c_str());
    });
  }
  for (auto& th : threads) th.join();
  // Closes the file, so that the lines can be read back and later tests do not write to it.
  ASSERT_EQ(TRC1_OpenFile(nullptr), 0);

  std::vector<std::string> lines = readLines(file);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // The regex looks at the line's head only: matched against the 9000-byte payloads it
  // took most of the case's time, past its limit in the sanitizer builds.
  const std::regex shape(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] trace_test:writer:\d+ T(\d) L(\d+))");
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    // The payload holds no blank, so the last blank in the line separates it from the head.
    size_t blank = line.rfind(' ');
    ASSERT_NE(blank, std::string::npos) << line.substr(0, 200);
    std::string head = line.substr(0, blank);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(head, m, shape)) << line.substr(0, 200);
    int t = std::stoi(m[1]);
    // Stops before `next` is indexed with a thread number outside its range.
    ASSERT_LT(t, kThreads);
    // Each thread numbers its lines from 0, so the expected number is simply how many of its lines
    // have been seen so far.
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread keep their order";
    EXPECT_EQ(line.substr(blank + 1), std::string(t == 0 ? 9000 : 60 + t * 7, static_cast<char>('a' + t)));
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST(TraceFile, AppendsAndCloses) {
  TRC1_SetFilter("0xFF");
  TempDir dir("xsv_trace_");
  std::string file = dir.file("append.trc");
  {
    std::ofstream out(file);
    // Present before the trace opens the file, so an open that truncated it would lose this line.
    out << "earlier line\n";
  }
  ASSERT_EQ(TRC1_OpenFile(file.c_str()), 0);
  {
    TRC_ENTRY("AppendsAndCloses");
    TRC(TRC_STATE, "first");
  }
  // An empty path closes the file, as a null one does.
  ASSERT_EQ(TRC1_OpenFile(""), 0);
  {
    TRC_ENTRY("AppendsAndCloses");
    TRC(TRC_STATE, "not written, the file is closed");
  }
  std::vector<std::string> lines = readLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_NE(lines[1].find("trace_test:AppendsAndCloses:"), std::string::npos);
  // The size is checked first, because the unsigned subtraction would wrap around on a line
  // shorter than the 6 characters of " first".
  EXPECT_TRUE(lines[1].size() >= 6 && lines[1].compare(lines[1].size() - 6, 6, " first") == 0);
  // The directory "missing" was never created, so opening a file in it must report failure.
  EXPECT_NE(TRC1_OpenFile(dir.file("missing/dir.trc").c_str()), 0);
}
