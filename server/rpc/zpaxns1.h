// The export interface zpaxns1 (version 100, six operations, well-known port 34543 for
// "ip"): its interface record, the manager entry vector the server fills in, the server
// stub vector it registers, and the client stubs.
//
//   op 0 ZPA_CreateExportRequest       create parameters, V100 list
//   op 1 ZPA_SendData                  SendBuff
//   op 2 ZPA_DestroyExportRequest      requestHandle
//   op 3 ZPA_QueryServerInfo_V610      serverName in, level/values/serverName out
//   op 4 ZPA_CreateExportRequest_V101  create parameters, V101 list
//   op 5 ZPA_CreateExportRequest_V610  create parameters with tableName, V610 list
#pragma once

#include <cstdint>

#include "platform/xqr/xqr.h"
#include "server/rpc/zpatypes.h"

extern const rpc__interface_t zpaxns1_v100_if;

constexpr uint16_t ZPA_WELLKNOWN_EXPORT_PORT = 34543;

enum zpaxns1_op : uint32_t {
  ZPAXNS1_CREATE = 0,
  ZPAXNS1_SEND_DATA = 1,
  ZPAXNS1_DESTROY = 2,
  ZPAXNS1_QUERY_SERVER_INFO = 3,
  ZPAXNS1_CREATE_V101 = 4,
  ZPAXNS1_CREATE_V610 = 5,
};

// The managers, in operation order. Each returns the operation's result; for the create
// operations the result equals *status.
struct zpaxns1_v100_mgr_epv_t {
  uint32_t (*ZPA_CreateExportRequest)(rpc__handle_t call, const ZPA_CreateParams& params,
                                      const ZPA_PropertyList_V100& properties, uint32_t* requestHandle,
                                      uint32_t* status);
  uint32_t (*ZPA_SendData)(rpc__handle_t call, const ZPA_SendBuff& buffer, uint32_t* status);
  uint32_t (*ZPA_DestroyExportRequest)(rpc__handle_t call, uint32_t requestHandle, uint32_t* status);
  uint32_t (*ZPA_QueryServerInfo_V610)(rpc__handle_t call, uint16_t* serverLevel, uint32_t* serverValue1,
                                       uint32_t* serverValue2, uint32_t* serverValue3,
                                       ZPA_VarChar* serverName, uint32_t* status);
  uint32_t (*ZPA_CreateExportRequest_V101)(rpc__handle_t call, const ZPA_CreateParams& params,
                                           const ZPA_PropertyList_V101& properties, uint32_t* requestHandle,
                                           uint32_t* status);
  uint32_t (*ZPA_CreateExportRequest_V610)(rpc__handle_t call, const ZPA_CreateParams& params,
                                           const ZPA_PropertyList_V610& properties, uint32_t* requestHandle,
                                           uint32_t* status);
};

// The six server stubs in operation order, for rpc__register_mgr with a manager vector.
const rpc__server_stub_t* zpaxns1_v100_server_epv();

// Client stubs: marshal, call and unmarshal the reply (converted from the server's
// representation). A failed call raises FRM1_Raised with the fault status (0x1C010002 for
// an operation the server lacks, 0x1C000007 for a malformed body, the runtime's status for
// a communication failure).
namespace zpaxns1c {
uint32_t ZPA_CreateExportRequest(rpc__handle_t binding, const ZPA_CreateParams& params,
                                 const ZPA_PropertyList_V100& properties, uint32_t* requestHandle,
                                 uint32_t* status);
uint32_t ZPA_SendData(rpc__handle_t binding, const ZPA_SendBuff& buffer, uint32_t* status);
uint32_t ZPA_DestroyExportRequest(rpc__handle_t binding, uint32_t requestHandle, uint32_t* status);
// serverName is in-out: the reply may carry at most as many characters as were sent.
uint32_t ZPA_QueryServerInfo_V610(rpc__handle_t binding, uint16_t* serverLevel, uint32_t* serverValue1,
                                  uint32_t* serverValue2, uint32_t* serverValue3, ZPA_VarChar* serverName,
                                  uint32_t* status);
uint32_t ZPA_CreateExportRequest_V101(rpc__handle_t binding, const ZPA_CreateParams& params,
                                      const ZPA_PropertyList_V101& properties, uint32_t* requestHandle,
                                      uint32_t* status);
uint32_t ZPA_CreateExportRequest_V610(rpc__handle_t binding, const ZPA_CreateParams& params,
                                      const ZPA_PropertyList_V610& properties, uint32_t* requestHandle,
                                      uint32_t* status);
}  // namespace zpaxns1c

// The client entry vector: the six client stubs in operation order, the one way the client
// library's request code calls the export interface.
struct zpaxns1_v100_client_epv_t {
  decltype(&zpaxns1c::ZPA_CreateExportRequest) ZPA_CreateExportRequest;
  decltype(&zpaxns1c::ZPA_SendData) ZPA_SendData;
  decltype(&zpaxns1c::ZPA_DestroyExportRequest) ZPA_DestroyExportRequest;
  decltype(&zpaxns1c::ZPA_QueryServerInfo_V610) ZPA_QueryServerInfo_V610;
  decltype(&zpaxns1c::ZPA_CreateExportRequest_V101) ZPA_CreateExportRequest_V101;
  decltype(&zpaxns1c::ZPA_CreateExportRequest_V610) ZPA_CreateExportRequest_V610;
};
const zpaxns1_v100_client_epv_t& zpaxns1_v100_client_epv();
