// Fuzz harness: the installation's settings file (NAME=value lines).
//
// Checks, for every name a line of the input gives (and a few fixed ones): the setting is
// the value of the first line that is not a comment and names it, without a trailing CR,
// and "" when no line does; a value never holds a line break.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/qvinstallsettings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Line {
  std::string text;  // without the newline and one trailing CR
};

std::vector<Line> linesOf(const std::string& input) {
  std::vector<Line> lines;
  size_t from = 0;
  while (from < input.size()) {
    size_t nl = input.find('\n', from);
    std::string text = input.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    lines.push_back({text});
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return lines;
}

// The value the settings file gives `name`.
std::string expectedValue(const std::vector<Line>& lines, const std::string& name) {
  for (const auto& l : lines) {
    size_t start = l.text.find_first_not_of(" \t");
    if (start == std::string::npos || l.text[start] == '#') continue;
    if (l.text.compare(start, name.size() + 1, name + "=") == 0)
      return l.text.substr(start + name.size() + 1);
  }
  return std::string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("ZPA_SETTINGS_FILE", (fuzzScratchDirectory() + "/zpa.conf").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  fuzzWriteFile("zpa.conf", input);
  std::vector<Line> lines = linesOf(input);

  std::set<std::string> names = {"DEFAULT_PASSWORD", "OTHER", ""};
  for (const auto& l : lines) {
    size_t start = l.text.find_first_not_of(" \t");
    size_t eq = l.text.find('=', start == std::string::npos ? 0 : start);
    if (start != std::string::npos && eq != std::string::npos && eq > start)
      names.insert(l.text.substr(start, eq - start));
    if (names.size() > 64) break;
  }
  for (const std::string& name : names) {
    // Names reach the settings as C strings; ZPA_<name> in the environment would win.
    if (name.find('\0') != std::string::npos || std::getenv(("ZPA_" + name).c_str())) continue;
    std::string value = installationSetting(name.c_str());
    FUZZ_CHECK(value == expectedValue(lines, name), "%s gives %s, expected %s", fuzzShow(name).c_str(),
               fuzzShow(value).c_str(), fuzzShow(expectedValue(lines, name)).c_str());
    FUZZ_CHECK(value.find('\n') == std::string::npos, "line break in the value of %s",
               fuzzShow(name).c_str());
  }
  return 0;
}
