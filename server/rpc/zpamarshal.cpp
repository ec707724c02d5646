// Conformant forms of counted strings, property lists, SendData buffers and create
// parameters.
#include "server/rpc/zpamarshal.h"

#include <cstring>
#include <type_traits>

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

// One element's fields in wire order, for both directions: the writer and the reader
// below walk the same list, so the three versions cannot drift apart.
//   V100  dsDataType, length, propertyNameLength, propertyName[32]
//   V101  dsDataType, length, scale, precision, reserved1, reserved2, propertyNameLength,
//         propertyName[64]
//   V610  as V101, then columnNameLength after propertyNameLength, and columnName[10]
template <typename Element, typename Io>
void elementFields(Io& io, Element& e) {
  using Plain = std::remove_const_t<Element>;
  constexpr bool kV100 = std::is_same_v<Plain, ZPA_Property_V100>;
  constexpr bool kV610 = std::is_same_v<Plain, ZPA_Property_V610>;
  io.u16(e.dsDataType);
  io.u16(e.length);
  if constexpr (!kV100) {
    io.u16(e.scale);
    io.u16(e.precision);
    io.reserved(e.reserved1);
    io.reserved(e.reserved2);
  }
  io.u16(e.propertyNameLength);
  if constexpr (kV610) {
    io.u16(e.columnNameLength);
    // Both lengths are checked before either name moves.
    io.checkLength(e.columnNameLength, sizeof e.columnName);
  }
  io.name(e.propertyName, sizeof e.propertyName, e.propertyNameLength);
  if constexpr (kV610) io.name(e.columnName, sizeof e.columnName, e.columnNameLength);
}

// The fewest bytes an element takes on the wire (with its alignment), so that a list
// count can be judged against the body before anything is allocated.
template <typename Element>
constexpr size_t kMinWireBytes = std::is_same_v<Element, ZPA_Property_V100>   ? 38
                                 : std::is_same_v<Element, ZPA_Property_V101> ? 84
                                                                              : 96;

// The two directions of every field list below: the writer writes each value, the reader
// reads into it.
struct FieldWriter {
  WireWriter& w;
  void u16(uint16_t v) { w.u16(v); }
  void u32(uint32_t v) { w.u32(v); }
  void reserved(uint32_t) { w.u32(0); }  // sent as 0 whatever the record holds
  void checkLength(uint16_t length, size_t width) {
    if (length > width) raiseFault(kFaultBounds);
  }
  void name(const char* field, size_t width, uint16_t length) {
    checkLength(length, width);
    w.chars(field, width);
  }
  void varChar(const ZPA_VarChar& v);
};

struct FieldReader {
  WireReader& r;
  void u16(uint16_t& v) { v = r.u16(); }
  void u32(uint32_t& v) { v = r.u32(); }
  void reserved(uint32_t& v) { v = r.u32(); }
  void checkLength(uint16_t length, size_t width) {
    if (length > width) raiseFault(kFaultBounds);
  }
  void name(char* field, size_t width, uint16_t length) {
    checkLength(length, width);
    r.charsInto(field, width);
  }
  void varChar(ZPA_VarChar& v);
};

template <typename Element>
void writeList(WireWriter& w, const ZPA_PropertyList<Element>& list) {
  uint16_t n = checkedCount(list.elements.size());
  w.u16(n);
  w.i32(list.lastIndex());
  w.u16(n);
  FieldWriter io{w};
  for (const Element& e : list.elements) elementFields(io, e);
}

// Reads the head and checks that the elements can be there at all before any allocation.
template <typename Element>
void readList(WireReader& r, ZPA_PropertyList<Element>& list) {
  ArrayHead h = readArrayHead(r);
  // Wide arithmetic: lastIndex + 1 of 0x7FFFFFFF must not overflow.
  const int64_t lastIndex = static_cast<int32_t>(h.first);
  if (lastIndex < -1 || lastIndex + 1 != static_cast<int64_t>(h.count)) raiseFault(kFaultBounds);
  const size_t minBytes = kMinWireBytes<Element>;
  if (static_cast<size_t>(h.count) * minBytes > r.remaining()) raiseFault(kFaultBounds);
  list.elements.clear();
  list.elements.resize(h.count);
  FieldReader io{r};
  for (Element& e : list.elements) elementFields(io, e);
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
  // Read straight into the VarChar, which wipes what it holds: the text may be a password.
  v.chars.resize(h.count);
  r.charsInto(v.chars.data(), h.count);
  if (v.chars.back() != '\0') raiseFault(kFaultBounds);
  v.chars.pop_back();
  return v;
}

void writePropertyList(WireWriter& w, const ZPA_PropertyList_V100& list) {
  writeList(w, list);
}
void writePropertyList(WireWriter& w, const ZPA_PropertyList_V101& list) {
  writeList(w, list);
}
void writePropertyList(WireWriter& w, const ZPA_PropertyList_V610& list) {
  writeList(w, list);
}
void readPropertyList(WireReader& r, ZPA_PropertyList_V100& list) {
  readList(r, list);
}
void readPropertyList(WireReader& r, ZPA_PropertyList_V101& list) {
  readList(r, list);
}
void readPropertyList(WireReader& r, ZPA_PropertyList_V610& list) {
  readList(r, list);
}

namespace {
// The twelve header words of a SendBuff in wire order.
constexpr uint32_t ZPA_SendBuff::*kSendBuffWords[12] = {
    &ZPA_SendBuff::reserved0, &ZPA_SendBuff::reserved1, &ZPA_SendBuff::reserved2,
    &ZPA_SendBuff::reserved3, &ZPA_SendBuff::reserved4, &ZPA_SendBuff::bufferFlags,
    &ZPA_SendBuff::reserved6, &ZPA_SendBuff::reserved7, &ZPA_SendBuff::requestHandle,
    &ZPA_SendBuff::rowCount,  &ZPA_SendBuff::lastByte,  &ZPA_SendBuff::maxByte};
}  // namespace

void writeSendBuff(WireWriter& w, const ZPA_SendBuff& b) {
  const uint32_t count = b.lastByte + 1u;
  const uint32_t maximum = b.maxByte + 1u;
  if (count > 0xFFFF || maximum > 0xFFFF || count > maximum || (count && !b.data)) raiseFault(kFaultBounds);
  w.u16(static_cast<uint16_t>(maximum));
  for (auto word : kSendBuffWords) w.u32(b.*word);
  w.u16(static_cast<uint16_t>(count));
  w.bytes(b.data, count);
}

ZPA_SendBuffWire readSendBuff(WireReader& r) {
  ZPA_SendBuffWire out;
  ZPA_SendBuff& b = out.header;
  const uint16_t maximum = r.u16();
  for (auto word : kSendBuffWords) b.*word = r.u32();
  const uint16_t count = r.u16();
  if (count > maximum) raiseFault(kFaultBounds);
  // The header words must agree with the wire counts (the empty last buffer has
  // lastByte = maxByte = 0xFFFFFFFF and counts 0).
  if (b.lastByte + 1u != count || b.maxByte + 1u != maximum) raiseFault(kFaultBounds);
  out.data = r.bytes(count);
  out.dataLength = count;
  return out;
}

namespace {

void FieldWriter::varChar(const ZPA_VarChar& v) {
  writeVarChar(w, v);
}
void FieldReader::varChar(ZPA_VarChar& v) {
  v = readVarChar(r);
}

// The create parameters before the property list, in wire order, for both directions.
template <typename Params, typename Io>
void createHeadFields(Io& io, Params& p, bool withTable) {
  io.u32(p.clientHandle);
  io.u16(p.type);
  io.u16(p.format);
  io.u32(p.options);
  io.u32(p.flags);
  io.u16(p.rsrv1);
  io.u16(p.rsrv2);
  io.u16(p.numColumns);
  io.u16(p.rowSize);
  io.varChar(p.originnode);
  io.varChar(p.ipNotifySock);
  io.varChar(p.snaNotifySock);
  io.varChar(p.applName);
  io.varChar(p.objectName);
  if (withTable) io.varChar(p.tableName);
  for (auto& route : p.route) io.varChar(route);
}

}  // namespace

void writeCreateHead(WireWriter& w, const ZPA_CreateParams& p, bool withTable) {
  FieldWriter io{w};
  createHeadFields(io, p, withTable);
}

void readCreateHead(WireReader& r, ZPA_CreateParams& p, bool withTable) {
  FieldReader io{r};
  createHeadFields(io, p, withTable);
  if (!withTable) p.tableName = ZPA_VarChar::of("");
}

}  // namespace zparpc
