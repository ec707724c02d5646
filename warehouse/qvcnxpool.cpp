// QVCnxPool: connection pool.
#include "warehouse/qvcnxpool.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/zpamem.h"
#include "platform/xsv/xsv.h"
#include "warehouse/qvodbcbase.h"

// Keeps a fixed set of connection slots and lends each to one caller at a time. getCnx marks a
// free slot reserved and releaseCnx marks it free again, both under the pool's mutex, and a
// condition variable links a release to a waiting caller. The process-wide pool is created and
// deleted under a separate mutex. Shut the pool down before the driver, because the destructor
// disconnects through TheODBCDriver.
TRC_UNIT("qvcnxpool", "1.1");

QVCnxPool* TheCnxPool = nullptr;

int parseCnxPoolSize(const char* text) {
  TRC_ENTRY("parseCnxPoolSize");
  if (!text) return kDefaultCnxPoolSize;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old error would reject a good value.
  errno = 0;
  long value = std::strtol(text, &end, 10);
  // The whole text must be a number: "12" gives 12, while "", "12x", "0" and "1001" give the
  // default.
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 1000) {
    TRC_ERR("ZPA_CNX_POOL_SIZE \"%s\" is not a pool size from 1 to 1000: using %d", text,
            kDefaultCnxPoolSize);
    return kDefaultCnxPoolSize;
  }
  return static_cast<int>(value);
}

int cnxPoolSize() {
  static const int size = parseCnxPoolSize(SVC1_GetEnv("ZPA_CNX_POOL_SIZE", nullptr));
  return size;
}

// Being noexcept, a null result makes the new expression skip the constructor and yield null,
// which initCnxPoolOnce reports as QVX_NoMemory.
void* QVCnxPool::operator new(std::size_t size) noexcept {
  return QVMemoryObject::operator new(size);
}
void QVCnxPool::operator delete(void* p) noexcept {
  QVMemoryObject::operator delete(p);
}

QVCnxPool::QVCnxPool() {
  build(cnxPoolSize());
}
QVCnxPool::QVCnxPool(int size) {
  build(size < 1 ? kDefaultCnxPoolSize : size);
}

void QVCnxPool::build(int size) {
  TRC_ENTRY("QVCnxPool::build");
  slots_.reserve(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) slots_.push_back(std::make_unique<QVODBCCnx>());
  size_ = size;
  TRC(TRC_STATE, "The connection Pool contains %d connections.", size);
}

QVCnxPool::~QVCnxPool() {
  TRC_ENTRY("QVCnxPool::~QVCnxPool");
  for (auto& cnx : slots_) {
    if (cnx->getConnectionHandle() && TheODBCDriver) {
      TheODBCDriver->disconnectDatasource(cnx.get());
      TRC(TRC_STATE, "The connection %p has been realeased from the database\n",
          static_cast<void*>(cnx.get()));
    }
  }
  slots_.clear();  // a slot frees any handle left when there is no driver
}

QVODBCCnx* QVCnxPool::getCnx() {
  TRC_ENTRY("QVCnxPool::getCnx");
  // Without slots no release could ever end the wait below.
  if (size_ == 0) {
    TRC_ERR("The connection pool has no usable connection.");
    return nullptr;
  }
  std::unique_lock<std::mutex> guard(mutex_);
  for (;;) {
    for (auto& cnx : slots_) {
      if (cnx->getState() == kCnxFree) {
        cnx->setState(kCnxReserved);
        TRC(TRC_STATE, "The connection %p has been reserved from the connection pool\n",
            static_cast<void*>(cnx.get()));
        return cnx.get();
      }
    }
    // The wait gives up the mutex so that releaseCnx can enter. The scan then starts over, since a
    // wake-up may be spurious or another caller may have taken the slot first.
    freed_.wait(guard);
  }
}

void QVCnxPool::releaseCnx(QVODBCCnx* cnx) {
  TRC_ENTRY("QVCnxPool::releaseCnx");
  if (!cnx) {
    TRC_ERR("An attempt to return a NULL connection to the connection pool failed.");
    return;
  }
  bool released = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (cnx->getState() == kCnxFree) {
      TRC_ERR("An attempt was made to return a connection that hadn't been reserved.");
    } else {
      // Cleared before the slot becomes free, so the next holder cannot connect with these
      // credentials.
      cnx->clearRequestedCredentials();
      cnx->setState(kCnxFree);
      released = true;
      TRC(TRC_DETAIL, "The connection %p has been released.", static_cast<void*>(cnx));
    }
  }
  if (released) freed_.notify_one();
}

// ---- process-wide pool -----------------------------------------------------------------------

namespace {
// Serialises creation and deletion of TheCnxPool.
std::mutex& poolMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

extern "C" int initCnxPool() {
  // Creates the pool whenever there is none, so that a server started again after
  // termCnxPool in the same process gets one (a one-time call would leave it null).
  std::lock_guard<std::mutex> guard(poolMutex());
  if (TheCnxPool) return 0;
  return initCnxPoolOnce();
}

extern "C" int initCnxPoolOnce() {
  // Takes no lock itself: initCnxPool already holds the non-recursive poolMutex here.
  TheCnxPool = QVNEW(QVCnxPool, "QVCnxPool");
  return TheCnxPool ? 0 : QVX_NoMemory;
}

extern "C" int termCnxPool() {
  std::lock_guard<std::mutex> guard(poolMutex());
  if (TheCnxPool) {
    QVCnxPool* pool = TheCnxPool;
    TheCnxPool = nullptr;
    delete pool;
  }
  return 0;
}
