// Fuzz harness: loading the export-status file "zpaexp.cfg" and its reconciliation.
//
// The input is the file's bytes. Checks: a load that succeeds keeps only sound records
// (type 1 with 17 data bytes, type 2 with 24, no key twice per type), and after the
// reconciliation every key has a type-1 and a type-2 record at the newer of its two start
// times, the type-2 counter and start count kept only when its time was not the older one;
// the file it leaves is sound (header count = records, every record sound, nothing
// trailing) and holds the records in memory, and a file left unchanged holds every record
// kept in memory; a second load changes nothing, neither in memory nor on disk.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/exportconfig.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string startTime(const QVConfigRecord& r) {
  char out[17] = {};
  if (r.type == HISTORYCONFIG1) {
    std::memcpy(out, r.data, 16);
  } else {
    QVConfigType2 t2 = decodeConfigType2(r.data, static_cast<int>(r.dataLength));
    std::memcpy(out, t2.startTime, 16);
  }
  return std::string(out, strnlen(out, 16));
}

bool sameRecords(const std::vector<QVConfigRecord>& a, const std::vector<QVConfigRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].type != b[i].type || std::strncmp(a[i].key, b[i].key, kConfigKeySize) != 0 ||
        a[i].dataLength != b[i].dataLength || std::memcmp(a[i].data, b[i].data, kConfigDataSize) != 0 ||
        a[i].startCount != b[i].startCount)
      return false;
  return true;
}

void checkLoaded(const std::vector<QVConfigRecord>& records) {
  std::set<std::pair<uint32_t, std::string>> seen;
  std::map<std::string, std::string> type1, type2;
  for (const auto& r : records) {
    FUZZ_CHECK(strnlen(r.key, kConfigKeySize) < static_cast<size_t>(kConfigKeySize) && r.key[0] != '\0',
               "key not terminated or empty");
    std::string key(r.key);
    FUZZ_CHECK(seen.insert({r.type, key}).second, "type %u key %s twice", r.type, fuzzShow(key).c_str());
    FUZZ_CHECK(r.dataLength <= static_cast<uint32_t>(kConfigDataSize), "data length %u", r.dataLength);
    if (r.type == HISTORYCONFIG1) {
      FUZZ_CHECK(r.dataLength == static_cast<uint32_t>(kConfigType1Length), "type 1 length %u", r.dataLength);
      type1[key] = startTime(r);
    } else if (r.type == HISTORYCONFIG2) {
      FUZZ_CHECK(r.dataLength == static_cast<uint32_t>(kConfigType2Length), "type 2 length %u", r.dataLength);
      type2[key] = startTime(r);
    }
  }
  FUZZ_CHECK(type1.size() == type2.size(), "%zu type-1 keys, %zu type-2 keys", type1.size(), type2.size());
  for (const auto& [key, time] : type1) {
    auto it = type2.find(key);
    FUZZ_CHECK(it != type2.end(), "key %s has no type-2 record", fuzzShow(key).c_str());
    FUZZ_CHECK(it->second == time, "key %s: type 1 at %s, type 2 at %s", fuzzShow(key).c_str(),
               fuzzShow(time).c_str(), fuzzShow(it->second).c_str());
  }
}

// What the reconciliation makes of each key from the file's sound records (the first of
// a type and key counts): both records at the newer of the two times; the counter of the
// type-2 record (and its start count) when its time is the newer or equal one, else 0.
void checkReconciled(const std::string& input, const std::vector<QVConfigRecord>& records) {
  struct Point {
    bool have1 = false, have2 = false;
    std::string time1, time2;
    uint32_t num = 0, count = 0;
  };
  std::map<std::string, Point> expected;
  for (const auto& e : parseConfigImage(input).entries) {
    if (e.error || e.record.key[0] == '\0') continue;
    Point& p = expected[e.record.key];
    if (e.record.type == HISTORYCONFIG1 && !p.have1) {
      p.have1 = true;
      p.time1 = startTime(e.record);
    } else if (e.record.type == HISTORYCONFIG2 && !p.have2) {
      p.have2 = true;
      p.time2 = startTime(e.record);
      p.num = decodeConfigType2(e.record.data, static_cast<int>(e.record.dataLength)).startNum;
      p.count = e.record.startCount;
    }
  }
  for (const auto& r : records) {
    if (r.type != HISTORYCONFIG1 && r.type != HISTORYCONFIG2) continue;
    auto it = expected.find(r.key);
    FUZZ_CHECK(it != expected.end(), "key %s came from nowhere", fuzzShow(r.key).c_str());
    const Point& p = it->second;
    std::string time = !p.have1 ? p.time2 : !p.have2 ? p.time1 : std::max(p.time1, p.time2);
    FUZZ_CHECK(startTime(r) == time, "key %s type %u at %s, expected %s", fuzzShow(r.key).c_str(), r.type,
               fuzzShow(startTime(r)).c_str(), fuzzShow(time).c_str());
    if (r.type == HISTORYCONFIG2) {
      const bool kept = p.have2 && (!p.have1 || p.time2 >= p.time1);
      uint32_t num = kept ? p.num : 0;
      uint32_t got = decodeConfigType2(r.data, static_cast<int>(r.dataLength)).startNum;
      FUZZ_CHECK(got == num, "key %s counter %u, expected %u", fuzzShow(r.key).c_str(), got, num);
      FUZZ_CHECK(r.startCount == (kept ? p.count : 0), "key %s start count %u, expected %u",
                 fuzzShow(r.key).c_str(), r.startCount, kept ? p.count : 0);
    }
  }
}

void checkFile(const std::string& bytes, const std::vector<QVConfigRecord>& records) {
  QVConfigImage image = parseConfigImage(bytes);
  FUZZ_CHECK(image.headerPresent, "no header in the file left behind");
  FUZZ_CHECK(image.trailer.empty(), "trailing fragment: %s", image.trailer.c_str());
  FUZZ_CHECK(image.headerVersion == kConfigVersion && image.headerWord0 == 0, "header %u %u",
             image.headerWord0, image.headerVersion);
  FUZZ_CHECK(image.headerCount == image.entries.size(), "header counts %u, file holds %zu", image.headerCount,
             image.entries.size());
  std::vector<QVConfigRecord> onDisk;
  for (const auto& e : image.entries) {
    FUZZ_CHECK(e.error == nullptr, "record at %ld: %s", e.offset, e.error);
    onDisk.push_back(e.record);
  }
  // The file holds the records in memory (in any order).
  auto byKey = [](const QVConfigRecord& a, const QVConfigRecord& b) {
    int c = std::strncmp(a.key, b.key, kConfigKeySize);
    return c != 0 ? c < 0 : a.type < b.type;
  };
  std::vector<QVConfigRecord> memory = records;
  std::sort(onDisk.begin(), onDisk.end(), byKey);
  std::sort(memory.begin(), memory.end(), byKey);
  FUZZ_CHECK(sameRecords(onDisk, memory), "the file does not hold the records in memory");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzTraceEverything();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzClearScratch();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzzWriteFile("zpaexp.cfg", input);

  std::vector<QVConfigRecord> first;
  std::string afterFirst;
  {
    QVExporterConfiguration config(path);
    int status = config.getInitStatus();
    FUZZ_CHECK(status == 0 || status == QVX_ConfigFileIOError, "load status %d", status);
    afterFirst = fuzzReadFile(path);
    if (status != 0) {
      FUZZ_CHECK(afterFirst == input, "a failed load changed the file");
      return 0;
    }
    first = config.records();
    FUZZ_CHECK(config.getRecordCount() == static_cast<int>(first.size()), "record count");
    checkLoaded(first);
    checkReconciled(input, first);
    if (afterFirst != input) {
      checkFile(afterFirst, first);
    } else {
      QVConfigImage image = parseConfigImage(input);
      for (const auto& r : first) {
        bool found = false;
        for (const auto& e : image.entries) found = found || (!e.error && sameRecords({e.record}, {r}));
        FUZZ_CHECK(found, "record %s in memory is not in the unchanged file", fuzzShow(r.key).c_str());
      }
    }
  }

  QVExporterConfiguration again(path);
  FUZZ_CHECK(again.getInitStatus() == 0, "second load status %d", again.getInitStatus());
  FUZZ_CHECK(sameRecords(again.records(), first), "the second load changed the records");
  FUZZ_CHECK(fuzzReadFile(path) == afterFirst, "the second load rewrote the file");
  return 0;
}
