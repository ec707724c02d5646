// Entry functions of zpaxns1 on the client side.
#include "client/zpaxns1w.h"

namespace zpaxns1w {

// Looks up the client entry vector afresh on each call and jumps through it, so no stub pointer or
// other state is held here. The operation's result is the return value while its out status
// travels through the status pointer, and a caller has to look at both. Nothing is caught, so a
// raised fault passes straight through. The handle written by a create call is the one the destroy
// call takes by value.
uint32_t ZPA_CreateExportRequest(rpc__handle_t binding, const ZPA_CreateParams& params,
                                 const ZPA_PropertyList_V100& properties, uint32_t* requestHandle,
                                 uint32_t* status) {
  return zpaxns1_v100_client_epv().ZPA_CreateExportRequest(binding, params, properties, requestHandle,
                                                           status);
}

uint32_t ZPA_SendData(rpc__handle_t binding, const ZPA_SendBuff& buffer, uint32_t* status) {
  return zpaxns1_v100_client_epv().ZPA_SendData(binding, buffer, status);
}

// Takes the handle by value, so the caller's own copy still holds the old number afterwards.
uint32_t ZPA_DestroyExportRequest(rpc__handle_t binding, uint32_t requestHandle, uint32_t* status) {
  return zpaxns1_v100_client_epv().ZPA_DestroyExportRequest(binding, requestHandle, status);
}

uint32_t ZPA_QueryServerInfo_V610(rpc__handle_t binding, uint16_t* serverLevel, uint32_t* serverValue1,
                                  uint32_t* serverValue2, uint32_t* serverValue3, ZPA_VarChar* serverName,
                                  uint32_t* status) {
  return zpaxns1_v100_client_epv().ZPA_QueryServerInfo_V610(binding, serverLevel, serverValue1, serverValue2,
                                                            serverValue3, serverName, status);
}

// Differs from the plain create call in the property list type alone; the entry picked must match
// that type. The vector is still the v100 one, which holds the later operations as well.
uint32_t ZPA_CreateExportRequest_V101(rpc__handle_t binding, const ZPA_CreateParams& params,
                                      const ZPA_PropertyList_V101& properties, uint32_t* requestHandle,
                                      uint32_t* status) {
  return zpaxns1_v100_client_epv().ZPA_CreateExportRequest_V101(binding, params, properties, requestHandle,
                                                                status);
}

uint32_t ZPA_CreateExportRequest_V610(rpc__handle_t binding, const ZPA_CreateParams& params,
                                      const ZPA_PropertyList_V610& properties, uint32_t* requestHandle,
                                      uint32_t* status) {
  return zpaxns1_v100_client_epv().ZPA_CreateExportRequest_V610(binding, params, properties, requestHandle,
                                                                status);
}

}  // namespace zpaxns1w
