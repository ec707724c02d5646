// Recording managers for the interface tests (linked into the test binary only).
#include "tests/server/rpc/rpc_recorder.h"

#include <cstring>
#include <vector>

#include "tests/server/rpc/rpc_payloads.h"

namespace {

// Stands in for the real managers: each one locks the shared Recorder, counts the call, stores a
// copy of its arguments and fills in a fixed reply. The three create versions share one template
// and differ in operation number and list type. Tests reach the managers through the runtime after
// registerRecordingInterfaces, which empties the recorder first, or without any network through
// rpcFuzzOne, which calls a server stub directly with the same manager tables.
template <typename List>
uint32_t create(uint32_t op, const ZPA_CreateParams& params, const List& list, std::vector<List>& lists,
                uint32_t* requestHandle, uint32_t* status) {
  Recorder& r = Recorder::get();
  std::lock_guard<std::mutex> g(r.mutex);
  ++r.calls;
  r.creates.push_back(params);
  lists.push_back(list);
  // Types 1, 2 and 6 succeed; another type, such as 3, gets 24 both as status and as result.
  const bool known = params.type == 1 || params.type == 2 || params.type == 6;
  *status = known ? 0 : 24;
  *requestHandle = rpcsample::kHandleBase + op;  // even when refused: the stub drops it
  return *status;
}

uint32_t createV100(rpc__handle_t, const ZPA_CreateParams& p, const ZPA_PropertyList_V100& l, uint32_t* h,
                    uint32_t* st) {
  // Only a reference to the list is taken here, before the lock; its contents are touched inside
  // create, under the mutex.
  return create(0, p, l, Recorder::get().v100, h, st);
}
uint32_t createV101(rpc__handle_t, const ZPA_CreateParams& p, const ZPA_PropertyList_V101& l, uint32_t* h,
                    uint32_t* st) {
  return create(4, p, l, Recorder::get().v101, h, st);
}
uint32_t createV610(rpc__handle_t, const ZPA_CreateParams& p, const ZPA_PropertyList_V610& l, uint32_t* h,
                    uint32_t* st) {
  return create(5, p, l, Recorder::get().v610, h, st);
}

uint32_t sendData(rpc__handle_t, const ZPA_SendBuff& b, uint32_t* status) {
  Recorder& r = Recorder::get();
  std::lock_guard<std::mutex> g(r.mutex);
  ++r.calls;
  RecordedSendData s;
  s.header = b;
  // The pointer refers to the caller's buffer, which need not outlive the call, so the record
  // drops it and keeps its own copy of the bytes.
  s.header.data = nullptr;
  // With length 0 the data pointer is not used, and the record stays empty.
  if (b.dataLength()) s.data.assign(b.data, b.data + b.dataLength());
  r.sends.push_back(std::move(s));
  *status = 0;
  return 0;
}

uint32_t destroy(rpc__handle_t, uint32_t handle, uint32_t* status) {
  Recorder& r = Recorder::get();
  std::lock_guard<std::mutex> g(r.mutex);
  ++r.calls;
  r.destroys.push_back(handle);
  *status = 0;
  return 0;
}

uint32_t query(rpc__handle_t, uint16_t* level, uint32_t* v1, uint32_t* v2, uint32_t* v3, ZPA_VarChar* name,
               uint32_t* status) {
  Recorder& r = Recorder::get();
  std::lock_guard<std::mutex> g(r.mutex);
  ++r.calls;
  // Recorded but not changed, so the caller gets back the name it sent.
  r.queries.push_back(*name);
  *level = 610;
  *v1 = *v2 = *v3 = 0;
  *status = 0;
  return 0;
}

uint32_t post(rpc__handle_t call, uint32_t clientRequestHandle, uint32_t kind, uint32_t value1,
              uint16_t value2, uint16_t value3, uint32_t exportStatus, uint32_t value4, uint32_t value5,
              const ZPA_VarChar& text, uint32_t* status) {
  // The caller's address is worked out before the mutex is taken, so the lock covers only the
  // recording. If the binding inquiry fails, host stays an empty string.
  socket__addr_t a;
  uint32_t len = SOCKET__ADDR_MAX, st = 0, port = 0;
  rpc__inq_binding(call, &a, &len, &st);
  char host[SOCKET__NAME_MAX] = {};
  uint32_t hlen = sizeof host;
  if (st == 0) socket__to_numeric_name(&a, len, host, &hlen, &port, &st);
  Recorder& r = Recorder::get();
  std::lock_guard<std::mutex> g(r.mutex);
  ++r.calls;
  // Filled by position, so this order must match the order of the fields in RecordedPost.
  r.posts.push_back(
      {clientRequestHandle, kind, value1, value2, value3, exportStatus, value4, value5, text, host});
  *status = 0;
  return 0;
}

// The position is the operation number: creates at 0, 4 and 5, send at 1, destroy at 2 and query
// at 3.
const zpaxns1_v100_mgr_epv_t kManagers = {createV100, sendData, destroy, query, createV101, createV610};
const ZPA_EXPORT_CALLBACK_v100_mgr_epv_t kCallback = {post};

}  // namespace

const zpaxns1_v100_mgr_epv_t& recordingManagers() {
  return kManagers;
}
const ZPA_EXPORT_CALLBACK_v100_mgr_epv_t& recordingCallbackManager() {
  return kCallback;
}

// The reset comes first, so calls recorded by an earlier test are not counted in the next one.
// Both interfaces are registered with the nil object UUID.
void registerRecordingInterfaces() {
  Recorder::get().reset();
  uint32_t st = 0;
  rpc__register_mgr(&uuid__nil, &zpaxns1_v100_if, zpaxns1_v100_server_epv(), &kManagers, &st);
  rpc__register_mgr(&uuid__nil, &ZPA_EXPORT_CALLBACK_v100_if, ZPA_EXPORT_CALLBACK_v100_server_epv, &kCallback,
                    &st);
}

#include "tests/server/rpc/rpc_fuzz_entry.h"

// Splits the selector from the body, picks the stub, sender label and manager table from it, and
// returns the stub's status. Empty input has no selector and counts as success. For example, 0x85
// is op 1 with label 0x10, while 0x86 is the callback interface with the same label.
uint32_t rpcFuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  // Only the low three bits count here, and they win over the remainder: 14 has 6 in them and goes
  // to the callback, although 14 % 6 is 2.
  const bool callback = (selector & 0x07) == 6;
  const uint32_t op = callback ? 0 : selector % 6u;
  const uint32_t drep = (selector & 0x80) ? 0x10 : XQRR1_LocalDrep();
  const rpc__server_stub_t stub =
      callback ? ZPA_EXPORT_CALLBACK_v100_server_epv[0] : zpaxns1_v100_server_epv()[op];
  // The stub receives its table as an untyped pointer, so this choice must use the same condition
  // as the stub above; the compiler cannot catch a mismatch.
  const void* mgr = callback ? static_cast<const void*>(&kCallback) : &kManagers;
  unsigned char* reply = nullptr;
  uint32_t replyLength = 0;
  // The runtime hands a stub a body in a buffer of its own, which a stub may wipe once the
  // call is served (a create request's route carries a password); so does this entry.
  std::vector<unsigned char> body(data + 1, data + size);
  // The body excludes the selector and has a heap block of its own, so the sanitizer build can
  // notice a read past its end.
  uint32_t st =
      stub(nullptr, body.data(), static_cast<uint32_t>(body.size()), drep, mgr, &reply, &replyLength);
  // The stub hands over the reply buffer through the out parameter. Its contents are not examined,
  // only released.
  rpc__free(reply);
  return st;
}
