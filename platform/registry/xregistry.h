// Registry stand-in on Linux: keys and typed values in one text file.
//
// Location: the file named by ZPA_REGISTRY_FILE, by default /etc/zpa/registry.conf. It
// holds database credentials, so it is written with mode 0600. Reading never creates it;
// a missing file is an empty store.
//
// Format: one section per full key path, values below it.
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Brenic\ZPA\Ver610\Primary\Environment]
//   "ODBCDATASOURCE"=sz:"ZEV Warehouse"
//   "TypesSupported"=dword:00000003
// Texts are quoted with the escapes \\ \" \n \r \t and \xNN. Lines starting with "#" or
// ";" and blank lines are ignored. Key and value names are case-insensitive and keep the
// case they were created with (a value written again in another case keeps the first
// spelling); a name holding a NUL makes the store malformed.
//
// Every change rewrites the whole file: a temporary file in the same directory is
// written, flushed to disk and renamed over the store, under an exclusive lock on the
// side file "<store>.lock". A store with a malformed line is never rewritten (nothing is
// lost); operations on it fail with kBadStore.
#pragma once

#include <cstdint>
#include <string>

// Root keys.
typedef uint32_t XREG_ROOT;
constexpr XREG_ROOT HKEY_CLASSES_ROOT = 0x80000000u;
constexpr XREG_ROOT HKEY_CURRENT_USER = 0x80000001u;
constexpr XREG_ROOT HKEY_LOCAL_MACHINE = 0x80000002u;
constexpr XREG_ROOT HKEY_USERS = 0x80000003u;

// Value types.
constexpr uint32_t XREG_SZ = 1;
constexpr uint32_t XREG_DWORD = 4;

namespace xreg {

// Platform statuses.
constexpr int kOk = 0;
constexpr int kNotFound = 2;      // key or value missing
constexpr int kPathNotFound = 3;  // the store's directory is missing
constexpr int kAccessDenied = 5;  // writing through a read-only key, or file permissions
constexpr int kBadStore = 13;     // the store file is malformed
constexpr int kInvalidName = 87;  // bad root, key or value name, or unknown type
constexpr int kMoreData = 234;    // buffer too small; the needed length is returned
constexpr int kIoError = 1117;    // reading or writing the store failed

// Path of the store (ZPA_REGISTRY_FILE or the default).
std::string storePath();
constexpr const char* kDefaultStorePath = "/etc/zpa/registry.conf";

// An open key: its full path ("HKEY_LOCAL_MACHINE\SOFTWARE\...") as stored.
struct Key {
  std::string path;
  bool writable = false;
};

// Opens an existing key for reading or for reading and writing: kOk or kNotFound.
int openKey(XREG_ROOT root, const char* subkey, bool writable, Key* key);
// Opens the key, creating it and its parents when missing; the key is writable.
int createKey(XREG_ROOT root, const char* subkey, Key* key);

// Reads a value. On entry *length is the buffer size; on return the value's length: for
// XREG_SZ the text plus its terminator (the buffer is always terminated), for XREG_DWORD
// 4. kMoreData with the needed length when the buffer is too small; kNotFound when the key
// or value is missing. type may be null.
int queryValue(const Key& key, const char* name, uint32_t* type, void* data, uint32_t* length);
// Stores a value: for XREG_SZ `length` bytes of text (a final NUL, if included, is not
// part of the text), for XREG_DWORD 4 bytes in host order.
int setValue(const Key& key, const char* name, uint32_t type, const void* data, uint32_t length);
int deleteValue(const Key& key, const char* name);
// Changes are on disk when setValue returns; kept for callers that flush.
int flushKey(const Key& key);

// Name of a root key ("HKEY_LOCAL_MACHINE"), or null for an unknown one.
const char* rootName(XREG_ROOT root);

}  // namespace xreg
