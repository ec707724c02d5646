// Memory tracker: zero-filled tracked allocation with trace lines, tracked copies, and the
// empty virtual base QVMemoryObject whose class-level new and delete route every tracked
// object through it.
#pragma once

#include <cstddef>

void* QVMalloc(unsigned size, const void* owner, const char* file, int line, const char* tag);
void QVFree(void* p);
char* QVStrdup(const char* text, const void* owner, const char* file, int line);
void* QVMemdup(const void* data, int length, const void* owner, const char* file, int line);
char* QVStrndup(const void* data, int length, const void* owner, const char* file, int line);
// Documents an allocation made with `new`: returns `object` unchanged (null included).
void* QVTrackNew(void* object, const void* owner, const char* file, int line, const char* tag);
void* QVZeroFill(void* buffer, int length);
// Memory report: synchronises the tracker's trace flags and writes nothing.
void showMemory();
// Adds a base-services area to a private chain of heap areas; unused by the system.
void addHeap(int size);

// Tagged new: QVNEW(QVFoo, "QVFoo")(args) allocates through the class's own operator new
// and documents the tag.
template <typename T>
inline T* QVTrack(T* object, const char* file, int line, const char* tag) {
  return static_cast<T*>(QVTrackNew(object, nullptr, file, line, tag));
}
#define QVNEW(Type, tag, ...) QVTrack(new Type(__VA_ARGS__), __FILE__, __LINE__, tag)

class QVMemoryObject {
 public:
  // Returns null when memory is exhausted: the constructor does not run and the caller
  // sees null.
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* p) noexcept;
  static void* operator new[](std::size_t) = delete;
  static void operator delete[](void*) = delete;
};
