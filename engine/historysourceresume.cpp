// The process's resume points of history files, and how the history source uses them (see
// historysourceresume.h).
#include "engine/historysourceresume.h"

#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

#include "engine/historysource.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("historysourceresume", "1.1");

namespace {
struct ResumeTable {
  std::mutex mutex;
  std::unordered_map<std::string, HistResumePoint> points;
};

ResumeTable& table() {
  // Never destroyed: an export may end on another thread while the process exits.
  static auto* t = new ResumeTable;
  return *t;
}
}  // namespace

std::optional<HistResumePoint> histResumeFind(const std::string& path) {
  ResumeTable& t = table();
  std::lock_guard<std::mutex> g(t.mutex);
  auto it = t.points.find(path);
  if (it == t.points.end()) return std::nullopt;
  try {
    return it->second;
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // without memory the export reads from the first row
  }
}

void histResumeStore(const std::string& path, HistResumePoint point) {
  ResumeTable& t = table();
  std::lock_guard<std::mutex> g(t.mutex);
  try {
    t.points.insert_or_assign(path, std::move(point));
  } catch (const std::bad_alloc&) {
    t.points.erase(path);
  }
}

void histResumeForget(const std::string& path) {
  ResumeTable& t = table();
  std::lock_guard<std::mutex> g(t.mutex);
  t.points.erase(path);
}

void histResumeForgetAll() {
  ResumeTable& t = table();
  std::lock_guard<std::mutex> g(t.mutex);
  t.points.clear();
}

// ---------------------------------------------------------------------------------------
// The history source's use of the points
// ---------------------------------------------------------------------------------------
void QVHistorySource::describeFilterLayout(HistResumePoint* point) const {
  point->rowLength = rowLength();
  point->timeOffset = static_cast<int32_t>(timeFilter - readBuffer.data());
  point->counterOffset = numFilter ? static_cast<int32_t>(numFilter - readBuffer.data()) : -1;
  point->counterLength = numFilter ? numFilterLength : 0;
}

namespace {
// The row of `length` bytes at `offset` of the open file equals `expected`.
bool rowIs(FILE* file, const std::string& path, int64_t offset, const std::string& expected) {
  std::string row(expected.size(), '\0');
  return histReadAt(file, offset, row.data(), row.size(), path.c_str()) == static_cast<long>(row.size()) &&
         row == expected;
}
}  // namespace

void QVHistorySource::resumeWherePossible(int64_t size) {
  TRC_ENTRY("resumeWherePossible");
  if (!progressRecorded || !timeFilter || !historyIdentified || !object) return;
  std::optional<HistResumePoint> point = histResumeFind(historyFilePath);
  if (!point) return;
  HistResumePoint layout;
  describeFilterLayout(&layout);
  const char* why = nullptr;
  if (point->object != object.c_str())
    why = "another table";
  else if (point->rowLength != layout.rowLength || point->timeOffset != layout.timeOffset ||
           point->counterOffset != layout.counterOffset || point->counterLength != layout.counterLength)
    why = "another row layout";
  else if (point->startTime != std::string_view(startTime, 16) || point->startNum != startNum ||
           point->startCount != startCount)
    why = "another progress point";
  else if (!(point->file == historyIdentity))
    why = "another file";
  else if (size < point->offset)
    why = "a shorter file";
  else if (!rowIs(historyFile.get(), historyFilePath, 0, point->firstRow) ||
           !rowIs(historyFile.get(), historyFilePath, point->offset - point->rowLength, point->rowBefore))
    why = "other rows";
  if (why) {
    TRC(TRC_DETAIL, "Reading %s from the first row: %s than where the last export stopped",
        historyFilePath.c_str(), why);
    return;
  }
  // The counters go on as if the rows before the offset had been read (and skipped) again.
  startOffset = point->offset;
  startSeen = point->seen;
  rowsFetched = rowsSkipped = static_cast<int32_t>(startOffset / point->rowLength);
  badRows = point->badRows;
  TRC(TRC_STATE, "Reading %s from byte %lld, where the last export stopped", historyFilePath.c_str(),
      static_cast<long long>(startOffset));
}

void QVHistorySource::noteWhereThePassStopped() {
  resumeCandidate.reset();
  const int32_t length = rowLength();
  if (!timeFilter || !historyIdentified || length <= 0 || !object) return;
  // Sound only when every row read went through the filter once, and the pass ended at the
  // end of the file or at the row the export limit left for the next export.
  // rowsFetched counts the rows before startOffset too.
  const int64_t passRows = rowsFetched - startOffset / length;
  if (passFiltered != passRows || passLimitStops != (passEndedAtLimit ? 1 : 0)) return;
  const int64_t offset = static_cast<int64_t>(rowsFetched - (passEndedAtLimit ? 1 : 0)) * length;
  if (offset < length) return;
  try {
    HistResumePoint point;
    describeFilterLayout(&point);
    point.object = object.c_str();
    point.file = historyIdentity;
    point.offset = offset;
    point.badRows = badRows;
    point.firstRow.assign(static_cast<size_t>(length), '\0');
    point.rowBefore.assign(static_cast<size_t>(length), '\0');
    if (histReadAt(historyFile.get(), 0, point.firstRow.data(), point.firstRow.size(),
                   historyFilePath.c_str()) != length ||
        histReadAt(historyFile.get(), offset - length, point.rowBefore.data(), point.rowBefore.size(),
                   historyFilePath.c_str()) != length)
      return;
    resumeCandidate = std::move(point);
  } catch (const std::bad_alloc&) {
    resumeCandidate.reset();
  }
}

void QVHistorySource::keepOrForgetResumePoint(int exportStatus, bool progressWritten, bool trimmed) {
  std::optional<HistResumePoint> candidate = std::move(resumeCandidate);
  resumeCandidate.reset();
  if (trimmed) {
    histResumeForget(historyFilePath);
    return;
  }
  // A failed export moved no progress and changed no file: a point kept earlier still holds.
  if (exportStatus != QVX_Success || !candidate) return;
  if (highTime[0] != '\0') {
    if (!progressWritten) {
      histResumeForget(historyFilePath);
      return;
    }
    // Every row before the stop carries the high-water mark's key or an older one, and
    // highCount of them carry that key.
    candidate->startTime.assign(highTime, 16);
    candidate->startNum = highNum;
    candidate->startCount = highCount;
    candidate->seen = highCount;
  } else {
    // Nothing taken: the progress stays, and every row read was counted as exported under it.
    if (!progressRecorded) return;
    candidate->startTime.assign(startTime, 16);
    candidate->startNum = startNum;
    candidate->startCount = startCount;
    candidate->seen = startSeen;
  }
  histResumeStore(historyFilePath, std::move(*candidate));
}
