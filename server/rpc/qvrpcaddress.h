// RPC socket addresses with their text form "family:host[port]", and ordered lists of
// them (the server's listen list, the client's route and call-back lists).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/zpamem.h"
#include "platform/xqr/xqr.h"

class QVRPCAddress : public QVMemoryObject {
 public:
  static constexpr int kNameMax = 99;

  // From a socket address (length at most 104); the name is the numeric text and port.
  QVRPCAddress(const socket__addr_t* socketAddress, uint32_t length);
  // From "family:host[port]"; with createSocket the address is resolved too.
  QVRPCAddress(const char* name, int createSocket);

  uint32_t getFamily() const { return family; }
  const socket__addr_t* getSocketAddress() const { return &socketAddress; }
  uint32_t getAddressLength() const { return addressLength; }
  uint32_t getPort() const { return port; }
  const char* getName() const { return name; }
  bool isValid() const { return valid != 0; }

 private:
  uint32_t family = 0;
  uint32_t port = 0;
  uint32_t addressLength = 0;
  socket__addr_t socketAddress{};
  char name[kNameMax + 1] = {};
  uint16_t valid = 0;
};

// The list owns its entries, in insertion order; invalid addresses are never kept.
class QVRPCAddressList : public QVMemoryObject {
 public:
  QVRPCAddressList() = default;
  QVRPCAddressList(const QVRPCAddressList&) = delete;
  QVRPCAddressList& operator=(const QVRPCAddressList&) = delete;

  // 0 appended; 3 no memory; 4 the address is invalid.
  int AddSocket(const socket__addr_t* socketAddress, uint32_t length);
  // Splits text at ";" (in place) and appends each valid piece: 0; 1 no text; else 3 or 4,
  // the later failure winning.
  int AddUsingAddressList(char* text, int createSocket);
  // Walks the list: cursor null gives the first entry. 0 with the entry's values, or 18 at
  // the end (outputs cleared, cursor null); a cursor no longer on the list ends the walk.
  int GetNextSocket(void** cursor, const socket__addr_t** socketAddress, uint32_t* length, uint32_t* family,
                    const char** name);
  // 0 when the entry whose address buffer is socketAddress was removed, else 18.
  int RemoveSocket(const socket__addr_t* socketAddress);
  int getCount() const { return static_cast<int>(entries_.size()); }
  // True when an entry holds the same socket address.
  bool contains(const socket__addr_t* socketAddress, uint32_t length) const;
  void PrintList();
  // Every entry's name and ";" into buffer. 1 bad arguments; 22 the text did not fit (the
  // buffer then ends after the last whole entry that fits); else 0.
  int BuildAddressList(char* buffer, int size);
  // "ip:<well-known host>[34543];" per valid family; 0, or 22 when cut like above.
  int GetWellKnownExporterAddress(char* buffer, int size);

 private:
  // Appends a made address: 0; 3 when it could not be made; 4 when it is invalid.
  int append(QVRPCAddress* made);

  std::vector<std::unique_ptr<QVRPCAddress>> entries_;
};

// A new empty list, or null (traced) when memory is exhausted.
QVRPCAddressList* CreateSocketList();
