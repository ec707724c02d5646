// QVExporterParameters: the settings of one export, a list of keyword/value items and a
// 32-bit option word. Filled from the command line (KEYWORD=value arguments) or from the
// warehouse parameter string an agent passes (KEY(value) items after "TRIGGER(").
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/qvexporterbase.h"
#include "core/qvsecret.h"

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
  // Longest keyword or value of a warehouse item; a longer one makes the item malformed
  // (QVX_InvalidParameterFormat).
  static constexpr int kMaxItemText = 63;
  // Longest program name kept from argv[0].
  static constexpr int kMaxProgramName = 255;

  QVExporterParameters();
  virtual ~QVExporterParameters();
  QVExporterParameters(const QVExporterParameters&) = delete;
  QVExporterParameters& operator=(const QVExporterParameters&) = delete;

  // Stores the program name of argv[0], reads the command word argv[1] (any case) and
  // appends the KEYWORD=value items argv[2..], stopping at the first malformed one. Splits
  // argv in place (keywords upper-cased, "=" replaced by a terminator). Returns
  // QVX_Success, QVX_InvalidExportType (unknown command word), QVX_InvalidParameterFormat
  // (malformed item) or QVX_NoMemory; items stored before a failure stay stored.
  int parseCommandLineParms(int argc, char** argv, int* exporterKind, int* sourceKind);
  // Only when the text contains "TRIGGER(": appends its KEY(value) items (as many as the
  // text has "(", stopping at the first malformed one) and sets the option bits of the
  // P1..P8 items whose value starts with Y or y (also after a failure). Returns
  // QVX_Success, QVX_InvalidParameterFormat or QVX_NoMemory.
  int parseWarehouseParms(const char* text);
  // The value of the first item with this (upper-case) keyword, marking it looked up.
  char* locateParameter(const char* keyword);
  // Marks the first item of each keyword as looked up, for keywords that are accepted and
  // have no effect.
  void markAccepted(std::initializer_list<const char*> keywords);
  int countParameter(const char* keyword) const;
  // An array (owned by the caller, free with QVFree) of the values of the matching items in
  // input order; *n in: how many (below 1: all), out: how many were filled. Null (and
  // *n 0) when nothing matched. The values stay owned by this object.
  const char** stackParameters(const char* keyword, int* n) const;

  // Item i (0 to getCount() - 1) in input order; null or 0 beyond the stored items.
  int getCount() const { return static_cast<int>(items.size()); }
  const char* getKeyword(int i) const { return isItem(i) ? items[i].keyword.c_str() : nullptr; }
  const char* getValue(int i) const { return isItem(i) ? items[i].text() : nullptr; }
  uint32_t getKeywordFlags(int i) const { return isItem(i) ? items[i].flags : 0; }
  // Null until parseCommandLineParms has seen argv[0].
  const char* getProgramName() const { return programName ? programName->c_str() : nullptr; }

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
  // Stores a copy; null clears it.
  void setServerName(const char* name);
  const char* getServerName() const { return serverName ? serverName->c_str() : nullptr; }

  // Splits "KEYWORD=value" in place at the first "=" after any leading "=" characters and
  // upper-cases the keyword; returns tracked copies (free with QVFree). QVX_Success;
  // QVX_InvalidParameterFormat when there is no keyword or nothing after the "=";
  // QVX_NoMemory.
  static int parseToken(char* text, char** keyword, char** value);
  // The same split without touching the text: *keywordLength is the length of the text
  // before the splitting "=" (leading "=" included), *value points behind it (null when
  // there is no "="). Returns what parseToken would: QVX_Success or
  // QVX_InvalidParameterFormat.
  static int splitToken(const char* text, size_t* keywordLength, const char** value);
  // Reads one KEY(value) item at *cursor and moves the cursor past the next ","; without a
  // further "," the cursor stays. Tracked copies (free with QVFree), keyword upper-cased.
  // QVX_Success, QVX_InvalidParameterFormat or QVX_NoMemory.
  static int parseParm(const char** cursor, char** keyword, char** value);
  // The file name of a program path without directory and extension, at most
  // kMaxProgramName characters.
  static void extractProgramName(const char* path, char out[kMaxProgramName + 1]);

 private:
  // One keyword/value item; flag bit 31 (kLookedUp) is set by locateParameter. The value
  // of a password item (PASSWORD, PWD, POP3PASSWORD, POP3PWD, blanks around the keyword
  // allowed) is kept as a secret.
  struct Item {
    Item(std::string keywordText, std::string_view valueText);
    const char* text() const { return isSecret ? secret.c_str() : value.c_str(); }
    char* text() { return isSecret ? secret.data() : value.data(); }

    std::string keyword;  // upper case
    std::string value;    // as written (empty for a password item)
    QVSecret secret;      // the value of a password item
    bool isSecret = false;
    uint32_t flags = 0;
  };
  static constexpr uint32_t kLookedUp = 0x80000000u;

  bool isItem(int i) const { return i >= 0 && static_cast<size_t>(i) < items.size(); }
  Item* findItem(const char* keyword);

  std::vector<Item> items;
  uint32_t options = 0;
  uint16_t serverLevel = 0;
  uint32_t serverValue1 = 0;
  uint32_t serverValue2 = 0;
  uint32_t serverValue3 = 0;
  std::optional<std::string> serverName;
  std::optional<std::string> programName;
};
