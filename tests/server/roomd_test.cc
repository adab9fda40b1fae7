// parley-roomd over real loopback TCP, driven with the library's frame code.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "room/room_frame.h"
#include "tests/fixtures/roomd_process.h"

namespace parley {
namespace {

using testing::CreateContent;
using testing::EnterContent;
using testing::RoomContent;
using testing::RoomdClient;
using testing::RoomdProcess;
using testing::RoomdProcessOptions;
using Client = std::unique_ptr<RoomdClient>;

// At most 15 bytes, what a host record holds.
constexpr char kKey[] = "KEY-never-log";

class RoomdTest : public ::testing::Test {
 protected:
  void StartRoomd(RoomdProcessOptions options = RoomdProcessOptions()) {
    ASSERT_TRUE(roomd_.Start(options)) << roomd_.error();
  }

  void TearDown() override {
    if (roomd_.running()) {
      EXPECT_EQ(roomd_.Log().find(kKey), std::string::npos)
          << "a room key was logged";
    }
  }

  Client Connect() {
    auto client = std::make_unique<RoomdClient>();
    EXPECT_TRUE(client->Connect(roomd_.port()));
    return client;
  }

  // A new room entered by its creator, who becomes administrator.
  Client CreateRoom(const std::string& room_id, const std::string& uid,
                    bool allow_join_in_meeting = true) {
    Client client = Connect();
    client->Send(2100, CreateContent(room_id, kKey, "theme of " + room_id,
                                     allow_join_in_meeting));
    EXPECT_EQ(client->NextResult(), 2201) << room_id;
    client->Send(2101, EnterContent(room_id, kKey, uid));
    std::optional<Json::Value> entered = client->Next();
    EXPECT_TRUE(entered && (*entered)["result"].asInt() == 2202);
    if (entered) {
      EXPECT_EQ((*entered)["data"]["room_admin"].asString(), uid);
    }
    return client;
  }

  // CreateRoom that keeps the resume token of the entry answer.
  Client CreateRoomWithToken(const std::string& room_id, const std::string& uid,
                             std::string* token) {
    Client client = Connect();
    client->Send(2100, CreateContent(room_id, kKey, "theme of " + room_id));
    EXPECT_EQ(client->NextResult(), 2201) << room_id;
    client->Send(2101, EnterContent(room_id, kKey, uid));
    std::optional<Json::Value> entered = client->Next();
    EXPECT_TRUE(entered && (*entered)["result"].asInt() == 2202);
    if (entered) *token = (*entered)["data"]["resume_token"].asString();
    EXPECT_EQ(token->size(), 32u) << "128 bits in hex";
    return client;
  }

  // An entry that keeps the resume token of its answer.
  Client EnterWithToken(const std::string& room_id, const std::string& uid,
                        std::string* token) {
    Client client = Connect();
    client->Send(2101, EnterContent(room_id, kKey, uid));
    std::optional<Json::Value> entered = client->Next();
    EXPECT_TRUE(entered && (*entered)["result"].asInt() == 2202) << uid;
    if (entered) *token = (*entered)["data"]["resume_token"].asString();
    return client;
  }

  Client Enter(const std::string& room_id, const std::string& uid) {
    Client client = Connect();
    client->Send(2101, EnterContent(room_id, kKey, uid));
    EXPECT_EQ(client->NextResult(), 2202) << uid << " entering " << room_id;
    return client;
  }

  RoomdProcess roomd_;
};

Json::Value ResumeContent(const std::string& room_id, const std::string& uid,
                          const std::string& token) {
  Json::Value content = RoomContent(room_id, uid);
  content["token"] = token;
  return content;
}

// The next content of `client` is `result`, with "data"."uid" == uid when
// uid is given.
void ExpectEvent(RoomdClient* client, int result, const std::string& uid = "",
                 const std::string& who = "") {
  std::optional<Json::Value> content = client->Next();
  ASSERT_TRUE(content) << who << " got nothing, expected " << result;
  EXPECT_EQ((*content)["result"].asInt(), result) << who;
  if (!uid.empty()) {
    EXPECT_EQ((*content)["data"]["uid"].asString(), uid) << who;
  }
}

TEST_F(RoomdTest, EntryRefusalsAnswerTheirReason) {
  RoomdProcessOptions options;
  options.max_members = 3;
  StartRoomd(options);

  struct Case {
    const char* name;
    bool allow_join_in_meeting;
    bool start_meeting;
    int extra_members;  // beyond administrator and "bob"
    std::string room_suffix;
    std::string key;
    std::string uid;
    int expected;
  };
  const Case cases[] = {
      {"no such room", true, false, 0, "-x", kKey, "eve", 2203},
      {"wrong key", true, false, 0, "", "wrong", "eve", 2204},
      {"meeting running, no joining", false, true, 0, "", kKey, "eve", 2205},
      {"meeting running, joining allowed", true, true, 0, "", kKey, "eve",
       2202},
      {"uid on another live connection", true, false, 0, "", kKey, "bob", 2206},
      {"room full", true, false, 1, "", kKey, "eve", 2207},
      {"room with space left", true, false, 0, "", kKey, "eve", 2202},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = "room" + std::to_string(++n);
    Client admin = CreateRoom(room, "admin", c.allow_join_in_meeting);
    Client bob = Enter(room, "bob");
    std::vector<Client> extra;
    for (int i = 0; i < c.extra_members; ++i) {
      extra.push_back(Enter(room, "extra" + std::to_string(i)));
    }
    if (c.start_meeting) {
      admin->Send(2113, RoomContent(room));
      ExpectEvent(admin.get(), 2225);
      ExpectEvent(bob.get(), 2225);
    }
    Client entering = Connect();
    entering->Send(2101, EnterContent(room + c.room_suffix, c.key, c.uid));
    EXPECT_EQ(entering->NextResult(), c.expected);
    // A refused entry binds nothing: the connection is not a member.
    if (c.expected != 2202) {
      entering->Send(2110, RoomContent(room, c.uid));
      EXPECT_TRUE(bob->NothingPending());
    }
  }
}

TEST_F(RoomdTest, CreatingAnIdInUseIsRefusedAndChangesNothing) {
  StartRoomd();
  Client admin = CreateRoom("taken", "admin");
  Client intruder = Connect();
  intruder->Send(2100, CreateContent("taken", "other-key", "other", false));
  EXPECT_EQ(intruder->NextResult(), 2203);
  // The old key still opens the room, the new one does not.
  intruder->Send(2101, EnterContent("taken", "other-key", "eve"));
  EXPECT_EQ(intruder->NextResult(), 2204);
  Client bob = Enter("taken", "bob");
  Client probe = Connect();
  probe->Send(2101, EnterContent("taken", kKey, "carol"));
  std::optional<Json::Value> entered = probe->Next();
  ASSERT_TRUE(entered);
  const Json::Value& data = (*entered)["data"];
  EXPECT_EQ(data["room_theme"].asString(), "theme of taken");
  EXPECT_EQ(data["nums_of_participants"].asInt(), 3);
  EXPECT_EQ(data["room_admin"].asString(), "admin");
  EXPECT_FALSE(data["is_meeting"].asBool());
  EXPECT_TRUE(data["allow_join_in_meeting"].asBool());
  EXPECT_EQ(JsonToText(data["participants"]),
            "[\"admin\",\"bob\",\"carol\"]\n");
}

// Every administrative request sent by a connection outside the room, by a
// member and by the administrator: only the last takes effect.
TEST_F(RoomdTest, OnlyTheAdministratorsRequestsTakeEffect) {
  StartRoomd();
  struct Case {
    const char* name;
    int cmd;
    std::string target;           // "uid" of the request, if any
    std::vector<int> before;      // sent by the administrator first
    std::vector<int> admin_sees;  // after the administrator's request
    std::vector<int> others_see;
  };
  Json::Value settings = CreateContent("", "new-key", "new theme", false);
  const Case cases[] = {
      {"kick", 2106, "carol", {}, {2213, 2215}, {2215}},
      {"mute one", 2107, "carol", {}, {2219}, {2219}},
      {"unmute one", 2108, "carol", {}, {2220}, {2220}},
      {"mute all", 2111, "", {}, {2221}, {2221}},
      {"unmute all", 2112, "", {}, {2222}, {2222}},
      {"start", 2113, "", {}, {2225}, {2225}},
      {"pause", 2114, "", {2113}, {2226}, {2226}},
      {"continue", 2115, "", {2113, 2114}, {2227}, {2227}},
      {"end", 2116, "", {2113}, {2228}, {2228}},
      {"change administrator", 2117, "carol", {}, {2223}, {2223}},
      {"settings", 2118, "", {}, {2214, 2229}, {2229}},
      {"destroy", 2103, "", {}, {2224}, {2224}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = "auth" + std::to_string(++n);
    Client admin = CreateRoom(room, "admin");
    Client bob = Enter(room, "bob");
    Client carol = Enter(room, "carol");
    // An outsider: the administrator of another room.
    Client outsider = CreateRoom("other" + std::to_string(n), "dave");
    for (int cmd : c.before) {
      admin->Send(cmd, RoomContent(room));
      for (RoomdClient* member : {admin.get(), bob.get(), carol.get()}) {
        ASSERT_EQ(member->NextResult(), cmd + 112) << "preparing " << cmd;
      }
    }
    Json::Value request = RoomContent(room, c.target);
    if (c.cmd == 2118) {
      request["room_theme"] = settings["room_theme"];
      request["room_key"] = settings["room_key"];
      request["allow_join_in_meeting"] = false;
    }
    // Each refused sender gets exactly one refusal naming the request and
    // why; nobody else hears of it.
    const struct {
      RoomdClient* sender;
      const char* reason;
    } refused_senders[] = {{outsider.get(), "not_member"},
                           {bob.get(), "not_admin"}};
    for (const auto& refused : refused_senders) {
      refused.sender->Send(c.cmd, request);
      std::optional<Json::Value> answer = refused.sender->Next();
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["result"].asInt(), 2230);
      EXPECT_EQ((*answer)["data"]["request"].asInt(), c.cmd);
      EXPECT_EQ((*answer)["data"]["reason"].asString(), refused.reason);
      for (RoomdClient* member :
           {outsider.get(), admin.get(), bob.get(), carol.get()}) {
        EXPECT_TRUE(member->NothingPending());
      }
    }
    // Each refusal is logged with its reason.
    const std::string refused =
        "request " + std::to_string(c.cmd) + " refused: ";
    EXPECT_TRUE(roomd_.WaitForLog(
        refused + "connection is not a member of room " + room, 1));
    EXPECT_TRUE(roomd_.WaitForLog(
        refused + (c.cmd == 2103
                       ? "not the administrator and the meeting has not ended"
                       : "uid bob is not the administrator")));
    admin->Send(c.cmd, request);
    for (int result : c.admin_sees)
      ExpectEvent(admin.get(), result, "", "admin");
    for (RoomdClient* other : {bob.get(), carol.get()}) {
      for (int result : c.others_see) ExpectEvent(other, result);
    }
    EXPECT_TRUE(outsider->NothingPending());
  }
}

TEST_F(RoomdTest, AnyMemberMayDestroyOnceTheMeetingEnded) {
  StartRoomd();
  Client admin = CreateRoom("ended", "admin");
  Client bob = Enter("ended", "bob");
  bob->Send(2103, RoomContent("ended"));
  EXPECT_EQ(bob->NextResult(), 2230);
  EXPECT_TRUE(admin->NothingPending());
  for (int cmd : {2113, 2116}) {
    admin->Send(cmd, RoomContent("ended"));
    ExpectEvent(admin.get(), cmd + 112);
    ExpectEvent(bob.get(), cmd + 112);
  }
  bob->Send(2103, RoomContent("ended"));
  ExpectEvent(bob.get(), 2224);
  ExpectEvent(admin.get(), 2224);
  // The room is gone; a second destruction (the other member's timer) is
  // refused to its sender only.
  admin->Send(2103, RoomContent("ended"));
  EXPECT_EQ(admin->NextResult(), 2230);
  EXPECT_TRUE(bob->NothingPending());
  Client late = Connect();
  late->Send(2101, EnterContent("ended", kKey, "carol"));
  EXPECT_EQ(late->NextResult(), 2203);
}

TEST_F(RoomdTest, EventsFanOutToEveryMember) {
  StartRoomd();
  constexpr int kMembers = 8;
  std::vector<Client> members;
  members.push_back(CreateRoom("fan", "m0"));
  for (int i = 1; i < kMembers; ++i) {
    members.push_back(Enter("fan", "m" + std::to_string(i)));
  }
  // Speak and silence of any member reach all, the actor included.
  for (int actor : {0, 3, kMembers - 1}) {
    const std::string uid = "m" + std::to_string(actor);
    for (int cmd : {2110, 2109}) {
      members[actor]->Send(cmd, RoomContent("fan", uid));
      for (int i = 0; i < kMembers; ++i) {
        ExpectEvent(members[i].get(), cmd == 2110 ? 2218 : 2217, uid,
                    "m" + std::to_string(i));
      }
    }
  }
  // Naming another member is refused, to the requester alone.
  members[2]->Send(2110, RoomContent("fan", "m4"));
  std::optional<Json::Value> refusal = members[2]->Next();
  ASSERT_TRUE(refusal);
  EXPECT_EQ((*refusal)["data"]["reason"].asString(), "not_own_uid");
  for (auto& member : members) EXPECT_TRUE(member->NothingPending());

  // Leaving: 2208 to the leaver, 2216 to the others, nothing more to the
  // leaver afterwards.
  members[5]->Send(2102, RoomContent("fan", "m5"));
  ExpectEvent(members[5].get(), 2208);
  for (int i = 0; i < kMembers; ++i) {
    if (i != 5) ExpectEvent(members[i].get(), 2216, "m5");
  }
  members[0]->Send(2111, RoomContent("fan"));
  for (int i = 0; i < kMembers; ++i) {
    if (i != 5) ExpectEvent(members[i].get(), 2221);
  }
  EXPECT_TRUE(members[5]->NothingPending());

  // The kicked member hears its own kick, then nothing.
  members[0]->Send(2106, RoomContent("fan", "m6"));
  ExpectEvent(members[0].get(), 2213);
  for (int i = 0; i < kMembers; ++i) {
    if (i != 5) ExpectEvent(members[i].get(), 2215, "m6");
  }
  members[0]->Send(2112, RoomContent("fan"));
  for (int i = 0; i < kMembers; ++i) {
    if (i != 5 && i != 6) ExpectEvent(members[i].get(), 2222);
  }
  EXPECT_TRUE(members[6]->NothingPending());
}

TEST_F(RoomdTest, AdministratorLeavingHandsTheRoleToTheLongestPresent) {
  StartRoomd();
  Client admin = CreateRoom("handover", "admin");
  Client bob = Enter("handover", "bob");
  Client carol = Enter("handover", "carol");
  admin->Send(2102, RoomContent("handover", "admin"));
  ExpectEvent(admin.get(), 2208);
  for (RoomdClient* member : {bob.get(), carol.get()}) {
    ExpectEvent(member, 2216, "admin");
    ExpectEvent(member, 2223, "bob");
  }
  bob->Send(2113, RoomContent("handover"));
  ExpectEvent(bob.get(), 2225);
  ExpectEvent(carol.get(), 2225);
}

TEST_F(RoomdTest, GracePeriodKeepsTheMemberForANewConnection) {
  RoomdProcessOptions options;
  options.grace_s = 30;  // long: nothing may expire during this test
  StartRoomd(options);
  Client admin = CreateRoom("grace", "admin");
  std::string token;
  Client bob = EnterWithToken("grace", "bob", &token);
  Client carol = Enter("grace", "carol");

  // Back with the resume token or with the key; each answer hands out the
  // token the next drop needs.
  struct Case {
    const char* name;
    int cmd;
    int bob_sees;  // first answer on the new connection
  };
  const Case cases[] = {
      {"resume", 2120, 2231},
      {"enter again", 2101, 2202},
      {"resume after entering again", 2120, 2231},
  };
  size_t drops = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bob->Close();
    ASSERT_TRUE(roomd_.WaitForLog("uid bob of room grace lost its connection",
                                  ++drops));
    bob = Connect();
    bob->Send(c.cmd, c.cmd == 2101 ? EnterContent("grace", kKey, "bob")
                                   : ResumeContent("grace", "bob", token));
    std::optional<Json::Value> answer = bob->Next();
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["result"].asInt(), c.bob_sees);
    token = (*answer)["data"]["resume_token"].asString();
    // The new connection now receives the room's events.
    admin->Send(2107, RoomContent("grace", "carol"));
    for (RoomdClient* member : {admin.get(), bob.get(), carol.get()}) {
      ExpectEvent(member, 2219, "carol");
    }
    ASSERT_TRUE(bob->NothingPending());
  }
  // While bob's old connection is live, nobody else can take the uid.
  Client thief = Connect();
  thief->Send(2109, RoomContent("grace", "bob"));
  EXPECT_EQ(thief->NextResult(), 2230);
  thief->Send(2101, EnterContent("grace", kKey, "bob"));
  EXPECT_EQ(thief->NextResult(), 2206);
  EXPECT_TRUE(admin->NothingPending());
}

// A stranger who knows the room id and the uid of an administrator in its
// grace period cannot become it: every request naming that uid from
// another connection is refused, and so is a resume with a wrong or no
// token. The room is untouched (no event reaches the others), and the
// administrator then comes back with its token and still holds the role.
TEST_F(RoomdTest, MemberInItsGracePeriodCannotBeTakenOverWithoutTokenOrKey) {
  RoomdProcessOptions options;
  options.grace_s = 30;
  StartRoomd(options);
  std::string token;
  Client admin = CreateRoomWithToken("hole", "admin", &token);
  Client bob = Enter("hole", "bob");
  admin->Close();
  ASSERT_TRUE(roomd_.WaitForLog("uid admin of room hole lost its connection"));

  Json::Value settings = CreateContent("hole", "stolen", "mine");
  Json::Value wrong_token = ResumeContent("hole", "admin", token);
  wrong_token["token"] = std::string(token.size(), '0');
  Json::Value no_token = RoomContent("hole", "admin");
  Json::Value empty_token = ResumeContent("hole", "admin", "");
  struct Case {
    const char* name;
    int cmd;
    Json::Value content;
    const char* reason;
  };
  const Case cases[] = {
      {"speak as the administrator", 2110, RoomContent("hole", "admin"),
       "not_own_uid"},
      {"silence as the administrator", 2109, RoomContent("hole", "admin"),
       "not_own_uid"},
      {"leave as the administrator", 2102, RoomContent("hole", "admin"),
       "not_own_uid"},
      {"change the key", 2118, settings, "not_member"},
      {"kick bob", 2106, RoomContent("hole", "bob"), "not_member"},
      {"resume with a wrong token", 2120, wrong_token, "bad_token"},
      {"resume with an empty token", 2120, empty_token, "bad_token"},
      {"resume without a token", 2120, no_token, "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client stranger = Connect();
    stranger->Send(c.cmd, c.content);
    std::optional<Json::Value> answer = stranger->Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"].asInt(), 2230);
    EXPECT_EQ((*answer)["data"]["request"].asInt(), c.cmd);
    EXPECT_EQ((*answer)["data"]["reason"].asString(), c.reason);
    // Still not the member: its next request is refused as well.
    stranger->Send(2110, RoomContent("hole", "admin"));
    EXPECT_EQ(stranger->NextResult(), 2230);
  }
  EXPECT_TRUE(bob->NothingPending()) << "the room heard the stranger";
  EXPECT_EQ(roomd_.Log().find(token), std::string::npos)
      << "a resume token was logged";

  // The administrator itself comes back and is still administrator.
  admin = Connect();
  admin->Send(2120, ResumeContent("hole", "admin", token));
  std::optional<Json::Value> resumed = admin->Next();
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["result"].asInt(), 2231);
  EXPECT_EQ((*resumed)["data"]["room_admin"].asString(), "admin");
  admin->Send(2106, RoomContent("hole", "bob"));
  EXPECT_EQ(admin->NextResult(), 2213);
  ExpectEvent(bob.get(), 2215, "bob");
}

// Events the room sends while a member is away (its connection dropped,
// or not yet seen to have dropped) reach it once, in order, when it
// resumes with the number of the last event it saw; a second resume with
// the latest number sends nothing again. A room or member the service no
// longer has is refused with a reason a client can tell apart.
TEST_F(RoomdTest, ResumeSendsTheMissedEventsOnceInOrder) {
  RoomdProcessOptions options;
  options.grace_s = 30;
  StartRoomd(options);
  Client admin = CreateRoom("replay", "admin");
  std::string token;
  Client bob = EnterWithToken("replay", "bob", &token);
  Client carol = Enter("replay", "carol");
  // One event bob saw, so that the replay must start after it.
  admin->Send(2113, RoomContent("replay"));
  std::optional<Json::Value> started = bob->Next();
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["result"].asInt(), 2225);
  const uint64_t seen = (*started)["seq"].asUInt64();
  ExpectEvent(carol.get(), 2225);
  bob->Close();
  ASSERT_TRUE(roomd_.WaitForLog("uid bob of room replay lost its connection"));

  // Missed: a mute, carol falling silent, a pause, a new theme; each
  // seen by carol before the next is sent, so that their order is fixed.
  admin->Send(2107, RoomContent("replay", "carol"));
  ExpectEvent(carol.get(), 2219);
  carol->Send(2109, RoomContent("replay", "carol"));
  ExpectEvent(carol.get(), 2217);
  admin->Send(2114, RoomContent("replay"));
  ExpectEvent(carol.get(), 2226);
  Json::Value settings = CreateContent("replay", kKey, "second theme");
  admin->Send(2118, settings);
  ExpectEvent(carol.get(), 2229);
  const std::vector<int> missed = {2219, 2217, 2226, 2229};

  bob = Connect();
  Json::Value resume = ResumeContent("replay", "bob", token);
  resume["last_seq"] = static_cast<Json::UInt64>(seen);
  bob->Send(2120, resume);
  uint64_t seq = seen;
  for (const int result : missed) {
    std::optional<Json::Value> event = bob->Next();
    ASSERT_TRUE(event) << result;
    EXPECT_EQ((*event)["result"].asInt(), result);
    EXPECT_EQ((*event)["seq"].asUInt64(), ++seq);
  }
  std::optional<Json::Value> state = bob->Next();
  ASSERT_TRUE(state);
  ASSERT_EQ((*state)["result"].asInt(), 2231);
  const Json::Value& data = (*state)["data"];
  EXPECT_EQ(data["seq"].asUInt64(), seq);
  EXPECT_EQ(data["meeting"].asString(), "paused");
  EXPECT_EQ(data["room_theme"].asString(), "second theme");
  EXPECT_EQ(data["room_admin"].asString(), "admin");
  EXPECT_EQ(data["nums_of_participants"].asInt(), 3);
  ASSERT_EQ(data["muted"].size(), 1u);
  EXPECT_EQ(data["muted"][0].asString(), "carol");
  EXPECT_EQ(data["resume_token"].asString(), token);

  // A resume on a connection the service still takes for live (as after a
  // silent drop) replaces it; nothing is sent twice.
  Client again = Connect();
  resume["last_seq"] = static_cast<Json::UInt64>(seq);
  again->Send(2120, resume);
  EXPECT_EQ(again->NextResult(), 2231);
  admin->Send(2115, RoomContent("replay"));
  ExpectEvent(again.get(), 2227);
  EXPECT_TRUE(bob->NothingPending()) << "the replaced connection is served";

  struct Refused {
    const char* name;
    Json::Value content;
    const char* reason;
  };
  const Refused refused[] = {
      {"unknown room", ResumeContent("nowhere", "bob", token), "no_such_room"},
      {"unknown member", ResumeContent("replay", "dave", token),
       "no_such_member"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    Client client = Connect();
    client->Send(2120, r.content);
    std::optional<Json::Value> answer = client->Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"].asInt(), 2230);
    EXPECT_EQ((*answer)["data"]["reason"].asString(), r.reason);
  }
}

TEST_F(RoomdTest, GraceExpiryRemovesTheMemberAndHandsOverAdministration) {
  RoomdProcessOptions options;
  options.grace_s = 0.3;
  StartRoomd(options);
  Client admin = CreateRoom("expiry", "admin");
  Client bob = Enter("expiry", "bob");
  Client carol = Enter("expiry", "carol");
  admin->Close();
  for (RoomdClient* member : {bob.get(), carol.get()}) {
    ExpectEvent(member, 2216, "admin");
    ExpectEvent(member, 2223, "bob");
  }
  // Too late to come back; the uid is free for a fresh entry.
  Client returning = Connect();
  returning->Send(2110, RoomContent("expiry", "admin"));
  EXPECT_EQ(returning->NextResult(), 2230);
  EXPECT_TRUE(bob->NothingPending());
  // The new administrator's requests take effect.
  bob->Send(2113, RoomContent("expiry"));
  ExpectEvent(bob.get(), 2225);
  ExpectEvent(carol.get(), 2225);

  // When the last members expire the room is removed.
  bob->Close();
  ExpectEvent(carol.get(), 2216, "bob");
  ExpectEvent(carol.get(), 2223, "carol");
  carol->Close();
  ASSERT_TRUE(roomd_.WaitForLog("room expiry removed"));
  Client probe = Connect();
  probe->Send(2101, EnterContent("expiry", kKey, "admin"));
  EXPECT_EQ(probe->NextResult(), 2203);
}

TEST_F(RoomdTest, IdleConnectionsAreClosedAndHeartbeatsKeepThemOpen) {
  RoomdProcessOptions options;
  options.idle_timeout_s = 1;
  options.grace_s = 30;
  StartRoomd(options);
  Client admin = CreateRoom("idle", "admin");
  Client bob = Enter("idle", "bob");
  Client silent = Connect();
  // The admin heartbeats well within the timeout; bob and the unbound
  // connection say nothing.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    admin->Send(2119);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(silent->WaitForClose());
  EXPECT_TRUE(bob->WaitForClose());
  EXPECT_TRUE(roomd_.WaitForLog("idle timeout"));
  // Heartbeats are not answered; the admin's connection is still served.
  EXPECT_TRUE(admin->NothingPending());
  // bob is in its grace period: the room keeps it for a new connection
  // that enters with the key.
  bob = Connect();
  bob->Send(2101, EnterContent("idle", kKey, "bob"));
  ExpectEvent(bob.get(), 2202);
  bob->Send(2110, RoomContent("idle", "bob"));
  ExpectEvent(bob.get(), 2218, "bob");
  ExpectEvent(admin.get(), 2218, "bob");
}

TEST_F(RoomdTest, MeetingTransitionsFollowTheStateMachine) {
  StartRoomd();
  enum State { kIdle, kRunning, kPaused, kEnded };
  // Commands that bring a fresh room into each state.
  const std::vector<int> reach[] = {{}, {2113}, {2113, 2114}, {2113, 2116}};
  struct Case {
    State from;
    int cmd;
    bool accepted;
  };
  const Case cases[] = {
      {kIdle, 2113, true},     {kIdle, 2114, false},    {kIdle, 2115, false},
      {kIdle, 2116, false},    {kRunning, 2113, false}, {kRunning, 2114, true},
      {kRunning, 2115, false}, {kRunning, 2116, true},  {kPaused, 2113, false},
      {kPaused, 2114, false},  {kPaused, 2115, true},   {kPaused, 2116, true},
      {kEnded, 2113, false},   {kEnded, 2114, false},   {kEnded, 2115, false},
      {kEnded, 2116, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.from) + " cmd " +
                 std::to_string(c.cmd));
    const std::string room = "meeting" + std::to_string(++n);
    Client admin = CreateRoom(room, "admin");
    Client bob = Enter(room, "bob");
    for (int cmd : reach[c.from]) {
      admin->Send(cmd, RoomContent(room));
      ASSERT_EQ(admin->NextResult(), cmd + 112);
      ASSERT_EQ(bob->NextResult(), cmd + 112);
    }
    admin->Send(c.cmd, RoomContent(room));
    if (c.accepted) {
      ExpectEvent(admin.get(), c.cmd + 112);
      ExpectEvent(bob.get(), c.cmd + 112);
    } else {
      std::optional<Json::Value> answer = admin->Next();
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["result"].asInt(), 2230);
      EXPECT_EQ((*answer)["data"]["reason"].asString(), "wrong_state");
      EXPECT_TRUE(bob->NothingPending());
    }
  }
  // A paused meeting is a meeting for entry purposes.
  Client admin = CreateRoom("paused", "admin", false);
  for (int cmd : {2113, 2114}) {
    admin->Send(cmd, RoomContent("paused"));
    ASSERT_EQ(admin->NextResult(), cmd + 112);
  }
  Client late = Connect();
  late->Send(2101, EnterContent("paused", kKey, "late"));
  EXPECT_EQ(late->NextResult(), 2205);
}

TEST_F(RoomdTest, GarbageNeverStopsTheServiceForOthers) {
  StartRoomd();
  Client admin = CreateRoom("sturdy", "admin");
  Client bob = Enter("sturdy", "bob");
  Client mallory = Enter("sturdy", "mallory");
  int round = 0;
  // After each bit of garbage the room still works for bob.
  auto room_still_works = [&] {
    const int cmd = (++round % 2) ? 2110 : 2109;
    admin->Send(cmd, RoomContent("sturdy", "admin"));
    for (RoomdClient* member : {admin.get(), bob.get(), mallory.get()}) {
      ExpectEvent(member, cmd == 2110 ? 2218 : 2217, "admin");
    }
  };
  auto everyone_hears_mallory_speak = [&] {
    for (RoomdClient* member : {admin.get(), bob.get(), mallory.get()}) {
      ExpectEvent(member, 2218, "mallory");
    }
  };
  auto body_frame = [](const std::string& body) {
    return EncodeRoomFrame(BuildRoomFrameHeader(2110, body.size()) + body);
  };

  // Frames that fail the frame or request checks, sent by a member: dropped,
  // the connection stays.
  struct BadFrame {
    const char* name;
    std::string bytes;
    bool refused;  // answered 2230
  };
  const std::vector<BadFrame> bad_frames = {
      {"array body", body_frame("[1,2]"), false},
      {"number body", body_frame("7"), false},
      {"not JSON", body_frame("{{{"), false},
      {"bad signature", EncodeRoomFrame("KKKRRX2110000002{}"), false},
      {"empty body", body_frame(""), false},
      {"content not an object",
       body_frame(R"({"content":[2110],"driver_name":"ZANTOR"})"), false},
      {"no cmd", body_frame(R"({"content":{"room_id":"sturdy"}})"), false},
      {"cmd as text",
       body_frame(R"({"content":{"cmd":"2110","room_id":"sturdy",)"
                  R"("uid":"mallory"}})"),
       false},
      {"unknown code", body_frame(R"({"content":{"cmd":2104}})"), true},
      {"uid as number",
       body_frame(R"({"content":{"cmd":2110,"room_id":"sturdy","uid":5}})"),
       true},
      {"room_id as object",
       body_frame(R"({"content":{"cmd":2106,"room_id":{},"uid":"bob"}})"),
       true},
      {"muted as text",
       body_frame(R"({"content":{"cmd":2101,"room_id":"sturdy",)"
                  R"("room_key":"x","uid":"z","muted":"yes"}})"),
       true},
  };
  for (const auto& [name, bytes, refused] : bad_frames) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(mallory->SendRaw(bytes));
    // A request the service can name is refused with 2230; the rest get
    // nothing.
    if (refused) {
      ASSERT_EQ(mallory->NextResult(), 2230);
    }
    ASSERT_TRUE(mallory->NothingPending());
    room_still_works();
  }
  // mallory is still a member after all that.
  mallory->Send(2110, RoomContent("sturdy", "mallory"));
  everyone_hears_mallory_speak();

  // Random bytes on fresh connections: at worst that connection closes.
  std::mt19937 random(1234);
  for (int i = 0; i < 20; ++i) {
    Client noisy = Connect();
    std::string bytes(1 + random() % 3000, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    noisy->SendRaw(bytes);
    room_still_works();
  }
  // A huge prefix closes that connection only, before anything is buffered.
  Client huge = Connect();
  huge->SendRaw(std::string("\xff\xff\xff\xf0", 4) + "KKKRRR");
  EXPECT_TRUE(huge->WaitForClose());
  EXPECT_TRUE(roomd_.WaitForLog("frame length prefix out of bounds"));
  room_still_works();
  // Half a frame, then the connection goes away.
  {
    Client half = Connect();
    const std::string frame = EncodeRoomFrame(
        BuildRoomFrame("1.0.0", 2110, RoomContent("sturdy", "bob")));
    half->SendRaw(frame.substr(0, frame.size() / 2));
  }
  room_still_works();
  // A half frame completed later is handled normally.
  const std::string frame = EncodeRoomFrame(BuildRoomFrame("1.0.0", 2110, [] {
    Json::Value content = RoomContent("sturdy", "mallory");
    content["cmd"] = 2110;
    return content;
  }()));
  mallory->SendRaw(frame.substr(0, 10));
  room_still_works();
  mallory->SendRaw(frame.substr(10));
  everyone_hears_mallory_speak();
  EXPECT_TRUE(roomd_.running());
}

TEST_F(RoomdTest, AClientThatDoesNotReadIsDisconnected) {
  RoomdProcessOptions options;
  options.extra_args = {"--max-output-queue", "4096"};
  // Bob only reads; under a sanitizer the loop below outlasts the default
  // idle time-out, which would close his connection first.
  options.idle_timeout_s = 600;
  StartRoomd(options);
  Client admin = CreateRoom("slow", "admin");
  Client bob = Enter("slow", "bob");
  auto sleeper = std::make_unique<RoomdClient>();
  ASSERT_TRUE(sleeper->Connect(roomd_.port(), /*receive_buffer=*/4096));
  sleeper->Send(2101, EnterContent("slow", kKey, "sleeper"));
  // sleeper never reads again; admin and bob do.
  std::string overflow_seen;
  for (int i = 0; i < 200000; ++i) {
    const int cmd = i % 2 ? 2109 : 2110;
    admin->Send(cmd, RoomContent("slow", "admin"));
    ASSERT_EQ(bob->NextResult(), cmd + 108) << i;
    ASSERT_EQ(admin->NextResult(), cmd + 108) << i;
    if (i % 256 == 0 &&
        roomd_.Log().find("output queue overflow") != std::string::npos) {
      break;
    }
  }
  EXPECT_TRUE(roomd_.WaitForLog("output queue overflow"));
  // The others go on; the sleeper is in its grace period, not gone.
  admin->Send(2107, RoomContent("slow", "sleeper"));
  ExpectEvent(bob.get(), 2219, "sleeper");
}

// Output is collected per connection and written once per loop turn, the
// rest asynchronously when the socket is full. A member that stops reading
// while a burst fills its socket must still get every event, once and in
// order, and so must the sender, whose own output piles up meanwhile. The
// events are read only after the burst has ended: nothing that comes later
// may be needed to push the last of them out.
TEST_F(RoomdTest, ABurstReachesASlowReaderWholeAndInOrder) {
  RoomdProcessOptions options;
  options.extra_args = {"--max-output-queue", "67108864"};
  options.idle_timeout_s = 600;
  StartRoomd(options);
  // The longest uid a member may have makes each event about 100 bytes, so
  // that tens of thousands fill the socket buffers (the service's grows to
  // 4 MB on loopback).
  const std::string sender = "admin" + std::string(26, 'a');
  Client admin = CreateRoom("burst", sender);
  auto slow = std::make_unique<RoomdClient>();
  ASSERT_TRUE(slow->Connect(roomd_.port(), /*receive_buffer=*/4096));
  slow->Send(2101, EnterContent("burst", kKey, "slow"));
  ASSERT_EQ(slow->NextResult(), 2202);
  // More than the socket buffers hold; sent in one go, read later.
  constexpr int kEvents = 80000;
  std::string burst;
  for (int i = 0; i < kEvents; ++i) {
    const int cmd = i % 2 ? 2109 : 2110;
    Json::Value content = RoomContent("burst", sender);
    content["cmd"] = cmd;
    burst += EncodeRoomFrame(BuildRoomFrame("1.0.0", cmd, content));
  }
  ASSERT_TRUE(admin->SendRaw(burst));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (RoomdClient* reader : {slow.get(), admin.get()}) {
    for (int i = 0; i < kEvents; ++i) {
      const int expected = i % 2 ? 2217 : 2218;
      std::optional<Json::Value> event = reader->Next();
      ASSERT_TRUE(event) << "event " << i << " missing";
      ASSERT_EQ((*event)["result"].asInt(), expected) << "event " << i;
      ASSERT_EQ((*event)["data"]["uid"].asString(), sender) << "event " << i;
    }
  }
  // Nothing more, and both connections still answer.
  EXPECT_TRUE(slow->NothingPending());
  EXPECT_TRUE(admin->NothingPending());
  EXPECT_EQ(roomd_.CountInLog("closed"), 0u) << roomd_.Log();
}

// A turn that has output for many connections hands their writes to the
// helper threads (a helper for each 64 beyond the first 64). Every member of
// a large room must still get every event, once and in order, with the
// answers of its own requests in their place.
TEST_F(RoomdTest, ParallelWritesKeepEveryMembersEventsInOrder) {
  // With the administrator, 130 connections: the loop thread and a helper,
  // and more connections than one turn writes (the rest in the next turn,
  // with nothing else to wake the loop).
  constexpr int kMembers = 129;
  // Every fourth member speaks, which keeps the suite quick under the
  // address sanitizer.
  constexpr int kSpeakers = (kMembers + 3) / 4;
  RoomdProcessOptions options;
  options.extra_args = {"--write-threads", "3", "--max-members", "130"};
  StartRoomd(options);
  Client admin = CreateRoom("crowd", "admin");
  std::vector<Client> members;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(Enter("crowd", "m" + std::to_string(i)));
  }
  constexpr int kRounds = 30;
  std::string burst;
  for (int i = 0; i < kRounds; ++i) {
    const int cmd = i % 2 ? 2109 : 2110;
    Json::Value content = RoomContent("crowd", "admin");
    content["cmd"] = cmd;
    burst += EncodeRoomFrame(BuildRoomFrame("1.0.0", cmd, content));
  }
  ASSERT_TRUE(admin->SendRaw(burst));
  // Each speaker speaks once meanwhile: its event comes after the admin's
  // events that the service handled before it, wherever that falls.
  for (int i = 0; i < kMembers; i += 4) {
    members[i]->Send(2110, RoomContent("crowd", "m" + std::to_string(i)));
  }
  members.push_back(std::move(admin));
  for (Client& member : members) {
    SCOPED_TRACE(&member - &members[0]);
    int admin_events = 0;
    std::vector<std::string> speakers;
    for (int i = 0; i < kRounds + kSpeakers; ++i) {
      std::optional<Json::Value> event = member->Next();
      ASSERT_TRUE(event) << "event " << i << " missing";
      const std::string uid = (*event)["data"]["uid"].asString();
      if (uid == "admin") {
        ASSERT_EQ((*event)["result"].asInt(), admin_events % 2 ? 2217 : 2218)
            << "admin event " << admin_events;
        ++admin_events;
      } else {
        ASSERT_EQ((*event)["result"].asInt(), 2218) << uid;
        speakers.push_back(uid);
      }
    }
    EXPECT_EQ(admin_events, kRounds);
    EXPECT_EQ(speakers.size(), static_cast<size_t>(kSpeakers));
    std::sort(speakers.begin(), speakers.end());
    EXPECT_EQ(std::unique(speakers.begin(), speakers.end()), speakers.end())
        << "an event came twice";
    EXPECT_TRUE(member->NothingPending());
  }
}

// Total CPU seconds (user and system) a process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && (fields >> field); ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// With the descriptors the open-file limit leaves for connections in use,
// new connections are closed at once (not left hanging, not accepted in a
// spin), the members already in a room keep getting their events, and
// accepting resumes when descriptors are free.
TEST_F(RoomdTest, OutOfDescriptorsNewConnectionsAreRefusedAndMembersServed) {
  RoomdProcessOptions options;
  options.open_file_limit = 48;
  StartRoomd(options);
  EXPECT_TRUE(roomd_.WaitForLog("open-file limit 48 (hard limit 48)"));
  Client admin = CreateRoom("crowded", "admin");
  Client bob = Enter("crowded", "bob");

  // More connections than the limit leaves room for. Each asks for a room
  // that does not exist: an accepted one is answered, a refused one closed.
  std::vector<Client> accepted;
  int refused = 0;
  for (int i = 0; i < 100 && refused < 10; ++i) {
    Client extra = Connect();
    extra->Send(2101, EnterContent("nowhere", kKey, "x" + std::to_string(i)));
    const int result = extra->NextResult(std::chrono::milliseconds(3000));
    if (result == 2203) {
      ASSERT_EQ(refused, 0) << "accepted after a refusal at " << i;
      accepted.push_back(std::move(extra));
    } else {
      ASSERT_EQ(result, -1) << i;
      ++refused;
    }
  }
  EXPECT_GT(accepted.size(), 10u);
  EXPECT_EQ(refused, 10);
  // One warning for the whole episode, not one per connection. The log is
  // written by its own thread: wait for the line before counting.
  EXPECT_TRUE(roomd_.WaitForLog("refusing new connections"));
  EXPECT_EQ(roomd_.CountInLog("refusing new connections"), 1u);

  // At the limit, with a client waiting to connect, the service idles.
  auto waiting = std::make_unique<RoomdClient>();
  ASSERT_TRUE(waiting->Connect(roomd_.port()));
  const double cpu_before = CpuSeconds(roomd_.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LT(CpuSeconds(roomd_.pid()) - cpu_before, 0.3) << "accept spins";
  EXPECT_TRUE(waiting->WaitForClose());

  admin->Send(2110, RoomContent("crowded", "admin"));
  ExpectEvent(admin.get(), 2218, "admin", "admin");
  ExpectEvent(bob.get(), 2218, "admin", "bob");

  accepted.clear();
  Client carol;
  for (int attempt = 0; attempt < 50 && !carol; ++attempt) {
    // The service notices the closed connections on its next reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client candidate = Connect();
    candidate->Send(2101, EnterContent("crowded", kKey, "carol"));
    if (candidate->NextResult() == 2202) carol = std::move(candidate);
  }
  ASSERT_TRUE(carol) << "accepting did not resume";
  EXPECT_TRUE(roomd_.WaitForLog("accepting connections again"));
  bob->Send(2109, RoomContent("crowded", "bob"));
  ExpectEvent(carol.get(), 2217, "bob", "carol");
  ExpectEvent(admin.get(), 2217, "bob", "admin");
}

TEST_F(RoomdTest, TerminationIsClean) {
  StartRoomd();
  Client admin = CreateRoom("stop", "admin");
  EXPECT_EQ(roomd_.Stop(), 0);
  EXPECT_TRUE(admin->WaitForClose());
}

}  // namespace
}  // namespace parley
