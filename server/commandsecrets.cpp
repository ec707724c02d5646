// Passwords on the command line (see commandsecrets.h).
#include "server/commandsecrets.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>

#include "core/qvsecret.h"

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool onlyBlanks(std::string_view text) {
  return std::all_of(text.begin(), text.end(), isBlank);
}

// The keyword of "KEYWORD=value" (leading "=" skipped, the whole text when there is no
// "=") and the offset of the value (npos without "=").
std::string_view itemKeyword(std::string_view text, size_t* valueOffset) {
  size_t start = text.find_first_not_of('=');
  if (start == std::string_view::npos) start = text.size();
  size_t equals = text.find('=', start);
  *valueOffset = equals == std::string_view::npos ? equals : equals + 1;
  return text.substr(start, equals == std::string_view::npos ? std::string_view::npos : equals - start);
}

// Argument texts kept for argv[] once the process's argument list has been rewritten.
std::deque<std::string>& keptArguments(std::unique_lock<std::mutex>& lock) {
  static std::mutex mutex;
  static std::deque<std::string> kept;
  lock = std::unique_lock<std::mutex>(mutex);
  return kept;
}

}  // namespace

std::vector<ArgumentSecret> findArgumentSecrets(int argc, char* const* argv) {
  std::vector<ArgumentSecret> secrets;
  bool valueFollows = false;  // the previous argument was a password keyword without a value
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    const std::string_view text(argv[i]);
    if (valueFollows) {
      // "=value", or a lone "=" after which the value is still to come.
      size_t start = 0;
      while (start < text.size() && (text[start] == '=' || isBlank(text[start]))) ++start;
      if (start == text.size()) continue;
      secrets.push_back({i, start, text.size() - start});
      valueFollows = false;
      continue;
    }
    size_t value = 0;
    if (isPasswordKeyword(itemKeyword(text, &value))) {
      if (value == std::string_view::npos || onlyBlanks(text.substr(value)))
        valueFollows = true;
      else
        secrets.push_back({i, value, text.size() - value});
      continue;
    }
    for (const QVSecretSpan& span : qvSecretSpans(text)) {
      if (span.length > 0)
        secrets.push_back({i, span.offset, span.length});
      else if (span.offset == text.size())
        valueFollows = true;  // "Datasource=X;PWD=" value
    }
  }
  return secrets;
}

std::string shownArgument(const char* text, int index, const std::vector<ArgumentSecret>& secrets) {
  const std::string_view whole(text ? text : "");
  std::string shown;
  size_t done = 0;
  for (const ArgumentSecret& secret : secrets) {
    if (secret.argument != index || secret.offset < done) continue;
    shown.append(whole.substr(done, secret.offset - done));
    shown += kSecretMask;
    done = secret.offset + secret.length;
  }
  if (done < whole.size()) shown.append(whole.substr(done));
  return shown;
}

bool isPasswordItem(const char* text, const char** keyword, size_t* keywordLength) {
  if (!text) return false;
  const std::string_view whole(text);
  size_t value = 0;
  std::string_view name = itemKeyword(whole, &value);
  if (!isPasswordKeyword(name) || value == std::string_view::npos || onlyBlanks(whole.substr(value)))
    return false;
  while (!name.empty() && isBlank(name.front())) name.remove_prefix(1);
  while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
  *keyword = name.data();
  *keywordLength = name.size();
  return true;
}

ArgvSecrets::ArgvSecrets(int argc, char** argv) : argc_(argc), argv_(argv) {
  if (argc <= 0 || !argv) return;
  secrets_ = findArgumentSecrets(argc, argv);
  contiguous_ = true;
  for (int i = 0; i < argc; ++i) {
    const char* text = argv[i];
    lengths_.push_back(text ? std::strlen(text) : 0);
    shown_.push_back(i == 0 ? std::string(text ? text : "") : shownArgument(text, i, secrets_));
    if (!text || (i > 0 && text != argv[i - 1] + lengths_[i - 1] + 1)) contiguous_ = false;
  }
}

void ArgvSecrets::scrub() {
  if (secrets_.empty()) return;
  for (const ArgumentSecret& secret : secrets_) qvWipe(argv_[secret.argument] + secret.offset, secret.length);
  if (!contiguous_) {
    // Strings of their own: each argument that held a secret is overwritten as it may be
    // shown, cut to its own length.
    int last = -1;
    for (const ArgumentSecret& secret : secrets_) {
      const int i = secret.argument;
      if (i == last) continue;
      last = i;
      const size_t n = std::min(shown_[i].size(), lengths_[i]);
      std::memcpy(argv_[i], shown_[i].data(), n);
      std::memset(argv_[i] + n, 0, lengths_[i] - n + 1);
    }
    return;
  }
  // The process's argument list: one area from argv[0] to the end of the last argument.
  char* area = argv_[0];
  const auto size = static_cast<size_t>(argv_[argc_ - 1] + lengths_[argc_ - 1] + 1 - area);
  std::string joined;
  for (const std::string& text : shown_) joined += (joined.empty() ? "" : " ") + text;
  if (joined.size() + 1 > size) {
    // Longer than before (secrets shorter than the mask): whole arguments are left off
    // the end, so that the list tells nothing of the area's size either.
    joined = shown_[0];
    for (int i = 1; i < argc_ && joined.size() + 1 + shown_[i].size() + 4 + 2 <= size; ++i)
      joined += " " + shown_[i];
    joined += " ...";
    if (joined.size() + 2 > size) joined.resize(size >= 2 ? size - 2 : 0);
  }
  std::copy(joined.begin(), joined.end(), area);
  std::memset(area + joined.size(), 0, size - joined.size());
  // A last byte that is not NUL makes the kernel show the list up to its first NUL: the
  // padding, which would tell how much shorter the list became, stays out of sight.
  if (joined.size() + 1 < size) area[size - 1] = ' ';
  std::unique_lock<std::mutex> lock;
  std::deque<std::string>& kept = keptArguments(lock);
  for (int i = 0; i < argc_; ++i) {
    kept.push_back(shown_[i]);
    argv_[i] = kept.back().data();
  }
}
