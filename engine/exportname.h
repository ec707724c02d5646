// QVName: one owned name of an exported table as a source or an exporter keeps it (the
// object, application, table, origin node), with its length. It reads as the
// `const char*` it holds - null while unset - so a name is tested and passed on like a
// plain text pointer; a printf-style argument takes c_str().
#pragma once

#include <cstdint>

class QVName {
 public:
  QVName() = default;
  ~QVName();
  QVName(const QVName&) = delete;
  QVName& operator=(const QVName&) = delete;

  // Stores a tracked copy of `name` (null clears the name). False, with the name unchanged,
  // when the copy cannot be allocated.
  bool assign(const char* name);
  void clear();

  const char* c_str() const { return text_; }
  operator const char*() const { return text_; }
  // The length of the text, counted up to INT16_MAX; 0 while unset.
  int16_t length() const { return length_; }

 private:
  char* text_ = nullptr;
  int16_t length_ = 0;
};
