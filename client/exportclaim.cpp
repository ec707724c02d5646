// Claims of history files and progress keys among the threads of this process.
#include "client/exportclaim.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace {
struct Holder {
  std::thread::id thread;
  int count = 0;
};
struct ClaimTable {
  std::mutex mutex;
  std::map<std::string, Holder> names;
};
// Never freed: an export thread may still release its claim while the process exits.
ClaimTable& claims() {
  static auto* table = new ClaimTable;
  return *table;
}

void releaseLocked(ClaimTable& table, const std::string& name) {
  auto it = table.names.find(name);
  if (it != table.names.end() && --it->second.count == 0) table.names.erase(it);
}
}  // namespace

ExportClaim::~ExportClaim() {
  ClaimTable& table = claims();
  std::lock_guard<std::mutex> g(table.mutex);
  for (const std::string& name : held_) releaseLocked(table, name);
}

bool ExportClaim::take(const std::vector<std::string>& names, std::string* busy) {
  ClaimTable& table = claims();
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> g(table.mutex);
  const size_t first = held_.size();
  for (const std::string& name : names) {
    if (name.empty()) continue;
    auto it = table.names.find(name);
    if (it != table.names.end() && it->second.thread != self) {
      if (busy) *busy = name;
      for (size_t i = first; i < held_.size(); ++i) releaseLocked(table, held_[i]);
      held_.resize(first);
      return false;
    }
    Holder& holder = table.names[name];
    holder.thread = self;
    ++holder.count;
    held_.push_back(name);
  }
  return true;
}

std::string historyFileClaim(const std::string& path) {
  if (path.empty()) return std::string();
  // Two spellings of one file are one claim.
  std::error_code ignored;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ignored);
  return "history file " + (resolved.empty() ? path : resolved.string());
}

std::string progressClaim(const char* objectName) {
  return objectName && *objectName ? std::string("table ") + objectName : std::string();
}
