// The status call-back: its interface record, server stub and client stub.
#include "server/rpc/zpaxnc1.h"

#include "server/rpc/zpamarshal.h"
#include "server/rpc/zpastub.h"

// Carries one status report from the server library to a client and brings the client's answer
// back. ZPA_PostStatus writes the fields, calls operation 0 and reads the reply; postStatusStub
// reads the same fields, runs the registered manager and writes its answer. The body has no field
// tags, so both functions must keep the same order and widths. The operation count here has to
// match the one-entry stub vector.
const rpc__interface_t ZPA_EXPORT_CALLBACK_v100_if = [] {
  rpc__interface_t s{};
  s.vers = 100;
  s.opcnt = 1;
  s.id = xqr_uuid_t{0x865fc6b3, 0x0000, 0x0000, 0x02, {0x0a, 0x09, 0xfe, 0x31, 0x00, 0x00, 0x00}};
  return s;
}();

namespace {

uint32_t postStatusStub(rpc__handle_t call, const unsigned char* body, uint32_t length, uint32_t drep,
                        const void* mgrEpv, unsigned char** reply, uint32_t* replyLength) {
  return zparpc::serveStub(
      body, length, drep, reply, replyLength, [&](zparpc::WireReader& r, zparpc::WireWriter& w) {
        const auto* mgr = static_cast<const ZPA_EXPORT_CALLBACK_v100_mgr_epv_t*>(mgrEpv);
        // Checked before the body is read, so a vector without this entry ends the call with the
        // operation-range fault.
        if (!mgr || !mgr->postStatus) zparpc::raiseFault(XQR_S_OP_RANGE);
        uint32_t clientRequestHandle = r.u32();
        uint32_t kind = r.u32();
        uint32_t value1 = r.u32();
        uint16_t value2 = r.u16();
        uint16_t value3 = r.u16();
        uint32_t exportStatus = r.u32();
        uint32_t value4 = r.u32();
        uint32_t value5 = r.u32();
        ZPA_VarChar text = zparpc::readVarChar(r);
        // A negative length is replaced here, so the manager never has to handle one.
        if (text.length < 0) text = ZPA_VarChar::of("");
        uint32_t status = 0;
        uint32_t result = mgr->postStatus(call, clientRequestHandle, kind, value1, value2, value3,
                                          exportStatus, value4, value5, text, &status);
        w.u32(status);
        w.u32(result);
      });
}

}  // namespace

const rpc__server_stub_t ZPA_EXPORT_CALLBACK_v100_server_epv[1] = {postStatusStub};

uint32_t ZPA_PostStatus(rpc__handle_t binding, uint32_t clientRequestHandle, uint32_t kind, uint32_t value1,
                        uint16_t value2, uint16_t value3, uint32_t exportStatus, uint32_t value4,
                        uint32_t value5, const ZPA_VarChar& text, uint32_t* status) {
  zparpc::WireWriter w;
  w.u32(clientRequestHandle);
  w.u32(kind);
  w.u32(value1);
  w.u16(value2);
  w.u16(value3);
  w.u32(exportStatus);
  w.u32(value4);
  w.u32(value5);
  zparpc::writeVarChar(w, text);
  zparpc::CallReply reply = zparpc::callOperation(binding, ZPA_EXPORT_CALLBACK_v100_if, 0, w);
  zparpc::WireReader r = reply.reader();
  // Status comes before result, as the stub writes them, and is read even when the caller passes a
  // null status, because the result lies behind it.
  uint32_t st = r.u32();
  uint32_t result = r.u32();
  if (status) *status = st;
  return result;
}
