// Conformant forms of the export interfaces' values over WireWriter / WireReader.
//
//   ZPA_VarChar   u16 maximum (a2), i32 length (a4), u16 count, count characters
//   property list u16 maximum (a2), i32 lastIndex (a4), u16 count, count elements (a2)
//   SendBuff      u16 maximum (a2), twelve u32 (a4), u16 count, count data bytes
//
// Readers accept only self-consistent forms: count <= maximum; a VarChar with
// count == length + 1 and a NUL last (or length -1 with count 0); a list with
// lastIndex + 1 == count; name lengths within their fields; SendBuff words that agree with
// the wire counts. Anything else raises 0x1C000007.
#pragma once

#include "server/rpc/zpatypes.h"
#include "server/rpc/zpawire.h"

namespace zparpc {

void writeVarChar(WireWriter& w, const ZPA_VarChar& v);
// maxChars: the most characters the receiver accepts (e.g. its own buffer), else none.
ZPA_VarChar readVarChar(WireReader& r, int32_t maxChars = INT32_MAX);

void writePropertyList(WireWriter& w, const ZPA_PropertyList_V100& list);
void writePropertyList(WireWriter& w, const ZPA_PropertyList_V101& list);
void writePropertyList(WireWriter& w, const ZPA_PropertyList_V610& list);
void readPropertyList(WireReader& r, ZPA_PropertyList_V100& list);
void readPropertyList(WireReader& r, ZPA_PropertyList_V101& list);
void readPropertyList(WireReader& r, ZPA_PropertyList_V610& list);

// The twelve header words and the data of a SendBuff as received, before conversion.
struct ZPA_SendBuffWire {
  ZPA_SendBuff header;  // data left null
  const unsigned char* data = nullptr;
  uint32_t dataLength = 0;  // the wire count
};
// Writes the transmitted form; raises 0x1C000007 when the sizes do not fit the form.
void writeSendBuff(WireWriter& w, const ZPA_SendBuff& buffer);
ZPA_SendBuffWire readSendBuff(WireReader& r);

// Create parameters up to (not including) the property list; withTable: operation 5.
void writeCreateHead(WireWriter& w, const ZPA_CreateParams& p, bool withTable);
void readCreateHead(WireReader& r, ZPA_CreateParams& p, bool withTable);

}  // namespace zparpc
