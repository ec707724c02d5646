// Test helpers: temporary directories, made under /tmp and removed with all they hold.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

// Removes a file or a directory tree; true when nothing is left at `path`.
inline bool removeTree(const std::string& path) {
  if (path.empty()) return true;
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return !error && !std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// A fresh directory "/tmp/<prefix>XXXXXX" for the life of the object. When it cannot be
// made the test fails and the path is empty.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zpa") {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    if (const char* made = mkdtemp(pattern.data()))
      path_ = made;
    else
      ADD_FAILURE() << "mkdtemp " << pattern << " failed";
  }
  ~TempDir() { removeTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
