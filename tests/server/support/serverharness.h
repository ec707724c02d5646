// Test harness of the export server's in-process tests: the export interface and the
// status call-back served on one loopback listener, a recording exporter registered as
// the warehouse exporter, a test clock for request ages, and the export queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "core/workqueue.h"
#include "engine/dataexporter.h"
#include "engine/datasource.h"
#include "platform/xqr/xqr.h"
#include "platform/xsv/xsv.h"
#include "server/exportertypes.h"
#include "server/qvrpcsource.h"
#include "server/requestclock.h"
#include "server/rpc/zpaxmts.h"
#include "server/rpc/zpaxnc1.h"
#include "server/rpc/zpaxns1.h"
#include "server/zpaxmgr.h"
#include "tests/platform/xqr/xqr_listener.h"

namespace serverharness {

// One status call-back as the client received it.
struct Post {
  uint32_t clientHandle;
  uint32_t exportStatus;
};

// What the exporters of a test saw and the posts that arrived.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Post> posts;
  std::vector<std::vector<unsigned char>> rows;  // every row fetched by an export
  int exports = 0;
  int exportResult = 0;  // what each export returns

  // Waits (at most 10 s) until `n` posts arrived; false when they did not.
  bool awaitPosts(size_t n) {
    std::unique_lock<std::mutex> g(mutex);
    return changed.wait_for(g, std::chrono::seconds(10), [&] { return posts.size() >= n; });
  }
  bool awaitExports(int n) {
    std::unique_lock<std::mutex> g(mutex);
    return changed.wait_for(g, std::chrono::seconds(10), [&] { return exports >= n; });
  }
  // Forgets what earlier tests recorded.
  void reset() {
    std::lock_guard<std::mutex> g(mutex);
    posts.clear();
    rows.clear();
    exports = 0;
    exportResult = 0;
  }
};

inline Record& record() {
  static auto* r = new Record;
  return *r;
}

// An exporter that fetches every row of its source and records them.
class RecordingRowExporter : public QVDataExporter {
 public:
  using QVDataExporter::startSession;
  explicit RecordingRowExporter(QVExporterParameters* p) : QVDataExporter(QVDE_ODBC, p) {}
  int startSession() override { return 0; }
  int extractRouteParameters(ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*,
                             ZPA_VarChar*, ZPA_VarChar*, ZPA_VarChar*) override {
    return 0;
  }
  int exportRow() override { return 0; }
  int processRow() override { return 0; }
  int driveExport(QVDataSource* source, int, int* rowsExported) override {
    ColumnSchema* schema = nullptr;
    source->open(&schema);
    std::vector<std::vector<unsigned char>> rows;
    auto* rpc = static_cast<QVRPCSource*>(source);
    const auto size = static_cast<size_t>(rpc->getRowSize());
    int fetched = 0;
    while ((fetched = source->fetch()) == 0) {
      const char* buffer = rpc->currentRow();
      rows.emplace_back(buffer, buffer + size);
    }
    source->close(0);
    *rowsExported = static_cast<int>(rows.size());
    Record& r = record();
    std::lock_guard<std::mutex> g(r.mutex);
    for (auto& row : rows) r.rows.push_back(row);
    ++r.exports;
    r.changed.notify_all();
    // A source that fails (rather than ends) fails the export, as the real exporters do.
    return fetched != QVX_EndOfData ? fetched : r.exportResult;
  }
};

inline QVDataExporter* makeRecordingExporter(QVExporterParameters* p) {
  return new RecordingRowExporter(p);
}

inline uint32_t postStatusManager(rpc__handle_t, uint32_t clientHandle, uint32_t, uint32_t, uint16_t,
                                  uint16_t, uint32_t exportStatus, uint32_t, uint32_t, const ZPA_VarChar&,
                                  uint32_t* status) {
  Record& r = record();
  {
    std::lock_guard<std::mutex> g(r.mutex);
    r.posts.push_back({clientHandle, exportStatus});
  }
  r.changed.notify_all();
  *status = 0;
  return 0;
}

// The test clock of request ages.
inline std::atomic<int64_t>& testNow() {
  static std::atomic<int64_t> now{100000};
  return now;
}
inline int64_t testClock() {
  return testNow().load();
}

// The server's managers and the call-back on one loopback listener, the recording
// exporter as type 2, the test clock, and an export queue of one worker.
class Harness {
 public:
  explicit Harness(bool withQueue = true) {
    // Each test starts from an empty record and with the global parameters read afresh
    // (tests set the settings they need before they make the harness).
    record().reset();
    termGlobalParms();
    setRequestClock(testClock);
    registerExporterType(QVRT_ODBC, makeRecordingExporter);
    uint32_t st = 0;
    ZPA_SetRowLayoutLookup(QVRPCSource::lookupRowLayout);
    rpc__register_mgr(&uuid__nil, &zpaxns1_v100_if, zpaxns1_v100_server_epv(), zpaxns1_managers(), &st);
    EXPECT_EQ(st, 0u);
    static const ZPA_EXPORT_CALLBACK_v100_mgr_epv_t callback = {postStatusManager};
    rpc__register_mgr(&uuid__nil, &ZPA_EXPORT_CALLBACK_v100_if, ZPA_EXPORT_CALLBACK_v100_server_epv,
                      &callback, &st);
    EXPECT_EQ(st, 0u);
    if (withQueue) {
      EXPECT_EQ(createWorkQueue(0, 1, runExportThread, discardExportRequest), 0);
    }
    binding_ = listener_.bind();
  }
  ~Harness() {
    destroyWorkQueue();
    listener_.stop();
    uint32_t st = 0;
    rpc__free_handle(binding_, &st);
    // Requests a test left (created and never destroyed) end with it, as at shutdown.
    QVRPCSource::endAll();
    setRequestClock(nullptr);
  }

  rpc__handle_t binding() const { return binding_; }
  std::string notifyText() const { return listener_.text(); }

  // Create parameters for a V610 request of two columns: a 4-byte integer and 4 characters.
  ZPA_CreateParams params(uint16_t type = QVRT_ODBC, bool withNotify = true) const {
    ZPA_CreateParams p;
    p.clientHandle = 0xC0FFEE;
    p.type = type;
    p.format = 2;
    p.rowSize = 8;
    p.numColumns = 2;
    p.originnode = ZPA_VarChar::of("node1");
    if (withNotify) p.ipNotifySock = ZPA_VarChar::of(notifyText());
    p.applName = ZPA_VarChar::of("APP");
    p.objectName = ZPA_VarChar::of("Obj");
    p.tableName = ZPA_VarChar::of("TAB");
    return p;
  }
  static ZPA_PropertyList_V610 list() {
    ZPA_PropertyList_V610 l;
    ZPA_Property_V610 a;
    a.dsDataType = 496;
    a.length = 4;
    a.propertyNameLength = 3;
    std::memcpy(a.propertyName, "VAL", 3);
    a.columnNameLength = 3;
    std::memcpy(a.columnName, "VAL", 3);
    ZPA_Property_V610 b;
    b.dsDataType = 452;
    b.length = 4;
    b.propertyNameLength = 3;
    std::memcpy(b.propertyName, "TXT", 3);
    b.columnNameLength = 3;
    std::memcpy(b.columnName, "TXT", 3);
    l.elements = {a, b};
    return l;
  }

  // Creates a request: {result, status, handle}.
  struct Created {
    uint32_t result, status, handle;
  };
  Created create(const ZPA_CreateParams& p, const ZPA_PropertyList_V610& l = list()) {
    Created c{99, 99, 99};
    c.result = zpaxns1c::ZPA_CreateExportRequest_V610(binding_, p, l, &c.handle, &c.status);
    return c;
  }

  // Rows of 8 bytes: the integer i and "r<i>" padded.
  static std::vector<unsigned char> rows(int first, int count) {
    std::vector<unsigned char> data;
    for (int i = first; i < first + count; ++i) {
      unsigned char row[8] = {};
      int32_t v = i;
      std::memcpy(row, &v, 4);
      row[4] = 'r';
      row[5] = static_cast<unsigned char>('0' + i % 10);
      data.insert(data.end(), row, row + 8);
    }
    return data;
  }

  // Sends a buffer: the status (the result is checked to be 0).
  uint32_t send(uint32_t handle, std::vector<unsigned char> data, uint32_t rowCount, bool last) {
    ZPA_SendBuff b;
    b.requestHandle = handle;
    b.rowCount = rowCount;
    b.bufferFlags = last ? ZPA_SENDBUFF_LAST : 0;
    b.lastByte = static_cast<uint32_t>(data.size()) - 1u;
    b.maxByte = b.lastByte;
    b.data = data.data();
    uint32_t status = 99;
    uint32_t result = zpaxns1c::ZPA_SendData(binding_, b, &status);
    EXPECT_EQ(result, 0u);
    return status;
  }
  uint32_t send(uint32_t handle, int first, int count, bool last) {
    return send(handle, rows(first, count), static_cast<uint32_t>(count), last);
  }

  uint32_t destroy(uint32_t handle) {
    uint32_t status = 99;
    EXPECT_EQ(zpaxns1c::ZPA_DestroyExportRequest(binding_, handle, &status), 0u);
    return status;
  }

  // True when the handle no longer names a request.
  static bool gone(uint32_t handle) {
    QVRPCSource* s = QVRPCSource::UseQVRPCSourceHandle(handle);
    if (s) s->DropHandle();
    return s == nullptr;
  }
  // Waits (at most 10 s) until the handle is gone.
  static bool awaitGone(uint32_t handle) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gone(handle)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  LoopbackListener listener_;
  rpc__handle_t binding_ = nullptr;
};

}  // namespace serverharness
