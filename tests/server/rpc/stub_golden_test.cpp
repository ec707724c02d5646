// Every request body as the client stubs put it on the wire, and every reply body as the
// server stubs write it, pinned byte by byte (little-endian ASCII sender). Offsets are from
// the body start: a u16 starts at an even offset, a u32 at a multiple of 4, gaps are 0.
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "server/rpc/zpamarshal.h"
#include "server/rpc/zpaxnc1.h"
#include "server/rpc/zpaxns1.h"
#include "tests/platform/xqr/xqr_listener.h"
#include "tests/server/rpc/raw_server.h"
#include "tests/server/rpc/rpc_payloads.h"
#include "tests/server/rpc/rpc_recorder.h"
#include "tests/support/bytes.h"

namespace {

// Captures the request bodies that the client stubs send and answers each with an
// all-zero reply of its operation's size.
class Capture {
 public:
  // The handler runs for each request and keeps only the latest header and body, so a test must
  // read them after one stub call and before the next. It captures this, and shares the mutex with
  // last() and lastHeader().
  Capture()
      : server_([this](const Bytes& header, const Bytes& body) {
          std::lock_guard<std::mutex> g(mutex_);
          body_ = body;
          header_ = header;
          drep_ = RawServer::get32(header, 8);
          // The packet header is big-endian whatever the body's order, so the high byte of the
          // operation number comes first: 00 02 at 36 and 37 is operation 2.
          const auto op = static_cast<uint16_t>(header[36] << 8 | header[37]);
          // Operation 0 exists in both interfaces, so the number alone can't choose a reply. Byte
          // 19 is the last byte of the interface id's first word: 4a in 86 5f c1 4a for the export
          // interface, b3 in 86 5f c6 b3 for the call-back.
          const bool callback = header[19] == 0xB3;
          // Eight bytes hold status and result; twelve hold handle, status and result, as the
          // create operations 0, 4 and 5 answer. A reply of the wrong size would not match what
          // the client stub reads.
          Bytes reply(callback || op == 1 || op == 2 ? 8 : 12, 0);
          // A query reply can't be all zeros: its name needs a maximum and a count of 1 for the
          // terminator. The level 62 02 is 610; the name starts at 16 and its terminator is at 26,
          // so one gap byte puts status at 28 and result at 32, 36 bytes in all.
          if (!callback && op == 3)  // level, three values, name "" and status, result
            reply = fromHex(
                "62 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00");
          return RawServer::packet(header, 1, XQRR1_LocalDrep(), reply);
        }),
        binding_{server_.bind()} {}
  rpc__handle_t binding() const { return binding_.handle; }
  std::string last() {
    std::lock_guard<std::mutex> g(mutex_);
    // A failed label check does not stop the test, so the body dump is still returned and
    // compared. Before the first request the label is the initial 0.
    EXPECT_EQ(drep_, XQRR1_LocalDrep()) << "a body is labelled with its sender's label";
    return hexDump(body_);
  }
  // Returns a copy, so a test can blank the call id in it without touching the captured header.
  Bytes lastHeader() {
    std::lock_guard<std::mutex> g(mutex_);
    return header_;
  }

 private:
  std::mutex mutex_;
  Bytes body_;
  Bytes header_;
  uint32_t drep_ = 0;
  // Members are built in this order and destroyed in reverse. The server goes before the mutex and
  // buffers its handler uses, and binding_ comes after the server because it is made from it and
  // must be released first.
  RawServer server_;
  BindingGuard binding_;
};

// Strings of odd and even lengths, an empty and an absent one, so every gap rule shows:
// originnode@24 "n1", ipNotifySock@38 "ip:h[1]", snaNotifySock@54 "", applName@64 "A",
// objectName@76 "Obj", [tableName@90 "T"], route1 "D", route2 "", route3 absent (length
// -1), route4..route8 "".
ZPA_CreateParams goldenParams() {
  ZPA_CreateParams p;
  // Four different bytes show the byte order: 04 03 02 01 on the wire. The small numbers that
  // follow differ from their neighbours, so two swapped fields would change the dump.
  p.clientHandle = 0x01020304;
  p.type = 2;
  p.format = 5;
  p.options = 6;
  p.flags = 7;
  p.rsrv1 = 8;
  p.rsrv2 = 9;
  p.numColumns = 1;
  p.rowSize = 4;
  // A string goes out as a u16 maximum, a u32 length, a u16 count and the characters with their
  // terminator. "n1" gives 3, 2, 3 and three bytes; the maximum at 24 is followed by two gap bytes
  // so that the length falls on 28.
  p.originnode = ZPA_VarChar::of("n1");
  p.ipNotifySock = ZPA_VarChar::of("ip:h[1]");
  p.snaNotifySock = ZPA_VarChar::of("");
  p.applName = ZPA_VarChar::of("A");
  p.objectName = ZPA_VarChar::of("Obj");
  // Set for all three versions, but only the V610 body carries it; in the other two, route1
  // follows objectName directly at 90.
  p.tableName = ZPA_VarChar::of("T");
  p.route[0] = ZPA_VarChar::of("D");
  p.route[1] = ZPA_VarChar::of("");
  // An absent string has maximum 0, length ff ff ff ff, count 0 and no terminator, while an empty
  // one has maximum 1, length 0, count 1 and a terminator. It ends at 122, so route4 starts on an
  // offset that is not a multiple of 4 and needs no gap before its length.
  p.route[2] = ZPA_VarChar::none();
  for (int i = 3; i < 8; ++i) p.route[i] = ZPA_VarChar::of("");
  p.rsrvString = ZPA_VarChar::of("");
  return p;
}

// Operation 0: route8@168, list maximum@180, lastIndex@184, count@188, the V100 element
// @190 (type 496, length 4, name length 1, 32 name bytes "X"), rsrvString ""@228.
const char* const kCreateV100 =
    "04 03 02 01 02 00 05 00 06 00 00 00 07 00 00 00 "  // 0
    "08 00 09 00 01 00 04 00 03 00 00 00 02 00 00 00 "  // 16
    "03 00 6e 31 00 00 08 00 07 00 00 00 08 00 69 70 "  // 32
    "3a 68 5b 31 5d 00 01 00 00 00 00 00 01 00 00 00 "  // 48
    "02 00 00 00 01 00 00 00 02 00 41 00 04 00 00 00 "  // 64
    "03 00 00 00 04 00 4f 62 6a 00 02 00 01 00 00 00 "  // 80
    "02 00 44 00 01 00 00 00 00 00 00 00 01 00 00 00 "  // 96
    "00 00 00 00 ff ff ff ff 00 00 01 00 00 00 00 00 "  // 112
    "01 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 "  // 128
    "01 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 "  // 144
    "00 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 "  // 160
    "01 00 00 00 01 00 00 00 00 00 00 00 01 00 f0 01 "  // 176
    "04 00 01 00 58 00 00 00 00 00 00 00 00 00 00 00 "  // 192
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // 208
    "00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 ";    // 224

// Operation 4: the same head; the V101 element @190 (type 452, length 8, scale 2,
// precision 9, gap @198, reserved words @200 and @204, name length 2 @208, 64 name bytes
// "Nm" @210), rsrvString ""@274.
const char* const kCreateV101 =
    "04 03 02 01 02 00 05 00 06 00 00 00 07 00 00 00 "  // 0
    "08 00 09 00 01 00 04 00 03 00 00 00 02 00 00 00 "  // 16
    "03 00 6e 31 00 00 08 00 07 00 00 00 08 00 69 70 "  // 32
    "3a 68 5b 31 5d 00 01 00 00 00 00 00 01 00 00 00 "  // 48
    "02 00 00 00 01 00 00 00 02 00 41 00 04 00 00 00 "  // 64
    "03 00 00 00 04 00 4f 62 6a 00 02 00 01 00 00 00 "  // 80
    "02 00 44 00 01 00 00 00 00 00 00 00 01 00 00 00 "  // 96
    "00 00 00 00 ff ff ff ff 00 00 01 00 00 00 00 00 "  // 112
    "01 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 "  // 128
    "01 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 "  // 144
    "00 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 "  // 160
    "01 00 00 00 01 00 00 00 00 00 00 00 01 00 c4 01 "  // 176
    "08 00 02 00 09 00 00 00 00 00 00 00 00 00 00 00 "  // 192
    "02 00 4e 6d 00 00 00 00 00 00 00 00 00 00 00 00 "  // 208
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // 224
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // 240
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // 256
    "00 00 01 00 00 00 00 00 01 00 00 ";                // 272

// Operation 5: tableName "T"@90 pushes the routes on (route1@100 ... route8@180); the V610
// element @202 (type 448, length 10, scale 2, precision 9, gap @210, reserved @212 and
// @216, name lengths 2 @220 and 3 @222, "Nm" @224, "COL" @288), rsrvString ""@298.
const char* const kCreateV610 =
    "04 03 02 01 02 00 05 00 06 00 00 00 07 00 00 00 "  // 0
    "08 00 09 00 01 00 04 00 03 00 00 00 02 00 00 00 "  // 16
    "03 00 6e 31 00 00 08 00 07 00 00 00 08 00 69 70 "  // 32
    "3a 68 5b 31 5d 00 01 00 00 00 00 00 01 00 00 00 "  // 48
    "02 00 00 00 01 00 00 00 02 00 41 00 04 00 00 00 "  // 64
    "03 00 00 00 04 00 4f 62 6a 00 02 00 01 00 00 00 "  // 80
    "02 00 54 00 02 00 00 00 01 00 00 00 02 00 44 00 "  // 96
    "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "  // 112
    "ff ff ff ff 00 00 01 00 00 00 00 00 01 00 00 00 "  // 128
    "01 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 "  // 144
    "00 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 "  // 160
    "01 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 "  // 176
    "01 00 00 00 00 00 00 00 01 00 c0 01 0a 00 02 00 "  // 192
    "09 00 00 00 00 00 00 00 00 00 00 00 02 00 03 00 "  // 208
    "4e 6d 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // 224
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // 240
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // 256
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // 272
    "43 4f 4c 00 00 00 00 00 00 00 01 00 00 00 00 00 "  // 288
    "01 00 00 ";                                        // 304

TEST(RpcStubGolden, CreateRequestsOfAllThreeListVersions) {
  Capture c;
  uint32_t handle = 0, status = 0;

  ZPA_PropertyList_V100 l100;
  l100.elements.resize(1);
  l100.elements[0].dsDataType = 496;
  l100.elements[0].length = 4;
  // The 32 is the size of the name field, and setName also fills in the name length. The whole
  // field is sent whatever the length, so "X" is followed by 31 zero bytes.
  rpcsample::setName(l100.elements[0].propertyName, 32, l100.elements[0].propertyNameLength, "X");
  zpaxns1c::ZPA_CreateExportRequest(c.binding(), goldenParams(), l100, &handle, &status);
  // Both sides pass through hexDump, so the spacing and line breaks of the constant don't matter
  // and a mismatch is shown as readable bytes.
  EXPECT_EQ(c.last(), hexDump(fromHex(kCreateV100)));

  ZPA_PropertyList_V101 l101;
  // The new element is value-initialised, and the reserved words, which the test doesn't set, are
  // expected as zeros at 200 and 204.
  l101.elements.resize(1);
  l101.elements[0].dsDataType = 452;
  l101.elements[0].length = 8;
  l101.elements[0].scale = 2;
  l101.elements[0].precision = 9;
  rpcsample::setName(l101.elements[0].propertyName, 64, l101.elements[0].propertyNameLength, "Nm");
  zpaxns1c::ZPA_CreateExportRequest_V101(c.binding(), goldenParams(), l101, &handle, &status);
  EXPECT_EQ(c.last(), hexDump(fromHex(kCreateV101)));

  ZPA_PropertyList_V610 l610;
  l610.elements.resize(1);
  l610.elements[0].dsDataType = 448;
  l610.elements[0].length = 10;
  l610.elements[0].scale = 2;
  l610.elements[0].precision = 9;
  rpcsample::setName(l610.elements[0].propertyName, 64, l610.elements[0].propertyNameLength, "Nm");
  // The column name field is only 10 bytes, from 288 to 297. Both name lengths are sent before
  // either name, at 220 and 222.
  rpcsample::setName(l610.elements[0].columnName, 10, l610.elements[0].columnNameLength, "COL");
  zpaxns1c::ZPA_CreateExportRequest_V610(c.binding(), goldenParams(), l610, &handle, &status);
  EXPECT_EQ(c.last(), hexDump(fromHex(kCreateV610)));
}

TEST(RpcStubGolden, SendDataDestroyQueryAndPostRequests) {
  Capture c;
  uint32_t status = 0;

  Bytes data = {0xAA, 0xBB, 0xCC};
  ZPA_SendBuff b;
  b.bufferFlags = ZPA_SENDBUFF_LAST;
  b.requestHandle = 0x11223344;
  b.rowCount = 1;
  // lastByte and maxByte are the indexes of the last byte, not sizes: three bytes give 2, and the
  // array's maximum and count on the wire are 3.
  b.lastByte = 2;
  b.maxByte = 2;
  b.data = data.data();
  zpaxns1c::ZPA_SendData(c.binding(), b, &status);
  EXPECT_EQ(c.last(), hexDump(fromHex("03 00 00 00 "                          // maximum, gap
                                      "00 00 00 00 00 00 00 00 00 00 00 00 "  // reserved0-2
                                      "00 00 00 00 00 00 00 00 00 00 00 80 "  // reserved3-4, flags
                                      "00 00 00 00 00 00 00 00 44 33 22 11 "  // reserved6-7, handle
                                      "01 00 00 00 02 00 00 00 02 00 00 00 "  // rows, lastByte, maxByte
                                      "03 00 aa bb cc")));                    // count@52, data@54

  // With no bytes the last index is -1, sent as ff ff ff ff, and adding 1 wraps to a maximum and
  // count of 0. The body then ends right after the count, at 54.
  zpaxns1c::ZPA_SendData(c.binding(), rpcsample::emptyLastBuff(0x11223344), &status);
  EXPECT_EQ(c.last(), hexDump(fromHex("00 00 00 00 "
                                      "00 00 00 00 00 00 00 00 00 00 00 00 "
                                      "00 00 00 00 00 00 00 00 00 00 00 80 "
                                      "00 00 00 00 00 00 00 00 44 33 22 11 "
                                      "00 00 00 00 ff ff ff ff ff ff ff ff "
                                      "00 00")));  // the empty last buffer: 54 bytes

  zpaxns1c::ZPA_DestroyExportRequest(c.binding(), 0x0A0B0C0D, &status);
  EXPECT_EQ(c.last(), hexDump(fromHex("0d 0c 0b 0a")));

  // These are outputs only, so they can stay unset: the request body holds just the name. The name
  // goes both ways, so it needs a value before the call.
  uint16_t level;
  uint32_t v1, v2, v3;
  ZPA_VarChar name = ZPA_VarChar::of("");
  zpaxns1c::ZPA_QueryServerInfo_V610(c.binding(), &level, &v1, &v2, &v3, &name, &status);
  EXPECT_EQ(c.last(), hexDump(fromHex("01 00 00 00 00 00 00 00 01 00 00")));  // 11 bytes

  // The text begins at 28, after three u32, two u16 and three u32. Being absent it takes 10 bytes,
  // which gives the 38. The 0x31 is the export status at 16.
  ZPA_PostStatus(c.binding(), 0xA1B2C3D4, 0, 0, 0, 0, 0x31, 0, 0, ZPA_VarChar::none(), &status);
  EXPECT_EQ(c.last(), hexDump(fromHex("d4 c3 b2 a1 00 00 00 00 00 00 00 00 00 00 00 00 "
                                      "31 00 00 00 00 00 00 00 00 00 00 00 "
                                      "00 00 00 00 ff ff ff ff 00 00")));  // ends at 38
  // Each argument has its own value, so a changed order would show, and 0x80000001 checks that the
  // top bit of kind survives.
  ZPA_PostStatus(c.binding(), 1, 0x80000001, 2, 3, 4, 5, 6, 7, ZPA_VarChar::of("ok"), &status);
  EXPECT_EQ(c.last(), hexDump(fromHex("01 00 00 00 01 00 00 80 02 00 00 00 03 00 04 00 "
                                      "05 00 00 00 06 00 00 00 07 00 00 00 "
                                      "03 00 00 00 02 00 00 00 03 00 6f 6b 00")));
}

TEST(RpcStubGolden, RequestHeadersOfBothInterfaces) {
  Capture c;
  uint32_t status = 0;
  zpaxns1c::ZPA_DestroyExportRequest(c.binding(), 1, &status);
  Bytes h = c.lastHeader();
  // Stops the test on a header of another size, because the lines below index into it.
  ASSERT_EQ(h.size(), 48u);
  h[12] = h[13] = h[14] = h[15] = 0;  // the call id is the runtime's to choose
  EXPECT_EQ(hexDump(h),
            hexDump(fromHex("58 51 52 31 01 00 00 00 00 00 00 01 00 00 00 00 "  // XQR1, v1, request, label 1
                            "86 5f c1 4a 00 00 00 00 02 0a 09 fe 31 00 00 00 "  // zpaxns1
                            "00 00 00 64 00 02 00 00 00 00 00 04 00 00 00 00")));  // v100, op 2, 4 bytes

  // The absent text makes this body 38 bytes, hence 26 (hex) in the length field at 40.
  ZPA_PostStatus(c.binding(), 1, 0, 0, 0, 0, 0, 0, 0, ZPA_VarChar::none(), &status);
  h = c.lastHeader();
  ASSERT_EQ(h.size(), 48u);
  h[12] = h[13] = h[14] = h[15] = 0;
  EXPECT_EQ(hexDump(h),
            hexDump(fromHex("58 51 52 31 01 00 00 00 00 00 00 01 00 00 00 00 "
                            "86 5f c6 b3 00 00 00 00 02 0a 09 fe 31 00 00 00 "     // the call-back
                            "00 00 00 64 00 00 00 00 00 00 00 26 00 00 00 00")));  // v100, op 0, 38 bytes
}

// Runs a server stub directly with the recording managers and returns its reply body.
std::string serverReply(rpc__server_stub_t stub, const void* managers, const Bytes& request) {
  // The stub allocates the reply and hands it over, so it is copied into out before rpc__free
  // releases it.
  unsigned char* reply = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(stub(nullptr, request.data(), static_cast<uint32_t>(request.size()), XQRR1_LocalDrep(), managers,
                 &reply, &length),
            0u);
  Bytes out(reply, reply + length);
  rpc__free(reply);
  return hexDump(out);
}

TEST(RpcStubGolden, ReplyBodiesOfEveryOperation) {
  // The table is indexed by operation number: 0 and 4 create, 1 sends data, 2 destroys and 3
  // queries.
  const rpc__server_stub_t* stubs = zpaxns1_v100_server_epv();
  const void* managers = &recordingManagers();

  zparpc::WireWriter create;
  // The request must be written in the order the stub reads it: head, property list, reserved
  // string.
  zparpc::writeCreateHead(create, rpcsample::createParams(false), false);
  zparpc::writePropertyList(create, rpcsample::listV100());
  zparpc::writeVarChar(create, ZPA_VarChar::of(""));
  // requestHandle, status, result; the recording manager answers handle 0x05150000.
  EXPECT_EQ(serverReply(stubs[0], managers, create.body()),
            hexDump(fromHex("00 00 15 05 00 00 00 00 00 00 00 00")));
  ZPA_CreateParams refused = rpcsample::createParams(false);
  // The recording manager accepts only types 1, 2 and 6. For 9 it answers status 24, which is 18
  // in hex, and the handle stays 0.
  refused.type = 9;
  zparpc::WireWriter bad;
  zparpc::writeCreateHead(bad, refused, false);
  zparpc::writePropertyList(bad, rpcsample::listV101());
  zparpc::writeVarChar(bad, ZPA_VarChar::of(""));
  EXPECT_EQ(serverReply(stubs[4], managers, bad.body()),
            hexDump(fromHex("00 00 00 00 18 00 00 00 18 00 00 00")))
      << "no handle with a refused request; the status is the result";

  // ZPA_SendBuff points at its bytes instead of holding them, so rows has to live until the body
  // is written.
  Bytes rows = rpcsample::rows();
  zparpc::WireWriter send;
  zparpc::writeSendBuff(send, rpcsample::sendBuff(rows, 1, false));
  EXPECT_EQ(serverReply(stubs[1], managers, send.body()), hexDump(fromHex("00 00 00 00 00 00 00 00")));
  EXPECT_EQ(serverReply(stubs[2], managers, fromHex("07 00 00 00")),
            hexDump(fromHex("00 00 00 00 00 00 00 00")));

  zparpc::WireWriter query;
  // The echoed "srv" ends at 29 with its terminator, so two gap bytes put status at 32, against 28
  // for the empty name in Capture's reply.
  zparpc::writeVarChar(query, ZPA_VarChar::of("srv"));
  // level@0, values@4/8/12, serverName@16 (max, length@20, count@24, chars@26), status@32,
  // result@36.
  EXPECT_EQ(serverReply(stubs[3], managers, query.body()),
            hexDump(fromHex("62 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                            "04 00 00 00 03 00 00 00 04 00 73 72 76 00 00 00 "
                            "00 00 00 00 00 00 00 00")));

  zparpc::WireWriter post;
  // Written field by field in wire order: client handle, kind and value1, then the two u16 values,
  // then export status, value4 and value5, and last the text.
  for (int i = 0; i < 3; ++i) post.u32(0);
  post.u16(0);
  post.u16(0);
  for (int i = 0; i < 3; ++i) post.u32(0);
  zparpc::writeVarChar(post, ZPA_VarChar::none());
  EXPECT_EQ(serverReply(ZPA_EXPORT_CALLBACK_v100_server_epv[0], &recordingCallbackManager(), post.body()),
            hexDump(fromHex("00 00 00 00 00 00 00 00")));
}

}  // namespace
