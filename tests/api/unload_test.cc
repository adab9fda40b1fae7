// Unloading the library while a session runs: the session is stopped (its
// room link closes) before the code goes away, and the host carries on.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/api/refusing_port.h"
#include "tests/fixtures/scripted_room_service.h"

namespace parley {
namespace {

TEST(Unload, StopsTheRunningSession) {
  testing::ScriptedRoomService service;
  testing::RefusingPort gateway;
  void* library = dlopen(PARLEY_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << dlerror();
  auto set_option = reinterpret_cast<void (*)(const char*, const char*)>(
      dlsym(library, "SetOption"));
  auto start = reinterpret_cast<void (*)(void*)>(dlsym(library, "Start"));
  ASSERT_NE(nullptr, set_option);
  ASSERT_NE(nullptr, start);
  set_option("room_service_host", "127.0.0.1");
  set_option("room_service_port", std::to_string(service.port()).c_str());
  set_option("gateway_port", gateway.text().c_str());
  start(nullptr);
  ASSERT_TRUE(service.WaitForConnections(1));

  ASSERT_EQ(0, dlclose(library));
  // The library's tear-down closed the link before dlclose returned.
  EXPECT_TRUE(service.ClientClosed(0) ||
              service.WaitForClientClose(0, std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace parley
