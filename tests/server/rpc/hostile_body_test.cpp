// Hostile and malformed bodies: each ends its call with exactly 0x1C000007 before any
// manager runs, and the server keeps serving. Unknown operations give exactly 0x1C010002.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "server/rpc/zpamarshal.h"
#include "server/rpc/zpastub.h"
#include "tests/platform/xqr/xqr_listener.h"
#include "tests/server/rpc/rpc_payloads.h"
#include "tests/server/rpc/rpc_recorder.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Patches two bytes in host byte order, which fits the local representation that send() declares.
// There is no bounds check, so at and at + 1 must lie inside the body, and a body layout change
// moves the offsets passed here.
void put16(Bytes& b, size_t at, uint16_t v) {
  std::memcpy(&b[at], &v, 2);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  std::memcpy(&b[at], &v, 4);
}

// A create body with empty strings and one element: the list starts at 180 (192 with a
// table name), its element 10 bytes later.
Bytes createBody(uint32_t op) {
  // Empty strings keep the offsets predictable. Each takes 11 bytes plus one byte of gap, so after
  // the 24 fixed bytes thirteen of them fill 24 to 180. Any text put in here would shift the
  // offsets that the table below patches.
  ZPA_CreateParams p;
  for (ZPA_VarChar* v : {&p.originnode, &p.ipNotifySock, &p.snaNotifySock, &p.applName, &p.objectName,
                         &p.tableName, &p.rsrvString})
    *v = ZPA_VarChar::of("");
  for (auto& r : p.route) r = ZPA_VarChar::of("");
  p.type = 2;
  zparpc::WireWriter w;
  // Only operation 5 carries the table name, a fourteenth string whose 12 bytes move its list from
  // 180 to 192.
  zparpc::writeCreateHead(w, p, op == 5);
  if (op == 0) {
    ZPA_PropertyList_V100 l;
    l.elements.resize(1);
    zparpc::writePropertyList(w, l);
  } else if (op == 4) {
    ZPA_PropertyList_V101 l;
    l.elements.resize(1);
    zparpc::writePropertyList(w, l);
  } else {
    ZPA_PropertyList_V610 l;
    l.elements.resize(1);
    zparpc::writePropertyList(w, l);
  }
  zparpc::writeVarChar(w, p.rsrvString);
  return w.body();
}

// 3 data bytes: maximum@0, rowCount@40, lastByte@44, maxByte@48, count@52, data@54.
Bytes sendBody() {
  Bytes data = {1, 2, 3};
  ZPA_SendBuff b;
  b.requestHandle = 5;
  b.rowCount = 1;
  // Both are indexes of a last byte, not sizes: 3 data bytes give 2, while the array's own maximum
  // and count are 3.
  b.lastByte = b.maxByte = 2;
  b.data = data.data();
  zparpc::WireWriter w;
  zparpc::writeSendBuff(w, b);
  return w.body();
}

// The fixed part is 12 + 4 + 12 = 28 bytes. The text follows with its maximum at 28, length at 32,
// count at 36 and "ok" at 38, so its NUL is byte 40, the last of 41.
Bytes postBody() {
  zparpc::WireWriter w;
  for (int i = 0; i < 3; ++i) w.u32(1);
  w.u16(1);
  w.u16(1);
  for (int i = 0; i < 3; ++i) w.u32(1);
  zparpc::writeVarChar(w, ZPA_VarChar::of("ok"));
  return w.body();
}

// One table row: callback picks the interface, op the operation number in it, and body builds the
// bytes anew when the row is sent.
struct Hostile {
  const char* name;
  bool callback;
  uint32_t op;
  std::function<Bytes()> body;
};

// Takes the body by value, so a row can edit a fresh builder result and return it in one
// expression.
Bytes with(Bytes b, const std::function<void(Bytes&)>& change) {
  change(b);
  return b;
}

// Offsets used below: the first string has its maximum at 24, length at 28, count at 32 and NUL at
// 34. The V100 and V101 lists have their maximum at 180, lastIndex at 184, count at 188 and
// element at 190, with the name length at 194 for V100 and 190 + 18 = 208 for V101. For V610 the
// list is 12 bytes later: lastIndex at 196, element at 202, name lengths at 220 and 222.
const Hostile kHostile[] = {
    {"empty create", false, 0, [] { return Bytes{}; }},
    {"create cut after the fixed part", false, 0,
     [] {
       auto b = createBody(0);
       // Keeps the fixed fields whole, so reading fails at the maximum of the first string.
       b.resize(24);
       return b;
     }},
    {"create cut inside the last string", false, 0,
     [] {
       auto b = createBody(0);
       // Drops just the NUL of rsrvString, the final byte of the body.
       b.pop_back();
       return b;
     }},
    {"varchar count above maximum", false, 0,
     [] { return with(createBody(0), [](Bytes& b) { put16(b, 32, 2); }); }},
    {"varchar length disagrees with count", false, 0,
     [] { return with(createBody(0), [](Bytes& b) { put32(b, 28, 3); }); }},
    {"varchar without its NUL", false, 0, [] { return with(createBody(0), [](Bytes& b) { b[34] = 'x'; }); }},
    {"varchar length -1 with a count", false, 0,
     [] { return with(createBody(0), [](Bytes& b) { put32(b, 28, 0xFFFFFFFF); }); }},
    {"varchar length below -1", false, 0,
     [] {
       return with(createBody(0), [](Bytes& b) {
         // This is -16 as a signed length. The count becomes 0 as in a valid absent string, which
         // leaves the length as the only wrong field.
         put32(b, 28, 0xFFFFFFF0);
         put16(b, 32, 0);
       });
     }},
    {"varchar count beyond the body", false, 0,
     [] {
       return with(createBody(0), [](Bytes& b) {
         // The three fields agree with each other (65534 + 1 = 65535, within the maximum), so only
         // a check against the bytes left in the body can refuse them.
         put16(b, 24, 0xFFFF);
         put32(b, 28, 0xFFFE);
         put16(b, 32, 0xFFFF);
       });
     }},
    {"list lastIndex disagrees with count", false, 0,
     [] { return with(createBody(0), [](Bytes& b) { put32(b, 184, 1); }); }},
    {"list count above maximum", false, 0,
     [] {
       return with(createBody(0), [](Bytes& b) {
         // lastIndex 1 and count 2 agree, but the maximum at 180 is still 1.
         put32(b, 184, 1);
         put16(b, 188, 2);
       });
     }},
    {"list count beyond the body", false, 0,
     [] {
       return with(createBody(0), [](Bytes& b) {
         // Consistent fields again: 100 elements of 38 bytes would need 3800 bytes, far more than
         // the body holds.
         put16(b, 180, 100);
         put32(b, 184, 99);
         put16(b, 188, 100);
       });
     }},
    {"list lastIndex below -1", false, 0,
     [] { return with(createBody(0), [](Bytes& b) { put32(b, 184, 0xFFFFFFFE); }); }},
    // lastIndex + 1 must not be computed in 32-bit signed arithmetic.
    {"V100 list lastIndex at the top of the range", false, 0,
     [] { return with(createBody(0), [](Bytes& b) { put32(b, 184, 0x7FFFFFFF); }); }},
    {"V101 list lastIndex at the top of the range", false, 4,
     [] { return with(createBody(4), [](Bytes& b) { put32(b, 184, 0x7FFFFFFF); }); }},
    {"V610 list lastIndex at the top of the range", false, 5,
     [] { return with(createBody(5), [](Bytes& b) { put32(b, 196, 0x7FFFFFFF); }); }},
    {"V610 list lastIndex at the bottom of the range", false, 5,
     [] { return with(createBody(5), [](Bytes& b) { put32(b, 196, 0x80000000); }); }},
    {"V100 name longer than 32", false, 0,
     [] { return with(createBody(0), [](Bytes& b) { put16(b, 194, 33); }); }},
    {"V101 name longer than 64", false, 4,
     [] { return with(createBody(4), [](Bytes& b) { put16(b, 208, 65); }); }},
    {"V610 property name longer than 64", false, 5,
     [] { return with(createBody(5), [](Bytes& b) { put16(b, 220, 65); }); }},
    {"V610 column name longer than 10", false, 5,
     [] { return with(createBody(5), [](Bytes& b) { put16(b, 222, 11); }); }},
    {"V610 body without its table name", false, 5, [] { return createBody(4); }},
    {"sendbuff short body", false, 1,
     [] {
       auto b = sendBody();
       b.resize(10);
       return b;
     }},
    {"sendbuff lastByte disagrees with count", false, 1,
     [] { return with(sendBody(), [](Bytes& b) { put32(b, 44, 5); }); }},
    {"sendbuff maxByte disagrees with maximum", false, 1,
     [] { return with(sendBody(), [](Bytes& b) { put32(b, 48, 9); }); }},
    {"sendbuff maxByte wraps to a zero maximum", false, 1,
     [] { return with(sendBody(), [](Bytes& b) { put32(b, 48, 0xFFFFFFFF); }); }},
    {"sendbuff count above maximum", false, 1,
     [] {
       return with(sendBody(), [](Bytes& b) {
         // lastByte moves along with the count so that the two still agree, while the maximum
         // stays 3.
         put16(b, 52, 4);
         put32(b, 44, 3);
       });
     }},
    {"sendbuff count beyond the body", false, 1,
     [] {
       return with(sendBody(), [](Bytes& b) {
         // All four fields describe 100 bytes consistently, but only 3 follow.
         put16(b, 0, 100);
         put32(b, 48, 99);
         put16(b, 52, 100);
         put32(b, 44, 99);
       });
     }},
    {"destroy body of 3 bytes", false, 2,
     [] {
       return Bytes{1, 2, 3};
     }},
    {"query name longer than its bytes", false, 3,
     [] {
       Bytes b(11, 0);
       // The fields describe a 1000-character name plus NUL, yet a single byte remains after the
       // count at 8.
       put16(b, 0, 1001);
       put32(b, 4, 1000);
       put16(b, 8, 1001);
       return b;
     }},
    {"query without a body", false, 3, [] { return Bytes{}; }},
    {"post cut inside the fixed part", true, 0,
     [] {
       auto b = postBody();
       // The 30 bytes left end just after the text's maximum, so its length at 32 cannot be read.
       b.resize(30);
       return b;
     }},
    {"post text without its NUL", true, 0,
     [] {
       auto b = postBody();
       // Overwrites the NUL at 40; length and count stay correct.
       b.back() = 'k';
       return b;
     }},
};

// The members are built before SetUp() runs, and binding is declared after listener because it is
// made from it; on teardown the binding goes first.
class RpcHostileBody : public ::testing::Test {
 protected:
  void SetUp() override { registerRecordingInterfaces(); }
  // Sends raw bytes past the client stubs, which would refuse to write many of these bodies, and
  // returns the call's status instead of raising it.
  uint32_t send(bool callback, uint32_t op, const Bytes& body) {
    unsigned char* reply = nullptr;
    uint32_t len = 0, drep = 0, st = 0;
    XQRR1_SarWithDrep(binding.handle, callback ? &ZPA_EXPORT_CALLBACK_v100_if : &zpaxns1_v100_if, op,
                      XQRR1_LocalDrep(), body.data(), static_cast<uint32_t>(body.size()), &reply, &len, &drep,
                      &st);
    rpc__free(reply);
    return st;
  }
  LoopbackListener listener;
  BindingGuard binding{listener.bind()};
};

TEST_F(RpcHostileBody, EveryHostileBodyFaultsWithoutReachingTheManager) {
  // The rows share one listener and binding, so a fault that stopped the server would also fail
  // the rows after it.
  for (const auto& h : kHostile) EXPECT_EQ(send(h.callback, h.op, h.body()), 0x1C000007u) << h.name;
  EXPECT_EQ(Recorder::get().callCount(), 0);
  // The unmodified bodies are accepted, so each case failed for its one change.
  EXPECT_EQ(send(false, 0, createBody(0)), 0u);
  EXPECT_EQ(send(false, 4, createBody(4)), 0u);
  EXPECT_EQ(send(false, 5, createBody(5)), 0u);
  EXPECT_EQ(send(false, 1, sendBody()), 0u);
  EXPECT_EQ(send(true, 0, postBody()), 0u);
  // Five accepted bodies give five calls, which also shows that the recorder counts and that the
  // zero above means something.
  EXPECT_EQ(Recorder::get().callCount(), 5);
}

TEST_F(RpcHostileBody, UnknownOperationsFaultExactlyAndTheServerSurvives) {
  // Operations 0 to 5 exist here and only 0 on the callback interface, so 6 and 1 are the first
  // numbers past each end.
  EXPECT_EQ(send(false, 6, Bytes{}), 0x1C010002u);
  EXPECT_EQ(send(true, 1, postBody()), 0x1C010002u);
  try {
    zparpc::WireWriter w;
    // callOperation reports a fault by throwing FRM1_Raised, where send() returns the status.
    zparpc::callOperation(binding.handle, zpaxns1_v100_if, 9, w);
    FAIL() << "no fault raised";
  } catch (const FRM1_Raised& f) {
    EXPECT_EQ(f.status, 0x1C010002u);
  }
  // Starts at 1 so that the 0 expected below must come from the reply.
  uint32_t st = 1;
  EXPECT_EQ(zpaxns1c::ZPA_DestroyExportRequest(binding.handle, 3, &st), 0u);
  EXPECT_EQ(st, 0u);
}

TEST_F(RpcHostileBody, ClientStubRaisesTheServersFault) {
  ZPA_PropertyList_V100 tooLong;
  tooLong.elements.resize(1);
  // A V100 name holds at most 32 bytes, so the writer raises at 40 and the recorder sees no call.
  tooLong.elements[0].propertyNameLength = 40;  // refused before sending
  uint32_t handle = 0, st = 0;
  try {
    zpaxns1c::ZPA_CreateExportRequest(binding.handle, rpcsample::createParams(false), tooLong, &handle, &st);
    FAIL() << "no fault raised";
  } catch (const FRM1_Raised& f) {
    EXPECT_EQ(f.status, 0x1C000007u);
  }
  EXPECT_EQ(Recorder::get().callCount(), 0);
}

// A query manager that answers a longer name than it was sent.
uint32_t longerName(rpc__handle_t, uint16_t* level, uint32_t*, uint32_t*, uint32_t*, ZPA_VarChar* name,
                    uint32_t* status) {
  *level = 610;
  *name = ZPA_VarChar::of(name->chars + "-and-more");
  *status = 0;
  return 0;
}

TEST(RpcQueryReply, ANameLongerThanSentIsRefusedByTheClient) {
  zpaxns1_v100_mgr_epv_t managers = recordingManagers();
  // Only this entry differs from the recording managers; the request itself is valid and the reply
  // is what gets refused.
  managers.ZPA_QueryServerInfo_V610 = longerName;
  uint32_t st = 1;
  rpc__register_mgr(&uuid__nil, &zpaxns1_v100_if, zpaxns1_v100_server_epv(), &managers, &st);
  ASSERT_EQ(st, 0u);
  LoopbackListener listener;
  BindingGuard b{listener.bind()};
  uint16_t level = 0;
  uint32_t v1, v2, v3;
  // The name goes both ways. It is sent with room for 4 bytes including the NUL, and the answer
  // "srv-and-more" needs 13.
  ZPA_VarChar name = ZPA_VarChar::of("srv");
  try {
    zpaxns1c::ZPA_QueryServerInfo_V610(b.handle, &level, &v1, &v2, &v3, &name, &st);
    FAIL() << "no fault raised";
  } catch (const FRM1_Raised& f) {
    EXPECT_EQ(f.status, 0x1C000007u);
  }
  EXPECT_EQ(name, ZPA_VarChar::of("srv")) << "the caller's name is left as it was";
}

TEST(RpcCreateStatus, RefusedRequestAnswersStatusAsResultAndNoHandle) {
  registerRecordingInterfaces();
  LoopbackListener listener;
  BindingGuard b{listener.bind()};
  ZPA_CreateParams p = rpcsample::createParams(false);
  // Unlike a malformed body, an unacceptable type is answered in a normal reply: nothing is
  // thrown, and the refusal shows in the status and the result.
  p.type = 9;
  // Both start values differ from the expected answers, so an output left unwritten fails the
  // test.
  uint32_t handle = 1, st = 0;
  uint32_t result = zpaxns1c::ZPA_CreateExportRequest_V101(b.handle, p, rpcsample::listV101(), &handle, &st);
  EXPECT_EQ(st, 24u);
  EXPECT_EQ(result, 24u);
  EXPECT_EQ(handle, 0u);
}

}  // namespace
