// Registry stand-in: keys and values over the store file.
#include <cstdlib>
#include <cstring>

#include "platform/registry/xregistry.h"
#include "platform/registry/xregstore.h"

namespace xreg {

// Implements the key and value calls over a store that is one text file. openKey and createKey
// reduce a root and subkey to a full path kept in Key; nothing stays open, so later calls look
// that path up again in a freshly loaded store and may find it gone. Reads call loadStore
// directly, while changes pass a callback to changeStore, which rewrites the file only if the
// callback returns kOk.
std::string storePath() {
  const char* path = std::getenv("ZPA_REGISTRY_FILE");
  return path && *path ? path : kDefaultStorePath;
}

const char* rootName(XREG_ROOT root) {
  switch (root) {
    case HKEY_CLASSES_ROOT:
      return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER:
      return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE:
      return "HKEY_LOCAL_MACHINE";
    case HKEY_USERS:
      return "HKEY_USERS";
    default:
      return nullptr;
  }
}

namespace {

// The full paths of the key and of each of its parents ("ROOT\A", "ROOT\A\B", ...), with
// empty components dropped. False for a bad root or a name the file cannot hold.
bool keyPaths(XREG_ROOT root, const char* subkey, std::vector<std::string>* paths) {
  const char* rootText = rootName(root);
  if (!rootText) return false;
  std::string path = rootText;
  paths->clear();
  std::string component;
  const char* p = subkey ? subkey : "";
  for (;; ++p) {
    if (*p == '\\' || *p == '\0') {
      if (!component.empty()) {
        path += "\\" + component;
        paths->push_back(path);
        component.clear();
      }
      if (*p == '\0') break;
      continue;
    }
    // Brackets delimit section lines and a control character such as a line feed would split one.
    // The unsigned cast keeps bytes from 0x80 up from counting as negative and being refused.
    if (*p == '[' || *p == ']' || static_cast<unsigned char>(*p) < 0x20) return false;
    component += *p;
  }
  if (paths->empty()) paths->push_back(path);  // the root itself
  return true;
}

}  // namespace

int openKey(XREG_ROOT root, const char* subkey, bool writable, Key* key) {
  std::vector<std::string> paths;
  if (!keyPaths(root, subkey, &paths)) return kInvalidName;
  // A root needs no section in the file, so it opens without reading the store. The text is
  // compared as well because a subkey with one component also gives a single path.
  if (paths.size() == 1 && paths[0] == rootName(root)) {
    key->path = paths[0];
    key->writable = writable;
    return kOk;
  }
  Store store;
  int rc = loadStore(storePath(), &store);
  if (rc != kOk) return rc;
  Section* s = store.find(paths.back());
  if (!s) return kNotFound;
  key->path = s->path;
  key->writable = writable;
  return kOk;
}

int createKey(XREG_ROOT root, const char* subkey, Key* key) {
  std::vector<std::string> paths;
  if (!keyPaths(root, subkey, &paths)) return kInvalidName;
  std::string stored;
  int rc = changeStore(storePath(), [&](Store& store) {
    // Paths run from the outermost parent to the key itself, so parents are added first and the
    // last pass leaves the key's own stored spelling in the result.
    for (const std::string& p : paths) {
      Section* s = store.find(p);
      if (!s) {
        store.sections.push_back({p, {}});
        s = &store.sections.back();
      }
      stored = s->path;
    }
    return kOk;
  });
  if (rc != kOk) return rc;
  key->path = stored;
  key->writable = true;
  return kOk;
}

int queryValue(const Key& key, const char* name, uint32_t* type, void* data, uint32_t* length) {
  if (!name || !length) return kInvalidName;
  Store store;
  int rc = loadStore(storePath(), &store);
  if (rc != kOk) return rc;
  Section* s = store.find(key.path);
  StoredValue* v = s ? store.findValue(*s, name) : nullptr;
  if (!v) return kNotFound;
  // Set before the size checks, so a caller asking only for the length also learns the type.
  if (type) *type = v->type;
  uint32_t size = *length;
  if (v->type == XREG_DWORD) {
    *length = 4;
    // A null buffer is a length query: the needed length is already stored when kMoreData is
    // returned.
    if (!data || size < 4) return kMoreData;
    std::memcpy(data, &v->number, 4);
    return kOk;
  }
  // The terminator counts, so a text of 5 bytes needs a buffer of 6.
  uint32_t needed = static_cast<uint32_t>(v->text.size()) + 1;
  *length = needed;
  if (!data || size < needed) {
    if (data && size > 0) static_cast<char*>(data)[0] = '\0';
    return kMoreData;
  }
  std::memcpy(data, v->text.data(), v->text.size());
  static_cast<char*>(data)[v->text.size()] = '\0';
  return kOk;
}

int setValue(const Key& key, const char* name, uint32_t type, const void* data, uint32_t length) {
  if (!name || !*name) return kInvalidName;
  if (!key.writable) return kAccessDenied;
  StoredValue value;
  value.name = name;
  value.type = type;
  if (type == XREG_SZ) {
    if (!data && length) return kInvalidName;
    value.text.assign(static_cast<const char*>(data), length);
    // At most one final NUL is dropped: "abc" passed with length 4 is stored as 3 bytes.
    if (!value.text.empty() && value.text.back() == '\0') value.text.pop_back();
  } else if (type == XREG_DWORD) {
    if (!data || length != 4) return kInvalidName;
    std::memcpy(&value.number, data, 4);
  } else {
    return kInvalidName;
  }
  return changeStore(storePath(), [&](Store& store) {
    Section* s = store.find(key.path);
    if (!s) return kNotFound;  // the key was deleted meanwhile
    if (StoredValue* old = store.findValue(*s, name)) {
      value.name = old->name;  // keeps the case it was created with
      *old = value;
    } else {
      s->values.push_back(value);
    }
    return kOk;
  });
}

int deleteValue(const Key& key, const char* name) {
  if (!name) return kInvalidName;
  if (!key.writable) return kAccessDenied;
  return changeStore(storePath(), [&](Store& store) {
    Section* s = store.find(key.path);
    if (!s) return kNotFound;
    for (auto it = s->values.begin(); it != s->values.end(); ++it) {
      if (equalNoCase(it->name, name)) {
        // Erasing invalidates the iterator, so the loop must end here; names are unique within a
        // section, so one removal is enough.
        s->values.erase(it);
        return kOk;
      }
    }
    return kNotFound;
  });
}

int flushKey(const Key&) {
  return kOk;
}

}  // namespace xreg
