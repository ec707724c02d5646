// QVCnxPool: the fixed pool of connection slots every warehouse export and the start-up
// connection test work on. Slots stay connected between uses; getCnx hands out the lowest
// free slot and waits (without time limit) while every slot is reserved.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "warehouse/qvodbccnx.h"

// The pool size: ZPA_CNX_POOL_SIZE, read once per process. A value that is not a whole
// number from 1 to 1000 means the default 10 (traced).
int cnxPoolSize();
// The pool size a setting text gives (null: unset).
int parseCnxPoolSize(const char* text);
constexpr int kDefaultCnxPoolSize = 10;

class QVCnxPool {
 public:
  QVCnxPool();                   // cnxPoolSize() slots
  explicit QVCnxPool(int size);  // size slots (a size below 1 means the default)
  // Disconnects every connected slot through TheODBCDriver, then frees the slots.
  virtual ~QVCnxPool();
  QVCnxPool(const QVCnxPool&) = delete;
  QVCnxPool& operator=(const QVCnxPool&) = delete;
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // A reserved slot: the lowest free one, waiting while none is free. Null when the pool
  // has no usable slot.
  QVODBCCnx* getCnx();
  // Gives a reserved slot back (connected as it is) and wakes one waiter. Its
  // slot-specific credentials are dropped: they applied to one export only.
  void releaseCnx(QVODBCCnx* cnx);

  int size() const { return size_; }
  QVODBCCnx* slot(int index) const {
    return index >= 0 && index < size_ ? slots_[static_cast<size_t>(index)].get() : nullptr;
  }

 private:
  void build(int size);

  std::vector<std::unique_ptr<QVODBCCnx>> slots_;
  int size_ = 0;
  std::mutex mutex_;  // guards the slots' states
  std::condition_variable freed_;
};

extern QVCnxPool* TheCnxPool;

extern "C" {
// Creates TheCnxPool when there is none (again after termCnxPool): 0, or 3.
int initCnxPool();
int initCnxPoolOnce();
int termCnxPool();
}
