// Whether memory is left out of the process's core dumps: the mapping that holds an
// address carries the "dd" flag in /proc/self/smaps.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

// The VmFlags line of the mapping that holds `address` ("" when none does).
inline std::string vmFlagsOf(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(' ') > line.find('-')) {
      inside = at >= from && at < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line + " ";
  }
  return "";
}

inline bool leftOutOfCoreDumps(const void* address) {
  return vmFlagsOf(address).find(" dd ") != std::string::npos;
}
