// parley-roomd as three nodes sharing rooms through one Redis, on loopback:
// members of one room on different nodes, the ids and rules over the
// nodes, a member's node lost (through HAProxy), and Redis restarted.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fixtures/redis_process.h"
#include "tests/fixtures/roomd_process.h"

namespace parley {
namespace {

using std::chrono::milliseconds;
using testing::CreateContent;
using testing::EnterContent;
using testing::HaproxyProcess;
using testing::RedisProcess;
using testing::RoomContent;
using testing::RoomdClient;
using testing::RoomdProcess;
using testing::RoomdProcessOptions;
using Client = std::unique_ptr<RoomdClient>;

constexpr char kKey[] = "KEY-cluster";
constexpr int kNodes = 3;

class RoomdClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Start(true)) << redis_.error(); }

  void StartNodes(double grace_s = 60) {
    for (RoomdProcess& node : nodes_) {
      RoomdProcessOptions options;
      options.grace_s = grace_s;
      options.extra_args = {"--redis", redis_.address()};
      ASSERT_TRUE(node.Start(options)) << node.error();
    }
  }

  Client Connect(int port) {
    auto client = std::make_unique<RoomdClient>();
    EXPECT_TRUE(client->Connect(port));
    return client;
  }
  Client ConnectTo(int node) { return Connect(nodes_[node].port()); }

  // Creates `room_id` through `node` and enters it as `uid` (the
  // administrator).
  Client CreateRoom(int node, const std::string& room_id,
                    const std::string& uid, std::string* token = nullptr) {
    Client client = ConnectTo(node);
    client->Send(2100, CreateContent(room_id, kKey));
    EXPECT_EQ(client->NextResult(), 2201) << room_id << " on node " << node;
    return EnterOn(std::move(client), room_id, uid, token);
  }
  Client Enter(int node, const std::string& room_id, const std::string& uid,
               std::string* token = nullptr) {
    return EnterOn(ConnectTo(node), room_id, uid, token);
  }
  Client EnterOn(Client client, const std::string& room_id,
                 const std::string& uid, std::string* token) {
    client->Send(2101, EnterContent(room_id, kKey, uid));
    std::optional<Json::Value> entered = client->Next();
    EXPECT_TRUE(entered && (*entered)["result"].asInt() == 2202)
        << uid << " entering " << room_id;
    if (entered && token != nullptr) {
      *token = (*entered)["data"]["resume_token"].asString();
    }
    return client;
  }

  RedisProcess redis_;
  std::array<RoomdProcess, kNodes> nodes_;
};

// The room events a client receives until it is quiet for `quiet`.
std::vector<std::pair<uint64_t, int>> Events(RoomdClient* client,
                                             milliseconds quiet) {
  std::vector<std::pair<uint64_t, int>> events;
  while (std::optional<Json::Value> content = client->Next(quiet)) {
    if (content->isMember("seq")) {
      events.emplace_back((*content)["seq"].asUInt64(),
                          (*content)["result"].asInt());
    }
  }
  return events;
}

Json::Value ResumeContent(const std::string& room_id, const std::string& uid,
                          const std::string& token, uint64_t last_seq) {
  Json::Value content = RoomContent(room_id, uid);
  content["token"] = token;
  content["last_seq"] = Json::UInt64(last_seq);
  return content;
}

TEST_F(RoomdClusterTest, MembersOnDifferentNodesGetEveryEventInOneOrder) {
  StartNodes();
  Client admin = CreateRoom(0, "spread", "admin");
  Client bob = Enter(1, "spread", "bob");
  Client carol = Enter(2, "spread", "carol");
  // Requests from all three nodes at once: the owner orders them, and every
  // member, wherever it is, sees that one order with no gap.
  for (int round = 0; round < 20; ++round) {
    const int cmd = round % 2 == 0 ? 2110 : 2109;  // speak, silence
    admin->Send(cmd, RoomContent("spread", "admin"));
    bob->Send(cmd, RoomContent("spread", "bob"));
    carol->Send(cmd, RoomContent("spread", "carol"));
  }
  const auto seen_by_admin = Events(admin.get(), milliseconds(500));
  ASSERT_EQ(seen_by_admin.size(), 60u);
  for (size_t i = 0; i < seen_by_admin.size(); ++i) {
    EXPECT_EQ(seen_by_admin[i].first, i + 1) << "numbered without a gap";
  }
  EXPECT_EQ(Events(bob.get(), milliseconds(200)), seen_by_admin);
  EXPECT_EQ(Events(carol.get(), milliseconds(200)), seen_by_admin);
}

TEST_F(RoomdClusterTest, RoomIdsAreUniqueOverTheNodes) {
  StartNodes();
  Client creator = ConnectTo(0);
  creator->Send(2100, CreateContent("unique", kKey));
  ASSERT_EQ(creator->NextResult(), 2201);
  for (int node : {0, 1, 2}) {
    SCOPED_TRACE(node);
    Client other = ConnectTo(node);
    other->Send(2100, CreateContent("unique", kKey));
    EXPECT_EQ(other->NextResult(), 2203) << "the id is in use";
  }
  // The creator leaves without entering: the room and its id are gone, and
  // any node may take the id at once.
  creator->Close();
  ASSERT_TRUE(nodes_[0].WaitForLog("room unique removed"));
  Client again = ConnectTo(2);
  again->Send(2100, CreateContent("unique", kKey));
  EXPECT_EQ(again->NextResult(), 2201);
}

// Each refusal of a single node, with the requester on the room's node and
// on another one.
TEST_F(RoomdClusterTest, RefusalsAndAuthorizationAreThoseOfOneNode) {
  StartNodes();
  struct Case {
    const char* name;
    int cmd;
    Json::Value content;
    int result;          // the answer
    const char* reason;  // of a 2230 answer
  };
  int n = 0;
  for (int node : {0, 1}) {
    const std::string room = "refuse" + std::to_string(node);
    Client admin = CreateRoom(0, room, "admin");
    std::string token;
    Client bob = Enter(node, room, "bob", &token);
    Client outsider = CreateRoom(2, "out" + std::to_string(node), "dave");
    Json::Value wrong_key = EnterContent(room, "wrong", "erin");
    Json::Value uid_in_use = EnterContent(room, kKey, "bob");
    Json::Value bad_resume = ResumeContent(room, "bob", "0123", 0);
    const Case cases[] = {
        {"no such room", 2101, EnterContent("nowhere", kKey, "x"), 2203, ""},
        {"wrong key", 2101, wrong_key, 2204, ""},
        {"uid in use", 2101, uid_in_use, 2206, ""},
        {"kick by a member", 2106, RoomContent(room, "admin"), 2230,
         "not_admin"},
        {"speak for another", 2110, RoomContent(room, "admin"), 2230,
         "not_own_uid"},
        {"resume with a wrong token", 2120, bad_resume, 2230, "bad_token"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", member on node " +
                   std::to_string(node));
      // Entries come on connections of their own on the member's node.
      Client fresh = ConnectTo(node);
      RoomdClient* sender =
          c.cmd == 2101 || c.cmd == 2120 ? fresh.get() : bob.get();
      sender->Send(c.cmd, c.content);
      std::optional<Json::Value> answer = sender->Next();
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["result"].asInt(), c.result);
      if (c.result == 2230) {
        EXPECT_EQ((*answer)["data"]["reason"].asString(), c.reason);
        EXPECT_EQ((*answer)["data"]["request"].asInt(), c.cmd);
      }
      EXPECT_TRUE(admin->NothingPending()) << "the room heard nothing";
      ++n;
    }
    // A member of another room (on a third node) is not a member here.
    outsider->Send(2107, RoomContent(room, "bob"));
    std::optional<Json::Value> answer = outsider->Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["data"]["reason"].asString(), "not_member");
    // The administrator's own request is carried out for everyone.
    admin->Send(2107, RoomContent(room, "bob"));
    EXPECT_EQ(admin->NextResult(), 2219);
    EXPECT_EQ(bob->NextResult(), 2219);
  }
  EXPECT_EQ(n, 12);
}

// A member whose connection drops comes back through another node with its
// token and gets what it missed, once each.
TEST_F(RoomdClusterTest, MemberResumesThroughAnotherNode) {
  StartNodes();
  Client admin = CreateRoom(0, "moving", "admin");
  std::string token;
  Client bob = Enter(1, "moving", "bob", &token);
  admin->Send(2110, RoomContent("moving", "admin"));
  ASSERT_EQ(bob->NextResult(), 2218);  // seq 1
  bob->Close();
  for (int i = 0; i < 3; ++i) {
    admin->Send(i % 2 == 0 ? 2109 : 2110, RoomContent("moving", "admin"));
  }
  Client back = ConnectTo(2);
  back->Send(2120, ResumeContent("moving", "bob", token, 1));
  for (uint64_t seq = 2; seq <= 4; ++seq) {
    std::optional<Json::Value> event = back->Next();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["seq"].asUInt64(), seq);
  }
  EXPECT_EQ(back->NextResult(), 2231);
  admin->Send(2109, RoomContent("moving", "admin"));
  std::optional<Json::Value> next = back->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["seq"].asUInt64(), 5u) << "nothing sent twice";
  EXPECT_TRUE(back->NothingPending());
}

// A node dies during a visit: the members it held reconnect through HAProxy
// to the other nodes and resume with their tokens; every member ends with
// each event exactly once, and nobody was dropped from the room.
TEST_F(RoomdClusterTest, NodeKilledDuringAVisitItsMembersResumeElsewhere) {
  StartNodes();
  HaproxyProcess haproxy;
  ASSERT_TRUE(
      haproxy.Start({nodes_[0].port(), nodes_[1].port(), nodes_[2].port()}))
      << haproxy.error();
  Client admin = CreateRoom(0, "visit", "admin");
  struct Visitor {
    std::string uid, token;
    Client client;
    std::vector<uint64_t> seqs;
  };
  std::vector<Visitor> visitors(6);
  for (size_t i = 0; i < visitors.size(); ++i) {
    Visitor& v = visitors[i];
    v.uid = "m" + std::to_string(i);
    v.client = EnterOn(Connect(haproxy.port()), "visit", v.uid, &v.token);
  }
  auto event = [&] {
    admin->Send(2110, RoomContent("visit", "admin"));
    admin->Send(2109, RoomContent("visit", "admin"));
  };
  auto collect = [](Visitor* v, milliseconds wait) {
    bool got = false;
    while (std::optional<Json::Value> content = v->client->Next(wait)) {
      if (content->isMember("seq")) {
        v->seqs.push_back((*content)["seq"].asUInt64());
        got = true;
      }
      wait = milliseconds(100);
    }
    return got;
  };
  event();  // seq 1, 2
  for (Visitor& v : visitors) collect(&v, milliseconds(1000));
  ASSERT_EQ(kill(nodes_[2].pid(), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  event();  // seq 3, 4: the members of node 2 miss them
  std::vector<Visitor*> dropped;
  for (Visitor& v : visitors) {
    if (!collect(&v, milliseconds(1000))) dropped.push_back(&v);
  }
  ASSERT_FALSE(dropped.empty()) << "round robin put members on node 2";
  ASSERT_LT(dropped.size(), visitors.size());
  event();  // seq 5, 6, before anyone is back
  for (Visitor* v : dropped) {
    v->client = Connect(haproxy.port());
    v->client->Send(2120, ResumeContent("visit", v->uid, v->token,
                                        v->seqs.empty() ? 0 : v->seqs.back()));
    while (std::optional<Json::Value> content = v->client->Next()) {
      if ((*content)["result"].asInt() == 2231) break;
      ASSERT_TRUE(content->isMember("seq")) << v->uid;
      v->seqs.push_back((*content)["seq"].asUInt64());
    }
    const auto resumed = std::chrono::steady_clock::now();
    std::printf("%s resumed %lld ms after the kill\n", v->uid.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<milliseconds>(resumed - killed)
                        .count()));
  }
  event();  // seq 7, 8
  for (Visitor& v : visitors) {
    SCOPED_TRACE(v.uid);
    collect(&v, milliseconds(1000));
    EXPECT_EQ(v.seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}))
        << "each event once, none lost";
  }
  // Nobody left: the room still has everyone, and the administrator saw no
  // departure.
  Client probe = ConnectTo(1);
  probe->Send(2101, EnterContent("visit", kKey, "probe"));
  std::optional<Json::Value> entered = probe->Next();
  ASSERT_TRUE(entered);
  EXPECT_EQ((*entered)["data"]["nums_of_participants"].asInt(), 8);
  nodes_[2].Stop();
}

// A member whose connection dropped (its node died, or the owner of its
// room did) comes back as the library does: a connection that closes or
// stays silent is tried again on a new one until the room answers. The
// numbers of the events sent again before the 2231 go to `replayed`; the
// 2231 content is returned (nothing: refused or never answered).
std::optional<Json::Value> ResumeUntilAnswered(
    int port, const std::string& room_id, const std::string& uid,
    const std::string& token, uint64_t last_seq, Client* out,
    std::vector<uint64_t>* replayed) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    replayed->clear();
    *out = std::make_unique<RoomdClient>();
    if (!(*out)->Connect(port)) continue;
    (*out)->Send(2120, ResumeContent(room_id, uid, token, last_seq));
    while (std::optional<Json::Value> content =
               (*out)->Next(milliseconds(5000))) {
      const int result = (*content)["result"].asInt();
      if (result == 2231) return content;
      if (!content->isMember("seq")) return std::nullopt;  // refused
      replayed->push_back((*content)["seq"].asUInt64());
    }
  }
  return std::nullopt;
}

std::vector<std::string> Texts(const Json::Value& array) {
  std::vector<std::string> texts;
  for (const Json::Value& text : array) texts.push_back(text.asString());
  return texts;
}

// The owner of a room dies during a visit, with members on it and on the
// two other nodes: everyone resumes elsewhere with its token, the room's
// administrator, meeting, mutes and key are as they were, each member gets
// the events of its gap once and in order, and Redis holds neither the key
// nor a token in the clear.
TEST_F(RoomdClusterTest, OwnerKilledItsRoomGoesOnAtAnotherNode) {
  StartNodes();
  HaproxyProcess haproxy;
  ASSERT_TRUE(
      haproxy.Start({nodes_[0].port(), nodes_[1].port(), nodes_[2].port()}))
      << haproxy.error();
  struct Visitor {
    const char* uid;
    int node;
    std::string token;
    Client client;
  };
  std::array<Visitor, 4> v = {
      Visitor{"admin", 0, "", nullptr}, Visitor{"bob", 1, "", nullptr},
      Visitor{"carol", 2, "", nullptr}, Visitor{"dave", 0, "", nullptr}};
  v[0].client = CreateRoom(0, "survive", "admin", &v[0].token);
  for (size_t i = 1; i < v.size(); ++i) {
    v[i].client = Enter(v[i].node, "survive", v[i].uid, &v[i].token);
  }
  RoomdClient* admin = v[0].client.get();
  // One at a time, so that the order is known: seq 1 to 4.
  const struct {
    RoomdClient* sender;
    int cmd;
    Json::Value content;
    int event;
  } steps[] = {
      {admin, 2107, RoomContent("survive", "carol"), 2219},  // mute carol
      {admin, 2113, RoomContent("survive"), 2225},           // start
      {v[1].client.get(), 2110, RoomContent("survive", "bob"), 2218},
      {v[2].client.get(), 2109, RoomContent("survive", "carol"), 2217},
  };
  for (const auto& step : steps) {
    step.sender->Send(step.cmd, step.content);
    ASSERT_EQ(admin->NextResult(), step.event);
  }
  for (size_t i = 1; i < v.size(); ++i) {
    EXPECT_EQ(Events(v[i].client.get(), milliseconds(300)),
              (std::vector<std::pair<uint64_t, int>>{
                  {1, 2219}, {2, 2225}, {3, 2218}, {4, 2217}}))
        << v[i].uid;
  }
  ASSERT_EQ(kill(nodes_[0].pid(), SIGKILL), 0);
  // A request on its way to the owner as it dies is never answered.
  v[1].client->Send(2110, RoomContent("survive", "bob"));
  // The members on the other nodes are told by a close once their nodes
  // see the owner gone.
  EXPECT_TRUE(v[1].client->WaitForClose());
  EXPECT_TRUE(v[2].client->WaitForClose());

  // Bob first; his speak while the others are away is their gap's last
  // event. Dave comes back claiming less than he saw: 3, 4 and bob's again.
  // The new owner numbers on past the numbers a dying owner may have sent
  // unrecorded (kTaken is the latest number when the room is taken over).
  constexpr uint64_t kTaken = 4 + 1024;
  const struct {
    size_t visitor;
    uint64_t last_seq;
    std::vector<uint64_t> replayed;
  } resumes[] = {{1, 4, {}},
                 {2, 4, {kTaken + 1}},
                 {3, 2, {3, 4, kTaken + 1}},
                 {0, 4, {kTaken + 1}}};
  for (const auto& resume : resumes) {
    Visitor& visitor = v[resume.visitor];
    SCOPED_TRACE(visitor.uid);
    std::vector<uint64_t> replayed;
    std::optional<Json::Value> back = ResumeUntilAnswered(
        haproxy.port(), "survive", visitor.uid, visitor.token, resume.last_seq,
        &visitor.client, &replayed);
    ASSERT_TRUE(back);
    EXPECT_EQ(replayed, resume.replayed);
    const Json::Value& data = (*back)["data"];
    EXPECT_EQ(data["room_admin"].asString(), "admin");
    EXPECT_EQ(data["meeting"].asString(), "running");
    EXPECT_EQ(Texts(data["muted"]), std::vector<std::string>{"carol"});
    EXPECT_EQ(data["muted_by_admin"].asBool(),
              visitor.uid == std::string("carol"));
    EXPECT_EQ(Texts(data["participants"]),
              (std::vector<std::string>{"admin", "bob", "carol", "dave"}));
    EXPECT_EQ(data["resume_token"].asString(), visitor.token);
    EXPECT_EQ(data["seq"].asUInt64(),
              resume.visitor == 1 ? kTaken : kTaken + 1);
    if (resume.visitor == 1) {
      visitor.client->Send(2110, RoomContent("survive", "bob"));
      std::optional<Json::Value> spoke = visitor.client->Next();
      ASSERT_TRUE(spoke);
      EXPECT_EQ((*spoke)["seq"].asUInt64(), kTaken + 1);
    }
  }
  v[0].client->Send(2109, RoomContent("survive", "admin"));
  for (Visitor& visitor : v) {
    SCOPED_TRACE(visitor.uid);
    EXPECT_EQ(Events(visitor.client.get(), milliseconds(300)),
              (std::vector<std::pair<uint64_t, int>>{{kTaken + 2, 2217}}))
        << "nothing twice";
  }
  // The key still opens the room, a wrong one still does not; a token
  // proves its own member only.
  Client erin = Connect(haproxy.port());
  erin->Send(2101, EnterContent("survive", kKey, "erin"));
  std::optional<Json::Value> entered = erin->Next();
  ASSERT_TRUE(entered);
  EXPECT_EQ((*entered)["result"].asInt(), 2202);
  EXPECT_EQ((*entered)["data"]["nums_of_participants"].asInt(), 5);
  Client wrong = Connect(haproxy.port());
  wrong->Send(2101, EnterContent("survive", "KEY-wrong", "frank"));
  EXPECT_EQ(wrong->NextResult(), 2204);
  Client thief = Connect(haproxy.port());
  thief->Send(2120, ResumeContent("survive", "bob", v[2].token, 6));
  std::optional<Json::Value> refused = thief->Next();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["data"]["reason"].asString(), "bad_token");

  const std::string state = redis_.Bulk("GET parley:room:{survive}:state");
  const std::string events = redis_.Bulk(
      "EVAL \"return table.concat(redis.call('LRANGE', KEYS[1], 0, -1))\" 1 "
      "parley:room:{survive}:events");
  ASSERT_NE(state.find("carol"), std::string::npos) << "the room is there";
  ASSERT_FALSE(events.empty());
  std::vector<std::string> secrets = {
      kKey, (*entered)["data"]["resume_token"].asString()};
  for (const Visitor& visitor : v) secrets.push_back(visitor.token);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(state.find(secret), std::string::npos) << secret;
    EXPECT_EQ(events.find(secret), std::string::npos) << secret;
  }
  // The members whose room was on the dead node were closed once; nothing
  // of theirs waits for it afterwards (the nodes check every 100 ms).
  std::this_thread::sleep_for(milliseconds(300));
  for (int node = 1; node <= 2; ++node) {
    EXPECT_EQ(nodes_[node].CountInLog("connections here bound to its rooms"),
              1u)
        << "node " << node;
  }
}

// Members of a dead owner that never come back are removed by a live node
// when their grace period ends, counted from the death at the earliest;
// the others hear it in the order of the rules.
TEST_F(RoomdClusterTest, GraceOfMembersOfADeadOwnerEndsAtALiveNode) {
  constexpr double kGrace = 3.0;
  StartNodes(kGrace);
  Client admin = CreateRoom(0, "expire", "admin");
  std::string token;
  Client bob = Enter(1, "expire", "bob", &token);
  Client dave = Enter(0, "expire", "dave");
  // Dave's answer left before his entry's record (a loss the takeover
  // allows); the death comes after it.
  const auto recorded =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (redis_.Bulk("GET parley:room:{expire}:state").find("dave") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < recorded) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(kill(nodes_[0].pid(), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(bob->WaitForClose());
  std::vector<uint64_t> replayed;
  std::optional<Json::Value> back = ResumeUntilAnswered(
      nodes_[1].port(), "expire", "bob", token, 0, &bob, &replayed);
  ASSERT_TRUE(back);
  EXPECT_EQ(Texts((*back)["data"]["participants"]),
            (std::vector<std::string>{"admin", "bob", "dave"}));
  std::optional<Json::Value> first = bob->Next();
  ASSERT_TRUE(first);
  EXPECT_GE(std::chrono::steady_clock::now() - killed,
            std::chrono::duration<double>(kGrace))
      << "not before the grace period";
  std::vector<std::pair<int, std::string>> heard = {
      {(*first)["result"].asInt(), (*first)["data"]["uid"].asString()}};
  while (std::optional<Json::Value> next = bob->Next(milliseconds(500))) {
    heard.emplace_back((*next)["result"].asInt(),
                       (*next)["data"]["uid"].asString());
  }
  EXPECT_EQ(heard, (std::vector<std::pair<int, std::string>>{
                       {2216, "admin"}, {2223, "bob"}, {2216, "dave"}}));
  EXPECT_EQ(nodes_[1].CountInLog("grace period of uid dave") +
                nodes_[2].CountInLog("grace period of uid dave"),
            1u);
}

// A member gets a room event only once Redis holds its record, so that a
// node taking the room over never numbers anew an event someone had: with
// Redis paused (shorter than the nodes' liveness keys last), the event of
// a speak waits for the pause, and comes with its record.
TEST_F(RoomdClusterTest, AnEventReachesMembersOnlyOnceItIsRecorded) {
  StartNodes();
  Client admin = CreateRoom(0, "ahead", "admin");
  Client bob = Enter(0, "ahead", "bob");
  Events(admin.get(), milliseconds(300));
  const std::string kept = redis_.Command("LLEN parley:room:{ahead}:events");
  ASSERT_EQ(redis_.Command("CLIENT PAUSE 400 ALL"), "+OK");
  const auto paused = std::chrono::steady_clock::now();
  bob->Send(2110, RoomContent("ahead", "bob"));
  ASSERT_EQ(admin->NextResult(), 2218);
  EXPECT_GE(std::chrono::steady_clock::now() - paused, milliseconds(300))
      << "the event went out before its record";
  EXPECT_EQ(redis_.Command("LLEN parley:room:{ahead}:events"),
            ":" + std::to_string(std::stoi(kept.substr(1)) + 1));
}

// The record script, named by its hash, is flushed from Redis under a
// live link: the owner loads it again and the room's record catches up.
TEST_F(RoomdClusterTest, RecordsGoOnAfterRedisForgetsTheScript) {
  StartNodes();
  Client admin = CreateRoom(0, "flushed", "admin");
  Client bob = Enter(0, "flushed", "bob");
  Events(admin.get(), milliseconds(300));
  const int kept =
      std::stoi(redis_.Command("LLEN parley:room:{flushed}:events").substr(1));
  ASSERT_EQ(redis_.Command("SCRIPT FLUSH"), "+OK");
  for (int i = 0; i < 2; ++i) {
    bob->Send(2110, RoomContent("flushed", "bob"));
    ASSERT_EQ(admin->NextResult(), 2218);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string now;
  while (std::chrono::steady_clock::now() < deadline) {
    now = redis_.Command("LLEN parley:room:{flushed}:events");
    if (now == ":" + std::to_string(kept + 2)) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(now, ":" + std::to_string(kept + 2));
  EXPECT_EQ(nodes_[0].CountInLog("loading it again"), 1u);
}

// A dead node's rooms move as soon as its liveness key is gone, not when
// their leases run out: here the dead owner's lease is made to last a
// minute, and its member still resumes at once on another node, while a
// room of a live node, whose member also resumes there, stays with its
// owner.
TEST_F(RoomdClusterTest, ADeadOwnersLeaseDoesNotHoldItsRooms) {
  StartNodes();
  Client admin = CreateRoom(0, "held", "admin");
  std::string bob_token;
  Client bob = Enter(1, "held", "bob", &bob_token);
  Client carol_admin = CreateRoom(2, "kept", "carol");
  std::string dave_token;
  Client dave = Enter(1, "kept", "dave", &dave_token);
  const std::string live_owner = redis_.Bulk("GET parley:room:{kept}:owner");
  ASSERT_FALSE(live_owner.empty());

  ASSERT_EQ(kill(nodes_[0].pid(), SIGKILL), 0);
  ASSERT_EQ(redis_.Command("PEXPIRE parley:room:{held}:owner 60000"), ":1");
  dave.reset();  // a drop of a member whose room's owner lives

  std::vector<uint64_t> replayed;
  std::optional<Json::Value> back = ResumeUntilAnswered(
      nodes_[1].port(), "held", "bob", bob_token, 0, &bob, &replayed);
  ASSERT_TRUE(back) << "the dead owner's lease held the room";
  EXPECT_EQ((*back)["data"]["room_admin"].asString(), "admin");
  EXPECT_NE(redis_.Bulk("GET parley:room:{held}:owner"),
            redis_.Bulk("GET parley:room:{kept}:owner"))
      << "taken over by node 1, not given to node 2";

  back = ResumeUntilAnswered(nodes_[1].port(), "kept", "dave", dave_token, 0,
                             &dave, &replayed);
  ASSERT_TRUE(back);
  EXPECT_EQ(redis_.Bulk("GET parley:room:{kept}:owner"), live_owner)
      << "a live owner's room stays with it";
  dave->Send(2110, RoomContent("kept", "dave"));
  bool heard = false;
  while (std::optional<Json::Value> content = carol_admin->Next()) {
    if ((*content)["result"].asInt() == 2218) {
      heard = true;
      break;
    }
  }
  EXPECT_TRUE(heard) << "dave speaks in the room its owner still runs";
}

// A member resumes while the room's lease names a live node that does not
// have the room (yet): a node whose sweep took the room in Redis answers
// "not here" until it has read the record, and a lease left behind ends
// with its time. The visit goes on once the owner is known, instead of
// being refused as if the room had ended.
TEST_F(RoomdClusterTest, ALeaseHolderWithoutTheRoomDoesNotEndTheVisit) {
  StartNodes();
  Client admin = CreateRoom(0, "late", "admin");
  std::string bob_token;
  Client bob = Enter(1, "late", "bob", &bob_token);
  Client probe = CreateRoom(2, "probe", "carol");
  const std::string node2 = redis_.Bulk("GET parley:room:{probe}:owner");
  ASSERT_FALSE(node2.empty());

  ASSERT_EQ(kill(nodes_[0].pid(), SIGKILL), 0);
  const auto held_from = std::chrono::steady_clock::now();
  ASSERT_EQ(redis_.Command("SET parley:room:{late}:owner " + node2 + " PX 500"),
            "+OK");
  bob.reset();
  std::vector<uint64_t> replayed;
  std::optional<Json::Value> back = ResumeUntilAnswered(
      nodes_[1].port(), "late", "bob", bob_token, 0, &bob, &replayed);
  ASSERT_TRUE(back) << "refused while the room was still recorded";
  EXPECT_GE(std::chrono::steady_clock::now() - held_from,
            std::chrono::milliseconds(400))
      << "answered before the lease naming node " << node2 << " ran out";
  EXPECT_EQ((*back)["data"]["room_admin"].asString(), "admin");
  EXPECT_EQ(nodes_[1].CountInLog("room late taken over with"), 1u);
  EXPECT_EQ(nodes_[1].CountInLog("no room late"), 0u);
}

// Several rooms of a dead owner, their members resuming on both other
// nodes at once while both nodes sweep: each room is taken over by exactly
// one node, and its members on the two nodes hear each other.
TEST_F(RoomdClusterTest, RoomsOfADeadOwnerAreTakenOverOnceEach) {
  StartNodes();
  constexpr int kRooms = 6;
  struct Pair {
    std::string room, bob_token, carol_token;
    Client admin, bob, carol;
  };
  std::vector<Pair> rooms(kRooms);
  for (int i = 0; i < kRooms; ++i) {
    Pair& p = rooms[i];
    p.room = "race" + std::to_string(i);
    p.admin = CreateRoom(0, p.room, "admin");
    p.bob = Enter(1, p.room, "bob", &p.bob_token);
    p.carol = Enter(2, p.room, "carol", &p.carol_token);
  }
  ASSERT_EQ(kill(nodes_[0].pid(), SIGKILL), 0);
  for (Pair& p : rooms) {
    ASSERT_TRUE(p.bob->WaitForClose());
    ASSERT_TRUE(p.carol->WaitForClose());
  }
  // Every resume sent before any answer is read.
  for (Pair& p : rooms) {
    p.bob = ConnectTo(1);
    p.carol = ConnectTo(2);
    p.bob->Send(2120, ResumeContent(p.room, "bob", p.bob_token, 0));
    p.carol->Send(2120, ResumeContent(p.room, "carol", p.carol_token, 0));
  }
  for (Pair& p : rooms) {
    SCOPED_TRACE(p.room);
    std::vector<uint64_t> replayed;
    if (p.bob->NextResult() != 2231) {
      ASSERT_TRUE(ResumeUntilAnswered(nodes_[1].port(), p.room, "bob",
                                      p.bob_token, 0, &p.bob, &replayed));
    }
    if (p.carol->NextResult() != 2231) {
      ASSERT_TRUE(ResumeUntilAnswered(nodes_[2].port(), p.room, "carol",
                                      p.carol_token, 0, &p.carol, &replayed));
    }
  }
  for (Pair& p : rooms) {
    SCOPED_TRACE(p.room);
    p.bob->Send(2110, RoomContent(p.room, "bob"));
    EXPECT_EQ(p.carol->NextResult(), 2218) << "one room, not two";
    p.carol->Send(2110, RoomContent(p.room, "carol"));
    EXPECT_EQ(p.bob->NextResult(), 2218);
    EXPECT_EQ(p.bob->NextResult(), 2218);
    EXPECT_EQ(nodes_[1].CountInLog("room " + p.room + " taken over with") +
                  nodes_[2].CountInLog("room " + p.room + " taken over with"),
              1u);
  }
}

// Redis restarts (append-only file, fsync always): the nodes reconnect, the
// rooms and their ids are still there, and a request sent meanwhile is
// delivered once Redis is back.
TEST_F(RoomdClusterTest, RedisRestartKeepsTheRooms) {
  StartNodes();
  Client admin = CreateRoom(0, "kept", "admin");
  Client bob = Enter(1, "kept", "bob");
  redis_.Stop();
  bob->Send(2110, RoomContent("kept", "bob"));
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(redis_.Start(true)) << redis_.error();
  for (RoomdProcess& node : nodes_) {
    ASSERT_TRUE(
        node.WaitForLog("inbox link to " + redis_.address() + " is back"));
  }
  EXPECT_EQ(admin->NextResult(), 2218) << "bob's speak, held while away";
  EXPECT_EQ(bob->NextResult(), 2218);
  Client other = ConnectTo(2);
  other->Send(2100, CreateContent("kept", kKey));
  EXPECT_EQ(other->NextResult(), 2203) << "the id is still taken";
  admin->Send(2109, RoomContent("kept", "admin"));
  EXPECT_EQ(bob->NextResult(), 2217);
  Client fresh = CreateRoom(2, "after", "carol");
  Client dave = Enter(0, "after", "dave");
  fresh->Send(2110, RoomContent("after", "carol"));
  EXPECT_EQ(dave->NextResult(), 2218);
}

// Redis is killed and restarted from its append-only file, then the owner
// of a room dies: the room's record outlived Redis, and the room goes on
// at another node with its kept events.
TEST_F(RoomdClusterTest, RecordsOutliveARedisRestart) {
  StartNodes();
  Client admin = CreateRoom(0, "durable", "admin");
  std::string token;
  Client bob = Enter(1, "durable", "bob", &token);
  admin->Send(2110, RoomContent("durable", "admin"));
  ASSERT_EQ(bob->NextResult(), 2218);  // seq 1
  redis_.Kill();
  ASSERT_TRUE(redis_.Start(true)) << redis_.error();
  for (RoomdProcess& node : nodes_) {
    ASSERT_TRUE(
        node.WaitForLog("inbox link to " + redis_.address() + " is back"));
  }
  ASSERT_EQ(kill(nodes_[0].pid(), SIGKILL), 0);
  ASSERT_TRUE(bob->WaitForClose());
  std::vector<uint64_t> replayed;
  std::optional<Json::Value> back = ResumeUntilAnswered(
      nodes_[1].port(), "durable", "bob", token, 0, &bob, &replayed);
  ASSERT_TRUE(back);
  EXPECT_EQ(replayed, std::vector<uint64_t>{1});
  EXPECT_EQ(Texts((*back)["data"]["participants"]),
            (std::vector<std::string>{"admin", "bob"}));
}

// An owner finds its lease held by another node (it could not renew it in
// time and the room was taken over): it serves the room no more, and its
// members on every node are closed so that they resume at the new owner.
TEST_F(RoomdClusterTest, OwnerThatLostItsLeaseLetsTheRoomGo) {
  StartNodes();
  Client admin = CreateRoom(0, "stolen", "admin");
  Client bob = Enter(1, "stolen", "bob");
  Client other = CreateRoom(0, "kept", "carol");
  ASSERT_EQ(redis_.Command("SET parley:room:{stolen}:owner 99"), "+OK");
  EXPECT_TRUE(admin->WaitForClose());
  EXPECT_TRUE(bob->WaitForClose());
  EXPECT_TRUE(nodes_[0].WaitForLog("room stolen dropped here"));
  other->Send(2110, RoomContent("kept", "carol"));
  EXPECT_EQ(other->NextResult(), 2218) << "the node's other rooms go on";
}

}  // namespace
}  // namespace parley
