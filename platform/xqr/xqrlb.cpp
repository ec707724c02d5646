// Location broker: a small daemon of the runtime that keeps (object, type, interface,
// address) entries, and the lb__* calls that reach it over the runtime at XQR_GLB_ADDR.
//
// The broker is one more interface served by the runtime (three operations: 0 register,
// 1 unregister, 2 look up). Bodies are big-endian whatever the sender's label. An entry
// travels as 124 bytes: object, type and interface uuids (16 bytes each, as in the packet
// header), u32 flags, 64 annotation bytes, u32 IPv4 address, u16 port, u16 family.
// Registrations and removals are accepted only from the host whose address the entry
// carries, or from the broker's own host (loopback; XQR_GLB_TRUST_LOOPBACK=0 withdraws
// that). One host (the caller's address) holds at most XQR_GLB_HOST_QUOTA entries (default
// 16), so no host can fill the table and shut the others out. Annotations carry up to 64
// characters, NUL-terminated only when shorter.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/xqr/xqr_internal.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("xqrlb", "1.1");

namespace {

constexpr size_t kMaxEntries = 1024;
constexpr uint32_t kMaxLookup = 64;
constexpr size_t kDefaultHostQuota = 16;

// XQR_GLB_HOST_QUOTA: 1 to 1024 entries per registering host; anything else the default.
size_t hostQuota() {
  const char* v = std::getenv("XQR_GLB_HOST_QUOTA");
  if (v && *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n >= 1 && n <= static_cast<long>(kMaxEntries))
      return static_cast<size_t>(n);
  }
  return kDefaultHostQuota;
}

const rpc__interface_t& brokerInterface() {
  static const rpc__interface_t ifc = xqr::runtimeInterface("7a3c15e20000.02.0a.09.fe.31.00.00.7b", 3);
  return ifc;
}

class Out {
 public:
  void u16(uint16_t v) {
    b_.push_back(static_cast<unsigned char>(v >> 8));
    b_.push_back(static_cast<unsigned char>(v));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<unsigned char>(v >> (24 - 8 * i)));
  }
  void bytes(const void* p, size_t n) {
    auto* c = static_cast<const unsigned char*>(p);
    b_.insert(b_.end(), c, c + n);
  }
  void uuid(const xqr_uuid_t& u) {
    u32(u.time_high);
    u16(u.time_low);
    u16(u.reserved);
    b_.push_back(u.family);
    bytes(u.host, 7);
  }
  std::vector<unsigned char>& data() { return b_; }

 private:
  std::vector<unsigned char> b_;
};

class In {
 public:
  In(const unsigned char* p, size_t n) : p_(p), n_(n) {}
  const unsigned char* take(size_t k) {
    if (k > n_ - pos_) throw xqr::Fault{XQR_S_BOUNDS};
    const unsigned char* r = p_ + pos_;
    pos_ += k;
    return r;
  }
  uint16_t u16() {
    auto* q = take(2);
    return static_cast<uint16_t>(q[0] << 8 | q[1]);
  }
  uint32_t u32() {
    auto* q = take(4);
    return uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3];
  }
  xqr_uuid_t uuid() {
    xqr_uuid_t u{};
    u.time_high = u32();
    u.time_low = u16();
    u.reserved = u16();
    u.family = *take(1);
    std::memcpy(u.host, take(7), 7);
    return u;
  }

 private:
  const unsigned char* p_;
  size_t n_;
  size_t pos_ = 0;
};

void putEntry(Out& o, const lb__entry_t& e) {
  o.uuid(e.object);
  o.uuid(e.obj_type);
  o.uuid(e.obj_interface);
  o.u32(e.flags);
  o.bytes(e.annotation, LB__ANNOTATION_MAX);
  sockaddr_in in = xqr::toInet(&e.saddr, e.saddr_len);
  o.bytes(&in.sin_addr, 4);
  o.bytes(&in.sin_port, 2);
  o.u16(SOCKET__FAMILY_IP);
}

lb__entry_t getEntry(In& in) {
  lb__entry_t e{};
  e.object = in.uuid();
  e.obj_type = in.uuid();
  e.obj_interface = in.uuid();
  e.flags = in.u32();
  // All 64 characters count; readers bound them by the field (strnlen), not by a NUL.
  std::memcpy(e.annotation, in.take(LB__ANNOTATION_MAX), LB__ANNOTATION_MAX);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, in.take(4), 4);
  std::memcpy(&a.sin_port, in.take(2), 2);
  if (in.u16() != SOCKET__FAMILY_IP) throw xqr::Fault{XQR_S_BAD_FAMILY};
  xqr::fromInet(a, &e.saddr, &e.saddr_len);
  return e;
}

bool sameEntry(const lb__entry_t& a, const lb__entry_t& b) {
  return uuid__equal(&a.object, &b.object) && uuid__equal(&a.obj_type, &b.obj_type) &&
         uuid__equal(&a.obj_interface, &b.obj_interface) && a.saddr_len == b.saddr_len &&
         std::memcmp(&a.saddr, &b.saddr, a.saddr_len) == 0;
}

// ---- daemon ------------------------------------------------------------------------------

// An entry and the host that registered it (the caller's address, which may differ from
// the entry's own for a loopback caller).
struct Registered {
  lb__entry_t entry;
  in_addr_t by;
};

struct Store {
  std::mutex mutex;
  std::vector<Registered> entries;
};
Store& store() {
  static auto* s = new Store;
  return *s;
}

// The broker's own host may change any entry unless XQR_GLB_TRUST_LOOPBACK is "0"; every
// other caller only entries that carry its own address.
bool mayChange(rpc__handle_t call, const lb__entry_t& e) {
  sockaddr_in peer = call->peer;
  const char* trust = std::getenv("XQR_GLB_TRUST_LOOPBACK");
  const bool trustLoopback = !(trust && std::strcmp(trust, "0") == 0);
  if (trustLoopback && (ntohl(peer.sin_addr.s_addr) >> 24) == 127) return true;
  sockaddr_in target = xqr::toInet(&e.saddr, e.saddr_len);
  return peer.sin_addr.s_addr == target.sin_addr.s_addr;
}

uint32_t reply(const std::vector<unsigned char>& body, unsigned char** out, uint32_t* len) {
  *out = static_cast<unsigned char*>(rpc__malloc(body.size()));
  if (!*out) return XQR_S_NO_MEMORY;
  std::memcpy(*out, body.data(), body.size());
  *len = static_cast<uint32_t>(body.size());
  return XQR_S_OK;
}

uint32_t statusReply(uint32_t st, unsigned char** out, uint32_t* len) {
  Out o;
  o.u32(st);
  return reply(o.data(), out, len);
}

uint32_t brokerRegister(rpc__handle_t call, const unsigned char* body, uint32_t length, uint32_t, const void*,
                        unsigned char** out, uint32_t* len) {
  TRC_ENTRY("brokerRegister");
  In in(body, length);
  lb__entry_t e = getEntry(in);
  uint32_t st = XQR_S_OK;
  if (!mayChange(call, e)) {
    st = XQR_S_LB_NOT_ALLOWED;
  } else {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    const in_addr_t by = call->peer.sin_addr.s_addr;
    bool replaced = false;
    size_t ofHost = 0;
    for (auto& x : s.entries) {
      if (sameEntry(x.entry, e)) {
        x.entry = e;
        replaced = true;
      }
      ofHost += x.by == by;
    }
    if (!replaced) {
      if (ofHost >= hostQuota())
        st = XQR_S_LB_HOST_QUOTA;
      else if (s.entries.size() >= kMaxEntries)
        st = XQR_S_LB_FULL;
      else
        s.entries.push_back({e, by});
    }
  }
  TRC(TRC_STATE, "Register from %s: status %x", xqr::addressText(call->peer).c_str(), st);
  return statusReply(st, out, len);
}

uint32_t brokerUnregister(rpc__handle_t call, const unsigned char* body, uint32_t length, uint32_t,
                          const void*, unsigned char** out, uint32_t* len) {
  TRC_ENTRY("brokerUnregister");
  In in(body, length);
  lb__entry_t e = getEntry(in);
  uint32_t st = XQR_S_LB_NOT_FOUND;
  if (!mayChange(call, e)) {
    st = XQR_S_LB_NOT_ALLOWED;
  } else {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    for (auto it = s.entries.begin(); it != s.entries.end();) {
      if (sameEntry(it->entry, e)) {
        it = s.entries.erase(it);
        st = XQR_S_OK;
      } else {
        ++it;
      }
    }
  }
  TRC(TRC_STATE, "Unregister from %s: status %x", xqr::addressText(call->peer).c_str(), st);
  return statusReply(st, out, len);
}

uint32_t brokerLookup(rpc__handle_t, const unsigned char* body, uint32_t length, uint32_t, const void*,
                      unsigned char** out, uint32_t* len) {
  In in(body, length);
  xqr_uuid_t object = in.uuid();
  uint32_t cursor = in.u32();
  uint32_t max = std::min(in.u32(), kMaxLookup);
  std::vector<lb__entry_t> found;
  uint32_t next = 0;
  {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    uint32_t seen = 0;
    for (const auto& r : s.entries) {
      if (!uuid__equal(&r.entry.object, &object)) continue;
      if (seen++ < cursor) continue;
      if (found.size() == max) {
        next = cursor + max;
        break;
      }
      found.push_back(r.entry);
    }
  }
  Out o;
  o.u32(XQR_S_OK);
  o.u32(next);
  o.u32(static_cast<uint32_t>(found.size()));
  for (const auto& e : found) putEntry(o, e);
  return reply(o.data(), out, len);
}

// ---- client ------------------------------------------------------------------------------

// Calls the broker; returns the reply body.
std::vector<unsigned char> callBroker(uint32_t opnum, const std::vector<unsigned char>& body) {
  const char* text = std::getenv("XQR_GLB_ADDR");
  sockaddr_in broker = xqr::parseAddressText(text && *text ? text : "ip:127.0.0.1[34544]");
  return xqr::exchange(broker, brokerInterface(), opnum, XQRR1_LocalDrep(), body.data(),
                       static_cast<uint32_t>(body.size()))
      .body;
}

}  // namespace

extern "C" {

void lb__register(const xqr_uuid_t* object, const xqr_uuid_t* type, const xqr_uuid_t* interface,
                  uint32_t flags, const char* annotation, const socket__addr_t* address,
                  uint32_t addressLength, lb__entry_t* entry, uint32_t* status) {
  xqr::guarded(status, [&] {
    if (!object || !type || !interface) throw xqr::Fault{XQR_S_INVALID_ARG};
    lb__entry_t e{};
    e.object = *object;
    e.obj_type = *type;
    e.obj_interface = *interface;
    e.flags = flags;
    if (annotation) std::memcpy(e.annotation, annotation, strnlen(annotation, LB__ANNOTATION_MAX));
    xqr::fromInet(xqr::toInet(address, addressLength), &e.saddr, &e.saddr_len);
    Out o;
    putEntry(o, e);
    auto r = callBroker(0, o.data());
    In in(r.data(), r.size());
    if (uint32_t st = in.u32()) throw xqr::Fault{st};
    if (entry) *entry = e;
  });
}

void lb__lookup_object(const xqr_uuid_t* object, uint32_t* cursor, uint32_t maxEntries, uint32_t* count,
                       lb__entry_t* entries, uint32_t* status) {
  if (count) *count = 0;
  xqr::guarded(status, [&] {
    if (!object || !cursor || !count || (maxEntries && !entries)) throw xqr::Fault{XQR_S_INVALID_ARG};
    Out o;
    o.uuid(*object);
    o.u32(*cursor);
    o.u32(maxEntries);
    auto r = callBroker(2, o.data());
    In in(r.data(), r.size());
    if (uint32_t st = in.u32()) throw xqr::Fault{st};
    uint32_t next = in.u32();
    uint32_t n = in.u32();
    if (n > maxEntries) throw xqr::Fault{XQR_S_PROTOCOL};
    for (uint32_t i = 0; i < n; ++i) entries[i] = getEntry(in);
    *count = n;
    *cursor = next;
  });
}

void lb__unregister(const lb__entry_t* entry, uint32_t* status) {
  xqr::guarded(status, [&] {
    if (!entry) throw xqr::Fault{XQR_S_INVALID_ARG};
    Out o;
    putEntry(o, *entry);
    auto r = callBroker(1, o.data());
    In in(r.data(), r.size());
    if (uint32_t st = in.u32()) throw xqr::Fault{st};
  });
}

void lb__serve(const char* addressText, uint32_t* status) {
  xqr::guarded(status, [&] {
    if (!addressText) throw xqr::Fault{XQR_S_INVALID_ARG};
    sockaddr_in want = xqr::parseAddressText(addressText);
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &want.sin_addr, host, sizeof host);
    sockaddr_in at = xqr::listenOn(host, ntohs(want.sin_port));
    static const rpc__server_stub_t stubs[3] = {brokerRegister, brokerUnregister, brokerLookup};
    xqr::registerInterface(brokerInterface(), stubs, nullptr);
    std::printf("xqrlbd listening at %s\n", xqr::addressText(at).c_str());
    std::fflush(stdout);
    uint32_t st = 0;
    rpc__listen(5, &st);
    if (st) throw xqr::Fault{st};
  });
}

}  // extern "C"
