// Credential codec: plain text or "{xgb1}" + base64 (see xgb.h for why this is no cipher).
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/xgb/xgb.h"

namespace {

constexpr char kMarker[] = "{xgb1}";
constexpr int kMarkerLength = sizeof kMarker - 1;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64: length a multiple of 4, padding only at the end.
bool decodeBase64(const char* in, int length, std::string& out) {
  if (length % 4 != 0) return false;
  out.clear();
  for (int i = 0; i < length; i += 4) {
    int pad = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      auto c = static_cast<unsigned char>(in[i + k]);
      if (c == '=') {
        if (i + 4 != length || k < 2) return false;
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return false;  // data after padding
        v[k] = sextet(c);
        if (v[k] < 0) return false;
      }
    }
    unsigned triple =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  return true;
}

int handOut(const std::string& value, char** out, int* outLength) {
  char* buffer = static_cast<char*>(std::malloc(value.size() + 1));
  if (!buffer) return 3;
  std::memcpy(buffer, value.data(), value.size());
  buffer[value.size()] = '\0';
  *out = buffer;
  *outLength = static_cast<int>(value.size());
  return 0;
}

}  // namespace

extern "C" int CPH_Decrypt(const char* text, int length, char** plain, int* plainLength) {
  if (!text || length < 0 || !plain || !plainLength) return 1;
  std::string value;
  if (length >= kMarkerLength && std::memcmp(text, kMarker, kMarkerLength) == 0) {
    if (!decodeBase64(text + kMarkerLength, length - kMarkerLength, value)) return 2;
    if (value.find('\0') != std::string::npos) return 2;
  } else {
    value.assign(text, static_cast<size_t>(length));
  }
  int rc = handOut(value, plain, plainLength);
  // The decoded copy held a secret: clear it before the string frees it (explicit_bzero:
  // a plain memset of memory about to be freed may be left out by the compiler).
  if (!value.empty()) explicit_bzero(value.data(), value.size());
  return rc;
}

extern "C" int CPH_Encrypt(const char* plain, int length, char** text, int* textLength) {
  if (!plain || length < 0 || !text || !textLength) return 1;
  std::string out(kMarker);
  const auto* p = reinterpret_cast<const unsigned char*>(plain);
  for (int i = 0; i < length; i += 3) {
    unsigned b0 = p[i];
    unsigned b1 = i + 1 < length ? p[i + 1] : 0;
    unsigned b2 = i + 2 < length ? p[i + 2] : 0;
    unsigned triple = (b0 << 16) | (b1 << 8) | b2;
    out.push_back(kAlphabet[(triple >> 18) & 63]);
    out.push_back(kAlphabet[(triple >> 12) & 63]);
    out.push_back(i + 1 < length ? kAlphabet[(triple >> 6) & 63] : '=');
    out.push_back(i + 2 < length ? kAlphabet[triple & 63] : '=');
  }
  return handOut(out, text, textLength);
}
