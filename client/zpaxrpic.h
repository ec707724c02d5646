// The client library's RPC module: the status call-back interface ZPA_EXPORT_CALLBACK
// registered with the process's one RPC runtime, and the delivery of a post to the waiting
// exporter. The library runs no listener of its own: posts arrive on the listener of the
// agent that loaded it (at most five call threads; an agent that exports from its own RPC
// call threads can take all five and leave no thread for the posts).
#pragma once

#include <cstdint>
#include <netinet/in.h>

// Registers the call-back interface once per process. Returns the registration's outcome
// to every caller: 0, or 87 (QVX_CallbackRegistrationFailed) when the runtime refused it,
// so that the start-up fails instead of every export waiting for a post that cannot come.
int initRPCClient();
// 0. The library has no listen task to stop; the interface stays registered.
int termRPCClient();
// 0, or 87 when the runtime refuses the registration.
int registerCallbackInterface();

// Delivers a post to the exporter of the client request handle: kind 0 the final status,
// any other kind server information. `caller` is the post's sender (IPv4, network order;
// 0 when unknown); a post from another host than the request's server is refused unless
// ZPA_CALLBACK_ANYHOST is Y. A post that finds no exporter is traced and dropped. 0.
int postStatus(uint32_t clientRequestHandle, uint32_t kind, uint32_t value1, uint16_t value2, uint16_t value3,
               uint32_t exportStatus, uint32_t value4, uint32_t value5, const char* text, in_addr_t caller);
