// Client request handles and their slots.
#include "client/callbackslot.h"

#include <unordered_map>

#include "core/qvstatus.h"
#include "platform/xsv/xsv.h"

namespace {

// The handle values come from the alias service (random, non-zero, not reused within its
// window); the table keeps the strong references.
struct SlotTable {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<CallbackSlot>> slots;
};

SlotTable& table() {
  static auto* t = new SlotTable;  // call-back threads may still look at exit
  return *t;
}

}  // namespace

void CallbackSlot::postLocked(int status) {
  value = status;
  posted = true;
  cond.notify_all();
}

bool CallbackSlot::waitForPost(std::chrono::steady_clock::time_point deadline, int* status) {
  std::unique_lock<std::mutex> lock(mutex);
  cond.wait_until(lock, deadline, [this] { return posted; });
  if (!posted) return false;
  posted = false;
  if (status) *status = value;
  return true;
}

int reserveClientRequestHandle(const std::shared_ptr<CallbackSlot>& slot, uint32_t* handle) {
  uint32_t alias = 0;
  if (ALX1_ReserveAlias(&alias, slot.get()) != 0) return QVX_InternalError;
  SlotTable& t = table();
  try {
    std::lock_guard<std::mutex> g(t.mutex);
    t.slots[alias] = slot;
  } catch (const std::bad_alloc&) {
    ALX1_ReleaseAlias(alias);
    return QVX_InternalError;
  }
  *handle = alias;
  return QVX_Success;
}

std::shared_ptr<CallbackSlot> findClientRequestHandle(uint32_t handle) {
  SlotTable& t = table();
  std::lock_guard<std::mutex> g(t.mutex);
  auto it = t.slots.find(handle);
  return it == t.slots.end() ? nullptr : it->second;
}

int releaseClientRequestHandle(uint32_t handle) {
  SlotTable& t = table();
  {
    std::lock_guard<std::mutex> g(t.mutex);
    if (t.slots.erase(handle) == 0) return 1;
  }
  ALX1_ReleaseAlias(handle);
  return 0;
}
