// History-file lock table (see historylock.h).
#include "engine/historylock.h"

#include <atomic>
#include <new>

#include "platform/xsv/xsv.h"

// Serializes work on history files inside the process with one exclusive lock per file name. The
// zpa functions create the shared manager on first use, check their input and pass the name to
// LockFile or UnlockFile. An entry is added when a name is first locked and stays for later use;
// tableMutex guards the entries and their count, and waiters sleep on one shared condition.
// zpaHoldHistoryFile lets code that may already run under the lock ask for it without being
// refused.
TRC_UNIT("historylock", "1.1");

QVHistoryFileAccess* TheFileAccessMgr = nullptr;

namespace {
SVC1_Once fileMgrOnce;
// Keeps the outcome of the one-time setup, so later callers of initFileAccessMgr see a failed
// allocation too.
int fileMgrStatus = 0;

void initFileMgrOnce(void*) {
  TRC_ENTRY("initFileMgrOnce");
  // A leaked singleton: destroying it at exit could free entries under waiting lockers.
  TheFileAccessMgr = QVNEW(QVHistoryFileAccess, "QVHistoryFileAccess");
  if (!TheFileAccessMgr) {
    TRC_ERR("Unable to allocate QVHistoryFileAccess object!");
    fileMgrStatus = QVX_NoMemory;
  }
}

// The calling thread's number, never reused by a later thread (thread ids are), so a
// thread is never taken for the one that locked a file before it.
uint64_t callingThread() {
  // Numbering starts at 1, which leaves 0 free to mean that an entry has no owner.
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t self = next.fetch_add(1);
  return self;
}

const char* operationName(int operation) {
  switch (operation) {
    case HISTLOCK_Default:
      return "DEFAULT";
    case HISTLOCK_Read:
      return "READ";
    case HISTLOCK_Write:
      return "WRITE";
    default:
      return "UNK";
  }
}
}  // namespace

int initFileAccessMgr() {
  SVC1_InitializeOnce(&fileMgrOnce, initFileMgrOnce, nullptr, __FILE__, __LINE__);
  return fileMgrStatus;
}

// The caller must hold tableMutex. Names are compared byte for byte, so two spellings of one path
// count as two files with separate locks.
HistoryFileEntry* QVHistoryFileAccess::find(const char* file) {
  for (auto& e : entries)
    if (e.name == file) return &e;
  return nullptr;
}

// The caller must hold tableMutex. If memory runs out while the name is copied or the entry is
// added, the table and count stay as they were.
HistoryFileEntry* QVHistoryFileAccess::AddAccessRecord(const char* file) {
  TRC_ENTRY("AddAccessRecord");
  try {
    HistoryFileEntry entry;
    entry.name = file;
    entries.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    TRC_ERR("Unable to alloc HistoryFileEntry object for file %s", file);
    return nullptr;
  }
  ++count;
  TRC(TRC_DETAIL, "Added new record %s, total recs: %u", file, count);
  return &entries.back();
}

void QVHistoryFileAccess::printAccessRecord(const HistoryFileEntry* entry) {
  TRC_ENTRY("printAccessRecord");
  if (!entry) {
    TRC_ERR("Input accessRec is NULL");
    return;
  }
  TRC_ERR("\nAccess Record for %s, single_lock_held: %d", entry->name.c_str(), entry->single_lock_held);
}

unsigned QVHistoryFileAccess::getCount() {
  std::lock_guard<std::mutex> g(tableMutex);
  return count;
}

// Blocks without a time limit until the file is free. A second request by the owning thread is
// refused rather than counted, so locks do not nest here.
int QVHistoryFileAccess::LockFile(const char* file) {
  TRC_ENTRY("LockFile");
  std::unique_lock<std::mutex> g(tableMutex);
  HistoryFileEntry* entry = find(file);
  if (!entry) entry = AddAccessRecord(file);
  if (!entry) {
    TRC_ERR("Unable to find file record for %s", file);
    return QVX_InternalError;
  }
  if (TRC_ON(TRC_DETAIL)) {
    TRC1_Printf(&trc_entry_, __LINE__, "Using access record:");
    printAccessRecord(entry);
  }
  const uint64_t self = callingThread();
  if (entry->single_lock_held && entry->owner == self) {
    // Waiting for itself would never end.
    TRC_ERR("File %s is already locked by this thread; lock request refused", file);
    return QVX_InternalError;
  }
  // Entries are never removed, so the pointer stays valid across the waits.
  released.wait(g, [entry] { return entry->single_lock_held == 0; });
  // The wait returns with tableMutex held again, so no other thread can get between the test and
  // this mark. If two waiters wake for one file, the first sets it and the second finds 1 and
  // sleeps on.
  entry->single_lock_held = 1;
  entry->owner = self;
  return QVX_Success;
}

bool QVHistoryFileAccess::HeldByCallingThread(const char* file) {
  std::lock_guard<std::mutex> g(tableMutex);
  const HistoryFileEntry* entry = find(file);
  return entry && entry->single_lock_held && entry->owner == callingThread();
}

// Unlocking a name that was never locked, or one that is not held now, gives QVX_InternalError and
// leaves the table unchanged.
int QVHistoryFileAccess::UnlockFile(const char* file) {
  TRC_ENTRY("UnlockFile");
  std::unique_lock<std::mutex> g(tableMutex);
  HistoryFileEntry* entry = find(file);
  if (!entry) {
    TRC_ERR("Unable to find file record for %s", file);
    return QVX_InternalError;
  }
  if (TRC_ON(TRC_DETAIL)) {
    TRC1_Printf(&trc_entry_, __LINE__, "Found access record:");
    printAccessRecord(entry);
  }
  int status = QVX_Success;
  if (entry->single_lock_held) {
    entry->single_lock_held = 0;
    entry->owner = 0;
  } else {
    TRC_ERR("unlock called out of sequence, file %s", file);
    printAccessRecord(entry);
    status = QVX_InternalError;
  }
  // One condition serves every name: wake all waiters, each re-checks its own entry.
  released.notify_all();
  return status;
}

int zpaLockHistoryFile(int operation, const char* file, int* out) {
  TRC_ENTRY("ZPA_LockHistoryFile");
  if (out) *out = 0;
  // This comes before the check of the name, so without a manager the result is QVX_NoMemory even
  // for a bad file name.
  if (initFileAccessMgr() != 0 || !TheFileAccessMgr) {
    TRC_ERR("TheFileAccessMgr object is unavailable. Ignoring lock request.");
    return QVX_NoMemory;
  }
  if (!file || !*file) {
    TRC_ERR("Invalid input parm filename, ignoring lock request.");
    return QVX_InvalidParameter;
  }
  TRC(TRC_DETAIL, "Lock request: oper %d (%s), file %s", operation, operationName(operation), file);
  // HISTLOCK_Read and HISTLOCK_Write have names for the trace, but just the default operation is
  // carried out.
  if (operation != HISTLOCK_Default) {
    TRC_ERR("Unsupported file operation %d on file %s", operation, file);
    return QVX_InvalidParameter;
  }
  return TheFileAccessMgr->LockFile(file);
}

int zpaUnlockHistoryFile(int operation, const char* file, int* out) {
  TRC_ENTRY("ZPA_UnlockHistoryFile");
  if (out) *out = 0;
  if (initFileAccessMgr() != 0 || !TheFileAccessMgr) {
    TRC_ERR("TheFileAccessMgr object is unavailable. Ignoring unlock request.");
    return QVX_NoMemory;
  }
  if (!file || !*file) {
    TRC_ERR("Invalid input parm filename, ignoring unlock request.");
    return QVX_InvalidParameter;
  }
  TRC(TRC_DETAIL, "Unlock request: oper %d (%s), file %s", operation, operationName(operation), file);
  if (operation != HISTLOCK_Default) {
    TRC_ERR("Unsupported file operation %d on file %s", operation, file);
    return QVX_InvalidParameter;
  }
  return TheFileAccessMgr->UnlockFile(file);
}

// Tells the caller through *taken whether this call took the lock and the caller must release it.
// If an outer step holds the file, an inner call gets success with *taken false and must leave the
// lock alone, or the outer step would lose it midway.
int zpaHoldHistoryFile(const char* file, bool* taken) {
  TRC_ENTRY("zpaHoldHistoryFile");
  *taken = false;
  // The answer cannot go stale before the lock request below, since a thread becomes owner only
  // through its own LockFile call.
  if (file && *file && initFileAccessMgr() == 0 && TheFileAccessMgr &&
      TheFileAccessMgr->HeldByCallingThread(file)) {
    TRC(TRC_DETAIL, "File %s is locked by this thread: working under its lock", file);
    return QVX_Success;
  }
  int out = 0;
  const int status = zpaLockHistoryFile(HISTLOCK_Default, file, &out);
  *taken = status == QVX_Success;
  return status;
}
