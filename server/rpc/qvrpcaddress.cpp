// RPC socket addresses and address lists.
#include "server/rpc/qvrpcaddress.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/qvglobalparms.h"
#include "core/qvstatus.h"
#include "platform/xsv/xsv.h"

TRC_UNIT("qvrpcaddress", "1.1");

QVRPCAddress::QVRPCAddress(const socket__addr_t* address, uint32_t length) {
  TRC_ENTRY("QVRPCAddress::QVRPCAddress(addr)");
  if (!address || length > SOCKET__ADDR_MAX) {
    TRC_ERR("socket__to_numeric_name failed with status %x", XQR_S_INVALID_ARG);
    return;
  }
  std::memcpy(&socketAddress, address, length);
  addressLength = length;
  family = socketAddress.family;
  char text[SOCKET__NAME_MAX] = {};
  uint32_t textLength = sizeof text;
  uint32_t st = 0;
  socket__to_numeric_name(&socketAddress, addressLength, text, &textLength, &port, &st);
  if (st != 0) {
    TRC_ERR("socket__to_numeric_name failed with status %x", st);
    return;
  }
  int n = std::snprintf(name, sizeof name, "%s[%u]", text, port);
  if (n < 0 || n > kNameMax) return;  // cannot happen for numeric IPv4 text
  valid = 1;
  TRC(TRC_DETAIL, "New object contents: name=%s, socklen=%d, port=%d, family=%d", name,
      static_cast<int>(addressLength), static_cast<int>(port), static_cast<int>(family));
}

QVRPCAddress::QVRPCAddress(const char* text, int createSocket) {
  TRC_ENTRY("QVRPCAddress::QVRPCAddress(name)");
  if (!text) {
    TRC_ERR("Input parm iName is NULL");
    return;
  }
  addressLength = SOCKET__ADDR_MAX;
  if (std::strlen(text) > static_cast<size_t>(kNameMax)) {
    TRC_ERR("Address name longer than %d characters", kNameMax);
    TRC(TRC_STATE, "Address object for %.*s has been invalidated.", kNameMax, text);
    return;
  }
  std::strcpy(name, text);
  const char* colon = std::strchr(name, ':');
  if (!colon) {
    TRC_ERR("No family specified in address name <%s>", name);
    TRC(TRC_STATE, "Address object for %s has been invalidated.", name);
    return;
  }
  uint32_t st = 0;
  family = socket__family_from_name(name, static_cast<uint32_t>(colon - name), &st);
  if (st != 0) {
    TRC_ERR("socket__family_from_name failed for %s with status %x", name, st);
    family = 0;
  } else if (!socket__valid_family(family, &st)) {
    family = 0;
  } else {
    valid = 1;
  }
  if (valid && createSocket) {
    TRC(TRC_DETAIL, "Creating socket for <%s>", name);
    uint32_t len = SOCKET__ADDR_MAX;
    socket__from_name(0, name, static_cast<uint32_t>(std::strlen(name)), 0, &socketAddress, &len, &st);
    if (st != 0) {
      TRC_ERR("socket__from_name failed for %s, status=%x", name, st);
      valid = 0;
    } else {
      addressLength = len;
      port = socket__inq_port(&socketAddress, addressLength, &st);
      if (st != 0) {
        TRC_ERR("socket__inq_port failed for address %s, status=%x", name, st);
        port = 0;
        valid = 0;
      }
    }
  }
  if (!valid) TRC(TRC_STATE, "Address object for %s has been invalidated.", name);
}

QVRPCAddressList* CreateSocketList() {
  TRC_ENTRY("CreateSocketList");
  auto* list = QVNEW(QVRPCAddressList, "QVRPCAddressList");
  if (!list) TRC_ERR("Can't allocate QVRPCAddressList");
  return list;
}

int QVRPCAddressList::append(QVRPCAddress* made) {
  TRC_ENTRY("QVRPCAddressList::append");
  std::unique_ptr<QVRPCAddress> a(made);
  if (!a) {
    TRC_ERR("Can't allocate QVRPCAddress object");
    return QVX_NoMemory;
  }
  if (!a->isValid()) {
    TRC_ERR("QVRPCAddress object is invalid. Unable to add to list.");
    return QVX_InternalError;
  }
  try {
    entries_.push_back(std::move(a));
  } catch (const std::bad_alloc&) {
    TRC_ERR("Can't allocate QVRPCAddress object");
    return QVX_NoMemory;
  }
  return QVX_Success;
}

int QVRPCAddressList::AddSocket(const socket__addr_t* address, uint32_t length) {
  return append(QVNEW(QVRPCAddress, "QVRPCAddress", address, length));
}

int QVRPCAddressList::AddUsingAddressList(char* text, int createSocket) {
  TRC_ENTRY("QVRPCAddressList::AddUsingAddressList");
  if (!text) return QVX_InvalidParameter;
  int result = QVX_Success;
  char* piece = text;
  while (piece) {
    char* sep = std::strchr(piece, ';');
    if (sep) *sep = '\0';
    // The ";" that ends the text, or an empty piece: nothing to add.
    if (*piece) {
      int st = append(QVNEW(QVRPCAddress, "QVRPCAddress", piece, createSocket));
      if (st != QVX_Success) result = st;
    }
    piece = sep ? sep + 1 : nullptr;
  }
  return result;
}

bool QVRPCAddressList::contains(const socket__addr_t* address, uint32_t length) const {
  for (const auto& e : entries_)
    if (e->getAddressLength() == length && std::memcmp(e->getSocketAddress(), address, length) == 0)
      return true;
  return false;
}

int QVRPCAddressList::GetNextSocket(void** cursor, const socket__addr_t** address, uint32_t* length,
                                    uint32_t* family, const char** name) {
  TRC_ENTRY("QVRPCAddressList::GetNextSocket");
  size_t next = entries_.size();
  if (!cursor || !*cursor) {
    TRC(TRC_DETAIL, "Get the first socket on chain");
    next = 0;
  } else {
    TRC(TRC_DETAIL, "Finding socket %p on chain", *cursor);
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].get() == *cursor) {
        next = i + 1;
        break;
      }
  }
  if (next >= entries_.size()) {
    TRC(TRC_DETAIL, "No more entries in chain!");
    if (cursor) *cursor = nullptr;
    if (address) *address = nullptr;
    if (length) *length = 0;
    if (family) *family = 0;
    if (name) *name = nullptr;
    return QVX_EndOfData;
  }
  QVRPCAddress* e = entries_[next].get();
  if (cursor) *cursor = e;
  if (address) *address = e->getSocketAddress();
  if (length) *length = e->getAddressLength();
  if (family) *family = e->getFamily();
  if (name) *name = e->getName();
  TRC(TRC_DETAIL, "Returning len=%d,name=(%s),family=%d,new handle=%p",
      static_cast<int>(e->getAddressLength()), e->getName(), static_cast<int>(e->getFamily()),
      static_cast<void*>(e));
  return QVX_Success;
}

int QVRPCAddressList::RemoveSocket(const socket__addr_t* address) {
  TRC_ENTRY("QVRPCAddressList::RemoveSocket");
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->getSocketAddress() == address) {
      TRC(TRC_STATE, "Removing QVRPCAddress object @%p", static_cast<void*>(it->get()));
      entries_.erase(it);
      return QVX_Success;
    }
  }
  return QVX_EndOfData;
}

void QVRPCAddressList::PrintList() {
  TRC_ENTRY("QVRPCAddressList::PrintList");
  TRC(TRC_STATE, "Num entries=<%d>", getCount());
  int i = 0;
  for (const auto& x : entries_) {
    TRC(TRC_STATE, "Entry %d: Socket name=<%s>, len=<%d>, family=<%d>, handle=<%p>", i++, x->getName(),
        static_cast<int>(x->getAddressLength()), static_cast<int>(x->getFamily()),
        static_cast<const void*>(x.get()));
  }
}

namespace {
// Copies whole entries of text ("a;b;...;") into buffer while they fit; 22 when cut.
int copyEntries(const std::string& text, char* buffer, int size) {
  size_t cap = static_cast<size_t>(size) - 1;
  if (text.size() <= cap) {
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return QVX_Success;
  }
  size_t keep = 0;
  for (size_t p = text.find(';'); p != std::string::npos && p + 1 <= cap; p = text.find(';', p + 1))
    keep = p + 1;
  std::memcpy(buffer, text.data(), keep);
  buffer[keep] = '\0';
  return QVX_ParmDataLengthError;
}
}  // namespace

int QVRPCAddressList::BuildAddressList(char* buffer, int size) {
  TRC_ENTRY("QVRPCAddressList::BuildAddressList");
  if (!buffer || size <= 0) {
    TRC_ERR("Invalid input parms");
    return QVX_InvalidParameter;
  }
  std::string text;
  for (const auto& x : entries_) {
    text += x->getName();
    text += ';';
  }
  int result = copyEntries(text, buffer, size);
  if (*buffer)
    TRC(TRC_STATE, "Returning <%s> as address list.", buffer);
  else
    TRC(TRC_STATE, "Nothing found for address list.");
  return result;
}

int QVRPCAddressList::GetWellKnownExporterAddress(char* buffer, int size) {
  TRC_ENTRY("QVRPCAddressList::GetWellKnownExporterAddress");
  if (!buffer || size <= 0) return QVX_Success;
  buffer[0] = '\0';
  uint32_t families[128];
  uint32_t n = 128;
  uint32_t st = 0;
  socket__valid_families(&n, families, &st);
  if (st != 0) {
    TRC_ERR("socket__valid_families failed, status %x", st);
    TRC_ERR("Could not determine the well known exporter address.");
    return QVX_Success;
  }
  TRC(TRC_DETAIL, "Found %d valid families", static_cast<int>(n));
  QVGlobalParmsRef parms = TheGlobalParms.get();
  const char* host = parms ? parms->getWellKnownHostName() : nullptr;
  if (!host || !*host) host = zpa_defaults::kWellKnownHostName;
  std::string text;
  for (uint32_t i = 0; i < n; ++i) {
    TRC(TRC_DETAIL, "Family %d is %d of %d", static_cast<int>(families[i]), static_cast<int>(i + 1),
        static_cast<int>(n));
    if (families[i] == SOCKET__FAMILY_IP)
      text += std::string("ip:") + host + "[34543];";
    else if (families[i] == SOCKET__FAMILY_IP_PIPE)
      text += std::string("ip.pipe:") + host + "[4097];";
    else
      TRC_ERR("Family %d not supported with exporter well-known port", static_cast<int>(families[i]));
  }
  int result = copyEntries(text, buffer, size);
  if (*buffer)
    TRC(TRC_DETAIL, "Well known exporter address is <%s>", buffer);
  else
    TRC_ERR("Could not determine the well known exporter address.");
  return result;
}
