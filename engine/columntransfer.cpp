// ColumnSchema: binding the input and output rows and moving one row between them.
//
// Rows are packed, so integers are read with memcpy. A 16-bit integer is signed (it is
// bound as SMALLINT / SQL_C_SSHORT), so it is sign-extended in text and decimal output.
// Every write stays inside the column's place in the output row. The steps of a row are
// planned once per binding (see transferData).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/columnschema.h"
#include "platform/xlang/xlang.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("columntransfer", "1.1");

namespace {

// Reads the first min(dataLen, 4) bytes of an integer value: 2 bytes as a signed 16-bit,
// 4 bytes as a signed 32-bit, other lengths zero-extended.
int32_t readInteger(const char* data, int32_t dataLen) {
  int32_t n = std::clamp<int32_t>(dataLen, 0, 4);
  if (n == 2) {
    int16_t v;
    std::memcpy(&v, data, sizeof v);
    return v;
  }
  int32_t v = 0;
  std::memcpy(&v, data, static_cast<size_t>(n));
  return v;
}

// `wanted` bytes cut to `room` (never below 0).
int32_t fitIn(int32_t wanted, int32_t room) {
  return std::max<int32_t>(0, std::min(wanted, room));
}

}  // namespace

int ColumnSchema::bindInputColumns(char* row) {
  TRC_ENTRY("bindInputColumns");
  if (isInputBound()) return QVX_ColumnsAlreadyBound;
  if (!row) return QVX_InvalidParameter;
  for (QVExporterColumn* c = first; c; c = c->next) c->inData = row + c->rowOffset;
  setFlag(QVSCH_InputBound, true);
  return QVX_Success;
}

int ColumnSchema::bindOutputColumns(char* row) {
  TRC_ENTRY("bindOutputColumns");
  if (isOutputBound()) return QVX_ColumnsAlreadyBound;
  if (!row) return QVX_InvalidParameter;
  int32_t pos = 0;
  for (QVExporterColumn* c = first; c; c = c->next) {
    if (c->isHidden() || c->isNotExported()) continue;
    c->outData = row + pos;
    c->outRowOffset = static_cast<int16_t>(pos);
    int32_t place = 0;
    if (format == ZPAFMT_TextRows)
      place = c->dispLen + 1;
    else if (format == ZPAFMT_BinaryRows)
      place = c->isConvertNumeric() ? c->dispLen : c->colLen;
    if (isNulTerminated()) place += 1;
    // Every write for this column stays inside this place, even when the column's flags
    // or lengths change after the binding.
    c->outPlaceLen = std::max<int32_t>(place, 0);
    pos += c->outPlaceLen;
  }
  outRowLen = pos;
  setFlag(QVSCH_OutputBound, true);
  return QVX_Success;
}

namespace {
// Whether the column's bytes go over as they are: binary rows, no conversion, no NUL after
// each column, and an input row bound.
bool copiedAsIs(const QVExporterColumn* c, uint32_t format, bool nulTerminated) {
  return format == ZPAFMT_BinaryRows && !nulTerminated && !c->isConvertNumeric() && !c->isUTF8() &&
         c->getInData();
}
}  // namespace

bool ColumnSchema::planTransfer(PlanState state) {
  TRC_ENTRY("planTransfer");
  const bool bound = state == PlanState::Bound;
  planState = PlanState::Stale;
  try {
    transferPlan.clear();
    for (QVExporterColumn* c = first; c; c = c->next) {
      if (c->isHidden() || c->isNotExported() || (bound && !c->outData)) continue;
      if (!copiedAsIs(c, format, isNulTerminated())) {
        transferPlan.push_back({.column = c});
        continue;
      }
      // What transferColumn copies: the value cut to the output length and to the place.
      const int32_t place = bound ? c->outPlaceLen : c->colLen;
      const int32_t n = fitIn(c->outLen, std::min<int32_t>({c->colLen, c->dataLen, place}));
      if (n == 0) continue;
      TransferStep* run = transferPlan.empty() ? nullptr : &transferPlan.back();
      if (run && !run->column && run->from + run->length == c->inData &&
          (!bound || run->to + run->length == c->outData)) {
        run->length += n;
      } else {
        transferPlan.push_back({.from = c->inData, .to = bound ? c->outData : nullptr, .length = n});
      }
    }
  } catch (const std::bad_alloc&) {
    transferPlan.clear();
    return false;
  }
  planState = state;
  if (TRC_ON(TRC_DETAIL))
    TRC1_Printf(&trc_entry_, __LINE__, "Row transfer planned in %zu steps", transferPlan.size());
  return true;
}

int ColumnSchema::transferData(char** position) {
  TRC_ENTRY("transferData");
  const bool bound = isOutputBound();
  if (!bound && !position) return QVX_Success;
  // Both a bound row and a position: rare, done column by column.
  if (bound && position) return transferEachColumn(position);
  if (!bound && !*position) return QVX_Success;  // no place to write at
  const PlanState wanted = bound ? PlanState::Bound : PlanState::Running;
  if (planState != wanted && !planTransfer(wanted)) return transferEachColumn(position);
  int rc = QVX_Success;
  if (bound) {
    for (const TransferStep& step : transferPlan) {
      if (!step.column) {
        std::memcpy(step.to, step.from, static_cast<size_t>(step.length));
        continue;
      }
      int status = transferColumn(step.column, step.column->outData, step.column->outPlaceLen, nullptr);
      if (status != QVX_Success) rc = status;
    }
    return rc;
  }
  char* running = *position;
  for (const TransferStep& step : transferPlan) {
    if (!step.column) {
      std::memcpy(running, step.from, static_cast<size_t>(step.length));
      running += step.length;
      continue;
    }
    int status = transferColumn(step.column, running, -1, &running);
    if (status != QVX_Success) rc = status;
  }
  *position = running;
  return rc;
}

int ColumnSchema::transferEachColumn(char** position) {
  TRC_ENTRY("transferEachColumn");
  const bool bound = isOutputBound();
  char* running = position ? *position : nullptr;
  int rc = QVX_Success;
  for (QVExporterColumn* c = first; c; c = c->next) {
    if (c->isHidden() || c->isNotExported()) continue;
    char* place = bound ? c->outData : running;
    if (!place) continue;
    int status = transferColumn(c, place, bound ? c->outPlaceLen : -1, position ? &running : nullptr);
    if (status != QVX_Success) rc = status;
    if (position) *position = running;
  }
  return rc;
}

// Writes one column at `place`, whose size is `room` bytes (-1: a running position, where
// the place is what the format takes); advances *running (when given) by what the format
// takes.
int ColumnSchema::transferColumn(QVExporterColumn* c, char* place, int32_t room, char** running) {
  TRC_ENTRY("transferColumn");
  if (!c->inData) return QVX_ColumnsNotBound;
  const int nul = isNulTerminated() ? 1 : 0;
  int32_t advance = 0;
  int status = QVX_Success;
  if (format == ZPAFMT_TextRows) {
    advance = c->dispLen + 1 + nul;
    status = transferText(c, place, room < 0 ? advance : room);
  } else if (format == ZPAFMT_BinaryRows) {
    if (c->isConvertNumeric()) {
      advance = c->dispLen + nul;
      status = transferDecimal(c, place, room < 0 ? advance : room);
    } else if (c->isUTF8()) {
      status = transferUTF8(c, place, room < 0 ? c->colLen + nul : room);
      advance = status == QVX_Success ? c->colLen + nul : 0;
    } else {
      const int32_t size = room < 0 ? c->colLen + nul : room;
      int32_t n = fitIn(c->outLen, std::min<int32_t>({c->colLen, c->dataLen, size - nul}));
      std::memcpy(place, c->inData, static_cast<size_t>(n));
      if (nul && n < size) place[n] = '\0';
      advance = n + nul;
    }
  }
  if (running && *running) *running += std::max<int32_t>(advance, 0);
  return status;
}

// Format 1: integers as " %*d" in dispLen characters, character data as it is; the place
// holds dispLen + 1 characters.
int ColumnSchema::transferText(QVExporterColumn* c, char* place, int32_t room) {
  TRC_ENTRY("transferText");
  const auto placeSize = static_cast<size_t>(fitIn(c->dispLen + 1, room));
  switch (c->dsDataType & ~1) {
    case DS_SMALLINT2:
    case DS_SHORT:
    case DS_LONG: {
      int32_t v = (c->dsDataType & ~1) == DS_LONG ? readInteger(c->inData, c->dataLen)
                                                  : readInteger(c->inData, std::min(c->dataLen, 2));
      char text[64];
      int n = std::snprintf(text, sizeof text, " %*d", std::clamp<int>(c->dispLen, 0, 40), v);
      std::memcpy(place, text, std::min(static_cast<size_t>(std::max(n, 0)), placeSize));
      break;
    }
    case DS_VARCHAR392:
    case DS_CHAR448:
    case DS_CHAR:
    case DS_CHAR460:
    case DS_CHAR1002:
      std::memcpy(place, c->inData, std::min(static_cast<size_t>(std::max(c->dataLen, 0)), placeSize));
      break;
    case DS_FLOAT:
      TRC_ERR("Unhandled datatype sql_float - %d", c->dsDataType);
      break;
    case DS_DOUBLE:
      TRC_ERR("Unhandled datatype sql_double - %d", c->dsDataType);
      break;
    default:
      TRC_ERR("Unknown datatype - %d", c->dsDataType);
      break;
  }
  return QVX_Success;
}

// Decimal text of a scaled integer: the value divided by 10 once per unit of scale,
// written with "%#.*f" (the point is always written) and a NUL, inside the dispLen place.
int ColumnSchema::transferDecimal(QVExporterColumn* c, char* place, int32_t room) {
  TRC_ENTRY("transferDecimal");
  const int placeSize = fitIn(c->dispLen + (isNulTerminated() ? 1 : 0), room);
  double value = readInteger(c->inData, c->dataLen);
  const int divisions = std::clamp<int>(c->scale, 0, 30);
  for (int i = 0; i < divisions; ++i) value /= 10.0;
  const int digits = std::clamp<int>(c->scale, 0, std::max(c->dispLen - 2, 0));
  int n = placeSize > 0 ? std::snprintf(place, static_cast<size_t>(placeSize), "%#.*f", digits, value) : -1;
  if (n < 0 || n >= placeSize) {
    if (placeSize > 0) std::memset(place, 0, static_cast<size_t>(placeSize));
    TRC_ERR("Decimal text of column \"%s\" does not fit in %d characters", c->column, placeSize);
    return fail(QVX_ParmDataLengthError, "Decimal text does not fit its column");
  }
  return QVX_Success;
}

namespace {
// The length of the text without an incomplete multi-byte character at its end.
int32_t completeUTF8Length(const char* text, int32_t length) {
  int32_t i = length;
  int continuation = 0;
  while (i > 0 && continuation < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i == 0) return length;
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  int need = 0;
  if ((lead & 0xE0) == 0xC0)
    need = 1;
  else if ((lead & 0xF0) == 0xE0)
    need = 2;
  else if ((lead & 0xF8) == 0xF0)
    need = 3;
  // The last character is incomplete when its lead byte asks for more than follow it.
  return need > continuation ? i - 1 : length;
}

// The length of the value's text: without the NULs and blanks that pad it at the end.
int32_t unpaddedLength(const char* value, int32_t length) {
  while (length > 0 && (value[length - 1] == '\0' || value[length - 1] == ' ')) --length;
  return length;
}
}  // namespace

// UTF-8 to UCS-2 into the colLen place; an empty value gives a zero-filled place. The
// translation goes to a stack buffer of 4096 bytes, or for a wider column to one of the
// column's size; what it leaves of the place is zero-filled, so every byte is written.
int ColumnSchema::transferUTF8(QVExporterColumn* c, char* place, int32_t room) {
  TRC_ENTRY("transferUTF8");
  const int32_t placeSize = fitIn(c->colLen, room);
  const int32_t sourceLen = std::clamp<int32_t>(std::min<int32_t>(c->dataLen, c->colLen), 0, INT16_MAX);
  char stackTarget[kTranslateBuffer];
  std::unique_ptr<char[]> wideTarget;
  char* target = stackTarget;
  int32_t targetSize = kTranslateBuffer;
  if (placeSize > kTranslateBuffer) {
    try {
      wideTarget = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(placeSize));
    } catch (const std::bad_alloc&) {
      TRC_ERR("Line # %d:Malloc failed\n", __LINE__);
      return QVX_NoMemory;
    }
    target = wideTarget.get();
    targetSize = placeSize;
  }
  int error = 0;
  int written = 0;  // bytes of the target the translation wrote, from its start
  if (sourceLen > 0)
    LNG2_TranslateString(LNG2_CP_UCS2, target, targetSize, LNG2_CP_UTF8, c->inData, sourceLen, &written, 0,
                         &error);
  if (error == LNG2_ERR_TRUNCATED_SEQUENCE || error == LNG2_ERR_INVALID_SEQUENCE) {
    // A value may end inside a character the writer cut at the field width, or cut and then
    // padded with NULs or blanks. Only that last, incomplete character is dropped: failing
    // the row would fail the whole sample, and every later export of the same rows, for good.
    const int32_t textEnd = unpaddedLength(c->inData, sourceLen);
    const int32_t keep = completeUTF8Length(c->inData, textEnd);
    if (keep < textEnd) {
      TRC(TRC_STATE, "Incomplete UTF-8 character at the end of column %s dropped (%d of %d bytes kept)",
          c->getColumnName(), keep + sourceLen - textEnd, sourceLen);
      error = 0;
      written = 0;
      if (keep > 0)
        LNG2_TranslateString(LNG2_CP_UCS2, target, targetSize, LNG2_CP_UTF8, c->inData, keep, &written, 0,
                             &error);
      // The padding after the cut is translated as any value's is: one unit per NUL or blank.
      for (int32_t i = textEnd; error == 0 && i < sourceLen && written + 2 <= targetSize; ++i, written += 2) {
        target[written] = c->inData[i];
        target[written + 1] = '\0';
      }
    }
  }
  // The target is at least as large as the place: a translation that does not fit it is
  // cut to the place like any other value.
  if (error == LNG2_ERR_TARGET_TOO_SMALL) error = 0;
  if (error != 0) {
    TRC_ERR("Error when translating from UTF8 to UCS2");
    return fail(QVX_UTF8TranslationError, "Error when translating from UTF8 to UCS2", {.nativeError = error});
  }
  const int32_t translated = std::clamp<int32_t>(written, 0, placeSize);
  std::memcpy(place, target, static_cast<size_t>(translated));
  std::memset(place + translated, 0, static_cast<size_t>(placeSize - translated));
  return QVX_Success;
}
