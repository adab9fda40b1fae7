// RoomService without sockets: exact grace-period timing, room lifetime and
// a random-input run, where a process and real time would only blur the
// fault.
#include "server/room_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "room/room_frame.h"

namespace parley {
namespace roomd {
namespace {

using std::chrono::seconds;
constexpr char kKey[] = "secret-key-1";

// Decodes every frame the service sends and keeps the result codes per
// connection.
class RecordingOutput : public RoomServiceOutput {
 public:
  void Send(ConnectionId connection, const Frame& frame) override {
    largest_frame_ = std::max(largest_frame_, frame->size());
    decoder_.Feed(reinterpret_cast<const uint8_t*>(frame->data()),
                  frame->size(), [&](const Json::Value& content) {
                    received_[connection].push_back(content["result"].asInt());
                    last_[connection] = content;
                  });
  }
  // The last content a connection received (null if none).
  Json::Value Last(ConnectionId connection) { return last_[connection]; }
  // Wire bytes of the largest frame sent so far.
  size_t largest_frame() const { return largest_frame_; }
  // Result codes received by a connection since the last call.
  std::vector<int> Take(ConnectionId connection) {
    std::vector<int> results = std::move(received_[connection]);
    received_[connection].clear();
    return results;
  }

 private:
  RoomFrameDecoder decoder_;
  std::map<ConnectionId, std::vector<int>> received_;
  std::map<ConnectionId, Json::Value> last_;
  size_t largest_frame_ = 0;
};

class RoomServiceTest : public ::testing::Test {
 protected:
  RoomServiceTest()
      : log_(open_memstream(&log_text_, &log_size_)),
        logger_(LogLevel::kDebug, log_) {
    Reset();
  }
  ~RoomServiceTest() override {
    service_.reset();
    std::fclose(log_);
    std::free(log_text_);
  }

  void Reset(size_t max_members = 4, BridgeControl* bridge = nullptr) {
    RoomServiceOptions options;
    options.grace = seconds(10);
    options.max_members = max_members;
    options.bridge = bridge;
    output_ = std::make_unique<RecordingOutput>();
    service_ = std::make_unique<RoomService>(options, output_.get(), &logger_);
  }

  void Request(ConnectionId connection, int cmd, Json::Value content) {
    content["cmd"] = cmd;
    service_->OnContent(connection, content, now_);
  }
  void Create(ConnectionId connection, const std::string& room) {
    Json::Value content(Json::objectValue);
    content["room_id"] = room;
    content["room_key"] = kKey;
    content["room_theme"] = "t";
    content["allow_join_in_meeting"] = true;
    Request(connection, 2100, content);
  }
  void Enter(ConnectionId connection, const std::string& room,
             const std::string& uid) {
    Json::Value content(Json::objectValue);
    content["room_id"] = room;
    content["room_key"] = kKey;
    content["uid"] = uid;
    Request(connection, 2101, content);
  }
  void Named(ConnectionId connection, int cmd, const std::string& room,
             const std::string& uid = "") {
    Json::Value content(Json::objectValue);
    content["room_id"] = room;
    if (!uid.empty()) content["uid"] = uid;
    Request(connection, cmd, content);
  }
  void Close(ConnectionId connection) {
    service_->OnConnectionClosed(connection, now_);
  }
  std::string Log() {
    std::fflush(log_);
    return std::string(log_text_, log_size_);
  }

  char* log_text_ = nullptr;
  size_t log_size_ = 0;
  std::FILE* log_;
  Logger logger_;
  std::unique_ptr<RecordingOutput> output_;
  std::unique_ptr<RoomService> service_;
  Clock::time_point now_ = Clock::time_point() + seconds(1000);
};

using Uids = std::vector<std::string>;

TEST_F(RoomServiceTest, GraceEntryOfAnEarlierDropDoesNotEndALaterOne) {
  Create(1, "r");
  Enter(1, "r", "admin");
  Enter(2, "r", "bob");
  output_->Take(1);

  Close(2);  // grace until t+10
  now_ += seconds(5);
  Enter(3, "r", "bob");  // back on connection 3 at t+5, with the key
  Named(3, 2110, "r", "bob");
  EXPECT_EQ(output_->Take(3), (std::vector<int>{2202, 2218}));
  now_ += seconds(3);
  Close(3);  // grace until t+18

  service_->ExpireGrace(now_ + seconds(3));  // t+11
  EXPECT_EQ(service_->MemberUids("r"), (Uids{"admin", "bob"}));
  EXPECT_EQ(output_->Take(1), std::vector<int>{2218});
  service_->ExpireGrace(now_ + seconds(10));  // t+18
  EXPECT_EQ(service_->MemberUids("r"), Uids{"admin"});
  EXPECT_EQ(output_->Take(1), std::vector<int>{2216});
}

TEST_F(RoomServiceTest, GraceEndsAtItsDeadlineAndHandsOverAdministration) {
  Create(1, "r");
  Enter(1, "r", "admin");
  Enter(2, "r", "bob");
  Enter(3, "r", "carol");
  output_->Take(2);
  Close(1);
  service_->ExpireGrace(now_ + seconds(10) - Clock::duration(1));
  EXPECT_EQ(service_->AdminOf("r"), "admin");
  EXPECT_TRUE(output_->Take(2).empty());
  service_->ExpireGrace(now_ + seconds(10));
  EXPECT_EQ(service_->AdminOf("r"), "bob");
  EXPECT_EQ(output_->Take(2), (std::vector<int>{2216, 2223}));
  EXPECT_EQ(service_->MemberUids("r"), (Uids{"bob", "carol"}));
}

TEST_F(RoomServiceTest, RoomLivesWhileAMemberOrItsCreatorIsBound) {
  struct Case {
    const char* name;
    std::function<void()> steps;
    bool room_left;
  };
  const Case cases[] = {
      {"created, creator still connected", [this] { Create(1, "r"); }, true},
      {"creator disconnects before entering",
       [this] {
         Create(1, "r");
         Close(1);
       },
       false},
      {"creator creates another room before entering",
       [this] {
         Create(1, "r");
         Create(1, "other");
       },
       false},
      {"the last member leaves",
       [this] {
         Create(1, "r");
         Enter(1, "r", "a");
         Named(1, 2102, "r", "a");
       },
       false},
      {"another user entered and left, the creator has not entered yet",
       [this] {
         Create(1, "r");
         Enter(2, "r", "b");
         Named(2, 2102, "r", "b");
       },
       true},
      {"the only member's grace period is running",
       [this] {
         Create(1, "r");
         Enter(1, "r", "a");
         Close(1);
         service_->ExpireGrace(now_ + seconds(9));
       },
       true},
      {"the only member's grace period is over",
       [this] {
         Create(1, "r");
         Enter(1, "r", "a");
         Close(1);
         service_->ExpireGrace(now_ + seconds(10));
       },
       false},
      {"the administrator kicks itself, nobody left",
       [this] {
         Create(1, "r");
         Enter(1, "r", "a");
         Named(1, 2106, "r", "a");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.steps();
    EXPECT_EQ(service_->HasRoom("r"), c.room_left);
  }
}

TEST_F(RoomServiceTest, DestroyedRoomFreesItsMembersConnections) {
  Create(1, "r");
  Enter(1, "r", "admin");
  Enter(2, "r", "bob");
  Named(1, 2103, "r");
  EXPECT_FALSE(service_->HasRoom("r"));
  output_->Take(2);
  // bob's connection is free to create and enter another room.
  Create(2, "next");
  EXPECT_EQ(output_->Take(2), std::vector<int>{2201});
  Enter(2, "next", "bob");
  EXPECT_EQ(output_->Take(2), std::vector<int>{2202});
  EXPECT_EQ(service_->AdminOf("next"), "bob");
  // The old grace-less member is not kept anywhere.
  Close(1);
  service_->ExpireGrace(now_ + seconds(60));
  EXPECT_EQ(service_->MemberUids("next"), Uids{"bob"});
}

TEST_F(RoomServiceTest, EmptyUidsAndRoomIdsAreIdsLikeAnyOther) {
  Create(1, "");
  Enter(2, "", "");  // enters before the creator: nobody administers yet
  EXPECT_EQ(output_->Take(2), std::vector<int>{2202});
  Named(2, 2113, "");
  EXPECT_EQ(service_->MeetingOf(""), MeetingState::kIdle);
  EXPECT_EQ(output_->Take(2), std::vector<int>{2230});
  EXPECT_EQ(output_->Last(2)["data"]["reason"].asString(), "not_admin");
  Enter(1, "", "admin");
  EXPECT_EQ(service_->AdminOf(""), "admin");

  Close(2);  // member "" keeps its place for the grace period only
  Named(1, 2110, "", "admin");
  EXPECT_TRUE(output_->Take(2).empty()) << "sent to a closed connection";
  service_->ExpireGrace(now_ + seconds(10));
  EXPECT_EQ(service_->MemberUids(""), Uids{"admin"});
  Close(1);
  service_->ExpireGrace(now_ + seconds(20));
  EXPECT_FALSE(service_->HasRoom(""));
}

// Every text a client names is checked against what the host records hold
// (room id 9, uid 31, theme 63, key 15 bytes) and for control bytes, in
// every request that names it; a refusal is answered 2230 with the request
// and a reason, changes nothing and reaches nobody else.
TEST_F(RoomServiceTest, NamedTextsAreCheckedAgainstTheirLimits) {
  // Who sends: 1 the administrator of "r", 2 its member "bob", 3 a fresh
  // connection.
  struct Case {
    const char* name;
    ConnectionId sender;
    int cmd;
    const char* member;  // replaced in the request's good content
    std::string value;
    int accepted;         // first answer when the text is good
    const char* refused;  // reason token, or null when the text is good
  };
  const std::string uid31(31, 'u');
  const Case cases[] = {
      {"room id of 9 bytes", 3, 2100, "room_id", "123456789", 2201, nullptr},
      {"room id of 10 bytes", 3, 2100, "room_id", "1234567890", 0,
       kInvalidRoomId},
      {"theme of 63 bytes", 3, 2100, "room_theme", std::string(63, 't'), 2201,
       nullptr},
      {"theme of 64 bytes", 3, 2100, "room_theme", std::string(64, 't'), 0,
       kInvalidTheme},
      {"theme with bytes above 0x7f", 3, 2100, "room_theme", "caf\xc3\xa9",
       2201, nullptr},
      {"theme with 0x01", 3, 2100, "room_theme", "a\x01b", 0, kInvalidTheme},
      {"theme with 0x7f", 3, 2100, "room_theme", "a\x7f", 0, kInvalidTheme},
      {"key of 15 bytes", 3, 2100, "room_key", std::string(15, 'k'), 2201,
       nullptr},
      {"key of 16 bytes", 3, 2100, "room_key", std::string(16, 'k'), 0,
       kInvalidKey},
      {"uid of 31 bytes", 3, 2101, "uid", uid31, 2202, nullptr},
      {"uid of 32 bytes", 3, 2101, "uid", uid31 + "u", 0, kInvalidUid},
      {"empty uid", 3, 2101, "uid", "", 2202, nullptr},
      {"uid cut at 31 bytes would read as another", 3, 2101, "uid",
       std::string(31, 'b') + "-mallory", 0, kInvalidUid},
      {"uid with a NUL", 3, 2101, "uid",
       std::string("bob\0 (actually mallory)", 24), 0, kInvalidUid},
      {"uid with a line feed", 3, 2101, "uid", "carol\nforged", 0, kInvalidUid},
      {"uid of 3,000 control bytes", 3, 2101, "uid", std::string(3000, '\x01'),
       0, kInvalidUid},
      {"entry naming a room id of 10 bytes", 3, 2101, "room_id", "r23456789x",
       0, kInvalidRoomId},
      {"entry with a key of 16 bytes", 3, 2101, "room_key",
       std::string(16, 'k'), 0, kInvalidKey},
      {"speak naming a uid of 32 bytes", 2, 2110, "uid", uid31 + "b", 0,
       kInvalidUid},
      {"kick naming a uid with 0x1b", 1, 2106, "uid", "bob\x1b[2J", 0,
       kInvalidUid},
      {"kick naming bob", 1, 2106, "uid", "bob", 2213, nullptr},
      {"settings with a theme of 64 bytes", 1, 2118, "room_theme",
       std::string(64, 't'), 0, kInvalidTheme},
      {"settings with a NUL in the key", 1, 2118, "room_key",
       std::string("k\0", 2), 0, kInvalidKey},
      {"settings with a theme of 63 bytes", 1, 2118, "room_theme",
       std::string(63, 't'), 2214, nullptr},
      {"destroy naming a room id with a tab", 1, 2103, "room_id", "r\t", 0,
       kInvalidRoomId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Create(1, "r");
    Enter(1, "r", "admin");
    Enter(2, "r", "bob");
    output_->Take(1);
    output_->Take(2);
    Json::Value content(Json::objectValue);
    content["room_id"] = c.cmd == 2100 ? "new" : "r";
    if (c.cmd == 2100 || c.cmd == 2101 || c.cmd == 2118) {
      content["room_key"] = kKey;
    }
    if (c.cmd == 2100 || c.cmd == 2118) {
      content["room_theme"] = "t";
      content["allow_join_in_meeting"] = true;
    }
    if (c.cmd == 2101) content["uid"] = "carol";
    if (c.cmd == 2110 || c.cmd == 2106) content["uid"] = "bob";
    content[c.member] = c.value;
    Request(c.sender, c.cmd, content);

    const std::vector<int> answers = output_->Take(c.sender);
    ASSERT_FALSE(answers.empty());
    if (c.refused == nullptr) {
      EXPECT_EQ(answers.front(), c.accepted);
      continue;
    }
    EXPECT_EQ(answers, std::vector<int>{2230});
    const Json::Value refusal = output_->Last(c.sender);
    EXPECT_EQ(refusal["data"]["request"].asInt(), c.cmd);
    EXPECT_EQ(refusal["data"]["reason"].asString(), c.refused);
    // Nothing changed and nobody else heard of it.
    for (ConnectionId other : {1, 2, 3}) {
      if (other != c.sender) {
        EXPECT_TRUE(output_->Take(other).empty()) << other;
      }
    }
    EXPECT_EQ(service_->MemberUids("r"), (Uids{"admin", "bob"}));
    EXPECT_FALSE(service_->HasRoom("new"));
    EXPECT_FALSE(service_->HasRoom(c.value));
    // The refusal is logged with the text cut and never with a key.
    const std::string log = Log();
    EXPECT_NE(log.find("refused: member \"" + std::string(c.member) + "\""),
              std::string::npos);
    if (std::string(c.member) == "room_key") {
      EXPECT_EQ(log.find(c.value), std::string::npos);
    }
    if (c.value.size() > 64) {
      EXPECT_NE(log.find("...[" + std::to_string(c.value.size()) + " bytes]"),
                std::string::npos);
      EXPECT_EQ(log.find(c.value.substr(0, 65)), std::string::npos);
    }
  }
}

// The entry answer lists every member: a room that would make it larger
// than a client accepts refuses the entry as too_large at its source, and
// no frame over the bound is ever sent.
TEST_F(RoomServiceTest, EntryWhoseAnswerWouldNotFitIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
  // A thousand ever longer answers are built and decoded: a second here,
  // a minute and a half under the sanitizer's full malloc stacks.
  GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
  Reset(/*max_members=*/5000);
  Create(1, "r");
  Enter(1, "r", "admin");
  output_->Take(1);
  // 31-byte uids of quotes, each written as 2 bytes: ~66 bytes a member.
  auto uid = [](int i) {
    std::string text = std::to_string(i);
    return std::string(31 - text.size(), '"') + text;
  };
  int entered = 1;
  ConnectionId connection = 2;
  for (;; ++connection) {
    Enter(connection, "r", uid(static_cast<int>(connection)));
    const std::vector<int> answers = output_->Take(connection);
    ASSERT_EQ(answers.size(), 1u);
    if (answers.front() != 2202) break;
    ++entered;
    ASSERT_LT(entered, 2000) << "never refused";
  }
  const Json::Value refusal = output_->Last(connection);
  EXPECT_EQ(refusal["result"].asInt(), 2230);
  EXPECT_EQ(refusal["data"]["request"].asInt(), 2101);
  EXPECT_EQ(refusal["data"]["reason"].asString(), "too_large");
  EXPECT_EQ(service_->MemberUids("r").size(), static_cast<size_t>(entered));
  EXPECT_LE(output_->largest_frame(),
            kRoomFramePrefixSize + kMaxIncomingFrameText);
  // The largest answer sent came close to the bound: the refusal was not
  // premature.
  EXPECT_GT(output_->largest_frame(),
            kRoomFramePrefixSize + kMaxIncomingFrameText - 80);
  // The refused connection is not a member: its requests are refused.
  Named(connection, 2110, "r", uid(static_cast<int>(connection)));
  EXPECT_TRUE(output_->Take(1).empty());
  // Members already in keep being served.
  Named(2, 2109, "r", uid(2));
  EXPECT_EQ(output_->Take(1), std::vector<int>{2217});
}

// A member the administrator muted, one by one or with mute-all, cannot
// speak until the administrator unmutes it: its speak is refused to it
// alone with muted_by_admin, and silence stays allowed. The steps run in
// order on one room; each names what each member's speak gets after it.
TEST_F(RoomServiceTest, AdministratorsMutesHoldUntilLifted) {
  Reset(/*max_members=*/8);
  Create(1, "r");
  Enter(1, "r", "admin");
  Enter(2, "r", "bob");
  Enter(3, "r", "carol");
  std::map<ConnectionId, std::string> uids = {
      {1, "admin"}, {2, "bob"}, {3, "carol"}};
  // Speaks as `connection`; true when the room heard it (2218 at admin),
  // false when it was refused to the speaker alone.
  auto speaks = [&](ConnectionId connection) {
    for (auto& [c, uid] : uids) output_->Take(c);
    Named(connection, 2110, "r", uids[connection]);
    const std::vector<int> at_speaker = output_->Take(connection);
    if (at_speaker == std::vector<int>{2230}) {
      EXPECT_EQ(output_->Last(connection)["data"]["reason"].asString(),
                "muted_by_admin");
      EXPECT_EQ(output_->Last(connection)["data"]["request"].asInt(), 2110);
      for (auto& [c, uid] : uids) {
        EXPECT_TRUE(output_->Take(c).empty()) << uid << " heard a refusal";
      }
      return false;
    }
    EXPECT_EQ(at_speaker, std::vector<int>{2218});
    return true;
  };
  auto admin = [&](int cmd, const std::string& target = "") {
    Named(1, cmd, "r", target);
  };
  struct Step {
    const char* name;
    std::function<void()> action;
    std::map<ConnectionId, bool> heard;
  };
  const Step steps[] = {
      {"nobody muted", [] {}, {{1, true}, {2, true}, {3, true}}},
      {"bob muted",
       [&] { admin(2107, "bob"); },
       {{1, true}, {2, false}, {3, true}}},
      {"bob falls silent, still muted",
       [&] {
         Named(2, 2109, "r", "bob");
         EXPECT_EQ(output_->Take(1).back(), 2217);
       },
       {{2, false}}},
      {"bob unmuted", [&] { admin(2108, "bob"); }, {{2, true}, {3, true}}},
      {"mute-all spares the administrator",
       [&] { admin(2111); },
       {{1, true}, {2, false}, {3, false}}},
      {"a member entering under mute-all is muted",
       [&] {
         Enter(4, "r", "dave");
         uids[4] = "dave";
         EXPECT_TRUE(output_->Last(4)["data"]["muted_by_admin"].asBool());
       },
       {{4, false}}},
      {"carol unmuted alone",
       [&] { admin(2108, "carol"); },
       {{2, false}, {3, true}, {4, false}}},
      {"a muted member coming back within its grace period stays muted",
       [&] {
         Close(2);
         uids.erase(2);
         Enter(5, "r", "bob");
         uids[5] = "bob";
       },
       {{5, false}}},
      {"unmute-all", [&] { admin(2112); }, {{3, true}, {4, true}, {5, true}}},
      {"a member entering after unmute-all is not muted",
       [&] {
         Enter(6, "r", "erin");
         uids[6] = "erin";
         EXPECT_FALSE(output_->Last(6)["data"]["muted_by_admin"].asBool());
       },
       {{6, true}}},
      {"a muted member made administrator speaks",
       [&] {
         admin(2107, "carol");
         admin(2117, "carol");
       },
       {{3, true}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.action();
    for (const auto& [connection, heard] : step.heard) {
      EXPECT_EQ(speaks(connection), heard) << uids[connection];
    }
  }
}

// A room keeps its latest kRoomHistoryEvents events for members that come
// back: one that missed exactly that many gets them all, in order; one
// that missed one more cannot come back whole, so it is refused and
// leaves the room, and the others are told.
TEST_F(RoomServiceTest, ResumeSendsAgainWhatTheRoomKeepsAndNoMore) {
  struct Case {
    const char* name;
    size_t missed;
    bool resumed;
  };
  const Case cases[] = {
      {"every missed event kept", kRoomHistoryEvents, true},
      {"one more than kept", kRoomHistoryEvents + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Create(1, "r");
    Enter(1, "r", "admin");
    Enter(2, "r", "bob");
    const Json::Value entered = output_->Last(2);
    ASSERT_EQ(entered["result"].asInt(), 2202);
    Close(2);
    for (size_t i = 0; i < c.missed; ++i)
      Named(1, i % 2 ? 2108 : 2107, "r", "admin");
    output_->Take(1);
    Json::Value resume(Json::objectValue);
    resume["room_id"] = "r";
    resume["uid"] = "bob";
    resume["token"] = entered["data"]["resume_token"];
    resume["last_seq"] = entered["data"]["seq"];
    Request(3, 2120, resume);
    const std::vector<int> got = output_->Take(3);
    if (c.resumed) {
      ASSERT_EQ(got.size(), c.missed + 1);
      for (size_t i = 0; i < c.missed; ++i) {
        ASSERT_EQ(got[i], i % 2 ? 2220 : 2219) << i;
      }
      EXPECT_EQ(got.back(), 2231);
      EXPECT_EQ(service_->MemberUids("r"), (Uids{"admin", "bob"}));
      EXPECT_TRUE(output_->Take(1).empty());
    } else {
      EXPECT_EQ(got, std::vector<int>{2230});
      EXPECT_EQ(output_->Last(3)["data"]["reason"].asString(),
                "no_such_member");
      EXPECT_EQ(service_->MemberUids("r"), Uids{"admin"});
      EXPECT_EQ(output_->Take(1), std::vector<int>{2216});
    }
  }
}

// A room's record taken to another service (another node): settings,
// administrator, meeting, mutes and events go on; the key and the tokens
// still work though the record holds only their hashes; a member's grace
// period ends when it would have, a connected member's one period after
// the import; a record cut anywhere is refused whole.
TEST_F(RoomServiceTest, RecordOfARoomGoesOnInAnotherService) {
  RoomServiceOptions options;
  options.grace = seconds(10);
  options.record_rooms = true;
  output_ = std::make_unique<RecordingOutput>();
  service_ = std::make_unique<RoomService>(options, output_.get(), &logger_);
  Create(1, "r");
  Enter(1, "r", "admin");
  Enter(2, "r", "bob");
  const std::string bob_token =
      output_->Last(2)["data"]["resume_token"].asString();
  Enter(3, "r", "carol");
  const std::string carol_token =
      output_->Last(3)["data"]["resume_token"].asString();
  Named(1, 2107, "r", "carol");  // seq 1: carol muted
  Named(1, 2113, "r");           // seq 2: the meeting starts
  Close(2);                      // bob's grace until t+10
  now_ += seconds(4);
  EXPECT_EQ(service_->TakeChangedRooms(), std::vector<std::string>{"r"});
  EXPECT_TRUE(service_->TakeChangedRooms().empty());
  bool full = false;
  std::string state;
  std::vector<std::string> events;
  ASSERT_TRUE(service_->ExportRoom("r", now_, &full, &state, &events));
  EXPECT_TRUE(full) << "never recorded before";
  EXPECT_EQ(events.size(), 2u);
  for (const std::string& secret : {std::string(kKey), bob_token, carol_token})
    EXPECT_EQ(state.find(secret), std::string::npos);
  // Only what is new goes next time.
  Named(1, 2110, "r", "admin");  // seq 3
  EXPECT_EQ(service_->TakeChangedRooms(), std::vector<std::string>{"r"});
  std::vector<std::string> more;
  full = false;
  ASSERT_TRUE(service_->ExportRoom("r", now_, &full, &state, &more));
  EXPECT_FALSE(full);
  ASSERT_EQ(more.size(), 1u);
  events.push_back(more[0]);

  RecordingOutput other_output;
  RoomService other(options, &other_output, &logger_);
  const Clock::time_point later = now_ + seconds(500);  // another clock
  std::string room_id, error;
  for (size_t cut = 0; cut < state.size(); ++cut) {
    ASSERT_FALSE(
        other.ImportRoom(state.substr(0, cut), events, later, &room_id, &error))
        << cut;
  }
  EXPECT_EQ(other.room_count(), 0u);
  ASSERT_TRUE(other.ImportRoom(state, events, later, &room_id, &error))
      << error;
  EXPECT_EQ(room_id, "r");
  EXPECT_FALSE(other.ImportRoom(state, events, later, &room_id, &error))
      << "a room that is here already";
  EXPECT_EQ(other.MemberUids("r"), (Uids{"admin", "bob", "carol"}));
  EXPECT_EQ(other.AdminOf("r"), "admin");
  EXPECT_EQ(other.MeetingOf("r"), MeetingState::kRunning);

  auto request = [&](ConnectionId connection, int cmd, Json::Value content) {
    content["cmd"] = cmd;
    other.OnContent(connection, content, later);
    return other_output.Last(connection);
  };
  Json::Value resume(Json::objectValue);
  resume["room_id"] = "r";
  resume["uid"] = "carol";
  resume["token"] = bob_token;
  resume["last_seq"] = 1;
  EXPECT_EQ(request(13, 2120, resume)["data"]["reason"].asString(),
            "bad_token");
  resume["token"] = carol_token;
  const Json::Value back = request(13, 2120, resume);
  EXPECT_EQ(other_output.Take(13), (std::vector<int>{2230, 2225, 2218, 2231}))
      << "the refusal, then seq 2 and 3 again";
  EXPECT_EQ(back["data"]["resume_token"].asString(), carol_token);
  EXPECT_TRUE(back["data"]["muted_by_admin"].asBool());
  Json::Value speak(Json::objectValue);
  speak["room_id"] = "r";
  speak["uid"] = "carol";
  EXPECT_EQ(request(13, 2110, speak)["data"]["reason"].asString(),
            "muted_by_admin");
  Json::Value entry(Json::objectValue);
  entry["room_id"] = "r";
  entry["uid"] = "dave";
  entry["room_key"] = "wrong";
  EXPECT_EQ(request(14, 2101, entry)["result"].asInt(), 2204);
  entry["room_key"] = kKey;
  EXPECT_EQ(request(14, 2101, entry)["result"].asInt(), 2202);
  other_output.Take(13);

  // Bob had 6 s of grace left; the administrator was connected: a whole
  // period from the import. Carol came back.
  other.ExpireGrace(later + seconds(5));
  EXPECT_EQ(other.MemberUids("r"), (Uids{"admin", "bob", "carol", "dave"}));
  other.ExpireGrace(later + seconds(7));
  EXPECT_EQ(other.MemberUids("r"), (Uids{"admin", "carol", "dave"}));
  EXPECT_EQ(other_output.Take(13), std::vector<int>{2216});
  other.ExpireGrace(later + seconds(9));
  EXPECT_EQ(other.AdminOf("r"), "admin");
  other.ExpireGrace(later + seconds(11));
  EXPECT_EQ(other.MemberUids("r"), (Uids{"carol", "dave"}));
  EXPECT_EQ(other_output.Take(13), (std::vector<int>{2216, 2223}));
  EXPECT_EQ(other.AdminOf("r"), "carol");
}

// Random requests, closes and clock steps from a few connections into a few
// rooms. Under the sanitizer build this finds dangling room or member
// references; in any build it checks that members stay unique and that no
// key reaches the log.
TEST_F(RoomServiceTest, RandomTrafficKeepsTheStateConsistent) {
  std::mt19937 random(20261221);
  const char* const rooms[] = {"r0", "r1", "r2"};
  const char* const uids[] = {"a", "b", "c", "d", "e"};
  const int codes[] = {2100, 2101, 2102, 2103, 2106, 2107, 2108,
                       2109, 2110, 2111, 2112, 2113, 2114, 2115,
                       2116, 2117, 2118, 2119, 2120, 2104, 0};
  auto pick = [&random](auto& array) {
    return array[random() % std::size(array)];
  };
  // The latest resume token handed out, by room and uid, for resumes that
  // get past the token check.
  std::map<std::string, std::string> tokens;
  for (int step = 0; step < 60000; ++step) {
    const ConnectionId connection = 1 + random() % 8;
    const int action = static_cast<int>(random() % 100);
    if (action == 0) {
      Close(connection);
      continue;
    }
    if (action == 1) {
      now_ += seconds(random() % 4);
      service_->ExpireGrace(now_);
      continue;
    }
    Json::Value content(Json::objectValue);
    content["cmd"] = pick(codes);
    // Mostly a connection's own room and uid, so that requests get past the
    // checks; sometimes anything.
    if (random() % 8 != 0) {
      content["room_id"] =
          random() % 8 ? rooms[connection % std::size(rooms)] : pick(rooms);
    }
    if (random() % 4 != 0) {
      content["uid"] =
          random() % 3 ? uids[connection % std::size(uids)] : pick(uids);
    }
    if (random() % 3 != 0) content["room_key"] = random() % 4 ? kKey : "bad";
    if (random() % 3 != 0) content["room_theme"] = "theme";
    if (random() % 3 != 0) content["allow_join_in_meeting"] = random() % 2 == 0;
    if (random() % 16 == 0) content["uid"] = 7;  // wrong type
    if (content["cmd"].asInt() == 2120 && random() % 4 != 0) {
      const std::string named =
          content["room_id"].asString() + "/" + content["uid"].asString();
      content["token"] = random() % 8 ? tokens[named] : "0";
      content["last_seq"] = static_cast<Json::UInt64>(random() % 300);
    }
    service_->OnContent(connection, random() % 50 ? content : Json::Value(3),
                        now_);
    const Json::Value& last = output_->Last(connection);
    if (last["result"].asInt() == 2202 && content.isObject()) {
      tokens[content["room_id"].asString() + "/" + content["uid"].asString()] =
          last["data"]["resume_token"].asString();
    }
    for (const char* room : rooms) {
      const Uids members = service_->MemberUids(room);
      ASSERT_EQ(std::set<std::string>(members.begin(), members.end()).size(),
                members.size())
          << "duplicate member in " << room << " at step " << step;
      const std::string admin = service_->AdminOf(room);
      if (!admin.empty()) {
        ASSERT_NE(std::find(members.begin(), members.end(), admin),
                  members.end())
            << "administrator " << admin << " of " << room
            << " is not a member, step " << step;
      }
    }
  }
  const std::string log = Log();
  EXPECT_EQ(log.find(kKey), std::string::npos);
  // The run reached the interesting paths, not only refusals.
  for (const char* reached :
       {"entered room", "taken over by connection", "kicked from room",
        "resumed on connection", "destroyed by uid", "is over", " is ended",
        "settings of room", "removed: no members left"}) {
    EXPECT_NE(log.find(reached), std::string::npos) << reached;
  }
}

// The bridge as the service asks it: every call in order, creations held
// until the test answers them.
class FakeBridge : public BridgeControl {
 public:
  void CreateRoom(const std::string& room, const std::string& pin,
                  std::function<void(bool)> done) override {
    calls.push_back("create " + room + " " + pin);
    creations.push_back(std::move(done));
  }
  void Kick(const std::string& room, const std::string& uid) override {
    calls.push_back("kick " + room + " " + uid);
  }
  void SetMutes(const std::string& room, const BridgeMutes& mutes) override {
    std::string call = "mutes " + room + (mutes.all_muted ? " all" : "");
    for (const auto& [uid, muted] : mutes.members) {
      if (muted) call += " " + uid;
    }
    for (const std::string& uid : mutes.unmute) call += " -" + uid;
    if (mutes.unmute_others) call += " -others";
    if (mutes.has_admin) call += " spare " + mutes.admin;
    calls.push_back(call);
  }
  void SetPin(const std::string& room, const std::string& pin) override {
    calls.push_back("pin " + room + " " + pin);
  }
  void DestroyRoom(const std::string& room) override {
    calls.push_back("destroy " + room);
  }
  // The calls since the last Take.
  std::vector<std::string> Take() { return std::exchange(calls, {}); }
  // Answers the `index`th creation.
  void Complete(size_t index, bool ok) { creations.at(index)(ok); }

  std::vector<std::string> calls;
  std::vector<std::function<void(bool)>> creations;
};

using Calls = std::vector<std::string>;

// With a bridge, a creation is answered once the bridge room exists (and
// says the service administers it), refused with bridge_failed when the
// bridge does not make it, and a late answer for a room that is gone (or
// was made again by someone else) is dropped.
TEST_F(RoomServiceTest, CreationWaitsForTheBridgeRoom) {
  FakeBridge bridge;
  Reset(4, &bridge);

  // Made: nothing until the bridge answers, then 2201 and a 2202 that say so.
  Create(1, "r");
  EXPECT_TRUE(output_->Take(1).empty());
  EXPECT_EQ(bridge.Take(), Calls{"create r " + std::string(kKey)});
  bridge.Complete(0, true);
  EXPECT_EQ(output_->Take(1), std::vector<int>{2201});
  EXPECT_TRUE(output_->Last(1)["data"]["bridge_managed"].asBool());
  Enter(1, "r", "admin");
  EXPECT_EQ(output_->Take(1), std::vector<int>{2202});
  EXPECT_TRUE(output_->Last(1)["data"]["bridge_managed"].asBool());

  // Refused: the room is not made, and its creator may try again.
  Create(2, "s");
  bridge.Complete(1, false);
  EXPECT_EQ(output_->Take(2), std::vector<int>{2230});
  EXPECT_EQ(output_->Last(2)["data"]["request"].asInt(), 2100);
  EXPECT_EQ(output_->Last(2)["data"]["reason"].asString(), "bridge_failed");
  EXPECT_FALSE(service_->HasRoom("s"));
  Enter(2, "s", "u");
  EXPECT_EQ(output_->Take(2), std::vector<int>{2203});
  bridge.Take();

  // Nobody but its creator enters a room whose bridge room is not made; a
  // creator that entered before the answer sees the room end on a refusal.
  Create(5, "u");
  Enter(6, "u", "early");
  EXPECT_EQ(output_->Take(6), std::vector<int>{2203});
  Enter(5, "u", "creator");
  EXPECT_EQ(output_->Take(5), std::vector<int>{2202});
  bridge.Complete(2, false);
  EXPECT_EQ(output_->Take(5), (std::vector<int>{2230, 2224}));
  EXPECT_FALSE(service_->HasRoom("u"));
  bridge.Take();

  // The creator goes before the answer: the room ends, its bridge room is
  // destroyed after its creation, and the late answer reaches nobody, not
  // even a new creator of the same id, whose own answer still counts.
  Create(3, "t");
  Close(3);
  EXPECT_FALSE(service_->HasRoom("t"));
  Create(4, "t");
  EXPECT_EQ(bridge.Take(), (Calls{"create t " + std::string(kKey), "destroy t",
                                  "create t " + std::string(kKey)}));
  bridge.Complete(3, true);
  EXPECT_TRUE(output_->Take(4).empty());
  bridge.Complete(4, true);
  EXPECT_EQ(output_->Take(4), std::vector<int>{2201});
}

// The administrator's requests are carried out on the bridge, in order; a
// refused request, or a key left as it was, asks nothing of the bridge.
TEST_F(RoomServiceTest, AdministratorsRequestsReachTheBridge) {
  FakeBridge bridge;
  Reset(8, &bridge);
  Create(1, "r");
  bridge.Complete(0, true);
  Enter(1, "r", "boss");
  Enter(2, "r", "bob");
  Enter(3, "r", "carol");
  bridge.Take();
  auto settings = [&](const std::string& key) {
    Json::Value content(Json::objectValue);
    content["room_id"] = "r";
    content["room_theme"] = "t";
    content["room_key"] = key;
    content["allow_join_in_meeting"] = true;
    Request(2, 2118, content);
  };
  struct Step {
    const char* name;
    std::function<void()> action;
    Calls calls;
  };
  const Step steps[] = {
      {"mute one",
       [&] { Named(1, 2107, "r", "bob"); },
       {"mutes r bob spare boss"}},
      {"a member's mute is refused", [&] { Named(2, 2107, "r", "carol"); }, {}},
      {"unmute one",
       [&] { Named(1, 2108, "r", "bob"); },
       {"mutes r -bob spare boss"}},
      {"mute-all spares the administrator",
       [&] { Named(1, 2111, "r"); },
       {"mutes r all bob carol spare boss"}},
      {"a member entering under mute-all",
       [&] { Enter(4, "r", "dave"); },
       {"mutes r all bob carol dave spare boss"}},
      {"a new administrator is unmuted, the old one stays so",
       [&] { Named(1, 2117, "r", "bob"); },
       {"mutes r all carol dave -bob spare bob"}},
      {"unmute-all",
       [&] { Named(2, 2112, "r"); },
       {"mutes r -others spare bob"}},
      {"kick",
       [&] { Named(2, 2106, "r", "dave"); },
       {"kick r dave", "mutes r spare bob"}},
      {"settings with the same key", [&] { settings(kKey); }, {}},
      {"a new key", [&] { settings("new-key"); }, {"pin r new-key"}},
      {"destroy", [&] { Named(2, 2103, "r"); }, {"destroy r"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.action();
    EXPECT_EQ(bridge.Take(), step.calls);
  }
}

// Without a bridge the answers are those of a service that never had one.
TEST_F(RoomServiceTest, WithoutABridgeAnswersSayNothingOfIt) {
  Create(1, "r");
  EXPECT_EQ(output_->Take(1), std::vector<int>{2201});
  Json::Value created(Json::objectValue);
  created["room_id"] = "r";
  EXPECT_EQ(output_->Last(1)["data"], created);
  Enter(1, "r", "admin");
  EXPECT_FALSE(output_->Last(1)["data"].isMember("bridge_managed"));
}

}  // namespace
}  // namespace roomd
}  // namespace parley
