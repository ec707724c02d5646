// The location broker daemon, started on loopback, and the lb__* calls across processes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/xqr/xqr.h"
#include "tests/platform/xqr/raw_peer.h"
#include "tests/platform/xqr/spawned_process.h"
#include "tests/platform/xqr/xqr_listener.h"

namespace {

// Runs xqrlbd on a free loopback port for the life of the object, as XQR_GLB_ADDR.
class BrokerProcess : public SpawnedProcess {
 public:
  // Port 0 in the brackets lets the kernel choose a free port, so the address to use is known only
  // after the start, through address().
  BrokerProcess() : SpawnedProcess(XQRLBD_PATH, {"ip:127.0.0.1[0]"}) {
    // The lb__* calls run in this process, so the variable is set here, and the final 1 replaces
    // the value an earlier test left behind. After a failed start the address is empty and the
    // variable stays as it was, which is why the tests assert on address() before their first
    // call.
    if (!address().empty()) setenv("XQR_GLB_ADDR", address().c_str(), 1);
  }
};

// Meant for fixed, well-formed texts: the decode status stays in here and does not reach the
// caller.
xqr_uuid_t uuidOf(const char* text) {
  xqr_uuid_t u{};
  uint32_t st = 0;
  uuid__decode(text, &u, &st);
  return u;
}

// *len is set to the full capacity before the conversion, and callers then pass it on as the
// length of the address, so the two must stay together.
socket__addr_t addressOf(const char* text, uint32_t* len) {
  socket__addr_t a{};
  *len = SOCKET__ADDR_MAX;
  uint32_t st = 0;
  socket__from_name(0, text, static_cast<uint32_t>(std::strlen(text)), 0, &a, len, &st);
  return a;
}

// The three identifiers differ in their leading digits, so an answer that mixed up object, type
// and interface would fail the comparisons below.
const xqr_uuid_t kObject = uuidOf("85f536a00000.02.0a.09.fe.31.00.00.00");
const xqr_uuid_t kType = uuidOf("85f532330000.02.0a.09.fe.31.00.00.00");
const xqr_uuid_t kIf = uuidOf("865fc14a0000.02.0a.09.fe.31.00.00.00");

TEST(XqrLocationBroker, RegisterLookupUnregisterAcrossProcesses) {
  BrokerProcess broker;
  ASSERT_FALSE(broker.address().empty()) << "the daemon did not start";

  lb__entry_t found[5];
  // The odd starting values prove that the call writes both results: a lookup that left them alone
  // would show 99 entries and status 1.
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

  // A lookup starts at the position in the cursor and writes a new one back, so each fresh search
  // has to begin from 0.
  cursor = 0;
  lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(found[0].annotation, "Brenic_Vantrel");
  EXPECT_TRUE(uuid__equal(&found[0].obj_type, &kType));
  EXPECT_TRUE(uuid__equal(&found[0].obj_interface, &kIf));
  // The port given as text comes back from the daemon as the same number, which covers the byte
  // order on the way out and back.
  EXPECT_EQ(socket__inq_port(&found[0].saddr, found[0].saddr_len, &st), 34543u);

  // This value is registered as a type but not as an object, so finding nothing shows that the
  // lookup compares the object field alone.
  xqr_uuid_t otherObject = kType;
  cursor = 0;
  lb__lookup_object(&otherObject, &cursor, 5, &count, found, &st);
  EXPECT_EQ(count, 0u);

  lb__unregister(&entry, &st);
  EXPECT_EQ(st, 0u);
  // Removing the same entry twice must be told apart from a real removal, hence a status of its
  // own for the second attempt.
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
  // Only the port differs between the registrations, and that is enough to make seven separate
  // entries instead of one replaced six times. With room for five per lookup they need two rounds,
  // 5 and then 2.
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
  // The cursor is deliberately carried over: starting at 5, this round returns ports 6 and 7, so
  // found[1] holds port 7, and the cursor goes back to 0 to mark the end.
  lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(socket__inq_port(&found[1].saddr, found[1].saddr_len, &st), 7u);
  EXPECT_EQ(cursor, 0u) << "nothing left";
}

TEST(XqrLocationBroker, ChangesAreAcceptedOnlyFromTheEntrysHost) {
  // The setting must be in place before the broker is constructed, because the child takes its
  // environment at the start. It can be removed again right afterwards without affecting the
  // running daemon, and later brokers then start with the default.
  setenv("XQR_GLB_TRUST_LOOPBACK", "0", 1);  // the daemon treats loopback as any host
  BrokerProcess broker;
  unsetenv("XQR_GLB_TRUST_LOOPBACK");
  ASSERT_FALSE(broker.address().empty());
  uint32_t st = 1, alen = 0;
  socket__addr_t own = addressOf("ip:127.0.0.1[5000]", &alen);
  lb__entry_t mine;
  lb__register(&kObject, &kType, &kIf, 0, "x", &own, alen, &mine, &st);
  EXPECT_EQ(st, 0u) << "an entry of the caller's own address";
  // An address from a range reserved for documentation, so it cannot be the host this call comes
  // from.
  socket__addr_t other = addressOf("ip:192.0.2.7[34543]", &alen);
  lb__register(&kObject, &kType, &kIf, 0, "impostor", &other, alen, nullptr, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_LB_NOT_ALLOWED));
  // A copy of an accepted entry with nothing but the address changed, so the refusal can only be
  // about the host. No such entry exists, yet the expected status is "not allowed" and not "not
  // found": the host is judged before the table is searched.
  lb__entry_t theirs = mine;
  theirs.saddr = other;
  lb__unregister(&theirs, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_LB_NOT_ALLOWED));
  lb__entry_t found[5];
  // The table must look as if neither refused request had been made: one entry, still with its own
  // annotation.
  uint32_t cursor = 0, count = 0;
  lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(found[0].annotation, "x");
  lb__unregister(&mine, &st);
  EXPECT_EQ(st, 0u);
}

TEST(XqrLocationBroker, AnnotationsCarrySixtyFourCharacters) {
  BrokerProcess broker;
  ASSERT_FALSE(broker.address().empty());
  // The lengths sit around the limit: 14 is ordinary, 63 is one below, 64 fills it exactly, and
  // 100 is cut to the first 64 without an error.
  const struct {
    std::string sent;
    std::string kept;
  } cases[] = {{"Brenic_Vantrel", "Brenic_Vantrel"},
               {std::string(63, 'b'), std::string(63, 'b')},
               {std::string(64, 'c'), std::string(64, 'c')},
               {std::string(100, 'd'), std::string(64, 'd')}};
  uint32_t port = 100;
  for (const auto& c : cases) {
    uint32_t st = 1, alen = 0;
    std::string text = "ip:127.0.0.1[" + std::to_string(++port) + "]";
    socket__addr_t a = addressOf(text.c_str(), &alen);
    lb__entry_t registered;
    lb__register(&kObject, &kType, &kIf, 0, c.sent.c_str(), &a, alen, &registered, &st);
    ASSERT_EQ(st, 0u);
    // strnlen bounds the read at LB__ANNOTATION_MAX, so a text of full length needs no terminating
    // zero to be compared correctly.
    EXPECT_EQ(std::string(registered.annotation, strnlen(registered.annotation, LB__ANNOTATION_MAX)), c.kept);
    lb__entry_t found[5];
    // No case sends a 'z', so any byte the lookup failed to write would show up in the comparison.
    std::memset(found, 'z', sizeof found);
    uint32_t cursor = 0, count = 0;
    lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_GE(count, 1u);
    const lb__entry_t& e = found[count - 1];
    EXPECT_EQ(std::string(e.annotation, strnlen(e.annotation, LB__ANNOTATION_MAX)), c.kept)
        << c.sent.size() << " characters sent";
    // Each round removes its entry, so the next lookup finds only the annotation under test.
    lb__unregister(&registered, &st);
    EXPECT_EQ(st, 0u);
  }
}

// A registration of the broker's wire form sent from another loopback address; returns
// the broker's status (or ~0 when nothing came back).
uint32_t registerFrom(const char* sourceIp, const std::string& brokerText, const char* entryAddress) {
  uint32_t alen = 0;
  socket__addr_t broker = addressOf(brokerText.c_str(), &alen);
  socket__addr_t target = addressOf(entryAddress, &alen);
  std::vector<unsigned char> body;
  // Each identifier takes 4 + 2 + 2 + 1 + 7 = 16 bytes, so the three fill the first 48 bytes of
  // the body.
  for (const xqr_uuid_t* u : {&kObject, &kType, &kIf}) {
    rawpeer::be32(body, u->time_high);
    rawpeer::be16(body, u->time_low);
    rawpeer::be16(body, u->reserved);
    body.push_back(u->family);
    body.insert(body.end(), u->host, u->host + 7);
  }
  rawpeer::be32(body, 0);
  body.resize(body.size() + LB__ANNOTATION_MAX, 'r');
  sockaddr_in in{};
  std::memcpy(&in, &target, sizeof in);
  // Address and port are already in network byte order inside sockaddr_in, so their bytes are
  // copied as they lie; passing them through be16 or be32 would swap them on a little-endian
  // machine.
  const auto* ip = reinterpret_cast<const unsigned char*>(&in.sin_addr);
  body.insert(body.end(), ip, ip + 4);
  const auto* port = reinterpret_cast<const unsigned char*>(&in.sin_port);
  body.insert(body.end(), port, port + 2);
  rawpeer::be16(body, SOCKET__FAMILY_IP);
  xqr_uuid_t brokerIf = uuidOf("7a3c15e20000.02.0a.09.fe.31.00.00.7b");
  auto reply = rawpeer::callFrom(sourceIp, broker, rawpeer::requestPacket(brokerIf, 1, 0, 42, body));
  // A good answer is the 48-byte header plus a 4-byte status, 52 in all. Any other length,
  // including an empty reply, is reported as ~0.
  if (reply.size() != 52) return ~0u;
  return uint32_t(reply[48]) << 24 | uint32_t(reply[49]) << 16 | uint32_t(reply[50]) << 8 | reply[51];
}

TEST(XqrLocationBroker, OneHostCannotFillTheTable) {
  setenv("XQR_GLB_HOST_QUOTA", "3", 1);
  BrokerProcess broker;
  unsetenv("XQR_GLB_HOST_QUOTA");
  ASSERT_FALSE(broker.address().empty());
  uint32_t st = 1, alen = 0;
  lb__entry_t first;
  for (int port = 1; port <= 3; ++port) {
    std::string text = "ip:127.0.0.1[" + std::to_string(port) + "]";
    socket__addr_t a = addressOf(text.c_str(), &alen);
    // Only the first entry is kept, because it is the one replaced and later removed below.
    lb__register(&kObject, &kType, &kIf, 0, "x", &a, alen, port == 1 ? &first : nullptr, &st);
    ASSERT_EQ(st, 0u) << port;
  }
  socket__addr_t fourth = addressOf("ip:127.0.0.1[4]", &alen);
  lb__register(&kObject, &kType, &kIf, 0, "x", &fourth, alen, nullptr, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_LB_HOST_QUOTA)) << "a fourth entry of the same host";
  // The host already holds 3 of 3 places, so this passes only if a replacement is recognised
  // before the quota is applied.
  lb__register(&kObject, &kType, &kIf, 0, "again", &first.saddr, first.saddr_len, nullptr, &st);
  EXPECT_EQ(st, 0u) << "replacing an entry takes no further place";

  // Another host still registers: the real server is not shut out.
  EXPECT_EQ(registerFrom("127.0.0.2", broker.address(), "ip:192.0.2.7[34543]"), 0u);

  lb__unregister(&first, &st);
  ASSERT_EQ(st, 0u);
  lb__register(&kObject, &kType, &kIf, 0, "x", &fourth, alen, nullptr, &st);
  EXPECT_EQ(st, 0u) << "a removal frees a place of its host";
  lb__entry_t found[5];
  uint32_t cursor = 0, count = 0;
  lb__lookup_object(&kObject, &cursor, 5, &count, found, &st);
  // Ports 2, 3 and 4 of the first host plus the one entry sent from the second address make four.
  EXPECT_EQ(count, 4u);
}

TEST(XqrLocationBroker, TheDaemonListensOnLoopbackUnlessTold) {
  unsetenv("XQR_GLB_ADDR");
  // Without an address it serves the default port on the loopback address only. The port
  // may be taken on a shared machine: then its refusal names the address it tried.
  const std::string path = XQRLBD_PATH;
  // The daemon runs in the background with its error output joined to the pipe, so a refusal can
  // be read as well as a start message. After a second it is killed, and the wait collects it
  // before the shell ends. It may have exited by then, so the complaint of kill is discarded.
  std::string command = "'" + path + "' 2>&1 & pid=$!; sleep 1; kill $pid 2>/dev/null; wait $pid";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  std::string first = std::fgets(line, sizeof line, p) ? line : "";
  ::pclose(p);
  EXPECT_NE(first.find("ip:127.0.0.1[34544]"), std::string::npos) << first;
}

TEST(XqrLocationBroker, UnreachableIsToldApartFromNoEntry) {
  setenv("XQR_GLB_ADDR", "ip:127.0.0.1[1]", 1);
  setenv("XQR_CONNECT_TIMEOUT", "2", 1);
  lb__entry_t found[5];
  // The count starts at 7 to show that a failed lookup still sets it to 0, so a caller that looks
  // only at the count does not read unfilled entries.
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
