// ExportClaim: marks a history file (and the table progress it records) as being worked on
// by one thread of this process, for as long as the claim lives. An export claims its history
// file and its export-status key, a synchronisation or trim its history file; a second
// claim of a name held by another thread is refused at once (never waited for), so two
// exports of one table never read from the same progress point, and a trim or sync never
// renames or deletes a file under an export that has not recorded its progress yet. The
// thread that holds a claim may claim the same names again (a synchronisation's nested
// export).
#pragma once

#include <string>
#include <vector>

class ExportClaim {
 public:
  ExportClaim() = default;
  ~ExportClaim();
  ExportClaim(const ExportClaim&) = delete;
  ExportClaim& operator=(const ExportClaim&) = delete;

  // Claims every name (empty names are passed over): true, or false with nothing claimed
  // and *busy set to the name another thread holds.
  bool take(const std::vector<std::string>& names, std::string* busy);

 private:
  std::vector<std::string> held_;
};

// Keys of the claims: a history file by its full path, a table's progress by its key.
std::string historyFileClaim(const std::string& path);
std::string progressClaim(const char* objectName);
