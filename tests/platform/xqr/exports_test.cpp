// libxqr.so is a shared library of its own that exports exactly its C interface: every
// product library and agent of a process links the one copy, and nothing of the runtime's
// C++ inside leaks out to clash with another library's.
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::string commandOutput(const std::string& command, int* exitCode) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    *exitCode = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  *exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Defined dynamic symbols (name -> nm type letter), version definitions left out.
std::multiset<std::pair<std::string, char>> definedSymbols(const std::string& library) {
  int exitCode = -1;
  std::string out = commandOutput("nm -D --defined-only '" + library + "' 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 0) << out;
  std::multiset<std::pair<std::string, char>> symbols;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) {
      ADD_FAILURE() << "unexpected nm line: " << line;
      continue;
    }
    if (type == "A") continue;
    symbols.insert({name.substr(0, name.find('@')), type[0]});
  }
  return symbols;
}

const std::set<std::string> kCInterface = {
    // addresses and identifiers
    "socket__valid_families", "socket__valid_family", "socket__family_from_name", "socket__from_name",
    "socket__to_numeric_name", "socket__inq_port", "socket__set_port", "uuid__decode", "uuid__encode",
    "uuid__equal", "uuid__nil",
    // server and client calls
    "rpc__use_family_wk", "rpc__use_family", "rpc__register_mgr", "rpc__listen", "rpc__shutdown",
    "rpc__inq_binding", "rpc__inq_listening", "rpc__inq_listening_on", "rpc__bind", "rpc__connect",
    "rpc__free_handle", "rpc__sar", "rpc__malloc", "rpc__free",
    // data representation and conversion, and the foreign-sender test hook
    "XQRR1_InitData", "XQRR1_StaticData", "XQRR1_LocalDrep", "XQRR1_ConvertArray", "XQRR1_SarWithDrep",
    // location broker
    "lb__register", "lb__lookup_object", "lb__unregister", "lb__serve"};

TEST(XqrExports, LibraryExportsExactlyItsCInterface) {
  const std::string lib = XQR_LIBRARY_PATH;
  std::set<std::string> names;
  for (const auto& [name, type] : definedSymbols(lib)) {
    EXPECT_TRUE(kCInterface.count(name)) << lib << " exports " << name << " (" << type << ")";
    EXPECT_NE(name.rfind("_Z", 0), 0u) << "a C++ symbol leaks: " << name;
    names.insert(name);
  }
  EXPECT_EQ(names, kCInterface) << "every C entry point is exported";
}

TEST(XqrExports, IsASharedObjectThatThisProcessLinksDynamically) {
  int exitCode = -1;
  std::string header = commandOutput("readelf -h '" XQR_LIBRARY_PATH "' 2>&1", &exitCode);
  ASSERT_EQ(exitCode, 0) << header;
  EXPECT_NE(header.find("DYN (Shared object file)"), std::string::npos) << header;

  // The test binary carries no copy of the runtime: it needs libxqr.so and defines none
  // of the runtime's entry points itself.
  std::string self = commandOutput("readelf -d /proc/" + std::to_string(::getpid()) + "/exe", &exitCode);
  ASSERT_EQ(exitCode, 0) << self;
  EXPECT_NE(self.find("Shared library: [libxqr.so]"), std::string::npos) << self;
  std::string own = commandOutput(
      "nm --defined-only /proc/" + std::to_string(::getpid()) + "/exe 2>&1 | grep -c ' T rpc__listen$'",
      &exitCode);
  EXPECT_EQ(own, "0\n");
}

// Both product libraries link the one runtime of the process (so that an interface the
// client library registers is served by the listener its agent runs), and find it beside
// them through their own run path (a run path is not inherited from the program that loads
// the library).
TEST(XqrExports, ProductLibrariesShareTheOneRuntimeBesideThem) {
  std::string dir = XQR_LIBRARY_PATH;
  dir.resize(dir.rfind('/'));
  for (const char* name : {"libzpaxsro1.so", "libzpaxcl1.so"}) {
    const std::string lib = dir + "/" + name;
    ASSERT_EQ(::access(lib.c_str(), R_OK), 0) << lib;
    int exitCode = -1;
    std::string dyn = commandOutput("readelf -d '" + lib + "' 2>&1", &exitCode);
    ASSERT_EQ(exitCode, 0) << dyn;
    EXPECT_NE(dyn.find("Shared library: [libxqr.so]"), std::string::npos)
        << name << " does not link libxqr.so:\n"
        << dyn;
    EXPECT_NE(dyn.find("Library runpath: [$ORIGIN]"), std::string::npos)
        << name << " does not find its neighbours through $ORIGIN alone:\n"
        << dyn;
  }
}

}  // namespace
