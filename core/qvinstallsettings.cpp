// Settings of the installation.
#include "core/qvinstallsettings.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/xsv/xsv.h"

// Looks up installation settings in the environment first and then in one settings file, which is
// located, read and parsed anew on each lookup that gets that far, so no result is cached. The
// file's text sits in a wiped buffer and the parser hands out views into it, so a value must be
// copied before that buffer goes. Plain values are returned as ordinary strings, while secrets go
// into a QVSecret and also depend on the file's permissions.
TRC_UNIT("qvinstallsettings", "1.1");

namespace {

// A settings file larger than this is not a settings file.
constexpr off_t kMaxSettingsFile = 1024 * 1024;

// dladdr maps the address of this very function to the object file that contains it, so
// "/opt/z/lib/libq.so" gives "/opt/z/lib". A failed lookup gives "", which the caller takes as no
// directory.
std::string libraryDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&libraryDirectory), &info) == 0 || !info.dli_fname) return std::string();
  std::string path(info.dli_fname);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

struct SettingsText {
  QVSecret text;             // the whole file, wiped when done
  bool privateFile = false;  // no access for group and others
  mode_t mode = 0;
};

// Reads the settings file whole: false when there is none (or it cannot be read).
bool readSettingsFile(const std::string& path, SettingsText* out) {
  TRC_ENTRY("readSettingsFile");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Size and mode come from the open descriptor, so they belong to the file that is read even if
  // the path is replaced meanwhile.
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSettingsFile;
  size_t length = 0;
  // An empty file still gives a non-null pointer, because resize makes room for the terminator;
  // null means a failed check or no memory.
  char* room = ok ? out->text.resize(static_cast<size_t>(st.st_size)) : nullptr;
  while (room && length < out->text.size()) {
    ssize_t n = read(fd, room + length, out->text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  if (!ok || !room) {
    TRC_ERR("The settings file %s could not be read", path.c_str());
    return false;
  }
  out->text.truncate(length);
  out->mode = st.st_mode & 07777;
  // Mode 0600 leaves 0 under the mask and is private; 0640 leaves 040 and is not.
  out->privateFile = (st.st_mode & 077) == 0;
  return true;
}

// The value of the first line "NAME=value" of the text (see the header).
bool findSetting(std::string_view text, const char* name, std::string_view* value) {
  const std::string_view key(name);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line[start] == '#') continue;
    line.remove_prefix(start);
    // The "=" must follow the name directly: PORT matches neither "PORT2=1" nor "PORT =1", and
    // "PORT=a=b" gives "a=b".
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      *value = line.substr(key.size() + 1);
      return true;
    }
  }
  return false;
}

const char* environmentValue(const char* name) {
  return SVC1_GetEnv((std::string("ZPA_") + name).c_str(), nullptr);
}

}  // namespace

std::string installationSettingsFile() {
  if (const char* f = SVC1_GetEnv("ZPA_SETTINGS_FILE", nullptr)) return f;
  std::string dir = libraryDirectory();
  if (dir.empty()) return std::string();
  std::string candidate = dir + "/../etc/zpa.conf";
  return access(candidate.c_str(), F_OK) == 0 ? candidate : std::string();
}

// File permissions are not checked here and the returned string is not wiped, so secrets belong in
// installationSecret.
std::string installationSetting(const char* name) {
  if (!name) return std::string();
  if (const char* v = environmentValue(name)) return v;
  std::string file = installationSettingsFile();
  SettingsText settings;
  std::string_view value;
  if (file.empty() || !readSettingsFile(file, &settings) || !findSetting(settings.text.view(), name, &value))
    return std::string();
  return std::string(value);
}

QVSettingStatus installationSecret(const char* name, QVSecret& value) {
  TRC_ENTRY("installationSecret");
  value.clear();
  if (!name) return QVSettingStatus::Absent;
  if (const char* v = environmentValue(name)) {
    value.assign(v);
    return QVSettingStatus::Found;
  }
  std::string file = installationSettingsFile();
  SettingsText settings;
  std::string_view text;
  // The name is looked up before the permissions are judged, so an open file that lacks it gives
  // Absent, not Refused.
  if (file.empty() || !readSettingsFile(file, &settings) || !findSetting(settings.text.view(), name, &text))
    return QVSettingStatus::Absent;
  if (!settings.privateFile) {
    TRC_ERR("The settings file %s may be read by others (mode %03o): its %s is not used", file.c_str(),
            static_cast<unsigned>(settings.mode), name);
    return QVSettingStatus::Refused;
  }
  value.assign(text);
  return QVSettingStatus::Found;
}
