// Pieces shared by the runtime's source files; nothing here leaves libxqr.so.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <new>
#include <string>
#include <vector>

#include "platform/xqr/xqr.h"

namespace xqr {

extern const unsigned char kAsciiToEbcdic[256];
extern const unsigned char kEbcdicToAscii[256];

// A failure inside the runtime; turned into the status at each C boundary.
struct Fault {
  uint32_t status;
};

// Runs body and stores its outcome as a status: 0, the Fault's status, "no memory", or
// "server fault" for anything else.
template <typename F>
void guarded(uint32_t* status, F&& body) {
  uint32_t st = XQR_S_OK;
  try {
    body();
  } catch (const Fault& f) {
    st = f.status;
  } catch (const std::bad_alloc&) {
    st = XQR_S_NO_MEMORY;
  } catch (...) {
    st = XQR_S_SERVER_FAULT;
  }
  if (status) *status = st;
}

// ---- settings ---------------------------------------------------------------------------
// Seconds (fractions allowed) from the environment variable, else the default.
double settingSeconds(const char* name, double defaultSeconds);
uint32_t settingMaxBody();
// Milliseconds from now until a deadline; never negative.
int64_t nowMs();

// ---- addresses --------------------------------------------------------------------------
// The socket address inside an opaque address (family 2 only), or a Fault.
sockaddr_in toInet(const socket__addr_t* address, uint32_t length);
void fromInet(const sockaddr_in& in, socket__addr_t* address, uint32_t* length);
// "ip:a.b.c.d[port]" of a socket address.
std::string addressText(const sockaddr_in& in);
// Parses "ip:host[port]" into a socket address, or a Fault.
sockaddr_in parseAddressText(const std::string& text);

// ---- packets ----------------------------------------------------------------------------
constexpr uint32_t kMagic = 0x58515231;  // "XQR1"
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 48;
enum PacketType : uint8_t { kRequest = 0, kReply = 1, kFault = 2, kReject = 3 };

// Big-endian 16- and 32-bit fields.
inline void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
inline uint16_t get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Header {
  uint8_t ptype = kRequest;
  uint16_t flags = 0;
  uint32_t drep = 0;
  uint32_t callId = 0;
  xqr_uuid_t ifId{};
  uint32_t ifVersion = 0;
  uint16_t opnum = 0;
  uint32_t bodyLength = 0;
  uint32_t faultStatus = 0;
};

// Big-endian header fields, independent of the data representation of the body.
void encodeHeader(const Header& h, unsigned char out[kHeaderSize]);
// False when the magic or version is not ours.
bool decodeHeader(const unsigned char in[kHeaderSize], Header& h);

// Owns a socket descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads exactly n bytes before the deadline (nowMs() based). Faults: XQR_S_TIMEOUT,
// XQR_S_PROTOCOL (peer closed early or socket error).
void recvAll(int fd, void* data, size_t n, int64_t deadlineMs);
// Writes a packet (header, then body) in as few writes as the socket allows, before the
// deadline. Returns false, having written nothing, when the very first write finds the
// connection closed or reset by the peer (so the packet surely did not reach it). Faults:
// XQR_S_TIMEOUT, XQR_S_PROTOCOL (any other socket error).
bool sendPacket(int fd, const unsigned char head[kHeaderSize], const void* body, size_t bodyLength,
                int64_t deadlineMs);
// Connects with a deadline. Faults: XQR_S_COMM_FAILURE, XQR_S_TIMEOUT.
Socket connectTo(const sockaddr_in& peer, int64_t deadlineMs);

// Connects within the XQR_CONNECT_TIMEOUT setting. Faults: XQR_S_COMM_FAILURE, XQR_S_TIMEOUT.
Socket connectPeer(const sockaddr_in& peer);
// The deadline of a reply wait starting now (XQR_CALL_TIMEOUT).
int64_t callDeadline();

// The request header of a call (a new call id each time).
Header requestHeader(const rpc__interface_t& ifc, uint32_t opnum, uint32_t drep, uint32_t bodyLength);

// The answer to one request as it came: its packet type (kReply, kFault or kReject), the
// sender's label, its fault status and its body. Reading it leaves the connection at the
// start of the next packet.
struct Answer {
  uint8_t ptype = kReply;
  uint32_t drep = 0;
  uint32_t fault = 0;
  std::vector<unsigned char> body;
};
// Reads the answer to `request`. Faults: XQR_S_TIMEOUT, XQR_S_PROTOCOL (short read, not our
// packet, or the answer to another call), XQR_S_TOO_LONG.
Answer receiveAnswer(int fd, const Header& request, int64_t deadlineMs);

// A reply body and its sender's label.
struct Reply {
  uint32_t drep = 0;
  std::vector<unsigned char> body;
};
// The reply of an answer; a fault or reject packet becomes a Fault with its status.
Reply replyOf(Answer&& answer);
// One request/reply exchange on a fresh connection (the broker's calls).
Reply exchange(const sockaddr_in& peer, const rpc__interface_t& ifc, uint32_t opnum, uint32_t drep,
               const void* request, uint32_t requestLength);

// ---- kept connections -------------------------------------------------------------------
// The runtime's own interfaces (the connection question, the broker): version 1, opcnt
// operations, the uuid in its text form.
rpc__interface_t runtimeInterface(const char* uuid, uint16_t opcnt);

// A client keeps a connection open for further calls only after asking the server on it:
// a call of the runtime's own connection interface (operation 0, empty body). A listener
// that keeps connections answers it itself, without a call thread, with 8 big-endian bytes:
// kKeepMagic and the milliseconds it keeps an idle connection open (its read time); it then
// reads the next request on that connection after each reply. Any other answer (a listener
// of an earlier runtime answers "unknown interface" and closes) means one call per
// connection, as before. The calls themselves keep their bytes: the question is a call of
// its own, asked once per connection.
const rpc__interface_t& keepInterface();
constexpr uint32_t kKeepMagic = 0x4B454550;  // "KEEP"
constexpr uint32_t kKeepReplyLength = 8;

// ---- server side --------------------------------------------------------------------
// Opens a listening socket bound to host:port (host "" = the XQR_LISTEN_HOST setting),
// adds it to the listener and returns the advertised address.
sockaddr_in listenOn(const std::string& host, uint16_t port);

// Registers an interface served by the runtime itself (the location broker's).
void registerInterface(const rpc__interface_t& ifc, const rpc__server_stub_t* stubs, const void* mgrEpv);

}  // namespace xqr

// A client binding (kind kBinding) or a call being served (kind kCall): both carry the
// peer's address. Connections belong to the process (xqrkept.cpp), not to the binding.
struct rpc__handle_s {
  static constexpr uint32_t kBinding = 0x42494E44;  // "BIND"
  static constexpr uint32_t kCall = 0x43414C4C;     // "CALL"
  uint32_t kind;
  sockaddr_in peer;
};
