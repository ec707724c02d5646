// zpaagent: a small monitoring agent that uses the client library the way every agent must.
//
// It loads libzpaxcl1.so with dlopen and finds the exports by name (nothing is linked but
// the RPC runtime libxqr.so, which the library shares); it serves the export server's
// status call-backs with a listener of the runtime on loopback, on a thread of its own, and
// passes that listener's address as the notify socket; it runs one call of the library and
// prints the status. Agent writers can read it as the reference of the agent contract
// (README, "History files and the agent contract").
//
// It includes the two installed headers by their own names (the build passes their
// folders), so that an installation's copy (share/doc/zpa/examples/zpaagent.cpp) builds
// against that installation alone:
//
//   g++ -std=c++20 -I/opt/zpa/include -o zpaagent zpaagent.cpp -L/opt/zpa/lib -Wl,-rpath,/opt/zpa/lib -lxqr
//   ./zpaagent export --library /opt/zpa/lib/libzpaxcl1.so ...
//
//   zpaagent MODE [--option value]...
//
// Modes and their calls:
//   export    ZPA_ExportHistory with the 14 arguments below
//   thread    ZPA_ExportHistoryThread (--trigger N), --repeat N times
//   evt       ZPA_ExportHistoryThreadEVT (--rows N), --repeat N times
//   sync      ZPA_SyncHistoryData with --columns A,B,... (names) or --count N (count only)
//   trim      ZPA_TrimHistoryData (--histfile, --applname, --tablename, --parms)
//   sendmail  ZPA_SendMail (--server, --to, --from, --subject, --text, --attach-name,
//             --attach-file)
// Export arguments: --flags N (decimal or 0x hex), --histfile, --metafile, --renamefile,
//   --applname, --tablename, --datasource, --odbctable, --originnode, --parms, --userid,
//   --vantrel, --notify TEXT ("none": no notify socket; default: the agent's listener),
//   --sna.
// Further options:
//   --library PATH     the client library (default: lib/libzpaxcl1.so beside the program's
//                      directory, as the build and the installation lay them out)
//   --no-listener      serve no call-backs (the server's status then never arrives)
//   --hold-lock NAME   hold the history-file lock of NAME around the call, as an agent that
//                      calls while it writes
//   --pause-ms N       between the calls of thread and evt
//   --await SECONDS    thread: after the calls, wait until the queued export has ended (the
//                      table's export no longer answers 100) and exit with its status
//
// Output: "status=N" per call ("call=K status=N last=M" for thread and evt, M being the
// out-parameter), then for --await "final=M". The exit status is the last call's status
// (with --await the export's final status); 2 for a usage error, 126 when the library
// cannot be loaded or the call-back listener cannot be started.
//
// The library keeps threads (timers, the status manager's worker) for the life of the
// process; zpaagent ends with _exit once its output is flushed, without running
// destructors under them.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "xqr.h"
#include "zpaxcl1.h"

namespace {

using ExportHistoryFn = decltype(&ZPA_ExportHistory);
using ExportThreadFn = decltype(&ZPA_ExportHistoryThread);
using ExportEvtFn = decltype(&ZPA_ExportHistoryThreadEVT);
using SendMailFn = decltype(&ZPA_SendMail);
using SyncFn = decltype(&ZPA_SyncHistoryData);
using TrimFn = decltype(&ZPA_TrimHistoryData);
using LockFn = decltype(&ZPA_LockHistoryFile);

constexpr int kUsage = 2;
constexpr int kNoLibrary = 126;

// The library's entry points, resolved by name.
struct ClientLibrary {
  ExportHistoryFn exportHistory = nullptr;
  ExportThreadFn exportThread = nullptr;
  ExportEvtFn exportEvt = nullptr;
  SendMailFn sendMail = nullptr;
  SyncFn sync = nullptr;
  TrimFn trim = nullptr;
  LockFn lock = nullptr;
  LockFn unlock = nullptr;

  bool load(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      std::fprintf(stderr, "zpaagent: %s\n", dlerror());
      return false;
    }
    bool all = true;
    auto resolve = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      if (!fn) {
        std::fprintf(stderr, "zpaagent: %s does not export %s\n", path.c_str(), name);
        all = false;
      }
    };
    resolve(exportHistory, "ZPA_ExportHistory");
    resolve(exportThread, "ZPA_ExportHistoryThread");
    resolve(exportEvt, "ZPA_ExportHistoryThreadEVT");
    resolve(sendMail, "ZPA_SendMail");
    resolve(sync, "ZPA_SyncHistoryData");
    resolve(trim, "ZPA_TrimHistoryData");
    resolve(lock, "ZPA_LockHistoryFile");
    resolve(unlock, "ZPA_UnlockHistoryFile");
    return all;
  }
};

// The runtime's listener on loopback: the server's status call-back for an export arrives
// on one of its call threads. It runs on its own thread for the life of the agent; the
// exports never run on its call threads (they must stay free for the posts).
class CallbackListener {
 public:
  bool start() {
    if (!std::getenv("XQR_LISTEN_HOST")) setenv("XQR_LISTEN_HOST", "127.0.0.1", 1);
    uint32_t status = 0;
    addressLength_ = SOCKET__ADDR_MAX;
    rpc__use_family(SOCKET__FAMILY_IP, &address_, &addressLength_, &status);
    if (status != 0) {
      std::fprintf(stderr, "zpaagent: rpc__use_family failed with %u\n", status);
      return false;
    }
    thread_ = std::thread([] {
      uint32_t st = 0;
      rpc__listen(5, &st);
    });
    // The address is passed on only once the listener serves it.
    const uint32_t port = socket__inq_port(&address_, addressLength_, &status);
    for (int i = 0; i < 2000 && !rpc__inq_listening(port, &status); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!rpc__inq_listening(port, &status)) {
      std::fprintf(stderr, "zpaagent: the call-back listener did not start\n");
      return false;
    }
    return true;
  }
  void stop() {
    if (!thread_.joinable()) return;
    uint32_t status = 0;
    rpc__shutdown(&status);
    thread_.join();
  }
  // "ip:127.0.0.1[port]"
  std::string address() const {
    char host[SOCKET__NAME_MAX] = {};
    uint32_t length = sizeof host, port = 0, status = 0;
    socket__to_numeric_name(&address_, addressLength_, host, &length, &port, &status);
    return std::string(host) + "[" + std::to_string(port) + "]";
  }

 private:
  socket__addr_t address_{};
  uint32_t addressLength_ = 0;
  std::thread thread_;
};

struct Options {
  std::string mode;
  std::map<std::string, std::string> values;
  bool noListener = false;

  std::optional<std::string> get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  // The text of an argument, or null when it was not given.
  const char* text(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  }
  bool number(const std::string& name, uint64_t fallback, uint64_t* out) const {
    auto v = get(name);
    if (!v) {
      *out = fallback;
      return true;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v->c_str(), &end, 0);
    if (v->empty() || *end != '\0' || errno != 0 || v->front() == '-') {
      std::fprintf(stderr, "zpaagent: --%s wants a number, not \"%s\"\n", name.c_str(), v->c_str());
      return false;
    }
    *out = n;
    return true;
  }
};

const char* const kValueOptions[] = {"flags",     "histfile",    "metafile",    "renamefile", "applname",
                                     "tablename", "datasource",  "odbctable",   "originnode", "parms",
                                     "userid",    "vantrel",     "notify",      "sna",        "trigger",
                                     "rows",      "repeat",      "pause-ms",    "await",      "columns",
                                     "count",     "server",      "to",          "from",       "subject",
                                     "text",      "attach-name", "attach-file", "library",    "hold-lock"};

int usage(const char* why) {
  if (why) std::fprintf(stderr, "zpaagent: %s\n", why);
  std::fprintf(stderr,
               "usage: zpaagent export|thread|evt|sync|trim|sendmail [--option value]...\n"
               "       (see the head of tools/zpaagent/main.cpp for the options)\n");
  return kUsage;
}

bool parse(int argc, char** argv, Options* o) {
  if (argc < 2) return false;
  o->mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-listener") {
      o->noListener = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) return false;
    std::string name = arg.substr(2);
    bool known = false;
    for (const char* v : kValueOptions) known = known || name == v;
    if (!known || i + 1 >= argc) return false;
    o->values[name] = argv[++i];
  }
  return true;
}

std::string defaultLibrary(const char* argv0) {
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(argv0);
  std::string dir = path.substr(0, path.find_last_of('/'));
  return dir.substr(0, dir.find_last_of('/')) + "/lib/libzpaxcl1.so";
}

// The notify socket: the listener's address, a given text, or none.
const char* notifySocket(const Options& o, const std::string& listenerAddress) {
  if (const char* given = o.text("notify")) return std::strcmp(given, "none") == 0 ? nullptr : given;
  return listenerAddress.empty() ? nullptr : listenerAddress.c_str();
}

int runExport(const ClientLibrary& lib, const Options& o, uint32_t flags, const char* notify) {
  int status = lib.exportHistory(flags, o.text("histfile"), o.text("metafile"), o.text("renamefile"),
                                 o.text("applname"), o.text("tablename"), o.text("datasource"),
                                 o.text("odbctable"), o.text("originnode"), o.text("parms"), o.text("userid"),
                                 o.text("vantrel"), notify, o.text("sna"));
  std::printf("status=%d\n", status);
  return status;
}

int runQueued(const ClientLibrary& lib, const Options& o, uint32_t flags, const char* notify) {
  const bool evt = o.mode == "evt";
  uint64_t count = 0, repeat = 1, pause = 0, await = 0;
  if (!o.number(evt ? "rows" : "trigger", 1, &count) || !o.number("repeat", 1, &repeat) ||
      !o.number("pause-ms", 0, &pause) || !o.number("await", 0, &await) || count > UINT32_MAX)
    return kUsage;
  auto call = [&](uint32_t countArg, int* last) {
    if (evt)
      return lib.exportEvt(countArg, 0, flags, o.text("histfile"), o.text("metafile"), o.text("renamefile"),
                           o.text("applname"), o.text("tablename"), o.text("datasource"), o.text("odbctable"),
                           o.text("originnode"), o.text("parms"), o.text("userid"), o.text("vantrel"), notify,
                           last);
    return lib.exportThread(countArg, flags, o.text("histfile"), o.text("metafile"), o.text("renamefile"),
                            o.text("applname"), o.text("tablename"), o.text("datasource"),
                            o.text("odbctable"), o.text("originnode"), o.text("parms"), o.text("userid"),
                            o.text("vantrel"), notify, last);
  };
  int status = 0;
  for (uint64_t k = 1; k <= repeat; ++k) {
    int last = -1;
    status = call(static_cast<uint32_t>(count), &last);
    std::printf("call=%llu status=%d last=%d\n", static_cast<unsigned long long>(k), status, last);
    std::fflush(stdout);
    if (pause && k < repeat) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  if (evt || await == 0) return status;
  // Reports with a trigger that is never reached count without queueing anything: they
  // answer 100 while the table's export is queued or running, and then carry its status.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(await);
  for (;;) {
    int last = -1;
    status = call(UINT32_MAX, &last);
    if (status != 100) {
      std::printf("final=%d\n", last);
      return status == 0 ? last : status;
    }
    if (std::chrono::steady_clock::now() > until) {
      std::printf("final=timeout\n");
      return 100;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int runSync(const ClientLibrary& lib, const Options& o, uint32_t flags, const char* notify) {
  std::vector<std::string> names;
  ZPA_ColumnList list{};
  std::vector<char*> namePointers;
  std::vector<int32_t> lengths;
  if (auto columns = o.get("columns")) {
    std::stringstream in(*columns);
    for (std::string name; std::getline(in, name, ',');) names.push_back(name);
    for (auto& n : names) {
      namePointers.push_back(n.data());
      lengths.push_back(static_cast<int32_t>(n.size()));
    }
    list.count = static_cast<int32_t>(names.size());
    list.names = namePointers.data();
    list.lengths = lengths.data();
  } else {
    uint64_t count = 0;
    if (!o.number("count", 0, &count) || count > INT32_MAX) return kUsage;
    list.count = static_cast<int32_t>(count);
  }
  int status =
      lib.sync(flags, o.text("histfile"), o.text("metafile"), o.text("renamefile"), o.text("applname"),
               o.text("tablename"), o.text("datasource"), o.text("odbctable"), o.text("originnode"),
               o.text("parms"), o.text("userid"), o.text("vantrel"), notify, &list);
  std::printf("status=%d\n", status);
  return status;
}

int runSendMail(const ClientLibrary& lib, const Options& o) {
  std::string attachment;
  if (auto file = o.get("attach-file")) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "zpaagent: cannot read %s\n", file->c_str());
      return kUsage;
    }
    attachment.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int status =
      lib.sendMail(0, o.text("server"), o.text("to"), o.text("from"), o.text("subject"), o.text("text"),
                   o.text("attach-name"), attachment.empty() ? nullptr : attachment.data(),
                   static_cast<uint32_t>(attachment.size()));
  std::printf("status=%d\n", status);
  return status;
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status & 0xFF);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) return usage("unknown or incomplete option");
  const bool exportMode = o.mode == "export" || o.mode == "thread" || o.mode == "evt" || o.mode == "sync";
  if (!exportMode && o.mode != "trim" && o.mode != "sendmail") return usage("unknown mode");
  uint64_t flags = 0;
  if (!o.number("flags", 0, &flags) || flags > UINT32_MAX) return kUsage;

  ClientLibrary lib;
  if (!lib.load(o.get("library").value_or(defaultLibrary(argv[0])))) return kNoLibrary;

  CallbackListener listener;
  std::string listenerAddress;
  if (exportMode && !o.noListener) {
    if (!listener.start()) finish(kNoLibrary);
    listenerAddress = listener.address();
  }
  const char* notify = notifySocket(o, listenerAddress);

  const char* held = o.text("hold-lock");
  int out = 0;
  if (held && lib.lock(0, held, &out) != 0) {
    std::fprintf(stderr, "zpaagent: the history-file lock of %s could not be taken\n", held);
    finish(kUsage);
  }
  int status = 0;
  if (o.mode == "export")
    status = runExport(lib, o, static_cast<uint32_t>(flags), notify);
  else if (o.mode == "thread" || o.mode == "evt")
    status = runQueued(lib, o, static_cast<uint32_t>(flags), notify);
  else if (o.mode == "sync")
    status = runSync(lib, o, static_cast<uint32_t>(flags), notify);
  else if (o.mode == "trim") {
    status = lib.trim(0, o.text("histfile"), o.text("applname"), o.text("tablename"), o.text("parms"));
    std::printf("status=%d\n", status);
  } else {
    status = runSendMail(lib, o);
  }
  if (held) lib.unlock(0, held, &out);
  listener.stop();
  finish(status);
}
