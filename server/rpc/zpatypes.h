// The values the export interfaces carry: counted strings, the three property-list
// versions, the create parameters and the SendData row buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/qvsecret.h"

// Counted string. length -1: nothing sent (maximum 0, count 0); length 0: one NUL;
// otherwise `length` characters and a NUL. Route and name strings with length < 1 are
// absent.
// A route string may be a password (route3 of an ODBC export), so a VarChar wipes its
// characters whenever it lets them go: when it is destroyed, assigned or moved from.
struct ZPA_VarChar {
  int32_t length = -1;
  std::string chars;  // `length` characters when length >= 0

  ZPA_VarChar() = default;
  ZPA_VarChar(const ZPA_VarChar&) = default;
  ZPA_VarChar(ZPA_VarChar&& other) noexcept : length(other.length), chars(std::move(other.chars)) {
    other.wipe();
  }
  ZPA_VarChar& operator=(const ZPA_VarChar& other) {
    if (this != &other) {
      wipe();
      length = other.length;
      chars = other.chars;
    }
    return *this;
  }
  ZPA_VarChar& operator=(ZPA_VarChar&& other) noexcept {
    if (this != &other) {
      wipe();
      length = other.length;
      chars = std::move(other.chars);
      other.wipe();
    }
    return *this;
  }
  ~ZPA_VarChar() { wipe(); }

  static ZPA_VarChar of(std::string_view text) {
    ZPA_VarChar v;  // the characters are copied once, into the VarChar
    v.length = static_cast<int32_t>(text.size());
    v.chars.assign(text);
    return v;
  }
  static ZPA_VarChar none() { return ZPA_VarChar{}; }
  bool present() const { return length >= 1; }
  // The characters as a C string ("" when absent).
  const char* c_str() const { return chars.c_str(); }
  bool operator==(const ZPA_VarChar&) const = default;
  // Wipes the whole buffer (a short string keeps its characters inside the object, and a
  // string moved from keeps them there too) and leaves the string absent.
  void wipe() noexcept {
    qvWipe(chars.data(), chars.capacity());
    chars.clear();
    length = -1;
  }
};

// Property elements; names are not necessarily NUL-terminated and their lengths never
// exceed the field widths.
struct ZPA_Property_V100 {
  uint16_t dsDataType = 0;
  uint16_t length = 0;
  uint16_t propertyNameLength = 0;
  char propertyName[32] = {};
  bool operator==(const ZPA_Property_V100&) const = default;
};

struct ZPA_Property_V101 {
  uint16_t dsDataType = 0;
  uint16_t length = 0;
  uint16_t scale = 0;
  uint16_t precision = 0;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint16_t propertyNameLength = 0;
  char propertyName[64] = {};
  bool operator==(const ZPA_Property_V101&) const = default;
};

struct ZPA_Property_V610 {
  uint16_t dsDataType = 0;
  uint16_t length = 0;
  uint16_t scale = 0;
  uint16_t precision = 0;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint16_t propertyNameLength = 0;
  uint16_t columnNameLength = 0;
  char propertyName[64] = {};
  char columnName[10] = {};
  bool operator==(const ZPA_Property_V610&) const = default;
};

// A property list: lastIndex is elements.size() - 1 (-1 for no element).
template <typename Element>
struct ZPA_PropertyList {
  std::vector<Element> elements;
  int32_t lastIndex() const { return static_cast<int32_t>(elements.size()) - 1; }
  bool operator==(const ZPA_PropertyList&) const = default;
};
using ZPA_PropertyList_V100 = ZPA_PropertyList<ZPA_Property_V100>;
using ZPA_PropertyList_V101 = ZPA_PropertyList<ZPA_Property_V101>;
using ZPA_PropertyList_V610 = ZPA_PropertyList<ZPA_Property_V610>;

// The create parameters shared by operations 0, 4 and 5 (tableName: operation 5 only; the
// server treats a missing one as empty).
struct ZPA_CreateParams {
  uint32_t clientHandle = 0;
  uint16_t type = 0;
  uint16_t format = 0;
  uint32_t options = 0;
  uint32_t flags = 0;
  uint16_t rsrv1 = 0;
  uint16_t rsrv2 = 0;
  uint16_t numColumns = 0;
  uint16_t rowSize = 0;
  ZPA_VarChar originnode;
  ZPA_VarChar ipNotifySock;
  ZPA_VarChar snaNotifySock;
  ZPA_VarChar applName;
  ZPA_VarChar objectName;
  ZPA_VarChar tableName;
  ZPA_VarChar route[8];  // route1 .. route8
  ZPA_VarChar rsrvString;
  bool operator==(const ZPA_CreateParams&) const = default;
};

// Row buffer of ZPA_SendData. On the server, `data` points at rebuilt rows that live until
// ZPA_SendBuff_free; on the client, at the caller's rows.
constexpr uint32_t ZPA_SENDBUFF_LAST = 0x80000000u;
struct ZPA_SendBuff {
  uint32_t reserved0 = 0, reserved1 = 0, reserved2 = 0, reserved3 = 0, reserved4 = 0;
  uint32_t bufferFlags = 0;  // bit 31: last buffer of the request
  uint32_t reserved6 = 0, reserved7 = 0;
  uint32_t requestHandle = 0;
  uint32_t rowCount = 0;
  uint32_t lastByte = 0;  // data length - 1 (0xFFFFFFFF for no data)
  uint32_t maxByte = 0;   // capacity - 1
  unsigned char* data = nullptr;
  // Data bytes: lastByte + 1, modulo 2^32.
  uint32_t dataLength() const { return lastByte + 1u; }
};
