// ColumnSchema: the description of one exported table: its names (application, warehouse
// table, object, output table) and the ordered list of its columns, with the input and
// output row layouts and the row transfer between them.
//
// Row formats (engine/rowformat.h): text rows (each column dispLen + 1 characters) or
// binary rows (colLen bytes, or dispLen for decimal text). QVSCH_NulTerminated adds one
// byte after every column.
//
// The schema has ONE cursor: nextColumn / nextExportedColumn iterate with it, and every
// find operation resets it (a find inside an iteration restarts the iteration).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/exportercolumn.h"
#include "engine/qvexporterattribute.h"
#include "engine/rowformat.h"

// Schema flags.
constexpr uint32_t QVSCH_InputBound = 0x80000000u;
constexpr uint32_t QVSCH_OutputBound = 0x40000000u;
constexpr uint32_t QVSCH_ShortTableName = 0x10000000u;
constexpr uint32_t QVSCH_NulTerminated = 0x08000000u;
constexpr uint32_t QVSCH_NamesTranslated = 0x01000000u;

class ColumnSchema : public QVExporterAttribute {
 public:
  // Field widths (characters, without the NUL).
  static constexpr int kMaxAppl = 10;
  static constexpr int kMaxTable = 64;
  static constexpr int kMaxObject = 65;
  // Largest value a UTF-8 column can deliver (the translation buffer).
  static constexpr int kTranslateBuffer = 4096;

  // setNames: fill only the names not set yet, or replace them.
  enum class NameUpdate { FillMissing, Replace };
  // nextColumn: whether hidden columns (QVCOL_NotProperty) are visited.
  enum class Hidden { Skip, Include };
  // PrintSelf: the schema alone, or with every column.
  enum class Detail { Summary, WithColumns };

  explicit ColumnSchema(uint32_t format);
  ColumnSchema(uint32_t format, const char* appl, int16_t applLen, const char* table, int16_t tableLen,
               const char* object, int16_t objectLen);
  ~ColumnSchema() override;

  int init();
  // Fills the names (lengths below 1: NUL-terminated); always QVX_Success. With
  // FillMissing and all three names null nothing changes.
  int setNames(NameUpdate update, const char* appl, int16_t applLen, const char* table, int16_t tableLen,
               const char* object, int16_t objectLen);
  // Appends one column. 0; 3 without memory; 1 for a negative data length or row offset
  // (nothing is added). `out` may be null.
  int describeProperty(uint32_t options, int16_t dsDataType, int16_t sqlDType, const char* object,
                       int16_t objectLen, const char* property, int16_t propertyLen, const char* appl,
                       int16_t applLen, const char* table, int16_t tableLen, const char* column,
                       int16_t columnLen, int16_t dataLen, int16_t scale, int16_t prec, int16_t rowOffset,
                       QVExporterColumn** out);
  int specialColumns(QVExporterColumn* column);
  void setConvertNumeric(QVExporterColumn* column);
  void setNotExported(QVExporterColumn* column);

  // The caller's input row must hold getInRowLength() bytes, the output row
  // getOutRowLength() bytes (after bindOutputColumns). 40 when already bound, 1 for a
  // null row.
  int bindInputColumns(char* row);
  int bindOutputColumns(char* row);
  // Copies or converts one row. With `position`, values are written at *position onwards
  // (packed) and *position is advanced. QVX_Success, QVX_NoMemory or
  // QVX_UTF8TranslationError (the last failure met).
  // The steps are planned once per binding: neighbouring columns whose bytes go over
  // unchanged (binary rows) are one copy; the plan is made again after any change of a
  // column, a flag or a binding.
  int transferData(char** position);
  // A column's layout or flags changed: the transfer is planned again before the next row.
  void transferPlanChanged() { planState = PlanState::Stale; }

  QVExporterColumn* findColumn(const char* name);
  QVExporterColumn* findAllColumn(const char* name, int len);
  QVExporterColumn* findProperty(const char* name);
  QVExporterColumn* findProperty(const char* object, const char* name);
  void resetCursor() { cursor = nullptr; }
  QVExporterColumn* nextColumn(Hidden hidden = Hidden::Skip);
  QVExporterColumn* nextExportedColumn();

  // `oldName` and `newName` must hold kMaxObject + 1 bytes. 92 when the object was renamed.
  int checkDownLevelServer(char* oldName, char* newName);
  int checkDownLevelExporter(char* oldName, char* newName);
  void PrintSelf(Detail detail = Detail::Summary);

  const char* getTableName() const { return table; }
  int16_t getTableNameLength() const { return tableLen; }
  const char* getObjectName() const { return object; }
  int16_t getObjectNameLength() const { return objectLen; }
  const char* getApplName() const { return appl; }
  const char* getOutputTableName() const { return outTbl; }
  int16_t getOutputTableNameLength() const { return outTblLen; }
  void setOutputTableName(const char* text);
  uint32_t getFormat() const { return format; }
  int16_t getColumnCount() const { return expColCnt; }
  int16_t getDescribedCount() const { return colCnt; }
  int16_t getPropertyCount() const { return propCnt; }
  int32_t getInRowLength() const { return inRowLen; }
  int32_t getOutRowLength() const { return outRowLen; }
  int32_t getDispRowLength() const { return dispRowLen; }
  QVExporterColumn* getWritetimeColumn() const { return WRITETIME; }
  QVExporterColumn* getTmzdiffColumn() const { return TMZDIFF; }
  QVExporterColumn* getSamplesColumn() const { return SAMPLES; }
  QVExporterColumn* getGlobalTimestampColumn() const { return Global_Timestamp; }
  QVExporterColumn* getFirstColumn() const { return first; }
  uint32_t getFlags() const { return flags; }
  bool isInputBound() const { return flags & QVSCH_InputBound; }
  void setInputBound(bool on) { setFlag(QVSCH_InputBound, on); }
  bool isOutputBound() const { return flags & QVSCH_OutputBound; }
  void setOutputBound(bool on) { setFlag(QVSCH_OutputBound, on); }
  bool isNulTerminated() const { return flags & QVSCH_NulTerminated; }
  void setNulTerminated() { setFlag(QVSCH_NulTerminated, true); }
  bool isShortTableName() const { return flags & QVSCH_ShortTableName; }
  void setShortTableName() { flags |= QVSCH_ShortTableName; }
  bool isNamesTranslated() const { return flags & QVSCH_NamesTranslated; }
  void setNamesTranslated() { flags |= QVSCH_NamesTranslated; }

 private:
  void setFlag(uint32_t bit, bool on) {
    flags = on ? (flags | bit) : (flags & ~bit);
    transferPlanChanged();
  }
  // One step of a planned row transfer: a run of bytes copied as they are (column null;
  // `to` is where they go in the bound output row, unused at a running position), or one
  // column converted by transferColumn.
  struct TransferStep {
    QVExporterColumn* column = nullptr;
    const char* from = nullptr;
    char* to = nullptr;
    int32_t length = 0;
  };
  // For which output the plan was made: none yet (or changed since), the bound output
  // row, or a running position.
  enum class PlanState : uint8_t { Stale, Bound, Running };
  // Plans the transfer for `state` (Bound or Running); false without memory.
  bool planTransfer(PlanState state);
  // The transfer column by column, without a plan.
  int transferEachColumn(char** position);
  void storeName(char* field, int16_t* fieldLen, int max, const char* name, int16_t len, const char* what);
  void freeColumns();
  // One column's share of transferData; `place` is where the value goes and `room` its
  // size in bytes (-1 at a running position: what the format takes).
  int transferColumn(QVExporterColumn* c, char* place, int32_t room, char** running);
  int transferText(QVExporterColumn* c, char* place, int32_t room);
  int transferDecimal(QVExporterColumn* c, char* place, int32_t room);
  int transferUTF8(QVExporterColumn* c, char* place, int32_t room);

  QVExporterColumn* first = nullptr;
  QVExporterColumn* last = nullptr;
  QVExporterColumn* cursor = nullptr;
  int16_t applLen = 0;
  char appl[kMaxAppl + 1] = {};
  char table[kMaxTable + 1] = {};
  int16_t tableLen = 0;
  char object[kMaxObject + 1] = {};
  int16_t objectLen = 0;
  char outTbl[kMaxObject + 1] = {};
  int16_t outTblLen = 0;
  int16_t colCnt = 0;
  uint32_t format = 0;
  QVExporterColumn* WRITETIME = nullptr;
  QVExporterColumn* TMZDIFF = nullptr;
  QVExporterColumn* SAMPLES = nullptr;
  QVExporterColumn* Global_Timestamp = nullptr;
  uint32_t flags = 0;
  int16_t expColCnt = 0;
  int16_t propCnt = 0;
  int32_t inRowLen = 0;
  int32_t outRowLen = 0;
  int32_t dispRowLen = 0;
  std::vector<TransferStep> transferPlan;
  PlanState planState = PlanState::Stale;
};
