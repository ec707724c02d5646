// Body layouts pinned byte by byte: counted strings, property-list elements (alignment
// from the body start), the create, SendData, destroy, query and post bodies.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "server/rpc/zpamarshal.h"
#include "tests/server/rpc/rpc_payloads.h"

namespace {

using Bytes = std::vector<unsigned char>;
using zparpc::WireWriter;

// Little-endian placement helpers, independent of the writer's alignment logic.
struct Layout {
  Bytes b;
  explicit Layout(size_t n) : b(n, 0) {}
  void u16(size_t at, uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
  }
  void u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
  }
  void text(size_t at, const char* s, size_t n) { std::memcpy(&b[at], s, n); }
  // An empty (length 0) counted string at a multiple of 4: 11 bytes.
  void emptyVarChar(size_t at) {
    u16(at, 1);
    u32(at + 4, 0);
    u16(at + 8, 1);
    b[at + 10] = 0;
  }
};

TEST(RpcGolden, VarCharForms) {
  WireWriter w(1);
  zparpc::writeVarChar(w, ZPA_VarChar::of("abc"));
  EXPECT_EQ(w.body(), (Bytes{0x04, 0, 0, 0, 3, 0, 0, 0, 4, 0, 'a', 'b', 'c', 0}));
  zparpc::writeVarChar(w, ZPA_VarChar::of(""));  // starts at 14: length at 16, no gap
  Bytes tail(w.body().begin() + 14, w.body().end());
  EXPECT_EQ(tail, (Bytes{1, 0, 0, 0, 0, 0, 1, 0, 0}));

  WireWriter none(1);
  zparpc::writeVarChar(none, ZPA_VarChar::none());
  EXPECT_EQ(none.body(), (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));

  // An odd length leaves a one-byte gap before the next u16.
  WireWriter odd(1);
  zparpc::writeVarChar(odd, ZPA_VarChar::of("ab"));  // 13 bytes
  odd.u16(0x7777);
  EXPECT_EQ(odd.size(), 16u);
  EXPECT_EQ(odd.body()[13], 0);
  EXPECT_EQ(odd.body()[14], 0x77);

  // A big-endian EBCDIC writer.
  WireWriter foreign(0x10);
  zparpc::writeVarChar(foreign, ZPA_VarChar::of("abc"));
  EXPECT_EQ(foreign.body(), (Bytes{0, 4, 0, 0, 0, 0, 0, 3, 0, 4, 0x81, 0x82, 0x83, 0}));
}

TEST(RpcGolden, ForeignWriterSwapsEveryIntegerAndTranslatesEveryName) {
  // A big-endian EBCDIC sender's V101 list of one element at body offset 0.
  ZPA_PropertyList_V101 l;
  l.elements.resize(1);
  l.elements[0].dsDataType = 0x0102;
  l.elements[0].length = 0x0304;
  l.elements[0].scale = 0x0506;
  l.elements[0].precision = 0x0708;
  rpcsample::setName(l.elements[0].propertyName, 64, l.elements[0].propertyNameLength, "Ab1");
  WireWriter w(0x10);
  zparpc::writePropertyList(w, l);
  Bytes x(10 + 84, 0);
  const Bytes head = {0x00, 0x01, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  std::copy(head.begin(), head.end(), x.begin());
  const Bytes element = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0,    0,    0,   0,
                         0,    0,    0,    0,    0,    0,    0x00, 0x03, 0xC1, 0x82, 0xF1};
  std::copy(element.begin(), element.end(), x.begin() + 10);
  EXPECT_EQ(w.body(), x);

  // And the post body of such a sender, ending in its text.
  WireWriter post(0x10);
  post.u32(0x01020304);
  post.u32(0);
  post.u32(0);
  post.u16(0x0A0B);
  post.u16(0);
  post.u32(0);
  post.u32(0);
  post.u32(0);
  zparpc::writeVarChar(post, ZPA_VarChar::of("ok"));
  Bytes px(41, 0);
  const Bytes front = {0x01, 0x02, 0x03, 0x04};
  std::copy(front.begin(), front.end(), px.begin());
  px[12] = 0x0A;
  px[13] = 0x0B;
  const Bytes text = {0x00, 0x03, 0, 0, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x96, 0x92, 0x00};
  std::copy(text.begin(), text.end(), px.begin() + 28);
  EXPECT_EQ(post.body(), px);
}

TEST(RpcGolden, PropertyElementsAlignFromTheBodyStart) {
  // V101 list at body offset 0: max@0, lastIndex@4, count@8, elements from 10.
  ZPA_PropertyList_V101 l;
  l.elements.resize(2);
  for (int i = 0; i < 2; ++i) {
    l.elements[i].dsDataType = static_cast<uint16_t>(0x101 + i);
    l.elements[i].length = static_cast<uint16_t>(0x202 + i);
    l.elements[i].scale = 3;
    l.elements[i].precision = 4;
    rpcsample::setName(l.elements[i].propertyName, 64, l.elements[i].propertyNameLength, "nm");
  }
  WireWriter w(1);
  zparpc::writePropertyList(w, l);
  Layout x(10 + 2 * 84);
  x.u16(0, 2);
  x.u32(4, 1);
  x.u16(8, 2);
  for (int i = 0; i < 2; ++i) {
    size_t e = 10 + 84 * i;  // 2 mod 4
    x.u16(e, static_cast<uint16_t>(0x101 + i));
    x.u16(e + 2, static_cast<uint16_t>(0x202 + i));
    x.u16(e + 4, 3);
    x.u16(e + 6, 4);
    // e+8..e+9 gap, reserved words at e+10 and e+14 stay 0
    x.u16(e + 18, 2);
    x.text(e + 20, "nm", 2);
  }
  EXPECT_EQ(w.body(), x.b);

  // The same list one byte later: the gap moves, the elements still start at 2 mod 4.
  WireWriter shifted(1);
  shifted.bytes("Z", 1);
  zparpc::writePropertyList(shifted, l);
  ASSERT_EQ(shifted.size(), 10u + 2 * 84);
  EXPECT_EQ(shifted.body()[2], 2);
  EXPECT_EQ(shifted.body()[8], 2);

  // V610 element: names at e+22 and e+86, lengths at e+18 and e+20; 96 bytes.
  ZPA_PropertyList_V610 v = rpcsample::listV610();
  WireWriter w6(1);
  zparpc::writePropertyList(w6, v);
  ASSERT_EQ(w6.size(), 10u + 2 * 96);
  const size_t e = 10 + 96;  // second element
  EXPECT_EQ(w6.body()[e], 480 & 0xFF);
  EXPECT_EQ(w6.body()[e + 18], 10);  // "Free_Space"
  EXPECT_EQ(w6.body()[e + 20], 4);   // "FREE"
  EXPECT_EQ(std::memcmp(&w6.body()[e + 22], "Free_Space", 10), 0);
  EXPECT_EQ(std::memcmp(&w6.body()[e + 86], "FREE", 4), 0);

  // V100 element: 38 bytes, no gap.
  WireWriter w1(1);
  zparpc::writePropertyList(w1, rpcsample::listV100());
  ASSERT_EQ(w1.size(), 10u + 2 * 38);
  EXPECT_EQ(w1.body()[10 + 38 + 4], 32);  // second name length
  EXPECT_EQ(w1.body()[10 + 38 + 6], 'P');

  // lastIndex -1: no elements.
  WireWriter empty(1);
  zparpc::writePropertyList(empty, ZPA_PropertyList_V100{});
  EXPECT_EQ(empty.body(), (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
}

TEST(RpcGolden, CreateBodyWithEmptyStringsAndOneV100Element) {
  ZPA_CreateParams p;
  p.clientHandle = 0x01020304;
  p.type = 2;
  p.format = 5;
  p.options = 6;
  p.flags = 7;
  p.rsrv1 = 8;
  p.rsrv2 = 9;
  p.numColumns = 1;
  p.rowSize = 4;
  for (ZPA_VarChar* v :
       {&p.originnode, &p.ipNotifySock, &p.snaNotifySock, &p.applName, &p.objectName, &p.rsrvString})
    *v = ZPA_VarChar::of("");
  for (auto& r : p.route) r = ZPA_VarChar::of("");
  ZPA_PropertyList_V100 l;
  l.elements.resize(1);
  l.elements[0].dsDataType = 496;
  l.elements[0].length = 4;
  rpcsample::setName(l.elements[0].propertyName, 32, l.elements[0].propertyNameLength, "X");

  WireWriter w(1);
  zparpc::writeCreateHead(w, p, false);
  zparpc::writePropertyList(w, l);
  zparpc::writeVarChar(w, p.rsrvString);

  Layout x(239);
  x.u32(0, 0x01020304);
  x.u16(4, 2);
  x.u16(6, 5);
  x.u32(8, 6);
  x.u32(12, 7);
  x.u16(16, 8);
  x.u16(18, 9);
  x.u16(20, 1);
  x.u16(22, 4);
  for (int i = 0; i < 13; ++i) x.emptyVarChar(24 + 12 * i);  // 5 names and 8 routes
  x.u16(180, 1);                                             // list maximum
  x.u32(184, 0);                                             // lastIndex
  x.u16(188, 1);                                             // count
  x.u16(190, 496);
  x.u16(192, 4);
  x.u16(194, 1);
  x.text(196, "X", 1);
  x.emptyVarChar(228);  // rsrvString
  EXPECT_EQ(w.body(), x.b);
}

TEST(RpcGolden, OriginNodeInACreateBody) {
  ZPA_CreateParams p = rpcsample::createParams(true);
  WireWriter w(1);
  zparpc::writeCreateHead(w, p, true);
  const Bytes& b = w.body();
  EXPECT_EQ(b[24], 3);  // maximum
  EXPECT_EQ(b[26], 0);  // gap
  EXPECT_EQ(b[27], 0);
  EXPECT_EQ(b[28], 2);  // length
  EXPECT_EQ(b[32], 3);  // count
  EXPECT_EQ(std::memcmp(&b[34], "n1\0", 3), 0);
  EXPECT_EQ(b[38], p.ipNotifySock.length + 1) << "the next string starts at 38";
}

TEST(RpcGolden, SendBuffDestroyQueryAndPostBodies) {
  std::vector<unsigned char> data = {0xAA, 0xBB, 0xCC};
  ZPA_SendBuff sb;
  sb.bufferFlags = ZPA_SENDBUFF_LAST;
  sb.requestHandle = 0x11;
  sb.rowCount = 1;
  sb.lastByte = 2;
  sb.maxByte = 2;
  sb.data = data.data();
  WireWriter w(1);
  zparpc::writeSendBuff(w, sb);
  Layout x(57);
  x.u16(0, 3);
  x.u32(4 + 4 * 5, ZPA_SENDBUFF_LAST);
  x.u32(4 + 4 * 8, 0x11);
  x.u32(4 + 4 * 9, 1);
  x.u32(4 + 4 * 10, 2);
  x.u32(4 + 4 * 11, 2);
  x.u16(52, 3);
  x.b[54] = 0xAA;
  x.b[55] = 0xBB;
  x.b[56] = 0xCC;
  EXPECT_EQ(w.body(), x.b);

  WireWriter empty(1);
  zparpc::writeSendBuff(empty, rpcsample::emptyLastBuff(9));
  ASSERT_EQ(empty.size(), 54u);
  EXPECT_EQ(empty.body()[0], 0);
  EXPECT_EQ(empty.body()[52], 0);

  // An oversized or inconsistent buffer is refused before anything is sent.
  sb.maxByte = 1;
  WireWriter bad(1);
  EXPECT_THROW(zparpc::writeSendBuff(bad, sb), FRM1_Raised);

  // ZPA_PostStatus as the server sends it ends at 38.
  WireWriter post(1);
  post.u32(0xA1);
  post.u32(0);
  post.u32(0);
  post.u16(0);
  post.u16(0);
  post.u32(0);
  post.u32(0);
  post.u32(0);
  zparpc::writeVarChar(post, ZPA_VarChar::none());
  ASSERT_EQ(post.size(), 38u);
  Layout px(38);
  px.u32(0, 0xA1);
  px.u32(32, 0xFFFFFFFF);
  EXPECT_EQ(post.body(), px.b);

  // Operation 3's request with an empty name is 11 bytes.
  WireWriter q(1);
  zparpc::writeVarChar(q, ZPA_VarChar::of(""));
  EXPECT_EQ(q.size(), 11u);
}

TEST(RpcGolden, QueryReplyLayout) {
  WireWriter w(1);
  w.u16(610);
  w.u32(1);
  w.u32(2);
  w.u32(3);
  zparpc::writeVarChar(w, ZPA_VarChar::of("srv"));
  w.u32(0);
  w.u32(0);
  Layout x(40);
  x.u16(0, 610);
  x.u32(4, 1);
  x.u32(8, 2);
  x.u32(12, 3);
  x.u16(16, 4);
  x.u32(20, 3);
  x.u16(24, 4);
  x.text(26, "srv", 4);
  // status a4 at 32, result at 36
  EXPECT_EQ(w.body(), x.b);
}

}  // namespace
