// The deliverables' dynamic linkage: each shared library exports only its entry points,
// and the launcher needs libzpaxsro1.so through the $ORIGIN run path alone.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher/run_process.h"

namespace {

// The type is the letter nm prints for the symbol, such as T for a global function in the text
// section.
struct ExportedSymbol {
  std::string name;
  char type;
};

// Defined dynamic symbols of a shared object, without version definitions.
std::vector<ExportedSymbol> exportedSymbols(const std::string& library) {
  // Starting at -1 matters because commandOutput returns without setting the code when popen
  // fails, and the check below then fails instead of passing on an empty list.
  int exitCode = -1;
  std::string out = commandOutput("nm -D --defined-only '" + library + "' 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 0) << out;
  std::vector<ExportedSymbol> symbols;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A defined symbol has an address, a type and a name. Error text merged in by 2>&1 may not fit
    // that shape and is then reported, not silently dropped.
    if (!(fields >> address >> type >> name)) {
      ADD_FAILURE() << "unexpected nm line: " << line;
      continue;
    }
    if (type == "A") continue;  // a version definition, not a symbol
    // Cuts a version suffix, so NAME@@VERSION becomes NAME. Without an @, find gives npos and
    // substr keeps the whole name.
    name = name.substr(0, name.find('@'));
    symbols.push_back({name, type[0]});
  }
  return symbols;
}

// Finds extra symbols only: a missing entry point, or an empty list, passes here. The callers
// close that gap by comparing the set of functions for equality.
void expectOnlyListed(const std::string& library, const std::set<std::string>& allowed) {
  std::vector<ExportedSymbol> symbols = exportedSymbols(library);
  for (const ExportedSymbol& s : symbols)
    EXPECT_TRUE(allowed.count(s.name)) << library << " exports " << s.name << " (" << s.type << ")";
}

}  // namespace

TEST(ExportLists, ServerLibraryExportsExactlyItsEntryPoints) {
  const std::string lib = binaryDir() + "/lib/libzpaxsro1.so";
  const std::set<std::string> entries = {"ZPA_ExportCommand", "ZPA_LockHistoryFile", "ZPA_UnlockHistoryFile"};
  expectOnlyListed(lib, entries);
  // Collecting only type T means an entry point exported as data passes the name check above but
  // is absent from this set, so the comparison fails.
  std::set<std::string> functions;
  for (const ExportedSymbol& s : exportedSymbols(lib))
    if (s.type == 'T') functions.insert(s.name);
  EXPECT_EQ(functions, entries);
}

TEST(ExportLists, ClientLibraryExportsExactlyItsEntryPoints) {
  const std::string lib = binaryDir() + "/lib/libzpaxcl1.so";
  const std::set<std::string> entries = {"ZPA_ExportHistory",          "ZPA_ExportHistoryThread",
                                         "ZPA_ExportHistoryThreadEVT", "ZPA_SyncHistoryData",
                                         "ZPA_TrimHistoryData",        "ZPA_SendMail",
                                         "ZPA_LockHistoryFile",        "ZPA_UnlockHistoryFile"};
  expectOnlyListed(lib, entries);
  std::set<std::string> functions;
  for (const ExportedSymbol& s : exportedSymbols(lib))
    if (s.type == 'T') functions.insert(s.name);
  EXPECT_EQ(functions, entries) << "every entry point is exported as a function";
}

TEST(LauncherLinkage, NeedsServerLibraryThroughOriginRunPathOnly) {
  int exitCode = -1;
  std::string out = commandOutput("readelf -d '" + binaryDir() + "/bin/zpaxprto' 2>&1", &exitCode);
  ASSERT_EQ(exitCode, 0) << out;
  EXPECT_NE(out.find("(NEEDED)             Shared library: [libzpaxsro1.so]"), std::string::npos) << out;
  // The closing bracket and newline directly after the path make a run path with a further
  // directory fail. The spacing is readelf's own layout and has to match exactly.
  EXPECT_NE(out.find("(RUNPATH)            Library runpath: [$ORIGIN/../lib]\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("(RPATH)"), std::string::npos) << out;
}
