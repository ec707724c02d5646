// The history source refuses a metafile whose time column is not a 16-byte history
// timestamp, or whose names carry control characters, before it reads a row or touches
// the history file.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/attributecatalogapi.h"
#include "engine/columnschema.h"
#include "engine/exportconfig.h"
#include "engine/historysource.h"
#include "engine/metafile.h"
#include "engine/zpaxparm.h"
#include "tests/engine/exportdoubles.h"
#include "tests/support/capture.h"
#include "tests/support/historydir.h"
#include "tests/support/testfiles.h"

namespace {

// The attribute catalogue is fixtures/schema (wtable.atr: VALUE is a property, GBLTS the
// Global_Timestamp attribute, STAMP a column the catalogue names WRITETIME).
class HistoryMetafileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The history directory and the catalogue are read once per process: the tests of
    // this binary share them, each starting with an empty directory.
    dir = testHistoryDirectory();
    ASSERT_NO_FATAL_FAILURE(resetTestHistoryDirectory());
    termConfigurationMgr();
    char group[80] = {};
    InitializeAttributes();
    ASSERT_EQ(ATTR1_GetAttributeTableName("WTABLE", group, nullptr), 1)
        << "the attribute catalogue of this process was loaded without fixtures/schema";
  }
  void TearDown() override { termConfigurationMgr(); }
  static std::string schemaFixture() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/fixtures/schema";
  }
  std::string hist() const { return dir + "/WTABLE"; }

  std::unique_ptr<QVHistorySource> makeSource(QVExporterParameters* parms) {
    auto s = std::make_unique<QVHistorySource>(parms);
    EXPECT_EQ(s->specifyConnectionParameters("WTABLE", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    return s;
  }

  ScopedEnv attributes{"ATTRLIB", schemaFixture()};
  std::string dir;
};

std::string lastMessage(const QVExporterBase& object, int* code) {
  const char* message = nullptr;
  object.getLastError(code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &message);
  return message ? message : "";
}

}  // namespace

// The column the row filter and the trim read must hold the whole 16-byte timestamp; with
// a shorter one they read past the row. The export, the trim and the session fail with 25
// and leave the history file as it was.
TEST_F(HistoryMetafileTest, TimeColumnOfAnotherLengthIsAMetafileError) {
  struct Case {
    const char* name;
    std::string metafile;
    bool globalTimestamp;  // option P3
    int status;
  } cases[] = {
      {"one-byte WRITETIME", "WTABLE.WRITETIME(char,0,1)", false, QVX_MetafileFormatError},
      {"15-byte WRITETIME", "WTABLE.WRITETIME ( char , 0 , 15 )\tWTABLE.VALUE ( char , 15 , 8 )", false,
       QVX_MetafileFormatError},
      {"17-byte WRITETIME", "WTABLE.WRITETIME ( char , 0 , 17 )\tWTABLE.VALUE ( char , 17 , 8 )", false,
       QVX_MetafileFormatError},
      {"column the catalogue names WRITETIME", "WTABLE.STAMP ( char , 0 , 4 )\tWTABLE.VALUE ( char , 4 , 8 )",
       false, QVX_MetafileFormatError},
      {"short Global_Timestamp with P3",
       "WTABLE.WRITETIME ( char , 0 , 16 )\tWTABLE.GBLTS ( char , 16 , 8 )\tWTABLE.VALUE ( char , 24 , 8 )",
       true, QVX_MetafileFormatError},
      {"short WRITETIME with P3",
       "WTABLE.WRITETIME ( char , 0 , 8 )\tWTABLE.GBLTS ( char , 8 , 16 )\tWTABLE.VALUE ( char , 24 , 8 )",
       true, QVX_MetafileFormatError},
      {"short Global_Timestamp without P3 is only data",
       "WTABLE.WRITETIME ( char , 0 , 16 )\tWTABLE.GBLTS ( char , 16 , 8 )\tWTABLE.VALUE ( char , 24 , 8 )",
       false, 0},
      {"16-byte WRITETIME", "WTABLE.WRITETIME ( char , 0 , 16 )\tWTABLE.VALUE ( char , 16 , 8 )", false, 0},
  };
  // One byte of history: any read of a 16-byte stamp from it goes past the row.
  const std::string history = "1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(hist() + ".hdr", c.metafile);
    writeFile(hist(), history);
    ::unlink((hist() + ".old").c_str());
    QVExporterParameters parms;
    if (c.globalTimestamp) parms.setOptions(QVOPT_GlobalTimestamp);

    auto session = makeSource(&parms);
    EXPECT_EQ(session->startSession(nullptr, 1), c.status);
    int code = 0;
    std::string message = lastMessage(*session, &code);
    if (c.status != 0) {
      EXPECT_EQ(code, c.status) << "recorded on the source";
      EXPECT_NE(message.find("time column"), std::string::npos) << message;
      EXPECT_NE(message.find("not 16"), std::string::npos) << message;
    }
    session->endSession();

    auto trim = makeSource(&parms);
    EXPECT_EQ(trim->trimHistoryFile(), c.status);

    auto source = makeSource(&parms);
    CallLog calls;
    RecordingExporter exporter(&calls, &parms);
    int exported = -1;
    int rc = exporter.driveExport(source.get(), 2, &exported);
    if (c.status != 0) {
      EXPECT_EQ(rc, c.status);
      EXPECT_TRUE(exporter.rowsSeen.empty());
      EXPECT_EQ(readFile(hist()), history) << "the history file is left as it is";
      EXPECT_NE(::access((hist() + ".old").c_str(), F_OK), 0) << "no trim was begun";
    }
    source->endSession();
  }
}

// A NUL in a name once cut "WRITETIME<NUL>X" to WRITETIME, so that a second column took
// the real one's place as the row filter. Control characters in names are refused.
TEST_F(HistoryMetafileTest, NameWithAControlCharacterIsRefused) {
  const std::string names[] = {std::string("WTABLE.WRITETIME") + '\0' + "X", "WTABLE.WRITETIME\x01X",
                               std::string("WTABLE") + '\0' + ".VALUE", "WTABLE.VAL\x7FUE"};
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    writeFile(hist() + ".hdr", "WTABLE.WRITETIME ( char , 0 , 16 )\t" + name + " ( char , 16 , 16 )");
    writeFile(hist(), std::string(32, '1'));
    QVExporterParameters parms;
    auto source = makeSource(&parms);
    EXPECT_EQ(source->startSession(nullptr, 1), QVX_MetafileFormatError);
    int code = 0;
    EXPECT_EQ(lastMessage(*source, &code), "Unable to parse history metafile");
    EXPECT_EQ(code, QVX_MetafileFormatError);
    ColumnSchema* schema = source->getColumnSchema();
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(schema->getDescribedCount(), 1) << "only the entry before the bad one";
    ASSERT_NE(schema->getWritetimeColumn(), nullptr);
    EXPECT_EQ(schema->getWritetimeColumn()->getRowOffset(), 0) << "the real WRITETIME stays the filter";
    source->endSession();
  }
}
