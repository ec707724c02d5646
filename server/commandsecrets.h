// Passwords on the command line: where they stand, how an argument is shown without them,
// and the rewrite of the process's argument list (readable by every user in
// /proc/<pid>/cmdline) once the items have been parsed.
//
// A secret is
//   - the value of a password item: PASSWORD=, PWD=, POP3PASSWORD=, POP3PWD= in any case,
//     with blanks around the keyword ("PASSWORD = value") and leading "=" allowed;
//   - the value of a password attribute inside another item's value
//     ("Datasource=X;PWD=value": see qvSecretSpans);
//   - the argument after a password keyword given without a value ("PASSWORD=" value,
//     "PASSWORD" value, "PASSWORD" "=value", "PASSWORD" "=" value).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct ArgumentSecret {
  int argument;   // index into argv
  size_t offset;  // of the secret in the argument
  size_t length;
};

// The secrets of argv[1..argc-1], in argument order.
std::vector<ArgumentSecret> findArgumentSecrets(int argc, char* const* argv);

// argv[index] with each of its secrets replaced by kSecretMask.
std::string shownArgument(const char* text, int index, const std::vector<ArgumentSecret>& secrets);

// True when argv[index] is a password item with a value: it is traced by its keyword alone.
// *keyword and *keywordLength give the keyword as written (leading "=" and blanks left out).
bool isPasswordItem(const char* text, const char** keyword, size_t* keywordLength);

// The secrets of a command line, found before parsing splits the items, and the rewrite
// that removes them from the argument list afterwards.
class ArgvSecrets {
 public:
  ArgvSecrets(int argc, char** argv);
  // Wipes every secret in the argument strings. When the strings lie one after the other
  // (the process's own argument list), the list is rewritten whole: the arguments as
  // shownArgument gives them, joined by blanks, so that the list shows the fixed mask
  // and tells nothing of a secret's length; argv[] then points at copies of those texts.
  // Other strings are overwritten in place.
  void scrub();
  size_t size() const { return secrets_.size(); }

 private:
  int argc_;
  char** argv_;
  std::vector<ArgumentSecret> secrets_;
  std::vector<std::string> shown_;  // each argument without its secrets
  std::vector<size_t> lengths_;     // each argument's length before parsing
  bool contiguous_ = false;
};
