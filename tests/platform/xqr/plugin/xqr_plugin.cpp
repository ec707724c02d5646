// A shared object standing in for a product library: it registers an interface with the
// process's runtime, which a listener started elsewhere in the process then serves.
#include <cstring>

#include "platform/xqr/xqr.h"

namespace {

uint32_t answer(rpc__handle_t, const unsigned char*, uint32_t, uint32_t, const void*, unsigned char** reply,
                uint32_t* replyLength) {
  static const char kText[] = "served for the plugin";
  *reply = static_cast<unsigned char*>(rpc__malloc(sizeof kText - 1));
  std::memcpy(*reply, kText, sizeof kText - 1);
  *replyLength = sizeof kText - 1;
  return 0;
}

const rpc__server_stub_t kStubs[1] = {answer};

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t xqr_plugin_register(rpc__interface_t* ifc) {
  *ifc = rpc__interface_t{};
  ifc->vers = 1;
  ifc->opcnt = 1;
  uint32_t st = 0;
  uuid__decode("abcdef010000.02.0a.09.fe.31.00.00.99", &ifc->id, &st);
  if (st) return st;
  rpc__register_mgr(&uuid__nil, ifc, kStubs, nullptr, &st);
  return st;
}
