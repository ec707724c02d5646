// Memory tracker: zero-filled tracked allocation with trace lines, tracked copies, the
// tagged new QVNEW, and the empty virtual base QVMemoryObject whose class-level new and
// delete route every tracked object through it.
//
// Exhausted memory, one rule for the whole system: it becomes QVX_NoMemory at the
// operation that returns a status, and nothing is ever used through a null pointer or lets
// std::bad_alloc cross a C entry point.
//   - The tracker says it with a null result: QVMalloc and the copies (as malloc does) and
//     QVNEW, which also catches a std::bad_alloc from the object's constructor. Callers
//     test the result.
//   - Standard containers, std::make_unique and std::make_shared say it with
//     std::bad_alloc; the operation that returns the status catches it there. `new
//     (std::nothrow)` is not used.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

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

// Tagged new: QVNEW(QVFoo, "QVFoo", constructor arguments...) creates a QVFoo through its
// class's operator new and documents the tag. Null when memory is exhausted, for the
// object itself or for what its constructor allocates.
template <typename T, typename... Args>
T* QVTrack(const char* file, int line, const char* tag, Args&&... args) {
  T* object = nullptr;
  try {
    object = new T(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    object = nullptr;  // the new-expression has given the object's memory back
  }
  return static_cast<T*>(QVTrackNew(object, nullptr, file, line, tag));
}
#define QVNEW(Type, tag, ...) QVTrack<Type>(__FILE__, __LINE__, tag __VA_OPT__(, ) __VA_ARGS__)

class QVMemoryObject {
 public:
  // Returns null when memory is exhausted: the constructor does not run and the caller
  // sees null.
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* p) noexcept;
  static void* operator new[](std::size_t) = delete;
  static void operator delete[](void*) = delete;
};
