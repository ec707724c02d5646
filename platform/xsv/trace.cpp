// Trace facility: filter, cached per-function flags, trace file and registered sinks.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "platform/xsv/xsv.h"

// Generation 0 means "never synced"; settings start at generation 1. Changed only under
// the state's mutex, so that a block's cached flags and generation always agree.
std::atomic<unsigned> TRC1_Generation{1};

namespace {

struct UnitFilter {
  std::string unit;  // "*" for every other unit
  unsigned flags;
};

struct Store {
  std::string name;
  void* context;
  TRC1_StoreWrite write;
};

struct TraceState {
  std::mutex mutex;  // guards everything below and serialises whole lines
  std::vector<UnitFilter> filters;
  std::vector<Store> stores;
  int fd = -1;  // the trace file, opened for appending
  bool initialised = false;
};

// Set while this thread holds the trace mutex (writing a line, calling a sink): a sink
// that traces, or a function it calls, must not wait for the mutex it already holds.
thread_local bool t_inTrace = false;

class InTrace {
 public:
  InTrace() { t_inTrace = true; }
  ~InTrace() { t_inTrace = false; }
};

int openTraceFile(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

// Writes all of `text` (one write per line, so lines of processes sharing the file stay
// whole as well).
void writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a trace that cannot be written is dropped
    text += n;
    length -= static_cast<size_t>(n);
  }
}

TraceState& state() {
  // Never destroyed: traces may run at exit.
  static TraceState* s = [] {
    auto* created = new TraceState;
    // A forked child must not inherit the mutex locked by a thread it does not have.
    pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); },
                   [] { state().mutex.unlock(); });
    return created;
  }();
  return *s;
}

unsigned parseFlags(const std::string& text) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (end == text.c_str()) return 0;
  return static_cast<unsigned>(v & 0xFF);
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Caller holds the mutex.
void parseFilterLocked(TraceState& s, const char* filter) {
  s.filters.clear();
  if (!filter) return;
  std::string text(filter);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string item = trim(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (!item.empty()) {
      size_t colon = item.find(':');
      if (colon == std::string::npos)
        s.filters.push_back({"*", parseFlags(item)});
      else
        s.filters.push_back({trim(item.substr(0, colon)), parseFlags(trim(item.substr(colon + 1)))});
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
}

void initLocked(TraceState& s) {
  if (s.initialised) return;
  s.initialised = true;
  parseFilterLocked(s, std::getenv("ZPA_TRACE"));
  const char* path = std::getenv("ZPA_TRACE_FILE");
  if (path && *path) s.fd = openTraceFile(path);
}

unsigned flagsForLocked(TraceState& s, const char* unit) {
  unsigned fallback = 0;
  for (const UnitFilter& f : s.filters) {
    if (f.unit == "*")
      fallback = f.flags;
    else if (unit && strcasecmp(f.unit.c_str(), unit) == 0)
      return f.flags;
  }
  return fallback;
}

// Writes one whole line to the file and every sink. Caller holds the mutex.
void emitLocked(TraceState& s, TRC1_EntryBlock* block, int line, const char* text, size_t length) {
  if (s.fd >= 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tmv;
    localtime_r(&now.tv_sec, &tmv);
    long tid = static_cast<long>(syscall(SYS_gettid));
    char prefix[256];
    int n = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%ld] %s:%s:%d ",
                          tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min,
                          tmv.tm_sec, now.tv_nsec / 1000000, tid,
                          block && block->unit && block->unit->name ? block->unit->name : "?",
                          block && block->function ? block->function : "?", line);
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) >= sizeof prefix) n = sizeof prefix - 1;
    std::string record;
    record.reserve(static_cast<size_t>(n) + length + 1);
    record.append(prefix, static_cast<size_t>(n));
    record.append(text, length);
    record.push_back('\n');
    writeAll(s.fd, record.data(), record.size());
  }
  for (const Store& st : s.stores) st.write(st.context, text, static_cast<int>(length));
}

void emit(TRC1_EntryBlock* block, int line, const char* text, size_t length) {
  if (t_inTrace) return;  // traced from inside a sink: dropped, never a deadlock
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  InTrace inTrace;
  initLocked(s);
  emitLocked(s, block, line, text, length);
}

}  // namespace

unsigned TRC1_SyncSlow(TRC1_EntryBlock* block) {
  // Inside a sink the mutex is held already: the cached flags stand.
  if (t_inTrace) return block->flags.load(std::memory_order_relaxed);
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  initLocked(s);
  // Flags and generation are read and stored together under the mutex, which every
  // settings change takes too.
  unsigned flags = flagsForLocked(s, block->unit ? block->unit->name : nullptr);
  block->flags.store(flags, std::memory_order_relaxed);
  block->seen.store(TRC1_Generation.load(std::memory_order_relaxed), std::memory_order_release);
  return flags;
}

void TRC1_VPrintf(TRC1_EntryBlock* block, int line, const char* format, va_list args) {
  if (!format) return;
  char buffer[1024];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buffer) {
    emit(block, line, buffer, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  emit(block, line, big.data(), static_cast<size_t>(n));
}

void TRC1_Printf(TRC1_EntryBlock* block, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TRC1_VPrintf(block, line, format, args);
  va_end(args);
}

void TRC1_Event(TRC1_EntryBlock* block, int line, int kind, int32_t value) {
  switch (kind) {
    case 0:
      TRC1_Printf(block, line, "Entry");
      break;
    case 1:
      TRC1_Printf(block, line, "Exit: %d", value);
      break;
    default:
      TRC1_Printf(block, line, "Exit");
      break;
  }
}

void TRC1_Dump(TRC1_EntryBlock* block, int line, const void* data, size_t length, const char* heading, ...) {
  // Format the heading and every row first, then write them as one block of lines.
  std::vector<std::string> rows;
  if (heading) {
    va_list args;
    va_start(args, heading);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, heading, copy);
    va_end(copy);
    if (n >= 0) {
      std::string text(static_cast<size_t>(n) + 1, '\0');
      std::vsnprintf(text.data(), text.size(), heading, args);
      text.resize(static_cast<size_t>(n));
      rows.push_back(std::move(text));
    }
    va_end(args);
  }
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t off = 0; p && off < length; off += 16) {
    char text[128];
    int n = std::snprintf(text, sizeof text, "%08zX ", off);
    for (size_t i = 0; i < 16; ++i) {
      if (off + i < length)
        n += std::snprintf(text + n, sizeof text - n, "%02X", p[off + i]);
      else
        n += std::snprintf(text + n, sizeof text - n, "  ");
      if (i % 4 == 3) n += std::snprintf(text + n, sizeof text - n, " ");
    }
    n += std::snprintf(text + n, sizeof text - n, "|");
    for (size_t i = 0; i < 16 && off + i < length; ++i) {
      unsigned char c = p[off + i];
      text[n++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    text[n++] = '|';
    rows.emplace_back(text, static_cast<size_t>(n));
  }
  if (t_inTrace) return;
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  InTrace inTrace;
  initLocked(s);
  for (const std::string& row : rows) emitLocked(s, block, line, row.data(), row.size());
}

int TRC1_RegisterStore(const char* name, int nameLength, void* context, TRC1_StoreWrite write,
                       int /*flags*/) {
  if (!name || !write || t_inTrace) return 1;
  std::string key = nameLength < 0 ? std::string(name) : std::string(name, strnlen(name, nameLength));
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  for (const Store& st : s.stores)
    if (st.name == key) return 1;
  s.stores.push_back({key, context, write});
  return 0;
}

int TRC1_UnregisterStore(const char* name) {
  if (!name || t_inTrace) return 1;
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  for (auto it = s.stores.begin(); it != s.stores.end(); ++it) {
    if (it->name == name) {
      s.stores.erase(it);
      return 0;
    }
  }
  return 1;
}

int TRC1_OpenFile(const char* path) {
  if (t_inTrace) return EDEADLK;
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  initLocked(s);
  if (s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  if (!path || !*path) return 0;
  s.fd = openTraceFile(path);
  return s.fd >= 0 ? 0 : errno;
}

void TRC1_SetFilter(const char* filter) {
  if (t_inTrace) return;
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  initLocked(s);
  parseFilterLocked(s, filter);
  // Generation 0 is reserved for blocks that never synced.
  if (TRC1_Generation.fetch_add(1, std::memory_order_acq_rel) + 1 == 0)
    TRC1_Generation.fetch_add(1, std::memory_order_acq_rel);
}
