// Faults of the room-service link and the gateway link, driven through the
// C interface the way a host sees them: parley-roomd killed and restarted
// in the middle of a visit, a room service that never answers or answers
// one byte at a time, a gateway that accepts TCP and never completes the
// WebSocket handshake, exports called from inside callbacks, and Close at
// arbitrary moments of a create-room flow. The gateway never joins a room
// here (no media runs); the faults with media are in media_fault_test.cc.
//
// Every case ends with Close on a helper thread that must return in time,
// and with the process back to the threads it had before the session and
// without any socket of the library: a session that leaves a thread or a
// connection behind fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault/fault_host.h"
#include "tests/fault/fault_peers.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/roomd_process.h"
#include "tests/fixtures/scripted_room_service.h"

namespace parley {
namespace fault {
namespace {

using std::chrono::milliseconds;
using testing::AnswerContent;
using testing::FakeGateway;
using testing::RoomdProcess;
using testing::RoomdProcessOptions;
using testing::ScriptedRoomService;

Json::Value Uid(const std::string& uid) {
  Json::Value data(Json::objectValue);
  data["uid"] = uid;
  return data;
}

size_t CountOf(const std::vector<ScriptedRoomService::Frame>& frames, int cmd) {
  size_t n = 0;
  for (const auto& f : frames) n += f.cmd == cmd;
  return n;
}

class LinkFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InstallHost();
    ScriptedRoomService service;
    ASSERT_TRUE(RunFirstSession(service.port()));
  }

  void SetUp() override {
    ResetHost();
    gateway_.set_responder(AudiobridgeResponder(false));
  }

  void TearDown() override {
    // A case that failed half-way must not leave its session to the next.
    EXPECT_TRUE(CloseWithin());
    if (HasFailure()) {
      PrintLibraryLog();
      for (const std::string& text : gateway_.texts()) {
        std::fprintf(stderr, "to gateway: %s\n", text.c_str());
      }
    }
  }

  // Starts a session against the room service on `port` and gateway_ (or
  // `gateway_port`), after noting the threads that run without it.
  void StartSession(int port, int gateway_port = 0) {
    peer_ports_ = {port, gateway_port != 0 ? gateway_port : gateway_.port()};
    SetSessionOptions(peer_ports_[0], peer_ports_[1]);
    ASSERT_TRUE(WaitForSessionGone(1 << 30, peer_ports_));
    threads_before_ = ThreadCount();
    Start(nullptr);
  }

  // Close returns in time and the session leaves no thread and no socket.
  void ExpectCleanClose() {
    ASSERT_TRUE(CloseWithin()) << "Close did not return";
    ExpectSessionGone();
  }
  void ExpectSessionGone() {
    EXPECT_TRUE(WaitForSessionGone(threads_before_, peer_ports_))
        << "threads " << ThreadCount() << " (were " << threads_before_
        << "), library sockets:\n"
        << DescribeLibrarySockets(peer_ports_);
  }

  FakeGateway gateway_;
  std::vector<int> peer_ports_;
  int threads_before_ = 0;
};

// parley-roomd dies during a visit and comes back on the same port: the
// host is told -1, then 0 once the link is back; the new service has lost
// the room, so the visit ends (link state down naming it, LeaveRoomCallback)
// and a request made after that is named in a warning.
TEST_F(LinkFaultTest, RoomServiceKilledAndRestartedDuringAVisit) {
  RoomdProcess first;
  ASSERT_TRUE(first.Start()) << first.error();
  const int port = first.port();
  StartSession(port);
  ASSERT_TRUE(WaitForEventValue("conn", 0));
  ASSERT_TRUE(WaitForSessionReady());
  RoomSettings settings = MakeRoomSettings("fault", "key1");
  CreateRoom("alice", 0, &settings);
  ASSERT_TRUE(WaitForEvent("create_room"));
  // In the room on the service, so that there is a visit to lose.
  ASSERT_TRUE(first.WaitForLog("uid alice entered room"));

  ASSERT_EQ(0, kill(first.pid(), SIGKILL));
  first.Stop();
  ASSERT_TRUE(WaitForEventValue("conn", -1));

  RoomdProcess second;
  RoomdProcessOptions options;
  options.extra_args = {"--listen", "127.0.0.1:" + std::to_string(port)};
  ASSERT_TRUE(second.Start(options)) << second.error();
  ASSERT_TRUE(WaitForEvents([](const std::vector<HostEvent>& events) {
    // A 0 that comes after the first -1.
    bool failed = false;
    for (const HostEvent& e : events) {
      if (e.name != "conn") continue;
      if (e.value == -1) failed = true;
      if (failed && e.value == 0) return true;
    }
    return false;
  }));
  const std::vector<HostEvent> conn = EventsNamed("conn");
  ASSERT_FALSE(conn.empty());
  EXPECT_EQ(0, conn.front().value);
  for (const HostEvent& e : conn) EXPECT_TRUE(e.value == 0 || e.value == -1);

  // The new service knows no rooms: the visit's resume is refused, and the
  // visit ends.
  ASSERT_TRUE(WaitForEvent("leave_room"));
  const std::vector<HostEvent> link = EventsNamed("link");
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(link.back().value, PARLEY_LINK_STATE_DOWN);
  EXPECT_NE(link.back().text.find("lost the room"), std::string::npos)
      << link.back().text;
  // A later request is named in a warning, as after any visit's end.
  EnterRoom("bob", "000000", "key1", false);
  EXPECT_TRUE(WaitForLog("EnterRoom not sent"));
  ExpectCleanClose();
}

// A service that accepts and then stays silent, and one that answers one
// byte at a time: the link keeps sending heartbeats, requests still go out,
// a slowly arriving answer is delivered whole, and Close does not wait for
// the service.
struct SlowServiceCase {
  const char* name;
  bool answers;  // answers an entry, one byte per send
};

class SlowServiceTest : public LinkFaultTest,
                        public ::testing::WithParamInterface<SlowServiceCase> {
};

TEST_P(SlowServiceTest, LinkKeepsWorkingAndCloseIsPrompt) {
  ScriptedRoomService service;
  if (GetParam().answers) {
    service.set_frame_handler([&service](const ScriptedRoomService::Frame& f) {
      if (f.cmd != 2101) return;
      const std::string bytes =
          ScriptedRoomService::Encode(AnswerContent(2203));
      std::vector<size_t> cuts;
      for (size_t i = 1; i < bytes.size(); ++i) cuts.push_back(i);
      service.SendInPieces(bytes, cuts, milliseconds(2),
                           static_cast<int>(f.connection));
    });
  }
  StartSession(service.port());
  ASSERT_TRUE(WaitForEventValue("conn", 0));
  ASSERT_TRUE(WaitForSessionReady());
  EnterRoom("bob", "123456", "key1", false);
  ASSERT_TRUE(service.WaitFor(
      [](const auto& frames) { return CountOf(frames, 2101) == 1; }));
  if (GetParam().answers) {
    EXPECT_TRUE(WaitForEventValue("enter_room", -1));
  }
  // Heartbeats go on after the request (every 200 ms here).
  EXPECT_TRUE(service.WaitFor([](const auto& frames) {
    size_t after = 0;
    bool seen = false;
    for (const auto& f : frames) {
      if (f.cmd == 2101) seen = true;
      if (seen && f.cmd == 2119) ++after;
    }
    return after >= 3;
  }));
  Speak();
  EXPECT_TRUE(service.WaitFor(
      [](const auto& frames) { return CountOf(frames, 2110) == 1; }));
  EXPECT_EQ(1u, service.connection_count()) << "the link reconnected";
  ExpectCleanClose();
}

INSTANTIATE_TEST_SUITE_P(
    Services, SlowServiceTest,
    ::testing::Values(SlowServiceCase{"NeverAnswers", false},
                      SlowServiceCase{"AnswersOneByteAtATime", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A gateway that accepts TCP and never answers the WebSocket upgrade: the
// attempt fails after the handshake time-out (PEER_CONNECTION_CLOSED on the
// service thread), the client drops the TCP connection, and the room link
// is not affected.
TEST_F(LinkFaultTest, GatewayThatNeverCompletesTheHandshake) {
  ScriptedRoomService service;
  SilentListener silent_gateway;
  ASSERT_GT(silent_gateway.port(), 0);
  StartSession(service.port(), silent_gateway.port());
  ASSERT_TRUE(WaitForEventValue("conn", 0));
  ASSERT_TRUE(silent_gateway.WaitForConnections(1, milliseconds(10000)));
  // The upgrade request arrived and stays unanswered.
  EXPECT_TRUE(silent_gateway.WaitForBytes(16, milliseconds(10000)));
  EXPECT_NE(std::string::npos, silent_gateway.received().find("GET "));
  EXPECT_TRUE(WaitForLog("PEER_CONNECTION_CLOSED", milliseconds(20000)));
  EXPECT_TRUE(silent_gateway.WaitForPeerClose(milliseconds(20000)));
  EnterRoom("bob", "123456", "key1", false);
  EXPECT_TRUE(service.WaitFor(
      [](const auto& frames) { return CountOf(frames, 2101) == 1; }));
  ExpectCleanClose();
}

// Exports called from inside host callbacks, on the library's own threads:
// none may deadlock, the callback returns, and the library goes on.
enum class Reentry {
  kSpeakFromEnterRoom,      // a refusal, on the receive thread
  kLeaveRoomFromKickEvent,  // a kick of someone else, on the receive thread
  kCloseFromFirstConn,      // the connection made by Start
  kCloseFromReconnectConn,  // a failed reconnection attempt
};

struct ReentryCase {
  const char* name;
  Reentry reentry;
  const char* callback;  // the callback whose hook calls the export
};

class ReentryTest : public LinkFaultTest,
                    public ::testing::WithParamInterface<ReentryCase> {};

TEST_P(ReentryTest, ExportFromInsideACallbackReturns) {
  const Reentry reentry = GetParam().reentry;
  const std::string callback = GetParam().callback;
  ScriptedRoomService service;
  service.set_frame_handler([&service](const ScriptedRoomService::Frame& f) {
    if (f.cmd == 2101) {
      service.SendContent(AnswerContent(2203), static_cast<int>(f.connection));
    }
  });
  switch (reentry) {
    case Reentry::kSpeakFromEnterRoom:
      SetHook(callback, [] { Speak(); });
      break;
    case Reentry::kLeaveRoomFromKickEvent:
      SetHook(callback, [] { LeaveRoom(); });
      break;
    case Reentry::kCloseFromFirstConn:
      SetHook(callback, [] { Close(); });
      break;
    case Reentry::kCloseFromReconnectConn:
      SetHook(callback, [] {
        if (EventsNamed("conn").back().value == -1) Close();
      });
      break;
  }

  StartSession(service.port());
  ASSERT_TRUE(WaitForEvent("conn"));
  if (reentry != Reentry::kCloseFromFirstConn) {
    ASSERT_TRUE(WaitForSessionReady());
  }
  switch (reentry) {
    case Reentry::kSpeakFromEnterRoom:
      EnterRoom("bob", "123456", "key1", false);
      ASSERT_TRUE(WaitForEventValue("enter_room", -1));
      EXPECT_TRUE(service.WaitFor(
          [](const auto& frames) { return CountOf(frames, 2110) == 1; }));
      break;
    case Reentry::kLeaveRoomFromKickEvent:
      ASSERT_TRUE(service.WaitForConnections(1));
      service.SendContent(AnswerContent(2215, Uid("carol")));
      ASSERT_TRUE(WaitForEvent("kick_event"));
      // The next event still arrives: the receive thread is not stuck.
      service.SendContent(AnswerContent(2216, Uid("dave")));
      EXPECT_TRUE(WaitForEvent("leave_event"));
      break;
    case Reentry::kCloseFromFirstConn:
      // The session ends by itself.
      ExpectSessionGone();
      break;
    case Reentry::kCloseFromReconnectConn:
      ASSERT_TRUE(service.WaitForConnections(1));
      service.StopListening();
      service.CloseConnection();
      ASSERT_TRUE(WaitForEventValue("conn", -1));
      break;
  }
  EXPECT_TRUE(WaitForHookReturns(callback, 1))
      << "the callback that called an export never returned";
  ExpectCleanClose();

  if (reentry == Reentry::kCloseFromFirstConn) {
    // A session after one closed from inside its callback starts normally.
    SetHook(callback, nullptr);
    ResetHost();
    StartSession(service.port());
    EXPECT_TRUE(WaitForEventValue("conn", 0));
    ExpectCleanClose();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, ReentryTest,
    ::testing::Values(
        ReentryCase{"SpeakFromEnterRoom", Reentry::kSpeakFromEnterRoom,
                    "enter_room"},
        ReentryCase{"LeaveRoomFromKickEvent", Reentry::kLeaveRoomFromKickEvent,
                    "kick_event"},
        ReentryCase{"CloseFromFirstConn", Reentry::kCloseFromFirstConn, "conn"},
        ReentryCase{"CloseFromReconnectConn", Reentry::kCloseFromReconnectConn,
                    "conn"}),
    [](const auto& info) { return std::string(info.param.name); });

// Close at arbitrary moments of a create-room flow against the real
// parley-roomd, each delay several times: no crash, Close returns, and
// every thread and socket of the session is gone afterwards (leaks are
// LeakSanitizer's part in the address build).
class CloseDuringCreateTest : public LinkFaultTest,
                              public ::testing::WithParamInterface<int> {
 protected:
  static void SetUpTestSuite() {
    LinkFaultTest::SetUpTestSuite();
    roomd_ = new RoomdProcess;
    ASSERT_TRUE(roomd_->Start()) << roomd_->error();
  }
  static void TearDownTestSuite() {
    delete roomd_;
    roomd_ = nullptr;
  }
  static RoomdProcess* roomd_;
};

RoomdProcess* CloseDuringCreateTest::roomd_ = nullptr;

TEST_P(CloseDuringCreateTest, CloseAtThisDelayEndsTheSessionCleanly) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ResetHost();
    StartSession(roomd_->port());
    RoomSettings settings = MakeRoomSettings("close", "key1");
    CreateRoom(("user" + std::to_string(round)).c_str(), 0, &settings);
    std::this_thread::sleep_for(milliseconds(GetParam()));
    ExpectCleanClose();
  }
}

// From before the connection is up to after the room exists.
INSTANTIATE_TEST_SUITE_P(Delays, CloseDuringCreateTest,
                         ::testing::Values(0, 1, 3, 10, 30, 100, 300),
                         [](const auto& info) {
                           return std::to_string(info.param) + "ms";
                         });

}  // namespace
}  // namespace fault
}  // namespace parley
