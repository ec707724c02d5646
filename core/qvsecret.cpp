// Secrets in memory (QVSecret, qvWipe) and in text (qvMaskSecrets).
#include "core/qvsecret.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "core/qvtext.h"

// Keeps secrets in private memory mappings that are wiped before they are unmapped, and finds and
// masks password values in text. In QVSecret, assign and resize obtain pages through allocate, and
// clear gives them back through release; the destructor relies on clear. Bytes past the current
// size stay zero, which the terminator and later growth in place depend on. The text functions
// share one keyword list: qvSecretSpans locates the values and qvMaskSecrets copies everything
// around them.
void qvWipe(void* data, size_t length) noexcept {
  if (data && length) explicit_bzero(data, length);
}

// ---- QVSecret ---------------------------------------------------------------------------

char* QVSecret::allocate(size_t capacity, size_t* mapped) noexcept {
  static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, a capacity of 4096 takes one page and 4097
  // takes two.
  const size_t length = (capacity + page - 1) / page * page;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Left out of core dumps and of the copies fork makes. Kept in memory when the limit of
  // locked memory allows (a failure leaves the pages swappable, nothing worse).
  madvise(p, length, MADV_DONTDUMP);
  madvise(p, length, MADV_WIPEONFORK);
  mlock(p, length);
  *mapped = length;
  return static_cast<char*>(p);
}

// Wipes the whole mapping, not just the bytes in use, and must do so before munmap, after which
// the pages can't be reached. Null is accepted, so an empty secret needs no special case.
void QVSecret::release(char* data, size_t mapped) noexcept {
  if (!data) return;
  qvWipe(data, mapped);
  munlock(data, mapped);
  munmap(data, mapped);
}

QVSecret::QVSecret(std::string_view text) {
  assign(text);
}

QVSecret::QVSecret(const QVSecret& other) {
  assign(other.view());
}

QVSecret& QVSecret::operator=(const QVSecret& other) {
  if (this != &other) assign(other.view());
  return *this;
}

// The pages change owner without a copy of the bytes; the source is left empty, so its destructor
// releases nothing.
QVSecret::QVSecret(QVSecret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

QVSecret& QVSecret::operator=(QVSecret&& other) noexcept {
  if (this != &other) {
    // Our own pages must be released before the pointer is overwritten, or they would stay mapped
    // and unwiped.
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

QVSecret::~QVSecret() {
  clear();
}

bool QVSecret::assign(std::string_view text) {
  // `text` may lie in this secret's own pages.
  if (text.empty()) {
    clear();
    return true;
  }
  // Handled in place, because resize could wipe or release the bytes that text points to.
  // Assigning the middle "cde" of "abcdef" moves it to the front, and truncate(3) wipes the last
  // three bytes.
  if (data_ && text.data() >= data_ && text.data() < data_ + mapped_) {
    std::memmove(data_, text.data(), text.size());
    truncate(text.size());
    return true;
  }
  if (!resize(text.size())) return false;
  std::memcpy(data_, text.data(), text.size());
  return true;
}

char* QVSecret::resize(size_t length) {
  // The extra byte is the terminator: a 4096-byte mapping holds up to 4095 characters, and a
  // length of 4096 moves to a larger one.
  if (length + 1 > mapped_) {
    size_t mapped = 0;
    char* fresh = allocate(length + 1, &mapped);
    if (!fresh) {
      clear();
      return nullptr;
    }
    // The old bytes are carried over before release wipes them, so growing keeps the existing
    // content.
    if (size_) std::memcpy(fresh, data_, size_);
    release(data_, mapped_);
    data_ = fresh;
    mapped_ = mapped;
  } else if (length < size_) {
    qvWipe(data_ + length, size_ - length);
  }
  size_ = length;
  data_[size_] = '\0';
  return data_;
}

// Never grows the secret. At least one byte is wiped when it shrinks, and the first of them serves
// as the new terminator.
void QVSecret::truncate(size_t length) noexcept {
  if (length >= size_) return;
  qvWipe(data_ + length, size_ - length);
  size_ = length;
}

void QVSecret::clear() noexcept {
  release(data_, mapped_);
  // Resetting the fields makes a second clear, or the destructor after it, harmless.
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

// ---- password keywords and masks --------------------------------------------------------

namespace {

constexpr const char* kPasswordKeywords[] = {"POP3PASSWORD", "POP3PWD", "PASSWORD", "PWD"};

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Stops a keyword from matching inside a longer word: in "MYPWD=x" the character before "PWD" is
// "Y", so it is no attribute.
bool startsAttribute(std::string_view text, size_t at) {
  if (at == 0) return true;
  char before = text[at - 1];
  return before == ';' || before == ',' || before == '(' || isBlank(before);
}

// The length of "KEYWORD<blanks>=" at `at` when KEYWORD is a password keyword; 0 otherwise.
size_t passwordAttributeAt(std::string_view text, size_t at) {
  for (const char* keyword : kPasswordKeywords) {
    const size_t n = std::strlen(keyword);
    if (at + n > text.size() || !equalsNoCase(text.substr(at, n), keyword)) continue;
    size_t end = at + n;
    while (end < text.size() && isBlank(text[end])) ++end;
    // For "PWD = x" at 0 the "=" is at index 4 and the result is 5, the offset of the first
    // character after it. "PWDX=1" fails here.
    if (end < text.size() && text[end] == '=') return end + 1 - at;
  }
  return 0;
}

}  // namespace

bool isPasswordKeyword(std::string_view keyword) noexcept {
  while (!keyword.empty() && isBlank(keyword.front())) keyword.remove_prefix(1);
  while (!keyword.empty() && isBlank(keyword.back())) keyword.remove_suffix(1);
  for (const char* k : kPasswordKeywords)
    if (equalsNoCase(keyword, k)) return true;
  return false;
}

// Spans come out in ascending order without overlap, since the scan resumes at the end of each
// value; qvMaskSecrets depends on that.
std::vector<QVSecretSpan> qvSecretSpans(std::string_view text) {
  std::vector<QVSecretSpan> spans;
  size_t i = 0;
  while (i < text.size()) {
    const size_t attribute = startsAttribute(text, i) ? passwordAttributeAt(text, i) : 0;
    if (attribute == 0) {
      ++i;
      continue;
    }
    // Must be noted before i moves on. "PWD=a;b" gives the span {4, 3}, so the ";" counts as part
    // of the password.
    const bool wholeText = i == 0;
    i += attribute;
    size_t end = text.size();
    if (!wholeText) {
      // The value: to the matching '}' when braced, else to the next ';'.
      size_t first = i;
      while (first < text.size() && isBlank(text[first])) ++first;
      // A braced value may contain ";", and its span includes the "}". Without a closing character
      // the end stays at the end of the text, so the whole rest is masked.
      const size_t close =
          first < text.size() && text[first] == '{' ? text.find('}', first) : text.find(';', i);
      if (close != std::string_view::npos) end = text[close] == '}' ? close + 1 : close;
    }
    // An empty value is recorded too, so "UID=u;PWD=;X=1" also shows the mask and doesn't reveal
    // that the password is empty.
    spans.push_back({i, end - i});
    i = end;
  }
  return spans;
}

std::string qvMaskSecrets(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (const QVSecretSpan& span : qvSecretSpans(text)) {
    out.append(text.substr(done, span.offset - done));
    out += kSecretMask;
    done = span.offset + span.length;
  }
  // Appends what follows the last value, or the whole text when no span was found.
  out.append(text.substr(done));
  return out;
}
