// QVLock: the object lock over the base-services lock. getLock/releaseLock keep the
// system's names; lock/unlock let std::lock_guard hold it.
#pragma once

#include "platform/xsv/xsv.h"

class QVLock {
 public:
  QVLock() { SVC1_InitializeLock(&lock_); }
  ~QVLock() { SVC1_DestroyLock(&lock_); }
  QVLock(const QVLock&) = delete;
  QVLock& operator=(const QVLock&) = delete;

  int getLock() { return SVC1_GetLock(&lock_); }
  int releaseLock() { return SVC1_ReleaseLock(&lock_); }
  void lock() { getLock(); }
  void unlock() { releaseLock(); }

 private:
  SVC1_Lock lock_;
};
