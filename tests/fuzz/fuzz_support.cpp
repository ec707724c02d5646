// Shared pieces of the fuzz harnesses (see fuzz_support.h).
#include "tests/fuzz/fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Shared state of the scratch helpers: empty until fuzzScratchDirectory makes the directory, then
// its path for the rest of the process. Writing and clearing go through that function, so
// whichever comes first creates it; removeScratch reads the string directly, so exit never creates
// one.
std::string g_scratch;

// Removes the files of `dir`, and with `whole` its subdirectories and itself too.
void clearDirectory(const std::string& dir, bool whole) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      struct stat st;
      // lstat does not follow links, so a symbolic link to a directory is unlinked and its target
      // is not entered.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (whole) clearDirectory(path, true);
      } else {
        ::unlink(path.c_str());
      }
    }
    ::closedir(d);
  }
  // rmdir takes only an empty directory, so this has to follow the loop.
  if (whole) ::rmdir(dir.c_str());
}

void removeScratch() {
  if (!g_scratch.empty()) clearDirectory(g_scratch, true);
}
}  // namespace

void fuzzFailure(const char* file, int line, const char* condition, const std::string& message) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", file, line, condition, message.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string fuzzText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up the list it is given, so it gets a copy and args stays fresh for
  // the second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // For "row %d" with 12, n is 6 and the size passed is 7: the terminating NUL lands on the
  // string's own terminator.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

std::string fuzzShow(std::string_view bytes, size_t max) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    // Without the unsigned cast a byte such as 0x80 could be negative and miss its two-digit hex
    // form.
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  out += '"';
  if (bytes.size() > max) out += "...";
  return out;
}

const std::string& fuzzScratchDirectory() {
  if (g_scratch.empty()) {
    struct stat st;
    std::string base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0
                           ? "/dev/shm"
                           : "/tmp";
    std::string templ = base + "/zpafuzzXXXXXX";
    if (!::mkdtemp(templ.data())) fuzzFailure(__FILE__, __LINE__, "mkdtemp", "no scratch directory");
    // mkdtemp has replaced the X's in templ in place, so the path is stored only now.
    g_scratch = templ;
    std::atexit(removeScratch);
  }
  return g_scratch;
}

void fuzzClearScratch() {
  // Subdirectories a harness made (an attribute directory) stay.
  clearDirectory(fuzzScratchDirectory(), false);
}

std::string fuzzWriteFile(const std::string& name, std::string_view bytes) {
  std::string path = fuzzScratchDirectory() + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fuzzFailure(__FILE__, __LINE__, "open", "cannot write " + path);
  size_t done = 0;
  // write may accept fewer bytes than asked, so each pass resumes at done; empty input just leaves
  // an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fuzzFailure(__FILE__, __LINE__, "write", "cannot write " + path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

std::string fuzzReadFile(const std::string& path, bool* exists) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Tells an empty file from one that cannot be opened, as both return "".
  if (exists) *exists = fd >= 0;
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The final 0 keeps values already set in the environment.
void fuzzTraceEverything() {
  ::setenv("ZPA_TRACE", "0xff", 0);
  ::setenv("ZPA_TRACE_FILE", "/dev/null", 0);
}
