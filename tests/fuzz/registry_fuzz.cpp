// Fuzz harness: the registry stand-in's store text.
//
// Checks: the parse is kOk, or kBadStore naming a line of the text such that the lines
// before it parse; a parsed store has no name with a NUL and no key or value name twice
// (in any case); written back it parses to the same store, and writing that gives the
// same text; a value written again further down in another case keeps its first spelling. Through the key
// interface on the written store: every value reads back as parsed, and a value written again under another
// case keeps its first spelling and changes nothing else.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/xregistry.h"
#include "platform/registry/xregstore.h"
#include "tests/fuzz/fuzz_support.h"

using namespace xreg;

namespace {

void checkNames(const Store& store) {
  for (size_t i = 0; i < store.sections.size(); ++i) {
    const Section& s = store.sections[i];
    FUZZ_CHECK(s.path.find('\0') == std::string::npos, "NUL in key %s", fuzzShow(s.path).c_str());
    for (size_t k = 0; k < i; ++k)
      FUZZ_CHECK(!equalNoCase(store.sections[k].path, s.path), "key %s twice", fuzzShow(s.path).c_str());
    for (size_t v = 0; v < s.values.size(); ++v) {
      const std::string& name = s.values[v].name;
      FUZZ_CHECK(!name.empty() && name.find('\0') == std::string::npos, "value name %s",
                 fuzzShow(name).c_str());
      for (size_t w = 0; w < v; ++w)
        FUZZ_CHECK(!equalNoCase(s.values[w].name, name), "value %s twice", fuzzShow(name).c_str());
    }
  }
}

// A name another case of which differs from it, or "" when it has no letter.
std::string otherCase(const std::string& name) {
  std::string out = name;
  bool changed = false;
  for (auto& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (std::islower(u)) {
      c = static_cast<char>(std::toupper(u));
      changed = true;
    } else if (std::isupper(u)) {
      c = static_cast<char>(std::tolower(u));
      changed = true;
    }
  }
  return changed ? out : std::string();
}

// Reads the store file back through the key interface and writes one value again under
// another case.
void checkInterface(const Store& store) {
  for (const Section& s : store.sections) {
    for (const StoredValue& v : s.values) {
      Key key{s.path, false};
      uint32_t type = 0;
      std::vector<char> buffer(v.text.size() + 8);
      auto length = static_cast<uint32_t>(buffer.size());
      FUZZ_CHECK(queryValue(key, v.name.c_str(), &type, buffer.data(), &length) == kOk, "query %s",
                 fuzzShow(v.name).c_str());
      FUZZ_CHECK(type == v.type, "type of %s", fuzzShow(v.name).c_str());
      if (type == XREG_DWORD) {
        uint32_t n = 0;
        std::memcpy(&n, buffer.data(), 4);
        FUZZ_CHECK(length == 4 && n == v.number, "number of %s", fuzzShow(v.name).c_str());
      } else {
        FUZZ_CHECK(
            length == v.text.size() + 1 && std::memcmp(buffer.data(), v.text.data(), v.text.size()) == 0,
            "text of %s", fuzzShow(v.name).c_str());
      }
    }
  }
  for (const Section& s : store.sections) {
    for (const StoredValue& v : s.values) {
      std::string other = otherCase(v.name);
      if (other.empty()) continue;
      Key key{s.path, true};
      const uint32_t number = 0x5A5A5A5Au;
      FUZZ_CHECK(setValue(key, other.c_str(), XREG_DWORD, &number, 4) == kOk, "set %s",
                 fuzzShow(other).c_str());
      Store after;
      FUZZ_CHECK(loadStore(storePath(), &after) == kOk, "store unreadable after a set");
      Store expected = store;
      for (Section& es : expected.sections)
        if (es.path == s.path)
          for (StoredValue& ev : es.values)
            if (ev.name == v.name) {
              ev.type = XREG_DWORD;
              ev.number = number;
              ev.text.clear();
            }
      FUZZ_CHECK(after == expected, "writing %s again changed the store otherwise", fuzzShow(other).c_str());
      return;  // one rewrite per input is enough
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("ZPA_REGISTRY_FILE", (fuzzScratchDirectory() + "/registry.conf").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Store store;
  int badLine = 0;
  int rc = parseStore(text, &store, &badLine);
  if (rc != kOk) {
    FUZZ_CHECK(rc == kBadStore, "status %d", rc);
    // The lines before the bad one parse.
    size_t at = 0;
    for (int line = 1; line < badLine; ++line) {
      size_t nl = text.find('\n', at);
      FUZZ_CHECK(nl != std::string::npos, "bad line %d beyond the text", badLine);
      at = nl + 1;
    }
    FUZZ_CHECK(badLine >= 1 && at <= text.size(), "bad line %d", badLine);
    Store prefix;
    int prefixBad = 0;
    FUZZ_CHECK(parseStore(text.substr(0, at), &prefix, &prefixBad) == kOk, "lines before %d: line %d bad",
               badLine, prefixBad);
    return 0;
  }
  checkNames(store);
  const std::string written = writeStore(store);
  Store again;
  FUZZ_CHECK(parseStore(written, &again, &badLine) == kOk, "written store: line %d bad", badLine);
  FUZZ_CHECK(store == again, "written store parses differently");
  FUZZ_CHECK(writeStore(again) == written, "written twice, the text differs");

  // Each value written again at the end of the text in another case keeps its spelling.
  for (const Section& s : store.sections) {
    for (const StoredValue& v : s.values) {
      std::string other = otherCase(v.name);
      if (other.empty()) continue;
      Store extra;
      extra.sections.push_back({s.path, {StoredValue{other, XREG_DWORD, "", 7}}});
      Store respelled;
      FUZZ_CHECK(parseStore(text + "\n" + writeStore(extra), &respelled, &badLine) == kOk, "respelled text");
      Store expected = store;
      for (Section& es : expected.sections)
        if (es.path == s.path)
          for (StoredValue& ev : es.values)
            if (ev.name == v.name) ev = StoredValue{v.name, XREG_DWORD, "", 7};
      FUZZ_CHECK(respelled == expected, "value %s written again as %s", fuzzShow(v.name).c_str(),
                 fuzzShow(other).c_str());
      break;
    }
  }

  if (size > 4096) return 0;  // the file round trip costs; the text checks above suffice
  fuzzClearScratch();
  fuzzWriteFile("registry.conf", written);
  checkInterface(store);
  return 0;
}
