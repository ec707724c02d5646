// One runtime per process: an interface registered by another shared object is served by
// the listener started here.
#include <string>

#include <gtest/gtest.h>

#include "platform/xqr/xqr.h"
#include "tests/platform/xqr/xqr_listener.h"

extern "C" uint32_t xqr_plugin_register(rpc__interface_t* ifc);

TEST(XqrOneRuntime, InterfaceRegisteredByAnotherLibraryIsServedHere) {
  LoopbackListener listener;  // started before the registration, as an agent does
  rpc__interface_t ifc;
  ASSERT_EQ(xqr_plugin_register(&ifc), 0u);
  BindingGuard b{listener.bind()};
  unsigned char* reply = nullptr;
  uint32_t len = 0, drep = 0, st = 1;
  rpc__sar(b.handle, 0, &ifc, 0, nullptr, 0, &reply, &len, &drep, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), len), "served for the plugin");
  rpc__free(reply);
}
