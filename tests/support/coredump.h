// Whether memory is left out of the process's core dumps: the mapping that holds an
// address carries the "dd" flag in /proc/self/smaps; and where a secret's bytes are found
// in the memory a core dump would hold.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/qvsecret.h"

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

// The mappings a core dump of this process would hold (readable, not marked "dd", not a
// read-only mapping of a file) in which `needle` occurs: their /proc/self/maps lines. The
// memory is read through /proc/self/mem into pages that are themselves left out of core
// dumps, so the search finds no copy of its own. Mappings over 1 GiB (the sanitizers'
// reserved shadow and heap areas, mostly never touched) are not read.
inline std::vector<std::string> dumpedMappingsHolding(std::string_view needle) {
  std::vector<std::string> found;
  if (needle.empty()) return found;
  constexpr size_t kChunk = size_t{1} << 20;
  const size_t room = kChunk + needle.size();
  void* mapped = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    found.emplace_back("no room to read memory into");
    return found;
  }
  madvise(mapped, room, MADV_DONTDUMP);
  auto* buffer = static_cast<char*>(mapped);
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) found.emplace_back("cannot read /proc/self/mem");
  struct Mapping {
    uintptr_t from = 0, to = 0;
    std::string line;
    bool readable = false, fileReadOnly = false;
  };
  auto scan = [&](const Mapping& m, const std::string& flags) {
    if (!m.readable || m.fileReadOnly || flags.find(" dd ") != std::string::npos) return;
    if (m.to - m.from > (size_t{1} << 30) || m.line.find("[vvar") != std::string::npos ||
        m.line.find("[vsyscall]") != std::string::npos)
      return;
    size_t carried = 0;  // the end of the previous chunk, so a needle across chunks is found
    for (uintptr_t at = m.from; at < m.to;) {
      const size_t want = std::min<uintptr_t>(kChunk, m.to - at);
      const ssize_t got = pread(mem, buffer + carried, want, static_cast<off_t>(at));
      if (got <= 0) return;
      const std::string_view text(buffer, carried + static_cast<size_t>(got));
      if (text.find(needle) != std::string_view::npos) {
        found.push_back(m.line);
        return;
      }
      carried = std::min(text.size(), needle.size() - 1);
      std::memmove(buffer, buffer + text.size() - carried, carried);
      at += static_cast<uintptr_t>(got);
    }
  };
  {
    // The whole list is read first: reading memory must not change it under the reader.
    std::ifstream smaps("/proc/self/smaps");
    std::vector<std::pair<Mapping, std::string>> mappings;
    std::string line;
    while (std::getline(smaps, line)) {
      uintptr_t from = 0, to = 0;
      char dash = 0;
      std::string perms;
      std::istringstream head(line);
      if (head >> std::hex >> from >> dash >> to >> perms && dash == '-' && perms.size() == 4) {
        std::istringstream rest(line);
        std::string range, offset, device;
        unsigned long inode = 0;
        rest >> range >> perms >> offset >> device >> std::dec >> inode;
        Mapping m{from, to, line, perms[0] == 'r', perms[1] != 'w' && inode != 0};
        mappings.emplace_back(m, "");
      } else if (!mappings.empty() && line.rfind("VmFlags:", 0) == 0) {
        mappings.back().second = line + " ";
      }
    }
    for (const auto& [m, flags] : mappings) scan(m, flags);
  }
  if (mem >= 0) close(mem);
  munmap(mapped, room);
  return found;
}

// A secret of `length` random letters and digits, made in place (no other copy exists).
inline QVSecret randomSecret(size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  QVSecret secret;
  char* room = secret.resize(length);
  for (size_t i = 0; room && i < length; ++i) room[i] = kAlphabet[random() % (sizeof kAlphabet - 1)];
  return secret;
}
