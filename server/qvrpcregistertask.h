// QVRPCRegisterTask: keeps the server's entries in the location broker. Each cycle
// removes this server's old entries and registers every listen address ("Brenic Export
// Server Ready for Operations at <address>" for each), then waits an hour, or five
// minutes for good once anything failed. The wait ends early when the broker answers
// without any of this server's entries (it was restarted): it looks every
// ZPA_GLB_CHECK_INTERVAL seconds (default 60; 0 or less: the default). The stop ends the
// wait at once and removes the entries.
//
// Only this server's own entries are removed: those whose host is one of its listen
// hosts and whose port is one of its listen ports or has nothing listening on it any
// more (an earlier run's). Other servers' entries, on this host or elsewhere, are left.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "core/qvthread.h"
#include "core/vemevent.h"
#include "platform/xqr/xqr.h"

class QVRPCAddressList;

class QVRPCRegisterTask : public QVThread {
 public:
  QVRPCRegisterTask(const char* objectUuidText, const char* typeUuidText, const xqr_uuid_t* interfaceId,
                    const char* annotation, QVRPCAddressList* listenList);
  ~QVRPCRegisterTask() override;

  // Starts run() on the task's own thread: 0, or 4.
  int start();
  int run() override;
  int deleteRegistrationEntries();
  // 0, or the runtime's status of the failed step.
  int registerAddress(const char* nameText);
  // Stops the task, joins its thread, then removes the entries. 0.
  int stopRegisterTask();

  // True when the entry is this server's (see above).
  bool isOwnEntry(const lb__entry_t& entry) const;
  // True when the broker answers and holds none of this server's entries.
  bool brokerLostEntries();

 protected:
  // Waits for the stop up to `seconds`; returns 1 when stopped, 0 when the time passed or
  // the broker lost the entries. Tests replace it to follow the cadence without waiting.
  virtual int waitForStop(int seconds);

  VEM_Event terminatedEvent;
  VEM_Event stopEvent;

 private:
  std::string objectUuidText_, typeUuidText_, annotation_;
  const xqr_uuid_t* interfaceId_ = nullptr;
  xqr_uuid_t typeUuid{}, objectUuid{};
  lb__entry_t lastEntry{};
  QVRPCAddressList* listenList_ = nullptr;
  std::thread thread_;
  bool retry_ = false;
};
