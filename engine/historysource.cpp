// The history-file source: metafile, rows, export progress (see historysource.h).
#include "engine/historysource.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <strings.h>

#include "core/qvglobalparms.h"
#include "core/qvtext.h"
#include "engine/columnschema.h"
#include "engine/dataexporter.h"
#include "engine/exportconfig.h"
#include "engine/historylock.h"
#include "engine/metafile.h"
#include "engine/zpaxparm.h"
#include "platform/xfile/historyfileops.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("historysource", "1.1");

namespace {
// A metafile larger than this is not a metafile.
constexpr long kMaxMetafileSize = 4L * 1024 * 1024;
}  // namespace

int initQVHistorySource() {
  // The history directory is read once per process, on first use.
  (void)histDirectory();
  return QVX_Success;
}

int QVHistoryLockHold::acquire(const std::string& name) {
  TRC_ENTRY("acquire");
  bool taken = false;
  // A thread that holds the lock already (the agent, or a synchronisation around its nested
  // export) works under its own lock: taking it again would wait for ever.
  int rc = zpaHoldHistoryFile(name.c_str(), &taken);
  if (rc != QVX_Success) {
    TRC_ERR("ZPA_LockHistoryFile returned error %d for %s", rc, name.c_str());
    return QVX_InternalError;
  }
  name_ = name;
  held_ = taken;
  return QVX_Success;
}

int QVHistoryLockHold::release() {
  if (!held_) return QVX_Success;
  held_ = false;
  int out = 0;
  return zpaUnlockHistoryFile(0, name_.c_str(), &out);
}

QVHistorySource::QVHistorySource(QVExporterParameters* p) : QVDataSource(p) {
  // A retention of 0 or less would make the cut-off now or later and drop every row.
  if (QVGlobalParmsRef parms = holdGlobalParms())
    retentionHours =
        positiveSetting(parms->getHistRetention(), zpa_defaults::kHistRetention, "ZPA_HISTRETENTION");
}

QVHistorySource::~QVHistorySource() = default;

int QVHistorySource::initInstance() {
  return QVX_Success;
}

int QVHistorySource::specifyConnectionParameters(const char* histFile, const char* metaFileName,
                                                 const char* renameFile, const char* applName,
                                                 const char* tableName, const char* objectName) {
  TRC_ENTRY("specifyConnectionParameters");
  QVDataSource::specifyConnectionParameters(objectName, applName, tableName);
  if (!histFile || !*histFile) {
    TRC_ERR("Unable to set fileLockName");
    return QVX_InternalError;
  }
  historyFilePath = histPrefixed(histFile);
  metaFilePath = metaFileName && *metaFileName ? histPrefixed(metaFileName) : historyFilePath + ".hdr";
  if (renameFile && strcasecmp(renameFile, "NO") == 0) {
    hasRename = false;
    renamePath.clear();
    TRC(TRC_STATE, "History file will not be renamed");
  } else {
    hasRename = true;
    renamePath = renameFile && *renameFile ? histPrefixed(renameFile) : historyFilePath + ".old";
  }
  // The whole name: a cut name would not exclude the agent that locks the full one.
  fileLockName = histFile;
  TRC(TRC_STATE, "fileLockName is %s", fileLockName.c_str());
  return QVX_Success;
}

void QVHistorySource::setRetain(int hours) {
  TRC_ENTRY("setRetain");
  if (hours > 0) {
    retentionHours = hours;
  } else if (hours < 0) {
    // A negative retention moves the cut-off into the future: every row would be dropped.
    TRC_ERR("Retention of %d hours ignored for %s; keeping %d", hours, historyFilePath.c_str(),
            retentionHours);
  }
}

int QVHistorySource::queryMetaFile(int* out) {
  if (out) *out = 0;
  HistFile f(histOpen(metaFilePath.c_str(), "rb"), metaFilePath);
  return f ? QVX_Success : QVX_MetafileNotfound;
}

int QVHistorySource::checkExportLimitReached() {
  return isExportLimitReached() ? QVX_ExportLimitReached : QVX_Success;
}

namespace {
std::string copySuffix(int copy) {
  return copy > 0 ? "." + std::to_string(copy) : std::string();
}
}  // namespace

std::string QVHistorySource::savedHistoryPath(int copy) const {
  return historyFilePath + ".prv" + copySuffix(copy);
}

std::string QVHistorySource::savedMetaPath(int copy) const {
  // "x.hdr" is saved as "x.prvhdr"; a file name shorter than 3 characters gets "prvhdr"
  // added (replacing characters of the directory would save it elsewhere).
  size_t slash = metaFilePath.find_last_of('/');
  size_t nameLength = slash == std::string::npos ? metaFilePath.size() : metaFilePath.size() - slash - 1;
  if (nameLength < 3) return metaFilePath + "prvhdr" + copySuffix(copy);
  return metaFilePath.substr(0, metaFilePath.size() - 3) + "prvhdr" + copySuffix(copy);
}

int QVHistorySource::nextSaveCopy() const {
  for (int copy = 0; copy <= kMaxSavedCopies; ++copy)
    if (!histExists(savedHistoryPath(copy).c_str()) && !histExists(savedMetaPath(copy).c_str())) return copy;
  return -1;
}

// ---------------------------------------------------------------------------------------
// Columns and session
// ---------------------------------------------------------------------------------------
int QVHistorySource::describeColumns() {
  TRC_ENTRY("describeColumns");
  if (colDef) return QVX_Success;
  TRC(TRC_STATE, "Begin export for %s", textOrNull(table));
  colDef = QVNEW(ColumnSchema, "ColumnSchema", static_cast<uint32_t>(format));
  if (!colDef) return fail(QVX_NoMemory, "Unable to Allocate Storage");

  std::string text;
  int status = QVX_Success;
  {
    HistFile metaFile(histOpen(metaFilePath.c_str(), "rb"), metaFilePath);
    if (!metaFile) {
      const int err = errno;
      return fail(QVX_MetafileNotfound, qvFormat("Unable to open Metafile <%s>", metaFilePath.c_str()),
                  {.nativeError = err});
    }
    char chunk[4096];
    for (;;) {
      long n = histRead(metaFile.get(), chunk, sizeof chunk, metaFilePath.c_str());
      if (n < 0) {
        const int err = errno;
        status = fail(QVX_MetafileIOError, "Unable to read history metafile", {.nativeError = err});
        break;
      }
      if (n == 0) break;
      text.append(chunk, static_cast<size_t>(n));
      if (static_cast<long>(text.size()) > kMaxMetafileSize) {
        status = fail(QVX_MetafileFormatError, "Unable to parse history metafile");
        break;
      }
    }
  }
  if (status == QVX_Success && text.empty())
    status = fail(QVX_MetafileIOError, "Unable to read history metafile");
  if (status != QVX_Success) return status;

  std::vector<MetafileColumn> columns;
  MetafileError perr;
  int parsed = parseMetafile(text, &columns, &perr);
  // The columns before a bad entry are described all the same.
  for (const auto& c : columns) {
    if (!c.table.empty() && !table)
      QVDataSource::specifyConnectionParameters(nullptr, nullptr, c.table.c_str());
    int rc =
        colDef->describeProperty(0, c.dsDataType, 0, nullptr, 0, nullptr, 0, nullptr, 0, c.table.c_str(),
                                 static_cast<int16_t>(c.table.size()), c.column.c_str(),
                                 static_cast<int16_t>(c.column.size()), c.length, 0, 0, c.offset, nullptr);
    if (rc != QVX_Success) {
      status = fail(rc, qvFormat("Unable to describe column %s of metafile <%s>", c.column.c_str(),
                                 metaFilePath.c_str()));
      break;
    }
  }
  // The row filter and the trim read 16 bytes of the time column: a shorter one is refused
  // here, once, before any row is read or the file is touched.
  if (status == QVX_Success && parsed == 0 &&
      checkMetafileTimeColumns(*colDef, parms && parms->isGlobalTimestampOption(), &perr) != 0)
    status = fail(QVX_MetafileFormatError,
                  qvFormat("Invalid history metafile <%s>: time column %s is %d bytes long, not %d",
                           metaFilePath.c_str(), perr.column.c_str(), perr.length, kMetafileTimeLength));
  if (status == QVX_Success && parsed != 0) {
    TRC_ERR("Metafile <%s> entry %d: %s", metaFilePath.c_str(), perr.entry + 1, perr.detail.c_str());
    if (perr.invalidType)
      status = fail(QVX_MetafileFormatError,
                    qvFormat("Invalid history metafile dtype:%d, len:%d, col:\"%s\", table:\"%s\"", 0,
                             perr.length, perr.column.c_str(), textOrNull(table)));
    else
      status = fail(QVX_MetafileFormatError, "Unable to parse history metafile");
  }
  writetimeColumn = colDef->getWritetimeColumn();
  samplesColumn = colDef->getSamplesColumn();
  globalTimestampColumn = colDef->getGlobalTimestampColumn();
  if (!object) {
    TRC_ERR("Unable to Resolve Object Name from Metafile \"%s\"", metaFilePath.c_str());
    if (status == QVX_Success) status = QVX_NoObjectResolution;
  }
  return status;
}

int QVHistorySource::startSession(QVDataExporter* sessionExporter, int sessionFormat) {
  TRC_ENTRY("startSession");
  exporter = sessionExporter;
  format = sessionFormat;
  int status = describeColumns();
  if (status != QVX_Success) return status;
  if (readBuffer.empty()) {
    const int32_t length = colDef->getInRowLength();
    if (length <= 0) {
      TRC_ERR("Metafile <%s> describes no row", metaFilePath.c_str());
      return QVX_MetafileFormatError;
    }
    try {
      readBuffer.assign(static_cast<size_t>(length), '\0');
    } catch (const std::bad_alloc&) {
      return QVX_NoMemory;
    }
    status = colDef->bindInputColumns(readBuffer.data());
    if (status != QVX_Success) return status;
  }
  timeFilter = nullptr;
  numFilter = nullptr;
  numFilterLength = 0;
  rowAccepted = roomChecked = false;
  if (parms && parms->isGlobalTimestampOption()) {
    if (globalTimestampColumn) {
      timeFilter = globalTimestampColumn->getInData();
      TRC(TRC_DETAIL, "Filtering on Global_Timestamp");
    }
  } else if (writetimeColumn) {
    timeFilter = writetimeColumn->getInData();
    TRC(TRC_DETAIL, "Filtering on WRITETIME");
    if (samplesColumn) {
      numFilter = samplesColumn->getInData();
      numFilterLength = samplesColumn->getColLen();
      if (numFilterLength != 4) {
        TRC_ERR("Unexpected SAMPLES data length: %d, can't filter on row counter.", numFilterLength);
        colDef->PrintSelf(ColumnSchema::Detail::WithColumns);
        numFilter = nullptr;
        numFilterLength = 0;
      } else {
        TRC(TRC_DETAIL, "Filtering on SAMPLES using length %d", numFilterLength);
      }
    } else {
      TRC(TRC_STATE, "SAMPLES column filtering not available for \"%s\"", textOrNull(object));
    }
  }
  return QVX_Success;
}

int QVHistorySource::open(ColumnSchema** schema) {
  TRC_ENTRY("open");
  if (!TheConfigurationMgr) initConfigurationMgr();
  int status = QVX_Success;
  QVConfigData data;
  bool found = false;
  {
    QVConfigMgrUse mgr;
    // Without the manager the starting point is unknown: starting from the beginning
    // would export every row again.
    if (!mgr) {
      TRC_ERR("Export-status manager unavailable, unable to find the starting point for %s",
              textOrNull(object));
      return QVX_InitializationFailed;
    }
    found = mgr->locateConfigRecord(HISTORYCONFIG2, object ? object.c_str() : "", &status, &data);
  }
  progressRecorded = found;
  if (found) {
    QVConfigType2 t2 = decodeConfigType2(data.bytes, data.length);
    std::memset(startTime, 0, sizeof startTime);
    std::memcpy(startTime, t2.startTime, 16);
    startNum = static_cast<int32_t>(t2.startNum);
    startCount = data.startCount;
  } else {
    if (status != QVX_Success) return status;
    std::memcpy(startTime, "0000000000000000", 17);
    startCount = 0;
  }
  // Each pass over the file finds its own high-water mark from this starting point.
  startSeen = 0;
  std::memset(highTime, 0, sizeof highTime);
  highNum = 0;
  highCount = 0;
  TRC(TRC_STATE, "Starting export at %s, row %u for %s", startTime, static_cast<unsigned>(startNum),
      textOrNull(object));
  if (startCount != 0) TRC(TRC_DETAIL, "%u rows of that point were exported before", startCount);
  if (schema && colDef) *schema = colDef;
  return QVX_Success;
}

int QVHistorySource::openSource() {
  TRC_ENTRY("openSource");
  if (fileLockName.empty()) {
    TRC_ERR("fileLockName not set, unable to call ZPA_LockHistoryFile");
    return QVX_InternalError;
  }
  if (fileLock.acquire(fileLockName) != QVX_Success) return QVX_InternalError;
  // Rows a trim left in its rename target come before the history file's own rows: read
  // without them, the progress would move past them for good.
  int repaired = recoverInterruptedTrim();
  if (repaired != QVX_Success) {
    TRC(TRC_STATE, "Unlocking file access for %s: the rows of %s could not be put back", fileLockName.c_str(),
        renamePath.c_str());
    fileLock.release();
    return repaired;
  }
  historyFile = HistFile(histOpen(historyFilePath.c_str(), "rb"), historyFilePath);
  if (!historyFile) {
    const int err = errno;
    int status = fail(QVX_HistoryFileNotfound,
                      qvFormat("Unable to open history data file <%s>", historyFilePath.c_str()),
                      {.nativeError = err});
    TRC(TRC_STATE, "openHistoryFile returned error status %d", status);
    TRC(TRC_STATE, "Unlocking file access for %s due to open error", fileLockName.c_str());
    fileLock.release();
    return status;
  }
  TRC(TRC_DETAIL, "History Data File \"%s\" opened successfully", historyFilePath.c_str());
  rowsFetched = 0;
  rowsSkipped = 0;
  badRows = 0;
  passFiltered = passLimitStops = 0;
  passEndedAtLimit = false;
  resumeCandidate.reset();
  startOffset = 0;
  historyIdentified = false;
  if (rowLength() > 0) {
    int64_t size = 0;
    historyIdentified = histIdentify(historyFile.get(), &historyIdentity, &size);
    if (historyIdentified) resumeWherePossible(size);
    // An export started at its progress point reads about as many rows as the limit
    // allows: the first block holds them.
    const size_t expected =
        startOffset > 0 ? (static_cast<size_t>(exportLimit()) + 2) * readBuffer.size() : 0;
    if (!rowReader.start(historyFile.get(), historyFilePath.c_str(), readBuffer.size(), startOffset,
                         expected)) {
      // The stream could not be positioned: read from the first row.
      TRC_ERR("Unable to position %s at %lld, errno %d; reading from the first row", historyFilePath.c_str(),
              static_cast<long long>(startOffset), errno);
      startOffset = 0;
      startSeen = 0;
      rowsFetched = rowsSkipped = badRows = 0;
      std::rewind(historyFile.get());
      rowReader.start(historyFile.get(), historyFilePath.c_str(), readBuffer.size(), 0);
    }
  }
  return QVX_Success;
}

int QVHistorySource::fetch() {
  TRC_ENTRY("fetch");
  if (!historyFile || readBuffer.empty()) return QVX_HistoryIOError;
  // The session is about to send its first row: rows the server commits whose progress
  // cannot be saved are sent again by the next export, and again by every export while
  // the history directory stays full. No row is sent without room for the progress.
  if (rowAccepted && !roomChecked) {
    roomChecked = true;
    if (!TheConfigurationMgr) initConfigurationMgr();
    QVConfigMgrUse mgr;
    const int room = mgr ? mgr->checkRoomForSave() : QVX_InitializationFailed;
    if (room != QVX_Success) {
      const int err = errno;
      QVExporterBase& recorder = exporter ? static_cast<QVExporterBase&>(*exporter) : *this;
      return recorder.fail(room, "No room for the export status in the history directory",
                           {.nativeError = err, .apiName = "checkRoomForSave"});
    }
  }
  int readStatus = 0;
  if (const char* row = rowReader.next(&readStatus)) {
    std::memcpy(readBuffer.data(), row, readBuffer.size());
    ++rowsFetched;
    return QVX_Success;
  }
  if (readStatus == 0) {
    if (size_t partial = rowReader.partialBytes())
      TRC(TRC_STATE, "Ignoring partial row of %zu bytes at the end of %s", partial, historyFilePath.c_str());
    // The whole file has been read.
    clearExportLimitReached();
    return QVX_EndOfData;
  }
  int err = errno;
  TRC(TRC_STATE, "History file I/O Error");
  TRC(TRC_STATE, "Error executing %s\n", "readHistoryFile");
  // The error goes to the session's exporter; trim and sync sessions have none, and then
  // it stays on the source.
  QVExporterBase& recorder = exporter ? static_cast<QVExporterBase&>(*exporter) : *this;
  recorder.fail(QVX_HistoryIOError, "History file read error",
                {.nativeError = err, .apiName = "readHistoryFile"});
  TRC(TRC_STATE, "History File I/O Error Code = %d\n", err);
  return QVX_HistoryIOError;
}

int QVHistorySource::filterRecord() {
  const int verdict = QVDataSource::filterRecord();
  rowAccepted = rowAccepted || verdict == QVX_Success;
  ++passFiltered;
  passEndedAtLimit = verdict == QVX_EndOfData;
  if (passEndedAtLimit) ++passLimitStops;
  return verdict;
}

int QVHistorySource::closeSource() {
  TRC_ENTRY("closeSource");
  if (historyFile) noteWhereThePassStopped();
  if (historyFile && !historyFile.close()) {
    // Closing a file that was only read loses nothing; the unlock decides the result.
    TRC(TRC_STATE, "closeHistoryFile returned error status %d", QVX_HistoryCloseError);
    TRC_ERR("Close of %s failed, errno %d", historyFilePath.c_str(), errno);
  }
  return fileLock.release();
}

int QVHistorySource::close(int exportStatus) {
  TRC_ENTRY("close");
  int result = QVX_Success;
  const bool replaceLike = parms && (parms->isReplaceOption() || parms->isGlobalTimestampOption());
  bool trimmed = false;
  bool progressWritten = false;
  if (checkExportLimitReached() != QVX_ExportLimitReached && (exportStatus == QVX_Success || replaceLike)) {
    QVHistoryLockHold trimLock;
    if (fileLockName.empty()) {
      TRC_ERR("fileLockName not set, unable to call ZPA_LockHistoryFile for %s", textOrNull(table));
      result = QVX_InternalError;
    } else {
      result = trimLock.acquire(fileLockName);
    }
    if (result == QVX_Success) {
      // With rename "NO", or when a trim would write every row back, the file stays as it is.
      trimmed = hasRename && !trimKeepsEveryRow();
      if (trimmed) {
        int trim = renameHistoryFile();
        if (trim == QVX_Success) trim = copyHistoryFile();
        if (trim != QVX_Success)
          TRC_ERR("Trim of %s failed with %d; every row is kept", historyFilePath.c_str(), trim);
      }
      result = trimLock.release();
    }
  }
  if (highTime[0] != '\0') {
    if (!object) {
      TRC_ERR("objectName is NULL, unable to replace config records, obj @%p.", static_cast<void*>(this));
    } else if (exportStatus == QVX_Success) {
      if (!TheConfigurationMgr) initConfigurationMgr();
      QVConfigMgrUse mgr;
      // Type 2 without saving, then type 1 with saving: one rewrite carries both.
      QVConfigType2 type2Record;
      type2Record.startNum = static_cast<uint32_t>(highNum);
      std::memcpy(type2Record.startTime, highTime, 16);
      TRC(TRC_DETAIL, "Updating HistConfigRecord2: startTime %s, startNum %u, key %s", type2Record.startTime,
          type2Record.startNum, object.c_str());
      unsigned char data2[kConfigType2Length];
      encodeConfigType2(type2Record, data2);
      int rc = mgr ? mgr->replaceConfigRecord(HISTORYCONFIG2, object, data2, kConfigType2Length,
                                              QVConfigIfMissing::Insert, QVConfigSave::Later,
                                              QVConfigLock::Take, highCount)
                   : QVX_InternalError;
      if (rc != QVX_Success) {
        TRC_ERR("Unable to update type2 export status record, error %d, %s", rc, object.c_str());
      } else {
        char type1Record[kConfigType1Length] = {};
        std::memcpy(type1Record, highTime, 16);
        TRC(TRC_DETAIL, "Updating HistConfigRecord1: startTime %s, key %s", type1Record, object.c_str());
        rc = mgr->replaceConfigRecord(HISTORYCONFIG1, object, type1Record, kConfigType1Length,
                                      QVConfigIfMissing::Insert, QVConfigSave::Now, QVConfigLock::Take);
        if (rc != QVX_Success)
          TRC_ERR("Unable to update type1 export status record, error %d, %s", rc, object.c_str());
        progressWritten = rc == QVX_Success;
      }
      result = rc;
    }
  } else {
    TRC(TRC_STATE, "highTime is NULL, not replacing config records for %s.", textOrNull(object));
  }
  keepOrForgetResumePoint(exportStatus, progressWritten, trimmed);
  TRC(TRC_STATE, "%s - %d rows fetched, %d skipped", historyFilePath.c_str(), rowsFetched, rowsSkipped);
  return result;
}

int QVHistorySource::endSession() {
  TRC_ENTRY("endSession");
  if (colDef && !readBuffer.empty()) colDef->setInputBound(false);
  std::vector<char>().swap(readBuffer);
  rowReader.clear();
  releaseColumnSchema();
  writetimeColumn = samplesColumn = globalTimestampColumn = nullptr;
  timeFilter = nullptr;
  numFilter = nullptr;
  numFilterLength = 0;
  return QVX_Success;
}

int QVHistorySource::dumpFetchBuffer() {
  TRC_ENTRY("dumpFetchBuffer");
  if (readBuffer.empty()) {
    TRC_ERR("Unable to dump fetch buffer contents");
    return QVX_Success;
  }
  TRC1_Dump(&trc_entry_, __LINE__, readBuffer.data(), readBuffer.size(),
            "Fetch buffer, \n\t object: %s, rowsFetched: %u, rowsSkipped: %u", textOrNull(object),
            static_cast<unsigned>(rowsFetched), static_cast<unsigned>(rowsSkipped));
  return QVX_Success;
}
