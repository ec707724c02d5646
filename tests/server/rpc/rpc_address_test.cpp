// RPC addresses and address lists.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "server/rpc/qvrpcaddress.h"

namespace {

// Checks how a single address is parsed from text or taken from a socket, and how a list of them
// is filled, walked, shortened and written back as text. The list tests compare contents through
// one string in which every entry ends with a semicolon, so order and count are checked together.
// Return codes are compared as plain numbers: 0 for success, 1 for a null or zero-sized argument,
// 4 for a bad piece, 18 for an entry not in the list and 22 for a text that does not fit.
std::string names(QVRPCAddressList& l) {
  char buf[500];
  l.BuildAddressList(buf, sizeof buf);
  return buf;
}

TEST(QVRPCAddressTest, NameConstructorTable) {
  // The second column is the constructor's create argument. The same text reports port 0 with
  // create 0 and port 34543 with create 1. The last row shows that an address can be invalid and
  // still report family 2.
  const struct {
    const char* text;
    int create;
    bool valid;
    uint32_t family;
    uint32_t port;
  } cases[] = {
      {"ip:192.0.2.7[34543]", 0, true, 2, 0},
      {"ip:192.0.2.7[34543]", 1, true, 2, 34543},
      {"ip:127.0.0.1", 1, true, 2, 0},
      {"ip.pipe:192.0.2.7[4097]", 0, false, 0, 0},
      {"192.0.2.7", 0, false, 0, 0},
      {"xx:192.0.2.7[1]", 0, false, 0, 0},
      {"ip:no-such-host.invalid[1]", 1, false, 2, 0},
  };
  for (const auto& c : cases) {
    QVRPCAddress a(c.text, c.create);
    EXPECT_EQ(a.isValid(), c.valid) << c.text;
    EXPECT_EQ(a.getFamily(), c.family) << c.text;
    EXPECT_EQ(a.getPort(), c.port) << c.text;
    // A valid address keeps the text it was given, port included, even where getPort returns 0.
    if (c.valid) {
      EXPECT_STREQ(a.getName(), c.text);
    }
  }
  // The cast selects the text constructor; a bare nullptr would fit the socket constructor as
  // well.
  QVRPCAddress none(static_cast<const char*>(nullptr), 0);
  EXPECT_FALSE(none.isValid());
  std::string longName = "ip:" + std::string(97, 'h');  // 100 characters
  QVRPCAddress tooLong(longName.c_str(), 0);
  EXPECT_FALSE(tooLong.isValid());
}

TEST(QVRPCAddressTest, SocketConstructorNamesTheNumericAddress) {
  socket__addr_t s;
  uint32_t len = SOCKET__ADDR_MAX, st = 0;
  // 19 is the length of the text without its NUL: 3 for the prefix, 9 for the host and 7 for the
  // bracketed port.
  socket__from_name(0, "ip:192.0.2.7[34543]", 19, 0, &s, &len, &st);
  ASSERT_EQ(st, 0u);
  QVRPCAddress a(&s, len);
  EXPECT_TRUE(a.isValid());
  EXPECT_STREQ(a.getName(), "ip:192.0.2.7[34543]");
  EXPECT_EQ(a.getPort(), 34543u);
  EXPECT_EQ(a.getFamily(), 2u);
  socket__addr_t bad{};
  bad.family = 34;
  QVRPCAddress b(&bad, 16);
  EXPECT_FALSE(b.isValid());
}

TEST(QVRPCAddressListTest, AddUsingAddressListKeepsGoodPiecesAndReportsTheLastFailure) {
  QVRPCAddressList l;
  char text[] = "ip:192.0.2.7[34543];ip.pipe:192.0.2.7[4097];ip:192.0.2.8[1]";
  // The bad piece is in the middle, so a count of 2 proves that adding went on after the failure
  // while its code was still returned.
  EXPECT_EQ(l.AddUsingAddressList(text, 0), 4);
  EXPECT_EQ(l.getCount(), 2);
  EXPECT_EQ(names(l), "ip:192.0.2.7[34543];ip:192.0.2.8[1];");
  char gaps[] = "ip:192.0.2.9[9];;ip:192.0.2.10[10];";
  EXPECT_EQ(l.AddUsingAddressList(gaps, 0), 0) << "empty pieces add nothing";
  // Two more entries on top of the earlier two: calls append and do not replace the list.
  EXPECT_EQ(l.getCount(), 4);
  char bare[] = "192.0.2.7";
  EXPECT_EQ(l.AddUsingAddressList(bare, 0), 4);
  EXPECT_EQ(l.getCount(), 4);
  EXPECT_EQ(l.AddUsingAddressList(nullptr, 0), 1);
}

TEST(QVRPCAddressListTest, WalkRemoveAndCursorThatLeftTheList) {
  QVRPCAddressList l;
  char text[] = "ip:192.0.2.1[1];ip:192.0.2.2[2];ip:192.0.2.3[3]";
  ASSERT_EQ(l.AddUsingAddressList(text, 1), 0);
  // A null cursor starts the walk at the first entry.
  void* cursor = nullptr;
  const socket__addr_t* addr = nullptr;
  uint32_t len = 0, family = 0;
  const char* name = nullptr;
  ASSERT_EQ(l.GetNextSocket(&cursor, &addr, &len, &family, &name), 0);
  EXPECT_STREQ(name, "ip:192.0.2.1[1]");
  EXPECT_EQ(len, 16u);
  ASSERT_EQ(l.GetNextSocket(&cursor, &addr, &len, &family, &name), 0);
  EXPECT_STREQ(name, "ip:192.0.2.2[2]");
  // Removes the second entry, the one the cursor rests on. The walk then cannot find its place, so
  // it returns 18 and clears the cursor instead of going on to the third.
  EXPECT_EQ(l.RemoveSocket(addr), 0);
  EXPECT_EQ(l.getCount(), 2);
  EXPECT_EQ(l.GetNextSocket(&cursor, &addr, &len, &family, &name), 18) << "cursor was removed";
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(l.RemoveSocket(nullptr), 18);
  EXPECT_EQ(names(l), "ip:192.0.2.1[1];ip:192.0.2.3[3];");
}

TEST(QVRPCAddressListTest, TextsThatDoNotFitAreCutAtAnEntry) {
  QVRPCAddressList l;
  char text[] = "ip:192.0.2.1[1];ip:192.0.2.2[2]";
  ASSERT_EQ(l.AddUsingAddressList(text, 0), 0);
  char buf[40];
  // Each entry takes 16 characters, so both need 33 bytes with the NUL and fit in 40.
  EXPECT_EQ(l.BuildAddressList(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "ip:192.0.2.1[1];ip:192.0.2.2[2];");
  char small[20];
  // Filled with non-zero bytes, so the terminator found below must have been written by the call.
  std::memset(small, 'x', sizeof small);
  // The first entry and its NUL take 17 of the 20 bytes; the second is left out whole, not cut in
  // the middle.
  EXPECT_EQ(l.BuildAddressList(small, sizeof small), 22);
  EXPECT_STREQ(small, "ip:192.0.2.1[1];");
  char tiny[4];
  // Not even one entry fits, yet the buffer still ends up as an empty string.
  EXPECT_EQ(l.BuildAddressList(tiny, sizeof tiny), 22);
  EXPECT_STREQ(tiny, "");
  EXPECT_EQ(l.BuildAddressList(nullptr, 10), 1);
  EXPECT_EQ(l.BuildAddressList(buf, 0), 1);
}

TEST(QVRPCAddressListTest, WellKnownAddressHasOnlyTheIpFamily) {
  QVRPCAddressList l;
  char buf[500];
  EXPECT_EQ(l.GetWellKnownExporterAddress(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "ip:localhost[34543];");
  char small[10];
  // The full text needs 21 bytes with its NUL, and the result is empty rather than shortened.
  EXPECT_EQ(l.GetWellKnownExporterAddress(small, sizeof small), 22);
  EXPECT_STREQ(small, "");
}

}  // namespace
