// Alias table: 32-bit names for pointers.
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/xsv/id_allocator.h"
#include "platform/xsv/xsv.h"

namespace {

// Maps 32-bit values to pointers in one process-wide table. Reserving draws a value from the
// allocator and stores the pointer under it, converting looks it up, and releasing erases it and
// reports the value back to the allocator. Each operation holds the table's mutex throughout,
// which the allocator relies on as well.
struct AliasTable {
  std::mutex mutex;  // guards everything below
  std::unordered_map<uint32_t, void*> objects;
  xsv::IdAllocator ids{ALX1_REUSE_WINDOW};
};

AliasTable& table() {
  static auto* t = new AliasTable;  // never destroyed: aliases are used at exit
  return *t;
}

}  // namespace

int ALX1_ReserveAlias(uint32_t* alias, void* object) {
  if (!alias) return 1;
  *alias = 0;
  try {
    AliasTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    // The lock spans this check and the emplace below, so two threads cannot settle on the same
    // value.
    uint32_t value = t.ids.next([&](uint32_t v) { return t.objects.count(v) != 0; });
    if (value == 0) return 3;
    // The caller's alias is set only after this insert, so it stays 0 if memory runs out.
    t.objects.emplace(value, object);
    *alias = value;
    return 0;
  } catch (const std::bad_alloc&) {
    return 3;
  }
}

int ALX1_ConvertAlias(uint32_t alias, void** object) {
  if (!object) return 1;
  AliasTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.objects.find(alias);
  if (alias == 0 || it == t.objects.end()) {
    *object = nullptr;
    return 1;
  }
  *object = it->second;
  return 0;
}

int ALX1_ReleaseAlias(uint32_t alias) {
  AliasTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.objects.find(alias);
  if (alias == 0 || it == t.objects.end()) return 1;
  t.objects.erase(it);
  try {
    t.ids.released(alias);
  } catch (const std::bad_alloc&) {
    // Only the reuse guard is lost; the alias itself is released.
  }
  return 0;
}
