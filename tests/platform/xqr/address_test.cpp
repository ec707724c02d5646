// Address texts, families, opaque socket addresses and identifiers.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/xqr/xqr.h"

namespace {

// Checks the runtime's address and identifier calls by turning text into binary form and back. A
// parsed socket__addr_t travels together with its length, and that pair feeds the calls that
// render the numeric name or read and change the port, so the parse has to succeed first. Outcomes
// come back through a status word, with 0 for success. Identifiers take the same round trip
// between text and fields.
struct FromNameCase {
  const char* text;
  uint32_t status;
  const char* numeric;  // expected "ip:a.b.c.d" when status is 0
  uint32_t port;
};

TEST(XqrAddress, FromNameTable) {
  // The port is optional and reads as 0 when left out; 65535 is accepted and 65536 makes the whole
  // name bad. An unsupported prefix such as "tcp:" is a family error, a missing prefix a name
  // error.
  const FromNameCase cases[] = {
      {"ip:192.0.2.7[34543]", 0, "ip:192.0.2.7", 34543},
      {"ip:127.0.0.1", 0, "ip:127.0.0.1", 0},
      {"ip:localhost[80]", 0, "ip:127.0.0.1", 80},
      {"ip:10.0.0.1[65535]", 0, "ip:10.0.0.1", 65535},
      {"ip.pipe:192.0.2.7[4097]", XQR_S_BAD_FAMILY, nullptr, 0},
      {"tcp:192.0.2.7[1]", XQR_S_BAD_FAMILY, nullptr, 0},
      {"192.0.2.7", XQR_S_BAD_NAME, nullptr, 0},
      {"ip:192.0.2.7[65536]", XQR_S_BAD_NAME, nullptr, 0},
      {"ip:192.0.2.7[12a]", XQR_S_BAD_NAME, nullptr, 0},
      {"ip:192.0.2.7[]", XQR_S_BAD_NAME, nullptr, 0},
      {"ip:192.0.2.7[1", XQR_S_BAD_NAME, nullptr, 0},
      {"ip:[1]", XQR_S_BAD_NAME, nullptr, 0},
      {"ip:no-such-host.invalid[1]", XQR_S_HOST_UNKNOWN, nullptr, 0},
  };
  for (const auto& c : cases) {
    socket__addr_t a;
    // len goes in as the capacity and comes back as the length used. st starts at 1 so that a call
    // which never writes it cannot pass for success.
    uint32_t len = SOCKET__ADDR_MAX, st = 1;
    socket__from_name(0, c.text, static_cast<uint32_t>(std::strlen(c.text)), 0, &a, &len, &st);
    EXPECT_EQ(st, c.status) << c.text;
    if (st != 0 || !c.numeric) continue;
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(a.family, 2u) << "the first 16 bits carry the family";
    char text[SOCKET__NAME_MAX];
    uint32_t tlen = sizeof text, port = 0;
    socket__to_numeric_name(&a, len, text, &tlen, &port, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_STREQ(text, c.numeric);
    EXPECT_EQ(tlen, std::strlen(c.numeric));
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(socket__inq_port(&a, len, &st), c.port);
  }
}

TEST(XqrAddress, SetPortAndSmallBuffers) {
  socket__addr_t a;
  uint32_t len = SOCKET__ADDR_MAX, st = 1;
  socket__from_name(0, "ip:192.0.2.7[1]", 15, 0, &a, &len, &st);
  ASSERT_EQ(st, 0u);
  socket__set_port(&a, &len, 4242, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(socket__inq_port(&a, len, &st), 4242u);
  socket__set_port(&a, &len, 70000, &st);
  EXPECT_NE(st, 0u);

  char text[8];
  uint32_t tlen = sizeof text, port = 0;
  socket__to_numeric_name(&a, len, text, &tlen, &port, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_BUFFER_SMALL));

  uint32_t small = 8;
  socket__from_name(0, "ip:192.0.2.7[1]", 15, 0, &a, &small, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_BUFFER_SMALL));

  // 34 is the number the runtime gives for the name "ip.pipe", yet it is not a supported family.
  socket__addr_t bad{};
  bad.family = 34;
  socket__inq_port(&bad, 16, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_BAD_FAMILY));
}

TEST(XqrAddress, FamiliesOnlyIp) {
  uint32_t fam[128], n = 128, st = 1;
  socket__valid_families(&n, fam, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(fam[0], 2u);
  EXPECT_TRUE(socket__valid_family(2, &st));
  EXPECT_FALSE(socket__valid_family(34, &st));
  EXPECT_NE(st, 0u);
  // The length argument ends the name, so only "ip" is looked up and ":x" is ignored.
  EXPECT_EQ(socket__family_from_name("ip:x", 2, &st), 2u);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(socket__family_from_name("ip.pipe", 7, &st), 34u);
  EXPECT_EQ(st, 0u);
  socket__family_from_name("ipx", 3, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_BAD_FAMILY));
}

TEST(XqrUuid, DecodeEncodeAndErrors) {
  xqr_uuid_t u;
  uint32_t st = 1;
  uuid__decode("865fc14a0000.02.0a.09.fe.31.00.00.00", &u, &st);
  ASSERT_EQ(st, 0u);
  // The first eight hex digits fill time_high and the next four time_low; then come the family and
  // seven host bytes.
  EXPECT_EQ(u.time_high, 0x865fc14au);
  EXPECT_EQ(u.time_low, 0u);
  EXPECT_EQ(u.reserved, 0u);
  EXPECT_EQ(u.family, 2u);
  const uint8_t host[7] = {0x0a, 0x09, 0xfe, 0x31, 0, 0, 0};
  EXPECT_EQ(std::memcmp(u.host, host, 7), 0);
  char text[37];
  uuid__encode(&u, text);
  EXPECT_STREQ(text, "865fc14a0000.02.0a.09.fe.31.00.00.00");
  EXPECT_FALSE(uuid__equal(&u, &uuid__nil));

  // In order: empty, a host byte short, a dash for a dot, a digit that is not hex, and a digit too
  // many.
  for (const char* bad : {"", "865fc14a0000.02.0a.09.fe.31.00.00", "865fc14a0000-02.0a.09.fe.31.00.00.00",
                          "865fc14g0000.02.0a.09.fe.31.00.00.00", "865fc14a0000.02.0a.09.fe.31.00.00.000"}) {
    uuid__decode(bad, &u, &st);
    EXPECT_EQ(st, static_cast<uint32_t>(XQR_S_BAD_UUID)) << bad;
  }
}

}  // namespace
