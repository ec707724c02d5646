// QVExporterParameters: the settings of one export, a list of keyword/value items and a
// 32-bit option word. Filled from the command line (KEYWORD=value arguments) or from the
// warehouse parameter string an agent passes (KEY(value) items after "TRIGGER(").
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/qvexporterbase.h"

// Option bits of the warehouse parameter items P1 to P8, and status tracking.
constexpr uint32_t QVOPT_Replace = 0x80000000u;          // P1
constexpr uint32_t QVOPT_QAL = 0x40000000u;              // P2
constexpr uint32_t QVOPT_GlobalTimestamp = 0x20000000u;  // P3
constexpr uint32_t QVOPT_TZKExport = 0x10000000u;        // P4
constexpr uint32_t QVOPT_StatusTracking = 0x00200000u;   // set by the client library

// Exporter kinds and source kinds chosen by the command word.
enum QVExporterKind { QVEK_None = 0, QVEK_EMail = 1, QVEK_ODBC = 2, QVEK_Excel = 3, QVEK_Server = 5 };
enum QVSourceKind { QVSK_Null = 1, QVSK_Object = 2, QVSK_History = 4, QVSK_POP3 = 5, QVSK_Server = 6 };

class QVExporterParameters : public virtual QVMemoryObject {
 public:
  // Longest keyword or value of a warehouse item (its buffers hold 63 characters); a
  // longer one makes the item malformed (23).
  static constexpr int kMaxItemText = 63;
  // Longest program name kept from argv[0].
  static constexpr int kMaxProgramName = 255;

  QVExporterParameters();
  virtual ~QVExporterParameters();
  QVExporterParameters(const QVExporterParameters&) = delete;
  QVExporterParameters& operator=(const QVExporterParameters&) = delete;

  // Stores the program name of argv[0], reads the command word argv[1] (any case) and
  // appends the KEYWORD=value items argv[2..], stopping at the first malformed one. Splits
  // argv in place (keywords upper-cased, "=" replaced by a terminator). Returns 0, 24
  // (unknown command word), 23 (malformed item) or 3 (no memory); items stored before a
  // failure stay stored.
  int parseCommandLineParms(int argc, char** argv, int* exporterKind, int* sourceKind);
  // Only when the text contains "TRIGGER(": appends its KEY(value) items (as many as the
  // text has "(", stopping at the first malformed one) and sets the option bits of the
  // P1..P8 items whose value starts with Y or y. Returns 0, 23 or 3.
  int parseWarehouseParms(const char* text);
  // The value of the first item with this (upper-case) keyword, marking it looked up.
  char* locateParameter(const char* keyword);
  int countParameter(const char* keyword) const;
  // An array (owned by the caller, free with QVFree) of the values of the matching items in
  // input order; *n in: how many (below 1: all), out: how many were filled. Null (and
  // *n 0) when nothing matched. The values stay owned by this object.
  char** stackParameters(const char* keyword, int* n) const;

  int getCount() const { return count; }
  const char* getKeyword(int i) const { return (i >= 0 && i < count) ? keywordList[i] : nullptr; }
  const char* getValue(int i) const { return (i >= 0 && i < count) ? valueList[i] : nullptr; }
  uint32_t getKeywordFlags(int i) const { return (i >= 0 && i < count) ? keywordFlags[i] : 0; }
  const char* getProgramName() const { return programName; }

  uint32_t getOptions() const { return options; }
  void setOptions(uint32_t word) { options = word; }
  bool isReplaceOption() const { return options & QVOPT_Replace; }
  bool isQALOption() const { return options & QVOPT_QAL; }
  bool isGlobalTimestampOption() const { return options & QVOPT_GlobalTimestamp; }
  bool isTZKExport() const { return options & QVOPT_TZKExport; }

  uint16_t getServerLevel() const { return serverLevel; }
  void setServerLevel(uint16_t level) { serverLevel = level; }
  void setServerValue1(uint32_t v) { serverValue1 = v; }
  void setServerValue2(uint32_t v) { serverValue2 = v; }
  void setServerValue3(uint32_t v) { serverValue3 = v; }
  void setServerName(const char* name);
  const char* getServerName() const { return serverName; }

  // Splits "KEYWORD=value" in place at the first "=" after any leading "=" characters and
  // upper-cases the keyword; returns tracked copies (free with QVFree). 0, 23 when there is
  // no keyword or nothing after the "=", 3 when out of memory.
  static int parseToken(char* text, char** keyword, char** value);
  // The same split without touching the text: *keywordLength is the length of the text
  // before the splitting "=" (leading "=" included), *value points behind it (null when
  // there is no "="). Returns what parseToken would: 0 or 23.
  static int splitToken(const char* text, size_t* keywordLength, const char** value);
  // Reads one KEY(value) item at *cursor and moves the cursor past the next ","; without a
  // further "," the cursor stays. Tracked copies, keyword upper-cased. 0, 23 or 3.
  static int parseParm(const char** cursor, char** keyword, char** value);
  // The file name of a program path without directory and extension, at most
  // kMaxProgramName characters.
  static void extractProgramName(const char* path, char out[kMaxProgramName + 1]);

 private:
  // Makes room for `more` further items after the stored ones; false when out of memory.
  bool reserveItems(int more);
  // Takes ownership of both copies; 0, or 3 (both freed) when either is null or no room.
  int appendItem(char* keyword, char* value);

  int count = 0;
  int capacity = 0;
  char** keywordList = nullptr;
  char** valueList = nullptr;
  uint32_t* keywordFlags = nullptr;
  uint32_t options = 0;
  uint16_t serverLevel = 0;
  uint32_t serverValue1 = 0;
  uint32_t serverValue2 = 0;
  uint32_t serverValue3 = 0;
  char* serverName = nullptr;
  char* programName = nullptr;
};
