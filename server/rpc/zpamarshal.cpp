// Conformant forms of counted strings, property lists, SendData buffers and create
// parameters.
#include "server/rpc/zpamarshal.h"

#include <cstring>

namespace zparpc {

namespace {

// u16 maximum (a2), then the record's 32-bit first member (a4), then u16 count.
struct ArrayHead {
  uint16_t maximum;
  uint32_t first;
  uint16_t count;
};

ArrayHead readArrayHead(WireReader& r) {
  ArrayHead h;
  h.maximum = r.u16();
  h.first = r.u32();
  h.count = r.u16();
  if (h.count > h.maximum) raiseFault(kFaultBounds);
  return h;
}

uint16_t checkedCount(size_t n) {
  if (n > 0xFFFF) raiseFault(kFaultBounds);
  return static_cast<uint16_t>(n);
}

void writeName(WireWriter& w, const char* field, size_t width, uint16_t length) {
  if (length > width) raiseFault(kFaultBounds);
  w.chars(field, width);
}

void readName(WireReader& r, char* field, size_t width, uint16_t length) {
  if (length > width) raiseFault(kFaultBounds);
  r.charsInto(field, width);
}

template <typename Element>
void writeListHead(WireWriter& w, const ZPA_PropertyList<Element>& list) {
  uint16_t n = checkedCount(list.elements.size());
  w.u16(n);
  w.i32(list.lastIndex());
  w.u16(n);
}

// Reads the head and checks that the elements can be there at all before any allocation.
template <typename Element>
uint16_t readListHead(WireReader& r, ZPA_PropertyList<Element>& list, size_t minElementBytes) {
  ArrayHead h = readArrayHead(r);
  // Wide arithmetic: lastIndex + 1 of 0x7FFFFFFF must not overflow.
  const int64_t lastIndex = static_cast<int32_t>(h.first);
  if (lastIndex < -1 || lastIndex + 1 != static_cast<int64_t>(h.count)) raiseFault(kFaultBounds);
  if (static_cast<size_t>(h.count) * minElementBytes > r.remaining()) raiseFault(kFaultBounds);
  list.elements.clear();
  list.elements.resize(h.count);
  return h.count;
}

}  // namespace

void writeVarChar(WireWriter& w, const ZPA_VarChar& v) {
  if (v.length < 0) {
    w.u16(0);
    w.i32(-1);
    w.u16(0);
    return;
  }
  if (static_cast<size_t>(v.length) > v.chars.size()) raiseFault(kFaultBounds);
  uint16_t count = checkedCount(static_cast<size_t>(v.length) + 1);
  w.u16(count);
  w.i32(v.length);
  w.u16(count);
  w.chars(v.chars.data(), static_cast<size_t>(v.length));
  const unsigned char nul = 0;
  w.bytes(&nul, 1);
}

ZPA_VarChar readVarChar(WireReader& r, int32_t maxChars) {
  ArrayHead h = readArrayHead(r);
  ZPA_VarChar v;
  v.length = static_cast<int32_t>(h.first);
  if (v.length == -1) {
    if (h.count != 0) raiseFault(kFaultBounds);
    return v;
  }
  if (v.length < 0 || v.length > maxChars ||
      static_cast<int64_t>(v.length) + 1 != static_cast<int64_t>(h.count))
    raiseFault(kFaultBounds);
  v.chars = r.chars(h.count);
  if (v.chars.back() != '\0') raiseFault(kFaultBounds);
  v.chars.pop_back();
  return v;
}

void writePropertyList(WireWriter& w, const ZPA_PropertyList_V100& list) {
  writeListHead(w, list);
  for (const auto& e : list.elements) {
    w.u16(e.dsDataType);
    w.u16(e.length);
    w.u16(e.propertyNameLength);
    writeName(w, e.propertyName, sizeof e.propertyName, e.propertyNameLength);
  }
}

void writePropertyList(WireWriter& w, const ZPA_PropertyList_V101& list) {
  writeListHead(w, list);
  for (const auto& e : list.elements) {
    w.u16(e.dsDataType);
    w.u16(e.length);
    w.u16(e.scale);
    w.u16(e.precision);
    w.u32(0);
    w.u32(0);
    w.u16(e.propertyNameLength);
    writeName(w, e.propertyName, sizeof e.propertyName, e.propertyNameLength);
  }
}

void writePropertyList(WireWriter& w, const ZPA_PropertyList_V610& list) {
  writeListHead(w, list);
  for (const auto& e : list.elements) {
    w.u16(e.dsDataType);
    w.u16(e.length);
    w.u16(e.scale);
    w.u16(e.precision);
    w.u32(0);
    w.u32(0);
    w.u16(e.propertyNameLength);
    w.u16(e.columnNameLength);
    if (e.columnNameLength > sizeof e.columnName) raiseFault(kFaultBounds);
    writeName(w, e.propertyName, sizeof e.propertyName, e.propertyNameLength);
    writeName(w, e.columnName, sizeof e.columnName, e.columnNameLength);
  }
}

void readPropertyList(WireReader& r, ZPA_PropertyList_V100& list) {
  readListHead(r, list, 38);
  for (auto& e : list.elements) {
    e.dsDataType = r.u16();
    e.length = r.u16();
    e.propertyNameLength = r.u16();
    readName(r, e.propertyName, sizeof e.propertyName, e.propertyNameLength);
  }
}

void readPropertyList(WireReader& r, ZPA_PropertyList_V101& list) {
  readListHead(r, list, 84);
  for (auto& e : list.elements) {
    e.dsDataType = r.u16();
    e.length = r.u16();
    e.scale = r.u16();
    e.precision = r.u16();
    e.reserved1 = r.u32();
    e.reserved2 = r.u32();
    e.propertyNameLength = r.u16();
    readName(r, e.propertyName, sizeof e.propertyName, e.propertyNameLength);
  }
}

void readPropertyList(WireReader& r, ZPA_PropertyList_V610& list) {
  readListHead(r, list, 96);
  for (auto& e : list.elements) {
    e.dsDataType = r.u16();
    e.length = r.u16();
    e.scale = r.u16();
    e.precision = r.u16();
    e.reserved1 = r.u32();
    e.reserved2 = r.u32();
    e.propertyNameLength = r.u16();
    e.columnNameLength = r.u16();
    if (e.columnNameLength > sizeof e.columnName) raiseFault(kFaultBounds);
    readName(r, e.propertyName, sizeof e.propertyName, e.propertyNameLength);
    readName(r, e.columnName, sizeof e.columnName, e.columnNameLength);
  }
}

void writeSendBuff(WireWriter& w, const ZPA_SendBuff& b) {
  const uint32_t count = b.lastByte + 1u;
  const uint32_t maximum = b.maxByte + 1u;
  if (count > 0xFFFF || maximum > 0xFFFF || count > maximum || (count && !b.data)) raiseFault(kFaultBounds);
  w.u16(static_cast<uint16_t>(maximum));
  const uint32_t words[12] = {b.reserved0,     b.reserved1,   b.reserved2, b.reserved3,
                              b.reserved4,     b.bufferFlags, b.reserved6, b.reserved7,
                              b.requestHandle, b.rowCount,    b.lastByte,  b.maxByte};
  for (uint32_t v : words) w.u32(v);
  w.u16(static_cast<uint16_t>(count));
  w.bytes(b.data, count);
}

ZPA_SendBuffWire readSendBuff(WireReader& r) {
  ZPA_SendBuffWire out;
  const uint16_t maximum = r.u16();
  uint32_t words[12];
  for (auto& v : words) v = r.u32();
  const uint16_t count = r.u16();
  if (count > maximum) raiseFault(kFaultBounds);
  ZPA_SendBuff& b = out.header;
  b.reserved0 = words[0];
  b.reserved1 = words[1];
  b.reserved2 = words[2];
  b.reserved3 = words[3];
  b.reserved4 = words[4];
  b.bufferFlags = words[5];
  b.reserved6 = words[6];
  b.reserved7 = words[7];
  b.requestHandle = words[8];
  b.rowCount = words[9];
  b.lastByte = words[10];
  b.maxByte = words[11];
  // The header words must agree with the wire counts (the empty last buffer has
  // lastByte = maxByte = 0xFFFFFFFF and counts 0).
  if (b.lastByte + 1u != count || b.maxByte + 1u != maximum) raiseFault(kFaultBounds);
  out.data = r.bytes(count);
  out.dataLength = count;
  return out;
}

void writeCreateHead(WireWriter& w, const ZPA_CreateParams& p, bool withTable) {
  w.u32(p.clientHandle);
  w.u16(p.type);
  w.u16(p.format);
  w.u32(p.options);
  w.u32(p.flags);
  w.u16(p.rsrv1);
  w.u16(p.rsrv2);
  w.u16(p.numColumns);
  w.u16(p.rowSize);
  writeVarChar(w, p.originnode);
  writeVarChar(w, p.ipNotifySock);
  writeVarChar(w, p.snaNotifySock);
  writeVarChar(w, p.applName);
  writeVarChar(w, p.objectName);
  if (withTable) writeVarChar(w, p.tableName);
  for (const auto& route : p.route) writeVarChar(w, route);
}

void readCreateHead(WireReader& r, ZPA_CreateParams& p, bool withTable) {
  p.clientHandle = r.u32();
  p.type = r.u16();
  p.format = r.u16();
  p.options = r.u32();
  p.flags = r.u32();
  p.rsrv1 = r.u16();
  p.rsrv2 = r.u16();
  p.numColumns = r.u16();
  p.rowSize = r.u16();
  p.originnode = readVarChar(r);
  p.ipNotifySock = readVarChar(r);
  p.snaNotifySock = readVarChar(r);
  p.applName = readVarChar(r);
  p.objectName = readVarChar(r);
  p.tableName = withTable ? readVarChar(r) : ZPA_VarChar::of("");
  for (auto& route : p.route) route = readVarChar(r);
}

}  // namespace zparpc
