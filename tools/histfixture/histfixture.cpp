// Test-set writer for the history road (see histfixture.h).
#include "tools/histfixture/histfixture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <utility>

#include "engine/exportconfigrecord.h"

namespace {
// Offsets and lengths are in bytes. The metafile and the attribute file are generated from this
// table, but fixtureRow() writes the same offsets as plain numbers, so a change of layout has to
// be made in both places.
struct Column {
  const char* name;
  const char* type;
  int offset;
  int length;
  const char* attribute;  // attribute name in the catalogue, null for none
};

// The columns lie end to end: each offset is the one before plus its length, up to 90 + 8 = 98.
// FLAGS has to stay last, because a shorter flagsLength is made by cutting the end of the row.
const Column kColumns[] = {
    {"WRITETIME", "char", 0, 16, nullptr}, {"SAMPLES", "int", 16, 4, nullptr},
    {"NODE", "char", 20, 32, "Node"},      {"NOTE", "utf8", 52, 32, "Note"},
    {"CPU", "short", 84, 2, "CPU_Busy"},   {"BYTES", "long", 86, 4, "Bytes_Sent"},
    {"FLAGS", "byte", 90, 8, "Flags"},
};

// Cuts or pads the value to exactly `length` bytes, so the replacement never changes the row's
// size or moves the columns behind it.
void put(std::string& row, int offset, const std::string& value, int length, char pad) {
  std::string v = value.substr(0, static_cast<size_t>(length));
  v.resize(static_cast<size_t>(length), pad);
  row.replace(static_cast<size_t>(offset), static_cast<size_t>(length), v);
}

bool writeText(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing before the test flushes the buffer, so a full disk shows up here too. A failed open
  // also ends in this test, since the stream stays in its failed state.
  out.close();
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}
}  // namespace

// The first three digits are the years since 1900, so 2024-03-05 07:08:09 gives 1240305070809000;
// the milliseconds are always 000. Being local time, stamps can repeat in the hour when the clocks
// go back. If the conversion fails, the zeroed fields still give 16 digits.
std::string fixtureStamp(time_t when) {
  struct tm t;
  if (!localtime_r(&when, &t)) std::memset(&t, 0, sizeof t);
  char text[32];
  std::snprintf(text, sizeof text, "%03d%02d%02d%02d%02d%02d000", t.tm_year % 1000, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(text, 16);
}

int fixtureRowLength(const FixtureOptions& o) {
  return kFixtureRowLength - 8 + o.flagsLength;
}

std::string fixtureMetafile(const FixtureOptions& o) {
  std::string text;
  for (const auto& c : kColumns) {
    // Only the description is left out. The row keeps its four bytes at offset 16, as zeros, so
    // the offsets of the later columns hold either way.
    if (!o.samples && std::strcmp(c.name, "SAMPLES") == 0) continue;
    const bool flags = std::strcmp(c.name, "FLAGS") == 0;
    if (!text.empty()) text += '\t';
    // One entry reads, for example, "WTABLE.CPU ( short , 84 , 2 )". FLAGS takes its length from
    // the options, to agree with the shortened row.
    text += o.table + "." + c.name + " ( " + c.type + " , " + std::to_string(c.offset) + " , " +
            std::to_string(flags ? o.flagsLength : c.length) + " )";
  }
  return text + "\n";
}

std::string fixtureAttributeFile(const FixtureOptions& o) {
  std::string text;
  for (const auto& c : kColumns) {
    // WRITETIME and SAMPLES have no attribute name and so get no entry.
    if (!c.attribute) continue;
    text += "entr\nname " + o.group + "." + c.attribute + "\ntabl " + o.table + "\ncolu " + c.name +
            "\nappl " + o.appl + "\n";
  }
  return text;
}

FixtureRow fixtureRow(const FixtureOptions& o, time_t when, uint32_t counter) {
  FixtureRow r;
  r.stamp = fixtureStamp(when);
  // Set even when the options leave the SAMPLES column out; only the row's bytes differ then.
  r.samples = counter;
  std::string row(kFixtureRowLength, '\0');
  put(row, 0, r.stamp, 16, ' ');
  // Numbers are copied in the byte order of the machine that runs this. memcpy is needed because
  // columns such as BYTES, at offset 86, are not aligned.
  if (o.samples) std::memcpy(&row[16], &r.samples, 4);
  // The values follow from the counter alone, so a test can work them out again. Counter 250 gives
  // node5 (250 % 7), CPU 50 (250 % 100) and BYTES 200000; counters below 50 give negative BYTES.
  put(row, 20, "node" + std::to_string(counter % 7) + ".example", 32, ' ');
  put(row, 52,
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC" +
          std::to_string(counter),
      32, ' ');
  auto cpu = static_cast<int16_t>(counter % 100);
  std::memcpy(&row[84], &cpu, 2);
  int32_t sent = static_cast<int32_t>(counter) * 1000 - 50000;
  std::memcpy(&row[86], &sent, 4);
  // The bytes include NUL, newline and tab, which a reader treating the row as text would stumble
  // over. The fifth is the low byte of the counter.
  const unsigned char flags[8] = {0x00, 0xFF, 0x7F, 0x80, static_cast<unsigned char>(counter),
                                  0x0A, 0x09, 0x00};
  std::memcpy(&row[90], flags, 8);
  // All 8 flag bytes were copied into the full-size row first; the cut comes last and keeps the
  // first flagsLength of them.
  row.resize(static_cast<size_t>(fixtureRowLength(o)));
  r.bytes = row;
  return r;
}

std::vector<FixtureRow> fixtureRows(const FixtureOptions& o) {
  time_t now = o.now ? o.now : std::time(nullptr);
  time_t first = now - static_cast<time_t>(o.hoursBack) * 3600;
  time_t last = now + static_cast<time_t>(o.hoursAhead) * 3600;
  // A step of zero or less becomes 30 minutes; otherwise the loop below would never reach `last`.
  time_t step = static_cast<time_t>(o.stepMinutes > 0 ? o.stepMinutes : 30) * 60;
  std::vector<FixtureRow> rows;
  uint32_t counter = 0;
  // Both ends are included and the counter starts at 1: the default 48 hours back and 1 ahead at
  // 30 minutes give 99 rows.
  for (time_t t = first; t <= last; t += step) rows.push_back(fixtureRow(o, t, ++counter));
  // A few stamps that are not 16 digits, spread over the file (within retention too).
  for (int i = 0; i < o.corrupt && !rows.empty(); ++i) {
    // Spaces the bad rows evenly: 99 rows with 3 corrupt gives indexes 24, 49 and 73. With two or
    // more rows the last one is never chosen. If `corrupt` is large for the number of rows, an
    // index can come up twice and fewer rows are marked.
    size_t at = (rows.size() - 1) * static_cast<size_t>(i + 1) / static_cast<size_t>(o.corrupt + 1);
    FixtureRow& r = rows[at];
    r.corrupt = true;
    // Position 5 is the first digit of the day. Every second bad stamp also loses its last digit
    // to a blank, giving two kinds of damage.
    r.stamp[5] = 'X';
    if (i % 2) r.stamp[15] = ' ';
    // The row was built with the good stamp, so the damaged one has to be copied in to keep
    // `stamp` and `bytes` equal.
    r.bytes.replace(0, 16, r.stamp);
  }
  return rows;
}

namespace {
// Makes `dir` and its missing parents; false with *error set when it is not a directory then.
bool makeDirectory(const std::string& dir, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // This test decides, not the error code: a directory that already exists is a success, and `ec`
  // only adds detail to the message.
  if (!std::filesystem::is_directory(dir)) {
    *error = "cannot create directory " + dir + (ec ? ": " + ec.message() : "");
    return false;
  }
  return true;
}
}  // namespace

int writeFixture(const FixtureOptions& o, FixtureResult* result, std::string* error) {
  FixtureResult res;
  res.histPath = o.dir + "/" + o.histFile;
  res.metaPath = res.histPath + ".hdr";
  res.rowLength = fixtureRowLength(o);
  // The options are checked before anything touches the disk.
  if (o.table.size() > 10 || o.appl.size() > 10) {
    *error = "table and application names take at most 10 characters";
    return 1;
  }
  if (o.flagsLength < 1 || o.flagsLength > 8) {
    *error = "the FLAGS column takes 1 to 8 bytes";
    return 1;
  }
  res.rows = fixtureRows(o);
  std::string data;
  for (const auto& r : res.rows) data += r.bytes;
  if (o.partial) {
    // Always less than a whole row: 98 / 2 + 1 = 50 bytes, or 46 for a 91-byte row. The fragment
    // is the start of the last row, so it opens with a complete stamp.
    res.partialBytes = res.rowLength / 2 + 1;
    data += res.rows.empty() ? std::string(static_cast<size_t>(res.partialBytes), '9')
                             : res.rows.back().bytes.substr(0, static_cast<size_t>(res.partialBytes));
  }
  if (!o.attrDir.empty()) res.atrPath = o.attrDir + "/" + o.table + ".atr";
  std::vector<std::pair<std::string, std::string>> files = {{res.histPath, data},
                                                            {res.metaPath, fixtureMetafile(o)}};
  if (!res.atrPath.empty()) files.emplace_back(res.atrPath, fixtureAttributeFile(o));

  if (!makeDirectory(o.dir, error) || (!o.attrDir.empty() && !makeDirectory(o.attrDir, error))) return 1;
  // Each file goes to a temporary name first and all of them take their names only when
  // every one is written, so that a failure leaves no half-made set behind.
  const std::string suffix = ".tmp." + std::to_string(::getpid());
  size_t written = 0;
  bool ok = true;
  // `written` also counts the file whose write failed, because the increment runs before `ok` is
  // tested again. The cleanup needs that to remove its half-written temporary file.
  for (; ok && written < files.size(); ++written)
    ok = writeText(files[written].first + suffix, files[written].second, error);
  size_t renamed = 0;
  // `renamed` counts only the files that got their final names, since the break skips the
  // increment.
  for (; ok && renamed < files.size(); ++renamed) {
    const std::string& path = files[renamed].first;
    if (std::rename((path + suffix).c_str(), path.c_str()) != 0) {
      *error = "cannot rename ";
      error->append(path).append(suffix).append(": ").append(std::strerror(errno));
      ok = false;
      break;
    }
  }
  if (!ok) {
    // Takes back the final names already given as well as the temporary files. Removing a
    // temporary name that was renamed away fails harmlessly. Directories made above stay.
    for (size_t i = 0; i < files.size(); ++i) {
      if (i < renamed) std::remove(files[i].first.c_str());
      if (i < written) std::remove((files[i].first + suffix).c_str());
    }
    return 1;
  }
  *result = res;
  return 0;
}

int appendFixtureRows(const std::string& histPath, const std::string& lockName,
                      const std::vector<FixtureRow>& rows, FixtureLockFn lock, FixtureLockFn unlock,
                      std::string* error) {
  if (!lock || !unlock) {
    *error = "no lock functions";
    return 1;
  }
  int out = 0;
  int rc = lock(0, lockName.c_str(), &out);
  // Nothing is locked at this point, so this is the one return after the lock call that skips
  // unlock. Later failures set `status` and run on to the unlock.
  if (rc != 0) {
    *error = "lock of " + lockName + " failed with " + std::to_string(rc);
    return 1;
  }
  std::string data;
  for (const auto& r : rows) data += r.bytes;
  int status = 0;
  // With no rows the file is still created if missing, but nothing is appended.
  int fd = ::open(histPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open " + histPath + ": " + std::strerror(errno);
    status = 1;
  } else {
    size_t done = 0;
    // write() may take only part of the data, so the loop goes on from `done`. An interrupted call
    // is repeated; a result of 0 counts as a failure, which keeps the loop from spinning. Bytes
    // appended before a failure stay in the file.
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *error = "cannot append to " + histPath + ": " + std::strerror(errno);
        status = 1;
        break;
      }
      done += static_cast<size_t>(n);
    }
    // Close and unlock failures are reported only when nothing failed earlier, so *error keeps the
    // first cause.
    if (::close(fd) != 0 && status == 0) {
      *error = "cannot close " + histPath + ": " + std::strerror(errno);
      status = 1;
    }
  }
  rc = unlock(0, lockName.c_str(), &out);
  if (rc != 0 && status == 0) {
    *error = "unlock of " + lockName + " failed with " + std::to_string(rc);
    status = 1;
  }
  return status;
}

bool verifyConfigImage(const std::string& bytes, const std::string& key, uint32_t startNum,
                       const std::string& startTime, std::string* why) {
  bool sound = false;
  // Run only for its verdict on the header, records and trailing fragment; the text is dropped.
  dumpConfigImage(bytes, &sound);
  if (!sound) {
    *why = "the file is damaged";
    return false;
  }
  QVConfigImage img = parseConfigImage(bytes);
  // Stricter than the dump, which just notes a differing count and still calls the image sound.
  if (img.headerCount != img.entries.size()) {
    *why = "the header counts " + std::to_string(img.headerCount) + " records, the file holds " +
           std::to_string(img.entries.size());
    return false;
  }
  int type1 = 0, type2 = 0;
  for (const auto& e : img.entries) {
    const QVConfigRecord& r = e.record;
    if (key != r.key) continue;
    if (r.type == HISTORYCONFIG1) {
      ++type1;
      // The field may fill all 16 bytes without a NUL, so the length is bounded.
      std::string t(reinterpret_cast<const char*>(r.data),
                    strnlen(reinterpret_cast<const char*>(r.data), 16));
      if (t != startTime) {
        *why = "type 1 startTime is \"" + t + "\"";
        return false;
      }
    } else if (r.type == HISTORYCONFIG2) {
      ++type2;
      QVConfigType2 t2 = decodeConfigType2(r.data, static_cast<int>(r.dataLength));
      if (t2.startNum != startNum || t2.startTime != startTime) {
        *why =
            "type 2 holds startNum " + std::to_string(t2.startNum) + ", startTime \"" + t2.startTime + "\"";
        return false;
      }
    }
  }
  // A missing record and a duplicate both fail, even a duplicate with the right values. A key that
  // is not in the file gives 0 and 0.
  if (type1 != 1 || type2 != 1) {
    *why = "key \"" + key + "\" has " + std::to_string(type1) + " type-1 and " + std::to_string(type2) +
           " type-2 records";
    return false;
  }
  return true;
}

std::string dumpConfigImage(const std::string& bytes, bool* sound) {
  std::ostringstream out;
  QVConfigImage img = parseConfigImage(bytes);
  // Starts from the header and the trailing fragment; a bad record below can only turn it to
  // false.
  bool ok = img.headerPresent && img.trailer.empty();
  if (!img.headerPresent) {
    out << "no header (" << bytes.size() << " bytes)\n";
  } else {
    out << "header: word0=" << img.headerWord0 << " version=" << img.headerVersion
        << " count=" << img.headerCount << " records=" << img.entries.size() << "\n";
    if (img.headerCount != img.entries.size()) out << "note: header count differs from the records\n";
  }
  int i = 0;
  for (const auto& e : img.entries) {
    out << "#" << i++ << " @" << e.offset << ": ";
    // A bad record still takes its number in the listing, but its fields are not read, and the
    // loop goes on to show the rest.
    if (e.error) {
      ok = false;
      out << "BAD (" << e.error << ")\n";
      continue;
    }
    const QVConfigRecord& r = e.record;
    out << "type=" << r.type << " key=\"" << r.key << "\" datalen=" << r.dataLength;
    if (r.type == HISTORYCONFIG1) {
      out << " startTime=\""
          << std::string(reinterpret_cast<const char*>(r.data),
                         strnlen(reinterpret_cast<const char*>(r.data), r.dataLength))
          << "\"";
    } else if (r.type == HISTORYCONFIG2) {
      QVConfigType2 t2 = decodeConfigType2(r.data, static_cast<int>(r.dataLength));
      out << " startNum=" << t2.startNum << " startTime=\"" << t2.startTime << "\"";
      if (r.startCount != 0) out << " startCount=" << r.startCount;
    }
    out << "\n";
  }
  if (!img.trailer.empty()) out << "trailing fragment: " << img.trailer << "\n";
  if (sound) *sound = ok;
  return out.str();
}
