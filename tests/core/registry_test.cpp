// Registry: the store file's round trips, names, statuses, events and file handling.
#include "core/registry.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/bounded.h"
#include "tests/support/capture.h"
#include "tests/support/testfiles.h"

namespace {

// Six levels deep, so creating it in an empty store must also create five parent sections.
const char* const kEnvKey = "SOFTWARE\\Brenic\\ZPA\\Ver610\\Primary\\Environment";

// Gives each test its own directory, store path and event log, so no test sees another's values or
// events. The store is found through the environment variable, which has to be set before a
// Registry is constructed.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/registryXXXXXX";
    dir = mkdtemp(templ);
    store = dir + "/registry.conf";
    env = std::make_unique<ScopedEnv>("ZPA_REGISTRY_FILE", store);
    log = std::make_unique<QVEventLog>("Pellam Vantrel");
    log->setSinks({sink});
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Returns copies in the order of reporting. A result does not grow with later events, so the
  // tests call this again after each further step.
  std::vector<CapturedEvent> eventsOf(uint32_t id) {
    std::vector<CapturedEvent> out;
    for (auto& e : sink->events())
      if (e.id == id) out.push_back(e);
    return out;
  }

  std::string dir, store;
  std::unique_ptr<ScopedEnv> env;
  std::shared_ptr<MemoryEventSink> sink = std::make_shared<MemoryEventSink>();
  std::unique_ptr<QVEventLog> log;
};

}  // namespace

TEST_F(RegistryTest, TextAndDwordRoundTrips) {
  Registry reg(HKEY_LOCAL_MACHINE, kEnvKey, 0x50000000, log.get());
  ASSERT_TRUE(reg.isOpen());
  // The length given here leaves out the terminator: 16 characters go in, and the query reports
  // 17.
  ASSERT_EQ(reg.setValue("SMTPSERVER", "mail.example.org", 16), 0);
  char buf[64] = {};
  uint32_t len = sizeof buf;
  ASSERT_EQ(reg.queryValue("SMTPSERVER", buf, &len, log.get()), 0);
  EXPECT_EQ(len, 17u) << "the length counts the terminator";
  EXPECT_STREQ(buf, "mail.example.org");
  auto ev = eventsOf(10);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 1u);
  EXPECT_EQ(ev[0].strings[0], "query successful for SMTPSERVER, value length = 17, value = mail.example.org");

  // A buffer too small: 4, with the platform status and the needed length.
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  // The length is both input and output: buffer size before the call, value length after it. It
  // must be set again before each query, or the last result would be taken as the buffer size.
  len = sizeof small;
  // The return value is the class's own failure code 4; the platform's status 234 appears only in
  // the event. The needed length, 17, still comes back, so a caller can retry with a larger
  // buffer.
  EXPECT_EQ(reg.queryValue("SMTPSERVER", small, &len, log.get()), 4);
  EXPECT_EQ(len, 17u);
  ev = eventsOf(10);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].type, 3u);
  EXPECT_EQ(ev[1].strings[0], "query failed for SMTPSERVER - status = 234, value length = 17");

  // A text stored with its terminator reads back the same.
  ASSERT_EQ(reg.setValue("EMAILORIGINATOR", "zpa@host", 9), 0);
  len = sizeof buf;
  ASSERT_EQ(reg.queryValue("EMAILORIGINATOR", buf, &len), 0);
  EXPECT_EQ(len, 9u);
  EXPECT_STREQ(buf, "zpa@host");

  ASSERT_EQ(reg.setValue("TypesSupported", 10u), 0);
  uint32_t number = 0;
  len = sizeof number;
  // A number is returned as its 4 raw bytes, not as text, so the buffer is the integer itself.
  ASSERT_EQ(reg.queryValue("TypesSupported", reinterpret_cast<char*>(&number), &len), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(number, 10u);

  // Length 0 deletes; deleting again fails.
  EXPECT_EQ(reg.setValue("SMTPSERVER", "", 0), 0);
  len = sizeof buf;
  EXPECT_EQ(reg.queryValue("SMTPSERVER", buf, &len), 4);
  EXPECT_EQ(reg.setValue("SMTPSERVER", "", 0), 4);

  // Compares the whole file, which fixes the format: a section for each parent key, texts without
  // their terminator, and numbers as eight hex digits, so 10 becomes 0000000a. The deleted
  // SMTPSERVER leaves no trace.
  EXPECT_EQ(readFile(store),
            "# Configuration store. Written whole on every change; keep its mode 0600.\n"
            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenic]\n"
            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenic\\ZPA]\n"
            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenic\\ZPA\\Ver610]\n"
            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenic\\ZPA\\Ver610\\Primary]\n"
            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenic\\ZPA\\Ver610\\Primary\\Environment]\n"
            "\"EMAILORIGINATOR\"=sz:\"zpa@host\"\n"
            "\"TypesSupported\"=dword:0000000a\n");
}

// The stored text has 13 characters and so needs 14 bytes: a buffer of 14 succeeds and one of 13
// fails with 234. A missing value gives status 2 and leaves the length as passed in, 64, as there
// is no size to report.
TEST_F(RegistryTest, QueryResultsLengthsAndEvents) {
  Registry reg(HKEY_LOCAL_MACHINE, kEnvKey, 0x50000000, nullptr);
  ASSERT_TRUE(reg.isOpen());
  ASSERT_EQ(reg.setValue("ODBCDATASOURCE", "ZEV Warehouse", 13), 0);
  ASSERT_EQ(reg.setValue("TypesSupported", 3u), 0);
  const struct {
    const char* name;
    uint32_t bufferSize;
    int result;
    uint32_t length;    // *length after the call
    const char* event;  // the one event 10 it reports
    uint32_t type;
  } cases[] = {
      {"ODBCDATASOURCE", 64, 0, 14,
       "query successful for ODBCDATASOURCE, value length = 14, value = ZEV Warehouse", 1},
      {"odbcdatasource", 14, 0, 14,
       "query successful for odbcdatasource, value length = 14, value = ZEV Warehouse", 1},
      {"ODBCDATASOURCE", 13, 4, 14, "query failed for ODBCDATASOURCE - status = 234, value length = 14", 3},
      {"ODBCDATASOURCE", 0, 4, 14, "query failed for ODBCDATASOURCE - status = 234, value length = 14", 3},
      {"SMTPSERVER", 64, 4, 64, "query failed for SMTPSERVER - status = 2, value length = 64", 3},
      {"TypesSupported", 3, 4, 4, "query failed for TypesSupported - status = 234, value length = 4", 3},
  };
  for (const auto& c : cases) {
    auto before = sink->events().size();
    // One byte more than the size told to the query. It keeps its 'x' unless the query writes past
    // the end.
    std::vector<char> buffer(c.bufferSize + 1, 'x');
    uint32_t length = c.bufferSize;
    // For size 0 a null buffer is passed: asking for the length alone must fail with 234 and still
    // report 14.
    EXPECT_EQ(reg.queryValue(c.name, c.bufferSize ? buffer.data() : nullptr, &length, log.get()), c.result)
        << c.event;
    EXPECT_EQ(length, c.length) << c.event;
    if (c.result == 0) {
      EXPECT_EQ(buffer[length - 1], '\0') << "always terminated";
    }
    EXPECT_EQ(buffer[c.bufferSize], 'x') << "nothing written past the buffer";
    auto events = sink->events();
    // Each query reports exactly one event, whether it succeeds or fails.
    ASSERT_EQ(events.size(), before + 1) << c.event;
    EXPECT_EQ(events.back().id, 10u);
    EXPECT_EQ(events.back().type, c.type);
    EXPECT_EQ(events.back().strings, std::vector<std::string>{c.event});
  }
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndCasePreserving) {
  {
    Registry reg(HKEY_LOCAL_MACHINE, "Software\\Brenic\\Test", 0x20000000, nullptr);
    ASSERT_TRUE(reg.isOpen());
    ASSERT_EQ(reg.setValue("OdbcDataSource", "first", 5), 0);
  }
  // The key was created with other letter case; opening it must find that section.
  Registry reg(HKEY_LOCAL_MACHINE, "SOFTWARE\\BRENIC\\TEST", 0x40000000, nullptr);
  ASSERT_TRUE(reg.isOpen());
  char buf[32];
  uint32_t len = sizeof buf;
  ASSERT_EQ(reg.queryValue("ODBCDATASOURCE", buf, &len), 0);
  EXPECT_STREQ(buf, "first");
  ASSERT_EQ(reg.setValue("odbcdatasource", "second", 6), 0);
  len = sizeof buf;
  ASSERT_EQ(reg.queryValue("OdbcDataSource", buf, &len), 0);
  EXPECT_STREQ(buf, "second");
  std::string text = readFile(store);
  // The value changes, but the section and the value name keep the spelling they were created
  // with. A second entry under the new spelling would leave two values for one name.
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Brenic\\Test]\n\"OdbcDataSource\"=sz:\"second\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("odbcdatasource"), std::string::npos);
}

TEST_F(RegistryTest, MissingKeyOptions) {
  {
    // The failed open does not throw. The object stays usable, and later queries and sets on it
    // return 4.
    Registry reader(HKEY_LOCAL_MACHINE, kEnvKey, 0x80000000, log.get());
    EXPECT_FALSE(reader.isOpen());
    auto ev = eventsOf(10);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, 3u);
    EXPECT_EQ(ev[0].strings[0], std::string("open failed for ") + kEnvKey + " - status = 2");
    char buf[16];
    uint32_t len = sizeof buf;
    EXPECT_EQ(reader.queryValue("ODBCDATASOURCE", buf, &len, nullptr), 4);
    EXPECT_EQ(reader.setValue("ODBCDATASOURCE", "x", 1), 4);
    EXPECT_FALSE(std::filesystem::exists(store)) << "reading never creates the store";
    EXPECT_FALSE(std::filesystem::exists(store + ".lock"));
  }
  {
    // With no event log passed, the failure still shows in the trace, even at trace setting "0".
    TraceCapture trace("0");
    Registry quiet(HKEY_LOCAL_MACHINE, kEnvKey, 0x80000000, nullptr);
    EXPECT_TRUE(trace.contains(std::string("RegOpenKeyEx failed (2) for ") + kEnvKey));
  }
  {
    Registry none(HKEY_LOCAL_MACHINE, kEnvKey, 0, log.get());  // no option bit: nothing opened
    EXPECT_FALSE(none.isOpen());
  }
  // The same missing key that 0x80000000 could not open is created by 0x50000000, and the store
  // file with it.
  Registry creator(HKEY_LOCAL_MACHINE, kEnvKey, 0x50000000, log.get());
  EXPECT_TRUE(creator.isOpen());
  EXPECT_TRUE(std::filesystem::exists(store));
  // Read access only: a set is refused.
  Registry reader(HKEY_LOCAL_MACHINE, kEnvKey, 0x80000000, nullptr);
  ASSERT_TRUE(reader.isOpen());
  TraceCapture trace("0");
  // The key is open, so the set fails on access and not on a missing key: status 5, where a
  // missing key gave 2.
  EXPECT_EQ(reader.setValue("ODBCDATASOURCE", "x", 1), 4);
  EXPECT_TRUE(trace.contains("RegSetValueEx error (5) for ODBCDATASOURCE/x"));
}

// The stored password is shown as the fixed mask, without its length, in every trace and
// event; the stored user id is no secret and is shown as it is.
TEST_F(RegistryTest, ThePasswordIsNeverShownNorItsLength) {
  TraceCapture trace("0xFF");
  Registry reg(HKEY_LOCAL_MACHINE, kEnvKey, 0x50000000, log.get());
  const std::string user = "warehouse-owner", password = "Pa55-w0rd!";
  ASSERT_EQ(reg.setValue("ODBCUSERID", user.c_str(), static_cast<uint32_t>(user.size())), 0);
  // Stored in mixed case on purpose: the mask must follow the name whatever its letter case.
  ASSERT_EQ(reg.setValue("OdbcPassword", password.c_str(), static_cast<uint32_t>(password.size())), 0);
  char buf[64];
  uint32_t len = sizeof buf;
  // Masking concerns traces and events only; the caller still gets the real password in the
  // buffer.
  ASSERT_EQ(reg.queryValue("ODBCPASSWORD", buf, &len, log.get()), 0);
  EXPECT_EQ(std::string(buf), password);
  len = sizeof buf;
  ASSERT_EQ(reg.queryValue("ODBCUSERID", buf, &len), 0);
  len = 2;  // too small: the needed length would tell the password's
  EXPECT_EQ(reg.queryValue("ODBCPASSWORD", buf, &len, log.get()), 4);
  len = sizeof buf;
  // This name merely begins with the password's name. It is not masked and its event shows the
  // length, so the whole name is compared, not a prefix.
  EXPECT_EQ(reg.queryValue("ODBCPASSWORD-MISSING", buf, &len, log.get()), 4);
  Registry readOnly(HKEY_LOCAL_MACHINE, kEnvKey, 0x80000000, log.get());
  // Length 3 passes just "Pa5", which a search for the full password would miss. That is why the
  // loops below look for "Pa5" as well.
  EXPECT_EQ(readOnly.setValue("ODBCPASSWORD", password.c_str(), 3), 4);

  EXPECT_TRUE(trace.contains("OdbcPassword set to **** in the Registry"));
  EXPECT_TRUE(trace.contains("ODBCUSERID set to warehouse-owner in the Registry"));
  EXPECT_TRUE(trace.contains("RegQueryValueEx found warehouse-owner for ODBCUSERID"));
  EXPECT_TRUE(trace.contains("RegSetValueEx error (5) for ODBCPASSWORD/****"));
  for (const auto& line : trace.lines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find("Pa5"), std::string::npos) << line;
  }
  std::vector<std::string> events;
  for (const auto& e : sink->events())
    for (const auto& s : e.strings) {
      EXPECT_EQ(s.find("Pa5"), std::string::npos) << s;
      // The password has 10 characters, 11 with the terminator, so "11" in an event would give the
      // length away.
      EXPECT_EQ(s.find("11"), std::string::npos) << "the password's length: " << s;
      events.push_back(s);
    }
  // The exact list also shows what reports no event: opens that succeed, sets, including the
  // refused one, and the query made without a log.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "query successful for ODBCPASSWORD, value = ****",
                        "query failed for ODBCPASSWORD - status = 234",
                        "query failed for ODBCPASSWORD-MISSING - status = 2, value length = 64"}));
}

TEST_F(RegistryTest, StoreIsPrivateAndRewrittenAtomically) {
  Registry reg(HKEY_LOCAL_MACHINE, kEnvKey, 0x50000000, nullptr);
  ASSERT_EQ(reg.setValue("ODBCDATASOURCE", "one", 3), 0);
  struct stat st1 {};
  ASSERT_EQ(stat(store.c_str(), &st1), 0);
  EXPECT_EQ(st1.st_mode & 0777, 0600u);
  ASSERT_EQ(reg.setValue("ODBCDATASOURCE", "two", 3), 0);
  struct stat st2 {};
  ASSERT_EQ(stat(store.c_str(), &st2), 0);
  // A new inode means that a new file took the old one's place. A reader that has the old file
  // open keeps a complete old version, not a half-written one.
  EXPECT_NE(st1.st_ino, st2.st_ino) << "each change replaces the file";
  EXPECT_EQ(st2.st_mode & 0777, 0600u);
  // Nothing but the store and its lock file are left in the directory.
  std::vector<std::string> names;
  // Directory order is not defined, hence the sort. A leftover temporary file would show up here
  // as an extra name.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"registry.conf", "registry.conf.lock"}));

  // Writers on many threads lose no update.
  std::vector<std::thread> writers;
  // Each thread has its own Registry object, so a lock inside one object would not be enough. The
  // whole file is rewritten on each change, so reading, changing and replacing it must be one
  // locked step, or some of the 80 values vanish.
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([t] {
      Registry own(HKEY_LOCAL_MACHINE, kEnvKey, 0x40000000, nullptr);
      for (int i = 0; i < 10; ++i) {
        std::string name = "V" + std::to_string(t) + "_" + std::to_string(i);
        ASSERT_EQ(own.setValue(name.c_str(), static_cast<uint32_t>(i)), 0);
      }
    });
  for (auto& w : writers) w.join();
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 10; ++i) {
      // Read with a small "v" through an object opened before the threads ran, so a query must see
      // changes made through other objects.
      std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
      // 99 is outside the written range 0 to 9, so a query that leaves the number untouched cannot
      // pass.
      uint32_t value = 99, len = 4;
      ASSERT_EQ(reg.queryValue(name.c_str(), reinterpret_cast<char*>(&value), &len), 0) << name;
      EXPECT_EQ(value, static_cast<uint32_t>(i));
    }
}

// Agents and the server are separate processes that share the store: each rewrites the
// whole file, so two of them writing at once must still keep each other's updates.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceKeepEachOthersUpdates) {
  constexpr int kValues = 60;
  {
    // The key is made before the fork, so both processes merely open it and compete on values
    // alone.
    Registry reg(HKEY_LOCAL_MACHINE, kEnvKey, REGISTRY_CREATE, nullptr);
    ASSERT_TRUE(reg.isOpen());
  }
  // Returns the number of failures and uses no test macros, because the child's test results would
  // not reach the parent. A failed open counts as one.
  auto writeValues = [](const char* prefix) {
    Registry own(HKEY_LOCAL_MACHINE, kEnvKey, REGISTRY_FULL_ACCESS, nullptr);
    int failures = own.isOpen() ? 0 : 1;
    for (int i = 0; i < kValues; ++i) {
      std::string name = prefix + std::to_string(i);
      if (own.setValue(name.c_str(), static_cast<uint32_t>(i)) != 0) ++failures;
    }
    return failures;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once. Returning instead would run TearDown in the child and delete the
  // directory while the parent still writes there.
  if (child == 0) _exit(writeValues("CHILD") == 0 ? 0 : 1);
  EXPECT_EQ(writeValues("PARENT"), 0);
  // The wait has a limit, so two writers blocking each other fail the test instead of hanging it.
  std::optional<int> status = waitForChild(child, std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the other writer did not finish within 20 s";
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the other writer failed";

  Registry reader(HKEY_LOCAL_MACHINE, kEnvKey, REGISTRY_READ, nullptr);
  int lost = 0;
  for (const char* prefix : {"CHILD", "PARENT"})
    for (int i = 0; i < kValues; ++i) {
      std::string name = prefix + std::to_string(i);
      // 999 lies outside 0 to 59. A missing or wrong value counts as lost, out of 120 in total,
      // and counting them all shows the extent of a loss where stopping at the first would not.
      uint32_t value = 999, len = 4;
      if (reader.queryValue(name.c_str(), reinterpret_cast<char*>(&value), &len) != 0 ||
          value != static_cast<uint32_t>(i))
        ++lost;
    }
  EXPECT_EQ(lost, 0) << "updates of one process were lost by the other's rewrite";
}

// The store is read line by line with quoted texts, so a raw newline or quote would break the
// entry. Backslash and quote get a backslash in front, newline and tab become \n and \t, and byte
// 1 becomes \x01.
TEST_F(RegistryTest, TextsWithSpecialCharactersRoundTrip) {
  Registry reg(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenic", 0x50000000, nullptr);
  const std::string text = "C:\\dir \"quoted\"\nline\ttab\x01 end";
  ASSERT_EQ(reg.setValue("Odd", text.c_str(), static_cast<uint32_t>(text.size())), 0);
  char buf[64];
  uint32_t len = sizeof buf;
  ASSERT_EQ(reg.queryValue("Odd", buf, &len), 0);
  // Built from the length without the terminator, so the comparison covers the exact stored bytes.
  EXPECT_EQ(std::string(buf, len - 1), text);
  EXPECT_NE(readFile(store).find("\"Odd\"=sz:\"C:\\\\dir \\\"quoted\\\"\\nline\\ttab\\x01 end\""),
            std::string::npos);
}

TEST_F(RegistryTest, HandEditedStoreIsReadAsWritten) {
  {
    std::ofstream out(store);
    // Mixes what an editor may leave behind: CRLF and LF line ends, blank and indented lines, both
    // comment signs, trailing spaces, and a section opened twice in different case.
    out << "# edited by an operator\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n"
           "\"First\"=sz:\"one\"\r\n"
           "\n"
           "  ; a comment\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\B]\n"
           "\"InB\"=dword:00000002   \n"
           "[hkey_local_machine\\software\\a]\n"  // the first section again
           "\"Second\"=sz:\"two\"\n"
           "\"first\"=sz:\"uno\"\n";  // a later line replaces the value
  }
  // The reopened section adds to the first one: "Second" belongs to A and is not found in B, and
  // "first" replaces the value of "First", giving "uno". The number 2 is compared as text: on a
  // little-endian machine its bytes are 02 00 00 00, which reads as the one-character string
  // "\x02".
  const struct {
    const char* key;
    const char* name;
    int result;
    const char* text;
  } cases[] = {
      {"SOFTWARE\\A", "First", 0, "uno"},
      {"SOFTWARE\\A", "Second", 0, "two"},
      {"SOFTWARE\\B", "Second", 4, nullptr},
      {"SOFTWARE\\B", "InB", 0, "\x02"},
  };
  for (const auto& c : cases) {
    Registry reg(HKEY_LOCAL_MACHINE, c.key, 0x80000000, nullptr);
    ASSERT_TRUE(reg.isOpen()) << c.key;
    char buf[32] = {};
    uint32_t len = sizeof buf;
    EXPECT_EQ(reg.queryValue(c.name, buf, &len), c.result) << c.key << " " << c.name;
    if (c.text) {
      EXPECT_STREQ(buf, c.text) << c.key << " " << c.name;
    }
  }
}

// One bad line rejects the whole store, even though a good value stands before it. Creating must
// fail too: a rewrite from a partly understood file would drop the lines that could not be read.
TEST_F(RegistryTest, MalformedStoreIsNeitherReadNorOverwritten) {
  {
    std::ofstream out(store);
    out << "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"Good\"=dword:00000001\nthis line is not a value\n";
  }
  const std::string before = readFile(store);
  Registry reg(HKEY_LOCAL_MACHINE, "SOFTWARE", 0x40000000, nullptr);
  EXPECT_FALSE(reg.isOpen());
  Registry creator(HKEY_LOCAL_MACHINE, "SOFTWARE", 0x20000000, nullptr);
  EXPECT_FALSE(creator.isOpen());
  // The set is refused as well, and comparing the file with its earlier text shows that no attempt
  // changed it.
  EXPECT_EQ(creator.setValue("Good", 2u), 4);
  EXPECT_EQ(readFile(store), before);
}

TEST_F(RegistryTest, SetupEnvironmentRegistersTheMessageFile) {
  // The directory and the file name are joined as given, so the directory brings its own trailing
  // slash. The values land in this test's store, under a key that ends in the source name.
  ASSERT_EQ(log->setupEnvironment("Pellam Vantrel", "/opt/zpa/", "zpamsg.so"), 0);
  Registry reg(HKEY_LOCAL_MACHINE,
               "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Pellam Vantrel", 0x80000000,
               nullptr);
  ASSERT_TRUE(reg.isOpen());
  char buf[64];
  uint32_t len = sizeof buf;
  ASSERT_EQ(reg.queryValue("EventMessageFile", buf, &len), 0);
  EXPECT_STREQ(buf, "/opt/zpa/zpamsg.so");
  uint32_t types = 0;
  len = 4;
  ASSERT_EQ(reg.queryValue("TypesSupported", reinterpret_cast<char*>(&types), &len), 0);
  EXPECT_EQ(types, 3u);
}

// Needs no store, as only the path is asked for. The two calls in one process give different
// results, so the path is taken from the environment each time and not kept from the first call.
TEST(RegistryStorePath, DefaultAndSetting) {
  {
    ScopedEnv env("ZPA_REGISTRY_FILE", std::nullopt);
    EXPECT_EQ(xreg::storePath(), "/etc/zpa/registry.conf");
  }
  ScopedEnv env("ZPA_REGISTRY_FILE", "/tmp/x.conf");
  EXPECT_EQ(xreg::storePath(), "/tmp/x.conf");
}

TEST_F(RegistryTest, UnwritableStoreLocationIsReported) {
  // Overrides the fixture's setting for the rest of this test. The directory is missing, not just
  // the file, so nothing can be created there.
  ScopedEnv missing("ZPA_REGISTRY_FILE", dir + "/no-such-dir/registry.conf");
  Registry reg(HKEY_LOCAL_MACHINE, kEnvKey, 0x50000000, log.get());
  EXPECT_FALSE(reg.isOpen());
  auto ev = eventsOf(10);
  ASSERT_EQ(ev.size(), 1u);
  // Status 3 tells a missing directory from a missing key, which gives 2. The event names the step
  // that failed: "open" with 0x50000000 here, "create" with 0x20000000 below.
  EXPECT_EQ(ev[0].strings[0], std::string("open failed for ") + kEnvKey + " - status = 3");
  Registry creator(HKEY_LOCAL_MACHINE, kEnvKey, 0x20000000, log.get());
  EXPECT_FALSE(creator.isOpen());
  ev = eventsOf(10);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].strings[0], std::string("create failed for ") + kEnvKey + " - status = 3");
  // A direct call reports the failure through its return value, so it works without an event log.
  EXPECT_EQ(creator.createKey(HKEY_LOCAL_MACHINE, kEnvKey, nullptr), 4);
}
