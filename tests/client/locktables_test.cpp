// A process that loads both shared libraries keeps two separate history-lock tables:
// each library's exports bind to the library's own hidden lock functions.
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <future>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/bounded.h"

using namespace std::chrono_literals;

namespace {
using LockFn = int (*)(int, const char*, int*);

struct Library {
  void* handle = nullptr;
  LockFn lock = nullptr;
  LockFn unlock = nullptr;
};

// The build directory: ZPA_BINARY_DIR, else the parent of this test program's directory
// (test programs are built into <build>/tests/).
std::string binaryDir() {
  if (const char* bin = std::getenv("ZPA_BINARY_DIR")) return bin;
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./tests/x");
  path = path.substr(0, path.find_last_of('/'));
  return path.substr(0, path.find_last_of('/'));
}

Library load(const char* name) {
  std::string path = binaryDir() + "/lib/" + name;
  Library lib;
  lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(lib.handle, nullptr) << path << ": " << dlerror();
  if (!lib.handle) return lib;
  lib.lock = reinterpret_cast<LockFn>(dlsym(lib.handle, "ZPA_LockHistoryFile"));
  lib.unlock = reinterpret_cast<LockFn>(dlsym(lib.handle, "ZPA_UnlockHistoryFile"));
  EXPECT_NE(lib.lock, nullptr) << name;
  EXPECT_NE(lib.unlock, nullptr) << name;
  return lib;
}
}  // namespace

TEST(LockTables, EachLibraryKeepsItsOwnTable) {
  Library client = load("libzpaxcl1.so");
  Library server = load("libzpaxsro1.so");
  ASSERT_TRUE(client.lock && client.unlock && server.lock && server.unlock);
  EXPECT_NE(reinterpret_cast<void*>(client.lock), reinterpret_cast<void*>(server.lock));
  // The table and the functions behind the exports stay inside each library.
  for (void* handle : {client.handle, server.handle})
    for (const char* hidden :
         {"TheFileAccessMgr", "_Z18zpaLockHistoryFileiPKcPi", "_Z20zpaUnlockHistoryFileiPKcPi"})
      EXPECT_EQ(dlsym(handle, hidden), nullptr) << hidden;

  int out = -1;
  ASSERT_EQ(client.lock(0, "shared_hist", &out), 0);
  EXPECT_EQ(out, 0);
  // The server's table never saw the name.
  EXPECT_EQ(server.unlock(0, "shared_hist", &out), 4);
  // Locking it there does not wait for the client's holder.
  auto serverLock = startThread([&] {
    int o = -1;
    return server.lock(0, "shared_hist", &o);
  });
  if (serverLock.wait_for(kPatience) != std::future_status::ready) {
    client.unlock(0, "shared_hist", &out);  // release the waiter before failing
    FAIL() << "the server library waited on the client library's lock";
  }
  EXPECT_EQ(serverLock.get(), 0);
  EXPECT_EQ(server.unlock(0, "shared_hist", &out), 0);
  EXPECT_EQ(client.unlock(0, "shared_hist", &out), 0);
  EXPECT_EQ(client.unlock(0, "shared_hist", &out), 4);
}

TEST(LockTables, EachLibraryExcludesItsOwnThreads) {
  for (const char* name : {"libzpaxcl1.so", "libzpaxsro1.so"}) {
    SCOPED_TRACE(name);
    Library lib = load(name);
    ASSERT_TRUE(lib.lock && lib.unlock);
    int out = -1;
    ASSERT_EQ(lib.lock(0, "hist_excl", &out), 0);
    auto second = startThread([&] {
      int o = -1;
      return lib.lock(0, "hist_excl", &o);
    });
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(lib.unlock(0, "hist_excl", &out), 0);
    ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready) << "the unlock did not wake the waiter";
    EXPECT_EQ(second.get(), 0);
    EXPECT_EQ(lib.unlock(0, "hist_excl", &out), 0);
    EXPECT_EQ(lib.lock(1, "hist_excl", &out), 1);
    EXPECT_EQ(lib.lock(0, nullptr, nullptr), 1);
  }
}
