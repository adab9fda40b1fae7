// Every request ends in its callback, and every link reports its state,
// whatever the peers do: through the C interface, against the scripted
// room service and the scripted gateway, with the faults made by the
// tests themselves (a link closed, a listener gone, a request left
// unanswered or refused by the gateway core, a service that accepts and
// closes at once).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fault/fault_host.h"
#include "tests/fault/fault_peers.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/scripted_room_service.h"

namespace parley {
namespace fault {
namespace {

using std::chrono::milliseconds;
using testing::AnswerContent;
using testing::EntryAnswerData;
using testing::FakeGateway;
using testing::ScriptedRoomService;

// Long enough that a loaded machine (a sanitizer build) answers in time.
constexpr int kGatewayTimeoutMs = 1000;

int Link(int link, int state) { return link * 10 + state; }
constexpr int kRoom = PARLEY_LINK_ROOM_SERVICE;
constexpr int kGateway = PARLEY_LINK_GATEWAY;
constexpr int kConnecting = PARLEY_LINK_STATE_CONNECTING;
constexpr int kUp = PARLEY_LINK_STATE_UP;
constexpr int kReconnecting = PARLEY_LINK_STATE_RECONNECTING;
constexpr int kDown = PARLEY_LINK_STATE_DOWN;

// A gateway answer table on top of the audiobridge stand-in: `join`
// decides what a join gets.
enum class JoinAnswer { kJoined, kNone, kCoreError };

FakeGateway::Responder Gateway(JoinAnswer join) {
  FakeGateway::Responder bridge =
      AudiobridgeResponder(join == JoinAnswer::kJoined);
  return [bridge, join](const std::string& text) -> std::vector<std::string> {
    if (join == JoinAnswer::kCoreError &&
        text.find("\"join\"") != std::string::npos) {
      Json::Value request;
      Json::Reader().parse(text, request);
      return {"{\"janus\":\"error\",\"transaction\":\"" +
              request["transaction"].asString() +
              "\",\"error\":{\"code\":458,\"reason\":\"No such session\"}}"};
    }
    return bridge(text);
  };
}

// Accepts every connection and closes it at once; counts them.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        close(c);
      }
    });
  }
  ~ClosingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class RequestFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstallHost(); }

  void SetUp() override { ResetHost(); }

  void TearDown() override {
    EXPECT_TRUE(CloseWithin());
    if (HasFailure()) {
      PrintLibraryLog();
      for (const HostEvent& e : Events()) {
        std::fprintf(stderr, "event: %s %d %s\n", e.name.c_str(), e.value,
                     e.text.c_str());
      }
    }
  }

  void StartWith(int room_port, int gateway_port) {
    SetSessionOptions(room_port, gateway_port);
    SetOption("gateway_timeout_ms", std::to_string(kGatewayTimeoutMs).c_str());
    Start(nullptr);
  }

  // The link-state values recorded for `link`, in order.
  static std::vector<int> States(int link) {
    std::vector<int> states;
    for (const HostEvent& e : EventsNamed("link")) {
      if (e.value / 10 == link) states.push_back(e.value % 10);
    }
    return states;
  }
};

// One request in one fault: what the host is told.
struct CompletionCase {
  const char* name;
  JoinAnswer join;
  // Answers the room service gives: to 2101 (0: none), and 2208 to 2102.
  int entry_answer;
  // Runs after the session is ready; makes the fault and the request.
  std::function<void(ScriptedRoomService&, FakeGateway&)> act;
  // The events the host must get, in this order.
  std::vector<std::pair<std::string, int>> told;
  // The first of them comes no sooner than this after `act` began.
  milliseconds not_before{0};
};

// The room link is down for good: the service has stopped listening and
// closed the connection, and the link has noticed.
void RoomLinkDown(ScriptedRoomService& service) {
  service.StopListening();
  service.CloseConnection(0);
  ASSERT_TRUE(WaitForEventValue("link", Link(kRoom, kReconnecting)));
}

TEST_F(RequestFaultTest, EveryRequestCompletes) {
  const RoomSettings settings = MakeRoomSettings("theme", "key1");
  const CompletionCase kCases[] = {
      {"EnterRoom while the room link is down",
       JoinAnswer::kJoined,
       0,
       [](ScriptedRoomService& service, FakeGateway&) {
         RoomLinkDown(service);
         EnterRoom("bob", "123456", "key1", false);
       },
       {{"enter_room", PARLEY_NOT_CONNECTED}}},
      {"CreateRoom while the room link is down",
       JoinAnswer::kJoined,
       0,
       [&settings](ScriptedRoomService& service, FakeGateway&) {
         RoomLinkDown(service);
         CreateRoom("alice", 0, &settings);
       },
       {{"enter_room", PARLEY_NOT_CONNECTED}}},
      {"LeaveRoom after an entry refused (already in the room)",
       JoinAnswer::kJoined,
       2206,
       [](ScriptedRoomService&, FakeGateway&) {
         EnterRoom("bob", "123456", "key1", false);
         ASSERT_TRUE(WaitForEventValue("enter_room", PARLEY_ALREADY_IN_ROOM));
         LeaveRoom();
       },
       {{"enter_room", PARLEY_ALREADY_IN_ROOM}, {"leave_room", 0}}},
      {"EnterRoom whose join the gateway never answers",
       JoinAnswer::kNone,
       2202,
       [](ScriptedRoomService&, FakeGateway&) {
         EnterRoom("bob", "123456", "key1", false);
       },
       {{"enter_room", PARLEY_TIMED_OUT}},
       milliseconds(kGatewayTimeoutMs)},
      {"EnterRoom whose join the gateway core refuses",
       JoinAnswer::kCoreError,
       2202,
       [](ScriptedRoomService&, FakeGateway&) {
         EnterRoom("bob", "123456", "key1", false);
       },
       {{"enter_room", PARLEY_GATEWAY_REFUSED}}},
      {"EnterRoom, then the gateway closes the WebSocket, then LeaveRoom",
       JoinAnswer::kNone,
       2202,
       [](ScriptedRoomService& service, FakeGateway& gateway) {
         EnterRoom("bob", "123456", "key1", false);
         ASSERT_TRUE(service.WaitFor([](const auto& frames) {
           for (const auto& f : frames) {
             if (f.cmd == 2101) return true;
           }
           return false;
         }));
         ASSERT_TRUE(gateway.WaitFor([](const std::vector<std::string>& t) {
           return !t.empty() && t.back().find("\"join\"") != std::string::npos;
         }));
         ASSERT_TRUE(gateway.CloseConnection(1000));
         ASSERT_TRUE(WaitForEventValue("enter_room", PARLEY_GATEWAY_LOST));
         LeaveRoom();
       },
       {{"enter_room", PARLEY_GATEWAY_LOST}, {"leave_room", 0}}},
      // The link that had a session is reconnected, not given up.
      {"an answered join neither expires nor fails when the gateway goes",
       JoinAnswer::kJoined,
       2202,
       [](ScriptedRoomService&, FakeGateway& gateway) {
         EnterRoom("bob", "123456", "key1", false);
         ASSERT_TRUE(WaitForEventValue("enter_room", 0));
         std::this_thread::sleep_for(milliseconds(3 * kGatewayTimeoutMs));
         ASSERT_TRUE(gateway.CloseConnection(1000));
         ASSERT_TRUE(WaitForEventValue("link", Link(kGateway, kReconnecting)));
       },
       {{"enter_room", 0}, {"link", Link(kGateway, kReconnecting)}}},
      {"LeaveRoom after entering, with the room link down",
       JoinAnswer::kJoined,
       2202,
       [](ScriptedRoomService& service, FakeGateway&) {
         EnterRoom("bob", "123456", "key1", false);
         ASSERT_TRUE(WaitForEventValue("enter_room", 0));
         RoomLinkDown(service);
         LeaveRoom();
       },
       {{"enter_room", 0}, {"leave_room", 0}}},
  };
  for (const CompletionCase& row : kCases) {
    SCOPED_TRACE(row.name);
    ResetHost();
    ScriptedRoomService service;
    FakeGateway gateway;
    gateway.set_responder(Gateway(row.join));
    const int entry_answer = row.entry_answer;
    service.set_frame_handler(
        [&service, entry_answer](const ScriptedRoomService::Frame& f) {
          if (f.cmd == 2101 && entry_answer == 2202) {
            service.SendContent(AnswerContent(2202, EntryAnswerData("alice")),
                                f.connection);
          } else if (f.cmd == 2101 && entry_answer != 0) {
            service.SendContent(AnswerContent(entry_answer), f.connection);
          } else if (f.cmd == 2102) {
            service.SendContent(AnswerContent(2208), f.connection);
          }
        });
    StartWith(service.port(), gateway.port());
    ASSERT_TRUE(WaitForEventValue("conn", 0));
    ASSERT_TRUE(WaitForSessionReady());
    const auto began = std::chrono::steady_clock::now();
    row.act(service, gateway);
    const auto told = row.told;
    ASSERT_TRUE(WaitForEvents(
        [&told](const std::vector<HostEvent>& events) {
          size_t next = 0;
          for (const HostEvent& e : events) {
            if (next < told.size() && e.name == told[next].first &&
                e.value == told[next].second) {
              ++next;
            }
          }
          return next == told.size();
        },
        milliseconds(10000)));
    // Each told once: a request completes once.
    for (const auto& expected : row.told) {
      if (expected.first == "link") continue;
      std::string seen;
      for (const HostEvent& e : Events()) {
        seen += " " + e.name + "=" + std::to_string(e.value);
      }
      EXPECT_EQ(EventsNamed(expected.first).size(), 1u)
          << expected.first << "; events:" << seen;
      if (HasFailure()) {
        PrintLibraryLog();
      }
    }
    if (row.not_before.count() > 0) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, row.not_before);
    }
    ASSERT_TRUE(CloseWithin());
  }
}

TEST_F(RequestFaultTest, UnresolvableRoomServiceHostFailsTheConnection) {
  FakeGateway gateway;
  SetSessionOptions(1, gateway.port());
  SetOption("room_service_host", "no-such-host.invalid");
  Start(nullptr);
  ASSERT_TRUE(WaitForEventValue("conn", -1));
  EXPECT_TRUE(WaitForLog("check room_service_host"));
  ASSERT_TRUE(WaitForEventValue("link", Link(kRoom, kDown)));
  EXPECT_EQ(States(kRoom), std::vector<int>({kConnecting, kDown}));
}

// What the host is told about the links, fault by fault.
struct LinkCase {
  const char* name;
  bool refuse_handshake;
  // Makes the fault once both links have reported their first state.
  std::function<void(ScriptedRoomService&, FakeGateway&)> fault;
  std::vector<int> room;     // room-service states, in order
  std::vector<int> gateway;  // gateway states, in order
  // The gateway answers nothing, so that no session exists when the fault
  // comes (a link lost before its session is given up, not reconnected).
  bool no_session = false;
};

TEST_F(RequestFaultTest, LinkStateSequences) {
  const LinkCase kCases[] = {
      {"both links come up",
       false,
       nullptr,
       {kConnecting, kUp},
       {kConnecting, kUp}},
      {"the room service closes the connection",
       false,
       [](ScriptedRoomService& service, FakeGateway&) {
         service.CloseConnection(0);
       },
       {kConnecting, kUp, kReconnecting, kUp},
       {kConnecting, kUp}},
      {"the room service resets the connection and is gone",
       false,
       [](ScriptedRoomService& service, FakeGateway&) {
         service.StopListening();
         service.ResetConnection(0);
       },
       {kConnecting, kUp, kReconnecting},
       {kConnecting, kUp}},
      {"the gateway closes the WebSocket",
       false,
       [](ScriptedRoomService&, FakeGateway& gateway) {
         ASSERT_TRUE(gateway.WaitForConnections(1));
         ASSERT_TRUE(gateway.CloseConnection(1001));
       },
       {kConnecting, kUp},
       {kConnecting, kUp, kDown},
       /*no_session=*/true},
      {"the gateway closes the WebSocket once the session exists",
       false,
       [](ScriptedRoomService&, FakeGateway& gateway) {
         ASSERT_TRUE(WaitForSessionReady());
         ASSERT_TRUE(gateway.CloseConnection(1001));
         // The library comes back and claims its session.
         ASSERT_TRUE(gateway.WaitFor([](const std::vector<std::string>& t) {
           for (const std::string& text : t) {
             if (text.find("\"claim\"") != std::string::npos) return true;
           }
           return false;
         }));
       },
       {kConnecting, kUp},
       {kConnecting, kUp, kReconnecting, kUp}},
      {"the gateway refuses the handshake",
       true,
       nullptr,
       {kConnecting, kUp},
       {kConnecting, kDown}},
  };
  for (const LinkCase& row : kCases) {
    SCOPED_TRACE(row.name);
    ResetHost();
    ScriptedRoomService service;
    FakeGateway gateway;
    if (row.no_session) {
      gateway.set_responder(
          [](const std::string&) { return std::vector<std::string>(); });
    } else {
      gateway.set_responder(AudiobridgeResponder(false));
    }
    gateway.set_refuse_handshake(row.refuse_handshake);
    StartWith(service.port(), gateway.port());
    ASSERT_TRUE(WaitForEvents([](const std::vector<HostEvent>& events) {
      int room = 0, gw = 0;
      for (const HostEvent& e : events) {
        if (e.name != "link" || e.value % 10 == kConnecting) continue;
        (e.value / 10 == kRoom ? room : gw)++;
      }
      return room > 0 && gw > 0;
    }));
    if (row.fault) row.fault(service, gateway);
    const size_t expected = row.room.size() + row.gateway.size();
    WaitForEvents(
        [expected](const std::vector<HostEvent>& events) {
          size_t n = 0;
          for (const HostEvent& e : events) n += e.name == "link";
          return n >= expected;
        },
        milliseconds(5000));
    // Settled: nothing more is reported than the sequence.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(States(kRoom), row.room);
    EXPECT_EQ(States(kGateway), row.gateway);
    for (const HostEvent& e : EventsNamed("link")) {
      EXPECT_FALSE(e.text.empty()) << "a state without its reason";
    }
    ASSERT_TRUE(CloseWithin());
  }
}

// A service that accepts and closes at once: the link comes back at once,
// then backs off (0.1 s doubling, jittered by a fifth), so over 3 s it
// connects some 6-7 times, not thousands; and the heartbeat, every 200 ms,
// makes no attempts of its own meanwhile.
TEST_F(RequestFaultTest, ReconnectionBacksOffAgainstAServiceThatClosesAtOnce) {
  ClosingListener service;
  ASSERT_GT(service.port(), 0);
  FakeGateway gateway;
  gateway.set_responder(AudiobridgeResponder(false));
  StartWith(service.port(), gateway.port());
  std::this_thread::sleep_for(milliseconds(3000));
  const int accepted = service.accepted();
  EXPECT_GE(accepted, 5);
  EXPECT_LE(accepted, 9);
  // One connection callback per attempt, each a success.
  EXPECT_EQ(EventsNamed("conn").size(), static_cast<size_t>(accepted));
  ASSERT_TRUE(CloseWithin());
  // Closed: no attempt after Close.
  const int at_close = service.accepted();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(service.accepted(), at_close);
}

// A gateway that takes each reconnection, lets the session be claimed and
// drops the WebSocket again: the library comes back at once the first
// time, then backs off (0.1 s doubling, jittered by a fifth), so over 3 s
// it reconnects some 5-6 times, not hundreds; each loss is reported, and
// each claim as the link up again.
TEST_F(RequestFaultTest, GatewayReconnectionBacksOffAgainstAGatewayThatDrops) {
  ScriptedRoomService service;
  FakeGateway gateway;
  gateway.set_responder(AudiobridgeResponder(false));
  StartWith(service.port(), gateway.port());
  ASSERT_TRUE(WaitForSessionReady());
  const auto began = std::chrono::steady_clock::now();
  size_t closed = 0;
  while (std::chrono::steady_clock::now() - began < milliseconds(3000)) {
    if (gateway.connections() > closed) {
      // Dropped once the session is claimed again (the first: at once).
      if (closed == 0 || gateway.WaitFor(
                             [closed](const std::vector<std::string>& texts) {
                               size_t claims = 0;
                               for (const std::string& text : texts) {
                                 claims += text.find("\"claim\"") !=
                                           std::string::npos;
                               }
                               return claims >= closed;
                             },
                             milliseconds(100))) {
        gateway.CloseConnection(1001);
        ++closed;
      }
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  const size_t reconnections = gateway.connections() - 1;
  EXPECT_GE(reconnections, 4u);
  EXPECT_LE(reconnections, 8u);
  const std::vector<int> states = States(kGateway);
  ASSERT_GE(states.size(), 2u);
  // connecting, up, then (reconnecting, up) per claimed reconnection.
  EXPECT_EQ(states[0], kConnecting);
  for (size_t i = 1; i < states.size(); ++i) {
    EXPECT_EQ(states[i], i % 2 == 1 ? kUp : kReconnecting) << i;
  }
  ASSERT_TRUE(CloseWithin());
}

}  // namespace
}  // namespace fault
}  // namespace parley
