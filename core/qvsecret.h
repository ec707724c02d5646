// Secrets (passwords) in memory and in text.
//
// QVSecret owns one secret. Its bytes live in pages of their own that are left out of
// core dumps (MADV_DONTDUMP) and out of forked children (MADV_WIPEONFORK), and they are
// wiped before the pages are reused or released. Every copy of a secret the system keeps
// is a QVSecret; a buffer that holds one for a moment (a platform call's output) is wiped
// with qvWipe at once.
//
// Wherever a secret would be shown (traces, events, the process's argument list) the
// fixed mask kSecretMask stands instead: it never tells the secret's length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char kSecretMask[] = "****";

// Overwrites `length` bytes with zeros; the compiler cannot drop the writes. The one wipe
// function of the system.
void qvWipe(void* data, size_t length) noexcept;

class QVSecret {
 public:
  QVSecret() noexcept = default;
  explicit QVSecret(std::string_view text);
  QVSecret(const QVSecret& other);
  QVSecret& operator=(const QVSecret& other);
  QVSecret(QVSecret&& other) noexcept;
  QVSecret& operator=(QVSecret&& other) noexcept;
  ~QVSecret();

  // Replaces the secret; the old bytes are wiped. False when no memory could be had: the
  // secret is then empty.
  bool assign(std::string_view text);
  // Makes the secret `length` bytes long for writing in place through data() (new bytes
  // are zero, the terminator follows). Null when no memory could be had (then empty).
  char* resize(size_t length);
  // Keeps the first `length` bytes and wipes the rest.
  void truncate(size_t length) noexcept;
  // Wipes and releases the secret.
  void clear() noexcept;

  bool empty() const noexcept { return size_ == 0; }
  size_t size() const noexcept { return size_; }
  // The text with a terminator; "" when empty. Valid until the secret changes.
  const char* c_str() const noexcept { return data_ ? data_ : ""; }
  char* data() noexcept { return data_; }
  std::string_view view() const noexcept { return {c_str(), size_}; }

 private:
  // Pages for at least `capacity` bytes, marked as above; null when none could be had.
  static char* allocate(size_t capacity, size_t* mapped) noexcept;
  static void release(char* data, size_t mapped) noexcept;

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

// True for the keywords whose value is a password, in any case and with blanks around
// them: PASSWORD, PWD, POP3PASSWORD, POP3PWD.
bool isPasswordKeyword(std::string_view keyword) noexcept;

// Where the text holds secrets: the value of every password attribute in it. An attribute
// is a password keyword at the start of the text or after ';', ',', '(' or a blank, then
// optional blanks and "=". The value of an attribute that starts the text is the rest of
// the text (the text is one KEYWORD=value item); any other value runs to the next ';'
// or, when it starts with '{', to the matching '}'.
struct QVSecretSpan {
  size_t offset;
  size_t length;
};
std::vector<QVSecretSpan> qvSecretSpans(std::string_view text);
// The text with every such value replaced by kSecretMask:
// "Datasource=WH;PWD=x;UID=u" gives "Datasource=WH;PWD=****;UID=u".
std::string qvMaskSecrets(std::string_view text);
