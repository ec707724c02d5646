// The pool with real connections, and errors raised while the cache lock is held.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/capture.h"
#include "tests/warehouse/support/livefixture.h"
#include "warehouse/qvcnxpool.h"

namespace {

class PoolLive : public LiveWarehouse {};

TEST_P(PoolLive, AReleasedSlotStaysConnectedAndIsReusedWithoutConnecting) {
  ASSERT_EQ(driver->initInstance(), 0);
  QVCnxPool pool(2);
  QVODBCCnx* slot = pool.getCnx();
  ASSERT_EQ(driver->connectDatasource(slot), 0);
  SQLHDBC handle = slot->getConnectionHandle();
  pool.releaseCnx(slot);
  EXPECT_EQ(slot->getConnectionHandle(), handle);
  TraceCapture trace("0xFF");
  QVODBCCnx* again = pool.getCnx();
  ASSERT_EQ(again, slot);
  EXPECT_EQ(driver->connectDatasource(again), 0);
  EXPECT_TRUE(trace.containsSubstring("database already connected, we reuse the connection"));
  EXPECT_EQ(again->getConnectionHandle(), handle);
  EXPECT_EQ(driver->executeDirect("SELECT 1", again), 0);
  pool.releaseCnx(again);
  EXPECT_EQ(driver->disconnectDatasource(slot), QVX_DatabaseCallFailed);  // 212: cleanly disconnected
  EXPECT_EQ(slot->getConnectionHandle(), nullptr);
  EXPECT_EQ(slot->getEnvironmentHandle(), nullptr);
  EXPECT_EQ(driver->disconnectDatasource(slot), 0);
}

TEST_P(PoolLive, ThePoolDisconnectsItsSlotsThroughTheDriverAtShutdown) {
  ASSERT_EQ(initODBC(), 0);
  ASSERT_EQ(initCnxPool(), 0);
  ASSERT_EQ(TheODBCDriver->initInstance(), 0);
  QVODBCCnx* slot = TheCnxPool->getCnx();
  ASSERT_EQ(TheODBCDriver->connectDatasource(slot), 0);
  TheCnxPool->releaseCnx(slot);
  TraceCapture trace("0xFF");
  EXPECT_EQ(termCnxPool(), 0);
  EXPECT_TRUE(trace.containsSubstring("has been realeased from the database"));
  if (GetParam() == Backend::PostgreSQL) {
    EXPECT_TRUE(wh->awaitServerSessions(0)) << wh->serverSessions();
  }
  EXPECT_EQ(termODBCBase(), 0);
}

TEST_P(PoolLive, AFatalErrorUnderTheCacheLockRecordsItsDiagnosticWithoutDeadlock) {
  connect();
  ASSERT_EQ(driver->setCacheLock(), 0);
  // A statement the database cannot read is fatal: the connection is given up.
  EXPECT_EQ(driver->executeDirect("ALTER TABLE ADD X INT", &cnx), QVX_DatabaseCallFailed);
  EXPECT_EQ(driver->releaseCacheLock(), 0);
  EXPECT_FALSE(lastErrorMessage().empty());
  // The cache lock is free again.
  EXPECT_EQ(driver->setCacheLock(), 0);
  EXPECT_EQ(driver->releaseCacheLock(), 0);
}

INSTANTIATE_LIVE(PoolLive);

}  // namespace

namespace {

class PoolIdentity : public LiveWarehouse {};

TEST_P(PoolIdentity, ASlotConnectedForAnotherDataSourceIsReconnected) {
  ASSERT_EQ(driver->initInstance(), 0);
  ASSERT_EQ(driver->connectDatasource(&cnx), 0);
  // The next export on this slot asks for another data source: the old connection must
  // not be reused for it.
  cnx.setRequestedCredentials("No Such DSN", nullptr, nullptr);
  TraceCapture trace("0xFF");
  EXPECT_EQ(driver->connectDatasource(&cnx), QVX_DatabaseCallFailed);
  EXPECT_TRUE(trace.containsSubstring("was made for another data source or user: reconnecting"));
  EXPECT_EQ(cnx.getConnectionHandle(), nullptr);
  // Back to the process-wide identity.
  cnx.clearRequestedCredentials();
  ASSERT_EQ(driver->connectDatasource(&cnx), 0);
  EXPECT_EQ(cnx.connectedIdentity().dataSource, wh->dataSource());
}

INSTANTIATE_LIVE(PoolIdentity);

}  // namespace

namespace {

class Concurrency : public LiveWarehouse {};

// Several exports on their own slots while the process-wide parameters are replaced:
// every session connects with a consistent identity and finds its database.
TEST_P(Concurrency, SessionsOnSeveralSlotsWhileParametersChange) {
  ASSERT_EQ(driver->initInstance(), 0);
  QVCnxPool pool(4);
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    while (!stop)
      driver->specifyConnectionParameters(wh->dataSource().c_str(), wh->userId().c_str(), nullptr);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        QVODBCCnx* slot = pool.getCnx();
        if (driver->connectDatasource(slot) != 0 || driver->executeDirect("SELECT 1", slot) != 0) ++failures;
        pool.releaseCnx(slot);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  changer.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < pool.size(); ++i)
    if (pool.slot(i)->getConnectionHandle()) driver->disconnectDatasource(pool.slot(i));
}

INSTANTIATE_LIVE(Concurrency);

}  // namespace
