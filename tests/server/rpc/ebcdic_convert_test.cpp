// EBCDIC/ASCII byte-array conversions over the runtime's single pair of tables.
#include <vector>

#include <gtest/gtest.h>

#include "server/rpc/zpaconvert.h"
#include "tests/support/capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ZpaConvert, FixedDirectionsAndSampleRows) {
  const Bytes ascii = {0x00, 0x09, 0x0A, 0x1A, 0x20, '0', 'A', 'a', '!', '|', 0x7F, '[', ']', '^'};
  const Bytes ebcdic = {0x00, 0x05, 0x25, 0x3F, 0x40, 0xF0, 0xC1, 0x81, 0x5A, 0x4F, 0x07, 0xAD, 0xBD, 0x5F};
  Bytes out(ascii.size());
  // The result points just past the last byte written, so calls can be chained over one output
  // buffer.
  EXPECT_EQ(ZPA_ConvertASCIIToEBCDIC(ascii.data(), out.data(), ascii.size()), out.data() + out.size());
  EXPECT_EQ(out, ebcdic);

  Bytes high(128);
  for (int i = 0; i < 128; ++i) high[i] = static_cast<uint8_t>(0x80 + i);
  // ASCII codes from 0x80 up have no EBCDIC counterpart and become 0.
  ZPA_ConvertASCIIToEBCDIC(high.data(), high.data(), 128);  // in place
  EXPECT_EQ(high, Bytes(128, 0));

  // The tables are not inverses of each other: 0x7F became 0x07 above, but 0x07 comes back as
  // 0x10. 0x4F and 0xFA both give '|', and 0x4A and 0x6A both give '?'.
  const Bytes e = {0x4A, 0x6A, 0xFA, 0x4F, 0x07, 0xC1};
  Bytes a(e.size());
  ZPA_ConvertEBCDICToASCII(e.data(), a.data(), e.size());
  EXPECT_EQ(a, (Bytes{'?', '?', '|', '|', 0x10, 'A'}));

  uint8_t untouched = 0xEE;
  EXPECT_EQ(ZPA_ConvertEBCDICToASCII(e.data(), &untouched, 0), &untouched);
  EXPECT_EQ(untouched, 0xEE);
}

TEST(ZpaConvert, ConvertArrayPicksTheDirectionFromThePeer) {
  TraceCapture trace("zpaconvert:0x10,*:0x80");
  const Bytes e = {0xC1, 0x81, 0x4F};
  Bytes out(3, 0);
  EXPECT_EQ(ZPA_ConvertArray(0x10, 2, e.data(), out.data(), 3), out.data() + 3);
  EXPECT_EQ(out, (Bytes{'A', 'a', '|'}));
  EXPECT_TRUE(trace.contains("local char_rep  = 0"));
  EXPECT_TRUE(trace.contains("remote char_rep = 1"));
  EXPECT_TRUE(trace.contains("Converting ebcdic to ascii"));

  Bytes same(3, 0);
  // 0x01 differs from 0x10 in its character part, which here equals the local 0. The integer part
  // plays no role for characters.
  ZPA_ConvertArray(0x01, 2, e.data(), same.data(), 3);
  EXPECT_EQ(same, e) << "equal character representations copy";

  Bytes other(3, 0x77);
  // The returned pointer has not moved, which tells the caller that no output was produced.
  EXPECT_EQ(ZPA_ConvertArray(0x10, 5, e.data(), other.data(), 3), other.data());
  EXPECT_EQ(other, Bytes(3, 0x77)) << "types other than 2 write nothing";

  Bytes inplace = e;
  ZPA_ConvertArray(0x10, 2, inplace.data(), inplace.data(), 3);
  EXPECT_EQ(inplace, (Bytes{'A', 'a', '|'}));
  EXPECT_EQ(ZPA_ConvertArray(0x10, 2, e.data(), out.data(), 0), out.data());
}

}  // namespace
