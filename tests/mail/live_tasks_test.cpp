// The mail tasks against the real Postfix and Dovecot: a POP3 firing imports the exporter
// messages a mailbox holds and deletes them, leaves every other message, and a second
// firing imports nothing twice; a QAL firing mails one message per configuration line.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qvglobalparms.h"
#include "engine/dataexporter.h"
#include "engine/emailexporter.h"
#include "engine/pop3source.h"
#include "engine/zpaxparm.h"
#include "server/mailtasks.h"
#include "server/rpc/zpatypes.h"
#include "tests/engine/mailtestsupport.h"
#include "tests/mail/mailfixture.h"
#include "tests/server/support/mailtasksupport.h"
#include "tests/support/capture.h"
#include "tests/support/exporterstub.h"

namespace {

// What a firing handed to its warehouse: each message's target and rows.
struct Imported {
  std::string dataSource, user, object;
  // Each string is one whole row as raw bytes; it stays empty until a sample is committed.
  std::vector<std::string> rows;
};

// Rows gather in pending_ during a sample and reach the shared list only on commit, so rows of an
// uncommitted sample never appear in the result.
class RecordingExporter : public StubExporter {
 public:
  RecordingExporter(QVExporterParameters* p, std::vector<Imported>* out) : StubExporter(p), out_(out) {}
  int beginSample() override {
    pending_.clear();
    return 0;
  }
  int processRow() override {
    // The cast is unchecked, so this exporter may only be driven from a QVPOP3Source.
    auto* src = static_cast<QVPOP3Source*>(getSource());
    // The first column's input pointer serves as the start of the whole row. The explicit length
    // keeps zero bytes inside the row, which a C string copy would stop at.
    pending_.emplace_back(colDef->getFirstColumn()->getInData(), src->getRowSize());
    return 0;
  }
  int commitSample() override {
    // Fills the entry that RecordingSink::specifyTarget appended last, so a target must have been
    // specified before any commit; back() on an empty list is undefined.
    out_->back().rows = pending_;
    return 0;
  }
  std::vector<Imported>* out_;
  std::vector<std::string> pending_;
};

class RecordingSink : public POP3Sink {
 public:
  RecordingSink(QVExporterParameters* p, std::vector<Imported>* out) : exporter_(p, out), out_(out) {}
  QVDataExporter* exporter() override { return &exporter_; }
  int specifyTarget(const char* dataSource, const char* user, const char* object) override {
    // The entry is added before any row arrives, so even a target that receives nothing shows up
    // in the list. All three pointers must be non-null, since each becomes a std::string.
    out_->push_back({dataSource, user, object, {}});
    return 0;
  }

 private:
  RecordingExporter exporter_;
  std::vector<Imported>* out_;
};

// A query source over hand-made rows: the statement's name selects the rows.
class RowQuery : public QALSource {
 public:
  RowQuery(QVExporterParameters* p, std::map<std::string, std::vector<std::string>> byName)
      : source_(p, {}), byName_(std::move(byName)) {}
  QVDataSource* source() override { return &source_; }
  int specifySQL(const char* name, const char* select) override {
    statements.push_back(std::string(name) + ": " + select);
    // A name missing from the map gets an empty row set, because operator[] inserts one. setRows
    // replaces the previous statement's rows, as one source serves all statements.
    source_.setRows(byName_[name]);
    return 0;
  }
  std::vector<std::string> statements;

 private:
  RowSource source_;
  std::map<std::string, std::vector<std::string>> byName_;
};

class LiveTasks : public LiveMailTest {
 protected:
  void SetUp() override {
    LiveMailTest::SetUp();
    // Must follow the base SetUp, which discards the old global parameters and sets the
    // environment that the new ones read.
    initGlobalParms(nullptr);
  }
  // One exporter e-mail naming the customer CUST1, as the QAL option sends it.
  void sendExporterMail(const std::vector<std::string>& rows) {
    std::string error;
    ASSERT_EQ(sendQALMail(rows, nullptr, nullptr, &error), 0) << error;
  }
};

}  // namespace

TEST_F(LiveTasks, POP3FiringImportsExporterMessagesOnce) {
  std::vector<std::string> a = {mailRow("a1", 1, 1), mailRow("a2", 2, 2)};
  std::vector<std::string> b = {mailRow("b1", 3, 3)};
  sendExporterMail(a);
  // Delivery is asynchronous, so each message is awaited before the next is sent. This fixes the
  // mailbox order as a, ordinary, b, which the indexes into imported rely on.
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 1));
  // Placed between the two exporter messages, so the firing has to pass over a message it leaves
  // behind and still import b.
  ASSERT_TRUE(servers.swaksSend(servers.address(), "ordinary mail", "hello"));
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 2));
  sendExporterMail(b);
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 3));

  std::vector<Imported> imported;
  // The sinks write to imported by reference, so it is declared first and outlives the factory.
  ScopedPOP3SinkFactory sink(
      [&imported](QVExporterParameters* p) { return std::make_unique<RecordingSink>(p, &imported); });
  POP3ClientTask task;
  EXPECT_EQ(task.run(), 0);
  ASSERT_EQ(imported.size(), 2u);
  // CUST1 is the ZPA_QALCUSTOMERID that configureProcess sets.
  EXPECT_EQ(imported[0].dataSource, "CUST1");
  EXPECT_EQ(imported[0].user, "CUST1");
  EXPECT_EQ(imported[0].object, "WGROUP");
  EXPECT_EQ(imported[0].rows, a);
  EXPECT_EQ(imported[1].rows, b);
  EXPECT_EQ(servers.poplibView(), "1\nSubject: ordinary mail\n");

  // Nothing is imported twice.
  imported.clear();
  EXPECT_EQ(task.run(), 0);
  // Stronger than a check for rows: an entry would appear as soon as a target was specified.
  EXPECT_TRUE(imported.empty());
  EXPECT_EQ(servers.poplibView(), "1\nSubject: ordinary mail\n");
}

TEST_F(LiveTasks, POP3MessageNamingAnotherDataSourceStays) {
  sendExporterMail({mailRow("x", 1, 1)});
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 1));
  ScopedEnv allowed("ZPA_POP3DATASOURCES", std::string("WH1,WH2"));  // CUST1 is not among them
  std::vector<Imported> imported;
  ScopedPOP3SinkFactory sink(
      [&imported](QVExporterParameters* p) { return std::make_unique<RecordingSink>(p, &imported); });
  POP3ClientTask task;
  EXPECT_EQ(task.run(), QVX_InvalidParameter) << "the refusal is the firing's last status";
  EXPECT_TRUE(imported.empty());
  // Only the count is compared, because this test does not fix the exporter message's subject. Ten
  // messages would give "10", not "1\n".
  EXPECT_EQ(servers.poplibView().substr(0, 2), "1\n");
}

TEST_F(LiveTasks, QALFiringMailsOneMessagePerLine) {
  char tmpl[] = "/tmp/zpa-qal-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string config = std::string(tmpl) + "/zpaqal.cfg";
  // The lines cover a CRLF ending, a line without a SELECT, and a plain LF ending. The temporary
  // stream closes at the end of this statement, so the file is complete before the task reads it.
  std::ofstream(config) << "first SELECT * FROM T1\r\nbroken line\nsecond SELECT a FROM T2\n";
  std::vector<std::string> r1 = {mailRow("one", 1, 1), mailRow("two", 2, 2)};
  std::vector<std::string> r2 = {mailRow("three", 3, 3)};
  RowQuery* query = nullptr;
  ScopedQALSourceFactory factory([&](QVExporterParameters* p) {
    auto q = std::make_unique<RowQuery>(
        p, std::map<std::string, std::vector<std::string>>{{"first", r1}, {"second", r2}});
    query = q.get();
    return q;
  });
  QALEMailerTask task;
  EXPECT_EQ(task.processRequests(config.c_str()), 0) << "the last line's status";
  // Exactly two messages must arrive: the middle line mails nothing, yet the line after it still
  // runs.
  ASSERT_TRUE(servers.awaitMessages(servers.user(), 2));

  // Read back through the POP3 source: each message holds only its own rows.
  QVExporterParameters p;
  QVPOP3Source s(&p);
  ASSERT_EQ(s.initInstance(), 0);
  ASSERT_EQ(s.startSession(nullptr, 2), 0);
  std::vector<std::vector<std::string>> got;
  ColumnSchema* schema = nullptr;
  while (s.open(&schema) == 0) {
    // Added before the first fetch, so a message without rows would still be counted.
    got.emplace_back();
    while (s.fetch() == 0) got.back().emplace_back(schema->getFirstColumn()->getInData(), kMailRowLength);
    EXPECT_STREQ(s.getOriginnode(), "CUST1");
    s.close(1);
  }
  s.endSession();
  // Postfix may deliver the two in either order.
  std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], r1);
  EXPECT_EQ(got[1], r2);
  std::system((std::string("rm -rf ") + tmpl).c_str());
}
