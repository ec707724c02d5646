// ExportClaim: marks a history file (and the table progress it records) as being worked on
// by one thread of this process, for as long as the claim lives. An export claims its history
// file and its export-status key, a synchronisation or trim its history file; a second
// claim of a name held by another thread is refused at once (never waited for), so two
// exports of one table never read from the same progress point, and a trim or sync never
// renames or deletes a file under an export that has not recorded its progress yet. The
// thread that holds a claim may claim the same names again (a synchronisation's nested
// export).
//
// Agent processes that share a history directory are kept apart the same way: while a
// process holds the claim of a history file it holds an advisory lock (flock) of
// "<history file>.lock" beside it, and a claim that finds the lock held by another process
// is refused too. The lock goes with the claim, or with the process when it dies.
#pragma once

#include <string>
#include <vector>

// A name to claim: its key, and for a history file the lock file that keeps other
// processes out.
struct ClaimName {
  std::string key;
  std::string lockFile;
};

class ExportClaim {
 public:
  ExportClaim() = default;
  ~ExportClaim();
  ExportClaim(const ExportClaim&) = delete;
  ExportClaim& operator=(const ExportClaim&) = delete;

  // Claims every name (empty keys are passed over): true, or false with nothing claimed
  // and *busy set to what holds it ("<key> in this process" or "<key> in another process").
  bool take(const std::vector<ClaimName>& names, std::string* busy);

 private:
  std::vector<std::string> held_;
};

// A history file by its full path (its lock file beside it), a table's progress by its key.
ClaimName historyFileClaim(const std::string& path);
ClaimName progressClaim(const char* objectName);
