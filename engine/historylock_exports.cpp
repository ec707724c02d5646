// The history-file lock entry points, compiled into both libzpaxsro1.so and libzpaxcl1.so.
// Each copy calls its own library's hidden lock functions, so each library keeps its own
// lock table even in a process that loads both. No exception crosses the C boundary.
#include <exception>

#include "engine/historylock.h"
#include "platform/xsv/xsv.h"

#define ZPA_EXPORT extern "C" __attribute__((visibility("default")))

TRC_UNIT("historylock_exports", "1.1");

ZPA_EXPORT int ZPA_LockHistoryFile(int operation, const char* file, int* out) {
  TRC_ENTRY("ZPA_LockHistoryFile");
  try {
    return zpaLockHistoryFile(operation, file, out);
  } catch (const std::exception& e) {
    TRC_ERR("ZPA_LockHistoryFile failed: %s", e.what());
  } catch (...) {
    TRC_ERR("ZPA_LockHistoryFile failed");
  }
  if (out) *out = 0;
  return QVX_InternalError;
}

ZPA_EXPORT int ZPA_UnlockHistoryFile(int operation, const char* file, int* out) {
  TRC_ENTRY("ZPA_UnlockHistoryFile");
  try {
    return zpaUnlockHistoryFile(operation, file, out);
  } catch (const std::exception& e) {
    TRC_ERR("ZPA_UnlockHistoryFile failed: %s", e.what());
  } catch (...) {
    TRC_ERR("ZPA_UnlockHistoryFile failed");
  }
  if (out) *out = 0;
  return QVX_InternalError;
}
