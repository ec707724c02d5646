// Attribute catalogue: finding the attribute files and reading their entries.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <memory>
#include <new>
#include <strings.h>
#include <sys/stat.h>

#include "engine/attributecatalog.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("attrfilereader", "1.1");

namespace {

void copyBounded(char* out, const char* text, size_t max) {
  size_t n = strnlen(text, max);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// Reads a 16-bit decimal number like "%hd", clamped to the 16-bit range; a text that is
// not a number leaves the value unchanged.
void readShort(const char* text, int16_t* value) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (end == text) return;
  v = std::clamp<long>(v, INT16_MIN, INT16_MAX);
  *value = static_cast<int16_t>(v);
}

// Case-insensitive file-name order; equal names (different case) keep a fixed order.
bool fileNameLess(const std::string& a, const std::string& b) {
  int c = strcasecmp(a.c_str(), b.c_str());
  return c != 0 ? c < 0 : a < b;
}

}  // namespace

int AttributeCatalog::load(const char* directory, bool allowHidden) {
  TRC_ENTRY("load");
  allowHidden_ = allowHidden;
  freeAttrList();
  try {
    if (readAttribEntries(directory) != 0 || !first_) {
      freeAttrList();
      TRC_ERR(" Error building the attribute lists\n");
      return 1;
    }
    if (buildArrays() != 0) {
      freeAttrList();
      TRC_ERR("Error building arrays\n");
      return 1;
    }
  } catch (const std::bad_alloc&) {
    freeAttrList();
    TRC_ERR("Malloc failed");
    return 1;
  }
  return 0;
}

// Returns 0 when the files were read (the chain may still be empty), 1 when a file
// could not be read (the chain is then freed).
int AttributeCatalog::readAttribEntries(const char* directory) {
  TRC_ENTRY("readAttribEntries");
  directory_ = getAtrLib(directory);
  std::vector<std::string> names;
  int count = scanAttrlibDirectory(directory_, &names);
  if (count == 0) return 0;
  return prepareAttributeList(directory_, names);
}

// The attribute directory with a trailing '/': the argument, else ATTRLIB, else
// "./ATTRLIB/". An empty ATTRLIB counts as unset; a trailing '\' is read as '/'.
std::string AttributeCatalog::getAtrLib(const char* directory) const {
  TRC_ENTRY("getAtrLib");
  const char* value = directory ? directory : SVC1_GetEnv("ATTRLIB", nullptr);
  std::string dir;
  if (value && *value) {
    TRC(TRC_STATE, "Found %s as ATTRLIB\n", value);
    dir = value;
    if (dir.back() == '\\') dir.back() = '/';
    if (dir.back() != '/') dir.push_back('/');
  } else {
    TRC(TRC_STATE, "ATTRLIB was not defined.\n");
    TRC(TRC_STATE, "Using working directory as default\n");
    dir = "./ATTRLIB/";
  }
  TRC(TRC_STATE, "Using %s as ATTRLIB\n", dir.c_str());
  return dir;
}

// Lists "*.atr", then "*atr*"; a non-empty second listing replaces the first. Returns the
// sum of both counts.
int AttributeCatalog::scanAttrlibDirectory(const std::string& dir, std::vector<std::string>* names) const {
  TRC_ENTRY("scanAttrlibDirectory");
  std::vector<std::string> first;
  std::vector<std::string> second;
  int count = loadDirectoryList(dir, "*.atr", &first);
  count += loadDirectoryList(dir, "*atr*", &second);
  *names = second.empty() ? std::move(first) : std::move(second);
  TRC(TRC_STATE, "There were %d entries for various attribute files\n", count);
  return count;
}

// The regular files of `dir` that match `pattern` (case-insensitively), in
// case-insensitive name order.
int AttributeCatalog::loadDirectoryList(const std::string& dir, const char* pattern,
                                        std::vector<std::string>* names) const {
  TRC_ENTRY("loadDirectoryList");
  names->clear();
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), &closedir);
  if (d) {
    while (struct dirent* e = readdir(d.get())) {
      if (fnmatch(pattern, e->d_name, FNM_CASEFOLD) != 0) continue;
      struct stat st;
      std::string path = dir + e->d_name;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (std::strlen(e->d_name) > 1024) continue;
      names->emplace_back(e->d_name);
    }
  }
  if (names->empty()) {
    TRC_ERR("No *.ATR  files in current directory!\n");
    return 0;
  }
  std::sort(names->begin(), names->end(), fileNameLess);
  for (const auto& n : *names) TRC(TRC_STATE, "Entry found %s\n", n.c_str());
  return static_cast<int>(names->size());
}

// Reads every listed file (names beginning with a point are skipped). One file that
// cannot be opened discards the whole catalogue.
int AttributeCatalog::prepareAttributeList(const std::string& dir, const std::vector<std::string>& names) {
  TRC_ENTRY("prepareAttributeList");
  CurrentValues current;
  for (const auto& name : names) {
    if (name[0] == '.') continue;
    std::string path = dir + name;
    TRC(TRC_STATE, "Loading %s", path.c_str());
    if (readAttributeFile(path, &current) != 0) {
      TRC_ERR("Error opening attribute file %s\n", path.c_str());
      freeAttrList();
      return 1;
    }
  }
  return 0;
}

// Reads one file line by line. A line longer than the buffer is cut: the rest of it is
// discarded, never read as a line of its own.
int AttributeCatalog::readAttributeFile(const std::string& path, CurrentValues* current) {
  TRC_ENTRY("readAttributeFile");
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!f) return 1;
  std::vector<char> buffer(kLineBuffer);
  char* line = buffer.data();
  for (;;) {
    // fgets fills the last byte only when it stopped at the buffer's end.
    line[kLineBuffer - 1] = 'x';
    if (!std::fgets(line, kLineBuffer, f.get())) break;
    bool cut = line[kLineBuffer - 1] == '\0' && line[kLineBuffer - 2] != '\n';
    if (cut) {
      int c;
      while ((c = std::fgetc(f.get())) != EOF && c != '\n') {
      }
    }
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    applyLine(line, current);
  }
  if (std::ferror(f.get())) return 1;
  completeEntry(current);
  current->table[0] = '\0';
  current->hidden = false;
  return 0;
}

void AttributeCatalog::applyLine(char* line, CurrentValues* current) {
  TRC_ENTRY("applyLine");
  char* p = line;
  while (*p == '\t' || *p == '\b') ++p;
  size_t len = std::strlen(p);
  char value[kMaxValue + 1] = {};
  if (len >= 5) {
    const char* v = p + 5;
    while (*v == ' ' || *v == '\t' || *v == '\b') ++v;
    copyBounded(value, v, kMaxValue);
    size_t vl = std::strlen(value);
    while (vl > 0 && value[vl - 1] == ' ') value[--vl] = '\0';
  }
  if (len < 4) return;
  size_t vlen = std::strlen(value);
  if (std::strncmp(p, "entr", 4) == 0) {
    completeEntry(current);
    current->hidden = strcasecmp(value, "HIDDEN") == 0;
  } else if (std::strncmp(p, "name", 4) == 0) {
    if (vlen > kMaxName)
      TRC_ERR("ERROR: The name %s is greater than %d", value, kMaxName);
    else
      copyBounded(current->name, value, kMaxName);
  } else if (std::strncmp(p, "affi", 4) == 0) {
    if (vlen > kMaxAffinity)
      TRC_ERR("ERROR: The affinity %s is greater than %d", value, kMaxAffinity);
    else
      copyBounded(current->affinity, value, kMaxAffinity);
  } else if (std::strncmp(p, "colu", 4) == 0) {
    if (vlen > kMaxShortName)
      TRC_ERR("ERROR: The column name %s is greater than %d", value, kMaxShortName);
    else
      copyBounded(current->column, value, kMaxShortName);
  } else if (std::strncmp(p, "tabl", 4) == 0) {
    if (vlen > kMaxShortName)
      TRC_ERR("ERROR: The table name %s is greater than %d", value, kMaxShortName);
    else
      copyBounded(current->table, value, kMaxShortName);
  } else if (std::strncmp(p, "appl", 4) == 0) {
    if (vlen > kMaxShortName)
      TRC_ERR("ERROR: The application name %s is greater than %d", value, kMaxShortName);
    else
      copyBounded(current->appl, value, kMaxShortName);
  } else if (std::strncmp(p, "scal", 4) == 0) {
    readShort(value, &current->scale);
  } else if (std::strncmp(p, "prec", 4) == 0) {
    readShort(value, &current->precision);
  }
  // "exob" and every other keyword: no effect on the catalogue.
}

// Stores the entry the current values describe when it has a name and a column and is
// not a hidden entry while hidden entries are excluded; then clears column, scale and
// precision.
void AttributeCatalog::completeEntry(CurrentValues* current) {
  TRC_ENTRY("completeEntry");
  bool store = current->name[0] != '\0' && current->column[0] != '\0' && !(current->hidden && !allowHidden_);
  if (store) {
    auto* r = new AttributeRecord{};
    splitName(current->name, r);
    copyBounded(r->table, current->table, kMaxShortName);
    copyBounded(r->column, current->column, kMaxShortName);
    copyBounded(r->appl, current->appl, kMaxShortName);
    copyBounded(r->affinity, current->affinity, kMaxAffinity);
    r->scale = current->scale;
    r->precision = current->precision;
    r->next = nullptr;
    if (last_)
      last_->next = r;
    else
      first_ = r;
    last_ = r;
    ++chainCount_;
  }
  current->column[0] = '\0';
  current->scale = 0;
  current->precision = 0;
}
