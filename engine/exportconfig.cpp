// The export-status file manager (see exportconfig.h).
#include "exportconfig.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "historyfileops.h"
#include "xsv.h"

TRC_UNIT("exportconfig", "1.1");

namespace {
constexpr const char* kConfigFileName = "zpaexp.cfg";
// Larger files are not export-status files; refuse them before reading them whole.
constexpr long kMaxConfigFileSize = 64L * 1024 * 1024;

std::string defaultConfigPath() {
  const std::string& dir = histDirectory();
  if (dir.empty()) return kConfigFileName;
  return dir + '/' + kConfigFileName;
}

// Keys are stored cut to 67 characters, so a longer key names the record of its first 67.
bool sameKey(const QVConfigRecord& r, int type, const char* key) {
  return r.type == static_cast<uint32_t>(type) && std::strncmp(r.key, key, kConfigKeySize - 1) == 0;
}

QVConfigRecord makeRecord(int type, const char* key, const void* data, int length) {
  QVConfigRecord r;
  r.type = static_cast<uint32_t>(type);
  std::strncpy(r.key, key, kConfigKeySize - 1);
  int n = std::min(length, kConfigDataSize);
  r.dataLength = static_cast<uint32_t>(n);
  std::memcpy(r.data, data, static_cast<size_t>(n));
  return r;
}

// The 16-character start time of a record's data, NUL-terminated.
void startTimeOf(const QVConfigRecord& r, char out[17]) {
  std::memset(out, 0, 17);
  if (r.type == HISTORYCONFIG1) {
    std::memcpy(out, r.data, std::min<size_t>(16, r.dataLength));
  } else {
    QVConfigType2 t2 = decodeConfigType2(r.data, static_cast<int>(r.dataLength));
    std::memcpy(out, t2.startTime, 16);
  }
  out[strnlen(out, 16)] = '\0';
}

std::atomic<unsigned> tempCounter{0};
}  // namespace

QVExporterConfiguration::QVExporterConfiguration() : QVExporterConfiguration(defaultConfigPath()) {}

QVExporterConfiguration::QVExporterConfiguration(const std::string& filePath)
    : path(filePath), lockPath(filePath + ".lock") {
  TRC_ENTRY("QVExporterConfiguration");
  TRC(TRC_STATE, "Using configuration file:\"%s\".", path.c_str());
  std::lock_guard<QVLock> g(lock);
  initStatus = initConfigCacheLocked();
}

QVExporterConfiguration::~QVExporterConfiguration() {
  if (fileLockFd >= 0) ::close(fileLockFd);
}

bool QVExporterConfiguration::lockFile() {
  TRC_ENTRY("lockFile");
  if (fileLockDepth++ > 0) return true;
  fileLockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fileLockFd < 0) {
    TRC_ERR("Unable to open lock file %s, errno %d; continuing without it", lockPath.c_str(), errno);
    return false;
  }
  while (::flock(fileLockFd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    TRC_ERR("Unable to lock %s, errno %d; continuing without it", lockPath.c_str(), errno);
    ::close(fileLockFd);
    fileLockFd = -1;
    return false;
  }
  return true;
}

void QVExporterConfiguration::unlockFile() {
  if (fileLockDepth == 0 || --fileLockDepth > 0) return;
  if (fileLockFd >= 0) {
    ::flock(fileLockFd, LOCK_UN);
    ::close(fileLockFd);
    fileLockFd = -1;
  }
}

int QVExporterConfiguration::initConfigCache() {
  std::lock_guard<QVLock> g(lock);
  return initConfigCacheLocked();
}

int QVExporterConfiguration::initConfigCacheLocked() {
  TRC_ENTRY("initConfigCache");
  int status = 0;
  lockFile();
  FILE* f = histOpen(path.c_str(), "rb");
  if (!f) {
    if (errno == ENOENT) {
      TRC(TRC_STATE, "Config file not present, creating one now.");
      status = saveConfigFile(std::vector<QVConfigRecord>());
    } else {
      TRC_ERR("Unable to open Configuration File %s, errno %d; leaving it alone", path.c_str(), errno);
      status = QVX_ConfigFileOpenError;
    }
  } else {
    histClose(f, path.c_str());
  }
  if (status == 0) status = loadConfiguration();
  if (status == 0) status = reconcileConfiguration();
  unlockFile();
  return status;
}

int QVExporterConfiguration::readConfigFile(std::vector<QVConfigRecord>& out, bool* missing) {
  TRC_ENTRY("readConfigFile");
  *missing = false;
  HistFile f(histOpen(path.c_str(), "rb"), path);
  if (!f) {
    *missing = errno == ENOENT;
    TRC_ERR("Unable to open Configuration File %s, errno %d", path.c_str(), errno);
    return QVX_ConfigFileOpenError;
  }
  std::string bytes;
  char chunk[8192];
  for (;;) {
    long n = histRead(f.get(), chunk, sizeof chunk, path.c_str());
    if (n < 0) {
      TRC_ERR("Error %d reading config file %s!", errno, path.c_str());
      return QVX_ConfigFileIOError;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    if (static_cast<long>(bytes.size()) > kMaxConfigFileSize) {
      TRC_ERR("Config file %s is larger than %ld bytes, not loaded", path.c_str(), kMaxConfigFileSize);
      return QVX_ConfigFileIOError;
    }
  }
  f.close();
  QVConfigImage image = parseConfigImage(bytes);
  if (!image.headerPresent) {
    // Shorter than a header: it holds no record, so it is taken as empty and the next
    // save writes it whole (refusing it would block every later save).
    TRC_ERR("Config file %s has no complete header (%zu bytes), taken as empty", path.c_str(),
            bytes.size());
    return 0;
  }
  for (const auto& e : image.entries) {
    if (e.error) {
      TRC_ERR("Skipping bad config record at offset %ld of %s: %s", e.offset, path.c_str(), e.error);
      continue;
    }
    TRC(TRC_DETAIL, "Found record length of %d for read.", kConfigRecordSize - 4);
    const QVConfigRecord& r = e.record;
    if (r.key[0] == '\0' || r.dataLength == 0) continue;
    bool dup = std::any_of(out.begin(), out.end(), [&](const QVConfigRecord& o) {
      return sameKey(o, static_cast<int>(r.type), r.key);
    });
    if (dup) {
      TRC(TRC_STATE, "Duplicate key %s, type %d found, ignoring save request", r.key, r.type);
      continue;
    }
    out.push_back(r);
  }
  if (!image.trailer.empty())
    TRC_ERR("Dropping trailing fragment of %s: %s", path.c_str(), image.trailer.c_str());
  return 0;
}

int QVExporterConfiguration::loadConfiguration() {
  TRC_ENTRY("loadConfiguration");
  std::vector<QVConfigRecord> loaded;
  bool missing = false;
  int status;
  try {
    status = readConfigFile(loaded, &missing);
  } catch (const std::bad_alloc&) {
    TRC_ERR("Unable to allocate read buffer!");
    return QVX_NoMemory;
  }
  if (status != 0) return status;
  if (TRC_ON(TRC_DETAIL))
    for (const auto& r : loaded) printConfigRecord(&r);
  // The records read are the file's, not changes of this process.
  list = std::move(loaded);
  // Changes made while the file could not be loaded stay in force until they are saved.
  try {
    for (const auto& c : pending) {
      int at = indexOf(static_cast<int>(c.record.type), c.record.key);
      if (at >= 0) list.erase(list.begin() + at);
      if (!c.remove) list.push_back(c.record);
    }
  } catch (const std::bad_alloc&) {
    return QVX_NoMemory;
  }
  return 0;
}

int QVExporterConfiguration::deleteConfigFile() { return 0; }

int QVExporterConfiguration::saveConfigFile(const std::vector<QVConfigRecord>& records) {
  TRC_ENTRY("saveConfigFile");
  std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." +
                     std::to_string(tempCounter.fetch_add(1));
  HistFile f(histCreateExclusive(temp.c_str()), temp);
  if (!f) {
    TRC_ERR("Unable to open Configuration File %s (errno %d)", temp.c_str(), errno);
    return QVX_ConfigFileOpenError;
  }
  auto fail = [&](int status) {
    f.close();
    histRemove(temp.c_str());
    return status;
  };
  unsigned char header[kConfigHeaderSize];
  encodeConfigHeader(static_cast<uint32_t>(records.size()), header);
  if (!histWrite(f.get(), header, sizeof header, temp.c_str())) {
    TRC_ERR("Error %d writing config header record, file %s!", errno, path.c_str());
    return fail(QVX_ConfigFileIOError);
  }
  for (const auto& r : records) {
    unsigned char image[kConfigRecordSize];
    encodeConfigRecord(r, image);
    TRC(TRC_DETAIL, "Using record length of %d for %s", kConfigRecordSize, r.key);
    if (!histWrite(f.get(), image, sizeof image, temp.c_str())) {
      TRC_ERR("Error %d writing config record %s, file %s!", errno, r.key, path.c_str());
      return fail(QVX_ConfigFileIOError);
    }
  }
  struct stat old;
  if (::stat(path.c_str(), &old) == 0) histChmod(f.get(), old.st_mode & 07777, temp.c_str());
  if (!histFlushSync(f.get(), temp.c_str())) {
    TRC_ERR("Error %d flushing config file %s!", errno, temp.c_str());
    return fail(QVX_ConfigFileIOError);
  }
  if (!f.close()) {
    TRC_ERR("Error %d closing config file %s!", errno, temp.c_str());
    histRemove(temp.c_str());
    return QVX_ConfigFileIOError;
  }
  if (histRename(temp.c_str(), path.c_str()) != 0) {
    TRC_ERR("Error %d renaming %s to %s!", errno, temp.c_str(), path.c_str());
    histRemove(temp.c_str());
    return QVX_ConfigFileIOError;
  }
  histSyncDirectory(path.c_str());
  return 0;
}

int QVExporterConfiguration::saveConfiguration() {
  TRC_ENTRY("saveConfiguration");
  int status = deleteConfigFile();
  if (status != 0) return status;
  lockFile();
  try {
    // Merge with what other processes saved meanwhile: the file as it is now, with this
    // process's changes since its last save applied on top in their order.
    std::vector<QVConfigRecord> merged;
    bool missing = false;
    status = readConfigFile(merged, &missing);
    if (status != 0 && missing) {
      merged = list;  // the file vanished: the list in memory is the truth
      status = 0;
    } else if (status == 0) {
      for (const auto& c : pending) {
        merged.erase(std::remove_if(merged.begin(), merged.end(),
                                    [&](const QVConfigRecord& r) {
                                      return sameKey(r, static_cast<int>(c.record.type), c.record.key);
                                    }),
                     merged.end());
        if (!c.remove) merged.push_back(c.record);
      }
    }
    if (status == 0) status = saveConfigFile(merged);
    if (status == 0) {
      list = std::move(merged);
      pending.clear();
      browseCursor = -1;
    }
  } catch (const std::bad_alloc&) {
    status = QVX_NoMemory;
  }
  unlockFile();
  return status;
}

bool QVExporterConfiguration::validInput(int type, const char* key, const void* data, int length) {
  TRC_ENTRY("validInput");
  if (!key || !*key) {
    TRC_ERR("Input key is invalid, ignoring save request, type %d", type);
    return false;
  }
  if (!data || length <= 0) {
    TRC_ERR("Input data is invalid, ignoring save request, key %s, type %d", key, type);
    return false;
  }
  return true;
}

int QVExporterConfiguration::indexOf(int type, const char* key) const {
  for (size_t i = 0; i < list.size(); ++i)
    if (sameKey(list[i], type, key)) return static_cast<int>(i);
  return -1;
}

void QVExporterConfiguration::appendRecord(int type, const char* key, const void* data, int length) {
  TRC_ENTRY("appendRecord");
  list.push_back(makeRecord(type, key, data, length));
  if (TRC_ON(TRC_DETAIL)) printConfigRecord(&list.back());
}

int QVExporterConfiguration::saveConfigRecord(int type, const char* key, const void* data,
                                              int length, int lockHeld) {
  TRC_ENTRY("saveConfigRecord");
  std::unique_lock<QVLock> g(lock, std::defer_lock);
  if (!lockHeld) g.lock();
  if (!validInput(type, key, data, length)) return 0;
  if (indexOf(type, key) >= 0) {
    TRC(TRC_STATE, "Duplicate key %s, type %d found, ignoring save request", key, type);
    return 0;
  }
  try {
    pending.reserve(pending.size() + 1);
    appendRecord(type, key, data, length);
    pending.push_back({false, list.back()});
  } catch (const std::bad_alloc&) {
    TRC_ERR("Unable to allocate new config record for %s", key);
    return QVX_NoMemory;
  }
  return 0;
}

int QVExporterConfiguration::insertConfigRecord(int type, const char* key, const void* data,
                                                int length, int lockHeld) {
  std::unique_lock<QVLock> g(lock, std::defer_lock);
  if (!lockHeld) g.lock();
  return saveConfigRecord(type, key, data, length, 1);
}

int QVExporterConfiguration::replaceConfigRecord(int type, const char* key, const void* data,
                                                 int length, int insertIfMissing, int saveNow,
                                                 int lockHeld) {
  TRC_ENTRY("replaceConfigRecord");
  std::unique_lock<QVLock> g(lock, std::defer_lock);
  if (!lockHeld) g.lock();
  if (!key || !*key) return insertConfigRecord(type, key, data, length, 1);
  int at = indexOf(type, key);
  if (at < 0 && !insertIfMissing) return QVX_ConfigRecordNotFound;
  if (!validInput(type, key, data, length)) return 0;
  try {
    pending.reserve(pending.size() + 1);
    QVConfigRecord fresh = makeRecord(type, key, data, length);
    if (at >= 0) list.erase(list.begin() + at);
    list.push_back(fresh);
    pending.push_back({false, fresh});
    if (TRC_ON(TRC_DETAIL)) printConfigRecord(&list.back());
  } catch (const std::bad_alloc&) {
    return QVX_NoMemory;
  }
  browseCursor = -1;
  if (saveNow) return saveConfiguration();
  return 0;
}

bool QVExporterConfiguration::locateConfigRecord(int type, const char* key, int* status,
                                                 QVConfigData* out) {
  TRC_ENTRY("locateConfigRecord");
  std::lock_guard<QVLock> g(lock);
  if (initStatus != 0) initStatus = initConfigCacheLocked();
  if (status) *status = initStatus;
  if (initStatus != 0) {
    TRC_ERR("Configuration cache initialization error, status %d!", initStatus);
    return false;
  }
  if (!key) return false;
  int at = indexOf(type, key);
  if (at < 0) return false;
  if (out) {
    *out = QVConfigData{};
    out->length = static_cast<int>(list[at].dataLength);
    std::memcpy(out->bytes, list[at].data, list[at].dataLength);
  }
  return true;
}

void QVExporterConfiguration::printConfigRecord(const QVConfigRecord* r) {
  TRC_ENTRY("printConfigRecord");
  if (!r) {
    TRC_ERR("Input ConfigRec is NULL");
    return;
  }
  TRC_ERR("Config Record: type=%u, length=%d, key=\"%.67s\", subreclen=%u", r->type,
          kConfigRecordSize, r->key, r->dataLength);
  char startTime[17];
  startTimeOf(*r, startTime);
  if (r->type == HISTORYCONFIG1)
    TRC_ERR("Config1 Record: startTime=\"%s\"", startTime);
  else if (r->type == HISTORYCONFIG2)
    TRC_ERR("Config2 Record: startTime=\"%s\", startNum=%u", startTime,
            decodeConfigType2(r->data, static_cast<int>(r->dataLength)).startNum);
}

int QVExporterConfiguration::reconcileCreate(int type, const QVConfigRecord& from,
                                             const char* startTime, uint32_t startNum) {
  if (type == HISTORYCONFIG1) {
    char data[kConfigType1Length] = {};
    std::memcpy(data, startTime, strnlen(startTime, 16));
    return replaceConfigRecord(HISTORYCONFIG1, from.key, data, kConfigType1Length, 1, 0, 1);
  }
  QVConfigType2 t2;
  t2.startNum = startNum;
  std::memcpy(t2.startTime, startTime, strnlen(startTime, 16));
  unsigned char data[kConfigType2Length];
  encodeConfigType2(t2, data);
  return replaceConfigRecord(HISTORYCONFIG2, from.key, data, kConfigType2Length, 1, 0, 1);
}

int QVExporterConfiguration::reconcileConfiguration() {
  TRC_ENTRY("reconcileConfiguration");
  if (list.empty()) {
    TRC(TRC_STATE, "No config records to process");
    return 0;
  }
  std::vector<QVConfigRecord> type1, type2;
  try {
    for (const auto& r : list) {
      if (r.type == HISTORYCONFIG1)
        type1.push_back(r);
      else if (r.type == HISTORYCONFIG2)
        type2.push_back(r);
      else
        TRC(TRC_STATE, "Unknown config record type %u", r.type);
    }
  } catch (const std::bad_alloc&) {
    TRC_ERR("Unable to allocate memory for HISTORYCONFIG1 array.");
    return QVX_NoMemory;
  }
  TRC(TRC_STATE, "configRecordCount %zu, num type1 %zu, num type2 %zu", list.size(), type1.size(),
      type2.size());
  auto byKey = [](const QVConfigRecord& a, const QVConfigRecord& b) {
    return std::strncmp(a.key, b.key, kConfigKeySize) < 0;
  };
  std::sort(type1.begin(), type1.end(), byKey);
  std::sort(type2.begin(), type2.end(), byKey);
  TRC(TRC_STATE, "Total entries: HISTORYCONFIG1=%zu, HISTORYCONFIG2=%zu", type1.size(), type2.size());

  int status = 0;
  size_t i1 = 0, i2 = 0;
  for (;;) {
    const QVConfigRecord* r1 = i1 < type1.size() ? &type1[i1] : nullptr;
    const QVConfigRecord* r2 = i2 < type2.size() ? &type2[i2] : nullptr;
    if (!r1 && !r2) {
      TRC(TRC_STATE, "Both input parms are NULL, returning EOD");
      break;
    }
    char t1[17] = {}, t2[17] = {};
    if (r1) startTimeOf(*r1, t1);
    if (r2) startTimeOf(*r2, t2);
    uint32_t num2 = r2 ? decodeConfigType2(r2->data, static_cast<int>(r2->dataLength)).startNum : 0;
    if (r1) TRC(TRC_STATE, "Config Record1: type=%u, key=\"%s\", Config1 startTime=\"%s\"", r1->type, r1->key, t1);
    if (r2)
      TRC(TRC_STATE, "Config Record2: type=%u, key=\"%s\", Config2 startTime=\"%s\", startNum=%u", r2->type,
          r2->key, t2, num2);
    int cmp = !r1 ? 1 : !r2 ? -1 : std::strncmp(r1->key, r2->key, kConfigKeySize);
    int rc = 0;
    if (cmp > 0) {
      TRC(TRC_STATE, "Creating new HISTORYCONFIG1 record for %s, timestamp %s", r2->key, t2);
      rc = reconcileCreate(HISTORYCONFIG1, *r2, t2, 0);
      changed = true;
      ++i2;
    } else if (cmp < 0) {
      TRC(TRC_STATE, "Creating new HISTORYCONFIG2 record for %s, timestamp %s", r1->key, t1);
      rc = reconcileCreate(HISTORYCONFIG2, *r1, t1, 0);
      changed = true;
      ++i1;
    } else {
      int tc = std::strncmp(t1, t2, 16);
      if (tc > 0) {
        TRC(TRC_STATE, "Replacing older HISTORYCONFIG2 record with newer HISTORYCONFIG1 for %s, timestamp %s",
            r1->key, t1);
        rc = reconcileCreate(HISTORYCONFIG2, *r1, t1, 0);
        changed = true;
      } else if (tc < 0) {
        TRC(TRC_STATE, "Replacing older HISTORYCONFIG1 record with newer HISTORYCONFIG2 for %s, timestamp %s",
            r2->key, t2);
        rc = reconcileCreate(HISTORYCONFIG1, *r2, t2, 0);
        changed = true;
      }
      ++i1;
      ++i2;
    }
    if (rc != 0) {
      status = QVX_InternalError;
      break;
    }
  }
  // Changes already made are saved even when the walk failed.
  if (changed) {
    int rc = saveConfiguration();
    if (rc != 0) TRC_ERR("saveConfiguration returned error %d, config file may not be correct.", rc);
    changed = false;
  }
  return status;
}

int QVExporterConfiguration::addConfigRecord(int type, const char* key, const void* data, int length) {
  return insertConfigRecord(type, key, data, length, 0);
}

int QVExporterConfiguration::deleteConfigRecord(int type, const char* key) {
  std::lock_guard<QVLock> g(lock);
  if (!key) return QVX_ConfigRecordNotFound;
  int at = indexOf(type, key);
  if (at < 0) return QVX_ConfigRecordNotFound;
  try {
    pending.push_back({true, list[at]});
  } catch (const std::bad_alloc&) {
    return QVX_NoMemory;
  }
  list.erase(list.begin() + at);
  browseCursor = -1;
  return 0;
}

void QVExporterConfiguration::resetConfigBrowse() {
  std::lock_guard<QVLock> g(lock);
  browseCursor = -1;
}

int QVExporterConfiguration::deleteCurrentConfigRecord() {
  std::lock_guard<QVLock> g(lock);
  if (browseCursor >= 0 && browseCursor < static_cast<int>(list.size())) {
    try {
      pending.push_back({true, list[browseCursor]});
    } catch (const std::bad_alloc&) {
      return QVX_NoMemory;
    }
    list.erase(list.begin() + browseCursor);
  }
  browseCursor = -1;
  return 0;
}

int QVExporterConfiguration::removeConfigRecord() { return 0; }

std::vector<QVConfigRecord> QVExporterConfiguration::records() const {
  std::lock_guard<QVLock> g(const_cast<QVLock&>(lock));
  return list;
}

int QVExporterConfiguration::getRecordCount() const {
  std::lock_guard<QVLock> g(const_cast<QVLock&>(lock));
  return static_cast<int>(list.size());
}

// ---------------------------------------------------------------------------------------
// The process-wide manager
// ---------------------------------------------------------------------------------------
QVExporterConfiguration* TheConfigurationMgr = nullptr;

namespace {
// Guards TheConfigurationMgr: users hold it shared, creation and termination exclusive.
// Never destroyed, so late users at process exit do not meet a destroyed mutex.
std::shared_mutex& mgrMutex() {
  static auto* m = new std::shared_mutex;
  return *m;
}
}  // namespace

int initConfigurationMgr() {
  TRC_ENTRY("initConfigurationMgr");
  std::unique_lock<std::shared_mutex> g(mgrMutex());
  if (TheConfigurationMgr) return TheConfigurationMgr->getInitStatus();
  QVExporterConfiguration* mgr = nullptr;
  try {
    mgr = QVNEW(QVExporterConfiguration, "QVExporterConfiguration");
  } catch (const std::bad_alloc&) {
    mgr = nullptr;
  }
  if (!mgr) {
    TRC_ERR("Unable to allocate QVExporterConfiguration object!");
    return QVX_NoMemory;
  }
  TheConfigurationMgr = mgr;
  return mgr->getInitStatus();
}

int termConfigurationMgr() {
  std::unique_lock<std::shared_mutex> g(mgrMutex());
  delete TheConfigurationMgr;
  TheConfigurationMgr = nullptr;
  return 0;
}

QVConfigMgrUse::QVConfigMgrUse() : hold(mgrMutex()), mgr(TheConfigurationMgr) {}
