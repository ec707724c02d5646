// Finding and binding the export server: the route list ("*LOOKUP" through the location
// broker), the first route address that answers, and the call-back address of its family.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/qvdataexporterclient.h"
#include "client/zpaxrpic.h"
#include "core/qvtext.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("zpaxclrt", "1.1");

namespace {

// The port of an address text "family:host[port]", or 0.
uint32_t portOfName(const std::string& name) {
  size_t open = name.rfind('[');
  if (open == std::string::npos || name.empty() || name.back() != ']') return 0;
  std::string digits = name.substr(open + 1, name.size() - open - 2);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  unsigned long port = std::strtoul(digits.c_str(), nullptr, 10);
  return port <= 65535 ? static_cast<uint32_t>(port) : 0;
}

// The address the runtime's calls to `server` leave from: the kernel's choice of source
// for that destination. The runtime connects without binding its socket first, so a
// connected datagram socket shows the same choice without sending anything.
bool callSourceAddress(const socket__addr_t* server, uint32_t length, sockaddr_in* source) {
  if (!server || length < sizeof(sockaddr_in)) return false;
  sockaddr_in to{};
  std::memcpy(&to, server, sizeof to);
  if (to.sin_family != AF_INET) return false;
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  socklen_t size = sizeof *source;
  const bool found = ::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr*>(source), &size) == 0;
  ::close(probe);
  return found;
}

std::string hostText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

int QVDataExporterClient::resolveServerAddress() {
  TRC_ENTRY("resolveServerAddress");
  TRC(TRC_STATE, "Resolving \"%s\"", routeNode.c_str());
  int status = QVX_Success;
  bool brokerSilent = false;
  if (equalsNoCase(routeNode, "*LOOKUP")) {
    xqr_uuid_t object{};
    uint32_t st = 0;
    uuid__decode(kExporterObjectUuid, &object, &st);
    if (st != 0)
      return fail(QVX_RPCError, "RPC Error",
                  {.nativeError = static_cast<int>(st), .apiName = "uuid__decode"});
    lb__entry_t entries[5];
    uint32_t cursor = 0, count = 0;
    lb__lookup_object(&object, &cursor, 5, &count, entries, &st);
    if (st == 0 && count > 0) {
      TRC(TRC_DETAIL, "Num LB entries found=%u, max entries allocated=5\n", count);
      for (uint32_t i = 0; i < count && i < 5; ++i) {
        if (!routeAddressList) {
          TRC_ERR("QVRPCAddressList object not available. Exit with error.\n");
          break;
        }
        uint32_t familyStatus = 0;
        if (!socket__valid_family(entries[i].saddr.family, &familyStatus)) continue;
        // An address found by an earlier request of this exporter stays where it is.
        if (routeAddressList->contains(&entries[i].saddr, entries[i].saddr_len)) continue;
        routeAddressList->AddSocket(&entries[i].saddr, entries[i].saddr_len);
      }
    } else {
      brokerSilent = st != 0;
      TRC_ERR("Export Server Unavailable.");
      status = fail(QVX_RPCError, "Unable to locate Brenic Export Server",
                    {.nativeError = static_cast<int>(st), .apiName = "lb__lookup_object"});
    }
  }
  if (!routeAddressList || routeAddressList->getCount() < 1) {
    // A broker that did not answer is not a broker that knows no server.
    if (brokerSilent)
      return fail(QVX_LocationLookupFailed, "The location broker did not answer",
                  {.apiName = "lb__lookup_object"});
    TRC_ERR("Vantrel not registered");
    return fail(QVX_VantrelNotRegistered, "Vantrel not registered");
  }
  char text[500] = {};
  routeAddressList->BuildAddressList(text, sizeof text);
  TRC(TRC_STATE, "Using route address of <%s>", text);
  return status;
}

int QVDataExporterClient::bindServer() {
  TRC_ENTRY("bindServer");
  if (!routeAddressList) {
    TRC_ERR("routeAddressList object not available. Exit with error\n");
    return fail(QVX_InternalError, "routeAddressList object not available. Exit with error\n");
  }
  if (!notifyAddressList) {
    TRC_ERR("notifyAddressList object not available. Exit with error\n");
    return fail(QVX_InternalError, "notifyAddressList object not available. Exit with error\n");
  }
  TRC(TRC_DETAIL, "Found %d entries in routeAddressList.\n", routeAddressList->getCount());
  binding.reset();
  notifySocket.clear();
  bool found = false;
  const socket__addr_t* boundAddress = nullptr;
  uint32_t boundLength = 0;
  void* cursor = nullptr;
  const socket__addr_t* address = nullptr;
  uint32_t length = 0, family = 0;
  const char* name = nullptr;
  while (!found &&
         routeAddressList->GetNextSocket(&cursor, &address, &length, &family, &name) == QVX_Success) {
    uint32_t st = binding.bind(address, length);
    if (st != 0) {
      TRC_ERR("rpc__bind failed for route address %s, continuing", name);
      fail(QVX_RPCError, "RPC Error", {.nativeError = static_cast<int>(st), .apiName = "rpc__bind"});
      continue;
    }
    TRC(TRC_STATE, "Handle bound to %s", name);
    boundAddress = address;
    boundLength = length;
    void* notifyCursor = nullptr;
    const socket__addr_t* notifyAddress = nullptr;
    uint32_t notifyLength = 0, notifyFamily = 0;
    const char* notifyName = nullptr;
    while (notifyAddressList->GetNextSocket(&notifyCursor, &notifyAddress, &notifyLength, &notifyFamily,
                                            &notifyName) == QVX_Success) {
      if (notifyFamily != family) continue;
      notifySocket = notifyName;
      TRC(TRC_STATE, "Setting single notify socket to %s", notifySocket.c_str());
      found = true;
      break;
    }
    if (!found) TRC(TRC_STATE, "Can't find matching notify socket for bound route family %u", family);
  }
  if (!found) {
    binding.reset();
    fail(QVX_ProtocolMismatch, "Can't match export route & client notify protocols.",
         {.apiName = "bindServer"});
    TRC_ERR("Failed matching export route & client notify protocols. Aborting request.");
    TRC_ERR("Value of found_match flag = %d, NotifySocket string = <%s>", 0, "NULL");
    TRC_ERR("Contents of vantrel route address list:");
    routeAddressList->PrintList();
    TRC_ERR("Contents of vantrel notify address list:");
    notifyAddressList->PrintList();
    return QVX_ProtocolMismatch;
  }
  // The server answers on this process's listener: without the call-back interface, or
  // without a listener serving the announced port, the server would commit the rows and
  // its status could never arrive.
  if (initRPCClient() != QVX_Success) {
    binding.reset();
    return fail(QVX_CallbackRegistrationFailed, "The status call-back interface could not be registered",
                {.apiName = "bindServer"});
  }
  // The server calls back the address this call leaves from, at the notify port: a
  // listener on another address of this host (or in another process) never gets the post.
  const uint32_t port = portOfName(notifySocket);
  sockaddr_in callBack{};
  const bool sourceKnown = callSourceAddress(boundAddress, boundLength, &callBack);
  callBack.sin_port = htons(static_cast<uint16_t>(port));
  uint32_t st = 0;
  if (port == 0 || !sourceKnown ||
      !rpc__inq_listening_on(reinterpret_cast<const socket__addr_t*>(&callBack), sizeof callBack, &st)) {
    binding.reset();
    return fail(QVX_CallbackRegistrationFailed,
                qvFormat("No RPC listener of this process serves the call-back address %s: the server "
                         "calls back %s, the address calls to it leave from, at that port",
                         notifySocket.c_str(), sourceKnown ? hostText(callBack).c_str() : "(unknown)"),
                {.apiName = "bindServer"});
  }
  return QVX_Success;
}
