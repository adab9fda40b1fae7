// RoomService without sockets: exact grace-period timing, room lifetime and
// a random-input run, where a process and real time would only blur the
// fault.
#include "server/room_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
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
    decoder_.Feed(reinterpret_cast<const uint8_t*>(frame->data()),
                  frame->size(), [&](const Json::Value& content) {
                    received_[connection].push_back(content["result"].asInt());
                  });
  }
  // Result codes received by a connection since the last call.
  std::vector<int> Take(ConnectionId connection) {
    std::vector<int> results = std::move(received_[connection]);
    received_[connection].clear();
    return results;
  }

 private:
  RoomFrameDecoder decoder_;
  std::map<ConnectionId, std::vector<int>> received_;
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

  void Reset() {
    RoomServiceOptions options;
    options.grace = seconds(10);
    options.max_members = 4;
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
  Named(3, 2110, "r", "bob");  // back on connection 3 at t+5
  EXPECT_EQ(output_->Take(3), std::vector<int>{2218});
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
  EXPECT_TRUE(output_->Take(2).empty());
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
                       2116, 2117, 2118, 2119, 2104, 0};
  auto pick = [&random](auto& array) {
    return array[random() % std::size(array)];
  };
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
    service_->OnContent(connection, random() % 50 ? content : Json::Value(3),
                        now_);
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
        "destroyed by uid", "is over", " is ended", "settings of room",
        "removed: no members left"}) {
    EXPECT_NE(log.find(reached), std::string::npos) << reached;
  }
}

}  // namespace
}  // namespace roomd
}  // namespace parley
