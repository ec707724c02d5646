// QVRPCSource handles, the pool of live requests and its clean-up sweep.
#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "core/qvglobalparms.h"
#include "core/timer.h"
#include "engine/dataexporter.h"
#include "engine/zpaxparm.h"
#include "platform/xsv/xsv.h"
#include "server/qvrpcsource.h"
#include "server/requestclock.h"

TRC_UNIT("qvrpcpool", "1.1");

namespace {

struct PoolNode {
  uint32_t handle;
  int64_t created;
};

struct Pool {
  std::mutex mutex;
  std::list<PoolNode> nodes;
};

Pool& pool() {
  static Pool* p = new Pool;  // never freed: requests may end during process exit
  return *p;
}

std::once_flag g_classOnce;
std::atomic<uint64_t> g_bufferedBytes{0};
uint32_t g_class = 0;
uint32_t g_cleanupTimer = 0;

void cleanup_EVT_handler(void*) {
  QVRPCSource::sweep(requestClockNow());
}

int64_t settingInt64(const char* name, int64_t defaultValue) {
  const char* text = SVC1_GetEnv(name, nullptr);
  if (!text || !*text) return defaultValue;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  return (end && *end == '\0' && v > 0) ? v : defaultValue;
}

}  // namespace

void QVRPCSource::InitializeClass() {
  std::call_once(g_classOnce, [] {
    TRC_ENTRY("InitializeClass");
    if (int st = HNX1_Register(&g_class, DestroyRequest, "QVRPCSource", 11)) {
      g_class = 0;
      TRC_ERR("Unable to create class handle, status (%d). Exports will fail!", st);
    } else {
      TRC(TRC_DETAIL, "QVRPCSource class HNX1 handle (%u)", g_class);
    }
    if (!TheGlobalParms) initGlobalParms(nullptr);
    int32_t wait =
        positiveSetting(TheGlobalParms ? TheGlobalParms->getCleanupWait() : zpa_defaults::kCleanupWait,
                        zpa_defaults::kCleanupWait, "ZPA_CLEANUP_WAIT");
    int rc = addTimer(cleanup_EVT_handler, wait, -1, nullptr, TIMER_PERIODIC, "Orphaned QVRPCSource Handles",
                      &g_cleanupTimer);
    if (rc != 0)
      TRC_ERR("addTimer returned error %d", rc);
    else
      TRC(TRC_STATE, "Added garbage cleanup timer handle %u, interval %d", g_cleanupTimer, wait);
  });
}

int64_t QVRPCSource::maxRequestBytes() {
  static const int64_t v = settingInt64("ZPA_MAX_REQUEST_BYTES", kDefaultMaxRequestBytes);
  return v;
}

int32_t QVRPCSource::maxRequests() {
  static const int32_t v = static_cast<int32_t>(
      std::min<int64_t>(settingInt64("ZPA_MAX_REQUESTS", kDefaultMaxRequests), INT32_MAX));
  return v;
}

int64_t QVRPCSource::maxBufferedBytes() {
  static const int64_t v = [] {
    int64_t fallback = kDefaultMaxBufferedBytes;
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0)
      fallback =
          std::min<int64_t>(fallback, static_cast<int64_t>(pages) / 4 * static_cast<int64_t>(pageSize));
    return settingInt64("ZPA_MAX_BUFFERED_BYTES", fallback);
  }();
  return v;
}

uint64_t QVRPCSource::bufferedBytesInFlight() {
  return g_bufferedBytes.load();
}

bool QVRPCSource::reserveBuffered(uint64_t bytes) {
  const auto limit = static_cast<uint64_t>(maxBufferedBytes());
  uint64_t now = g_bufferedBytes.load();
  do {
    if (bytes > limit || now > limit - bytes) return false;
  } while (!g_bufferedBytes.compare_exchange_weak(now, now + bytes));
  return true;
}

void QVRPCSource::releaseBuffered(uint64_t bytes) {
  g_bufferedBytes.fetch_sub(bytes);
}

int QVRPCSource::poolInsert() {
  TRC_ENTRY("poolInsert");
  int st = HNX1_Create(&RequestHandle, g_class, 0, this);
  if (st != 0) {
    RequestHandle = 0;
    TRC_ERR("Unable to create object handle, status (%d). Exports will fail!", st);
    return QVX_NoMemory;
  }
  TRC(TRC_DETAIL, "HNX1 Create object handle (%u)", RequestHandle);
  std::lock_guard<std::mutex> g(pool().mutex);
  pool().nodes.push_back({RequestHandle, created});
  return QVX_Success;
}

void QVRPCSource::poolRemove() {
  TRC_ENTRY("poolRemove");
  if (!RequestHandle) return;
  std::lock_guard<std::mutex> g(pool().mutex);
  auto& nodes = pool().nodes;
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (it->handle == RequestHandle) {
      TRC(TRC_DETAIL, "Found RPCSource record with handle %u and timestamp %lld", it->handle,
          static_cast<long long>(it->created));
      nodes.erase(it);
      return;
    }
  }
}

size_t QVRPCSource::liveRequests() {
  std::lock_guard<std::mutex> g(pool().mutex);
  return pool().nodes.size();
}

QVRPCSource* QVRPCSource::UseQVRPCSourceHandle(uint32_t handle) {
  TRC_ENTRY("UseQVRPCSourceHandle");
  TRC(TRC_DETAIL, "Calling HNX1_Use for handle (%u)", handle);
  void* object = nullptr;
  if (!handle || !g_class || HNX1_Use(handle, g_class, &object) != 0) return nullptr;
  return static_cast<QVRPCSource*>(object);
}

bool QVRPCSource::UseHandle() {
  void* object = nullptr;
  return RequestHandle && HNX1_Use(RequestHandle, g_class, &object) == 0;
}

void QVRPCSource::DropHandle() {
  TRC_ENTRY("DropHandle");
  TRC(TRC_DETAIL, "Calling HNX1_Drop for handle (%u)", RequestHandle);
  // The last drop deletes this object: touch nothing afterwards.
  HNX1_Drop(RequestHandle);
}

void QVRPCSource::Done() {
  TRC_ENTRY("Done");
  TRC(TRC_DETAIL, "Done with object@ (%p), handle (%u).", static_cast<void*>(this), RequestHandle);
  bool first = false;
  {
    std::lock_guard<QVLock> g(lock);
    first = !(flags_ & QVRPC_Done);
    flags_ |= QVRPC_Done;
  }
  if (!first) {
    TRC(TRC_DETAIL, "Destroy flag already set.");
    return;
  }
  destroyHandle();
}

bool QVRPCSource::DoneIfOrphan() {
  {
    std::lock_guard<QVLock> g(lock);
    if (flags_ & (QVRPC_LastBuffer | QVRPC_Done)) return false;
    flags_ |= QVRPC_Done;
  }
  destroyHandle();
  return true;
}

void QVRPCSource::destroyHandle() {
  TRC_ENTRY("destroyHandle");
  TRC(TRC_DETAIL, "Marking object as done.");
  TRC(TRC_DETAIL, "Initiate destroy.");
  if (!RequestHandle) {
    // Never had a handle: nothing else refers to it.
    DestroyRequest(this);
    return;
  }
  HNX1_Destroy(RequestHandle);
  HNX1_Drop(RequestHandle);  // the creation use
}

void QVRPCSource::DestroyRequest(void* object) {
  TRC_ENTRY("DestroyRequest");
  auto* source = static_cast<QVRPCSource*>(object);
  if (!source) {
    TRC_ERR("HNX1 Destructor called with NULL QVRPCSource object pointer!");
    return;
  }
  TRC(TRC_DETAIL, "Deleting QVRPCSource object@ (%p), handle (%u)", object, source->RequestHandle);
  QVExporterParameters* parameters = source->parms;
  QVDataExporter* exporter = source->exporter;
  delete parameters;
  delete exporter;
  delete source;
}

int QVRPCSource::sweep(int64_t now) {
  TRC_ENTRY("cleanup_EVT_handler");
  if (!TheGlobalParms) initGlobalParms(nullptr);
  const int64_t timeout = positiveSetting(
      TheGlobalParms ? TheGlobalParms->getSrvStatusTimeout() : zpa_defaults::kSrvStatusTimeout,
      zpa_defaults::kSrvStatusTimeout, "ZPA_SRV_STATUSTIMEOUT");
  // Candidates are collected under the pool's lock and ended outside it: ending one may
  // delete it, and its destructor takes the lock again.
  std::vector<uint32_t> candidates;
  {
    std::lock_guard<std::mutex> g(pool().mutex);
    for (const PoolNode& n : pool().nodes)
      if (now - n.created > timeout) candidates.push_back(n.handle);
  }
  int ended = 0;
  for (uint32_t handle : candidates) {
    QVRPCSource* source = UseQVRPCSourceHandle(handle);
    if (!source) continue;
    // A request whose last buffer arrived is queued, running or finished: never swept.
    // The test and the done flag are one step, so a last buffer arriving meanwhile either
    // came first (not swept) or is refused.
    if (source->DoneIfOrphan()) {
      TRC(TRC_STATE, "TIMEOUT received for RPCSource request (%u) for table %s", handle,
          source->getTableName() ? source->getTableName() : "NULL");
      ++ended;
    }
    source->DropHandle();
  }
  return ended;
}

int QVRPCSource::endAll() {
  TRC_ENTRY("endAll");
  std::vector<uint32_t> handles;
  {
    std::lock_guard<std::mutex> g(pool().mutex);
    for (const PoolNode& n : pool().nodes) handles.push_back(n.handle);
  }
  int ended = 0;
  for (uint32_t handle : handles) {
    if (QVRPCSource* source = UseQVRPCSourceHandle(handle)) {
      source->Done();
      source->DropHandle();
      ++ended;
    }
  }
  if (ended) TRC(TRC_STATE, "%d export requests ended at shutdown", ended);
  return ended;
}

bool QVRPCSource::lookupRowLayout(uint32_t handle, ZPA_RowLayout* layout) {
  QVRPCSource* source = UseQVRPCSourceHandle(handle);
  if (!source) return false;
  bool ok = true;
  try {
    *layout = source->rowLayout;
  } catch (...) {
    ok = false;
  }
  source->DropHandle();
  return ok;
}
