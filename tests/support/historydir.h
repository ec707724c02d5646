// The history directory of a test process. The history layer reads QVUKA_HIST_DIR once
// per process, so every test of a binary that works on history files shares one
// directory: made on first use, exported as QVUKA_HIST_DIR, removed at exit. A fixture
// calls resetTestHistoryDirectory() in SetUp to start from an empty directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/xfile/historyfileops.h"

namespace history_dir_detail {

struct Directory {
  std::string path;
  Directory() {
    char tmpl[] = "/tmp/zpahistXXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
    setenv("QVUKA_HIST_DIR", path.c_str(), 1);
  }
  ~Directory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace history_dir_detail

inline const std::string& testHistoryDirectory() {
  static history_dir_detail::Directory dir;
  return dir.path;
}

// Empties the directory (keeping it) and checks that the history layer uses it: a test
// that read QVUKA_HIST_DIR before the first fixture set it would leave it elsewhere.
inline void resetTestHistoryDirectory() {
  const std::string& dir = testHistoryDirectory();
  ASSERT_FALSE(dir.empty()) << "no temporary history directory";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    std::filesystem::remove_all(entry.path(), error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_EQ(std::string(histDirectory()), dir)
      << "QVUKA_HIST_DIR was read in this process before the test history directory was set";
}
