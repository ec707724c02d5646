// Catalogue cache on live databases.
#include "tests/warehouse/support/livefixture.h"

namespace {

// Creates tables with chosen names, loads the catalogue cache with setWhDatabaseCache and checks
// which tables and columns it holds. The fixture connects during SetUp, so its tests can run DDL
// on cnx at once; the PostgreSQL test below sets up its own connection.
class Cache : public LiveWarehouse {
 protected:
  void SetUp() override {
    LiveWarehouse::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure must be
    // checked before connecting.
    if (HasFatalFailure()) return;
    connect();
  }
  // Returns the names sorted, so the cache's own order does not matter. A missing table and one
  // without a column list both give an empty vector.
  std::vector<std::string> columnsOf(QVWhTable_List& list, const char* table) {
    std::vector<std::string> out;
    QVWhTable* t = list.queryTable(stored(table).c_str());
    if (!t || !t->getWhColumnList()) return out;
    t->getWhColumnList()->forEach([&](const QVWhColumn& c) { out.push_back(c.getName()); });
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(Cache, PatternCharactersInNamesMatchOnlyThemselves) {
  ASSERT_EQ(driver->executeDirect("CREATE TABLE A_B (X INT, Y CHAR(32))", &cnx), 0);
  ASSERT_EQ(driver->executeDirect("CREATE TABLE AXB (Z INT)", &cnx), 0);
  ASSERT_EQ(driver->executeDirect("CREATE TABLE DISK_H (Q INT)", &cnx), 0);
  ASSERT_EQ(driver->executeDirect("CREATE TABLE EMPTYCOLS (E INT)", &cnx), 0);
  QVWhTable_List list;
  ASSERT_EQ(driver->setWhDatabaseCache(&list, &cnx), 0);
  // In a LIKE pattern "_" matches any one character, so an unescaped A_B would also fetch AXB's
  // column Z.
  EXPECT_EQ(columnsOf(list, "A_B"), (std::vector<std::string>{stored("X"), stored("Y")}));
  EXPECT_EQ(columnsOf(list, "AXB"), (std::vector<std::string>{stored("Z")}));
  EXPECT_EQ(list.queryTable("DISK_H"), nullptr);  // summarization tables stay out
  QVWhTable* ab = list.queryTable(stored("A_B").c_str());
  ASSERT_NE(ab, nullptr);
  QVWhColumn* y = ab->getWhColumnList()->queryColumn(stored("Y").c_str());
  ASSERT_NE(y, nullptr);
  EXPECT_TRUE(isCharacterType(driver->dialect(), y->getSqlType())) << y->getSqlType();
  EXPECT_EQ(y->getLength(), 32);
  EXPECT_EQ(ab->getSchema(), wh->schema());
}

INSTANTIATE_LIVE(Cache);

TEST(CachePostgreSQL, OnlyTheCurrentSchemasTablesAreCached) {
  initGlobalParms(nullptr);
  TestWarehouse wh(Backend::PostgreSQL);
  ASSERT_TRUE(wh.ready());
  wh.installCredentials();
  // The same name in the role's own schema, with other columns.
  ASSERT_EQ(wh.cli("CREATE TABLE IF NOT EXISTS zpa.samename_" + wh.schema() + " (OTHER INT)"), "");
  // The unqualified name lands in the current schema.
  ASSERT_EQ(wh.cli("CREATE TABLE samename_" + wh.schema() + " (MINE CHAR(32))"), "");
  QVODBC driver;
  QVODBCCnx cnx;
  ASSERT_EQ(driver.initInstance(), 0);
  ASSERT_EQ(driver.connectDatasource(&cnx), 0);
  ASSERT_EQ(driver.getDatabaseInfo(&cnx), 0);
  QVWhTable_List list;
  ASSERT_EQ(driver.setWhDatabaseCache(&list, &cnx), 0);
  // InitializeDatabase was not called, so no status tables exist and the one entry is the table
  // created here.
  EXPECT_EQ(list.size(), 1u);
  QVWhTable* t = list.queryTable(("samename_" + wh.schema()).c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->getWhColumnList(), nullptr);
  // Mixing in the namesake's OTHER column would give 2.
  EXPECT_EQ(t->getWhColumnList()->size(), 1u);
  QVWhColumn* mine = t->getWhColumnList()->queryColumn("mine");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->getSqlType(), SQL_CHAR);
  EXPECT_EQ(mine->getLength(), 32);
  driver.disconnectDatasource(&cnx);
  // This table lies outside the test's own schema, so it is dropped by name.
  wh.cli("DROP TABLE zpa.samename_" + wh.schema());
}

}  // namespace
