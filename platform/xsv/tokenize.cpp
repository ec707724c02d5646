// SVC1_Tokenize: strtok-like splitting of a length-bounded text, without hidden state,
// so any number of threads may split their own texts at once.
#include <cstring>

#include "platform/xsv/xsv.h"

namespace {
const char kDefaultDelimiters[] = " \t\r\n";

bool isDelimiter(char c, const char* delimiters) {
  return std::strchr(delimiters, c) != nullptr;  // NUL never counts: checked before
}
}  // namespace

int SVC1_Tokenize(char** cursor, int* remaining, char** token, int* tokenLength, const char* delimiters) {
  if (!cursor || !remaining || !token || !tokenLength) return 1;
  if (!delimiters) delimiters = kDefaultDelimiters;
  char* p = *cursor;
  int left = (p && *remaining > 0) ? *remaining : 0;

  while (left > 0 && *p != '\0' && isDelimiter(*p, delimiters)) {
    ++p;
    --left;
  }
  if (left == 0 || *p == '\0') {
    // Nothing left: a NUL ends the text as the length does.
    *cursor = p;
    *remaining = 0;
    *token = nullptr;
    *tokenLength = 0;
    return 1;
  }

  char* start = p;
  while (left > 0 && *p != '\0' && !isDelimiter(*p, delimiters)) {
    ++p;
    --left;
  }
  *token = start;
  *tokenLength = static_cast<int>(p - start);
  if (left > 0 && *p != '\0') {
    // Step over the delimiter that ended the token: the caller may overwrite it.
    ++p;
    --left;
  } else if (left > 0) {
    left = 0;  // a NUL ends the text
  }
  *cursor = p;
  *remaining = left;
  return 0;
}
