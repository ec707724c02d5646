// Settings of the installation.
#include "core/qvinstallsettings.h"

#include <cstdlib>
#include <dlfcn.h>
#include <fstream>

#include "platform/xsv/xsv.h"

namespace {
std::string libraryDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&libraryDirectory), &info) == 0 || !info.dli_fname) return std::string();
  std::string path(info.dli_fname);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}
}  // namespace

std::string installationSettingsFile() {
  if (const char* f = SVC1_GetEnv("ZPA_SETTINGS_FILE", nullptr)) return f;
  std::string dir = libraryDirectory();
  if (dir.empty()) return std::string();
  std::string candidate = dir + "/../etc/zpa.conf";
  std::ifstream probe(candidate);
  return probe ? candidate : std::string();
}

std::string installationSetting(const char* name) {
  if (!name) return std::string();
  std::string envName = std::string("ZPA_") + name;
  if (const char* v = SVC1_GetEnv(envName.c_str(), nullptr)) return v;
  std::string file = installationSettingsFile();
  if (file.empty()) return std::string();
  std::ifstream in(file);
  std::string line;
  std::string key = std::string(name) + "=";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    if (line.compare(start, key.size(), key) == 0) return line.substr(start + key.size());
  }
  return std::string();
}
