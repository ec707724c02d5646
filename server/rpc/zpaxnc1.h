// The status call-back interface ZPA_EXPORT_CALLBACK (version 100, one operation,
// no well-known port): served by the client library, called by the server library.
//
// ZPA_PostStatus request: u32 clientRequestHandle@0, kind@4, value1@8, u16 value2@12,
// u16 value3@14, u32 exportStatus@16, value4@20, value5@24, text as ZPA_VarChar@28.
// Reply: u32 status@0, u32 result@4.
#pragma once

#include <cstdint>

#include "platform/xqr/xqr.h"
#include "server/rpc/zpatypes.h"

extern const rpc__interface_t ZPA_EXPORT_CALLBACK_v100_if;

// The manager (the client library's postStatus). A text sent with length -1 arrives as an
// empty text.
struct ZPA_EXPORT_CALLBACK_v100_mgr_epv_t {
  uint32_t (*postStatus)(rpc__handle_t call, uint32_t clientRequestHandle, uint32_t kind, uint32_t value1,
                         uint16_t value2, uint16_t value3, uint32_t exportStatus, uint32_t value4,
                         uint32_t value5, const ZPA_VarChar& text, uint32_t* status);
};

// The one server stub, for rpc__register_mgr with a manager vector.
extern const rpc__server_stub_t ZPA_EXPORT_CALLBACK_v100_server_epv[1];

// Client side (server library): calls operation 0 on the client's binding. A failed call
// raises FRM1_Raised with its status; otherwise returns the client's result.
uint32_t ZPA_PostStatus(rpc__handle_t binding, uint32_t clientRequestHandle, uint32_t kind, uint32_t value1,
                        uint16_t value2, uint16_t value3, uint32_t exportStatus, uint32_t value4,
                        uint32_t value5, const ZPA_VarChar& text, uint32_t* status);
