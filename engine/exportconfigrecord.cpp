// Byte layout of "zpaexp.cfg" (see exportconfigrecord.h).
#include "engine/exportconfigrecord.h"

#include <cstring>

#include "core/qvstatus.h"

uint32_t readLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void writeLE32(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

namespace {
// The check value of a start count: FNV-1a over a tag, the record from its type word to
// the end of its data, and the count, so that a count is only taken with the record it
// was written with.
uint32_t startCountCheck(const unsigned char* fromType, uint32_t count) {
  uint32_t h = 2166136261u;
  auto mix = [&h](const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  };
  static const unsigned char tag[4] = {'R', 'C', 'N', 'T'};
  mix(tag, sizeof tag);
  mix(fromType, kConfigRecordSize - 12);
  unsigned char c[4];
  writeLE32(c, count);
  mix(c, sizeof c);
  // 0 stands for "no count": a check that happens to be 0 is moved off it.
  return h == 0 ? 1 : h;
}
}  // namespace

void encodeConfigHeader(uint32_t recordCount, unsigned char out[kConfigHeaderSize]) {
  std::memset(out, 0, kConfigHeaderSize);
  writeLE32(out + 4, kConfigVersion);
  writeLE32(out + 8, recordCount);
}

void encodeConfigRecord(const QVConfigRecord& record, unsigned char out[kConfigRecordSize]) {
  std::memset(out, 0, kConfigRecordSize);
  writeLE32(out, kConfigRecordSize);
  writeLE32(out + 12, record.type);
  size_t keyLength = strnlen(record.key, kConfigKeySize - 1);
  std::memcpy(out + 16, record.key, keyLength);
  uint32_t dataLength = record.dataLength > kConfigDataSize ? kConfigDataSize : record.dataLength;
  writeLE32(out + 84, dataLength);
  std::memcpy(out + 88, record.data, dataLength);
  if (record.startCount != 0) {
    writeLE32(out + 4, record.startCount);
    writeLE32(out + 8, startCountCheck(out + 12, record.startCount));
  }
}

const char* decodeConfigRecordBody(const unsigned char body[kConfigRecordSize - 4], QVConfigRecord* out) {
  // Offsets below are those of the record minus the 4-byte length word.
  const unsigned char* key = body + 12;
  if (std::memchr(key, '\0', kConfigKeySize) == nullptr) return "key is not terminated";
  uint32_t dataLength = readLE32(body + 80);
  if (dataLength > kConfigDataSize) return "data length exceeds 24";
  QVConfigRecord r;
  r.type = readLE32(body + 8);
  // A short start point would be read as an earlier one and export rows again.
  if (r.type == HISTORYCONFIG1 && dataLength != kConfigType1Length) return "type 1 data length is not 17";
  if (r.type == HISTORYCONFIG2 && dataLength != kConfigType2Length) return "type 2 data length is not 24";
  std::memcpy(r.key, key, kConfigKeySize);
  r.dataLength = dataLength;
  std::memcpy(r.data, body + 84, dataLength);
  // The data past its length is read as zeros, as it is written; the check covers it so.
  unsigned char fromType[kConfigRecordSize - 12] = {};
  std::memcpy(fromType, body + 8, 76);
  std::memcpy(fromType + 76, r.data, dataLength);
  const uint32_t count = readLE32(body);
  if (count != 0 && readLE32(body + 4) == startCountCheck(fromType, count)) r.startCount = count;
  *out = r;
  return nullptr;
}

void encodeConfigType2(const QVConfigType2& value, unsigned char out[kConfigType2Length]) {
  std::memset(out, 0, kConfigType2Length);
  writeLE32(out, value.startNum);
  std::memcpy(out + 4, value.startTime, 16);
}

QVConfigType2 decodeConfigType2(const unsigned char* data, int length) {
  QVConfigType2 v;
  if (length >= 4) v.startNum = readLE32(data);
  if (length > 4) {
    int n = length - 4 < 16 ? length - 4 : 16;
    std::memcpy(v.startTime, data + 4, static_cast<size_t>(n));
    v.startTime[16] = '\0';
  }
  return v;
}

int nextConfigRecord(const std::string& bytes, size_t* at, QVConfigImage::Entry* entry,
                     std::string* trailer) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  if (*at >= size) return QVX_EndOfData;
  size_t left = size - *at;
  if (left < 4) {
    *trailer = "partial length word of " + std::to_string(left) + " bytes";
    return QVX_ConfigFileIOError;
  }
  uint32_t length = readLE32(p + *at);
  // The writer only ever writes 112-byte records, so a record whose length word is wrong
  // still occupies a 112-byte slot; skipping the slot keeps the records after it.
  if (left < static_cast<size_t>(kConfigRecordSize)) {
    *trailer =
        "partial record of " + std::to_string(left) + " bytes (length word " + std::to_string(length) + ")";
    return QVX_ConfigFileIOError;
  }
  *entry = QVConfigImage::Entry{};
  entry->offset = static_cast<long>(*at);
  if (length != static_cast<uint32_t>(kConfigRecordSize))
    entry->error = "record length is not 112";
  else
    entry->error = decodeConfigRecordBody(p + *at + 4, &entry->record);
  if (entry->error) entry->record.type = readLE32(p + *at + 12);
  *at += kConfigRecordSize;
  return QVX_Success;
}

QVConfigImage parseConfigImage(const std::string& bytes) {
  QVConfigImage image;
  if (bytes.size() < static_cast<size_t>(kConfigHeaderSize)) return image;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  image.headerPresent = true;
  image.headerWord0 = readLE32(p);
  image.headerVersion = readLE32(p + 4);
  image.headerCount = readLE32(p + 8);
  size_t at = kConfigHeaderSize;
  QVConfigImage::Entry entry;
  while (nextConfigRecord(bytes, &at, &entry, &image.trailer) == QVX_Success) image.entries.push_back(entry);
  return image;
}
