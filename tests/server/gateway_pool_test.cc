// The pool of gateways without a process: where rooms are placed, what the
// room service tells members about their gateway, the move of a lost
// gateway's rooms, the command line, and the health probe against a port
// that refuses.
#include "server/gateway_pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "room/room_frame.h"
#include "server/room_service.h"
#include "server/roomd_options.h"

namespace parley {
namespace roomd {
namespace {

const std::vector<std::string> kThree = {
    "ws://10.0.0.1:8188", "ws://10.0.0.2:8188", "ws://10.0.0.3:8188"};

// Consecutive ids from 100000, so RoomIds(2) gives "100000" and "100001". With fixed ids the
// counts checked below come out the same on every run.
std::vector<std::string> RoomIds(int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(std::to_string(100000 + i));
  return ids;
}

// Every node of a cluster must compute the same weights: the hash is part
// of the deployment's contract, so a change of it shows here.
TEST(GatewayPlacementTest, WeightsDependOnBothTextsAndNotOnTheCandidatesOrder) {
  EXPECT_EQ(RendezvousWeight("ws://10.0.0.1:8188", "123456"),
            RendezvousWeight("ws://10.0.0.1:8188", "123456"));
  EXPECT_NE(RendezvousWeight("ws://10.0.0.1:8188", "123456"),
            RendezvousWeight("ws://10.0.0.1:8188", "123457"));
  // The separator keeps "a"+"bc" apart from "ab"+"c".
  EXPECT_NE(RendezvousWeight("ws://a", "bc"), RendezvousWeight("ws://ab", "c"));
  // Nodes may list the gateways in different orders; the choice must follow from the set alone.
  const std::vector<std::string> reversed(kThree.rbegin(), kThree.rend());
  for (const std::string& room : RoomIds(200)) {
    EXPECT_EQ(PlaceByRendezvous(room, kThree),
              PlaceByRendezvous(room, reversed))
        << room;
  }
  EXPECT_EQ(PlaceByRendezvous("1", {}), "");
}

TEST(GatewayPlacementTest, WeightIsTheFixedHashEveryNodeComputes) {
  // FNV-1a 64 of "ws://g" NUL "r", then SplitMix64's finaliser.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : std::string("ws://g") + '\0' + "r") {
    // XOR before the multiplication is what makes this FNV-1a; the other order is FNV-1 and gives
    // other weights.
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // Rendezvous hashing compares weights, so the high bits decide. These steps spread the last
  // characters of similar room ids over the whole 64 bits.
  hash ^= hash >> 30;
  hash *= 0xbf58476d1ce4e5b9ULL;
  hash ^= hash >> 27;
  hash *= 0x94d049bb133111ebULL;
  hash ^= hash >> 31;
  EXPECT_EQ(RendezvousWeight("ws://g", "r"), hash);
}

TEST(GatewayPlacementTest, SpreadsRoomsAndMovesOnlyTheLostGatewaysRooms) {
  const std::vector<std::string> rooms = RoomIds(3000);
  std::map<std::string, int> count;
  std::map<std::string, std::string> placed;
  for (const std::string& room : rooms) {
    placed[room] = PlaceByRendezvous(room, kThree);
    ++count[placed[room]];
  }
  ASSERT_EQ(count.size(), 3u);
  for (const auto& [gateway, n] : count) {
    // A third each, give or take: 1000 +- 10 %.
    EXPECT_GT(n, 900) << gateway;
    EXPECT_LT(n, 1100) << gateway;
  }
  // kThree[1] is lost: its rooms spread over the two left, every other
  // room stays where it was.
  const std::vector<std::string> left = {kThree[0], kThree[2]};
  std::map<std::string, int> moved_to;
  for (const std::string& room : rooms) {
    const std::string now = PlaceByRendezvous(room, left);
    if (placed[room] == kThree[1]) {
      ++moved_to[now];
    } else {
      // Dropping a candidate leaves the weights of the others alone, so a room whose winner is
      // still there keeps it.
      EXPECT_EQ(now, placed[room]) << room;
    }
  }
  // The two shares add up to the lost gateway's rooms, so more than 40 % each also keeps each
  // under 60 %. With 1000 rooms lost, each survivor must get over 400.
  EXPECT_GT(moved_to[kThree[0]], count[kThree[1]] * 4 / 10);
  EXPECT_GT(moved_to[kThree[2]], count[kThree[1]] * 4 / 10);
}

TEST(GatewayPlacementTest, PoolPlacesOverTheGatewaysThatAreUp) {
  GatewayPool pool(kThree);
  const std::vector<std::string> rooms = RoomIds(300);
  // Up at the start: the same as the plain hashing over all.
  for (const std::string& room : rooms) {
    EXPECT_EQ(pool.Place(room), PlaceByRendezvous(room, kThree));
  }
  // SetUp returns whether it changed something: true for the first loss, false for a repeated one
  // and for a gateway the pool does not have.
  EXPECT_TRUE(pool.SetUp(kThree[0], false));
  EXPECT_FALSE(pool.SetUp(kThree[0], false));  // no change
  EXPECT_FALSE(pool.SetUp("ws://elsewhere:1", false));
  EXPECT_TRUE(pool.SetUp(kThree[2], false));
  for (const std::string& room : rooms) EXPECT_EQ(pool.Place(room), kThree[1]);
  // None up: placed over all of them, as at the start.
  EXPECT_TRUE(pool.SetUp(kThree[1], false));
  EXPECT_TRUE(pool.UpGateways().empty());
  for (const std::string& room : rooms) {
    EXPECT_EQ(pool.Place(room), PlaceByRendezvous(room, kThree));
  }
  EXPECT_TRUE(pool.SetUp(kThree[0], true));
  EXPECT_EQ(pool.UpGateways(), std::vector<std::string>{kThree[0]});
}

TEST(GatewayPlacementTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> gateways;
    const char* error_part;
  };
  // A trailing comma leaves an empty last entry, which is refused like any other text that is not
  // a gateway URL; a missing port is refused too. Failures are matched by a part of the message,
  // so its other wording may change.
  const Case cases[] = {
      {{}, true, {}, ""},
      {{"--gateways", "ws://127.0.0.1:8188"},
       true,
       {"ws://127.0.0.1:8188"},
       ""},
      {{"--gateways=ws://a:1,wss://b:2/janus,ws://[::1]:3"},
       true,
       {"ws://a:1", "wss://b:2/janus", "ws://[::1]:3"},
       ""},
      {{"--gateways", "ws://a:1,ws://a:1"}, false, {}, "twice"},
      {{"--gateways", "ws://a:1,"}, false, {}, "is not ws://"},
      {{"--gateways", "http://a:1"}, false, {}, "is not ws://"},
      {{"--gateways", "ws://a"}, false, {}, "is not ws://"},
      {{"--gateways", ""}, false, {}, "is not ws://"},
      {{"--gateways", "ws://a:1", "--bridge", "ws://a:1"},
       false,
       {},
       "cannot be combined with --bridge"},
  };
  for (const Case& c : cases) {
    RoomdOptions options;
    std::string error;
    const bool ok = ParseRoomdOptions(c.args, &options, &error);
    const std::string line = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(ok, c.ok) << line << ": " << error;
    if (ok) {
      EXPECT_EQ(options.gateways, c.gateways) << line;
    } else {
      EXPECT_NE(error.find(c.error_part), std::string::npos)
          << line << ": " << error;
    }
  }
}

// ---------------------------------------------------------------------------
// The room service with a pool.

class RecordingOutput : public RoomServiceOutput {
 public:
  // One decoder serves all connections. That works because each call brings a whole frame, so no
  // partial frame of one connection is left over when the next call is for another.
  void Send(ConnectionId connection, const Frame& frame) override {
    decoder_.Feed(reinterpret_cast<const uint8_t*>(frame->data()),
                  frame->size(), [&](const Json::Value& content) {
                    received_[connection].push_back(content);
                  });
  }
  std::vector<Json::Value> Take(ConnectionId connection) {
    std::vector<Json::Value> contents = std::move(received_[connection]);
    // A moved-from vector has unspecified content; clearing it makes sure the next Take returns
    // only newer frames.
    received_[connection].clear();
    return contents;
  }

 private:
  RoomFrameDecoder decoder_;
  std::map<ConnectionId, std::vector<Json::Value>> received_;
};

class PooledRoomServiceTest : public ::testing::Test {
 protected:
  // logger_ is built from log_, and members are initialised in the order of their declaration, so
  // log_ has to stay declared above logger_.
  PooledRoomServiceTest()
      : log_(std::fopen("/dev/null", "w")),
        logger_(LogLevel::kError, log_),
        pool_({"ws://g1:1", "ws://g2:2"}) {}
  ~PooledRoomServiceTest() override {
    // The service holds pointers to the logger and the output, so it goes first, while the log
    // file is still open.
    service_.reset();
    std::fclose(log_);
  }

  // A null pool makes a service without gateways. Each test calls this before its first request,
  // as service_ is empty until then.
  void Make(GatewayPool* pool) {
    RoomServiceOptions options;
    options.gateways = pool;
    service_ = std::make_unique<RoomService>(options, &output_, &logger_);
  }
  // Takes `content` by value since it adds the command. The answers are in output_ when the call
  // returns, which lets the tests take them at once.
  void Request(ConnectionId connection, int cmd, Json::Value content) {
    content["cmd"] = cmd;
    service_->OnContent(connection, content, now_);
  }
  // Creates and enters `room` as its administrator on `connection`.
  void Open(ConnectionId connection, const std::string& room) {
    Json::Value create(Json::objectValue);
    create["room_id"] = room;
    create["room_key"] = "k";
    create["room_theme"] = "t";
    create["allow_join_in_meeting"] = true;
    Request(connection, room_protocol::kCreateRoom, create);
    Enter(connection, room, "admin" + std::to_string(connection));
  }
  void Enter(ConnectionId connection, const std::string& room,
             const std::string& uid) {
    Json::Value enter(Json::objectValue);
    enter["room_id"] = room;
    enter["room_key"] = "k";
    enter["uid"] = uid;
    Request(connection, room_protocol::kEnterRoom, enter);
  }
  // A room id the pool places on `gateway`.
  std::string RoomOn(const std::string& gateway, int skip = 0) {
    for (int i = 100000;; ++i) {
      const std::string id = std::to_string(i);
      if (pool_.Place(id) == gateway && skip-- == 0) return id;
    }
  }

  std::FILE* log_;
  Logger logger_;
  GatewayPool pool_;
  RecordingOutput output_;
  std::unique_ptr<RoomService> service_;
  // Stands still through every test, so nothing in the service expires by this clock between two
  // requests.
  Clock::time_point now_ = Clock::time_point() + std::chrono::seconds(1000);
};

TEST_F(PooledRoomServiceTest, AnswersNameTheRoomsGatewayOnlyWithAPool) {
  struct Case {
    GatewayPool* pool;
    const char* expected;  // "" for no member
  };
  // Found with pool_ for both cases, so the service without a pool gets the same room id.
  const std::string room = RoomOn("ws://g2:2");
  const Case cases[] = {{&pool_, "ws://g2:2"}, {nullptr, ""}};
  for (const Case& c : cases) {
    Make(c.pool);
    Open(1, room);
    Enter(2, room, "bob");
    const auto admin = output_.Take(1);
    const auto bob = output_.Take(2);
    ASSERT_EQ(admin.size(), 2u);
    ASSERT_EQ(bob.size(), 1u);
    EXPECT_EQ(admin[0]["result"], room_protocol::kRoomCreated);
    EXPECT_EQ(admin[1]["result"], room_protocol::kEntered);
    EXPECT_EQ(bob[0]["result"], room_protocol::kEntered);
    for (const Json::Value& answer : {admin[0], admin[1], bob[0]}) {
      if (*c.expected == '\0') {
        EXPECT_FALSE(answer["data"].isMember("gateway"));
      } else {
        EXPECT_EQ(answer["data"]["gateway"], c.expected);
      }
    }
    EXPECT_EQ(service_->GatewayOf(room), c.expected);
    service_.reset();
  }
}

TEST_F(PooledRoomServiceTest, LostGatewaysRoomsMoveAndTheirMembersAreTold) {
  Make(&pool_);
  const std::string on1 = RoomOn("ws://g1:1");
  const std::string on2 = RoomOn("ws://g2:2");
  Open(1, on1);
  Enter(2, on1, "bob");
  Open(3, on2);
  // Empties the recorded answers so that the checks below see only what the health reports cause.
  for (ConnectionId c : {1, 2, 3}) output_.Take(c);

  // An up report of a gateway that is up changes nothing.
  service_->OnGatewayHealth("ws://g2:2", true);
  EXPECT_TRUE(output_.Take(3).empty());

  service_->OnGatewayHealth("ws://g1:1", false);
  for (ConnectionId c : {1, 2}) {
    const auto got = output_.Take(c);
    ASSERT_EQ(got.size(), 1u) << c;
    EXPECT_EQ(got[0]["result"], room_protocol::kGatewayMovedEvent);
    EXPECT_EQ(got[0]["data"]["gateway"], "ws://g2:2");
    // The number lets a member that missed the event have it replayed on a resume.
    EXPECT_TRUE(got[0]["seq"].isUInt64());
  }
  EXPECT_TRUE(output_.Take(3).empty());  // its room stays where it is
  EXPECT_EQ(service_->GatewayOf(on1), "ws://g2:2");

  // g1 back: nothing moves back, new rooms go there again.
  service_->OnGatewayHealth("ws://g1:1", true);
  for (ConnectionId c : {1, 2, 3}) EXPECT_TRUE(output_.Take(c).empty());
  EXPECT_EQ(service_->GatewayOf(on1), "ws://g2:2");
  // Skips one match because the first id on g1 is on1, which exists already. The search ends only
  // because g1 is up again in pool_, where the service recorded the report.
  const std::string later = RoomOn("ws://g1:1", 1);
  Open(4, later);
  EXPECT_EQ(service_->GatewayOf(later), "ws://g1:1");
}

TEST_F(PooledRoomServiceTest, RoomsStrandedWithoutAGatewayMoveWhenOneIsBack) {
  Make(&pool_);
  const std::string on1 = RoomOn("ws://g1:1");
  Open(1, on1);
  output_.Take(1);
  // g2 goes first, so when g1 is lost no gateway is up to take the room. It keeps g1 and its
  // member hears nothing until a gateway returns.
  service_->OnGatewayHealth("ws://g2:2", false);
  service_->OnGatewayHealth("ws://g1:1", false);
  EXPECT_TRUE(output_.Take(1).empty());  // nowhere to go
  EXPECT_EQ(service_->GatewayOf(on1), "ws://g1:1");
  service_->OnGatewayHealth("ws://g2:2", true);
  const auto got = output_.Take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["result"], room_protocol::kGatewayMovedEvent);
  EXPECT_EQ(got[0]["data"]["gateway"], "ws://g2:2");
}

TEST_F(PooledRoomServiceTest, AResumeAfterAMoveReplaysItAndNamesTheNewGateway) {
  Make(&pool_);
  const std::string room = RoomOn("ws://g1:1");
  Open(1, room);
  Enter(2, room, "bob");
  output_.Take(1);
  const auto entered = output_.Take(2);
  ASSERT_EQ(entered.size(), 1u);
  // Bob is away when the room moves, so the event cannot reach him on connection 2.
  service_->OnConnectionClosed(2, now_);
  service_->OnGatewayHealth("ws://g1:1", false);

  Json::Value resume(Json::objectValue);
  resume["room_id"] = room;
  resume["uid"] = "bob";
  resume["token"] = entered[0]["data"]["resume_token"];
  // The entry answer's own number: the move came after it and so is replayed.
  resume["last_seq"] = entered[0]["data"]["seq"];
  Request(5, room_protocol::kResume, resume);
  const auto got = output_.Take(5);
  // The replay comes before the answer to the resume, and both name g2, so the member ends with
  // the new gateway whichever it follows.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["result"], room_protocol::kGatewayMovedEvent);
  EXPECT_EQ(got[0]["data"]["gateway"], "ws://g2:2");
  EXPECT_EQ(got[1]["result"], room_protocol::kResumed);
  EXPECT_EQ(got[1]["data"]["gateway"], "ws://g2:2");
}

// ---------------------------------------------------------------------------
// The probe: a port that refuses is reported down (once), promptly.

TEST(GatewayProbeTest, APortThatRefusesIsReportedDownOnce) {
  // A port bound and closed again: nothing listens there now.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so the system picks a free one; getsockname reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
            0);
  socklen_t size = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  std::FILE* log = std::fopen("/dev/null", "w");
  Logger logger(LogLevel::kError, log);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, bool>> reports;
  GatewayProbeOptions options;
  options.urls = {url};
  options.period = std::chrono::milliseconds(50);
  {
    // The third argument runs a task where it is handed over instead of passing it to another
    // loop, so a report may come on a thread of the probe. Hence the mutex around `reports`.
    GatewayProbe probe(
        options, &logger, [](std::function<void()> f) { f(); },
        [&](const std::string& gateway, bool up) {
          std::lock_guard<std::mutex> lock(mutex);
          reports.emplace_back(gateway, up);
          changed.notify_all();
        });
    probe.Start();
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before waiting, so a report that came before the lock was taken is
    // not missed.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return !reports.empty(); }));
    // The report callback takes this mutex; holding it through the sleep would block the probe and
    // hide a second report.
    lock.unlock();
    // Several more checks fail; none is reported again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    probe.Stop();
  }
  // The probe is gone by now, so it no longer writes to the log and `reports` needs no lock.
  std::fclose(log);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, url);
  EXPECT_FALSE(reports[0].second);
}

}  // namespace
}  // namespace roomd
}  // namespace parley
