// HistRowReader: the rows of a history file read in blocks are exactly the file's whole
// rows, from any starting row, for rows shorter and longer than a block, with a partial
// row at the end told apart, and a read error reported where it happens.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xfile/historyfileops.h"
#include "tests/support/tempdir.h"
#include "tests/support/testfiles.h"

namespace {

std::string patternOf(size_t bytes) {
  std::string s(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

}  // namespace

TEST(HistRowReader, HandsOutEveryWholeRowFromAnyStart) {
  TempDir dir("zparows");
  const std::string path = dir.file("rows");
  struct Case {
    size_t rowLength;
    size_t rows;
    size_t partial;  // bytes of an incomplete row at the end
    size_t startRow;
  } cases[] = {
      {1, 200000, 0, 0},       // many blocks of one-byte rows
      {71, 30000, 35, 0},      // rows across block boundaries, a partial row at the end
      {71, 30000, 0, 12345},   // started at a row in the middle
      {4096, 300, 4095, 299},  // started at the last whole row
      {70000, 40, 1, 3},       // rows longer than the first block
      {28, 0, 27, 0},          // only a partial row
      {28, 10, 0, 10},         // started at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("row length " + std::to_string(c.rowLength) + ", start row " + std::to_string(c.startRow));
    const std::string bytes = patternOf(c.rowLength * c.rows + c.partial);
    writeFile(path, bytes);
    HistFile file(histOpen(path.c_str(), "rb"), path);
    ASSERT_TRUE(file);
    HistRowReader reader;
    const auto start = static_cast<int64_t>(c.startRow * c.rowLength);
    ASSERT_TRUE(reader.start(file.get(), path.c_str(), c.rowLength, start));
    size_t row = c.startRow;
    int status = 0;
    while (const char* r = reader.next(&status)) {
      ASSERT_LT(row, c.rows);
      ASSERT_EQ(std::memcmp(r, bytes.data() + row * c.rowLength, c.rowLength), 0) << "row " << row;
      ++row;
      ASSERT_EQ(reader.offset(), static_cast<int64_t>(row * c.rowLength));
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(row, c.rows);
    EXPECT_EQ(reader.partialBytes(), c.partial);
    EXPECT_EQ(reader.next(&status), nullptr) << "the end stays the end";
  }
}

TEST(HistRowReader, ReadErrorEndsTheRowsWithTheError) {
  TempDir dir("zparows");
  const std::string path = dir.file("rows");
  const size_t rowLength = 100, rows = 5000;
  const std::string bytes = patternOf(rowLength * rows);
  writeFile(path, bytes);
  HistFile file(histOpen(path.c_str(), "rb"), path);
  ASSERT_TRUE(file);
  int reads = 0;
  histSetFaultHook([&](HistFileOp op, const char* p) {
    return op == HistFileOp::Read && path == p && ++reads == 3 ? EIO : 0;
  });
  HistRowReader reader;
  ASSERT_TRUE(reader.start(file.get(), path.c_str(), rowLength));
  size_t row = 0;
  int status = 0;
  while (const char* r = reader.next(&status)) {
    ASSERT_EQ(std::memcmp(r, bytes.data() + row * rowLength, rowLength), 0) << "row " << row;
    ++row;
  }
  histSetFaultHook({});
  EXPECT_EQ(status, -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_GT(row, 0u);
  EXPECT_LT(row, rows) << "the rows after the failed read are not handed out";
}

TEST(HistRowReader, IdentityTellsAReplacedFileFromAnAppendedOne) {
  TempDir dir("zparows");
  const std::string path = dir.file("rows");
  writeFile(path, "first");
  HistFileIdentity before, appended, replaced;
  int64_t size = 0;
  {
    HistFile f(histOpen(path.c_str(), "rb"), path);
    ASSERT_TRUE(histIdentify(f.get(), &before, &size));
    EXPECT_EQ(size, 5);
  }
  {
    std::ofstream(path, std::ios::app) << "more";
    HistFile f(histOpen(path.c_str(), "rb"), path);
    ASSERT_TRUE(histIdentify(f.get(), &appended, &size));
    EXPECT_EQ(size, 9);
  }
  EXPECT_EQ(appended, before);
  {
    writeFile(path + ".new", "first");
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    HistFile f(histOpen(path.c_str(), "rb"), path);
    ASSERT_TRUE(histIdentify(f.get(), &replaced, &size));
  }
  EXPECT_NE(replaced, before);
}
