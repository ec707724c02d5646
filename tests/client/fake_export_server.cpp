// zpa_fake_server: a stand-in export server for the client tests, run as its own process.
// It serves zpaxns1 through the real server stubs with managers that write every call to
// a record file, one line per call, and, like the export server, calls the client back on
// its notify port once the last buffer of a request arrived.
//
//   zpa_fake_server --record FILE [--post STATUS | --no-post] [--post-delay-ms N]
//                   [--level N] [--no-op OP]... [--refuse-send K=STATUS]
//
// Writes "fake server at ip:127.0.0.1[port]" once it listens; stops on SIGTERM or SIGINT.
// Record lines (texts in hex, "-" for an absent string):
//   create op=5 handle=H client=C type=T format=F columns=N rowSize=R origin=.. notify=..
//          sna=.. appl=.. object=.. table=.. r1=.. .. r8=.. props=N p0=ds,len,scale,prec,name,col ..
//   send handle=H flags=F rows=N lastByte=L maxByte=M data=..
//   destroy handle=H
//   query name=..
//   posted client=C status=S fault=F
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

#include "platform/xqr/xqr.h"
#include "platform/xsv/xsv.h"
#include "server/rpc/zpaxmts.h"
#include "server/rpc/zpaxnc1.h"
#include "server/rpc/zpaxns1.h"

namespace {

// Plays the server side of an export: it answers a client's RPC calls, writes each as a line of
// text and later posts a status back. main fills g_options before it starts any thread, and from
// then on they are only read. A create call stores a Request under a new handle; layoutOf hands
// out its columns for converting the rows, and sendData looks up the same entry to answer and to
// start postLater. g_mutex guards the request map, both counters and the record file. A signal
// thread ends the listen loop.
struct Options {
  std::string record;
  bool post = true;
  uint32_t postStatus = 0;
  int postDelayMs = 0;
  uint16_t level = 610;
  bool noOp[6] = {};
  int refuseSend = 0;  // the K-th SendData (from 1) is refused
  uint32_t refuseStatus = 0;
} g_options;

struct Request {
  uint32_t clientHandle = 0;
  std::string notify;
  ZPA_RowLayout layout;
};

// Not recursive, and record() takes it too, so a caller must let go of it before it records. That
// is why create and sendData lock in a small block of their own.
std::mutex g_mutex;
std::map<uint32_t, Request> g_requests;
uint32_t g_nextHandle = 0x5000;
// Counts the calls of all requests together, so K in --refuse-send is not counted per request.
int g_sends = 0;

std::string hex(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string text(const ZPA_VarChar& v) {
  // A negative length stands for an absent string. An empty one gives no characters at all, so a
  // test can tell the two apart.
  return v.length < 0 ? "-" : hex(v.chars.data(), static_cast<size_t>(v.length));
}

void record(const std::string& line) {
  std::lock_guard<std::mutex> g(g_mutex);
  // Opened and closed for each line, so a reader sees finished lines while the server runs, and a
  // test may delete the file between exports: the next line creates it anew.
  if (FILE* f = std::fopen(g_options.record.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Gives the caller's address without its port, which postLater takes from the notify text. If the
// binding cannot be read, the result is empty.
std::string callerHost(rpc__handle_t call) {
  socket__addr_t a{};
  uint32_t len = sizeof a, st = 0, port = 0;
  rpc__inq_binding(call, &a, &len, &st);
  char host[SOCKET__NAME_MAX] = {};
  uint32_t hlen = sizeof host;
  if (st == 0) socket__to_numeric_name(&a, len, host, &hlen, &port, &st);
  return host;  // "ip:a.b.c.d"
}

template <typename List>
std::string propertyText(const List& list, ZPA_RowLayout* layout) {
  std::string s = " props=" + std::to_string(list.elements.size());
  int i = 0;
  for (const auto& e : list.elements) {
    std::string column;
    if constexpr (std::is_same_v<List, ZPA_PropertyList_V610>)
      column = std::string(e.columnName, e.columnNameLength);
    s += " p" + std::to_string(i++) + "=" + std::to_string(e.dsDataType) + "," + std::to_string(e.length) +
         "," + std::to_string(e.scale) + "," + std::to_string(e.precision) + "," +
         hex(e.propertyName, e.propertyNameLength) + "," + hex(column.data(), column.size());
    layout->columns.push_back(
        {e.dsDataType, e.length, std::string(e.propertyName, e.propertyNameLength), column});
  }
  return s;
}

template <typename List>
uint32_t create(uint32_t op, const ZPA_CreateParams& p, const List& list, uint32_t* handle,
                uint32_t* status) {
  Request r;
  r.clientHandle = p.clientHandle;
  r.notify = p.ipNotifySock.c_str();
  r.layout.objectName = p.objectName.c_str();
  std::string line = "create op=" + std::to_string(op);
  // Must run before r is copied into the map: it fills the layout as well as the text, and rows
  // could not be converted with a stored copy that has no columns.
  std::string props = propertyText(list, &r.layout);
  {
    std::lock_guard<std::mutex> g(g_mutex);
    *handle = ++g_nextHandle;
    g_requests[*handle] = r;
  }
  line += " handle=" + std::to_string(*handle) + " client=" + std::to_string(p.clientHandle) +
          " type=" + std::to_string(p.type) + " format=" + std::to_string(p.format) +
          " columns=" + std::to_string(p.numColumns) + " rowSize=" + std::to_string(p.rowSize) +
          " origin=" + text(p.originnode) + " notify=" + text(p.ipNotifySock) +
          " sna=" + text(p.snaNotifySock) + " appl=" + text(p.applName) + " object=" + text(p.objectName) +
          " table=" + text(p.tableName);
  for (int i = 0; i < 8; ++i) line += " r" + std::to_string(i + 1) + "=" + text(p.route[i]);
  record(line + props);
  *status = 0;
  return 0;
}

// Refuses this form of the request with status 24 but records the attempt, so a test can see that
// the client tried it.
uint32_t createV100(rpc__handle_t, const ZPA_CreateParams& p, const ZPA_PropertyList_V100&, uint32_t* h,
                    uint32_t* st) {
  *h = 0;
  *st = 24;
  record("create op=0 client=" + std::to_string(p.clientHandle));
  return *st;
}
uint32_t createV101(rpc__handle_t, const ZPA_CreateParams& p, const ZPA_PropertyList_V101& l, uint32_t* h,
                    uint32_t* st) {
  return create(4, p, l, h, st);
}
uint32_t createV610(rpc__handle_t, const ZPA_CreateParams& p, const ZPA_PropertyList_V610& l, uint32_t* h,
                    uint32_t* st) {
  return create(5, p, l, h, st);
}

// Rows arrive converted through the request's own property list.
bool layoutOf(uint32_t handle, ZPA_RowLayout* layout) {
  // The layout is copied out under the lock, since another create may change the map meanwhile. An
  // unknown handle leaves the caller's layout as it was.
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = g_requests.find(handle);
  if (it == g_requests.end()) return false;
  *layout = it->second.layout;
  return true;
}

void postLater(const std::string& host, const Request& r, uint32_t status) {
  // A thread of its own lets SendData answer at once while the post waits. The values are captured
  // as copies because the references may end with the call.
  std::thread([host, r, status] {
    if (g_options.postDelayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(g_options.postDelayMs));
    std::string port = r.notify.substr(r.notify.rfind('['));
    std::string address = host + port;
    socket__addr_t a{};
    uint32_t len = sizeof a, st = 0, fault = 0, result = 0, out = 0;
    socket__from_name(0, address.c_str(), static_cast<uint32_t>(address.size()), 0, &a, &len, &st);
    rpc__handle_t b = st == 0 ? rpc__bind(&uuid__nil, &a, len, &st) : nullptr;
    if (st != 0) {
      fault = st;
    } else {
      // An exception that left the thread would end the whole process, so a failed call becomes
      // the fault in the record line.
      try {
        result = ZPA_PostStatus(b, r.clientHandle, 0, 0, 0, 0, status, 0, 0, ZPA_VarChar::none(), &out);
      } catch (const FRM1_Raised& f) {
        fault = f.status;
      }
    }
    if (b) rpc__free_handle(b, &st);
    char hexFault[16];
    std::snprintf(hexFault, sizeof hexFault, "%x", fault);
    record("posted client=" + std::to_string(r.clientHandle) + " status=" + std::to_string(status) +
           " fault=" + hexFault + " result=" + std::to_string(result));
  }).detach();
}

uint32_t sendData(rpc__handle_t call, const ZPA_SendBuff& b, uint32_t* status) {
  int n;
  Request r;
  bool known;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    n = ++g_sends;
    auto it = g_requests.find(b.requestHandle);
    known = it != g_requests.end();
    if (known) r = it->second;
  }
  *status = !known ? 56 : (n == g_options.refuseSend ? g_options.refuseStatus : 0);
  record("send handle=" + std::to_string(b.requestHandle) + " flags=" + std::to_string(b.bufferFlags) +
         " rows=" + std::to_string(b.rowCount) + " lastByte=" + std::to_string(b.lastByte) +
         " maxByte=" + std::to_string(b.maxByte) + " data=" + hex(b.data, b.dataLength()) +
         " answered=" + std::to_string(*status));
  if (*status == 0 && (b.bufferFlags & ZPA_SENDBUFF_LAST) && g_options.post)
    postLater(callerHost(call), r, g_options.postStatus);
  // The call itself succeeds even when the buffer is refused; the refusal travels in status.
  return 0;
}

uint32_t destroy(rpc__handle_t, uint32_t handle, uint32_t* status) {
  record("destroy handle=" + std::to_string(handle));
  *status = 0;
  return 0;
}

uint32_t query(rpc__handle_t, uint16_t* level, uint32_t* v1, uint32_t* v2, uint32_t* v3, ZPA_VarChar* name,
               uint32_t* status) {
  record("query name=" + text(*name));
  *level = g_options.level;
  *v1 = *v2 = *v3 = 0;
  *status = 0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A test that dies leaves no server behind.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, no signal will come; a process that already
  // belongs to process 1 therefore leaves by itself.
  if (getppid() == 1) return 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--record")
      g_options.record = next();
    else if (a == "--post")
      g_options.postStatus = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--no-post")
      g_options.post = false;
    else if (a == "--post-delay-ms")
      g_options.postDelayMs = std::stoi(next());
    else if (a == "--level")
      g_options.level = static_cast<uint16_t>(std::stoi(next()));
    else if (a == "--no-op")
      g_options.noOp[std::stoi(next()) % 6] = true;
    else if (a == "--refuse-send") {
      // "2=56" refuses the second SendData call with status 56.
      std::string v = next();
      g_options.refuseSend = std::stoi(v.substr(0, v.find('=')));
      g_options.refuseStatus = static_cast<uint32_t>(std::stoul(v.substr(v.find('=') + 1)));
    }
  }
  // Blocked before any thread starts, because threads inherit the mask; otherwise a signal could
  // end the process instead of reaching sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    uint32_t st = 0;
    rpc__shutdown(&st);
  }).detach();

  ZPA_SetRowLayoutLookup(layoutOf);
  // The position of an entry is the operation number that --no-op takes: query is 3, createV101 is
  // 4 and createV610 is 5.
  static zpaxns1_v100_mgr_epv_t managers = {createV100, sendData, destroy, query, createV101, createV610};
  if (g_options.noOp[3]) managers.ZPA_QueryServerInfo_V610 = nullptr;
  if (g_options.noOp[4]) managers.ZPA_CreateExportRequest_V101 = nullptr;
  if (g_options.noOp[5]) managers.ZPA_CreateExportRequest_V610 = nullptr;
  uint32_t st = 0;
  rpc__register_mgr(&uuid__nil, &zpaxns1_v100_if, zpaxns1_v100_server_epv(), &managers, &st);
  setenv("XQR_LISTEN_HOST", "127.0.0.1", 0);
  socket__addr_t a{};
  uint32_t len = sizeof a;
  if (st == 0) rpc__use_family(SOCKET__FAMILY_IP, &a, &len, &st);
  if (st != 0) {
    std::fprintf(stderr, "zpa_fake_server: cannot listen, status 0x%08X\n", st);
    return 1;
  }
  char host[SOCKET__NAME_MAX] = {};
  uint32_t hlen = sizeof host, port = 0;
  socket__to_numeric_name(&a, len, host, &hlen, &port, &st);
  std::printf("fake server at %s[%u]\n", host, port);
  // stdout is fully buffered when it goes to a pipe, and rpc__listen blocks, so without the flush
  // a waiting parent would not see the address.
  std::fflush(stdout);
  rpc__listen(5, &st);
  return st == 0 ? 0 : 1;
}
