// Client stubs of zpaxns1: write the request in the local representation, call, and read
// the reply converted from the server's representation.
#include "server/rpc/zpamarshal.h"
#include "server/rpc/zpastub.h"
#include "server/rpc/zpaxns1.h"

namespace {

using zparpc::WireReader;
using zparpc::WireWriter;

// Turns each export operation into one remote call: write the arguments, call by operation number,
// read the reply fields in order. The three create operations share this template and differ in
// list type, operation number and whether the table name is sent. Field order must match the
// server stubs, since nothing in the body identifies a field. Reply values are read into locals
// first and reach the caller's pointers only after the last read; a null pointer drops that value.
// Callers can reach the stubs through the entry vector at the end.
template <typename List>
uint32_t create(rpc__handle_t binding, uint32_t opnum, const ZPA_CreateParams& params, const List& properties,
                bool withTable, uint32_t* requestHandle, uint32_t* status) {
  WireWriter w;
  zparpc::writeCreateHead(w, params, withTable);
  zparpc::writePropertyList(w, properties);
  // The reserved string follows the property list, apart from the other create parameters; the
  // server stub reads it at this same place.
  zparpc::writeVarChar(w, params.rsrvString);
  zparpc::CallReply reply = zparpc::callOperation(binding, zpaxns1_v100_if, opnum, w);
  WireReader r = reply.reader();
  // A create reply starts with the handle, unlike the send and destroy replies, which hold just
  // status and result. The server sends handle 0 whenever status is not 0.
  uint32_t handle = r.u32();
  uint32_t st = r.u32();
  uint32_t result = r.u32();
  if (requestHandle) *requestHandle = handle;
  if (status) *status = st;
  return result;
}

}  // namespace

namespace zpaxns1c {

uint32_t ZPA_CreateExportRequest(rpc__handle_t binding, const ZPA_CreateParams& params,
                                 const ZPA_PropertyList_V100& properties, uint32_t* requestHandle,
                                 uint32_t* status) {
  return create(binding, ZPAXNS1_CREATE, params, properties, false, requestHandle, status);
}

uint32_t ZPA_CreateExportRequest_V101(rpc__handle_t binding, const ZPA_CreateParams& params,
                                      const ZPA_PropertyList_V101& properties, uint32_t* requestHandle,
                                      uint32_t* status) {
  return create(binding, ZPAXNS1_CREATE_V101, params, properties, false, requestHandle, status);
}

uint32_t ZPA_CreateExportRequest_V610(rpc__handle_t binding, const ZPA_CreateParams& params,
                                      const ZPA_PropertyList_V610& properties, uint32_t* requestHandle,
                                      uint32_t* status) {
  // True adds the table name to the head. The flag must agree with the one createV610 passes on
  // the server, or every later field would be read from the wrong place.
  return create(binding, ZPAXNS1_CREATE_V610, params, properties, true, requestHandle, status);
}

uint32_t ZPA_SendData(rpc__handle_t binding, const ZPA_SendBuff& buffer, uint32_t* status) {
  WireWriter w;
  zparpc::writeSendBuff(w, buffer);
  zparpc::CallReply reply = zparpc::callOperation(binding, zpaxns1_v100_if, ZPAXNS1_SEND_DATA, w);
  WireReader r = reply.reader();
  uint32_t st = r.u32();
  uint32_t result = r.u32();
  if (status) *status = st;
  return result;
}

uint32_t ZPA_DestroyExportRequest(rpc__handle_t binding, uint32_t requestHandle, uint32_t* status) {
  WireWriter w;
  w.u32(requestHandle);
  zparpc::CallReply reply = zparpc::callOperation(binding, zpaxns1_v100_if, ZPAXNS1_DESTROY, w);
  WireReader r = reply.reader();
  uint32_t st = r.u32();
  uint32_t result = r.u32();
  if (status) *status = st;
  return result;
}

uint32_t ZPA_QueryServerInfo_V610(rpc__handle_t binding, uint16_t* serverLevel, uint32_t* serverValue1,
                                  uint32_t* serverValue2, uint32_t* serverValue3, ZPA_VarChar* serverName,
                                  uint32_t* status) {
  // A copy is kept because its length limits the name accepted in the reply. A null serverName
  // sends an empty text, and the reply's name is then read but not stored.
  const ZPA_VarChar sent = serverName ? *serverName : ZPA_VarChar::of("");
  WireWriter w;
  zparpc::writeVarChar(w, sent);
  zparpc::CallReply reply = zparpc::callOperation(binding, zpaxns1_v100_if, ZPAXNS1_QUERY_SERVER_INFO, w);
  WireReader r = reply.reader();
  uint16_t level = r.u16();
  uint32_t v1 = r.u32();
  uint32_t v2 = r.u32();
  uint32_t v3 = r.u32();
  // No more characters than this side sent (its own maximum).
  ZPA_VarChar name = zparpc::readVarChar(r, sent.length);
  uint32_t st = r.u32();
  uint32_t result = r.u32();
  if (serverLevel) *serverLevel = level;
  if (serverValue1) *serverValue1 = v1;
  if (serverValue2) *serverValue2 = v2;
  if (serverValue3) *serverValue3 = v3;
  // Replaces the text the caller passed in, so a caller that reuses the variable sends the
  // returned name, with its length as the new limit, next time.
  if (serverName) *serverName = std::move(name);
  if (status) *status = st;
  return result;
}

}  // namespace zpaxns1c

const zpaxns1_v100_client_epv_t& zpaxns1_v100_client_epv() {
  // Built once, on the first call, and shared by all callers. The initialisers are positional and
  // must follow the member order of the struct.
  static const zpaxns1_v100_client_epv_t epv = {
      zpaxns1c::ZPA_CreateExportRequest,      zpaxns1c::ZPA_SendData,
      zpaxns1c::ZPA_DestroyExportRequest,     zpaxns1c::ZPA_QueryServerInfo_V610,
      zpaxns1c::ZPA_CreateExportRequest_V101, zpaxns1c::ZPA_CreateExportRequest_V610};
  return epv;
}
