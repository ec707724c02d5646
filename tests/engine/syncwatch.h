// Watches the fsyncs of the history road's file seam: which file (device and inode) was
// synced, how large it was then, and whether it was a directory; or makes them fail.
#pragma once

#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/xfile/historyfileops.h"

class SyncWatch {
 public:
  struct Sync {
    dev_t device;
    ino_t inode;
    off_t size;
    bool directory;
  };

  // failFiles: a sync of a regular file fails with EIO (directories still sync).
  explicit SyncWatch(bool failFiles = false) {
    histSetSyncFunction([this, failFiles](int fd, const char*) {
      struct stat st;
      if (::fstat(fd, &st) != 0) return -1;
      const bool directory = S_ISDIR(st.st_mode);
      {
        std::lock_guard<std::mutex> g(mutex_);
        syncs_.push_back({st.st_dev, st.st_ino, st.st_size, directory});
      }
      if (failFiles && !directory) {
        errno = EIO;
        return -1;
      }
      return ::fsync(fd);
    });
  }
  ~SyncWatch() { histSetSyncFunction({}); }
  SyncWatch(const SyncWatch&) = delete;
  SyncWatch& operator=(const SyncWatch&) = delete;

  std::vector<Sync> syncs() const {
    std::lock_guard<std::mutex> g(mutex_);
    return syncs_;
  }
  // The index of the last sync of the file now at `path` with its present size, or -1.
  int lastSyncOf(const char* path) const {
    struct stat st;
    if (::stat(path, &st) != 0) return -1;
    std::vector<Sync> all = syncs();
    for (int i = static_cast<int>(all.size()) - 1; i >= 0; --i)
      if (all[i].device == st.st_dev && all[i].inode == st.st_ino && all[i].size == st.st_size) return i;
    return -1;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sync> syncs_;
};
