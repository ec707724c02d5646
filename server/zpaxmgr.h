// The managers of the export interface zpaxns1 and the work function of the export queue:
// the life of an export request on the server.
//
//   create (op 0, 4, 5)  queue check, request limit, row layout check, parameters,
//                        exporter by type, route parameters, QVRPCSource, columns;
//                        the handle goes out only with status 0
//   ZPA_SendData (op 1)  stores one buffer; the buffer that sets the last-buffer flag
//                        queues the request, once; data after it is refused (100)
//   destroy (op 2)       Done(); status always 0
//   query (op 3)         level 610
//   runExportThread      rejects a request queued ZPA_SRV_STATUSTIMEOUT seconds or more
//                        (no call-back), else exports and calls back; then Done()
//   discardExportRequest a request the queue's forced stop leaves: posts 220, Done()
#pragma once

#include <cstdint>

#include "server/rpc/zpaxns1.h"

uint32_t createExportRequest(rpc__handle_t call, const ZPA_CreateParams& params,
                             const ZPA_PropertyList_V100* v100, const ZPA_PropertyList_V101* v101,
                             const ZPA_PropertyList_V610* v610, uint32_t* requestHandle, uint32_t* status);

uint32_t ZPA_CreateExportRequest(rpc__handle_t call, const ZPA_CreateParams& params,
                                 const ZPA_PropertyList_V100& properties, uint32_t* requestHandle,
                                 uint32_t* status);
uint32_t ZPA_CreateExportRequest_V101(rpc__handle_t call, const ZPA_CreateParams& params,
                                      const ZPA_PropertyList_V101& properties, uint32_t* requestHandle,
                                      uint32_t* status);
uint32_t ZPA_CreateExportRequest_V610(rpc__handle_t call, const ZPA_CreateParams& params,
                                      const ZPA_PropertyList_V610& properties, uint32_t* requestHandle,
                                      uint32_t* status);
uint32_t ZPA_SendData(rpc__handle_t call, const ZPA_SendBuff& buffer, uint32_t* status);
uint32_t ZPA_DestroyExportRequest(rpc__handle_t call, uint32_t requestHandle, uint32_t* status);
uint32_t ZPA_QueryServerInfo_V610(rpc__handle_t call, uint16_t* serverLevel, uint32_t* serverValue1,
                                  uint32_t* serverValue2, uint32_t* serverValue3, ZPA_VarChar* serverName,
                                  uint32_t* status);

// The six managers in operation order, for rpc__register_mgr.
const zpaxns1_v100_mgr_epv_t* zpaxns1_managers();

// The work function of "ZPA_WORK_QUEUE" (a QVRPCSource holding the queue's use).
int runExportThread(void* request);
// Releases a request that a forced stop of the queue leaves unprocessed, after posting
// 220 (the server is stopping, nothing was stored) to its client.
void discardExportRequest(void* request);

// 0 when rowSize is 1 to 32768 and equals the sum of the elements' lengths, else 22.
template <typename List>
int checkRowLayout(const List& list, uint32_t rowSize) {
  uint64_t sum = 0;
  for (const auto& e : list.elements) sum += e.length;
  return (rowSize >= 1 && rowSize <= 32768 && sum == rowSize) ? 0 : 22;
}
