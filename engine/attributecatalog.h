// AttributeCatalog: the translation between attribute names (group "." attribute) and
// warehouse table/column names, loaded from the attribute files ("*.atr") of one attribute
// directory. The process-wide catalogue behind the ATTR1_ functions is one instance; tests
// and tools may load their own.
//
// Every look-up is case-insensitive (folded to lower case) and uses an index built for
// exactly that query, so an entry is found whatever characters its names contain.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One stored attribute entry; the field widths are those of the attribute files.
struct AttributeRecord {
  char fullName[129];  // "group.attribute", or " ." + attribute when there is no group
  char group[65];      // attribute group (object) name, empty without a group
  char attribute[65];  // attribute (property) name
  char table[11];      // warehouse table name
  char column[11];     // warehouse column name
  char appl[11];       // application name
  char affinity[46];   // affinity text (44 characters used)
  int16_t scale;
  int16_t precision;
  AttributeRecord* next;  // chain in the order stored
};

class AttributeCatalog {
 public:
  // Longest values accepted from an attribute file; longer ones are ignored with a trace.
  static constexpr int kMaxName = 128;
  static constexpr int kMaxAffinity = 44;
  static constexpr int kMaxShortName = 10;  // table, column, application
  static constexpr int kMaxValue = 129;     // a value is cut to this many characters
  static constexpr int kLineBuffer = 4096;

  AttributeCatalog() = default;
  virtual ~AttributeCatalog();
  AttributeCatalog(const AttributeCatalog&) = delete;
  AttributeCatalog& operator=(const AttributeCatalog&) = delete;

  // Reads every attribute file of `directory` (null: from ATTRLIB, else "./ATTRLIB/") and
  // builds the indexes. Hidden entries are stored only when `allowHidden`. Returns 0 when
  // the catalogue was built, 1 when it is empty or a file could not be read (the
  // catalogue then stays empty).
  int load(const char* directory, bool allowHidden);

  // The look-ups: 1 found (outputs written), 0 not found (outputs untouched).
  // `table` and `column` receive at most 10 characters and a NUL.
  int getTableColumn(const char* name, char* table, char* column) const;
  // `appl` and `table` receive at most 10 characters and a NUL.
  int getApplTable(const char* group, char* appl, char* table) const;
  // `attribute` receives at most 64 characters and a NUL.
  int getAttributeName(const char* tableColumn, char* attribute, short* scale, short* precision) const;
  // `group` receives at most 64 characters and a NUL; `affinity` (may be null) exactly 44
  // bytes. 0 also when the entries of that table have no group.
  int getAttributeTableName(const char* table, char* group, char* affinity) const;

  int entryCount() const { return static_cast<int>(attrArray_.size()); }
  // Entry i of the attribute array (sorted by full name); null when out of range.
  const AttributeRecord* entry(int i) const;
  // The directory that the last load read (with its trailing '/').
  const std::string& directory() const { return directory_; }

  // Splits an attribute name into the full name, group and attribute of a record.
  static void splitName(const char* name, AttributeRecord* record);

 protected:
  // The values in force while the files are read.
  struct CurrentValues {
    char name[129] = {};
    char affinity[46] = {};
    char column[11] = {};
    char table[11] = {};
    char appl[11] = {};
    int16_t scale = 0;
    int16_t precision = 0;
    bool hidden = false;
  };

  // Reads one attribute file into the chain: 0, or 1 when it cannot be read.
  virtual int readAttributeFile(const std::string& path, CurrentValues* current);
  void applyLine(char* line, CurrentValues* current);
  void completeEntry(CurrentValues* current);

 private:
  int readAttribEntries(const char* directory);
  std::string getAtrLib(const char* directory) const;
  int scanAttrlibDirectory(const std::string& dir, std::vector<std::string>* names) const;
  int loadDirectoryList(const std::string& dir, const char* pattern, std::vector<std::string>* names) const;
  int prepareAttributeList(const std::string& dir, const std::vector<std::string>& names);
  int buildArrays();
  void freeAttrList();

  bool allowHidden_ = true;
  std::string directory_;
  AttributeRecord* first_ = nullptr;
  AttributeRecord* last_ = nullptr;
  int chainCount_ = 0;
  std::vector<const AttributeRecord*> attrArray_;
  // Indexes by folded key; equal keys keep the order stored.
  std::multimap<std::string, const AttributeRecord*> byFullName_;
  std::multimap<std::string, const AttributeRecord*> byGroup_;
  std::multimap<std::string, const AttributeRecord*> byTableColumn_;
  std::multimap<std::string, const AttributeRecord*> byTable_;
};

// Lower-case copy of a text (C locale folding, as the case-insensitive compare does).
std::string attrFoldCase(const char* text, size_t maxLength = std::string::npos);
