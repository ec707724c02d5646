// Resource-handle table: 32-bit handles with use counts and per-class destroy callbacks.
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/xsv/id_allocator.h"
#include "platform/xsv/xsv.h"

namespace {

// Keeps a process-wide table of registered classes and of use-counted handles that refer to them.
// A handle is created with one use, gains more through HNX1_Use and loses them through HNX1_Drop;
// the last drop removes the entry and then calls the class's destroy callback. HNX1_Destroy only
// marks the entry, so the object lives on until its remaining uses are dropped. Lookups and
// changes happen under the table's mutex.
struct HandleClass {
  HNX1_DestroyFn destroy;
  std::string name;
};

struct Handle {
  uint32_t handleClass;
  void* object;
  uint32_t uses;
  bool destroyed;
};

struct HandleTable {
  std::mutex mutex;                  // guards everything below; never held while a callback runs
  std::vector<HandleClass> classes;  // class n is classes[n - 1]
  std::unordered_map<uint32_t, Handle> handles;
  xsv::IdAllocator ids{HNX1_REUSE_WINDOW};
};

HandleTable& table() {
  static auto* t = new HandleTable;  // never destroyed: handles are dropped at exit
  return *t;
}

// Class numbers start at 1, so 0 is rejected and the vector's size is itself the highest valid
// number.
bool knownClass(const HandleTable& t, uint32_t handleClass) {
  return handleClass != 0 && handleClass <= t.classes.size();
}

}  // namespace

int HNX1_Register(uint32_t* handleClass, HNX1_DestroyFn destroy, const char* className, int nameLength) {
  if (!handleClass) return 1;
  *handleClass = 0;
  try {
    std::string name;
    // With a length given, strnlen stops at a NUL or at the length, whichever comes first, so the
    // name need not be terminated.
    if (className)
      name = nameLength < 0 ? std::string(className) : std::string(className, strnlen(className, nameLength));
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    // Keeps the new class number, which equals the size after the push, within 32 bits.
    if (t.classes.size() >= std::numeric_limits<uint32_t>::max() - 1) return 3;
    t.classes.push_back({destroy, std::move(name)});
    *handleClass = static_cast<uint32_t>(t.classes.size());
    return 0;
  } catch (const std::bad_alloc&) {
    return 3;
  }
}

int HNX1_Create(uint32_t* handle, uint32_t handleClass, int /*flags*/, void* object) {
  if (!handle) return 1;
  *handle = 0;
  try {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    if (!knownClass(t, handleClass)) return 1;
    uint32_t value = t.ids.next([&](uint32_t v) { return t.handles.count(v) != 0; });
    if (value == 0) return 3;
    t.handles.emplace(value, Handle{handleClass, object, 1, false});
    *handle = value;
    return 0;
  } catch (const std::bad_alloc&) {
    return 3;
  }
}

int HNX1_Use(uint32_t handle, uint32_t handleClass, void** object) {
  if (!object) return 1;
  *object = nullptr;
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.handles.find(handle);
  if (handle == 0 || it == t.handles.end()) return 1;
  Handle& h = it->second;
  // Refusing at the maximum keeps the increment from wrapping to 0, which would upset the count
  // HNX1_Drop relies on.
  if (h.destroyed || h.handleClass != handleClass || h.uses == std::numeric_limits<uint32_t>::max()) return 1;
  ++h.uses;
  *object = h.object;
  return 0;
}

int HNX1_Drop(uint32_t handle) {
  HNX1_DestroyFn destroy = nullptr;
  void* object = nullptr;
  {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    auto it = t.handles.find(handle);
    if (handle == 0 || it == t.handles.end()) return 1;
    Handle& h = it->second;
    // After a create and one use the count is 2: the first drop leaves 1 and returns here, the
    // second reaches 0 and goes on.
    if (--h.uses > 0) return 0;
    // Copied out under the lock, since a concurrent HNX1_Register may reallocate the vector.
    destroy = t.classes[h.handleClass - 1].destroy;
    object = h.object;
    // Erased before the callback runs, so no other thread can look up the object while it is being
    // destroyed.
    t.handles.erase(it);
    try {
      t.ids.released(handle);
    } catch (const std::bad_alloc&) {
      // Only the reuse guard is lost; the handle itself is gone.
    }
  }
  // Outside the lock: the callback may use the table itself.
  if (destroy) destroy(object);
  return 0;
}

int HNX1_Destroy(uint32_t handle) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.handles.find(handle);
  if (handle == 0 || it == t.handles.end()) return 1;
  // The entry and its count stay, so that holders can still drop their uses.
  it->second.destroyed = true;
  return 0;
}
