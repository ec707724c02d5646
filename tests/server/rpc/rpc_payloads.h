// Sample calls shared by the test process that serves and the peer process that calls:
// both sides build the same values, so the server can check exactly what arrived.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "server/rpc/zpatypes.h"

namespace rpcsample {

// Builds the sample parameters, property lists and row buffers that one process sends and the
// other expects, so a change to a value here reaches both sides once both are rebuilt. Nothing is
// shared at run time: each call builds fresh values, and only the send buffers refer to memory
// owned by the caller. The name helper zeroes the whole field and copies without a length check,
// so a name must not be longer than its field; one of exactly that width leaves no NUL, and the
// stored length marks its end.
inline void setName(char* field, size_t width, uint16_t& length, const std::string& name) {
  std::memset(field, 0, width);
  name.copy(field, name.size());
  length = static_cast<uint16_t>(name.size());
}

// Neighbouring numeric fields get different values, so swapped or misaligned fields break the
// comparison. The type is one the recording managers accept, which makes a create succeed.
inline ZPA_CreateParams createParams(bool withTable) {
  ZPA_CreateParams p;
  p.clientHandle = 0xA1B2C3D4;
  p.type = 2;
  p.format = 3;
  p.options = 0x11223344;
  p.flags = 0x55667788;
  p.rsrv1 = 0x99AA;
  p.rsrv2 = 0xBBCC;
  p.numColumns = 3;
  // The sum of the column lengths 8, 4 and 2 used in listV101.
  p.rowSize = 14;
  p.originnode = ZPA_VarChar::of("n1");
  p.ipNotifySock = ZPA_VarChar::of("ip:127.0.0.1[4100]");
  p.snaNotifySock = ZPA_VarChar::of("");
  p.applName = ZPA_VarChar::of("KNT");
  p.objectName = ZPA_VarChar::of("NT_System");
  p.tableName = withTable ? ZPA_VarChar::of("NT_System_T") : ZPA_VarChar::of("");
  p.route[0] = ZPA_VarChar::of("WAREHOUSE");
  p.route[1] = ZPA_VarChar::of("itmuser");
  p.route[2] = ZPA_VarChar::of("");
  p.route[3] = ZPA_VarChar::of("NT_System");
  p.route[4] = ZPA_VarChar::of("NT_System");
  p.route[5] = ZPA_VarChar::of("16");
  // Length 0, an empty string, next to route[7] with length -1, an absent one; the difference must
  // survive the call.
  p.route[6] = ZPA_VarChar::of("");
  p.route[7] = ZPA_VarChar::none();
  p.rsrvString = ZPA_VarChar::of("");
  return p;
}

inline ZPA_PropertyList_V100 listV100() {
  ZPA_PropertyList_V100 l;
  l.elements.resize(2);
  l.elements[0].dsDataType = 452;
  l.elements[0].length = 8;
  setName(l.elements[0].propertyName, 32, l.elements[0].propertyNameLength, "Server_Name");
  l.elements[1].dsDataType = 496;
  l.elements[1].length = 4;
  setName(l.elements[1].propertyName, 32, l.elements[1].propertyNameLength,
          std::string(32, 'P'));  // fills the field: no NUL
  return l;
}

inline ZPA_PropertyList_V101 listV101() {
  ZPA_PropertyList_V101 l;
  l.elements.resize(3);
  const char* names[] = {"Timestamp", "Processes", "Threads"};
  const uint16_t types[] = {452, 496, 500};
  const uint16_t lengths[] = {8, 4, 2};
  for (int i = 0; i < 3; ++i) {
    auto& e = l.elements[i];
    e.dsDataType = types[i];
    e.length = lengths[i];
    // Scale runs 0, 1, 2 and precision 10, 11, 12, so mixed-up elements or fields are noticed.
    e.scale = static_cast<uint16_t>(i);
    e.precision = static_cast<uint16_t>(10 + i);
    setName(e.propertyName, 64, e.propertyNameLength, names[i]);
  }
  return l;
}

inline ZPA_PropertyList_V610 listV610() {
  ZPA_PropertyList_V610 l;
  l.elements.resize(2);
  // Both names of this element fill their fields, 64 and 10 characters; the next element has short
  // ones that leave zero padding.
  setName(l.elements[0].propertyName, 64, l.elements[0].propertyNameLength, std::string(64, 'Q'));
  setName(l.elements[0].columnName, 10, l.elements[0].columnNameLength, "COLUMN_ONE");
  l.elements[0].dsDataType = 448;
  l.elements[0].length = 10;
  l.elements[0].scale = 2;
  l.elements[0].precision = 9;
  setName(l.elements[1].propertyName, 64, l.elements[1].propertyNameLength, "Free_Space");
  setName(l.elements[1].columnName, 10, l.elements[1].columnNameLength, "FREE");
  l.elements[1].dsDataType = 480;
  l.elements[1].length = 4;
  return l;
}

// Two rows of 14 bytes. The values run 1, 8, 15 up to 190 without wrapping, so all 28 differ and a
// moved byte shows.
inline std::vector<unsigned char> rows() {
  std::vector<unsigned char> r(28);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(i * 7 + 1);
  return r;
}

// Keeps a pointer into data, which must outlive the buffer and not be resized meanwhile. The
// vector must not be empty: size - 1 would wrap to 0xFFFFFFFF, the empty mark, while rowCount
// stayed 2.
inline ZPA_SendBuff sendBuff(std::vector<unsigned char>& data, uint32_t handle, bool last) {
  ZPA_SendBuff b;
  b.requestHandle = handle;
  b.rowCount = 2;
  b.lastByte = static_cast<uint32_t>(data.size()) - 1;
  b.maxByte = b.lastByte;
  b.bufferFlags = last ? ZPA_SENDBUFF_LAST : 0;
  b.data = data.data();
  return b;
}

// A last buffer without rows: lastByte is an index, so 0xFFFFFFFF plus one wraps to a length of 0.
inline ZPA_SendBuff emptyLastBuff(uint32_t handle) {
  ZPA_SendBuff b;
  b.requestHandle = handle;
  b.rowCount = 0;
  b.lastByte = 0xFFFFFFFF;
  b.maxByte = 0xFFFFFFFF;
  b.bufferFlags = ZPA_SENDBUFF_LAST;
  return b;
}

// The recording managers add the operation number to this, so a handle tells which create made it:
// op 5 gives 0x5150005.
constexpr uint32_t kHandleBase = 0x5150000;

}  // namespace rpcsample
