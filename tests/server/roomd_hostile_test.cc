// parley-roomd under hostile input, over real loopback TCP: each attack is
// made against a running service while two honest members of another room
// talk. After each one the service must still run, serve that room, have
// printed nothing after its port line and hold its memory under a cap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "room/room_frame.h"
#include "tests/fixtures/roomd_process.h"

namespace parley {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;
using testing::CreateContent;
using testing::EnterContent;
using testing::RoomContent;
using testing::RoomdClient;
using testing::RoomdProcess;
using testing::RoomdProcessOptions;
using Client = std::unique_ptr<RoomdClient>;

constexpr char kKey[] = "calm-key";
// Growth of the service's resident memory that an attack may cause; the
// unbounded service grew by 74 KB per unfinished frame.
constexpr size_t kRssAllowanceKb = 48 * 1024;
// The limits the service runs with in these tests.
constexpr int kPerAddress = 16;
constexpr size_t kMaxPendingBytes = 65536;

size_t RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Wire bytes of a request frame whose content is the JSON text `content`
// (which need not be valid JSON).
std::string RequestFrame(int cmd, const std::string& content) {
  const std::string body = "{\"content\":" + content +
                           ",\"driver_name\":\"ZANTOR\",\"version\":\"1.0.0\"}";
  return EncodeRoomFrame(BuildRoomFrameHeader(cmd, body.size()) + body);
}

// A creation of room `room_id`: answered 2201 when it is handled, so a
// probe that gets 2203 first shows that it was dropped.
std::string CreateText(const std::string& room_id, const std::string& extra) {
  return "{\"cmd\":2100,\"room_id\":\"" + room_id +
         "\",\"room_key\":\"k\",\"room_theme\":\"t\","
         "\"allow_join_in_meeting\":true,\"x\":" +
         extra + "}";
}

class RoomdHostileTest : public ::testing::Test {
 protected:
  void StartRoomd(const std::vector<std::string>& extra_args = {},
                  int stderr_fd = -1) {
    // Under AddressSanitizer freed memory waits in a quarantine of up to
    // 256 MB, which the memory cap would count; keep it small for the
    // service so that the cap measures the service's own memory.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      setenv("ASAN_OPTIONS",
             (std::string(asan) + ":quarantine_size_mb=4").c_str(), 1);
    }
    RoomdProcessOptions options;
    // Only the limits under test close connections.
    options.idle_timeout_s = 600;
    options.extra_args = {"--max-connections-per-address",
                          std::to_string(kPerAddress),
                          "--frame-timeout",
                          "0.5",
                          "--max-pending-bytes",
                          std::to_string(kMaxPendingBytes)};
    options.extra_args.insert(options.extra_args.end(), extra_args.begin(),
                              extra_args.end());
    options.stderr_fd = stderr_fd;
    ASSERT_TRUE(roomd_.Start(options)) << roomd_.error();
    admin_ = Connect();
    admin_->Send(2100, CreateContent("calm", kKey));
    ASSERT_EQ(admin_->NextResult(), 2201);
    admin_->Send(2101, EnterContent("calm", kKey, "admin"));
    ASSERT_EQ(admin_->NextResult(), 2202);
    bob_ = Connect();
    bob_->Send(2101, EnterContent("calm", kKey, "bob"));
    ASSERT_EQ(bob_->NextResult(), 2202);
    baseline_rss_kb_ = RssKb(roomd_.pid());
    ASSERT_GT(baseline_rss_kb_, 0u);
  }

  Client Connect(const char* source = nullptr) {
    auto client = std::make_unique<RoomdClient>();
    EXPECT_TRUE(client->Connect(roomd_.port(), 0, source));
    return client;
  }

  // The service runs, the honest room hears its administrator speak within
  // a generous bound, nothing was printed after the port line, and the
  // resident memory is under its cap.
  void ExpectUnharmed() {
    ASSERT_TRUE(roomd_.Alive()) << "parley-roomd exited";
    const int cmd = (++round_ % 2) ? 2110 : 2109;
    const auto sent = SteadyClock::now();
    admin_->Send(cmd, RoomContent("calm", "admin"));
    for (RoomdClient* member : {admin_.get(), bob_.get()}) {
      std::optional<Json::Value> event = member->Next(seconds(5));
      ASSERT_TRUE(event) << "the honest room got no event";
      EXPECT_EQ((*event)["result"].asInt(), cmd + 108);
      EXPECT_EQ((*event)["data"]["uid"].asString(), "admin");
    }
    EXPECT_LT(SteadyClock::now() - sent, seconds(5));
    EXPECT_EQ(roomd_.StdoutAfterPort(), "");
    EXPECT_LT(RssKb(roomd_.pid()), baseline_rss_kb_ + kRssAllowanceKb)
        << "baseline " << baseline_rss_kb_ << " KB";
  }

  RoomdProcess roomd_;
  Client admin_;
  Client bob_;
  size_t baseline_rss_kb_ = 0;
  int round_ = 0;
};

// Nesting at and past jsoncpp's own limit of 1,000, which used to abort the
// service with one frame: the frame is dropped (its creation never
// answered), its connection stays; 100,000 levels do not fit any frame the
// service takes and close that connection.
TEST_F(RoomdHostileTest, DeepNestingIsDroppedAndTheServiceStaysUp) {
  // The largest requests allowed, so that all but the deepest reach the
  // parser.
  StartRoomd({"--max-request-size", "65536"});
  struct Case {
    int depth;
    bool objects;
  };
  const Case cases[] = {{999, false},    {1000, false}, {1001, false},
                        {100000, false}, {999, true},   {1000, true},
                        {1001, true},    {100000, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) +
                 (c.objects ? " objects" : " arrays"));
    const std::string nest =
        c.objects ? [&] {
          std::string text;
          for (int i = 0; i < c.depth; ++i) text += "{\"a\":";
          return text + "1" + std::string(c.depth, '}');
        }()
                  : std::string(c.depth, '[') + std::string(c.depth, ']');
    const std::string frame =
        RequestFrame(2100, CreateText("d" + std::to_string(++n), nest));
    Client attacker = Connect();
    // The service may close the connection before all of it is sent.
    attacker->SendRaw(frame);
    if (frame.size() > kRoomFramePrefixSize + kMaxIncomingFrameText) {
      EXPECT_TRUE(attacker->WaitForClose());
    } else {
      EXPECT_TRUE(attacker->NothingPending());
    }
    ExpectUnharmed();
  }
  EXPECT_TRUE(roomd_.WaitForLog("frame dropped: body is not a JSON object", 6));
  EXPECT_EQ(roomd_.Log().find("[[[[[[[["), std::string::npos);
  EXPECT_EQ(roomd_.Log().find("{\"a\":{\"a\":"), std::string::npos);
}

// A table of attacks on one service: texts past their limits or full of
// control bytes, bytes that should not be in a frame, frames that never
// end, and more connections from one address than it takes.
TEST_F(RoomdHostileTest, HostileInputLeavesOtherRoomsServed) {
  StartRoomd();
  auto expect_refusal = [](RoomdClient* client, int cmd, const char* reason) {
    std::optional<Json::Value> answer = client->Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"].asInt(), 2230);
    EXPECT_EQ((*answer)["data"]["request"].asInt(), cmd);
    EXPECT_EQ((*answer)["data"]["reason"].asString(), reason);
  };
  struct Case {
    const char* name;
    std::function<void()> attack;
  };
  const Case cases[] = {
      {"uid of 600 control bytes",
       [&] {
         Client attacker = Connect();
         attacker->Send(2101,
                        EnterContent("calm", kKey, std::string(600, '\x01')));
         expect_refusal(attacker.get(), 2101, "invalid_uid");
         // The log is written by its own thread: wait for the line.
         EXPECT_TRUE(roomd_.WaitForLog("...[600 bytes]"));
       }},
      {"uid with a NUL that would read as another member",
       [&] {
         Client attacker = Connect();
         attacker->Send(
             2101, EnterContent("calm", kKey,
                                std::string("bob\0 (actually mallory)", 24)));
         expect_refusal(attacker.get(), 2101, "invalid_uid");
         attacker->Send(2101, EnterContent("calm", kKey,
                                           std::string(31, 'b') + "-mallory"));
         expect_refusal(attacker.get(), 2101, "invalid_uid");
         // The room's members heard of no entry.
         EXPECT_TRUE(bob_->NothingPending());
       }},
      {"room id, theme and key past their limits",
       [&] {
         Client attacker = Connect();
         attacker->Send(2100, CreateContent(std::string(1000, 'r'), "k"));
         expect_refusal(attacker.get(), 2100, "invalid_room_id");
         attacker->Send(
             2100, CreateContent("t1", "k", "\x1b[2J" + std::string(500, 't')));
         expect_refusal(attacker.get(), 2100, "invalid_theme");
         attacker->Send(2100, CreateContent("t1", std::string(100, 'k')));
         expect_refusal(attacker.get(), 2100, "invalid_key");
       }},
      {"NUL byte inside a frame's text",
       [&] {
         Client attacker = Connect();
         std::string clear = BuildRoomFrame("1.0.0", 2100, [] {
           Json::Value content = CreateContent("n1", "k");
           content["cmd"] = 2100;
           return content;
         }());
         clear[30] = '\0';
         ASSERT_TRUE(attacker->SendRaw(EncodeRoomFrame(clear)));
         EXPECT_TRUE(attacker->NothingPending());
       }},
      {"bytes after a frame's declared length",
       [&] {
         Client attacker = Connect();
         const std::string content = CreateText("tr", "0");
         const std::string body =
             "{\"content\":" + content + ",\"driver_name\":\"ZANTOR\"}";
         const std::string forged =
             "\nEnterRoomCallback result=0 room_theme=\"forged\"\x1b[2J";
         ASSERT_TRUE(attacker->SendRaw(EncodeRoomFrame(
             BuildRoomFrameHeader(2100, body.size()) + body + forged)));
         // Cut at its declared length, the frame is an ordinary creation.
         EXPECT_EQ(attacker->NextResult(), 2201);
       }},
      {"frame longer than the request size",
       [&] {
         Client attacker = Connect();
         attacker->SendRaw(std::string("\x00\x01\x00\x00", 4) +
                           std::string(65535, 'x'));
         EXPECT_TRUE(attacker->WaitForClose());
       }},
      {"a frame trickled in byte by byte",
       [&] {
         Client attacker = Connect();
         const std::string frame =
             RequestFrame(2100, CreateText("slow", std::string(200, '1')));
         const auto first = SteadyClock::now();
         bool closed = false;
         for (size_t i = 0; i + 1 < frame.size() && !closed; ++i) {
           closed = !attacker->SendRaw(frame.substr(i, 1)) ||
                    attacker->WaitForClose(milliseconds(50));
         }
         // Each byte came well within the idle time-out; the frame
         // deadline (0.5 s) ends it.
         EXPECT_TRUE(closed || attacker->WaitForClose(seconds(10)));
         EXPECT_GE(SteadyClock::now() - first, milliseconds(400));
         EXPECT_TRUE(roomd_.WaitForLog("frame not completed in time"));
       }},
      {"unfinished frames of many connections",
       [&] {
         // 48 connections from 3 addresses, each 3,000 bytes into a frame
         // (within the request size): more than the service buffers over
         // all connections.
         const std::string start =
             RequestFrame(2100, CreateText("u", std::string(3500, '1')))
                 .substr(0, 3000);
         std::vector<Client> attackers;
         for (const char* source : {"127.0.0.21", "127.0.0.22", "127.0.0.23"}) {
           for (int i = 0; i < kPerAddress; ++i) {
             attackers.push_back(Connect(source));
             attackers.back()->SendRaw(start);
           }
         }
         // 21 fit; of the other 27 most are closed for going over (some
         // may have found room freed by the frame deadline of 0.5 s).
         ASSERT_TRUE(roomd_.WaitForLog(
             "unfinished frames of all connections over 65536 bytes", 20));
         for (Client& attacker : attackers) {
           EXPECT_TRUE(attacker->WaitForClose());
         }
       }},
      {"more connections from one address than allowed",
       [&] {
         std::vector<Client> crowd;
         for (int i = 0; i < kPerAddress; ++i) {
           crowd.push_back(Connect("127.0.0.5"));
           ASSERT_TRUE(crowd.back()->NothingPending()) << i;
         }
         Client one_more = Connect("127.0.0.5");
         EXPECT_TRUE(one_more->WaitForClose());
         EXPECT_TRUE(roomd_.WaitForLog(
             "connection from 127.0.0.5 refused: already 16 connections"));
         // Another address is not affected; a place that frees up is
         // taken again.
         Client elsewhere = Connect("127.0.0.6");
         EXPECT_TRUE(elsewhere->NothingPending());
         crowd.pop_back();
         bool served = false;
         for (int i = 0; i < 100 && !served; ++i) {
           Client again = Connect("127.0.0.5");
           served = again->NothingPending();
           if (!served) std::this_thread::sleep_for(milliseconds(20));
         }
         EXPECT_TRUE(served);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.attack();
    ExpectUnharmed();
  }
}

// Standard error read by nobody (a pipe that fills up): logging must not
// stall the event loop. Lines that do not fit the queue are dropped and
// their count is logged once the reader catches up.
TEST_F(RoomdHostileTest, AStandardErrorNobodyReadsStallsNothing) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  StartRoomd({}, pipe_fds[1]);
  close(pipe_fds[1]);
  // Each refused request logs a line of about 160 bytes and is answered
  // 2230, which the flood reads; 16,000 lines are more than the pipe and
  // the queue hold.
  const std::string uid(31, 'm');
  std::string batch;
  for (int i = 0; i < 1000; ++i) {
    batch += RequestFrame(
        2110, R"({"cmd":2110,"room_id":"calm","uid":")" + uid + R"("})");
  }
  Client flood = Connect();
  for (int round = 0; round < 16; ++round) {
    ASSERT_TRUE(flood->SendRaw(batch));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(flood->NextResult(), 2230);
    if (round % 4 == 3) ExpectUnharmed();
  }
  // Answered once every request before it was handled.
  EXPECT_TRUE(flood->NothingPending());
  ExpectUnharmed();
  // Read what was logged while the service stops.
  std::string log;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
      log.append(buffer, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(roomd_.Stop(), 0);
  reader.join();
  close(pipe_fds[0]);
  EXPECT_NE(log.find(" log lines dropped"), std::string::npos);
  EXPECT_NE(log.find("request 2110 refused: connection is not uid " + uid +
                     " of room calm"),
            std::string::npos);
  // The last line is the stop, or the count of the lines dropped up to it.
  ASSERT_FALSE(log.empty());
  const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_TRUE(last.find(" stopped") != std::string::npos ||
              last.find(" log lines dropped") != std::string::npos)
      << last;
}

}  // namespace
}  // namespace parley
