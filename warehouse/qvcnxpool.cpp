// QVCnxPool: connection pool.
#include "warehouse/qvcnxpool.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "core/zpamem.h"
#include "platform/xsv/xsv.h"
#include "warehouse/qvodbcbase.h"

TRC_UNIT("qvcnxpool", "1.1");

QVCnxPool* TheCnxPool = nullptr;

int parseCnxPoolSize(const char* text) {
  TRC_ENTRY("parseCnxPoolSize");
  if (!text) return kDefaultCnxPoolSize;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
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
  int rc = pthread_mutex_init(&mutex_, nullptr);
  if (rc == 0) {
    mutexReady_ = true;
  } else {
    errno = rc;
    TRC_ERR("Couldn't initialize the connection pool mutex.");
  }
  rc = pthread_cond_init(&condition_, nullptr);
  if (rc == 0) {
    conditionReady_ = true;
  } else {
    errno = rc;
    TRC_ERR("Couldn't initialize the connection pool condition variable.");
  }
  slots_ = static_cast<QVODBCCnx**>(
      QVMalloc(static_cast<unsigned>(sizeof(QVODBCCnx*) * size), this, __FILE__, __LINE__, "cnxPoolArray"));
  if (!slots_) {
    TRC_ERR("Couldn't allocate the connection pool array.");
    return;
  }
  size_ = size;
  for (int i = 0; i < size; ++i) {
    slots_[i] = new (std::nothrow) QVODBCCnx;
    if (slots_[i])
      ++usable_;
    else
      TRC_ERR("Couldn't initialize the connection pool.");
  }
  TRC(TRC_STATE, "The connection Pool contains %d connections.", size);
}

QVCnxPool::~QVCnxPool() {
  TRC_ENTRY("QVCnxPool::~QVCnxPool");
  for (int i = 0; i < size_; ++i) {
    QVODBCCnx* cnx = slots_[i];
    if (!cnx) continue;
    if (cnx->getConnectionHandle() && TheODBCDriver) {
      TheODBCDriver->disconnectDatasource(cnx);
      TRC(TRC_STATE, "The connection %p has been realeased from the database\n", static_cast<void*>(cnx));
    }
    delete cnx;  // frees any handle left when there is no driver
  }
  if (slots_) QVFree(slots_);
  if (conditionReady_ && pthread_cond_destroy(&condition_) != 0)
    TRC_ERR("Couldn't destroy the connection pool condition variable.");
  if (mutexReady_ && pthread_mutex_destroy(&mutex_) != 0)
    TRC_ERR("Couldn't destroy the connection pool mutex.");
}

QVODBCCnx* QVCnxPool::getCnx() {
  TRC_ENTRY("QVCnxPool::getCnx");
  if (!mutexReady_ || !conditionReady_ || usable_ == 0) {
    TRC_ERR("The connection pool has no usable connection.");
    return nullptr;
  }
  int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) {
    errno = rc;
    TRC_ERR("An error occured locking the connection pool mutex.");
    return nullptr;
  }
  QVODBCCnx* found = nullptr;
  for (;;) {
    for (int i = 0; i < size_; ++i) {
      QVODBCCnx* cnx = slots_[i];
      if (cnx && cnx->getState() == kCnxFree) {
        cnx->setState(kCnxReserved);
        found = cnx;
        TRC(TRC_STATE, "The connection %p has been reserved from the connection pool\n",
            static_cast<void*>(cnx));
        break;
      }
    }
    if (found) break;
    pthread_cond_wait(&condition_, &mutex_);
  }
  pthread_mutex_unlock(&mutex_);
  return found;
}

void QVCnxPool::releaseCnx(QVODBCCnx* cnx) {
  TRC_ENTRY("QVCnxPool::releaseCnx");
  if (!cnx) {
    TRC_ERR("An attempt to return a NULL connection to the connection pool failed.");
    return;
  }
  if (!mutexReady_ || pthread_mutex_lock(&mutex_) != 0) {
    TRC_ERR("An error occured locking the connection pool mutex.");
    return;
  }
  bool released = false;
  if (cnx->getState() == kCnxFree) {
    TRC_ERR("An attempt was made to return a connection that hadn't been reserved.");
  } else {
    cnx->clearRequestedCredentials();
    cnx->setState(kCnxFree);
    released = true;
    TRC(TRC_DETAIL, "The connection %p has been released.", static_cast<void*>(cnx));
  }
  pthread_mutex_unlock(&mutex_);
  if (released && conditionReady_) pthread_cond_signal(&condition_);
}

// ---- process-wide pool -----------------------------------------------------------------------

namespace {
SVC1_Once poolOnce;
int poolOnceStatus = 0;
void runInitCnxPoolOnce(void*) {
  poolOnceStatus = initCnxPoolOnce();
}
}  // namespace

extern "C" int initCnxPool() {
  SVC1_InitializeOnce(&poolOnce, &runInitCnxPoolOnce, nullptr, __FILE__, __LINE__);
  return poolOnceStatus;
}

extern "C" int initCnxPoolOnce() {
  TheCnxPool = QVNEW(QVCnxPool, "QVCnxPool");
  return TheCnxPool ? 0 : QVX_NoMemory;
}

extern "C" int termCnxPool() {
  if (TheCnxPool) {
    QVCnxPool* pool = TheCnxPool;
    TheCnxPool = nullptr;
    delete pool;
  }
  return 0;
}
