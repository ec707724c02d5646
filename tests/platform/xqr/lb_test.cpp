// The location broker daemon, started on loopback, and the lb__* calls across processes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/xqr/xqr.h"
#include "tests/platform/xqr/xqr_listener.h"

extern char** environ;

namespace {

// Runs xqrlbd on a free loopback port for the life of the object.
class BrokerProcess {
 public:
  BrokerProcess() {
    const std::string path = XQRLBD_PATH;
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char arg0[] = "xqrlbd";
    char arg1[] = "ip:127.0.0.1[0]";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    if (f && std::fgets(line, sizeof line, f)) {
      std::string l(line);
      const std::string prefix = "xqrlbd listening at ";
      if (l.rfind(prefix, 0) == 0) address_ = l.substr(prefix.size(), l.find('\n') - prefix.size());
    }
    if (f) std::fclose(f);
    if (!address_.empty()) setenv("XQR_GLB_ADDR", address_.c_str(), 1);
  }
  ~BrokerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

xqr_uuid_t uuidOf(const char* text) {
  xqr_uuid_t u{};
  uint32_t st = 0;
  uuid__decode(text, &u, &st);
  return u;
}

socket__addr_t addressOf(const char* text, uint32_t* len) {
  socket__addr_t a{};
  *len = SOCKET__ADDR_MAX;
  uint32_t st = 0;
  socket__from_name(0, text, static_cast<uint32_t>(std::strlen(text)), 0, &a, len, &st);
  return a;
}

const xqr_uuid_t kObject = uuidOf("85f536a00000.02.0a.09.fe.31.00.00.00");
const xqr_uuid_t kType = uuidOf("85f532330000.02.0a.09.fe.31.00.00.00");
const xqr_uuid_t kIf = uuidOf("865fc14a0000.02.0a.09.fe.31.00.00.00");

TEST(XqrLocationBroker, RegisterLookupUnregisterAcrossProcesses) {
  BrokerProcess broker;
  ASSERT_FALSE(broker.address().empty()) << "the daemon did not start";

  lb__entry_t found[5];
  uint32_t cursor = 0, count = 99, st = 1;
  lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
  EXPECT_EQ(st, 0u) << "answered";
  EXPECT_EQ(count, 0u) << "with no entry";

  uint32_t alen = 0;
  socket__addr_t a = addressOf("ip:127.0.0.1[34543]", &alen);
  lb__entry_t entry;
  lb__register(&kObject, &kType, &kIf, 0, "Brenic_Vantrel", &a, alen, &entry, &st);
  ASSERT_EQ(st, 0u);
  lb__register(&kObject, &kType, &kIf, 0, "Brenic_Vantrel", &a, alen, &entry, &st);
  ASSERT_EQ(st, 0u) << "the same entry again replaces it";

  cursor = 0;
  lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(found[0].annotation, "Brenic_Vantrel");
  EXPECT_TRUE(uuid__equal(&found[0].obj_type, &kType));
  EXPECT_TRUE(uuid__equal(&found[0].obj_interface, &kIf));
  EXPECT_EQ(socket__inq_port(&found[0].saddr, found[0].saddr_len, &st), 34543u);

  xqr_uuid_t otherObject = kType;
  cursor = 0;
  lb__lookup_object(&otherObject, &cursor, 5, &count, found, &st);
  EXPECT_EQ(count, 0u);

  lb__unregister(&entry, &st);
  EXPECT_EQ(st, 0u);
  lb__unregister(&entry, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_LB_NOT_FOUND));
  cursor = 0;
  lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(count, 0u);
}

TEST(XqrLocationBroker, LookupGivesAtMostTheAskedEntriesWithACursor) {
  BrokerProcess broker;
  ASSERT_FALSE(broker.address().empty());
  uint32_t st = 1;
  for (int port = 1; port <= 7; ++port) {
    std::string text = "ip:127.0.0.1[" + std::to_string(port) + "]";
    uint32_t alen = 0;
    socket__addr_t a = addressOf(text.c_str(), &alen);
    lb__register(&kObject, &kType, &kIf, 0, "x", &a, alen, nullptr, &st);
    ASSERT_EQ(st, 0u);
  }
  lb__entry_t found[5];
  uint32_t cursor = 0, count = 0;
  lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(socket__inq_port(&found[0].saddr, found[0].saddr_len, &st), 1u);
  EXPECT_EQ(cursor, 5u);
  lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(socket__inq_port(&found[1].saddr, found[1].saddr_len, &st), 7u);
  EXPECT_EQ(cursor, 0u) << "nothing left";
}

TEST(XqrLocationBroker, ChangesAreAcceptedOnlyFromTheEntrysHost) {
  setenv("XQR_GLB_TRUST_LOOPBACK", "0", 1);  // the daemon treats loopback as any host
  BrokerProcess broker;
  unsetenv("XQR_GLB_TRUST_LOOPBACK");
  ASSERT_FALSE(broker.address().empty());
  uint32_t st = 1, alen = 0;
  socket__addr_t own = addressOf("ip:127.0.0.1[5000]", &alen);
  lb__entry_t mine;
  lb__register(&kObject, &kType, &kIf, 0, "x", &own, alen, &mine, &st);
  EXPECT_EQ(st, 0u) << "an entry of the caller's own address";
  socket__addr_t other = addressOf("ip:192.0.2.7[34543]", &alen);
  lb__register(&kObject, &kType, &kIf, 0, "impostor", &other, alen, nullptr, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_LB_NOT_ALLOWED));
  lb__entry_t theirs = mine;
  theirs.saddr = other;
  lb__unregister(&theirs, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_LB_NOT_ALLOWED));
  lb__entry_t found[5];
  uint32_t cursor = 0, count = 0;
  lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(found[0].annotation, "x");
  lb__unregister(&mine, &st);
  EXPECT_EQ(st, 0u);
}

TEST(XqrLocationBroker, AnnotationsAreBoundedCStrings) {
  BrokerProcess broker;
  ASSERT_FALSE(broker.address().empty());
  uint32_t st = 1, alen = 0;
  socket__addr_t a = addressOf("ip:127.0.0.1[34543]", &alen);
  const std::string longText(100, 'a');
  lb__register(&kObject, &kType, &kIf, 0, longText.c_str(), &a, alen, nullptr, &st);
  ASSERT_EQ(st, 0u);
  lb__entry_t found[5];
  std::memset(found, 'z', sizeof found);
  uint32_t cursor = 0, count = 0;
  lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::string(found[0].annotation), std::string(63, 'a'));
}

TEST(XqrLocationBroker, UnreachableIsToldApartFromNoEntry) {
  setenv("XQR_GLB_ADDR", "ip:127.0.0.1[1]", 1);
  setenv("XQR_CONNECT_TIMEOUT", "2", 1);
  lb__entry_t found[5];
  uint32_t cursor = 0, count = 7, st = 0;
  lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_COMM_FAILURE));
  EXPECT_EQ(count, 0u);

  // A runtime that answers but serves no broker is no broker either.
  LoopbackListener notABroker;
  setenv("XQR_GLB_ADDR", notABroker.text().c_str(), 1);
  count = 7;
  lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_UNKNOWN_IF));
  EXPECT_EQ(count, 0u);
  setenv("XQR_GLB_ADDR", "ip:127.0.0.1[1]", 1);
  uint32_t alen = 0;
  socket__addr_t a = addressOf("ip:127.0.0.1[2]", &alen);
  lb__register(&kObject, &kType, &kIf, 0, "x", &a, alen, nullptr, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_COMM_FAILURE));
}

}  // namespace
