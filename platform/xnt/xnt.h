// Message transport: a plain TCP client connection for the mail dialogues (SMTP, POP3).
//
// A connection is a non-blocking socket owned by an XNT1_Connection (closed when it is
// destroyed). Sends and receives never block: when the socket cannot take or give data
// now they return XNT_TryAgain, and the caller waits with XNT1_Wait and tries again. Every
// wait has a time limit, so a peer that stops answering never holds a thread for ever.
// Sends never raise SIGPIPE; a receive that finds the peer closed is a failure, never
// "no data".
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

// Results. 0 is success; every other value is one of these.
constexpr int XNT_TryAgain = 0x1DE0000F;    // the socket cannot take or give data now
constexpr int XNT_TimedOut = 0x1DE00010;    // the wait's time limit passed
constexpr int XNT_PeerClosed = 0x1DE00011;  // the peer closed the connection
constexpr int XNT_NoAddress = 0x1DE00012;   // the host name does not resolve
constexpr int XNT_Refused = 0x1DE00013;     // no address of the host accepted the connection
constexpr int XNT_NotConnected = 0x1DE00014;
constexpr int XNT_BadArgument = 0x1DE00015;
constexpr int XNT_SystemError = 0x1DE00016;  // another system call failure (errno kept)

// Address kind of a host name and port ("18" in the callers' terms).
constexpr int XNT_AddressKindInet = 18;
// What XNT1_Wait waits for.
constexpr int XNT_WaitReceive = 1;
constexpr int XNT_WaitSend = 2;

// The resolved addresses of one host and port, tried in order by XNT1_Call.
struct XNT1_Address {
  std::string host;
  int port = 0;
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
};

class XNT1_Connection {
 public:
  XNT1_Connection() = default;
  ~XNT1_Connection();
  XNT1_Connection(const XNT1_Connection&) = delete;
  XNT1_Connection& operator=(const XNT1_Connection&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // errno of the last failing system call.
  int lastErrno() const { return errno_; }

 private:
  friend int XNT1_Call(XNT1_Connection*, const XNT1_Address&, int);
  friend int XNT1_Send(XNT1_Connection*, const void*, size_t, size_t*);
  friend int XNT1_Wait(XNT1_Connection*, int, int);
  friend int XNT1_ReceiveOn(XNT1_Connection*, void*, size_t*);
  friend int XNT1_Abandon(XNT1_Connection*);
  friend int XNT1_Drop(XNT1_Connection*);
  int fd_ = -1;
  int errno_ = 0;
};

// Resolves a host name (or numeric address) and port, IPv4 and IPv6. kind must be
// XNT_AddressKindInet. 0, XNT_NoAddress or XNT_BadArgument.
int XNT1_StringToAddress(int kind, const char* host, int hostLength, int port, XNT1_Address* address);
// Connects to the first address that accepts, each attempt limited to `timeoutSeconds`
// (below 1: 30 s). A connection still open is closed first. 0, XNT_Refused, XNT_TimedOut.
int XNT1_Call(XNT1_Connection* connection, const XNT1_Address& address, int timeoutSeconds);
// Sends what the socket takes now: *sent is the number of bytes taken (may be fewer than
// `length`). 0 when some bytes were taken, XNT_TryAgain when none could be, or a failure
// (XNT_PeerClosed for a connection the peer reset or closed).
int XNT1_Send(XNT1_Connection* connection, const void* data, size_t length, size_t* sent);
// Waits until the connection can receive (XNT_WaitReceive) or send (XNT_WaitSend), at most
// `timeoutSeconds` (below 1: no wait beyond a poll). 0 or XNT_TimedOut.
int XNT1_Wait(XNT1_Connection* connection, int what, int timeoutSeconds);
// Receives what has arrived: *length is the room on entry, the bytes received on return.
// 0 with at least one byte, XNT_TryAgain when nothing has arrived, XNT_PeerClosed when the
// peer closed the connection, or another failure.
int XNT1_ReceiveOn(XNT1_Connection* connection, void* buffer, size_t* length);
// Ends both directions of the connection (the peer sees it closed); the socket stays.
int XNT1_Abandon(XNT1_Connection* connection);
// Closes the socket. 0, or XNT_NotConnected when there is none.
int XNT1_Drop(XNT1_Connection* connection);

// A readable text for a result ("timed out", "connection refused", ...).
std::string XNT1_ResultText(int result, int savedErrno);
