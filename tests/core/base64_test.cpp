// Base64 coder: published vectors, line layout, decoder faults and random round trips.
#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/qvbase64.h"

namespace {

// Checks QVBase64 through two helpers that turn its output-pointer interface into plain values:
// encode() and decode() each copy the returned buffer into a string, free it with QVFree and
// return a struct for the tests to compare. Exact vectors and sizes come first, then padding and
// faults, then seeded random input. While the decoder runs, decode() points descriptor 1 of the
// whole process at a temporary file, so nothing else may print to standard output then.
struct Coded {
  int rc;
  std::string text;  // all bytes, including a decoder's NUL
};

Coded encode(const std::string& data) {
  QVBase64 coder;
  char* out = nullptr;
  uint32_t len = 99;
  int rc = coder.encode(data.data(), static_cast<uint32_t>(data.size()), &out, &len);
  Coded c{rc, out ? std::string(out, len) : std::string()};
  QVFree(out);
  return c;
}

// Bad text shows in fault and printed, not in rc, so both are kept.
struct Decoded {
  int rc;
  std::string bytes;  // including the NUL
  bool fault;
  std::string printed;
};

// Decodes and captures what the decoder prints on standard output.
Decoded decode(const std::string& text) {
  QVBase64 coder;
  char* out = nullptr;
  uint32_t len = 99;
  bool fault = false;
  // Empties stdio's buffer first, or earlier output would land in the file and pass for the
  // decoder's.
  std::fflush(stdout);
  char path[] = "/tmp/b64outXXXXXX";
  int fd = mkstemp(path);
  int saved = dup(1);
  dup2(fd, 1);
  int rc = coder.decode(text.data(), static_cast<uint32_t>(text.size()), &out, &len, &fault);
  // Must come before descriptor 1 is restored, or a buffered message would miss the file.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string printed;
  // The duplicated descriptor shares its offset with fd, which the writes left at the end.
  lseek(fd, 0, SEEK_SET);
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) printed.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  Decoded d{rc, out ? std::string(out, len) : std::string(), fault, printed};
  QVFree(out);
  return d;
}

std::string withNul(const std::string& s) {
  // Appending the literal "\0" would add nothing, as it reads as an empty C string.
  return s + std::string(1, '\0');
}

}  // namespace

TEST(Base64Encode, PublishedVectors) {
  // The test vectors of RFC 4648, each followed by the final line feed.
  const std::pair<std::string, std::string> cases[] = {
      {"f", "Zg==\n"},
      {"fo", "Zm8=\n"},
      {"foo", "Zm9v\n"},
      {"foob", "Zm9vYg==\n"},
      {"fooba", "Zm9vYmE=\n"},
      {"foobar", "Zm9vYmFy\n"},
      {std::string("\xfb\xff\xbf", 3), "+/+/\n"},
  };
  for (const auto& [plain, coded] : cases) {
    Coded c = encode(plain);
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.text, coded) << plain;
  }
}

// Each started group of 3 bytes gives 4 characters, and each started line of 76 characters (57
// bytes) adds a line feed: 58 bytes make 20 groups, so 80 + 2 = 82.
TEST(Base64Encode, LineLayoutAndSizes) {
  const struct {
    size_t n;
    size_t expected;
  } cases[] = {{0, 0}, {1, 5}, {3, 5}, {57, 77}, {58, 82}, {114, 154}, {115, 159}};
  for (const auto& c : cases) {
    std::string data(c.n, 'x');
    Coded out = encode(data);
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(out.text.size(), c.expected) << c.n;
    EXPECT_EQ(QVBase64::encodedSize(c.n), c.expected);
  }
  Coded two = encode(std::string(58, '\0'));
  EXPECT_EQ(two.text, std::string(76, 'A') + "\nAA==\n");
  // Every full line holds exactly 76 characters.
  Coded many = encode(std::string(1000, 'q'));
  size_t start = 0;
  for (size_t nl = many.text.find('\n'); nl != std::string::npos; nl = many.text.find('\n', start)) {
    // The last line may be shorter: 1000 bytes fill 17 lines and leave 31 bytes, or 44 characters.
    if (nl + 1 < many.text.size()) {
      EXPECT_EQ(nl - start, 76u);
    }
    start = nl + 1;
  }
  // Holds only if the text ends with a line feed.
  EXPECT_EQ(start, many.text.size());
}

TEST(Base64Encode, OversizedInputReportsNoMemory) {
  QVBase64 coder;
  // Both outputs start nonzero to prove that the failing call resets them.
  char* out = reinterpret_cast<char*>(1);
  uint32_t len = 7;
  char one = 'x';  // never read: the size check comes first
  EXPECT_EQ(coder.encode(&one, 0xFFFFFFF0u, &out, &len), 3);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(Base64Decode, ValidTextAndSkippedBytes) {
  Decoded d = decode("Zm9v\n");
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.bytes, withNul("foo"));
  EXPECT_EQ(d.bytes.size(), 4u);  // fills the 5*3/4+1 = 4 byte buffer exactly
  EXPECT_FALSE(d.fault);
  EXPECT_EQ(d.printed, "");

  EXPECT_EQ(decode("Zm9v\r\nYmFy\r\n").bytes, withNul("foobar"));
  EXPECT_EQ(decode(" Z m\t9 v Y*m F y ").bytes, withNul("foobar"));
  EXPECT_EQ(decode("Zm8=").bytes, withNul("fo"));
  // Decoding stops at the first "=" of a group: what follows it is never decoded.
  EXPECT_EQ(decode("Zg==Zm9v").bytes, withNul("f"));
  // "QQ=A" is a full group of four, hence no fault; "QQ=" in the next test is one short.
  for (const auto& [text, bytes] : {std::pair{"QQ=A", "A"}, std::pair{"QQ=AQUJD", "A"},
                                    std::pair{"QUI=QUJD", "AB"}, std::pair{"QQ=\nA", "A"}}) {
    Decoded stopped = decode(text);
    EXPECT_EQ(stopped.bytes, withNul(bytes)) << text;
    EXPECT_EQ(stopped.printed, "") << text;
    EXPECT_FALSE(stopped.fault) << text;
  }
  EXPECT_EQ(decode("").bytes, withNul(""));
}

TEST(Base64Decode, FaultsPrintAndNeverDecodePadding) {
  const struct {
    const char* text;
    std::string bytes;
    const char* printed;
  } cases[] = {
      {"QQ", "A", "Premature end of base64 data\n"},
      {"QUI", "AB", "Premature end of base64 data\n"},
      {"Q", "", "Premature end of base64 data\n"},
      {"=AAA", "", "Premature padding of base64 data\n"},
      {"Q=AA", "", "Premature padding of base64 data\n"},
      // b is "=" with c and d missing: the padding mark must not be decoded as data.
      {"Q=", "", "Premature end of base64 data\nPremature padding of base64 data\n"},
      {"QQ=", "A", "Premature end of base64 data\n"},
      {"Zm9vQ", "foo", "Premature end of base64 data\n"},
  };
  for (const auto& c : cases) {
    Decoded d = decode(c.text);
    // A fault does not fail the call, and bytes already complete are kept: the 12 bits of "QQ"
    // still give "A".
    EXPECT_EQ(d.rc, 0) << c.text;
    EXPECT_EQ(d.bytes, withNul(c.bytes)) << c.text;
    EXPECT_EQ(d.printed, c.printed) << c.text;
    EXPECT_TRUE(d.fault) << c.text;
  }
}

TEST(Base64RoundTrip, RandomLengths) {
  std::mt19937 rng(1234);
  // Covers every remainder modulo 3 and texts of up to six lines.
  for (size_t n = 0; n <= 300; ++n) {
    std::string data(n, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    Coded c = encode(data);
    ASSERT_EQ(c.rc, 0);
    ASSERT_EQ(c.text.size(), QVBase64::encodedSize(n));
    Decoded d = decode(c.text);
    ASSERT_EQ(d.bytes, withNul(data)) << n;
    ASSERT_FALSE(d.fault);
  }
}

TEST(Base64Decode, ArbitraryBytesNeverOverrun) {
  std::mt19937 rng(99);
  QVBase64 coder;
  for (int i = 0; i < 3000; ++i) {
    std::string text(rng() % 64, '\0');
    // Mostly alphabet, "=" and line breaks, sometimes anything.
    const char pool[] = "AZaz09+/=\n\r=Q";
    // The - 1 keeps the literal's closing NUL out of the pool.
    for (auto& ch : text) ch = (rng() % 4) ? pool[rng() % (sizeof pool - 1)] : static_cast<char>(rng());
    char* out = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(coder.decode(text.data(), static_cast<uint32_t>(text.size()), &out, &len), 0);
    ASSERT_NE(out, nullptr);
    ASSERT_LE(len, text.size() * 3 / 4 + 1);
    // len counts the NUL, so it is at least 1 even for empty text.
    ASSERT_EQ(out[len - 1], '\0');
    QVFree(out);
  }
}
