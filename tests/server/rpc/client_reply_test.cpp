// The client stubs reading replies: a server of another representation is converted on
// receipt, and a reply that does not fit its layout, answers another call or claims more
// bytes than it sends raises a fault instead of being trusted.
#include <gtest/gtest.h>

#include "server/rpc/zpamarshal.h"
#include "server/rpc/zpaxnc1.h"
#include "server/rpc/zpaxns1.h"
#include "tests/platform/xqr/xqr_listener.h"
#include "tests/server/rpc/raw_server.h"
#include "tests/server/rpc/rpc_payloads.h"

namespace {

using Bytes = std::vector<unsigned char>;
// The 0x10 part of the label stands for EBCDIC characters, and a clear lowest bit for big-endian
// integers.
constexpr uint32_t kBigEndianEbcdic = 0x10;

// A server of big-endian integers and EBCDIC characters answering every operation.
Bytes foreignAnswer(const Bytes& header, const Bytes&) {
  const auto op = static_cast<uint16_t>(header[36] << 8 | header[37]);
  // The operation number alone does not select a reply layout: 0 is a create in the export
  // interface but the status post in the call-back interface, so the interface bytes of the header
  // are checked too.
  const bool callback = header[16] == 0x86 && header[19] == 0xB3;
  zparpc::WireWriter w(kBigEndianEbcdic);
  if (callback || op == 1 || op == 2) {
    // Status goes first and the return value second. The two differ, so a stub that mixes them up
    // fails the test.
    w.u32(0x0A0B0C0D);  // status
    w.u32(0x01020304);  // result
  } else if (op == 3) {
    w.u16(610);
    w.u32(0x11223344);
    w.u32(2);
    w.u32(3);
    zparpc::writeVarChar(w, ZPA_VarChar::of("SRV[1]"));
    w.u32(0);
    w.u32(0);
  } else {
    w.u32(0xA0B0C0D0);  // handle
    w.u32(0);
    w.u32(0);
  }
  // The label in the packet must match the writer's, since the client picks its conversions from
  // it.
  return RawServer::packet(header, 1, kBigEndianEbcdic, w.body());
}

TEST(RpcClientReply, RepliesOfAForeignServerAreConvertedOnReceipt) {
  RawServer server(foreignAnswer);
  // Declared after the server, so the binding is released before the server it points to goes
  // away.
  BindingGuard b{server.bind()};
  uint32_t handle = 0, status = 99;
  EXPECT_EQ(zpaxns1c::ZPA_CreateExportRequest_V610(b.handle, rpcsample::createParams(true),
                                                   rpcsample::listV610(), &handle, &status),
            0u);
  // No byte repeats, so a missed swap would show as 0xD0C0B0A0.
  EXPECT_EQ(handle, 0xA0B0C0D0u);
  EXPECT_EQ(status, 0u);

  std::vector<unsigned char> rows = rpcsample::rows();
  EXPECT_EQ(zpaxns1c::ZPA_SendData(b.handle, rpcsample::sendBuff(rows, 1, false), &status), 0x01020304u);
  EXPECT_EQ(status, 0x0A0B0C0Du);
  EXPECT_EQ(zpaxns1c::ZPA_DestroyExportRequest(b.handle, 1, &status), 0x01020304u);

  uint16_t level = 0;
  uint32_t v1 = 0, v2 = 0, v3 = 0;
  // The name goes out as well as in: its length limits what the reply may carry. These 11
  // characters leave room for the 6 of "SRV[1]"; a shorter name would end in the fault tested
  // further down.
  ZPA_VarChar name = ZPA_VarChar::of("longer name");
  EXPECT_EQ(zpaxns1c::ZPA_QueryServerInfo_V610(b.handle, &level, &v1, &v2, &v3, &name, &status), 0u);
  EXPECT_EQ(level, 610u);
  EXPECT_EQ(v1, 0x11223344u);
  EXPECT_EQ(v2, 2u);
  EXPECT_EQ(v3, 3u);
  EXPECT_EQ(name, ZPA_VarChar::of("SRV[1]")) << "EBCDIC characters arrive as ASCII";

  EXPECT_EQ(ZPA_PostStatus(b.handle, 1, 0, 0, 0, 0, 0, 0, 0, ZPA_VarChar::none(), &status), 0x01020304u);
  EXPECT_EQ(status, 0x0A0B0C0Du);
}

struct BadReply {
  const char* name;
  uint32_t expected;
  // Gets the request's header, because a reply has to echo parts of it before a single field can
  // be spoiled on purpose.
  std::function<Bytes(const Bytes& header)> build;
};

// A well-formed reply labelled with the local representation, so the only defect in a case is the
// one it adds itself.
Bytes withBody(const Bytes& header, const Bytes& body) {
  return RawServer::packet(header, 1, XQRR1_LocalDrep(), body);
}

TEST(RpcClientReply, RepliesThatDoNotFitAreFaultsNotTrusted) {
  // A destroy reply is 8 bytes, status and result. A body of the wrong size under a good header
  // gives 0x1C000007, while a header that does not fit the call gives a runtime status.
  const BadReply cases[] = {
      {"short destroy reply", 0x1C000007,
       [](const Bytes& h) {
         return withBody(h, {0, 0, 0, 0});
       }},
      {"empty destroy reply", 0x1C000007, [](const Bytes& h) { return withBody(h, {}); }},
      {"another call's reply", XQR_S_PROTOCOL,
       [](const Bytes& h) {
         Bytes out = withBody(h, Bytes(8, 0));
         // Flipping one bit makes the field differ from the request's whatever number the runtime
         // chose.
         out[15] ^= 1;
         return out;
       }},
      {"another operation's reply", XQR_S_PROTOCOL,
       [](const Bytes& h) {
         Bytes out = withBody(h, Bytes(8, 0));
         out[37] ^= 1;
         return out;
       }},
      {"another operation's fault", XQR_S_PROTOCOL,
       [](const Bytes& h) {
         // The 0x1C000007 carried here must not surface: the operation is compared before the
         // fault is believed, so XQR_S_PROTOCOL is expected.
         Bytes out = RawServer::replyHeader(h, 2, 1, 0, 0x1C000007);
         out[37] ^= 1;
         return out;
       }},
      {"a request instead of a reply", XQR_S_PROTOCOL,
       [](const Bytes& h) {
         Bytes out = withBody(h, Bytes(8, 0));
         out[5] = 0;
         return out;
       }},
      {"body shorter than its header says", XQR_S_PROTOCOL,
       [](const Bytes& h) {
         Bytes out = withBody(h, Bytes(8, 0));
         RawServer::put32(out, 40, 100);
         return out;
       }},
      {"body beyond the runtime's limit", XQR_S_TOO_LONG,
       [](const Bytes& h) {
         Bytes out = withBody(h, Bytes(8, 0));
         // The same 8 bytes follow as in the case above, but the claimed size alone is over the
         // limit and has its own status.
         RawServer::put32(out, 40, 0xFFFFFFF0);
         return out;
       }},
      {"header cut short", XQR_S_PROTOCOL, [](const Bytes& h) { return Bytes(h.begin(), h.begin() + 20); }},
      {"the fault it carries", 0x1C010002,
       [](const Bytes& h) { return RawServer::replyHeader(h, 2, 1, 0, 0x1C010002); }},
  };
  for (const auto& c : cases) {
    // The handler keeps a reference to the current case, which holds because the server ends with
    // the loop pass.
    RawServer server([&](const Bytes& h, const Bytes&) { return c.build(h); });
    BindingGuard b{server.bind()};
    uint32_t status = 0;
    try {
      zpaxns1c::ZPA_DestroyExportRequest(b.handle, 1, &status);
      // Reached only if the stub returned normally, so a reply that is silently accepted fails the
      // case.
      ADD_FAILURE() << c.name << ": no fault raised";
    } catch (const FRM1_Raised& f) {
      EXPECT_EQ(f.status, c.expected) << c.name;
    }
  }
}

TEST(RpcClientReply, QueryReplyNameBeyondTheSentMaximumOrMalformedIsRefused) {
  struct NameCase {
    const char* name;
    std::function<void(zparpc::WireWriter&)> writeName;
  };
  // The caller sends "abc", so at most three characters may come back. "abcd" is well formed and
  // refused only for its length; the other two are malformed in themselves.
  const NameCase cases[] = {
      {"longer than sent", [](zparpc::WireWriter& w) { zparpc::writeVarChar(w, ZPA_VarChar::of("abcd")); }},
      {"count above maximum",
       [](zparpc::WireWriter& w) {
         // The count of 3 agrees with the bytes that follow ('a', 'b' and the NUL) but exceeds the
         // maximum of 2.
         w.u16(2);
         w.i32(2);
         w.u16(3);
         w.chars("ab", 2);
         w.bytes("", 1);
       }},
      {"no NUL",
       [](zparpc::WireWriter& w) {
         // Three bytes are announced and three are sent, but the last one is 'c' where the NUL
         // belongs.
         w.u16(3);
         w.i32(2);
         w.u16(3);
         w.chars("abc", 3);
       }},
  };
  for (const auto& c : cases) {
    RawServer server([&](const Bytes& h, const Bytes&) {
      zparpc::WireWriter w;
      w.u16(610);
      w.u32(0);
      w.u32(0);
      w.u32(0);
      c.writeName(w);
      w.u32(0);
      w.u32(0);
      return withBody(h, w.body());
    });
    BindingGuard b{server.bind()};
    uint16_t level = 0;
    uint32_t v1, v2, v3, status = 0;
    ZPA_VarChar name = ZPA_VarChar::of("abc");
    try {
      zpaxns1c::ZPA_QueryServerInfo_V610(b.handle, &level, &v1, &v2, &v3, &name, &status);
      ADD_FAILURE() << c.name << ": no fault raised";
    } catch (const FRM1_Raised& f) {
      EXPECT_EQ(f.status, 0x1C000007u) << c.name;
    }
    // The level 610 stands before the name in the reply, so a stub that stored its outputs while
    // still reading would have left 610 here.
    EXPECT_EQ(level, 0u) << c.name << ": nothing is handed out of a refused reply";
  }
}

}  // namespace
