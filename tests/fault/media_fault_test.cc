// Faults with the real Janus and media, in the suite's own network
// namespace (scripts/netns-run): Janus killed while the peer connection is
// up, and Close at arbitrary moments of a create-room flow that reaches the
// bridge and starts media. Close must return in time, and afterwards no
// thread and no socket of the session (the peer connection's UDP sockets
// included) may be left.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault/fault_host.h"
#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/roomd_process.h"

namespace parley {
namespace fault {
namespace {

using std::chrono::milliseconds;
using testing::JanusProcess;
using testing::RoomdProcess;

constexpr char kGatewayUp[] = "The PeerConnection with the gateway is up!";
// Media threads (GStreamer's, libnice's) may take a moment to go.
constexpr milliseconds kSettle{30000};

class MediaFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InstallHost();
    roomd_ = new RoomdProcess;
    ASSERT_TRUE(roomd_->Start()) << roomd_->error();
  }
  static void TearDownTestSuite() {
    delete roomd_;
    roomd_ = nullptr;
  }

  void SetUp() override {
    ResetHost();
    testing::JanusOptions janus_options;
    janus_options.debug_level = 7;
    ASSERT_TRUE(janus_.Start(janus_options)) << janus_.error();
    peer_ports_ = {roomd_->port(), janus_.port()};
    SetSessionOptions(roomd_->port(), janus_.port());
    SetOption("ice_addresses", "127.0.0.2");
    if (!warmed_up_) {
      // One whole visit first: what the library and GStreamer keep for the
      // life of the process is made here, so that later sessions can be
      // held to leaving nothing behind.
      warmed_up_ = true;
      Start(nullptr);
      WaitForSessionReady();
      RoomSettings settings = MakeRoomSettings("warm-up", "key1");
      CreateRoom("warmup", 0, &settings);
      WaitForLog(kGatewayUp, milliseconds(20000));
      ASSERT_TRUE(CloseWithin());
      ASSERT_TRUE(WaitForSessionGone(1 << 30, peer_ports_, kSettle))
          << DescribeLibrarySockets(peer_ports_);
      std::this_thread::sleep_for(milliseconds(500));
      ResetHost();
    }
  }

  void TearDown() override {
    // A case that failed half-way must not leave its session to the next.
    EXPECT_TRUE(CloseWithin());
    if (HasFailure()) {
      PrintLibraryLog();
    }
  }

  void StartSession() {
    ASSERT_TRUE(WaitForSessionGone(1 << 30, peer_ports_, kSettle));
    threads_before_ = ThreadCount();
    Start(nullptr);
  }

  void ExpectCleanClose() {
    ASSERT_TRUE(CloseWithin()) << "Close did not return";
    EXPECT_TRUE(WaitForSessionGone(threads_before_, peer_ports_, kSettle))
        << "threads " << ThreadCount() << " (were " << threads_before_
        << "), library sockets:\n"
        << DescribeLibrarySockets(peer_ports_);
  }

  static RoomdProcess* roomd_;
  static bool warmed_up_;
  JanusProcess janus_;
  std::vector<int> peer_ports_;
  int threads_before_ = 0;
};

RoomdProcess* MediaFaultTest::roomd_ = nullptr;
bool MediaFaultTest::warmed_up_ = false;

TEST_F(MediaFaultTest, JanusKilledWhileThePeerConnectionIsUp) {
  StartSession();
  ASSERT_TRUE(WaitForSessionReady());
  RoomSettings settings = MakeRoomSettings("fault", "key1");
  CreateRoom("alice", 0, &settings);
  ASSERT_TRUE(WaitForEventValue("enter_room", 0, milliseconds(20000)));
  ASSERT_TRUE(WaitForLog(kGatewayUp, milliseconds(20000)));

  janus_.Stop();
  // The room link is not affected: a request still gets its answer.
  EnterRoom("bob", "000000", "key1", false);
  EXPECT_TRUE(WaitForEventValue("enter_room", -1));
  ExpectCleanClose();
}

// Close from before the gateway session exists to after media flows.
class CloseDuringMediaCreateTest : public MediaFaultTest,
                                   public ::testing::WithParamInterface<int> {};

TEST_P(CloseDuringMediaCreateTest, CloseAtThisDelayEndsTheSessionCleanly) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ResetHost();
    StartSession();
    RoomSettings settings = MakeRoomSettings("close", "key1");
    CreateRoom(("user" + std::to_string(round)).c_str(), 0, &settings);
    std::this_thread::sleep_for(milliseconds(GetParam()));
    ExpectCleanClose();
  }
}

INSTANTIATE_TEST_SUITE_P(Delays, CloseDuringMediaCreateTest,
                         ::testing::Values(0, 20, 100, 300, 1000, 3000),
                         [](const auto& info) {
                           return std::to_string(info.param) + "ms";
                         });

}  // namespace
}  // namespace fault
}  // namespace parley
