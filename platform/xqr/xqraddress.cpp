// Socket addresses: families, the "family:host[port]" text form and the opaque address,
// which holds a sockaddr_in (length 16; its first 16 bits are the family, 2).
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

#include "platform/xqr/xqr_internal.h"

namespace xqr {

// Moves IPv4 addresses between the opaque form callers hold, the sockaddr_in used inside, and the
// text form. toInet checks and copies an opaque address out, and fromInet writes one back, so an
// edit such as a new port is made on a local copy between the two. The helpers report bad input by
// throwing a Fault, which the C functions that use them turn into a status through xqr::guarded.
// Inside a sockaddr_in the port stays in network byte order; the integers exchanged with callers
// are in host order.
sockaddr_in toInet(const socket__addr_t* address, uint32_t length) {
  if (!address || length < sizeof(sockaddr_in) || length > SOCKET__ADDR_MAX) throw Fault{XQR_S_INVALID_ARG};
  sockaddr_in in{};
  std::memcpy(&in, address, sizeof in);
  if (in.sin_family != AF_INET) throw Fault{XQR_S_BAD_FAMILY};
  return in;
}

void fromInet(const sockaddr_in& in, socket__addr_t* address, uint32_t* length) {
  // Clears the whole opaque address, not just the part copied next, so no old bytes remain behind
  // the sockaddr_in. The caller must therefore provide a full socket__addr_t.
  std::memset(address, 0, sizeof *address);
  std::memcpy(address, &in, sizeof in);
  *length = sizeof in;
}

std::string addressText(const sockaddr_in& in) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
  return std::string("ip:") + host + "[" + std::to_string(ntohs(in.sin_port)) + "]";
}

namespace {

// The match is exact and case-sensitive. Knowing a name does not make it usable: parseAddressText
// still refuses "ip.pipe".
uint32_t familyOf(const std::string& name) {
  if (name == "ip") return SOCKET__FAMILY_IP;
  if (name == "ip.pipe") return SOCKET__FAMILY_IP_PIPE;
  throw Fault{XQR_S_BAD_FAMILY};
}

in_addr resolveHost(const std::string& host) {
  in_addr a{};
  if (host.empty()) throw Fault{XQR_S_BAD_NAME};
  // Dotted numeric addresses are settled here without asking the resolver; other names go to
  // getaddrinfo, whose first IPv4 result is used.
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) throw Fault{XQR_S_HOST_UNKNOWN};
  a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return a;
}

}  // namespace

sockaddr_in parseAddressText(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) throw Fault{XQR_S_BAD_NAME};
  if (familyOf(text.substr(0, colon)) != SOCKET__FAMILY_IP) throw Fault{XQR_S_BAD_FAMILY};
  std::string rest = text.substr(colon + 1);
  unsigned long port = 0;
  size_t bracket = rest.find('[');
  if (bracket != std::string::npos) {
    // The shortest valid suffix is three characters, as in "[7]". For "host[80]" the bracket is at
    // 4 and the size is 8, so the digits are the 8 - 4 - 2 = 2 characters from index 5.
    if (rest.size() < bracket + 3 || rest.back() != ']') throw Fault{XQR_S_BAD_NAME};
    std::string digits = rest.substr(bracket + 1, rest.size() - bracket - 2);
    // Allowing digits alone shuts out the signs and spaces strtoul would accept, and five of them
    // give at most 99999, so the conversion cannot overflow before the range check.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      throw Fault{XQR_S_BAD_NAME};
    port = std::strtoul(digits.c_str(), nullptr, 10);
    if (port > 65535) throw Fault{XQR_S_BAD_NAME};
    // Leaves only the host for resolveHost. Without a bracket the port stays 0.
    rest.resize(bracket);
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr = resolveHost(rest);
  return in;
}

}  // namespace xqr

extern "C" {

void socket__valid_families(uint32_t* count, uint32_t* families, uint32_t* status) {
  xqr::guarded(status, [&] {
    if (!count || !families) throw xqr::Fault{XQR_S_INVALID_ARG};
    // On entry *count is the room in families; on return it is the number stored.
    if (*count < 1) throw xqr::Fault{XQR_S_BUFFER_SMALL};
    families[0] = SOCKET__FAMILY_IP;
    *count = 1;
  });
}

int socket__valid_family(uint32_t family, uint32_t* status) {
  bool ok = family == SOCKET__FAMILY_IP;
  if (status) *status = ok ? XQR_S_OK : XQR_S_BAD_FAMILY;
  return ok ? 1 : 0;
}

uint32_t socket__family_from_name(const char* text, uint32_t length, uint32_t* status) {
  uint32_t family = 0;
  xqr::guarded(status, [&] {
    if (!text) throw xqr::Fault{XQR_S_INVALID_ARG};
    // The text need not be null-terminated: reading stops at a null or after length characters.
    family = xqr::familyOf(std::string(text, strnlen(text, length)));
  });
  return family;
}

void socket__from_name(uint32_t family, const char* text, uint32_t length, uint32_t port,
                       socket__addr_t* address, uint32_t* addressLength, uint32_t* status) {
  xqr::guarded(status, [&] {
    if (!text || !address || !addressLength) throw xqr::Fault{XQR_S_INVALID_ARG};
    if (*addressLength < sizeof(sockaddr_in)) throw xqr::Fault{XQR_S_BUFFER_SMALL};
    std::string name(text, strnlen(text, length));
    if (family != 0 && family != SOCKET__FAMILY_IP) throw xqr::Fault{XQR_S_BAD_FAMILY};
    sockaddr_in in = xqr::parseAddressText(name);
    // A nonzero port argument overrides the one in the text; zero keeps the text's port.
    if (port != 0) in.sin_port = htons(static_cast<uint16_t>(port));
    xqr::fromInet(in, address, addressLength);
  });
}

void socket__to_numeric_name(const socket__addr_t* address, uint32_t addressLength, char* text,
                             uint32_t* textLength, uint32_t* port, uint32_t* status) {
  xqr::guarded(status, [&] {
    if (!text || !textLength) throw xqr::Fault{XQR_S_INVALID_ARG};
    sockaddr_in in = xqr::toInet(address, addressLength);
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    std::string name = std::string("ip:") + host;
    if (name.size() + 1 > *textLength) throw xqr::Fault{XQR_S_BUFFER_SMALL};
    std::memcpy(text, name.c_str(), name.size() + 1);
    *textLength = static_cast<uint32_t>(name.size());
    if (port) *port = ntohs(in.sin_port);
  });
}

uint32_t socket__inq_port(const socket__addr_t* address, uint32_t addressLength, uint32_t* status) {
  uint32_t port = 0;
  // A failure also returns 0, so only the status tells it from a real port 0.
  xqr::guarded(status, [&] { port = ntohs(xqr::toInet(address, addressLength).sin_port); });
  return port;
}

void socket__set_port(socket__addr_t* address, uint32_t* addressLength, uint32_t port, uint32_t* status) {
  xqr::guarded(status, [&] {
    if (!addressLength || port > 65535) throw xqr::Fault{XQR_S_INVALID_ARG};
    sockaddr_in in = xqr::toInet(address, *addressLength);
    in.sin_port = htons(static_cast<uint16_t>(port));
    xqr::fromInet(in, address, addressLength);
  });
}

}  // extern "C"
