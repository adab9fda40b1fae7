// The library follows the room's gateway: through the C interface, against
// the scripted room service and two scripted gateways. An entry answer that
// names another gateway moves the session there (a new session, no claim,
// the old one destroyed) before the join; one that names none, the same
// one or something that is no gateway URL leaves it where it is; a move
// event during a visit joins the room again on the named gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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

constexpr int kGateway = PARLEY_LINK_GATEWAY;

// The "janus" kinds (and audiobridge requests, as "message:join") a gateway
// received, in order.
std::vector<std::string> Kinds(const FakeGateway& gateway) {
  std::vector<std::string> kinds;
  for (const std::string& text : gateway.texts()) {
    Json::Value request;
    Json::Reader().parse(text, request);
    std::string kind = request["janus"].asString();
    if (kind == "keepalive") continue;
    if (kind == "message") kind += ":" + request["body"]["request"].asString();
    kinds.push_back(kind);
  }
  return kinds;
}

bool Received(const FakeGateway& gateway, const std::string& kind) {
  for (const std::string& k : Kinds(gateway)) {
    if (k == kind) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& kinds) {
  std::string text;
  for (const std::string& k : kinds) text += " " + k;
  return text;
}

class GatewaySwitchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstallHost(); }

  void SetUp() override { Fresh(); }

  // New peers and a clean record for each case of a table.
  void Fresh() {
    ResetHost();
    service_ = std::make_unique<ScriptedRoomService>();
    configured_ = std::make_unique<FakeGateway>();
    other_ = std::make_unique<FakeGateway>();
    configured_->set_responder(AudiobridgeResponder(true));
    other_->set_responder(AudiobridgeResponder(true));
  }

  void TearDown() override {
    EXPECT_TRUE(CloseWithin());
    if (HasFailure()) {
      for (const std::string& line : LogLines()) {
        std::fprintf(stderr, "library: %s\n", line.c_str());
      }
      for (const char* name : {"configured", "other"}) {
        const FakeGateway& g = *name == 'c' ? *configured_ : *other_;
        std::fprintf(stderr, "%s gateway got:%s\n", name,
                     Joined(Kinds(g)).c_str());
      }
    }
  }

  // Starts a session on `configured_` whose entry answer carries `data`.
  void StartAndEnter(const Json::Value& data) {
    ScriptedRoomService* service = service_.get();
    service->set_frame_handler(
        [service, data](const ScriptedRoomService::Frame& f) {
          if (f.cmd == 2101) {
            service->SendContent(AnswerContent(2202, data), f.connection);
          }
        });
    SetSessionOptions(service->port(), configured_->port());
    SetOption("gateway_timeout_ms", "1500");
    Start(nullptr);
    ASSERT_TRUE(WaitForEventValue("conn", 0));
    ASSERT_TRUE(WaitForSessionReady());
    EnterRoom("bob", "123456", "key1", false);
    ASSERT_TRUE(WaitForEvent("enter_room"));
  }

  // The gateway link states reported, in order.
  static std::vector<int> GatewayStates() {
    std::vector<int> states;
    for (const HostEvent& e : EventsNamed("link")) {
      if (e.value / 10 == kGateway) states.push_back(e.value % 10);
    }
    return states;
  }

  std::unique_ptr<ScriptedRoomService> service_;
  std::unique_ptr<FakeGateway> configured_;
  std::unique_ptr<FakeGateway> other_;
};

TEST_F(GatewaySwitchTest, EntryAnswerDecidesWhichGatewayTheJoinGoesTo) {
  struct Case {
    const char* name;
    // The "gateway" member: null for none; "@other"/"@configured" for the
    // URL of that gateway.
    Json::Value gateway;
    bool moves;
  };
  const Case cases[] = {
      {"no member", Json::Value(), false},
      {"the configured gateway", "@configured", false},
      {"another gateway", "@other", true},
      {"not a WebSocket URL", "http://127.0.0.1:1", false},
      {"a control byte", std::string("ws://127.0.0.1:1\n"), false},
      {"not a text", 8188, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Json::Value data = EntryAnswerData("alice");
    if (c.gateway == "@other") {
      data["gateway"] = other_->url();
    } else if (c.gateway == "@configured") {
      data["gateway"] = configured_->url();
    } else if (!c.gateway.isNull()) {
      data["gateway"] = c.gateway;
    }
    StartAndEnter(data);
    const std::vector<HostEvent> entered = EventsNamed("enter_room");
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ(entered[0].value, 0);
    FakeGateway& joined_at = c.moves ? *other_ : *configured_;
    FakeGateway& left_alone = c.moves ? *configured_ : *other_;
    EXPECT_TRUE(Received(joined_at, "message:join"))
        << Joined(Kinds(joined_at));
    EXPECT_FALSE(Received(left_alone, "message:join"));
    if (c.moves) {
      // A new session there, never a claim of the old one; the old one is
      // ended on the gateway it was on.
      const std::vector<std::string> kinds = Kinds(*other_);
      ASSERT_GE(kinds.size(), 3u) << Joined(kinds);
      EXPECT_EQ(kinds[0], "create") << Joined(kinds);
      EXPECT_EQ(kinds[1], "attach") << Joined(kinds);
      EXPECT_FALSE(Received(*other_, "claim"));
      EXPECT_TRUE(configured_->WaitFor([](const std::vector<std::string>& t) {
        for (const std::string& text : t) {
          if (text.find("\"destroy\"") != std::string::npos) return true;
        }
        return false;
      }));
      EXPECT_EQ(GatewayStates(),
                (std::vector<int>{
                    PARLEY_LINK_STATE_CONNECTING, PARLEY_LINK_STATE_UP,
                    PARLEY_LINK_STATE_RECONNECTING, PARLEY_LINK_STATE_UP}));
    } else {
      EXPECT_EQ(other_->connections(), 0u);
      EXPECT_EQ(GatewayStates(), (std::vector<int>{PARLEY_LINK_STATE_CONNECTING,
                                                   PARLEY_LINK_STATE_UP}));
    }
    ASSERT_TRUE(CloseWithin());
  }
}

TEST_F(GatewaySwitchTest, AMoveDuringTheVisitJoinsTheRoomAgainThere) {
  struct Case {
    const char* name;
    std::string admin;
    // What the new gateway is asked for the room, in order.
    std::vector<std::string> bridge_requests;
  };
  // The administrator makes the bridge room at once; a member joins and
  // makes it only when the gateway says it is missing (it is not, here).
  const Case cases[] = {
      {"as a member", "alice", {"message:join"}},
      {"as the administrator", "bob", {"message:create", "message:join"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    StartAndEnter(EntryAnswerData(c.admin));
    ASSERT_EQ(EventsNamed("enter_room").size(), 1u);
    ASSERT_EQ(EventsNamed("enter_room")[0].value, 0);
    ASSERT_TRUE(configured_->WaitFor([](const std::vector<std::string>& t) {
      for (const std::string& text : t) {
        if (text.find("\"join\"") != std::string::npos) return true;
      }
      return false;
    }));

    Json::Value moved(Json::objectValue);
    moved["gateway"] = other_->url();
    ASSERT_TRUE(service_->SendContent(AnswerContent(2232, moved)));
    ASSERT_TRUE(other_->WaitFor([](const std::vector<std::string>& t) {
      for (const std::string& text : t) {
        if (text.find("\"join\"") != std::string::npos) return true;
      }
      return false;
    }));
    std::vector<std::string> requests;
    for (const std::string& k : Kinds(*other_)) {
      if (k.rfind("message:", 0) == 0 && k != "message:listparticipants") {
        requests.push_back(k);
      }
    }
    const std::vector<std::string> kinds = Kinds(*other_);
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], "create") << Joined(kinds);
    EXPECT_EQ(kinds[1], "attach") << Joined(kinds);
    EXPECT_EQ(requests, c.bridge_requests) << Joined(kinds);
    // Reconnecting, then up on the room's gateway; the entry is not
    // reported again.
    ASSERT_TRUE(WaitForEvents([](const std::vector<HostEvent>& events) {
      int ups = 0;
      for (const HostEvent& e : events) {
        ups += e.name == "link" && e.value == kGateway * 10 + 1;
      }
      return ups >= 2;
    }));
    EXPECT_EQ(GatewayStates(),
              (std::vector<int>{
                  PARLEY_LINK_STATE_CONNECTING, PARLEY_LINK_STATE_UP,
                  PARLEY_LINK_STATE_RECONNECTING, PARLEY_LINK_STATE_UP}));
    EXPECT_EQ(EventsNamed("enter_room").size(), 1u);
    bool named = false;
    for (const HostEvent& e : EventsNamed("link")) {
      named = named || e.text.find(other_->url()) != std::string::npos;
    }
    EXPECT_TRUE(named) << "no link state names " << other_->url();

    // The same gateway named again (a resume's answer, say): nothing moves.
    ASSERT_TRUE(service_->SendContent(AnswerContent(2232, moved)));
    ASSERT_TRUE(service_->SendContent(AnswerContent(2231, moved)));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(other_->connections(), 1u);
    const std::vector<std::string> after = Kinds(*other_);
    EXPECT_EQ(std::count(after.begin(), after.end(), "create"), 1)
        << Joined(after);
    ASSERT_TRUE(CloseWithin());
  }
}

}  // namespace
}  // namespace fault
}  // namespace parley
