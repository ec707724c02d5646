// Registry: one opened key of the configuration store with typed value access (the
// store is the registry stand-in of platform/registry; see xregistry.h for its file).
// Every failure is reported - as event 10 when an event log is given, else as a trace
// line - and returned as QVX_InternalError. The value of a secret (ODBCPASSWORD) is shown
// as the fixed mask in every trace and event, and its length is never shown. The stored
// user id (ODBCUSERID) is no secret: it names the database account and its schema, which
// every SQL statement and trace names too.
#pragma once

#include <cstdint>

#include "core/qveventlog.h"
#include "core/qvstatus.h"
#include "core/zpamem.h"
#include "platform/registry/xregistry.h"

// Option bits of the constructor, tested in this order.
constexpr uint32_t REGISTRY_CREATE = 0x20000000u;          // create the key; others ignored
constexpr uint32_t REGISTRY_FULL_ACCESS = 0x40000000u;     // open for reading and writing
constexpr uint32_t REGISTRY_READ = 0x80000000u;            // open for reading
constexpr uint32_t REGISTRY_CREATE_MISSING = 0x10000000u;  // with full or read: create if missing

class Registry : public virtual QVMemoryObject {
 public:
  // Opens or creates the subkey by the option bits; failures are reported and leave the
  // key closed (every later call then returns QVX_InternalError).
  Registry(XREG_ROOT root, const char* subkey, uint32_t options, QVEventLog* log);
  virtual ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Creates (or opens) the key and its parents: QVX_Success, or QVX_InternalError (event
  // 10 "create failed ...").
  int createKey(XREG_ROOT root, const char* subkey, QVEventLog* log);

  // Reads a value into buffer. *length: the buffer size on entry, the value's length on
  // return (text: terminator included; the buffer is always terminated). QVX_Success, or
  // QVX_InternalError with EVENT_RegistryAccess of type EVENT_TypeFailure "query failed
  // ..."; a success is reported as EVENT_RegistryAccess of type EVENT_TypeDetail.
  int queryValue(const char* name, char* buffer, uint32_t* length, QVEventLog* log);
  // The same with trace lines only.
  int queryValue(const char* name, char* buffer, uint32_t* length);

  // Stores `length` bytes of text; length 0 deletes the value. QVX_Success or
  // QVX_InternalError.
  int setValue(const char* name, const char* text, uint32_t length);
  // Stores a DWORD. QVX_Success or QVX_InternalError.
  int setValue(const char* name, uint32_t value);

  bool isOpen() const { return open_; }

  // True for value names whose values are never shown (case-insensitive): ODBCPASSWORD.
  static bool isSecretName(const char* name);

 private:
  void openKey(XREG_ROOT root, const char* subkey, bool writable, bool createMissing, QVEventLog* log);

  xreg::Key key_;
  bool open_ = false;
};
