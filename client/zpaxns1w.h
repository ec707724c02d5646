// The client library's entry functions of the export interface zpaxns1: what the request
// code calls. Each passes its arguments unchanged to the client stub of its operation,
// through the client entry vector, and returns the operation's result. A failed call
// raises FRM1_Raised with the fault status (the callers map it; see remotecall.h).
#pragma once

#include <cstdint>

#include "server/rpc/zpaxns1.h"

namespace zpaxns1w {

uint32_t ZPA_CreateExportRequest(rpc__handle_t binding, const ZPA_CreateParams& params,
                                 const ZPA_PropertyList_V100& properties, uint32_t* requestHandle,
                                 uint32_t* status);
uint32_t ZPA_SendData(rpc__handle_t binding, const ZPA_SendBuff& buffer, uint32_t* status);
uint32_t ZPA_DestroyExportRequest(rpc__handle_t binding, uint32_t requestHandle, uint32_t* status);
uint32_t ZPA_QueryServerInfo_V610(rpc__handle_t binding, uint16_t* serverLevel, uint32_t* serverValue1,
                                  uint32_t* serverValue2, uint32_t* serverValue3, ZPA_VarChar* serverName,
                                  uint32_t* status);
uint32_t ZPA_CreateExportRequest_V101(rpc__handle_t binding, const ZPA_CreateParams& params,
                                      const ZPA_PropertyList_V101& properties, uint32_t* requestHandle,
                                      uint32_t* status);
uint32_t ZPA_CreateExportRequest_V610(rpc__handle_t binding, const ZPA_CreateParams& params,
                                      const ZPA_PropertyList_V610& properties, uint32_t* requestHandle,
                                      uint32_t* status);

}  // namespace zpaxns1w
