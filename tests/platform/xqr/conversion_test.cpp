// The runtime's local label, character tables and element conversions.
#include <cstring>
#include <iconv.h>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xqr/xqr.h"

namespace {

// Pins down the runtime's character tables and its conversion of a sender's data into local form.
// block() reaches the shared static block, whose two table pointers the tests index directly. The
// tables are checked by sample rows, by their inverse relation and then byte by byte against a
// model built from the C library's converter. The conversion tests pass an element kind and the
// sender's label, and judge the returned end pointer as well as the bytes.
const XQRR1_StaticBlock& block() {
  return *XQRR1_StaticData();
}

TEST(XqrConversion, LocalLabelIsLittleEndianAsciiIeeeAndTheBlockIsFilled) {
  EXPECT_EQ(XQRR1_LocalDrep(), 0x00000001u);
  unsigned char raw[80];
  // The 0xEE fill keeps a field that XQRR1_InitData leaves unwritten from matching by luck.
  std::memset(raw, 0xEE, sizeof raw);
  XQRR1_InitData(raw);
  XQRR1_StaticBlock copy;
  std::memcpy(&copy, raw, sizeof copy);
  EXPECT_EQ(copy.size, 80u);
  EXPECT_EQ(copy.localDrep, 1u);
  // This compares pointers: a filled block refers to the same tables as the static one, not to
  // copies.
  EXPECT_EQ(copy.asciiToEbcdic, block().asciiToEbcdic);
  EXPECT_EQ(copy.ebcdicToAscii, block().ebcdicToAscii);
}

TEST(XqrConversion, AsciiToEbcdicSampleRowsAndUpperHalf) {
  const struct {
    unsigned char ascii, ebcdic;
  } rows[] = {{0x00, 0x00}, {0x09, 0x05}, {0x0A, 0x25}, {0x1A, 0x3F}, {0x20, 0x40}, {'0', 0xF0}, {'A', 0xC1},
              {'a', 0x81},  {'!', 0x5A},  {'|', 0x4F},  {0x7F, 0x07}, {'[', 0xAD},  {']', 0xBD}, {'^', 0x5F}};
  for (const auto& r : rows) EXPECT_EQ(block().asciiToEbcdic[r.ascii], r.ebcdic) << int(r.ascii);
  std::set<unsigned char> images;
  for (int i = 0; i < 128; ++i) images.insert(block().asciiToEbcdic[i]);
  // 128 distinct images mean that no two 7-bit characters share a code, which the inverse table
  // relies on.
  EXPECT_EQ(images.size(), 128u);
  for (int i = 0x80; i < 0x100; ++i) EXPECT_EQ(block().asciiToEbcdic[i], 0x00) << i;
}

TEST(XqrConversion, EbcdicToAsciiInverseWithItsExceptions) {
  const unsigned char* e2a = block().ebcdicToAscii;
  for (int a = 0; a < 128; ++a) {
    unsigned char e = block().asciiToEbcdic[a];
    // These five do not survive the round trip: 0x7F becomes 0x07, which reads back as 0x10, and
    // 0x1C to 0x1F read back as '?'.
    if ((a >= 0x1C && a <= 0x1F) || a == 0x7F) continue;
    EXPECT_EQ(e2a[e], a) << "ascii " << a;
  }
  const struct {
    unsigned char ebcdic, ascii;
  } rows[] = {{0x1C, 0x3F}, {0x1D, 0x3F}, {0x1E, 0x3F}, {0x1F, 0x3F}, {0x07, 0x10},
              {0x15, 0x0D}, {0x22, 0x1C}, {0x35, 0x1E}, {0xFA, '|'},  {0x4F, '|'},
              {0x30, 0x00}, {0x31, 0x00}, {0x33, 0x00}, {0x3E, 0x00}, {0x4A, '?'},
              {0x6A, '?'},  {0xAD, '['},  {0xBD, ']'},  {0x5F, '^'},  {0xFF, '?'}};
  for (const auto& r : rows) EXPECT_EQ(e2a[r.ebcdic], r.ascii) << int(r.ebcdic);
  for (int e = 0; e < 256; ++e) EXPECT_LT(e2a[e], 0x80) << e;
}

// Code page 037 from the C library's converter: an oracle independent of our tables.
std::vector<unsigned char> codePage037Of7BitAscii() {
  std::vector<unsigned char> out(128, 0);
  // iconv_open takes the target code first, so this converts from Latin-1 to code page 037.
  iconv_t cd = iconv_open("IBM037", "ISO-8859-1");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "the C library has no IBM037 converter";
    return out;
  }
  for (int i = 0; i < 128; ++i) {
    char in = static_cast<char>(i), conv[4] = {};
    char* ip = &in;
    // iconv advances both pointers and lowers both counts, so all four are set afresh for each
    // character.
    char* op = conv;
    size_t il = 1, ol = sizeof conv;
    EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << i;
    EXPECT_EQ(op - conv, 1) << i;
    out[i] = static_cast<unsigned char>(conv[0]);
  }
  iconv_close(cd);
  return out;
}

TEST(XqrConversion, BothTablesByteByByte) {
  // ASCII to EBCDIC: code page 037 with three overrides, nothing above 0x7F.
  std::vector<unsigned char> a2e = codePage037Of7BitAscii();
  a2e[0x5B] = 0xAD;
  a2e[0x5D] = 0xBD;
  a2e[0x5E] = 0x5F;
  a2e.resize(256, 0x00);
  // EBCDIC to ASCII: the inverse of those 128 images, '?' elsewhere, with the deliberate
  // exceptions.
  std::vector<unsigned char> e2a(256, 0x3F);
  // Runs after the overrides, so '[' is found at 0xAD. It stops at 128 because the zeros of the
  // upper half would otherwise overwrite the entry for code 0x00.
  for (int a = 0; a < 128; ++a) e2a[a2e[a]] = static_cast<unsigned char>(a);
  for (int a = 0x1C; a <= 0x1F; ++a) e2a[a2e[a]] = 0x3F;
  // The exceptions must follow the inverse loop, which had put 0x7F here.
  e2a[0x07] = 0x10;
  e2a[0x15] = 0x0D;
  e2a[0x22] = 0x1C;
  e2a[0x35] = 0x1E;
  e2a[0xFA] = 0x7C;
  for (int e : {0x30, 0x31, 0x33, 0x3E}) e2a[e] = 0x00;
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(block().asciiToEbcdic[i], a2e[i]) << "ASCII to EBCDIC at " << i;
    EXPECT_EQ(block().ebcdicToAscii[i], e2a[i]) << "EBCDIC to ASCII at " << i;
  }
}

// count is in elements, not bytes: two int16 values take four bytes in and four out.
struct KindCase {
  const char* name;
  uint32_t kind;
  uint32_t drep;
  std::vector<unsigned char> in;
  uint32_t count;
  std::vector<unsigned char> out;
};

TEST(XqrConversion, ConvertArrayByKindAndSenderLabel) {
  // In these labels 0x01 marks little-endian numbers and 0x10 EBCDIC characters, independently of
  // each other. With bigEbcdic the float32 bytes 3F 80 00 00 are only reversed, to 00 00 80 3F,
  // and never go through the character table.
  const uint32_t bigEndian = 0x00000000, bigEbcdic = 0x00000010, local = 0x00000001;
  const KindCase cases[] = {
      {"bytes never change", XQRR1_KIND_BYTE, bigEbcdic, {0xC1, 0x01}, 2, {0xC1, 0x01}},
      {"chars from EBCDIC", XQRR1_KIND_CHAR, bigEbcdic, {0xC1, 0x81, 0x40}, 3, {'A', 'a', ' '}},
      {"chars from ASCII", XQRR1_KIND_CHAR, bigEndian, {'A', 'b'}, 2, {'A', 'b'}},
      {"int16 swapped", XQRR1_KIND_INT16, bigEndian, {0x01, 0x02, 0x03, 0x04}, 2, {0x02, 0x01, 0x04, 0x03}},
      {"int16 same order", XQRR1_KIND_INT16, local, {0x01, 0x02}, 1, {0x01, 0x02}},
      {"int32 swapped", XQRR1_KIND_INT32, bigEndian, {0, 0, 1, 2}, 1, {2, 1, 0, 0}},
      {"float32 swapped", XQRR1_KIND_FLOAT32, bigEbcdic, {0x3F, 0x80, 0, 0}, 1, {0, 0, 0x80, 0x3F}},
      {"string kind translates", XQRR1_KIND_STRING, bigEbcdic, {0xF1, 0xF2}, 2, {'1', '2'}},
  };
  for (const auto& c : cases) {
    // Four spare bytes follow the expected output, and the first of them must still hold 0xEE
    // afterwards.
    std::vector<unsigned char> dst(c.out.size() + 4, 0xEE);
    unsigned char* end = XQRR1_ConvertArray(c.kind, c.drep, c.in.data(), dst.data(), c.count);
    EXPECT_EQ(end, dst.data() + c.out.size()) << c.name;
    EXPECT_EQ(std::vector<unsigned char>(dst.begin(), dst.begin() + c.out.size()), c.out) << c.name;
    EXPECT_EQ(dst[c.out.size()], 0xEE) << c.name << ": wrote past the end";
  }
}

TEST(XqrConversion, ConvertArrayInPlaceAndUnknownKind) {
  unsigned char v[4] = {1, 2, 3, 4};
  // Source and destination are the same buffer, so the swap must not read a byte it has already
  // overwritten: 1 2 3 4 becomes 4 3 2 1.
  EXPECT_EQ(XQRR1_ConvertArray(XQRR1_KIND_INT32, 0, v, v, 1), v + 4);
  EXPECT_EQ(v[0], 4);
  EXPECT_EQ(v[3], 1);
  // An unknown kind converts nothing and returns the destination unmoved. v[0] is still 4 from the
  // first call; a second swap would have made it 1.
  EXPECT_EQ(XQRR1_ConvertArray(99, 0, v, v, 1), v);
  EXPECT_EQ(v[0], 4);
}

}  // namespace
