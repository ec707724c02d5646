// The registry store's text model: parsing and writing the file format of xregistry.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace xreg {

struct StoredValue {
  std::string name;
  uint32_t type = 0;
  std::string text;     // XREG_SZ
  uint32_t number = 0;  // XREG_DWORD

  friend bool operator==(const StoredValue&, const StoredValue&) = default;
};

struct Section {
  std::string path;  // full key path as created
  std::vector<StoredValue> values;

  friend bool operator==(const Section&, const Section&) = default;
};

struct Store {
  std::vector<Section> sections;

  Section* find(const std::string& path);
  StoredValue* findValue(Section& section, const std::string& name);

  // Equal stores: the same keys and values, spelled alike, in the same order.
  friend bool operator==(const Store&, const Store&) = default;
};

bool equalNoCase(const std::string& a, const std::string& b);

// Parses the file text: kOk, or kBadStore with the 1-based number of the first bad line.
int parseStore(const std::string& text, Store* store, int* badLine);
std::string writeStore(const Store& store);

// Loads the store file (a missing file is an empty store): kOk, kBadStore, kIoError,
// kAccessDenied.
int loadStore(const std::string& path, Store* store);
// Under the store's lock: loads it, lets `change` modify it (returning a status; kOk
// writes the store, anything else leaves the file untouched) and writes it whole.
int changeStore(const std::string& path, const std::function<int(Store&)>& change);

}  // namespace xreg
