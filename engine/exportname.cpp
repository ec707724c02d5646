// QVName: an owned name and its length.
#include "engine/exportname.h"

#include <cstring>

#include "core/zpamem.h"

// Manages the heap copy behind a name, which is released when the name is replaced, cleared or
// destroyed.
QVName::~QVName() {
  QVFree(text_);
}

bool QVName::assign(const char* name) {
  if (!name) {
    clear();
    return true;
  }
  char* copy = QVStrdup(name, this, __FILE__, __LINE__);
  if (!copy) return false;
  // The old text is freed only after the copy succeeded, so `name` may point into it.
  QVFree(text_);
  text_ = copy;
  length_ = static_cast<int16_t>(strnlen(copy, INT16_MAX));
  return true;
}

void QVName::clear() {
  QVFree(text_);
  text_ = nullptr;
  length_ = 0;
}
