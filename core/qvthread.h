// QVThread: abstract thread object. A subclass supplies run(); initInstance() runs it on a
// new detached thread, and may be called again to run it on further threads. The owner
// deletes the object only after its own stop protocol has seen run() finish (run()'s last
// act is typically a post of a "terminated" event).
#pragma once

#include <mutex>

#include "core/qvstatus.h"
#include "core/vemevent.h"
#include "core/zpamem.h"

class QVThread : public virtual QVMemoryObject {
 public:
  QVThread() = default;
  virtual ~QVThread() = default;
  QVThread(const QVThread&) = delete;
  QVThread& operator=(const QVThread&) = delete;

  // Starts run() on a new detached thread. Returns QVX_Success, or QVX_InternalError when
  // no thread could be made.
  int initInstance();
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  virtual int run() = 0;

 protected:
  VEM_Event event;

 private:
  std::mutex mutex_;
};
