// Location-broker registration task.
#include "server/qvrpcregistertask.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/qvglobalparms.h"
#include "platform/xsv/xsv.h"
#include "server/rpc/qvrpcaddress.h"
#include "server/taskthread.h"

// Keeps a location broker informed of the server's listen addresses from a thread that alternates
// between a registration cycle and a timed wait. Each cycle deletes the entries that isOwnEntry
// recognises, registers every name in the listen list, then sleeps in waitForStop, which also
// polls the broker for lost entries. Lookups walk the broker in pages of five, handing the cursor
// back on each call. stopRegisterTask posts stopEvent, waits for the thread and only then deletes
// the entries, since a cycle still running could register them again.
TRC_UNIT("qvrpcreg", "1.1");

namespace {

// These three waits are in seconds, as waitForStop counts; kProbeMs is in milliseconds, as poll
// expects.
constexpr int kHourWait = 3600;
constexpr int kRetryWait = 300;
constexpr int kCheckWait = 60;
constexpr int kProbeMs = 1000;
// At five entries a page this covers up to 1000 entries, and it bounds the loop if the cursor
// never comes back as zero.
constexpr int kMaxPages = 200;  // a walk of the broker's entries stops after this many pages

// The length and family are checked before the copy, so a short or non-IPv4 address is refused.
// Copying avoids reading the bytes through a pointer of another type.
bool inetOf(const socket__addr_t* a, uint32_t length, sockaddr_in* out) {
  if (length < sizeof(sockaddr_in) || a->family != AF_INET) return false;
  std::memcpy(out, a, sizeof(sockaddr_in));
  return true;
}

// True when something accepts connections at the address (within a second).
bool somethingListens(const sockaddr_in& where) {
  // Non-blocking, so that connect returns at once and poll below sets the limit on the wait.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;  // cannot tell: treat it as alive and keep the entry
  bool alive = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) {
    alive = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kProbeMs) <= 0) {
      alive = true;  // no answer in time: not known to be dead
    } else {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // After a finished connect only a refusal counts as dead; an unreachable host, for example,
      // still counts as alive and its entry is kept.
      alive = err == 0 || err != ECONNREFUSED;
    }
  }
  ::close(fd);
  return alive;
}

std::string entryText(const lb__entry_t& e) {
  char host[SOCKET__NAME_MAX] = {};
  uint32_t hostLength = sizeof host, port = 0, st = 0;
  socket__to_numeric_name(&e.saddr, e.saddr_len, host, &hostLength, &port, &st);
  return st ? std::string("?") : std::string(host) + "[" + std::to_string(port) + "]";
}

}  // namespace

// The interface id and the listen list are kept as pointers, so both must outlive the task.
QVRPCRegisterTask::QVRPCRegisterTask(const char* objectUuidText, const char* typeUuidText,
                                     const xqr_uuid_t* interfaceId, const char* annotation,
                                     QVRPCAddressList* listenList)
    : interfaceId_(interfaceId), listenList_(listenList) {
  TRC_ENTRY("QVRPCRegisterTask");
  uint32_t st = 0;
  if (objectUuidText) {
    objectUuidText_ = objectUuidText;
    uuid__decode(objectUuidText, &objectUuid, &st);
  }
  if (typeUuidText) {
    typeUuidText_ = typeUuidText;
    uuid__decode(typeUuidText, &typeUuid, &st);
  }
  if (annotation) annotation_ = annotation;
  if (!listenList) TRC(TRC_DETAIL, "Input parm socketList is NULL");
}

QVRPCRegisterTask::~QVRPCRegisterTask() {
  // The join does not post stopEvent itself, so a running task has to go through stopRegisterTask
  // first or this would wait on.
  if (thread_.joinable()) thread_.join();
}

int QVRPCRegisterTask::start() {
  return startTaskThread(thread_, &terminatedEvent, "Registration task", [this] { run(); });
}

int QVRPCRegisterTask::waitForStop(int seconds) {
  TRC_ENTRY("waitForStop");
  // A broker that restarted has lost the entries: every ZPA_GLB_CHECK_INTERVAL seconds
  // (default 60) the wait looks for them, and ends early when the broker answers without
  // any of them, so that the next cycle registers again at once.
  int check = QVGlobalParameters::getEnvInteger("ZPA_GLB_CHECK_INTERVAL", kCheckWait);
  // A zero interval would set each deadline to the present and query the broker in a tight loop.
  if (check <= 0) check = kCheckWait;
  timespec end{};
  // With 300 seconds and a check of 60, the broker is asked after about 60, 120, 180 and 240
  // seconds, and the wait returns at 300 without asking again.
  SVC1_GetTime(&end);
  end.tv_sec += seconds;
  for (;;) {
    timespec deadline{};
    SVC1_GetTime(&deadline);
    deadline.tv_sec += check;
    if (deadline.tv_sec > end.tv_sec) deadline = end;
    int value = 0;
    VEM_TimedWaitForEvent(&stopEvent, &value, &deadline);
    // The posted value, not the return code, tells a stop from a timeout: value stays 0 unless
    // stopRegisterTask has posted its 1.
    if (value == 1) return 1;
    timespec now{};
    SVC1_GetTime(&now);
    if (now.tv_sec >= end.tv_sec) return 0;
    if (brokerLostEntries()) {
      TRC(TRC_STATE, "The location broker holds none of this server's entries: registering again");
      return 0;
    }
  }
}

bool QVRPCRegisterTask::brokerLostEntries() {
  TRC_ENTRY("brokerLostEntries");
  uint32_t cursor = 0;
  for (int page = 0; page < kMaxPages; ++page) {
    lb__entry_t entries[5];
    uint32_t count = 0, st = 0;
    lb__lookup_object(&objectUuid, &cursor, 5, &count, entries, &st);
    if (st != 0) return false;  // a broker that does not answer: look again later
    for (uint32_t i = 0; i < count && i < 5; ++i)
      if (isOwnEntry(entries[i])) return false;
    // A zero cursor marks the end of the walk; passing it back would start again at the first
    // page.
    if (count == 0 || cursor == 0) break;
  }
  return true;
}

int QVRPCRegisterTask::run() {
  TRC_ENTRY("run");
  int result = 0;
  for (;;) {
    // The short wait is the default; the hour applies only when there is a list and no
    // registration has failed.
    int wait = kRetryWait;
    deleteRegistrationEntries();
    if (listenList_) {
      void* cursor = nullptr;
      const socket__addr_t* address = nullptr;
      uint32_t length = 0, family = 0;
      const char* name = nullptr;
      while (listenList_->GetNextSocket(&cursor, &address, &length, &family, &name) == 0) {
        if (name && *name) {
          // result keeps the status of the last name only, so retry_ is what remembers a failure
          // that a later success overwrites.
          result = registerAddress(name);
          if (result != 0) retry_ = true;
        } else {
          TRC_ERR("Invalid address returned from socket list.\n");
          retry_ = true;
        }
      }
      if (!retry_) wait = kHourWait;
    } else {
      TRC_ERR("Unable to register with LB, address list is unavailable.\n");
    }
    if (waitForStop(wait) == 1) break;
  }
  VEM_PostEvent(&terminatedEvent, 1);
  return result;
}

// Suppose the server listens on port 2000. An entry for the same host and port 2000 is ours
// without a probe; one for port 1999 is ours only if nothing seems to listen there; one for
// another host is not. A probe can take up to a second per entry.
bool QVRPCRegisterTask::isOwnEntry(const lb__entry_t& entry) const {
  sockaddr_in theirs{};
  if (!listenList_ || !inetOf(&entry.saddr, entry.saddr_len, &theirs)) return false;
  bool sameHost = false;
  void* cursor = nullptr;
  const socket__addr_t* address = nullptr;
  uint32_t length = 0, family = 0;
  const char* name = nullptr;
  while (listenList_->GetNextSocket(&cursor, &address, &length, &family, &name) == 0) {
    sockaddr_in ours{};
    if (!inetOf(address, length, &ours) || ours.sin_addr.s_addr != theirs.sin_addr.s_addr) continue;
    if (ours.sin_port == theirs.sin_port) return true;
    sameHost = true;
  }
  // Another port on our host: an earlier run's entry when nothing listens there now.
  return sameHost && !somethingListens(theirs);
}

int QVRPCRegisterTask::deleteRegistrationEntries() {
  TRC_ENTRY("deleteRegistrationEntries");
  // Entries are collected first and removed after the walk, so that deletions do not disturb the
  // cursor. If a lookup fails midway, those found so far are still removed.
  std::vector<lb__entry_t> own;
  uint32_t cursor = 0;
  for (int page = 0; page < kMaxPages; ++page) {
    lb__entry_t entries[5];
    uint32_t count = 0, st = 0;
    lb__lookup_object(&objectUuid, &cursor, 5, &count, entries, &st);
    if (st != 0) {
      TRC(TRC_STATE, "lb__lookup_object failed with status %x", st);
      break;
    }
    TRC(TRC_DETAIL, "Num LB entries found=%u, max entries allocated=5\n", count);
    for (uint32_t i = 0; i < count && i < 5; ++i)
      if (isOwnEntry(entries[i])) own.push_back(entries[i]);
    if (count == 0 || cursor == 0) break;
  }
  for (const lb__entry_t& e : own) {
    uint32_t st = 0;
    lb__unregister(&e, &st);
    if (st != 0)
      TRC(TRC_STATE, "lb__unregister for %s failed with status %x", entryText(e).c_str(), st);
    else
      TRC(TRC_STATE, "%s deleted from GLB", entryText(e).c_str());
  }
  return 0;
}

// nameText must not be null, as its length is measured here; run() passes only non-empty names. A
// non-zero return makes run() set retry_.
int QVRPCRegisterTask::registerAddress(const char* nameText) {
  TRC_ENTRY("registerAddress");
  if (!TheGlobalParms) initGlobalParms(nullptr);
  socket__addr_t address{};
  uint32_t length = SOCKET__ADDR_MAX, st = 0;
  socket__from_name(0, nameText, static_cast<uint32_t>(std::strlen(nameText)), 0, &address, &length, &st);
  if (st != 0) {
    TRC(TRC_STATE, "socket__from_name failed - %.08X. LB Register failed for %s.\n", st, nameText);
    return static_cast<int>(st);  // retried in five minutes
  }
  lb__register(&objectUuid, &typeUuid, interfaceId_, 0, annotation_.c_str(), &address, length, &lastEntry,
               &st);
  if (st != 0) {
    TRC(TRC_STATE, "Unable to Register %s with Location Broker - %.08X\n", nameText, st);
    std::printf("Unable to Register with Location Broker - %.08X\n", st);
    std::printf("Will try again in 5 minutes\n");
    std::fflush(stdout);
    return static_cast<int>(st);
  }
  if (TheGlobalParms) TheGlobalParms->setGLBDetected();
  std::printf("Brenic Export Server Ready for Operations at %s\n", nameText);
  std::fflush(stdout);
  TRC(TRC_STATE, "%s Registered with GLB\n", nameText);
  return 0;
}

int QVRPCRegisterTask::stopRegisterTask() {
  TRC_ENTRY("stopRegisterTask");
  VEM_PostEvent(&stopEvent, 1);
  // A task that never started has no thread to wait for, but its entries are still looked up and
  // removed below.
  if (thread_.joinable()) {
    int value = 0;
    VEM_WaitForEvent(&terminatedEvent, &value);
    thread_.join();
  }
  deleteRegistrationEntries();
  return 0;
}
