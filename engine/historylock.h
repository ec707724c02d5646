// History-file locks: a process-wide table of exclusive in-memory locks, one per history
// file name, on which the agent threads that append rows and the exports that read, trim,
// save or delete the file agree. It is not a file-system lock: it excludes threads of one
// process only (the server's separate command-line export process is not excluded).
//
// Names are compared exactly and case-sensitively, whole (never cut), as the caller gives
// them. The lock is not re-entrant and has no time limit; the table remembers which thread
// took each lock, so a thread that locks a name it already holds gets 4 at once (it would
// otherwise wait for ever). Any thread may release a lock.
//
// The library's own users of a history file (the export's read and trim, the maintenance
// calls) hold a name through zpaHoldHistoryFile: when the calling thread holds it already
// (an agent that calls them while it holds the lock, or a synchronisation whose nested
// export reads the file) they work under that lock instead of taking it again.
//
// Each shared library holds its own table: the exported ZPA_LockHistoryFile and
// ZPA_UnlockHistoryFile call the hidden functions below, which bind inside the library.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "core/qvexporterbase.h"

// Operations of ZPA_LockHistoryFile and ZPA_UnlockHistoryFile; only the exclusive lock
// (HISTLOCK_Default) is supported, the others are named in traces.
enum QVHistoryLockOperation : int { HISTLOCK_Default = 0, HISTLOCK_Read = 1, HISTLOCK_Write = 2 };

struct HistoryFileEntry {
  int16_t single_lock_held = 0;  // 1 while the file is locked
  uint64_t owner = 0;            // the thread that took the lock (0 while free)
  std::string name;
};

class QVHistoryFileAccess : public virtual QVExporterBase {
 public:
  QVHistoryFileAccess() = default;
  ~QVHistoryFileAccess() override = default;

  // Waits until the file is free and locks it; QVX_Success, or QVX_InternalError when no
  // entry could be made or the calling thread holds the lock already.
  int LockFile(const char* file);
  // Whether the calling thread holds the lock of the file.
  bool HeldByCallingThread(const char* file);
  // Releases the lock and wakes every waiting locker; QVX_Success, or QVX_InternalError
  // when the name was never locked or the file is not locked.
  int UnlockFile(const char* file);
  void printAccessRecord(const HistoryFileEntry* entry);
  unsigned getCount();

 private:
  // Appends a new free entry (table mutex held); null when out of memory.
  HistoryFileEntry* AddAccessRecord(const char* file);
  HistoryFileEntry* find(const char* file);

  std::list<HistoryFileEntry> entries;  // in order of first use
  unsigned count = 0;
  std::mutex tableMutex;
  std::condition_variable released;  // every release wakes all waiters
};

// The table of this library; created once and kept for the life of the process (it is
// never destroyed, since lockers may still wait on it at exit).
extern QVHistoryFileAccess* TheFileAccessMgr;
// Creates TheFileAccessMgr once; QVX_Success, or QVX_NoMemory when it could not be
// allocated.
int initFileAccessMgr();

// The work of the exports ZPA_LockHistoryFile / ZPA_UnlockHistoryFile, hidden inside the
// library. Only HISTLOCK_Default (exclusive) is supported. Results: QVX_Success;
// QVX_InvalidParameter for a null or empty name or another operation; QVX_NoMemory without
// a table; QVX_InternalError (see above). *out (when given) is 0.
int zpaLockHistoryFile(int operation, const char* file, int* out);
int zpaUnlockHistoryFile(int operation, const char* file, int* out);
// For the library's own users of a history file: takes the lock (waiting as
// zpaLockHistoryFile does) and sets *taken, or, when the calling thread holds the lock
// already, leaves *taken false and works under the caller's lock. QVX_Success, or the
// failure of zpaLockHistoryFile; release with zpaUnlockHistoryFile only when *taken.
int zpaHoldHistoryFile(const char* file, bool* taken);
