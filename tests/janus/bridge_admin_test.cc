// parley-roomd administering the real Janus audiobridge (--bridge), with
// the gateway locked as configure-janus --admin-key-file locks it: raw
// WebSocket clients on the gateway, with or without the shared room secret
// of the library's own administration, administer nothing, while the
// administrator's requests through the room service take effect there.
// Room-service clients are raw frame clients; bridge participants are raw
// Janus clients joined without media (mutes, kicks and destroys act on
// them all the same). Runs in its own network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/roomd_process.h"
#include "tests/media/janus_test_client.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kAdminKey[] = "bridge-admin-key-for-tests";
// The room secret the library uses in its own administration.
constexpr char kSharedSecret[] = "brg7391";
constexpr milliseconds kReplyTimeout{5000};
// Long enough for the service's once-a-second comparison with the bridge.
constexpr milliseconds kMuteTimeout{4000};

// The audiobridge's answer to a synchronous request: its plugin data, or
// the gateway's error object.
Json::Value Ask(JanusTestClient& client, const Json::Value& body) {
  const std::string transaction = client.SendMessage(body);
  Json::Value reply;
  if (!client.WaitFor(
          [&](const Json::Value& m) {
            return m["transaction"].asString() == transaction &&
                   (m["janus"] == "success" || m["janus"] == "error");
          },
          kReplyTimeout, &reply)) {
    return Json::Value("no reply");
  }
  if (reply["janus"] == "error") return reply["error"];
  return reply["plugindata"]["data"];
}

bool Refused(const Json::Value& data) {
  return data.isObject() && (data.isMember("error_code") ||
                             data.isMember("code") || data.isMember("error"));
}

// A raw participant of a bridge room (no media).
struct Participant {
  JanusTestClient client;

  // True when joined; `error` gets the audiobridge's error code otherwise.
  bool Join(const std::string& url, const std::string& room,
            const std::string& pin, const std::string& id,
            int64_t* error = nullptr) {
    if (!client.Connect(url, kReplyTimeout) ||
        !client.CreateSessionAndAttach(kReplyTimeout)) {
      return false;
    }
    Json::Value body;
    body["request"] = "join";
    body["room"] = room;
    body["pin"] = pin;
    body["id"] = id;
    body["display"] = id;
    const std::string transaction = client.SendMessage(body);
    Json::Value event;
    if (!client.WaitForReply(transaction, "event", kReplyTimeout, &event)) {
      return false;
    }
    const Json::Value& data = event["plugindata"]["data"];
    if (error != nullptr) *error = data["error_code"].asInt64();
    return data["audiobridge"] == "joined";
  }

  // Waits for an event of the bridge room whose data `match` accepts.
  bool WaitForEvent(const std::function<bool(const Json::Value&)>& match,
                    milliseconds timeout) {
    Json::Value message;
    return client.WaitFor(
        [&](const Json::Value& m) {
          return m["janus"] == "event" && match(m["plugindata"]["data"]);
        },
        timeout, &message);
  }

  // Waits until the bridge tells this participant that `id` is (un)muted.
  bool WaitForMuted(const std::string& id, bool muted, milliseconds timeout) {
    return WaitForEvent(
        [&](const Json::Value& data) {
          for (const Json::Value& p : data["participants"]) {
            if (p["id"] == id && p["muted"].asBool() == muted) return true;
          }
          return false;
        },
        timeout);
  }
};

class BridgeAdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    janus_ = new JanusProcess();
    JanusOptions options;
    options.admin_key = kAdminKey;
    if (!janus_->Start(options)) {
      FAIL() << "janus did not start: " << janus_->error();
    }
    key_file_ = janus_->config_dir() + "/admin.key";
    std::ofstream(key_file_) << kAdminKey << "\n";
    roomd_ = new RoomdProcess();
    RoomdProcessOptions roomd_options;
    roomd_options.grace_s = 0;
    roomd_options.extra_args = {"--bridge", janus_->url(),
                                "--bridge-admin-key-file", key_file_};
    if (!roomd_->Start(roomd_options)) {
      FAIL() << "parley-roomd did not start: " << roomd_->error();
    }
    ASSERT_TRUE(roomd_->WaitForLog("connected to the audio bridge at"));
  }
  static void TearDownTestSuite() {
    delete roomd_;
    roomd_ = nullptr;
    delete janus_;
    janus_ = nullptr;
  }
  void SetUp() override {
    if (janus_ == nullptr || !janus_->running() || roomd_ == nullptr ||
        !roomd_->running()) {
      GTEST_SKIP() << "no gateway or room service";
    }
  }
  void TearDown() override {
    if (HasFailure() && roomd_ != nullptr) {
      std::cerr << "--- parley-roomd log ---\n" << roomd_->Log();
    }
  }

  // `admin` creates and enters room `room` with `key` as `uid`; both
  // answers say the service administers the bridge.
  static void MakeRoom(RoomdClient* admin, const std::string& room,
                       const std::string& key, const std::string& uid) {
    ASSERT_TRUE(admin->Connect(roomd_->port()));
    ASSERT_TRUE(admin->Send(2100, CreateContent(room, key)));
    auto created = admin->Next();
    ASSERT_TRUE(created.has_value());
    ASSERT_EQ((*created)["result"].asInt(), 2201) << *created;
    EXPECT_TRUE((*created)["data"]["bridge_managed"].asBool());
    Enter(admin, room, key, uid);
  }
  static void Enter(RoomdClient* member, const std::string& room,
                    const std::string& key, const std::string& uid) {
    if (member->fd() < 0) {
      ASSERT_TRUE(member->Connect(roomd_->port()));
    }
    ASSERT_TRUE(member->Send(2101, EnterContent(room, key, uid)));
    auto entered = member->Next();
    ASSERT_TRUE(entered.has_value());
    ASSERT_EQ((*entered)["result"].asInt(), 2202) << *entered;
    EXPECT_TRUE((*entered)["data"]["bridge_managed"].asBool());
  }
  // Skips the events up to the first of `result`.
  static bool Expect(RoomdClient* client, int result) {
    for (int i = 0; i < 20; ++i) {
      const int got = client->NextResult();
      if (got == result) return true;
      if (got < 0) return false;
    }
    return false;
  }

  static JanusProcess* janus_;
  static RoomdProcess* roomd_;
  static std::string key_file_;
};

JanusProcess* BridgeAdminTest::janus_ = nullptr;
RoomdProcess* BridgeAdminTest::roomd_ = nullptr;
std::string BridgeAdminTest::key_file_;

// Every administrative request of the audiobridge, from a client of the
// gateway that is no administrator, with no secret and with the shared one:
// each is refused and none shows at the participant it aims at; then the
// administrator's own requests, through the room service, do show there.
TEST_F(BridgeAdminTest, RawGatewayClientAdministersNothing) {
  RoomdClient boss, alice_link;
  MakeRoom(&boss, "authz", "k-authz", "boss");
  Enter(&alice_link, "authz", "k-authz", "alice");
  Participant alice;
  ASSERT_TRUE(alice.Join(janus_->url(), "authz", "k-authz", "alice"));

  JanusTestClient attacker;
  ASSERT_TRUE(attacker.Connect(janus_->url(), kReplyTimeout));
  ASSERT_TRUE(attacker.CreateSessionAndAttach(kReplyTimeout));
  const int sink_port = FreeTcpPort();

  struct Case {
    const char* name;
    Json::Value body;
  };
  auto body = [](const char* request) {
    Json::Value b;
    b["request"] = request;
    b["room"] = "authz";
    return b;
  };
  std::vector<Case> cases;
  {
    Json::Value b = body("create");
    b["room"] = "rogue";
    cases.push_back({"create another room", b});
    cases.push_back({"create the room again", body("create")});
    b = body("kick");
    b["id"] = "alice";
    cases.push_back({"kick", b});
    b = body("mute");
    b["id"] = "alice";
    cases.push_back({"mute", b});
    b = body("unmute");
    b["id"] = "alice";
    cases.push_back({"unmute", b});
    cases.push_back({"mute_room", body("mute_room")});
    cases.push_back({"unmute_room", body("unmute_room")});
    cases.push_back({"kick_all", body("kick_all")});
    b = body("edit");
    b["new_pin"] = "";
    b["new_is_private"] = false;
    cases.push_back({"edit", b});
    b = body("rtp_forward");
    b["host"] = "127.0.0.1";
    b["port"] = sink_port;
    cases.push_back({"rtp_forward", b});
    cases.push_back({"destroy", body("destroy")});
  }
  for (const char* secret : {"", kSharedSecret}) {
    for (const Case& c : cases) {
      Json::Value request = c.body;
      if (*secret != '\0') request["secret"] = secret;
      const Json::Value reply = Ask(attacker, request);
      EXPECT_TRUE(Refused(reply))
          << c.name << (*secret ? " with the shared secret" : "") << ": "
          << reply;
    }
  }
  // "list" answers, without the private room. ("listparticipants" is left
  // out of the table: the audiobridge answers it for any room whose id the
  // asker knows, private or not, and has no setting that locks it.)
  const Json::Value list = Ask(attacker, body("list"));
  ASSERT_TRUE(list["list"].isArray()) << list;
  for (const Json::Value& room : list["list"]) {
    EXPECT_NE(room["room"].asString(), "authz") << list;
    EXPECT_NE(room["room"].asString(), "rogue") << list;
  }

  // Nothing reached alice: no mute, no kick, no end of the room, and the
  // room keeps its pin.
  EXPECT_FALSE(alice.WaitForEvent(
      [](const Json::Value& data) {
        return data.isMember("kicked") || data["audiobridge"] == "destroyed" ||
               data["participants"].isArray();
      },
      milliseconds(500)));
  int64_t error = 0;
  Participant wrong_pin;
  EXPECT_FALSE(
      wrong_pin.Join(janus_->url(), "authz", "not-the-key", "mallory", &error));
  EXPECT_NE(error, 0);
  Participant carol;
  ASSERT_TRUE(carol.Join(janus_->url(), "authz", "k-authz", "carol"));

  // The administrator's requests take effect on the bridge.
  ASSERT_TRUE(boss.Send(2107, RoomContent("authz", "alice")));
  EXPECT_TRUE(alice.WaitForMuted("alice", true, kMuteTimeout));
  ASSERT_TRUE(boss.Send(2108, RoomContent("authz", "alice")));
  EXPECT_TRUE(alice.WaitForMuted("alice", false, kMuteTimeout));
  ASSERT_TRUE(boss.Send(2106, RoomContent("authz", "alice")));
  EXPECT_TRUE(carol.WaitForEvent(
      [](const Json::Value& data) {
        return data["kicked"] == "alice" || data["leaving"] == "alice";
      },
      kMuteTimeout));
  ASSERT_TRUE(boss.Send(2103, RoomContent("authz")));
  EXPECT_TRUE(carol.WaitForEvent(
      [](const Json::Value& data) {
        return data["audiobridge"] == "destroyed";
      },
      kMuteTimeout));
}

// Mute-all through the room service mutes every bridge participant but the
// administrator, members or not, including those that join (or rejoin)
// after it; unmute-all undoes it; the bridge room ends with the room.
TEST_F(BridgeAdminTest, MuteAllHoldsOnTheBridgeForEveryParticipant) {
  RoomdClient boss, alice_link, dave_link;
  MakeRoom(&boss, "muteall", "k-mute", "boss");
  Enter(&alice_link, "muteall", "k-mute", "alice");
  Participant boss_audio, alice, browser;
  ASSERT_TRUE(boss_audio.Join(janus_->url(), "muteall", "k-mute", "boss"));
  ASSERT_TRUE(alice.Join(janus_->url(), "muteall", "k-mute", "alice"));
  // A participant of the bridge alone (a browser page, say).
  ASSERT_TRUE(browser.Join(janus_->url(), "muteall", "k-mute", "browser"));

  ASSERT_TRUE(boss.Send(2111, RoomContent("muteall")));
  EXPECT_TRUE(boss_audio.WaitForMuted("alice", true, kMuteTimeout));
  EXPECT_TRUE(boss_audio.WaitForMuted("browser", true, kMuteTimeout));
  // A member's own speak request stays refused.
  ASSERT_TRUE(alice_link.Send(2110, RoomContent("muteall", "alice")));
  ASSERT_TRUE(Expect(&alice_link, 2230));

  // A member that enters during mute-all, and a participant that leaves
  // the bridge and joins it again, are muted there too.
  Enter(&dave_link, "muteall", "k-mute", "dave");
  Participant dave;
  ASSERT_TRUE(dave.Join(janus_->url(), "muteall", "k-mute", "dave"));
  EXPECT_TRUE(boss_audio.WaitForMuted("dave", true, kMuteTimeout));
  {
    // Left before the same id joins again: the bridge refuses an id that
    // is still in the room, and it handles the two sessions' requests in
    // no fixed order.
    Json::Value leave;
    leave["request"] = "leave";
    const std::string transaction = alice.client.SendMessage(leave);
    Json::Value left;
    ASSERT_TRUE(
        alice.client.WaitForReply(transaction, "event", kReplyTimeout, &left));
    ASSERT_EQ(left["plugindata"]["data"]["audiobridge"], "left") << left;
  }
  Participant alice_again;
  ASSERT_TRUE(alice_again.Join(janus_->url(), "muteall", "k-mute", "alice"));
  EXPECT_TRUE(boss_audio.WaitForMuted("alice", true, kMuteTimeout));
  // The administrator was never muted.
  EXPECT_FALSE(alice_again.WaitForMuted("boss", true, milliseconds(300)));

  ASSERT_TRUE(boss.Send(2112, RoomContent("muteall")));
  EXPECT_TRUE(boss_audio.WaitForMuted("browser", false, kMuteTimeout));
  EXPECT_TRUE(boss_audio.WaitForMuted("dave", false, kMuteTimeout));

  // Every member's link goes (no grace period here): the room and its
  // bridge room end.
  for (RoomdClient* link : {&alice_link, &dave_link, &boss}) link->Close();
  EXPECT_TRUE(browser.WaitForEvent(
      [](const Json::Value& data) {
        return data["audiobridge"] == "destroyed";
      },
      seconds(10)));
}

// A key change moves the bridge pin with it: members who enter afterwards
// join with the new key, the old one no longer opens the bridge room.
TEST_F(BridgeAdminTest, KeyChangeMovesTheBridgePin) {
  RoomdClient boss;
  MakeRoom(&boss, "rekey", "old-key", "boss");
  Json::Value settings = RoomContent("rekey");
  settings["room_theme"] = "theme";
  settings["room_key"] = "new-key";
  settings["allow_join_in_meeting"] = true;
  ASSERT_TRUE(boss.Send(2118, settings));
  ASSERT_TRUE(Expect(&boss, 2214));
  Participant with_new, with_old;
  int64_t error = 0;
  EXPECT_TRUE(with_new.Join(janus_->url(), "rekey", "new-key", "carol"));
  EXPECT_FALSE(with_old.Join(janus_->url(), "rekey", "old-key", "dan", &error));
  EXPECT_NE(error, 0);
}

// A creation the bridge does not take is refused with bridge_failed, and
// the room is not made: the gateway cannot be reached, takes the connection
// but never answers, or holds a room of that id already (made by someone
// holding the admin key).
TEST_F(BridgeAdminTest, CreationTheBridgeRefusesIsRefused) {
  JanusTestClient owner;
  ASSERT_TRUE(owner.Connect(janus_->url(), kReplyTimeout));
  ASSERT_TRUE(owner.CreateSessionAndAttach(kReplyTimeout));
  Json::Value create;
  create["request"] = "create";
  create["room"] = "taken";
  create["admin_key"] = kAdminKey;
  ASSERT_FALSE(Refused(Ask(owner, create)));

  RoomdProcess unreachable;
  RoomdProcessOptions options;
  options.extra_args = {"--bridge",
                        "ws://127.0.0.1:" + std::to_string(FreeTcpPort())};
  ASSERT_TRUE(unreachable.Start(options)) << unreachable.error();
  // A gateway that takes the connection and never answers: the kernel
  // completes the handshake of a listening socket nobody accepts on.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  RoomdProcess silent;
  options.extra_args = {
      "--bridge", "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
  ASSERT_TRUE(silent.Start(options)) << silent.error();

  struct Case {
    const char* name;
    RoomdProcess* service;
    const char* room;
  } cases[] = {{"gateway unreachable", &unreachable, "nobridge"},
               {"gateway silent", &silent, "silent"},
               {"room id taken on the bridge", roomd_, "taken"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoomdClient creator;
    ASSERT_TRUE(creator.Connect(c.service->port()));
    ASSERT_TRUE(creator.Send(2100, CreateContent(c.room, "k")));
    auto answer = creator.Next(seconds(15));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["result"].asInt(), 2230) << *answer;
    EXPECT_EQ((*answer)["data"]["request"].asInt(), 2100);
    EXPECT_EQ((*answer)["data"]["reason"].asString(), "bridge_failed");
    ASSERT_TRUE(creator.Send(2101, EnterContent(c.room, "k", "u")));
    EXPECT_EQ(creator.NextResult(), 2203);
  }
  close(listener);
}

// A gateway that ends the service's session (its keepalive comes every
// 25 s, the gateway here waits 1 s) gets a new one, and the service keeps
// creating rooms.
TEST(BridgeAdminSessionTest, SessionEndedByTheGatewayIsMadeAgain) {
  JanusProcess janus;
  JanusOptions options;
  options.admin_key = kAdminKey;
  options.session_timeout_s = 1;
  ASSERT_TRUE(janus.Start(options)) << janus.error();
  const std::string key_file = janus.config_dir() + "/admin.key";
  std::ofstream(key_file) << kAdminKey << "\n";
  RoomdProcess roomd;
  RoomdProcessOptions roomd_options;
  roomd_options.extra_args = {"--bridge", janus.url(),
                              "--bridge-admin-key-file", key_file};
  ASSERT_TRUE(roomd.Start(roomd_options)) << roomd.error();
  ASSERT_TRUE(roomd.WaitForLog("connected to the audio bridge at"));
  ASSERT_TRUE(roomd.WaitForLog(
      "link to the audio bridge at " + janus.url() + " lost", 1, seconds(10)))
      << roomd.Log();
  ASSERT_TRUE(roomd.WaitForLog("connected to the audio bridge at", 2))
      << roomd.Log();
  RoomdClient creator;
  ASSERT_TRUE(creator.Connect(roomd.port()));
  ASSERT_TRUE(creator.Send(2100, CreateContent("after", "k")));
  EXPECT_EQ(creator.NextResult(), 2201) << roomd.Log();
}

}  // namespace
}  // namespace testing
}  // namespace parley
