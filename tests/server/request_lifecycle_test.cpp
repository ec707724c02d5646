// The life of export requests on the server, driven over loopback through the real stubs:
// create outcomes, data, queueing once, the queue-time rejection, the sweep, the limits
// and the status call-back.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "engine/zpaxparm.h"
#include "server/qalemailexporter.h"
#include "tests/server/support/serverharness.h"
#include "tests/support/capture.h"
#include "tests/support/freshprocess.h"

using namespace serverharness;

namespace {

int32_t valueOf(const std::vector<unsigned char>& row) {
  int32_t v = 0;
  std::memcpy(&v, row.data(), 4);
  return v;
}

std::vector<int32_t> exportedValues() {
  std::lock_guard<std::mutex> g(record().mutex);
  std::vector<int32_t> values;
  for (const auto& r : record().rows) values.push_back(valueOf(r));
  return values;
}

TEST(RequestCreate, OutcomesByTypeQueueAndLayout) {
  Harness h;
  struct Case {
    const char* what;
    uint16_t type;
    uint16_t rowSize;
    bool suspendedFull;
    uint32_t status;
  };
  const Case cases[] = {
      {"warehouse request", QVRT_ODBC, 8, false, 0},
      {"type 4 is no exporter", 4, 8, false, QVX_InvalidExportType},
      {"type 3 skips the queue check, then has no exporter", QVRT_Immediate, 8, false, QVX_InvalidExportType},
      {"e-mail request", QVRT_EMail, 8, false, 0},
      {"row size above the list's", QVRT_ODBC, 9, false, QVX_ParmDataLengthError},
      {"row size below the list's", QVRT_ODBC, 7, false, QVX_ParmDataLengthError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = QVRPCSource::liveRequests();
    ZPA_CreateParams p = h.params(c.type);
    p.rowSize = c.rowSize;
    auto r = h.create(p);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.result, c.status);
    if (c.status == 0) {
      EXPECT_NE(r.handle, 0u);
      EXPECT_EQ(QVRPCSource::liveRequests(), before + 1);
      EXPECT_EQ(h.destroy(r.handle), 0u);
      EXPECT_TRUE(Harness::gone(r.handle));
    } else {
      EXPECT_EQ(r.handle, 0u);
      // A refused create leaves nothing behind.
      EXPECT_EQ(QVRPCSource::liveRequests(), before);
    }
  }
}

TEST(RequestCreate, TheSchemaDescribesTheTransmittedRowInTheRequestsFormat) {
  Harness h;
  ZPA_CreateParams p = h.params();
  p.format = 1;
  auto r = h.create(p);
  ASSERT_EQ(r.status, 0u);
  QVRPCSource* s = QVRPCSource::UseQVRPCSourceHandle(r.handle);
  ASSERT_NE(s, nullptr);
  ColumnSchema* schema = s->getColumnSchema();
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->getFormat(), 1u);
  EXPECT_EQ(schema->getInRowLength(), 8);
  EXPECT_STREQ(schema->getObjectName(), "Obj");
  EXPECT_STREQ(schema->getApplName(), "APP");
  EXPECT_STREQ(schema->getTableName(), "TAB");
  // The input columns read the fetched row: the second column starts 4 bytes in.
  QVExporterColumn* first = schema->getFirstColumn();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getInData(), s->currentRow());
  s->DropHandle();
  h.destroy(r.handle);
}

TEST(RequestCreate, NoQueueGives218AndType3StillSkipsTheCheck) {
  Harness h(false);
  EXPECT_EQ(h.create(h.params()).status, static_cast<uint32_t>(QVX_NoWorkQueue));
  EXPECT_EQ(h.create(h.params(QVRT_Immediate)).status, static_cast<uint32_t>(QVX_InvalidExportType));
}

TEST(RequestCreate, QALModeMakesEveryRequestAQALRequest) {
  ScopedEnv qal("ZPA_QALEMAIL", "Y");
  ScopedEnv customer("ZPA_QALCUSTOMERID", "CUST1");
  initGlobalParms("test");
  Harness h;
  // Type 4 would be refused with 24; in QAL mode it is a QAL e-mail request.
  auto r = h.create(h.params(4));
  ASSERT_EQ(r.status, 0u);
  QVRPCSource* s = QVRPCSource::UseQVRPCSourceHandle(r.handle);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(dynamic_cast<QVQALEMailExporter*>(s->getExporter()), nullptr);
  EXPECT_EQ(s->getParameters()->getOptions(), 0x40000000u);
  s->DropHandle();
  h.destroy(r.handle);
}

TEST(RequestCreate, ATypeWithoutItsExporterIsRefusedWith75) {
  Harness h;
  registerExporterType(QVRT_EMail, nullptr);
  auto r = h.create(h.params(QVRT_EMail));
  EXPECT_EQ(r.status, static_cast<uint32_t>(QVX_InitializationFailed));
  EXPECT_EQ(r.handle, 0u);
  EXPECT_EQ(QVRPCSource::liveRequests(), 0u);
}

TEST(RequestCreate, LiveRequestLimitGives219) {
  if (ranInFreshProcess()) return;  // the limit is read once per process
  ScopedEnv limit("ZPA_MAX_REQUESTS", "2");
  Harness h;
  auto a = h.create(h.params());
  auto b = h.create(h.params());
  ASSERT_EQ(a.status, 0u);
  ASSERT_EQ(b.status, 0u);
  auto c = h.create(h.params());
  EXPECT_EQ(c.status, static_cast<uint32_t>(QVX_WorkQueueFull));
  EXPECT_EQ(c.handle, 0u);
  h.destroy(a.handle);
  EXPECT_EQ(h.create(h.params()).status, 0u);
}

TEST(RequestData, UnknownHandleAnswers56WithResult0) {
  Harness h;
  EXPECT_EQ(h.send(0x12345678, 1, 2, false), static_cast<uint32_t>(QVX_RPCRequestHandleError));
  EXPECT_EQ(h.send(0, 1, 2, true), static_cast<uint32_t>(QVX_RPCRequestHandleError));
  EXPECT_EQ(h.destroy(0x12345678), 0u);
}

TEST(RequestData, ExportRunsOnceAndPostsTheStatus) {
  Harness h;
  auto r = h.create(h.params());
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(h.send(r.handle, 1, 2, false), 0u);
  EXPECT_EQ(h.send(r.handle, 3, 3, true), 0u);
  ASSERT_TRUE(record().awaitPosts(1));
  EXPECT_EQ(exportedValues(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  {
    std::lock_guard<std::mutex> g(record().mutex);
    EXPECT_EQ(record().posts[0].clientHandle, 0xC0FFEEu);
    EXPECT_EQ(record().posts[0].exportStatus, 0u);
    EXPECT_EQ(record().rows[0][4], 'r');
  }
  // The worker ended the request: the client's destroy finds nothing and answers 0.
  ASSERT_TRUE(Harness::awaitGone(r.handle));
  EXPECT_EQ(h.destroy(r.handle), 0u);
}

TEST(RequestData, ExportFailureReachesTheClientOnlyThroughThePost) {
  Harness h;
  record().exportResult = QVX_ODBCError;
  auto r = h.create(h.params());
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(h.send(r.handle, 1, 1, true), 0u);
  ASSERT_TRUE(record().awaitPosts(1));
  std::lock_guard<std::mutex> g(record().mutex);
  EXPECT_EQ(record().posts[0].exportStatus, static_cast<uint32_t>(QVX_ODBCError));
}

TEST(RequestData, SecondLastBufferAndLaterDataAreRefusedAndExportedOnce) {
  Harness h;
  suspendWorkQueue();
  auto r = h.create(h.params());
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(h.send(r.handle, 1, 2, true), 0u);
  EXPECT_EQ(h.send(r.handle, 3, 2, true), static_cast<uint32_t>(QVX_ExportInProgress));
  EXPECT_EQ(h.send(r.handle, 5, 2, false), static_cast<uint32_t>(QVX_ExportInProgress));
  EXPECT_EQ(currentWorkQueue()->statistics().length, 1u);
  resumeWorkQueue();
  ASSERT_TRUE(record().awaitPosts(1));
  ASSERT_TRUE(Harness::awaitGone(r.handle));
  std::lock_guard<std::mutex> g(record().mutex);
  EXPECT_EQ(record().exports, 1);
  EXPECT_EQ(record().posts.size(), 1u);
  EXPECT_EQ(record().rows.size(), 2u);
}

TEST(RequestData, RowsThatDoNotFitTheDataAre22AndStoreNothing) {
  Harness h;
  auto r = h.create(h.params());
  ASSERT_EQ(r.status, 0u);
  // Three rows claimed, two rows of data.
  EXPECT_EQ(h.send(r.handle, Harness::rows(1, 2), 3, false), static_cast<uint32_t>(QVX_ParmDataLengthError));
  QVRPCSource* s = QVRPCSource::UseQVRPCSourceHandle(r.handle);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->getBufferedBytes(), 0u);
  EXPECT_FALSE(s->isLastBuffer());
  s->DropHandle();
  // Trailing bytes beyond the rows are not kept either.
  std::vector<unsigned char> data = Harness::rows(1, 2);
  data.push_back(0xEE);
  EXPECT_EQ(h.send(r.handle, data, 2, true), 0u);
  ASSERT_TRUE(record().awaitPosts(1));
  EXPECT_EQ(exportedValues(), (std::vector<int32_t>{1, 2}));
}

// Buffers without rows (first, between others, and as the last one) hold nothing and end
// nothing: every row of the others is exported and the post says so. The temporary-file
// requests below send the same buffers.
void sendWithEmptyBuffers(Harness& h, uint32_t handle) {
  const std::vector<unsigned char> none;
  EXPECT_EQ(h.send(handle, none, 0, false), 0u);
  EXPECT_EQ(h.send(handle, 1, 2, false), 0u);
  EXPECT_EQ(h.send(handle, none, 0, false), 0u);
  EXPECT_EQ(h.send(handle, none, 0, false), 0u);
  EXPECT_EQ(h.send(handle, 3, 5, false), 0u);
  EXPECT_EQ(h.send(handle, none, 0, true), 0u);
}
const std::vector<int32_t> kRowsAroundEmptyBuffers = {1, 2, 3, 4, 5, 6, 7};

TEST(RequestData, EmptyBuffersInMemoryEndNothing) {
  Harness h;
  auto r = h.create(h.params());
  ASSERT_EQ(r.status, 0u);
  sendWithEmptyBuffers(h, r.handle);
  ASSERT_TRUE(record().awaitPosts(1));
  EXPECT_EQ(exportedValues(), kRowsAroundEmptyBuffers) << "rows after an empty buffer were dropped";
  std::lock_guard<std::mutex> g(record().mutex);
  EXPECT_EQ(record().posts[0].exportStatus, 0u);
}

TEST(RequestData, BytesPerRequestAreCapped) {
  if (ranInFreshProcess()) return;                 // the limit is read once per process
  ScopedEnv limit("ZPA_MAX_REQUEST_BYTES", "40");  // five rows
  Harness h;
  auto r = h.create(h.params());
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(h.send(r.handle, 1, 4, false), 0u);
  EXPECT_EQ(h.send(r.handle, 5, 2, false), static_cast<uint32_t>(QVX_NoMemory));
  EXPECT_EQ(h.send(r.handle, 5, 1, true), 0u);
  ASSERT_TRUE(record().awaitPosts(1));
  EXPECT_EQ(exportedValues(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// The rows of all live requests share one budget: a buffer that would pass it is refused
// with 219 and nothing of it is kept (not even its last-buffer flag), so it can be sent
// again; rows come back to the budget when their request ends.
TEST(RequestData, RowsInFlightOfAllRequestsShareOneBudget) {
  if (ranInFreshProcess()) return;                   // the budget is read once per process
  ScopedEnv budget("ZPA_MAX_BUFFERED_BYTES", "64");  // eight rows
  Harness h;
  auto a = h.create(h.params());
  auto b = h.create(h.params());
  ASSERT_EQ(a.status, 0u);
  ASSERT_EQ(b.status, 0u);
  EXPECT_EQ(h.send(a.handle, 1, 6, false), 0u);
  EXPECT_EQ(h.send(b.handle, 11, 3, true), static_cast<uint32_t>(QVX_WorkQueueFull));
  EXPECT_EQ(h.send(b.handle, 11, 2, false), 0u) << "what is left of the budget is still taken";
  EXPECT_EQ(QVRPCSource::bufferedBytesInFlight(), 64u);
  EXPECT_EQ(h.send(b.handle, 13, 1, true), static_cast<uint32_t>(QVX_WorkQueueFull));
  h.destroy(a.handle);
  EXPECT_EQ(QVRPCSource::bufferedBytesInFlight(), 16u) << "the ended request's rows are given back";
  EXPECT_EQ(h.send(b.handle, 13, 6, true), 0u);
  ASSERT_TRUE(record().awaitPosts(1));
  EXPECT_EQ(exportedValues(), (std::vector<int32_t>{11, 12, 13, 14, 15, 16, 17, 18}));
  ASSERT_TRUE(Harness::awaitGone(b.handle));
  std::lock_guard<std::mutex> g(record().mutex);
  EXPECT_EQ(record().posts[0].exportStatus, 0u);
}

TEST(RequestQueue, QueuedTooLongIsRejectedWithoutPost) {
  Harness h;
  suspendWorkQueue();
  auto r = h.create(h.params());
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(h.send(r.handle, 1, 2, true), 0u);
  testNow() += 600;  // the default ZPA_SRV_STATUSTIMEOUT, reached exactly
  resumeWorkQueue();
  ASSERT_TRUE(Harness::awaitGone(r.handle));
  std::lock_guard<std::mutex> g(record().mutex);
  EXPECT_EQ(record().exports, 0);
  EXPECT_TRUE(record().posts.empty());
}

TEST(RequestQueue, OneSecondShortOfTheTimeoutStillExports) {
  Harness h;
  suspendWorkQueue();
  auto r = h.create(h.params());
  EXPECT_EQ(h.send(r.handle, 1, 1, true), 0u);
  testNow() += 599;
  resumeWorkQueue();
  ASSERT_TRUE(record().awaitPosts(1));
}

// A request the forced stop leaves in the queue is told at once that nothing of it was
// stored (220), so its client sends it again instead of waiting its status time-out; then
// it is released.
TEST(RequestQueue, AForcedStopPostsStoppingToQueuedRequestsAndReleasesThem) {
  Harness h;
  suspendWorkQueue();
  auto r = h.create(h.params());
  EXPECT_EQ(h.send(r.handle, 1, 1, true), 0u);
  EXPECT_FALSE(Harness::gone(r.handle));
  destroyWorkQueue();
  EXPECT_TRUE(Harness::gone(r.handle));
  EXPECT_EQ(QVRPCSource::liveRequests(), 0u);
  EXPECT_EQ(QVRPCSource::bufferedBytesInFlight(), 0u);
  ASSERT_TRUE(record().awaitPosts(1)) << "the queued request's client was never told";
  std::lock_guard<std::mutex> g(record().mutex);
  EXPECT_EQ(record().posts[0].clientHandle, 0xC0FFEEu);
  EXPECT_EQ(record().posts[0].exportStatus, static_cast<uint32_t>(QVX_WorkQueueStopping));
  EXPECT_EQ(record().exports, 0) << "a dropped request is not exported";
}

// A last buffer the queue refuses (it is stopping) carries the refusal in its reply, and the
// request ends with it: its place under the request limit and its rows go at once.
TEST(RequestQueue, ALastBufferTheQueueRefusesEndsTheRequestAtOnce) {
  Harness h;
  auto r = h.create(h.params());
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(h.send(r.handle, 1, 2, false), 0u);
  EXPECT_EQ(QVRPCSource::bufferedBytesInFlight(), 16u);
  stopWorkQueue(false);
  EXPECT_EQ(h.send(r.handle, 3, 2, true), static_cast<uint32_t>(QVX_WorkQueueStopping));
  EXPECT_TRUE(Harness::gone(r.handle));
  EXPECT_EQ(QVRPCSource::liveRequests(), 0u) << "the refused request still holds its place";
  EXPECT_EQ(QVRPCSource::bufferedBytesInFlight(), 0u) << "the refused request still holds its rows";
  std::lock_guard<std::mutex> g(record().mutex);
  EXPECT_EQ(record().exports, 0);
  EXPECT_TRUE(record().posts.empty()) << "the reply told the client; nothing is posted";
}

TEST(RequestSweep, RemovesOrphansButNeverQueuedRequests) {
  Harness h;
  suspendWorkQueue();
  auto orphan = h.create(h.params());
  auto queued = h.create(h.params());
  ASSERT_EQ(orphan.status, 0u);
  ASSERT_EQ(h.send(orphan.handle, 1, 1, false), 0u);
  ASSERT_EQ(h.send(queued.handle, 1, 1, true), 0u);
  testNow() += 600;  // not older than the timeout yet
  EXPECT_EQ(QVRPCSource::sweep(testNow()), 0);
  testNow() += 1;
  EXPECT_EQ(QVRPCSource::sweep(testNow()), 1);
  EXPECT_TRUE(Harness::gone(orphan.handle));
  EXPECT_FALSE(Harness::gone(queued.handle));
  // The orphan's client learns it on its next call.
  EXPECT_EQ(h.send(orphan.handle, 2, 1, true), static_cast<uint32_t>(QVX_RPCRequestHandleError));
  testNow() -= 601;  // back within the queued request's time
  resumeWorkQueue();
  ASSERT_TRUE(record().awaitPosts(1));
}

TEST(RequestSource, DoneTwiceAndDestroyAfterDoneAreHarmless) {
  Harness h;
  auto r = h.create(h.params());
  QVRPCSource* s = QVRPCSource::UseQVRPCSourceHandle(r.handle);
  ASSERT_NE(s, nullptr);
  s->Done();
  s->Done();
  EXPECT_TRUE(s->isDone());
  EXPECT_TRUE(Harness::gone(r.handle));  // no new uses once done
  s->DropHandle();                       // the last use deletes it
  EXPECT_EQ(h.destroy(r.handle), 0u);
}

TEST(RequestCallback, NoNotifySocketMeansNoPost) {
  Harness h;
  auto r = h.create(h.params(QVRT_ODBC, false));
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(h.send(r.handle, 1, 3, true), 0u);
  ASSERT_TRUE(record().awaitExports(1));
  ASSERT_TRUE(Harness::awaitGone(r.handle));
  std::lock_guard<std::mutex> g(record().mutex);
  EXPECT_TRUE(record().posts.empty());
}

TEST(RequestCallback, WithoutTheCallersAddressThePostFailsWith49) {
  Harness h;
  // A request made outside a call has no caller's address to post to.
  auto* s = new QVRPCSource(nullptr, nullptr, 2, 8, 7, "APP", "Obj", "TAB", h.notifyText().c_str(), nullptr,
                            "node1", nullptr);
  EXPECT_EQ(s->postStatus(0), QVX_RPCError);
  const char* message = nullptr;
  s->getLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  EXPECT_STREQ(message, "Can't post status to node \"node1\"");
  s->Done();
}

TEST(RequestCallback, ThePostGoesToTheCallersHostNotTheNotifyTextsHost) {
  Harness h;
  // The notify text names another host; the post still reaches the caller (loopback) at
  // the text's port.
  ZPA_CreateParams p = h.params();
  std::string text = h.notifyText();
  p.ipNotifySock = ZPA_VarChar::of("ip:192.0.2.77" + text.substr(text.find('[')));
  auto r = h.create(p);
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(h.send(r.handle, 1, 1, true), 0u);
  ASSERT_TRUE(record().awaitPosts(1));
}

class TempFileRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zpa-srv-temp.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    termGlobalParms();  // read again with this fixture's settings
    initGlobalParms("test");
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
    termGlobalParms();
  }
  ScopedEnv useTempFile{"ZPA_USETEMPFILE", "Y"};
  ScopedEnv noTemp{"TEMP", std::nullopt};
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::string d = dir_ + "/zpaxtmp." + std::to_string(geteuid());
    if (!std::filesystem::exists(d)) return out;
    for (auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().string());
    return out;
  }
  std::string dir_;
  std::filesystem::path old_;
};

TEST_F(TempFileRequests, RowsGoThroughAPrivateFileThatIsRemovedAfterTheExport) {
  Harness h;
  ZPA_CreateParams p = h.params();
  p.objectName = ZPA_VarChar::of("../../etc/NTEVTLOG");
  auto r = h.create(p);
  ASSERT_EQ(r.status, 0u);
  auto names = files();
  ASSERT_EQ(names.size(), 1u);
  struct stat dirStat {
  }, fileStat{};
  ASSERT_EQ(lstat((dir_ + "/zpaxtmp." + std::to_string(geteuid())).c_str(), &dirStat), 0);
  EXPECT_EQ(dirStat.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(names[0].c_str(), &fileStat), 0);
  EXPECT_EQ(fileStat.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISREG(fileStat.st_mode));
  // The wire's name cannot leave the directory: "/" and a leading "." are replaced.
  EXPECT_EQ(std::filesystem::path(names[0]).filename().string().rfind("_._.._etc_NTEVTLOG", 0), 0u)
      << names[0];
  // Empty buffers count nothing in file mode either: all rows arrive.
  sendWithEmptyBuffers(h, r.handle);
  ASSERT_TRUE(record().awaitPosts(1));
  EXPECT_EQ(exportedValues(), kRowsAroundEmptyBuffers);
  ASSERT_TRUE(Harness::awaitGone(r.handle));
  EXPECT_TRUE(files().empty());
}

TEST_F(TempFileRequests, ALastBufferTheQueueRefusesRemovesItsFileAtOnce) {
  Harness h;
  auto r = h.create(h.params());
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(h.send(r.handle, 1, 2, false), 0u);
  ASSERT_EQ(files().size(), 1u);
  stopWorkQueue(false);
  EXPECT_EQ(h.send(r.handle, 3, 2, true), static_cast<uint32_t>(QVX_WorkQueueStopping));
  EXPECT_EQ(QVRPCSource::liveRequests(), 0u);
  EXPECT_TRUE(files().empty()) << "the refused request's file is still there";
}

TEST_F(TempFileRequests, TwoRequestsForOneObjectGetTwoFilesAndADestroyRemovesIt) {
  Harness h;
  auto a = h.create(h.params());
  auto b = h.create(h.params());
  ASSERT_EQ(a.status, 0u);
  ASSERT_EQ(b.status, 0u);
  EXPECT_EQ(files().size(), 2u);
  h.destroy(a.handle);
  h.destroy(b.handle);
  EXPECT_TRUE(files().empty());
}

// A file cut short under a waiting request (lost writes, a disk error) fails its export: the
// rows after the cut would otherwise be reported as exported.
TEST_F(TempFileRequests, AFileThatEndsBeforeItsRowsFailsTheExport) {
  Harness h;
  auto r = h.create(h.params());
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(h.send(r.handle, 1, 3, false), 0u);
  const auto names = files();
  ASSERT_EQ(names.size(), 1u);
  ASSERT_EQ(truncate(names[0].c_str(), 8 + 4), 0);
  EXPECT_EQ(h.send(r.handle, std::vector<unsigned char>{}, 0, true), 0u);
  ASSERT_TRUE(record().awaitPosts(1));
  std::lock_guard<std::mutex> g(record().mutex);
  EXPECT_EQ(record().posts[0].exportStatus, static_cast<uint32_t>(QVX_TempFileError));
}

// A buffer the disk takes only part of (a file size limit stands in for the full disk: it
// writes what fits and then fails) is refused with 63, and the file keeps the rows stored
// before it: rows sent after it stay whole.
TEST_F(TempFileRequests, ABufferThatFitsOnlyInPartLeavesTheFileOnARowBoundary) {
  Harness h;
  auto r = h.create(h.params());
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(h.send(r.handle, 1, 2, false), 0u);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 8 * 3 + 4;  // room for one row and a half more
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const uint32_t partial = h.send(r.handle, 3, 2, false);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(partial, static_cast<uint32_t>(QVX_TempFileError));
  EXPECT_EQ(h.send(r.handle, 5, 2, true), 0u);
  ASSERT_TRUE(record().awaitPosts(1));
  EXPECT_EQ(exportedValues(), (std::vector<int32_t>{1, 2, 5, 6}));
  std::lock_guard<std::mutex> g(record().mutex);
  EXPECT_EQ(record().posts[0].exportStatus, 0u);
}

TEST_F(TempFileRequests, ADirectoryThatIsNotPrivateIsRefusedWith63) {
  std::string d = dir_ + "/zpaxtmp." + std::to_string(geteuid());
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  Harness h;
  auto r = h.create(h.params());
  EXPECT_EQ(r.status, static_cast<uint32_t>(QVX_TempFileError));
  EXPECT_EQ(QVRPCSource::liveRequests(), 0u);
}

}  // namespace
