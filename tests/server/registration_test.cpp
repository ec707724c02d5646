// Location-broker registration against the real broker daemon: the cycle and its waits,
// an unreachable broker, removing only this server's entries, and the stop.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "server/qvrpclistentask.h"
#include "server/qvrpcregistertask.h"
#include "server/rpc/qvrpcaddress.h"
#include "server/rpc/zpaxns1.h"
#include "tests/server/process/serverprocess.h"

namespace {

using serverprocess::Broker;

xqr_uuid_t uuidOf(const char* text) {
  xqr_uuid_t u{};
  uint32_t st = 0;
  uuid__decode(text, &u, &st);
  return u;
}

// The texts of every entry under the server's object identifier.
std::vector<std::string> entries() {
  // Follows the broker's cursor through the lookup pages, up to five entries at a time and twenty
  // pages at most, so at most 100 entries are seen. Eight registrations, for example, cannot fit
  // in one page and need at least a second call.
  std::vector<std::string> names;
  xqr_uuid_t object = uuidOf(exporterObjectUuid);
  uint32_t cursor = 0;
  for (int page = 0; page < 20; ++page) {
    lb__entry_t e[5];
    uint32_t count = 0, st = 0;
    lb__lookup_object(&object, &cursor, 5, &count, e, &st);
    // A failed lookup gives a one-element list instead of an empty one, so a check that the
    // entries are gone cannot pass just because the broker did not answer.
    if (st != 0) return {"lookup failed"};
    for (uint32_t i = 0; i < count; ++i) {
      char host[SOCKET__NAME_MAX] = {};
      // Declared inside the loop because the call takes the length by pointer; each entry starts
      // again with the full buffer size.
      uint32_t len = sizeof host, port = 0;
      socket__to_numeric_name(&e[i].saddr, e[i].saddr_len, host, &len, &port, &st);
      names.push_back(std::string(host) + "[" + std::to_string(port) + "]");
    }
    if (count == 0 || cursor == 0) break;
  }
  // Sorted so that comparisons do not depend on the order in which the broker returns entries. The
  // order is textual: port 10000 comes before port 9999.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns void because ASSERT_EQ needs that. A failure leaves only this helper and the calling
// test runs on, so the caller checks the number of entries afterwards.
void registerEntry(const std::string& text) {
  socket__addr_t a{};
  uint32_t len = SOCKET__ADDR_MAX, st = 0;
  socket__from_name(0, text.c_str(), static_cast<uint32_t>(text.size()), 0, &a, &len, &st);
  ASSERT_EQ(st, 0u) << text;
  xqr_uuid_t object = uuidOf(exporterObjectUuid), type = uuidOf(exporterTypeUuid);
  lb__entry_t entry{};
  lb__register(&object, &type, &zpaxns1_v100_if.id, 0, exporterAnnotation, &a, len, &entry, &st);
  ASSERT_EQ(st, 0u) << text;
}

// A TCP socket listening on a free loopback port (or, closed, a port where nothing does).
struct PlainListener {
  int fd = -1;
  int port = 0;
  explicit PlainListener(bool keepListening = true) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one at bind; getsockname then reads
    // back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections into the backlog, so a connect to this port succeeds
    // although nothing here calls accept.
    EXPECT_EQ(listen(fd, 4), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    if (!keepListening) {
      close(fd);
      // Keeps the destructor from closing the descriptor a second time. The port number stays, so
      // text() still names the now closed port.
      fd = -1;
    }
  }
  ~PlainListener() {
    if (fd >= 0) close(fd);
  }
  std::string text() const { return "ip:127.0.0.1[" + std::to_string(port) + "]"; }
};

// A register task that records its waits and stops after `cycles` of them.
class CountingTask : public QVRPCRegisterTask {
 public:
  CountingTask(QVRPCAddressList* list, int cycles)
      : QVRPCRegisterTask(exporterObjectUuid, exporterTypeUuid, &zpaxns1_v100_if.id, exporterAnnotation,
                          list),
        cycles_(cycles) {}
  std::vector<int> waits;

 protected:
  // Replaces the real wait, so an hour passes at once. A nonzero result ends the run: with two
  // cycles the first call returns 0 and the second returns 1.
  int waitForStop(int seconds) override {
    waits.push_back(seconds);
    return static_cast<int>(waits.size()) >= cycles_ ? 1 : 0;
  }

 private:
  int cycles_;
};

std::unique_ptr<QVRPCAddressList> listOf(const std::vector<std::string>& names) {
  std::unique_ptr<QVRPCAddressList> list(CreateSocketList());
  for (const auto& n : names) {
    socket__addr_t a{};
    uint32_t len = SOCKET__ADDR_MAX, st = 0;
    socket__from_name(0, n.c_str(), static_cast<uint32_t>(n.size()), 0, &a, &len, &st);
    list->AddSocket(&a, len);
  }
  return list;
}

TEST(Registration, EachCycleRegistersEveryAddressThenWaitsAnHour) {
  Broker broker;
  ASSERT_FALSE(broker.address().empty());
  initGlobalParms("test");
  PlainListener one, two;
  auto list = listOf({one.text(), two.text()});
  CountingTask task(list.get(), 2);
  // run() is called directly on the test's thread, so all its output falls between the capture and
  // the read below.
  testing::internal::CaptureStdout();
  task.run();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(task.waits, (std::vector<int>{3600, 3600}));
  // Two cycles over two addresses give four lines, in list order within each cycle.
  const std::string ready = "Brenic Export Server Ready for Operations at ";
  EXPECT_EQ(out, ready + one.text() + "\n" + ready + two.text() + "\n" + ready + one.text() + "\n" + ready +
                     two.text() + "\n");
  std::vector<std::string> expected = {one.text(), two.text()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);  // the second cycle replaced, not duplicated
  EXPECT_TRUE(TheGlobalParms->isGLBDetected());
  // The entries outlive run(), as the check above shows; removing them takes this separate call.
  task.deleteRegistrationEntries();
  EXPECT_TRUE(entries().empty());
}

TEST(Registration, UnreachableBrokerRetriesEveryFiveMinutesForGood) {
  PlainListener gone(false);
  // Replaces whatever address an earlier Broker put in the environment. A later Broker sets its
  // own again.
  setenv("XQR_GLB_ADDR", gone.text().c_str(), 1);
  setenv("XQR_CONNECT_TIMEOUT", "2", 1);
  // This address does accept connections, so only the broker is unreachable.
  PlainListener served;
  auto list = listOf({served.text()});
  CountingTask task(list.get(), 3);
  testing::internal::CaptureStdout();
  task.run();
  std::string out = testing::internal::GetCapturedStdout();
  // The interval stays at 300 seconds after repeated failures and does not grow.
  EXPECT_EQ(task.waits, (std::vector<int>{300, 300, 300}));
  EXPECT_NE(out.find("Unable to Register with Location Broker - 1C01"), std::string::npos) << out;
  EXPECT_NE(out.find("Will try again in 5 minutes\n"), std::string::npos);
}

TEST(Registration, OnlyThisServersEntriesAreRemoved) {
  Broker broker;
  ASSERT_FALSE(broker.address().empty());
  PlainListener ours;
  PlainListener otherServerOnThisHost;  // alive: another server's entry
  PlainListener earlierRun(false);      // nothing listens there any more
  registerEntry("ip:192.0.2.7[34543]");
  registerEntry(ours.text());
  registerEntry(otherServerOnThisHost.text());
  registerEntry(earlierRun.text());
  // These bring the total to eight, more than one lookup page of five holds, so the removal is
  // tried on a longer list.
  for (int i = 0; i < 4; ++i) registerEntry("ip:198.51.100." + std::to_string(i + 1) + "[34543]");
  ASSERT_EQ(entries().size(), 8u);
  auto list = listOf({ours.text()});
  QVRPCRegisterTask task(exporterObjectUuid, exporterTypeUuid, &zpaxns1_v100_if.id, exporterAnnotation,
                         list.get());
  task.deleteRegistrationEntries();
  auto left = entries();
  // Two of the eight go: the listed address, although it is listening, and the dead port on this
  // host. The live port on this host and the five entries for other hosts stay.
  EXPECT_EQ(left.size(), 6u);
  EXPECT_EQ(std::count(left.begin(), left.end(), ours.text()), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), earlierRun.text()), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), otherServerOnThisHost.text()), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "ip:192.0.2.7[34543]"), 1);
}

TEST(Registration, StopDuringTheWaitEndsAtOnceAndRemovesTheEntries) {
  Broker broker;
  ASSERT_FALSE(broker.address().empty());
  PlainListener ours;
  auto list = listOf({ours.text()});
  QVRPCRegisterTask task(exporterObjectUuid, exporterTypeUuid, &zpaxns1_v100_if.id, exporterAnnotation,
                         list.get());
  testing::internal::CaptureStdout();
  ASSERT_EQ(task.start(), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Registration happens in the background after start(), so poll for it. A failed lookup also
  // ends the loop, and the comparison below then reports it.
  while (entries().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(entries(), std::vector<std::string>{ours.text()});
  auto stopAt = std::chrono::steady_clock::now();
  EXPECT_EQ(task.stopRegisterTask(), 0);
  testing::internal::GetCapturedStdout();
  // The task would otherwise wait an hour after registering, so a short stop shows that the wait
  // was interrupted.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10));
  // No removal call is made here: the entries must already be gone when stopRegisterTask()
  // returns.
  EXPECT_TRUE(entries().empty());
}

}  // namespace
