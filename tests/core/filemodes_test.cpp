// The files the system creates get their own modes whatever the process's umask: the
// trace and the event-log file may be read by the owner's group (operators), the
// registry store and its lock file (database credentials) by the owner alone.
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/qveventlog.h"
#include "core/registry.h"
#include "platform/xsv/xsv.h"
#include "tests/support/capture.h"

namespace {

class FileModes : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/zpamodesXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    // With no umask the mode a file gets is the one the code asks for.
    oldMask = umask(0);
  }
  void TearDown() override {
    umask(oldMask);
    std::filesystem::remove_all(dir);
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string dir;
  mode_t oldMask = 022;
};

}  // namespace

TEST_F(FileModes, CreatedFilesHaveTheirModes) {
  const std::string store = dir + "/registry.conf";
  ScopedEnv storeEnv("ZPA_REGISTRY_FILE", store);
  const struct {
    const char* what;
    std::string path;
    std::function<void(const std::string&)> create;
    mode_t mode;
  } cases[] = {
      {"trace file", dir + "/zpaxport.trc",
       [](const std::string& path) {
         ASSERT_EQ(TRC1_OpenFile(path.c_str()), 0);
         TRC1_OpenFile(nullptr);
       },
       0640},
      {"event-log file", dir + "/events.log",
       [](const std::string& path) {
         ASSERT_EQ(FileEventSink(path).write("Pellam Vantrel", 11, 3, {"summary"}), 0);
       },
       0640},
      {"registry store", store,
       [](const std::string&) {
         Registry key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenic", REGISTRY_CREATE, nullptr);
         ASSERT_TRUE(key.isOpen());
         ASSERT_EQ(key.setValue("ODBCDATASOURCE", "WH", 2), 0);
       },
       0600},
      {"registry lock file", store + ".lock", [](const std::string&) {}, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.create(c.path);
    EXPECT_EQ(modeOf(c.path), c.mode) << std::oct << "mode 0" << modeOf(c.path);
  }
}
