// Byte layout of the export-status file "zpaexp.cfg": a 156-byte header and 112-byte
// records, little-endian, serialised field by field.
//
//   header  0 u32 0 | 4 u32 version 101 | 8 u32 record count | 12..155 zeros
//   record  0 u32 length 112 | 4 u32 reserved: start count | 8 u32 reserved: its check
//           | 12 u32 type | 16 key[68] NUL-terminated | 84 u32 data length
//           | 88 data[24] zero-filled after the data length
//
// Type 1 (HISTORYCONFIG1) data: a 16-digit history timestamp and its NUL (17 bytes).
// Type 2 (HISTORYCONFIG2) data: u32 startNum, the 17-byte startTime, 3 zero bytes (24).
//
// The start count: how many rows carrying the start point's own key (time and counter)
// have been exported. The rows of one sample share that key and an agent may append them
// in several writes, so the count tells the next export which of them were already sent.
// It lives in the two reserved words, which readers of the layout ignore: the count, and a
// check value over the count and the rest of the record. Both are 0 when there is no count;
// a count whose check does not match (a record another writer changed) is read as none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int HISTORYCONFIG1 = 1;
constexpr int HISTORYCONFIG2 = 2;

constexpr int kConfigHeaderSize = 156;
constexpr int kConfigRecordSize = 112;
constexpr int kConfigKeySize = 68;
constexpr int kConfigDataSize = 24;
constexpr uint32_t kConfigVersion = 101;
constexpr int kConfigType1Length = 17;
constexpr int kConfigType2Length = 24;

// One record as held in memory.
struct QVConfigRecord {
  uint32_t type = 0;
  char key[kConfigKeySize] = {};
  uint32_t dataLength = 0;
  unsigned char data[kConfigDataSize] = {};
  uint32_t startCount = 0;  // rows of the start point's key already exported; 0: not known
};

// The data of a record as handed out by a look-up.
struct QVConfigData {
  int length = 0;
  unsigned char bytes[kConfigDataSize] = {};
  uint32_t startCount = 0;
};

// The HISTORYCONFIG2 payload.
struct QVConfigType2 {
  uint32_t startNum = 0;
  char startTime[17] = {};
};

void encodeConfigHeader(uint32_t recordCount, unsigned char out[kConfigHeaderSize]);
void encodeConfigRecord(const QVConfigRecord& record, unsigned char out[kConfigRecordSize]);

// Checks and decodes the 108 bytes that follow a record's length word: the key must be
// terminated within its 68 bytes and the data length must be 17 for type 1, 24 for type 2
// and at most 24 for other types. Returns null when the record is sound, else the reason
// it is rejected (a static text).
const char* decodeConfigRecordBody(const unsigned char body[kConfigRecordSize - 4], QVConfigRecord* out);

void encodeConfigType2(const QVConfigType2& value, unsigned char out[kConfigType2Length]);
QVConfigType2 decodeConfigType2(const unsigned char* data, int length);

uint32_t readLE32(const unsigned char* p);
void writeLE32(unsigned char* p, uint32_t value);

// Result of parsing a whole file image (used by the dump tool and by tests).
struct QVConfigImage {
  bool headerPresent = false;
  uint32_t headerWord0 = 0;
  uint32_t headerVersion = 0;
  uint32_t headerCount = 0;
  struct Entry {
    long offset = 0;
    QVConfigRecord record;
    const char* error = nullptr;  // null for a sound record
  };
  std::string trailer;  // description of a trailing fragment, empty when none
  std::vector<Entry> entries;
};
QVConfigImage parseConfigImage(const std::string& bytes);
// Takes the record slot at *at of a file image (after the header): QVX_Success with
// *entry filled (entry->error set for a bad record) and *at moved past the slot;
// QVX_EndOfData at the end of the image; QVX_ConfigFileIOError for a trailing fragment,
// described in *trailer.
int nextConfigRecord(const std::string& bytes, size_t* at, QVConfigImage::Entry* entry, std::string* trailer);
