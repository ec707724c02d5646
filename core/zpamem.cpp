// Memory tracker.
#include "core/zpamem.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/xsv/xsv.h"

// Allocation here is the C heap plus trace lines: there is no table of live blocks, and the owner,
// file, line and tag arguments are mostly ignored. The copy functions and the class-level operator
// new get their storage from QVMalloc, so they share its zero fill and its null result on
// exhaustion. QVFree is the matching release.
TRC_UNIT("zpamem", "1.1");

void* QVMalloc(unsigned size, const void* /*owner*/, const char* /*file*/, int /*line*/,
               const char* /*tag*/) {
  TRC_ENTRY("QVMalloc");
  // Asking for at least one byte keeps null unambiguous: malloc(0) may return null, which callers
  // would take for exhausted memory.
  void* p = std::malloc(size ? size : 1);
  if (p) std::memset(p, 0, size);
  TRC(TRC_DETAIL, "Alloc storage at %p. size = %u", p, size);
  return p;
}

void QVFree(void* p) {
  TRC_ENTRY("QVFree");
  TRC(TRC_DETAIL, "Freeing %p", p);
  std::free(p);
}

char* QVStrdup(const char* text, const void* owner, const char* file, int line) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  char* copy = static_cast<char*>(QVMalloc(static_cast<unsigned>(n + 1), owner, file, line, "@dup"));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

// A zero length yields a non-null block that must still be freed; null means bad arguments or no
// memory.
void* QVMemdup(const void* data, int length, const void* owner, const char* file, int line) {
  if (!data || length < 0) return nullptr;
  void* copy = QVMalloc(static_cast<unsigned>(length), owner, file, line, "@dup");
  if (copy && length) std::memcpy(copy, data, static_cast<size_t>(length));
  return copy;
}

// Copies exactly `length` bytes without stopping at an embedded NUL, so `data` must hold that
// many. Length 3 allocates 4 bytes and sets copy[3].
char* QVStrndup(const void* data, int length, const void* owner, const char* file, int line) {
  if (!data || length < 0) return nullptr;
  char* copy = static_cast<char*>(QVMalloc(static_cast<unsigned>(length) + 1, owner, file, line, "@dup"));
  if (copy) {
    std::memcpy(copy, data, static_cast<size_t>(length));
    copy[length] = '\0';
  }
  return copy;
}

void* QVTrackNew(void* object, const void* /*owner*/, const char* /*file*/, int /*line*/, const char* tag) {
  TRC_ENTRY("QVTrackNew");
  TRC(TRC_DETAIL, "new %s at %p", tag ? tag : "?", object);
  return object;
}

void* QVZeroFill(void* buffer, int length) {
  if (buffer && length > 0) std::memset(buffer, 0, static_cast<size_t>(length));
  return buffer;
}

void showMemory() {
  TRC_ENTRY("showMemory");
  (void)trc_flags;
}

// Because this is noexcept, a new-expression tests the result and skips the constructor on null.
void* QVMemoryObject::operator new(std::size_t size) noexcept {
  // The tracker takes 32-bit sizes: a larger object gets null, never a truncated block.
  if (size > UINT_MAX) return nullptr;
  return QVMalloc(static_cast<unsigned>(size), nullptr, "zpamem", 178, "@new");
}

void QVMemoryObject::operator delete(void* p) noexcept {
  QVFree(p);
}
