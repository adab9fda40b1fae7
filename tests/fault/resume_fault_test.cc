// The room link resumes the visit: the library between a test-owned TCP
// proxy and the real parley-roomd, with faults injected by the test (the
// proxy resets or black-holes the link, the service is killed and a new
// one started). The other members are plain room-service clients of the
// test. The gateway is the scripted fake, which never joins the bridge
// room, so no media runs: the room service alone decides these cases.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault/fault_host.h"
#include "tests/fault/fault_peers.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/roomd_process.h"
#include "tests/fixtures/tcp_proxy.h"

namespace parley {
namespace fault {
namespace {

using std::chrono::milliseconds;
using testing::CreateContent;
using testing::EnterContent;
using testing::FakeGateway;
using testing::RoomContent;
using testing::RoomdClient;
using testing::RoomdProcess;
using testing::RoomdProcessOptions;
using testing::TcpProxy;

constexpr char kKey[] = "resume-key";
constexpr char kRoom[] = "500001";

// The host events a room event becomes, in the form the recorder keeps.
const char* const kRoomEventNames[] = {
    "muted_by_admin",  "unmuted_by_admin", "muted_by_user", "unmuted_by_user",
    "change_settings", "kick_event",       "leave_event",   "new_admin",
    "mute_all",        "unmute_all",       "room_destroyed"};

bool IsRoomEvent(const HostEvent& event) {
  for (const char* name : kRoomEventNames) {
    if (event.name == name) return true;
  }
  return false;
}

// "name:text" of each room event from `from` on.
std::vector<std::string> RoomEventsSince(size_t from) {
  const std::vector<HostEvent> events = Events();
  std::vector<std::string> out;
  for (size_t i = from; i < events.size(); ++i) {
    if (IsRoomEvent(events[i])) {
      out.push_back(events[i].name + ":" + events[i].text);
    }
  }
  return out;
}

// The room-service link's states (0 connecting ... 3 down) from `from` on.
std::vector<HostEvent> RoomLinkSince(size_t from) {
  const std::vector<HostEvent> events = Events();
  std::vector<HostEvent> out;
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].name == "link" && events[i].value / 10 == 0) {
      out.push_back(events[i]);
    }
  }
  return out;
}

// Members of the room who are plain clients of the service. A thread
// heartbeats them, so that a short idle time-out of the service closes
// only the library's black-holed link; sends go through one lock.
class Members {
 public:
  ~Members() {
    running_ = false;
    if (heartbeat_.joinable()) heartbeat_.join();
  }
  bool Start(int port) {
    bob_ = std::make_unique<RoomdClient>();
    carol_ = std::make_unique<RoomdClient>();
    if (!bob_->Connect(port) || !carol_->Connect(port)) return false;
    Send(bob_.get(), 2100, CreateContent(kRoom, kKey, "before"));
    if (bob_->NextResult() != 2201) return false;
    Send(bob_.get(), 2101, EnterContent(kRoom, kKey, "bob"));
    if (bob_->NextResult() != 2202) return false;
    Send(carol_.get(), 2101, EnterContent(kRoom, kKey, "carol"));
    if (carol_->NextResult() != 2202) return false;
    heartbeat_ = std::thread([this] {
      while (running_) {
        Send(bob_.get(), 2119, Json::Value(Json::objectValue));
        Send(carol_.get(), 2119, Json::Value(Json::objectValue));
        std::this_thread::sleep_for(milliseconds(200));
      }
    });
    return true;
  }
  void Send(RoomdClient* client, int cmd, Json::Value content) {
    std::lock_guard<std::mutex> lock(mutex_);
    client->Send(cmd, std::move(content));
  }
  // Sends as bob (or carol) and waits until carol has the event, so that
  // the events of the two happen in this order.
  void AsBob(int cmd, Json::Value content, int carol_sees) {
    Send(bob_.get(), cmd, std::move(content));
    ExpectCarolSees(carol_sees);
  }
  void AsCarol(int cmd, int carol_sees) {
    Send(carol_.get(), cmd, RoomContent(kRoom, "carol"));
    ExpectCarolSees(carol_sees);
  }
  void ExpectCarolSees(int result) {
    for (;;) {
      std::optional<Json::Value> next = carol_->Next();
      ASSERT_TRUE(next) << "carol never saw " << result;
      if ((*next)["result"].asInt() == result) return;
    }
  }
  RoomdClient* bob() { return bob_.get(); }

 private:
  std::mutex mutex_;
  std::unique_ptr<RoomdClient> bob_;
  std::unique_ptr<RoomdClient> carol_;
  std::atomic<bool> running_{true};
  std::thread heartbeat_;
};

class ResumeFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InstallHost();
    RoomdProcess roomd;
    ASSERT_TRUE(roomd.Start()) << roomd.error();
    ASSERT_TRUE(RunFirstSession(roomd.port()));
  }

  void SetUp() override {
    ResetHost();
    gateway_.set_responder(AudiobridgeResponder(false));
  }

  void TearDown() override {
    EXPECT_TRUE(CloseWithin());
    if (HasFailure()) {
      PrintLibraryLog();
    }
  }

  // The library's session through `proxy`, in the room as alice.
  void EnterThroughProxy(TcpProxy* proxy, RoomdProcess* roomd) {
    peer_ports_ = {proxy->port(), gateway_.port()};
    SetSessionOptions(proxy->port(), gateway_.port());
    threads_before_ = ThreadCount();
    Start(nullptr);
    ASSERT_TRUE(WaitForEventValue("conn", 0));
    ASSERT_TRUE(WaitForSessionReady());
    EnterRoom("alice", kRoom, kKey, 0);
    ASSERT_TRUE(
        roomd->WaitForLog("uid alice entered room " + std::string(kRoom)));
  }

  FakeGateway gateway_;
  std::vector<int> peer_ports_;
  int threads_before_ = 0;
};

enum class Fault {
  // Reset after the room's events went into a link that no longer
  // delivered: the service took them for sent.
  kResetAfterSilentGap,
  // Reset, and the room's events sent while the service knows the member
  // is away (its grace period).
  kResetWhileAway,
  // Reset, and the service unreachable (connections refused) for a few
  // of the library's attempts while the room's events go on.
  kResetThenUnreachable,
  // Black-holed longer than the idle time-out and the grace period.
  kBlackHoleBeyondGrace,
  // parley-roomd killed, a new one started.
  kServiceRestarted,
};

struct ResumeCase {
  const char* name;
  Fault fault;
  bool resumed;
  const char* down_reason;  // for a visit that ends: part of the reason
};

class RoomLinkFaultTest : public ResumeFaultTest,
                          public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(RoomLinkFaultTest, HostIsToldAndTheVisitResumesOrEnds) {
  const ResumeCase& c = GetParam();
  RoomdProcessOptions options;
  options.grace_s = 30;
  if (c.fault == Fault::kBlackHoleBeyondGrace) {
    options.idle_timeout_s = 1;
    options.grace_s = 0.5;
  }
  auto roomd = std::make_unique<RoomdProcess>();
  ASSERT_TRUE(roomd->Start(options)) << roomd->error();
  TcpProxy proxy(roomd->port());
  ASSERT_GT(proxy.port(), 0);
  Members members;
  ASSERT_TRUE(members.Start(roomd->port()));
  EnterThroughProxy(&proxy, roomd.get());

  // One event alice has seen: what comes again must start after it.
  members.AsBob(2107, RoomContent(kRoom, "carol"), 2219);
  ASSERT_TRUE(WaitForEvent("muted_by_admin"));
  const size_t marker = Events().size();
  gateway_.ClearTexts();

  // Events of the others during the gap, in this order.
  auto gap_events = [&members] {
    members.AsBob(2108, RoomContent(kRoom, "carol"), 2220);
    members.AsCarol(2110, 2218);
    members.AsCarol(2109, 2217);
    members.AsBob(2118, CreateContent(kRoom, kKey, "after the gap"), 2229);
  };
  std::unique_ptr<RoomdProcess> second;
  switch (c.fault) {
    case Fault::kResetAfterSilentGap:
      proxy.BlackHole();
      gap_events();
      proxy.Cut();
      proxy.Restore();
      break;
    case Fault::kResetWhileAway:
      proxy.BlackHole();
      proxy.Cut();
      ASSERT_TRUE(roomd->WaitForLog("uid alice of room " + std::string(kRoom) +
                                    " lost its connection"));
      gap_events();
      proxy.Restore();
      break;
    case Fault::kResetThenUnreachable:
      proxy.Refuse();
      proxy.Cut();
      gap_events();
      // Two refused attempts: the back-off is under way.
      ASSERT_TRUE(WaitForEventValue("conn", -1));
      ASSERT_TRUE(WaitForEvents([](const std::vector<HostEvent>& e) {
        size_t failed = 0;
        for (const HostEvent& event : e) {
          failed += event.name == "conn" && event.value == -1;
        }
        return failed >= 2;
      }));
      proxy.Restore();
      break;
    case Fault::kBlackHoleBeyondGrace:
      proxy.BlackHole();
      ASSERT_TRUE(roomd->WaitForLog("grace period of uid alice in room " +
                                    std::string(kRoom) + " is over"));
      proxy.Restore();
      break;
    case Fault::kServiceRestarted: {
      ASSERT_EQ(0, kill(roomd->pid(), SIGKILL));
      roomd->Stop();
      ASSERT_TRUE(WaitForEvents([marker](const std::vector<HostEvent>& e) {
        for (size_t i = marker; i < e.size(); ++i) {
          if (e[i].name == "link" && e[i].value == 2) return true;
        }
        return false;
      }));
      second = std::make_unique<RoomdProcess>();
      ASSERT_TRUE(second->Start()) << second->error();
      proxy.SetUpstreamPort(second->port());
      break;
    }
  }

  if (c.resumed) {
    // Every gap event once, in order, then a later one on the new link.
    ASSERT_TRUE(WaitForEvent("change_settings"));
    members.AsBob(2107, RoomContent(kRoom, "carol"), 2219);
    ASSERT_TRUE(WaitForEvent("muted_by_admin", 2));
    // Anything sent twice would be delivered by now.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(RoomEventsSince(marker),
              (std::vector<std::string>{
                  "unmuted_by_admin:carol", "unmuted_by_user:carol",
                  "muted_by_user:carol", "change_settings:after the gap",
                  "muted_by_admin:carol"}));
    const std::vector<HostEvent> link = RoomLinkSince(marker);
    ASSERT_GE(link.size(), 2u);
    EXPECT_EQ(link.front().value, PARLEY_LINK_STATE_RECONNECTING);
    EXPECT_EQ(link.back().value, PARLEY_LINK_STATE_UP);
    for (const HostEvent& e : link) {
      EXPECT_NE(e.value, PARLEY_LINK_STATE_DOWN) << e.text;
    }
    EXPECT_TRUE(EventsNamed("leave_room").empty());
    EXPECT_TRUE(WaitForLog("room visit resumed"));
    return;
  }

  // The visit ends: the host is told why, then the visit is over.
  ASSERT_TRUE(WaitForEvent("leave_room"));
  const std::vector<HostEvent> link = RoomLinkSince(marker);
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(link.back().value, PARLEY_LINK_STATE_DOWN);
  EXPECT_NE(link.back().text.find(c.down_reason), std::string::npos)
      << link.back().text;
  EXPECT_TRUE(RoomEventsSince(marker).empty());
  const std::vector<HostEvent> events = Events();
  size_t down_at = 0, left_at = 0;
  for (size_t i = marker; i < events.size(); ++i) {
    if (events[i].name == "link" && events[i].value == PARLEY_LINK_STATE_DOWN) {
      down_at = i;
    }
    if (events[i].name == "leave_room") left_at = i;
  }
  EXPECT_LT(down_at, left_at) << "told why before the visit's end";
  // Off the bridge, and the session winds down: Close returns, and
  // nothing of it is left.
  EXPECT_TRUE(gateway_.WaitFor([](const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      if (text.find("\"leave\"") != std::string::npos) return true;
    }
    return false;
  })) << "the bridge was not left";
  ASSERT_TRUE(CloseWithin());
  EXPECT_TRUE(WaitForSessionGone(threads_before_, peer_ports_))
      << DescribeLibrarySockets(peer_ports_);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RoomLinkFaultTest,
    ::testing::Values(
        ResumeCase{"ResetAfterSilentGap", Fault::kResetAfterSilentGap, true,
                   ""},
        ResumeCase{"ResetWhileAway", Fault::kResetWhileAway, true, ""},
        ResumeCase{"ResetThenUnreachable", Fault::kResetThenUnreachable, true,
                   ""},
        ResumeCase{"BlackHoleBeyondGrace", Fault::kBlackHoleBeyondGrace, false,
                   "lost this member"},
        ResumeCase{"ServiceRestarted", Fault::kServiceRestarted, false,
                   "lost the room"}),
    [](const auto& info) { return std::string(info.param.name); });

// The attack: while the administrator's link is down, a stranger
// who knows the room id and its uid tries to speak as it, change the key
// and kick a member. Everything is refused and nobody hears of it; the
// administrator's library then resumes and still holds the role.
TEST_F(ResumeFaultTest, StrangerCannotTakeOverTheAdministratorInItsGrace) {
  RoomdProcessOptions options;
  options.grace_s = 30;
  RoomdProcess roomd;
  ASSERT_TRUE(roomd.Start(options)) << roomd.error();
  TcpProxy proxy(roomd.port());
  peer_ports_ = {proxy.port(), gateway_.port()};
  SetSessionOptions(proxy.port(), gateway_.port());
  Start(nullptr);
  ASSERT_TRUE(WaitForEventValue("conn", 0));
  ASSERT_TRUE(WaitForSessionReady());
  RoomSettings settings = MakeRoomSettings("mine", kKey);
  CreateRoom("alice", 0, &settings);
  ASSERT_TRUE(WaitForEvent("create_room"));
  const std::string room = EventsNamed("create_room").front().text;
  ASSERT_TRUE(roomd.WaitForLog("uid alice entered room " + room));
  RoomdClient bob;
  ASSERT_TRUE(bob.Connect(roomd.port()));
  bob.Send(2101, EnterContent(room, kKey, "bob"));
  ASSERT_EQ(bob.NextResult(), 2202);

  proxy.BlackHole();
  proxy.Cut();
  ASSERT_TRUE(
      roomd.WaitForLog("uid alice of room " + room + " lost its connection"));

  struct Attempt {
    const char* name;
    int cmd;
    Json::Value content;
    int answer;
    const char* reason;
  };
  const Attempt attempts[] = {
      {"speak as the administrator", 2110, RoomContent(room, "alice"), 2230,
       "not_own_uid"},
      {"change the key", 2118, CreateContent(room, "stolen", "theirs"), 2230,
       "not_member"},
      {"kick bob", 2106, RoomContent(room, "bob"), 2230, "not_member"},
      {"enter as the administrator without the key", 2101,
       EnterContent(room, "guess", "alice"), 2204, ""},
  };
  RoomdClient stranger;
  ASSERT_TRUE(stranger.Connect(roomd.port()));
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.name);
    stranger.Send(a.cmd, a.content);
    std::optional<Json::Value> answer = stranger.Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"].asInt(), a.answer);
    if (a.answer == 2230) {
      EXPECT_EQ((*answer)["data"]["reason"].asString(), a.reason);
    }
  }
  EXPECT_TRUE(bob.NothingPending()) << "the room heard the stranger";

  proxy.Restore();
  ASSERT_TRUE(roomd.WaitForLog("uid alice of room " + room + " resumed"));
  // Still the administrator, with the key it set.
  RoomSettings renamed = MakeRoomSettings("still mine", kKey);
  ChangeRoomSettings(&renamed);
  EXPECT_TRUE(WaitForEvent("change_room_settings"));
  std::optional<Json::Value> event = bob.Next();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["result"].asInt(), 2229);
  EXPECT_EQ((*event)["data"]["room_theme"].asString(), "still mine");
  RoomdClient late;
  ASSERT_TRUE(late.Connect(roomd.port()));
  late.Send(2101, EnterContent(room, kKey, "carol"));
  EXPECT_EQ(late.NextResult(), 2202);
  EXPECT_TRUE(EventsNamed("leave_room").empty());
  EXPECT_TRUE(EventsNamed("kick_event").empty());
}

}  // namespace
}  // namespace fault
}  // namespace parley
