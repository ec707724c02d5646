// Message transport over TCP sockets.
#include "platform/xnt/xnt.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int kDefaultConnectTimeout = 30;

// Waits for `events` on fd for at most `timeoutMs` (0: poll once). 0 when ready,
// XNT_TimedOut, or XNT_SystemError with errno kept.
int pollFor(int fd, short events, long long timeoutMs, int* savedErrno) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(timeoutMs > INT32_MAX ? INT32_MAX : timeoutMs));
    // An error or hang-up on the socket also makes poll return a positive count, so 0 means that
    // the next call on the socket won't have to wait, not that it will succeed.
    if (n > 0) return 0;
    if (n == 0) return XNT_TimedOut;
    if (errno == EINTR) continue;
    *savedErrno = errno;
    return XNT_SystemError;
  }
}

int connectOne(const sockaddr_storage& address, socklen_t length, int timeoutSeconds, int* fdOut,
               int* savedErrno) {
  // A non-blocking socket makes connect return at once with EINPROGRESS, which leaves the time
  // limit to pollFor.
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    *savedErrno = errno;
    return XNT_SystemError;
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  if (rc != 0 && errno == EINPROGRESS) {
    rc = pollFor(fd, POLLOUT, static_cast<long long>(timeoutSeconds) * 1000, savedErrno);
    if (rc == 0) {
      int error = 0;
      socklen_t size = sizeof error;
      // A failed connection attempt also makes the socket writable, so the real outcome has to be
      // fetched from SO_ERROR; a refusal shows up here as ECONNREFUSED.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) {
        *savedErrno = error;
        rc = XNT_Refused;
      }
    }
  } else if (rc != 0) {
    *savedErrno = errno;
    rc = XNT_Refused;
  }
  // Every failure after the socket was created ends here, so the descriptor is closed once and
  // *fdOut is set only on success. The errno was saved earlier because close may change it.
  if (rc != 0) {
    ::close(fd);
    return rc;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  *fdOut = fd;
  return 0;
}

}  // namespace

XNT1_Connection::~XNT1_Connection() {
  if (fd_ >= 0) ::close(fd_);
}

int XNT1_StringToAddress(int kind, const char* host, int hostLength, int port, XNT1_Address* address) {
  if (kind != XNT_AddressKindInet || !host || !address || port < 1 || port > 65535) return XNT_BadArgument;
  std::string name = hostLength < 0 ? std::string(host) : std::string(host, static_cast<size_t>(hostLength));
  // An embedded NUL would cut the name short in c_str(), and a different host from the one given
  // would be looked up.
  if (name.empty() || name.find('\0') != std::string::npos) return XNT_BadArgument;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0 || !list) return XNT_NoAddress;
  // The caller's address is changed only once the lookup has succeeded. The two vectors are filled
  // in step, since XNT1_Call reads both with the same index.
  address->host = name;
  address->port = port;
  address->addresses.clear();
  address->lengths.clear();
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    address->addresses.push_back(s);
    address->lengths.push_back(a->ai_addrlen);
  }
  ::freeaddrinfo(list);
  return address->addresses.empty() ? XNT_NoAddress : 0;
}

int XNT1_Call(XNT1_Connection* connection, const XNT1_Address& address, int timeoutSeconds) {
  if (!connection) return XNT_BadArgument;
  // The old connection is closed even when the new address turns out to be empty. The result is
  // ignored because a connection that was never opened gives XNT_NotConnected.
  XNT1_Drop(connection);
  if (address.addresses.empty()) return XNT_NoAddress;
  if (timeoutSeconds < 1) timeoutSeconds = kDefaultConnectTimeout;
  int rc = XNT_Refused;
  for (size_t i = 0; i < address.addresses.size(); ++i) {
    int fd = -1;
    // Each attempt gets the full time limit, so three silent addresses at 30 seconds each can take
    // 90 seconds.
    rc = connectOne(address.addresses[i], address.lengths[i], timeoutSeconds, &fd, &connection->errno_);
    if (rc == 0) {
      connection->fd_ = fd;
      return 0;
    }
  }
  // The last attempt decides the result: a timeout followed by a refusal is reported as
  // XNT_Refused, and so is a failure to create the socket.
  return rc == XNT_TimedOut ? XNT_TimedOut : XNT_Refused;
}

int XNT1_Send(XNT1_Connection* connection, const void* data, size_t length, size_t* sent) {
  if (sent) *sent = 0;
  if (!connection || !sent || (!data && length > 0)) return XNT_BadArgument;
  if (connection->fd_ < 0) return XNT_NotConnected;
  if (length == 0) return 0;
  for (;;) {
    // With MSG_NOSIGNAL a closed peer shows up as EPIPE, mapped below to XNT_PeerClosed, instead
    // of a signal that would end the process by default.
    ssize_t n = ::send(connection->fd_, data, length, MSG_NOSIGNAL);
    if (n > 0) {
      *sent = static_cast<size_t>(n);
      return 0;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return XNT_TryAgain;
    connection->errno_ = n < 0 ? errno : 0;
    return (n < 0 && (errno == EPIPE || errno == ECONNRESET)) ? XNT_PeerClosed : XNT_SystemError;
  }
}

int XNT1_Wait(XNT1_Connection* connection, int what, int timeoutSeconds) {
  if (!connection) return XNT_BadArgument;
  if (connection->fd_ < 0) return XNT_NotConnected;
  // Any value other than XNT_WaitSend waits for incoming data.
  short events = what == XNT_WaitSend ? POLLOUT : POLLIN;
  long long ms = timeoutSeconds > 0 ? static_cast<long long>(timeoutSeconds) * 1000 : 0;
  return pollFor(connection->fd_, events, ms, &connection->errno_);
}

int XNT1_ReceiveOn(XNT1_Connection* connection, void* buffer, size_t* length) {
  if (!connection || !buffer || !length) return XNT_BadArgument;
  // The capacity is taken before *length is cleared, so that the failures below all report 0
  // bytes.
  size_t room = *length;
  *length = 0;
  if (connection->fd_ < 0) return XNT_NotConnected;
  // A receive with no room could return 0, which would be mistaken for the peer closing the
  // connection.
  if (room == 0) return XNT_BadArgument;
  for (;;) {
    ssize_t n = ::recv(connection->fd_, buffer, room, 0);
    if (n > 0) {
      *length = static_cast<size_t>(n);
      return 0;
    }
    if (n == 0) return XNT_PeerClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return XNT_TryAgain;
    connection->errno_ = errno;
    return errno == ECONNRESET ? XNT_PeerClosed : XNT_SystemError;
  }
}

int XNT1_Abandon(XNT1_Connection* connection) {
  if (!connection) return XNT_BadArgument;
  // The descriptor stays in fd_, so isOpen() remains true and XNT1_Drop or the destructor still
  // has to close it.
  if (connection->fd_ < 0) return XNT_NotConnected;
  ::shutdown(connection->fd_, SHUT_RDWR);
  return 0;
}

int XNT1_Drop(XNT1_Connection* connection) {
  if (!connection) return XNT_BadArgument;
  if (connection->fd_ < 0) return XNT_NotConnected;
  int fd = connection->fd_;
  // fd_ is cleared before close, so even a failed close is not repeated by the destructor, which
  // could otherwise hit a descriptor number that has been reused.
  connection->fd_ = -1;
  return ::close(fd) == 0 ? 0 : XNT_SystemError;
}

std::string XNT1_ResultText(int result, int savedErrno) {
  std::string text;
  switch (result) {
    case 0:
      return "success";
    case XNT_TryAgain:
      return "try again";
    case XNT_TimedOut:
      return "no answer within the time limit";
    case XNT_PeerClosed:
      text = "connection closed by the peer";
      break;
    case XNT_NoAddress:
      return "host name does not resolve";
    case XNT_Refused:
      text = "connection failed";
      break;
    case XNT_NotConnected:
      return "not connected";
    case XNT_BadArgument:
      return "invalid argument";
    default:
      text = "system call failed";
      break;
  }
  // Only the results that left the switch by break get the system's reason appended; with an errno
  // of 0 the text stays as it is.
  if (savedErrno != 0) text += std::string(" (") + std::strerror(savedErrno) + ")";
  return text;
}
