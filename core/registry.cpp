// Registry access over the configuration store.
#include "core/registry.h"

#include <string>
#include <strings.h>

#include "core/qvsecret.h"
#include "core/qvstatus.h"
#include "platform/xsv/xsv.h"

// Wraps one key of the configuration store: the constructor's option bits pick how the key is
// opened or created, and the value calls then work on that key. The constructor cannot return a
// status, so the open flag carries its outcome, and reads and writes test the flag before they
// reach the store. Value text bound for a trace or event first passes through one masking check on
// the value's name. Successful writes and deletes are flushed before they return, and the
// destructor flushes once more.
TRC_UNIT("registry", "1.1");

namespace {
// Every failure of a registry call is this one status.
constexpr int kFailed = QVX_InternalError;

// The text to show for a value: the fixed mask for a secret, else `length` bytes up to a
// NUL.
std::string shown(const char* name, const char* data, uint32_t length) {
  // Tested before the data is looked at, so a secret gives the same mask whether its value is
  // null, empty or long.
  if (Registry::isSecretName(name)) return kSecretMask;
  // A std::string must not be built from a null pointer with a length.
  if (!data) return "";
  std::string text(data, length);
  // Stored text usually counts its terminator: "abc" with length 4 is cut to 3 characters here.
  // Without a NUL all `length` bytes are kept.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}
}  // namespace

// A null name is no secret; the test also keeps null away from strcasecmp.
bool Registry::isSecretName(const char* name) {
  return name && strcasecmp(name, "ODBCPASSWORD") == 0;
}

Registry::Registry(XREG_ROOT root, const char* subkey, uint32_t options, QVEventLog* log) {
  TRC_ENTRY("Registry");
  // The first matching bit wins, so full access together with read opens for writing. With none of
  // the three bits the key stays closed.
  if (options & REGISTRY_CREATE) {
    createKey(root, subkey, log);
  } else if (options & REGISTRY_FULL_ACCESS) {
    openKey(root, subkey, true, (options & REGISTRY_CREATE_MISSING) != 0, log);
  } else if (options & REGISTRY_READ) {
    openKey(root, subkey, false, (options & REGISTRY_CREATE_MISSING) != 0, log);
  }
}

Registry::~Registry() {
  xreg::flushKey(key_);
}

void Registry::openKey(XREG_ROOT root, const char* subkey, bool writable, bool createMissing,
                       QVEventLog* log) {
  TRC_ENTRY("openKey");
  const char* name = subkey ? subkey : "";
  int status = xreg::openKey(root, subkey, writable, &key_);
  if (status == xreg::kNotFound && createMissing) {
    // The created key is only a temporary: key_ is filled by the second open, so it gets the
    // access `writable` asks for. If creating fails, that status is the one reported, not the
    // earlier kNotFound.
    xreg::Key created;
    status = xreg::createKey(root, subkey, &created);
    if (status == xreg::kOk) status = xreg::openKey(root, subkey, writable, &key_);
  }
  if (status != xreg::kOk) {
    if (log)
      log->formatReportEvent(EVENT_RegistryAccess, EVENT_TypeFailure, "open failed for %s - status = %d",
                             name, status);
    else
      TRC_ERR("RegOpenKeyEx failed (%d) for %s", status, name);
    return;
  }
  open_ = true;
}

int Registry::createKey(XREG_ROOT root, const char* subkey, QVEventLog* log) {
  TRC_ENTRY("createKey");
  const char* name = subkey ? subkey : "";
  int status = xreg::createKey(root, subkey, &key_);
  if (status != xreg::kOk) {
    // This method is public and may run on an object that is already open, so a failure must clear
    // the flag as well.
    open_ = false;
    if (log)
      log->formatReportEvent(EVENT_RegistryAccess, EVENT_TypeFailure, "create failed for %s - status = %d",
                             name, status);
    else
      TRC_ERR("RegCreateKey failed (%d) for %s", status, name);
    return kFailed;
  }
  open_ = true;
  return QVX_Success;
}

int Registry::queryValue(const char* name, char* buffer, uint32_t* length, QVEventLog* log) {
  TRC_ENTRY("queryValue");
  const char* valueName = name ? name : "";
  // On a closed key the store is not called: buffer and *length stay as the caller set them, and
  // the failure is reported as kNotFound.
  int status = open_ ? xreg::queryValue(key_, name, nullptr, buffer, length) : xreg::kNotFound;
  // Read after the query, because *length holds the buffer size before it and the value's length
  // after it.
  int shownLength = length ? static_cast<int>(*length) : 0;
  // A secret's length tells as much as a part of it: its events carry none.
  const bool secret = isSecretName(name);
  if (status != xreg::kOk) {
    if (log && secret)
      log->formatReportEvent(EVENT_RegistryAccess, EVENT_TypeFailure, "query failed for %s - status = %d",
                             valueName, status);
    else if (log)
      log->formatReportEvent(EVENT_RegistryAccess, EVENT_TypeFailure,
                             "query failed for %s - status = %d, value length = %d", valueName, status,
                             shownLength);
    else
      TRC_ERR("RegQueryValueEx failed (%d) for %s", status, valueName);
    return kFailed;
  }
  if (log && secret)
    log->formatReportEvent(EVENT_RegistryAccess, EVENT_TypeDetail, "query successful for %s, value = %s",
                           valueName, kSecretMask);
  else if (log)
    log->formatReportEvent(EVENT_RegistryAccess, EVENT_TypeDetail,
                           "query successful for %s, value length = %d, value = %s", valueName, shownLength,
                           shown(name, buffer, *length).c_str());
  return QVX_Success;
}

int Registry::queryValue(const char* name, char* buffer, uint32_t* length) {
  TRC_ENTRY("queryValue");
  const char* valueName = name ? name : "";
  int status = open_ ? xreg::queryValue(key_, name, nullptr, buffer, length) : xreg::kNotFound;
  if (status != xreg::kOk) {
    TRC_ERR("RegQueryValueEx failed (%d) for %s", status, valueName);
    return kFailed;
  }
  // The test saves copying the value into a string when state tracing is off.
  if (TRC_ON(TRC_STATE)) {
    std::string value = shown(name, buffer, *length);
    TRC(TRC_STATE, "RegQueryValueEx found %s for %s", value.c_str(), valueName);
  }
  return QVX_Success;
}

int Registry::setValue(const char* name, const char* text, uint32_t length) {
  TRC_ENTRY("setValue");
  const char* valueName = name ? name : "";
  // Made once up front, so the failure and success traces below show the same masked or shortened
  // text, while the store gets the caller's full `length` bytes.
  std::string value = shown(name, text, length);
  if (length > 0) {
    int status = open_ ? xreg::setValue(key_, name, XREG_SZ, text, length) : xreg::kNotFound;
    if (status != xreg::kOk) {
      TRC_ERR("RegSetValueEx error (%d) for %s/%s", status, valueName, value.c_str());
      return kFailed;
    }
    TRC(TRC_STATE, "%s set to %s in the Registry", valueName, value.c_str());
  } else {
    // Any status but kOk counts as a failure here too, so the caller sees an error if the store
    // refuses the delete.
    int status = open_ ? xreg::deleteValue(key_, name) : xreg::kNotFound;
    if (status != xreg::kOk) {
      TRC_ERR("RegDeleteValue error (%d) for %s", status, valueName);
      return kFailed;
    }
    TRC(TRC_STATE, "%s deleted from Registry", valueName);
  }
  // Reached after a store or a delete that worked; the failure paths return before it.
  xreg::flushKey(key_);
  return QVX_Success;
}

int Registry::setValue(const char* name, uint32_t value) {
  TRC_ENTRY("setValue");
  const char* valueName = name ? name : "";
  // A number stored under a secret name is masked just like text.
  bool secret = isSecretName(name);
  // The 4 is the size of the uint32_t. In the traces the value is eight hex digits: 255 shows as
  // 000000ff.
  int status = open_ ? xreg::setValue(key_, name, XREG_DWORD, &value, 4) : xreg::kNotFound;
  if (status != xreg::kOk) {
    if (secret)
      TRC_ERR("RegSetValueEx error (%d) for %s/%s", status, valueName, kSecretMask);
    else
      TRC_ERR("RegSetValueEx error (%d) for %s/%.08x", status, valueName, value);
    return kFailed;
  }
  if (secret)
    TRC(TRC_STATE, "%s set %s in Registry", valueName, kSecretMask);
  else
    TRC(TRC_STATE, "%s set %.08x in Registry", valueName, value);
  xreg::flushKey(key_);
  return QVX_Success;
}
