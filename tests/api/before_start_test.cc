// Exports called before any session: posts reach no thread, requests have
// no link, nothing crashes, and a later Start still works. Its own program,
// so that no earlier session has configured the link.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/parley.h"
#include "tests/api/host_recorder.h"
#include "tests/fixtures/scripted_room_service.h"

namespace parley {
namespace {

TEST(BeforeStart, ExportsDoNothingHarmfulAndStartStillWorks) {
  testing::ScriptedRoomService service;
  testing::RefusingPort gateway;
  // Where a session would connect; nothing must reach it before Start.
  SetOption("room_service_host", "127.0.0.1");
  SetOption("room_service_port", std::to_string(service.port()).c_str());
  SetOption("gateway_port", gateway.text().c_str());
  testing::RegisterAllCallbacks();

  Speak();
  Silence();
  LeaveRoom();
  KickOne("bob");
  DestroyRoom();
  Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0u, service.connection_count());
  for (const testing::HostEvent& e : testing::Events()) {
    EXPECT_EQ("ConnCallback", e.name);
  }

  testing::ResetEvents();
  Start(nullptr);
  ASSERT_TRUE(service.WaitForConnections(1));
  ASSERT_TRUE(testing::WaitForEvents("ConnCallback"));
  EXPECT_EQ(0, testing::EventsNamed("ConnCallback")[0].status);
  Speak();
  ASSERT_TRUE(service.WaitForFrames(1));
  EXPECT_EQ(2110, service.frames()[0].cmd);
  Close();
  EXPECT_TRUE(service.WaitForClientClose(0));
  testing::ClearAllCallbacks();
}

}  // namespace
}  // namespace parley
