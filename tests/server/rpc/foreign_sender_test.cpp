// Senders with another data representation (big-endian integers, EBCDIC characters):
// requests converted on receipt, and SendData rows converted column by column.
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "server/rpc/zpamarshal.h"
#include "server/rpc/zpastub.h"
#include "server/rpc/zpaxmts.h"
#include "tests/platform/xqr/xqr_listener.h"
#include "tests/server/rpc/rpc_payloads.h"
#include "tests/server/rpc/rpc_recorder.h"
#include "tests/support/capture.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Two independent parts make up a label: 0x10 for EBCDIC and 0x01 for little-endian integers. The
// three values cover each difference from the local side alone and both together.
constexpr uint32_t kBigEndianEbcdic = 0x10, kBigEndianAscii = 0x00, kLittleEbcdic = 0x11;

class RpcForeignSender : public ::testing::Test {
 protected:
  // The tests compare exact numbers of recorded calls in one shared recorder, which holds only if
  // each test starts with it empty.
  void SetUp() override { registerRecordingInterfaces(); }
  LoopbackListener listener;
  // Initialized from the listener and destroyed before it, so the order of these two members
  // matters.
  BindingGuard binding{listener.bind()};
};

TEST_F(RpcForeignSender, CreateFromABigEndianEbcdicSenderArrivesConverted) {
  // The body is written by hand in the foreign form and its bytes are checked before sending. If
  // the writer ignored its label, the call would succeed without any conversion and the test would
  // prove nothing.
  zparpc::WireWriter w(kBigEndianEbcdic);
  zparpc::writeCreateHead(w, rpcsample::createParams(true), true);
  zparpc::writePropertyList(w, rpcsample::listV610());
  zparpc::writeVarChar(w, ZPA_VarChar::of(""));
  // The body really is foreign: big-endian handle, EBCDIC origin node.
  ASSERT_EQ(w.body()[0], 0xA1);
  ASSERT_EQ(w.body()[3], 0xD4);
  ASSERT_EQ(w.body()[34], 0x95);  // 'n'

  zparpc::CallReply reply = zparpc::callOperation(binding.handle, zpaxns1_v100_if, ZPAXNS1_CREATE_V610, w);
  zparpc::WireReader r = reply.reader();
  // The recording manager answers a create with the base plus the operation number, so the 5 shows
  // that the V610 create was the one dispatched.
  EXPECT_EQ(r.u32(), rpcsample::kHandleBase + 5);

  Recorder& rec = Recorder::get();
  // The managers record from the server's side of the call, so the lists are read under the
  // recorder's lock.
  std::lock_guard<std::mutex> g(rec.mutex);
  ASSERT_EQ(rec.creates.size(), 1u);
  EXPECT_EQ(rec.creates[0], rpcsample::createParams(true));
  ASSERT_EQ(rec.v610.size(), 1u);
  EXPECT_EQ(rec.v610[0], rpcsample::listV610());
}

// Every operation of the export interface from each foreign kind of sender: the managers
// see the same values a local sender would give them.
TEST_F(RpcForeignSender, EveryOperationFromEveryForeignLabel) {
  int round = 0;
  for (uint32_t drep : {kBigEndianEbcdic, kBigEndianAscii, kLittleEbcdic}) {
    SCOPED_TRACE(drep);
    // Operations 0, 4 and 5 differ in the kind of property list they carry. Only 5 has the longer
    // create head, hence the same op == 5 for both the parameters and the writer.
    auto create = [&](uint32_t op, auto writeList) {
      zparpc::WireWriter w(drep);
      zparpc::writeCreateHead(w, rpcsample::createParams(op == 5), op == 5);
      writeList(w);
      zparpc::writeVarChar(w, ZPA_VarChar::of("rsrv"));
      zparpc::CallReply reply = zparpc::callOperation(binding.handle, zpaxns1_v100_if, op, w);
      EXPECT_EQ(reply.reader().u32(), rpcsample::kHandleBase + op);
    };
    create(0, [](zparpc::WireWriter& w) { zparpc::writePropertyList(w, rpcsample::listV100()); });
    create(4, [](zparpc::WireWriter& w) { zparpc::writePropertyList(w, rpcsample::listV101()); });
    create(5, [](zparpc::WireWriter& w) { zparpc::writePropertyList(w, rpcsample::listV610()); });

    std::vector<unsigned char> rows = rpcsample::rows();
    zparpc::WireWriter send(drep);
    // The handle has four different bytes, so a wrong byte order cannot pass unnoticed.
    zparpc::writeSendBuff(send, rpcsample::sendBuff(rows, 0x01020304, true));
    zparpc::callOperation(binding.handle, zpaxns1_v100_if, ZPAXNS1_SEND_DATA, send);

    zparpc::WireWriter destroy(drep);
    destroy.u32(0x0A0B0C0D);
    zparpc::callOperation(binding.handle, zpaxns1_v100_if, ZPAXNS1_DESTROY, destroy);

    zparpc::WireWriter query(drep);
    zparpc::writeVarChar(query, ZPA_VarChar::of("Srv_1 [a]"));
    zparpc::CallReply reply =
        zparpc::callOperation(binding.handle, zpaxns1_v100_if, ZPAXNS1_QUERY_SERVER_INFO, query);
    EXPECT_EQ(reply.reader().u16(), 610u) << "the reply is in the server's own representation";

    Recorder& rec = Recorder::get();
    // Taken after the last call of the round and released at the end of the loop body. Held any
    // longer, it would block the managers recording the next round's calls.
    std::lock_guard<std::mutex> g(rec.mutex);
    // Records pile up over the rounds: three creates after the first, six after the second. Entry
    // 3 * round + i is therefore this round's create number i.
    ASSERT_EQ(rec.creates.size(), 3u * (round + 1));
    for (int i = 0; i < 3; ++i) {
      ZPA_CreateParams expected = rpcsample::createParams(i == 2);
      // createParams does not carry the reserved string that the create helper writes after the
      // list, so it is added before comparing.
      expected.rsrvString = ZPA_VarChar::of("rsrv");
      EXPECT_EQ(rec.creates[3 * round + i], expected) << i;
    }
    EXPECT_EQ(rec.v100.back(), rpcsample::listV100());
    EXPECT_EQ(rec.v101.back(), rpcsample::listV101());
    EXPECT_EQ(rec.v610.back(), rpcsample::listV610());
    const RecordedSendData& sd = rec.sends.back();
    EXPECT_EQ(sd.header.requestHandle, 0x01020304u);
    EXPECT_EQ(sd.header.bufferFlags, ZPA_SENDBUFF_LAST);
    EXPECT_EQ(sd.header.rowCount, 2u);
    // lastByte is the index of the last byte, not a length: 27 means 28 bytes.
    EXPECT_EQ(sd.header.lastByte, 27u);
    EXPECT_EQ(sd.data, rows) << "no row layout for this handle: the bytes stay as sent";
    EXPECT_EQ(rec.destroys.back(), 0x0A0B0C0Du);
    EXPECT_EQ(rec.queries.back(), ZPA_VarChar::of("Srv_1 [a]"));
    ++round;
  }
}

TEST_F(RpcForeignSender, PostStatusFromAnotherRepresentation) {
  for (uint32_t drep : {kBigEndianEbcdic, kBigEndianAscii, kLittleEbcdic}) {
    zparpc::WireWriter w(drep);
    w.u32(0x01020304);
    w.u32(0x80000000);
    w.u32(7);
    // A 16-bit field needs its own swap: left as sent, it would arrive as 0x0201.
    w.u16(0x0102);
    w.u16(3);
    w.u32(0);
    w.u32(5);
    w.u32(6);
    zparpc::writeVarChar(w, ZPA_VarChar::of("Text [1]"));
    zparpc::callOperation(binding.handle, ZPA_EXPORT_CALLBACK_v100_if, 0, w);
  }
  Recorder& rec = Recorder::get();
  std::lock_guard<std::mutex> g(rec.mutex);
  // One post for each label; the loop below then expects the same values from all three.
  ASSERT_EQ(rec.posts.size(), 3u);
  for (const auto& p : rec.posts) {
    EXPECT_EQ(p.clientRequestHandle, 0x01020304u);
    EXPECT_EQ(p.kind, 0x80000000u);
    EXPECT_EQ(p.value2, 0x0102u);
    EXPECT_EQ(p.text, ZPA_VarChar::of("Text [1]"));
  }
}

// A row layout of every conversion kind, for request handle 77.
bool lookupLayout(uint32_t handle, ZPA_RowLayout* layout) {
  // False means the handle has no layout; the rows then go to the manager as they were sent.
  if (handle != 77) return false;
  layout->objectName = "Obj";
  // Each entry gives a type and a length in bytes. The lengths 4 + 2 + 5 + 3 + 4 + 8 + 3 + 2 make
  // a row of 31 bytes, which the row cases and the row counts below depend on. Changing a column
  // means changing those too.
  layout->columns = {{496, 4, "Int32", ""},  {500, 2, "Int16", ""}, {452, 5, "Chars", ""},
                     {1022, 3, "Utf8", ""},  {480, 4, "Float", ""}, {1000, 8, "DoubleCol", ""},
                     {460, 3, "VarLen", ""}, {1009, 2, "", "COLX"}};
  return true;
}

// The same row before and after conversion. Columns that must not be touched hold the same bytes
// in both, so an unwanted conversion is caught as well as a missing one.
struct RowCase {
  const char* name;
  uint32_t drep;
  Bytes sent;      // one row as the sender wrote it
  Bytes expected;  // the same row after conversion here
};

// Eight different bytes, so a swap of any width would show. Type 1000 is not converted and must
// come through in this order.
const Bytes kDouble = {1, 2, 3, 4, 5, 6, 7, 8};

// Joins the columns of a row; one braced part per column keeps the cases aligned with
// lookupLayout.
Bytes row(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

TEST_F(RpcForeignSender, SendDataRowsAreConvertedColumnByColumn) {
  // The layout comes from a process-wide hook rather than from the call, so it has to be set
  // before the first send.
  ZPA_SetRowLayoutLookup(lookupLayout);
  TraceCapture trace("zpaxmts:0x10,*:0x80");
  const RowCase cases[] = {
      {"big-endian EBCDIC", kBigEndianEbcdic,
       row({{0, 0, 1, 2},
            {1, 2},
            {0xC8, 0xC5, 0xD3, 0xD3, 0xD6},
            {0xC3, 0xA9, 'x'},
            {0x3F, 0x80, 0, 0},
            kDouble,
            {0xC1, 0xC2, 0xC3},
            {9, 9}}),
       row({{2, 1, 0, 0},
            {2, 1},
            {'H', 'E', 'L', 'L', 'O'},
            {0xC3, 0xA9, 'x'},
            {0, 0, 0x80, 0x3F},
            kDouble,
            {'A', 'B', 'C'},
            {9, 9}})},
      {"big-endian ASCII", kBigEndianAscii,
       row({{0, 0, 1, 2},
            {1, 2},
            {'h', 'e', 'l', 'l', 'o'},
            {1, 2, 3},
            {0x3F, 0x80, 0, 0},
            kDouble,
            {'a', 'b', 'c'},
            {9, 9}}),
       row({{2, 1, 0, 0},
            {2, 1},
            {'h', 'e', 'l', 'l', 'o'},
            {1, 2, 3},
            {0, 0, 0x80, 0x3F},
            kDouble,
            {'a', 'b', 'c'},
            {9, 9}})},
      {"little-endian EBCDIC", kLittleEbcdic,
       row({{2, 1, 0, 0},
            {2, 1},
            {0x81, 0x82, 0x83, 0x40, 0x5A},
            {0xC1, 0xC1, 0xC1},
            {0, 0, 0x80, 0x3F},
            kDouble,
            {0xF1, 0xF2, 0xF3},
            {9, 9}}),
       row({{2, 1, 0, 0},
            {2, 1},
            {'a', 'b', 'c', ' ', '!'},
            {0xC1, 0xC1, 0xC1},
            {0, 0, 0x80, 0x3F},
            kDouble,
            {'1', '2', '3'},
            {9, 9}})},
  };
  for (const auto& c : cases) {
    // A miscounted column would shift all later ones and make the comparison meaningless, so the
    // length is checked first.
    ASSERT_EQ(c.sent.size(), 31u) << c.name;
    Bytes data = c.sent;
    // The second copy shows that the conversion moves on by exactly one row: its columns start at
    // byte 31.
    data.insert(data.end(), c.sent.begin(), c.sent.end());
    data.push_back(0xEE);  // a byte after the rows travels unchanged
    ZPA_SendBuff b;
    b.requestHandle = 77;
    b.rowCount = 2;
    b.lastByte = static_cast<uint32_t>(data.size()) - 1;
    // Larger than lastByte on purpose: 63 bytes are sent, so lastByte is 62 and maxByte 66. The
    // manager must get the sender's maxByte, not one worked out again from the data.
    b.maxByte = b.lastByte + 4;
    b.data = data.data();
    zparpc::WireWriter w(c.drep);
    zparpc::writeSendBuff(w, b);
    zparpc::callOperation(binding.handle, zpaxns1_v100_if, ZPAXNS1_SEND_DATA, w);

    Bytes expected = c.expected;
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    expected.push_back(0xEE);
    Recorder& rec = Recorder::get();
    std::lock_guard<std::mutex> g(rec.mutex);
    ASSERT_FALSE(rec.sends.empty());
    EXPECT_EQ(rec.sends.back().data, expected) << c.name;
    EXPECT_EQ(rec.sends.back().header.maxByte, b.maxByte) << c.name;
  }
  // An unsupported column is reported in the trace but does not stop the row: the columns after it
  // are still converted and the call still reaches the manager.
  EXPECT_TRUE(trace.containsSubstring("Unsupported datatype 1000 for Obj.DoubleCol"));
  EXPECT_TRUE(trace.containsSubstring("Unsupported datatype 1009 for Obj.COLX"));
}

// In both cases only the conversion is skipped. The call itself goes through, so the manager can
// answer it.
TEST_F(RpcForeignSender, UnknownHandleOrRowsBeyondTheDataAreNotConverted) {
  ZPA_SetRowLayoutLookup(lookupLayout);
  TraceCapture trace("zpaxmts:0x10,*:0x80");
  Bytes data(31, 0x01);
  for (uint32_t handle : {78u, 77u}) {
    ZPA_SendBuff b;
    b.requestHandle = handle;
    b.rowCount = handle == 78 ? 1 : 2;  // two rows of 31 bytes do not fit 31 bytes
    b.lastByte = b.maxByte = 30;
    b.data = data.data();
    zparpc::WireWriter w(kBigEndianEbcdic);
    zparpc::writeSendBuff(w, b);
    zparpc::callOperation(binding.handle, zpaxns1_v100_if, ZPAXNS1_SEND_DATA, w);
  }
  Recorder& rec = Recorder::get();
  std::lock_guard<std::mutex> g(rec.mutex);
  // Both sends are recorded in the order they were made: handle 78 first, then 77.
  ASSERT_EQ(rec.sends.size(), 2u);
  EXPECT_EQ(rec.sends[0].data, data);
  EXPECT_EQ(rec.sends[1].data, data);
  EXPECT_EQ(rec.sends[1].header.rowCount, 2u) << "the manager sees the count and refuses it";
  EXPECT_TRUE(trace.containsSubstring("Unable to Resolve Request Handle (78)"));
}

TEST_F(RpcForeignSender, HostileRowCountsNeverDriveTheConversionPastTheData) {
  ZPA_SetRowLayoutLookup(lookupLayout);  // 31-byte rows
  // Two rows of 31 bytes. 0xC1 is 'A' in EBCDIC, so a converted character column is easy to tell
  // from an untouched one.
  Bytes data(62, 0xC1);
  data[0] = 0x01;  // the first row's 32-bit column: 01 C1 C1 C1
  // Two rows exactly; one byte short of two rows; counts whose product with the row size
  // is beyond the data, also where it would wrap to a small 32-bit number (138547333 * 31
  // = 2^32 + 27).
  const struct {
    uint32_t rowCount;
    uint32_t length;
    // Whether conversion is expected: only when rowCount * 31 is no more than length. The last
    // count is the telling one: cut to 32 bits its product is 27, which would seem to fit in 62.
    // 0x80000000 * 31 wraps to 0x80000000 and would look too large even then.
    bool converted;
  } cases[] = {{2, 62, true},           {2, 61, false},          {3, 62, false},
               {0xFFFFFFFF, 62, false}, {0x80000000, 62, false}, {138547333u, 62, false}};
  for (const auto& c : cases) {
    ZPA_SendBuff b;
    b.requestHandle = 77;
    b.rowCount = c.rowCount;
    b.lastByte = b.maxByte = c.length - 1;
    b.data = data.data();
    zparpc::WireWriter w(kBigEndianEbcdic);
    zparpc::writeSendBuff(w, b);
    zparpc::callOperation(binding.handle, zpaxns1_v100_if, ZPAXNS1_SEND_DATA, w);
    Recorder& rec = Recorder::get();
    std::lock_guard<std::mutex> g(rec.mutex);
    ASSERT_FALSE(rec.sends.empty());
    const Bytes& got = rec.sends.back().data;
    ASSERT_EQ(got.size(), c.length) << c.rowCount;
    // This looks at the first row, which does lie within the data. It must stay as sent too: a
    // count that does not fit stops the conversion as a whole, not just for the rows past the end.
    EXPECT_EQ(got[0], c.converted ? 0xC1 : 0x01) << c.rowCount << ": the integer column";
    EXPECT_EQ(got[3], c.converted ? 0x01 : 0xC1) << c.rowCount;
    // Byte 6 is where the character column starts, after the 4-byte and the 2-byte integer.
    EXPECT_EQ(got[6], c.converted ? 'A' : 0xC1) << c.rowCount << ": the character column";
    EXPECT_EQ(rec.sends.back().header.rowCount, c.rowCount) << "the manager judges the count";
  }
}

// Layouts whose rows take no bytes: handle 90 has no column at all, 91 only empty ones.
bool emptyRowLayout(uint32_t handle, ZPA_RowLayout* layout) {
  // With a row size of 0, the product of count and size is 0 and fits any data, so the size check
  // alone cannot bound a loop over the rows.
  if (handle != 90 && handle != 91) return false;
  layout->objectName = "Empty";
  if (handle == 91) layout->columns = {{452, 0, "A", ""}, {496, 0, "B", ""}};
  return true;
}

TEST(RpcRowConversion, RowsOfNoBytesAreNotWalkedOneByOne) {
  ZPA_SetRowLayoutLookup(emptyRowLayout);
  Bytes data = {0xC1, 0xC2};
  for (uint32_t handle : {90u, 91u}) {
    zparpc::ZPA_SendBuffWire wire;
    wire.header.requestHandle = handle;
    // The largest count there is: a loop over the rows would make 4294967295 passes without moving
    // through the data.
    wire.header.rowCount = 0xFFFFFFFF;
    wire.header.lastByte = wire.header.maxByte = 1;
    wire.data = data.data();
    wire.dataLength = 2;
    ZPA_SendBuff rebuilt;
    const auto start = std::chrono::steady_clock::now();
    // Called directly, without a server, so the time measured is that of the conversion alone.
    ZPA_SendBuff_from_xmit_rep(kBigEndianEbcdic, wire, &rebuilt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
        << "handle " << handle << ": 2^32 rows of no bytes were walked";
    ASSERT_NE(rebuilt.data, nullptr);
    EXPECT_EQ(Bytes(rebuilt.data, rebuilt.data + 2), data) << "nothing to convert: copied";
    EXPECT_EQ(rebuilt.rowCount, 0xFFFFFFFFu) << "the manager judges the count";
    // Releases what the conversion allocated for the rebuilt buffer, once per pass of the loop.
    ZPA_SendBuff_free(&rebuilt);
  }
}

struct TranslateCase {
  uint32_t drep;
  uint16_t type;
  Bytes in;
  Bytes out;
  // 0 when the type is known, even if its bytes are only copied; 19 when it is not supported, in
  // which case the bytes are copied as well.
  uint32_t result;
};

TEST(RpcTranslate, EveryTypeRow) {
  // Longer inputs are swapped value by value: for type 496, 1 2 3 4 5 6 7 8 gives 4 3 2 1 8 7 6 5,
  // not one reversal of all eight. The label counts too: type 500 stays as sent from a
  // little-endian sender. Neighbouring numbers need not behave alike: 1008 is copied with 0, while
  // 1009 gives 19.
  const TranslateCase cases[] = {
      {kBigEndianEbcdic, 0, {0xC1, 2}, {0xC1, 2}, 0},
      {kBigEndianEbcdic, 3, {0xC1}, {0xC1}, 0},
      {kBigEndianEbcdic, 1008, {0xC1}, {0xC1}, 0},
      {kBigEndianEbcdic, 448, {0xC1}, {'A'}, 0},
      {kBigEndianEbcdic, 449, {0xC1}, {'A'}, 0},
      {kBigEndianEbcdic, 452, {0xC1}, {'A'}, 0},
      {kBigEndianEbcdic, 453, {0xC1}, {'A'}, 0},
      {kBigEndianAscii, 452, {'A'}, {'A'}, 0},
      {kBigEndianAscii, 2, {1, 2, 3, 4}, {2, 1, 4, 3}, 0},
      {kBigEndianAscii, 500, {1, 2}, {2, 1}, 0},
      {kBigEndianAscii, 501, {1, 2}, {2, 1}, 0},
      {kLittleEbcdic, 500, {1, 2}, {1, 2}, 0},
      {kBigEndianAscii, 4, {1, 2, 3, 4}, {4, 3, 2, 1}, 0},
      {kBigEndianAscii, 456, {1, 2, 3, 4}, {4, 3, 2, 1}, 0},
      {kBigEndianAscii, 457, {1, 2, 3, 4}, {4, 3, 2, 1}, 0},
      {kBigEndianAscii, 496, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}, 0},
      {kBigEndianAscii, 497, {1, 2, 3, 4}, {4, 3, 2, 1}, 0},
      {kBigEndianAscii, 480, {1, 2, 3, 4}, {4, 3, 2, 1}, 0},
      {kBigEndianAscii, 481, {1, 2, 3, 4}, {4, 3, 2, 1}, 0},
      {kBigEndianEbcdic, 460, {0xC1, 0xC2}, {'A', 'B'}, 0},
      {kBigEndianEbcdic, 461, {0xC1, 0xC2}, {'A', 'B'}, 0},
      {kBigEndianEbcdic, 1018, {0xC1}, {0xC1}, 0},
      {kBigEndianEbcdic, 1019, {0xC1}, {0xC1}, 0},
      {kBigEndianEbcdic, 1022, {0xC1}, {0xC1}, 0},
      {kBigEndianEbcdic, 1023, {0xC1}, {0xC1}, 0},
      {kBigEndianEbcdic, 1000, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}, 19},
      {kBigEndianEbcdic, 1002, {0xC1}, {0xC1}, 19},
      {kBigEndianEbcdic, 392, {0xC1}, {0xC1}, 19},
      {kBigEndianEbcdic, 1009, {0xC1}, {0xC1}, 19},
  };
  for (const auto& c : cases) {
    // One byte more than the input, as a marker that shows any write past the column.
    Bytes out(c.in.size() + 1, 0xEE);
    unsigned char* dst = out.data();
    uint32_t result =
        translate_input_output(c.drep, c.type, c.in.data(), static_cast<uint32_t>(c.in.size()), &dst);
    EXPECT_EQ(result, c.result) << c.type;
    // The output pointer moves on by the input's length even when the result is 19; otherwise the
    // next column of a row would be written to the wrong place.
    EXPECT_EQ(dst, out.data() + c.in.size()) << c.type;
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), c.out) << c.type;
    EXPECT_EQ(out.back(), 0xEE) << c.type;
  }
}

}  // namespace
