// The credential codec of the global services layer.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/xgb/xgb.h"

namespace {

// Drives CPH_Encrypt and CPH_Decrypt through their pointer-and-length interface. The helper folds
// each decryption into one string: the plain text on success, or "<untouched:N>" on failure, where
// N is still -1 if the output length was not written. The tests cover text without the "{xgb1}"
// mark, which passes through unchanged, a round trip through the marked form, and two kinds of
// refusal: 2 for malformed text and 1 for bad arguments.
std::string decode(const std::string& stored, int* rc) {
  char* plain = nullptr;
  int length = -1;
  *rc = CPH_Decrypt(stored.data(), static_cast<int>(stored.size()), &plain, &length);
  if (*rc != 0) return "<untouched:" + std::to_string(length) + ">";
  std::string out(plain, static_cast<size_t>(length));
  EXPECT_EQ(plain[length], '\0');
  // The caller owns the buffer, even for an empty text, and gives it back with free.
  free(plain);
  return out;
}

TEST(CphDecrypt, PlainTextIsReturnedUnchanged) {
  int rc;
  EXPECT_EQ(decode("ZEVUser", &rc), "ZEVUser");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(decode("", &rc), "");
  EXPECT_EQ(rc, 0);
}

TEST(CphDecrypt, EncodedFormRoundTripsAnyBytes) {
  for (std::string secret : {std::string("s3cr=t pass\n"), std::string("a"), std::string("ab"),
                             std::string("abc"), std::string("\xe2\x82\xac uro")}) {
    char* text = nullptr;
    int length = 0;
    ASSERT_EQ(CPH_Encrypt(secret.data(), static_cast<int>(secret.size()), &text, &length), 0);
    std::string stored(text, static_cast<size_t>(length));
    free(text);
    EXPECT_EQ(stored.rfind("{xgb1}", 0), 0u);
    EXPECT_EQ(stored.find(secret), std::string::npos);
    int rc;
    EXPECT_EQ(decode(stored, &rc), secret);
    EXPECT_EQ(rc, 0);
  }
}

TEST(CphDecrypt, MalformedTextIsRefusedWithoutOutput) {
  int rc;
  for (const char* bad :
       {"{xgb1}abc", "{xgb1}ab=c", "{xgb1}a===", "{xgb1}ab!c", "{xgb1}AA==", "{xgb1}YQ==YQ=="}) {
    EXPECT_EQ(decode(bad, &rc), "<untouched:-1>") << bad;
    EXPECT_EQ(rc, 2) << bad;
  }
  char* plain = nullptr;
  int length = 0;
  EXPECT_EQ(CPH_Decrypt(nullptr, 3, &plain, &length), 1);
  EXPECT_EQ(CPH_Decrypt("abc", -1, &plain, &length), 1);
  EXPECT_EQ(CPH_Decrypt("abc", 3, nullptr, &length), 1);
  EXPECT_EQ(plain, nullptr);
}

}  // namespace
