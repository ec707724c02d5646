// Warehouse catalogue cache: list order, exact look-ups, and the table-name filters.
#include <vector>

#include <gtest/gtest.h>

#include "core/qvstatus.h"
#include "warehouse/qvodbc.h"
#include "warehouse/qvwhcache.h"

namespace {

// Exercises the warehouse catalogue cache in memory, without a database connection. Tables and
// columns are created with new and handed to their lists, which own them from then on; nothing
// here deletes them. names() turns a list into its iteration order, which the insert and remove
// tests compare, and the last test covers the two name filters that decide whether a table is
// cached.
std::vector<std::string> names(const QVWhTable_List& list) {
  std::vector<std::string> out;
  list.forEach([&](const QVWhTable& t) { out.push_back(t.getName()); });
  return out;
}

TEST(WhTableList, IteratesFirstThenNewestToOldest) {
  QVWhTable_List list;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.queryTable("T1"), nullptr);
  for (const char* n : {"T1", "T2", "T3"}) ASSERT_TRUE(list.insert(new QVWhTable("S", n)));
  // A new table goes in right behind the head: T1, then T1 T2, then T1 T3 T2.
  EXPECT_EQ(names(list), (std::vector<std::string>{"T1", "T3", "T2"}));
  EXPECT_EQ(list.size(), 3u);
}

// A table the database no longer has as cached is taken out; the others stay in order and
// the list takes new tables as before.
TEST(WhTableList, ATableTakenOutLeavesTheOthersInTheirOrder) {
  struct Case {
    const char* removed;
    std::vector<std::string> left;
  } cases[] = {
      {"T1", {"T4", "T3", "T2"}},  // the head: the next takes its place
      {"T4", {"T1", "T3", "T2"}},
      {"T3", {"T1", "T4", "T2"}},
      {"T2", {"T1", "T4", "T3"}},  // the last
  };
  // Before each removal the list reads T1, T4, T3, T2, so the cases cover the head, its neighbour,
  // the middle and the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    QVWhTable_List list;
    for (const char* n : {"T1", "T2", "T3", "T4"}) ASSERT_TRUE(list.insert(new QVWhTable("S", n)));
    EXPECT_TRUE(list.remove(list.queryTable(c.removed)));
    EXPECT_EQ(names(list), c.left);
    EXPECT_EQ(list.queryTable(c.removed), nullptr);
    EXPECT_FALSE(list.remove(nullptr));
    // Same schema and name as a cached table in most cases, but another object: remove goes by
    // identity, not by name.
    QVWhTable stranger("S", "T1");
    EXPECT_FALSE(list.remove(&stranger));
    // An insert after the removal shows that the links still hold: three left plus one makes four.
    ASSERT_TRUE(list.insert(new QVWhTable("S", c.removed)));
    EXPECT_EQ(list.size(), 4u);
  }
  QVWhTable_List one;
  one.insert(new QVWhTable("S", "T1"));
  EXPECT_TRUE(one.remove(one.queryTable("T1")));
  EXPECT_TRUE(one.empty());
  // The look-up in the emptied list gives nullptr, which remove answers with false.
  EXPECT_FALSE(one.remove(one.queryTable("T1")));
}

TEST(WhTableList, LookUpsAreExactAndCaseSensitive) {
  QVWhTable_List list;
  list.insert(new QVWhTable("ZEVUSER", "DISK"));
  list.insert(new QVWhTable("OTHER", "NT_Disk"));
  EXPECT_EQ(list.queryTable("disk"), nullptr);
  ASSERT_NE(list.queryTable("DISK"), nullptr);
  EXPECT_EQ(list.queryTable("DISK")->getSchema(), "ZEVUSER");
  // A prefix of a cached name is no match.
  EXPECT_EQ(list.queryTable("NT_Dis"), nullptr);
  EXPECT_NE(list.queryTable("NT_Disk"), nullptr);  // matched by name, whatever the schema
  EXPECT_EQ(list.queryTable(nullptr), nullptr);
}

TEST(WhColumnList, HoldsColumnsWithTypeAndLength) {
  auto* table = new QVWhTable("S", "DISK");
  auto* columns = new QVWhColumn_List;
  table->setWhColumnList(columns);
  columns->insert(new QVWhColumn("ORIGINNODE", "CHAR", 1, 32));
  columns->insert(new QVWhColumn("Read_Rate", "INTEGER", 4, 10));
  QVWhColumn* c = columns->queryColumn("ORIGINNODE");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->getSqlType(), 1);
  EXPECT_EQ(c->getLength(), 32);
  // Room for four characters and the terminating NUL, so ORIGINNODE is cut to ORIG.
  char small[5];
  c->getWhColumnName(small, sizeof small);
  EXPECT_STREQ(small, "ORIG");  // bounded copy
  EXPECT_EQ(columns->queryColumn("read_rate"), nullptr);
  QVWhTable_List list;
  list.insert(table);
  EXPECT_EQ(list.queryTable("DISK")->getWhColumnList()->size(), 2u);
}

TEST(WhTableList, LongListsAreFreedWithoutDeepRecursion) {
  QVWhTable_List list;
  // Equal names are not rejected; all 200000 count. The real check comes when the list goes out of
  // scope: freeing node by node through nested destructor calls would need a stack frame for each
  // and could overflow the stack.
  for (int i = 0; i < 200000; ++i) list.insert(new QVWhTable("S", "T"));
  EXPECT_EQ(list.size(), 200000u);
}

TEST(TableFilters, SummarizationAndRecycleBinTablesAreLeftOut) {
  struct Case {
    const char* name;
    bool cached;
  } cases[] = {
      {"DISK", true},      {"DISK_H", false}, {"DISK_D", false}, {"DISK_W", false}, {"DISK_M", false},
      {"DISK_Q", false},   {"DISK_Y", false}, {"A_B_Q", false},  {"DISK_HH", true}, {"disk_h", true},
      {"BIN$X1Y2", false}, {"BIN", true},     {"_H", false},     {"H", true},       {"", true},
  };
  for (const auto& c : cases) {
    // A filter returns 0 for a table to leave out, so a name is cached only if both return
    // nonzero. Only an underscore and one of the capital letters at the very end counts: A_B_Q and
    // _H go, while DISK_HH, disk_h and H stay. BIN stays too, as it lacks the $.
    bool cached =
        QVODBC::aggregationTableFilter(c.name) != 0 && QVODBC::oracleInternalTableFilter(c.name) != 0;
    EXPECT_EQ(cached, c.cached) << c.name;
  }
  EXPECT_EQ(QVODBC::aggregationTableFilter("X"), QVX_NotAggregationTable);
  EXPECT_EQ(QVODBC::oracleInternalTableFilter("X"), QVX_NotOracleInternalTable);
}

}  // namespace
