// The runtime's packet header pinned byte by byte from a raw TCP peer: 48 big-endian bytes
// (magic "XQR1", version, packet type, flags, sender's label, call id, interface uuid and
// version, operation, reserved, body length, fault status), then the body verbatim.
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xqr/xqr.h"
#include "tests/platform/xqr/xqr_listener.h"

namespace {

using Bytes = std::vector<unsigned char>;

void be16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
void be32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (24 - 8 * i)));
}

// "11111111aaaa.02.01.02.03.04.05.06.07" as header bytes 16..31.
const Bytes kIfBytes = {0x11, 0x11, 0x11, 0x11, 0xAA, 0xAA, 0x00, 0x00,
                        0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

Bytes header(uint8_t ptype, uint32_t drep, uint32_t callId, uint16_t opnum, uint32_t bodyLength,
             uint32_t fault = 0) {
  Bytes h;
  be32(h, 0x58515231);
  h.push_back(1);
  h.push_back(ptype);
  be16(h, 0);
  be32(h, drep);
  be32(h, callId);
  h.insert(h.end(), kIfBytes.begin(), kIfBytes.end());
  be32(h, 9);  // interface version
  be16(h, opnum);
  be16(h, 0);
  be32(h, bodyLength);
  be32(h, fault);
  return h;
}

uint32_t reverseStub(rpc__handle_t, const unsigned char* body, uint32_t length, uint32_t, const void*,
                     unsigned char** reply, uint32_t* replyLength) {
  *reply = static_cast<unsigned char*>(rpc__malloc(length));
  for (uint32_t i = 0; i < length; ++i) (*reply)[i] = body[length - 1 - i];
  *replyLength = length;
  return 0;
}

class XqrWireHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    ifc.vers = 9;
    ifc.opcnt = 1;
    uint32_t st = 1;
    uuid__decode("11111111aaaa.02.01.02.03.04.05.06.07", &ifc.id, &st);
    ASSERT_EQ(st, 0u);
    static const rpc__server_stub_t stubs[1] = {reverseStub};
    rpc__register_mgr(&uuid__nil, &ifc, stubs, nullptr, &st);
    ASSERT_EQ(st, 0u);
  }

  // Sends raw bytes on a fresh connection and reads until the server closes it.
  Bytes exchange(const Bytes& out) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in in{};
    std::memcpy(&in, &listener.address, sizeof in);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    EXPECT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    Bytes got;
    unsigned char buf[512];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    ::close(fd);
    return got;
  }

  rpc__interface_t ifc{};
  LoopbackListener listener;
};

TEST_F(XqrWireHeader, ReplyHeaderEchoesTheCallAndCarriesTheResponderLabel) {
  Bytes request = header(0, 0x00000010, 0xCAFEF00D, 0, 3);
  request.insert(request.end(), {'a', 'b', 'c'});
  Bytes expected = header(1, XQRR1_LocalDrep(), 0xCAFEF00D, 0, 3);
  expected.insert(expected.end(), {'c', 'b', 'a'});
  EXPECT_EQ(exchange(request), expected);
}

TEST_F(XqrWireHeader, FaultAndRejectPacketsCarryTheirStatusAtOffset44) {
  // Operation 1 of a one-operation interface: exactly 0x1C010002, no body.
  EXPECT_EQ(exchange(header(0, XQRR1_LocalDrep(), 7, 1, 0)),
            header(2, XQRR1_LocalDrep(), 7, 1, 0, 0x1C010002));
  // A body above the limit is refused before it is read.
  setenv("XQR_MAX_BODY", "1024", 1);
  EXPECT_EQ(exchange(header(0, XQRR1_LocalDrep(), 8, 0, 5000)),
            header(3, XQRR1_LocalDrep(), 8, 0, 0, XQR_S_TOO_LONG));
  unsetenv("XQR_MAX_BODY");
}

TEST_F(XqrWireHeader, PacketsThatAreNotOurRequestsAreClosedWithoutAnswer) {
  Bytes badMagic = header(0, 1, 1, 0, 0);
  badMagic[3] = '2';
  EXPECT_TRUE(exchange(badMagic).empty());
  Bytes badVersion = header(0, 1, 1, 0, 0);
  badVersion[4] = 2;
  EXPECT_TRUE(exchange(badVersion).empty());
  EXPECT_TRUE(exchange(header(1, 1, 1, 0, 0)).empty()) << "a reply sent to the server";
  // And the server still answers a proper request.
  Bytes ok = header(0, 1, 2, 0, 1);
  ok.push_back('z');
  EXPECT_EQ(exchange(ok).size(), 49u);
}

}  // namespace
