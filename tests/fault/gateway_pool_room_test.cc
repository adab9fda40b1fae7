// A room on a pool of two real Janus gateways, inside the test's network
// namespace: parley-roomd with --gateways places the room, two parley-cli
// members configured with different gateways meet on the placed one and
// hear each other's tones there; that gateway is killed, and both come back
// on the other and hear each other again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/gateway_pool.h"
#include "tests/api/cli_process.h"
#include "tests/fault/recovery_room.h"
#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/roomd_process.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kAlice = 440.0;
constexpr double kBob = 880.0;

class GatewayPoolRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/parley-pool-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto* member : {alice_.get(), bob_.get()}) {
        if (member == nullptr) continue;
        for (const std::string& line : member->Lines()) {
          std::fprintf(stderr, "%s: %s\n",
                       member == alice_.get() ? "alice" : "bob", line.c_str());
        }
      }
      std::fprintf(stderr, "roomd: %s\n", roomd_.Log().c_str());
    }
    if (alice_) alice_->Finish();
    if (bob_) bob_->Finish();
    for (JanusProcess& janus : janus_) janus.Stop();
    roomd_.Stop();
    if (!HasFailure() && getenv("PARLEY_KEEP_SCRATCH") == nullptr) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::vector<std::string> Args(const JanusProcess& gateway,
                                const std::string& fifo, double tone) const {
    std::ostringstream source;
    source << "audiotestsrc is-live=true wave=sine volume=0.3 freq=" << tone;
    return {"--room-service",
            "127.0.0.1:" + std::to_string(roomd_.port()),
            "--gateway",
            "127.0.0.1:" + std::to_string(gateway.port()),
            "--option",
            "ice_addresses=127.0.0.2",
            "--option",
            "keepalive_first_ms=300",
            "--option",
            "keepalive_period_ms=500",
            "--option",
            "gateway_timeout_ms=1500",
            "--log-level",
            "info",
            "--audio-source",
            source.str(),
            "--audio-sink",
            "audioconvert ! audioresample ! audio/x-raw,format=S16LE,"
            "channels=1,rate=16000 ! filesink buffer-mode=unbuffered "
            "location=" +
                fifo};
  }

  // Waits until each member hears the other after `from`.
  bool BothHearEachOther(Clock::time_point from, seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Clock::time_point when;
    while (Clock::now() < deadline) {
      if (alice_tap_->HeardAfter(from, &when) &&
          bob_tap_->HeardAfter(from, &when)) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  // The gateway-up line of `member` that names `url`, after the `nth`
  // gateway-up line; empty when none came in time.
  static std::string WaitForUpOn(CliProcess& member, const std::string& url,
                                 size_t nth, seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (size_t i = nth; Clock::now() < deadline; ++i) {
      auto line = member.WaitForLine(
          "LinkStateCallback link=1 state=1", i,
          std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
      if (!line) return "";
      if (line->find(url) != std::string::npos) return *line;
    }
    return "";
  }

  std::string dir_;
  JanusProcess janus_[2];
  RoomdProcess roomd_;
  std::unique_ptr<ToneTap> alice_tap_;
  std::unique_ptr<ToneTap> bob_tap_;
  std::unique_ptr<CliProcess> alice_;
  std::unique_ptr<CliProcess> bob_;
};

TEST_F(GatewayPoolRoomTest, MembersMeetOnThePlacedGatewayAndMoveWhenItDies) {
  for (JanusProcess& janus : janus_)
    ASSERT_TRUE(janus.Start()) << janus.error();
  const std::vector<std::string> urls = {janus_[0].url(), janus_[1].url()};
  RoomdProcessOptions roomd_options;
  roomd_options.extra_args = {"--gateways", urls[0] + "," + urls[1]};
  ASSERT_TRUE(roomd_.Start(roomd_options)) << roomd_.error();

  alice_tap_ = std::make_unique<ToneTap>(dir_ + "/alice.pcm", kBob, kAlice);
  bob_tap_ = std::make_unique<ToneTap>(dir_ + "/bob.pcm", kAlice, kBob);
  ASSERT_TRUE(alice_tap_->ok() && bob_tap_->ok());
  // Each configured with another gateway: one of them has to move to the
  // room's gateway, whichever it is.
  alice_ = std::make_unique<CliProcess>();
  bob_ = std::make_unique<CliProcess>();
  ASSERT_TRUE(alice_->Start(Args(janus_[0], alice_tap_->fifo(), kAlice)));
  ASSERT_TRUE(alice_->WaitForLine("ConnCallback status=0"));
  alice_->Send("create alice theme key1 --allow-join");
  auto created = alice_->WaitForLine("CreateRoomCallback");
  std::smatch m;
  ASSERT_TRUE(
      created &&
      std::regex_search(*created, m, std::regex(R"re(room_id="(\d+)")re")));
  const std::string room = m[1];
  ASSERT_TRUE(alice_->WaitForLine("EnterRoomCallback result=0"));
  alice_->Send("start-meeting");
  ASSERT_TRUE(alice_->WaitForLine("MeetingStartEventCallback"));
  ASSERT_TRUE(bob_->Start(Args(janus_[1], bob_tap_->fifo(), kBob)));
  ASSERT_TRUE(bob_->WaitForLine("ConnCallback status=0"));
  bob_->Send("enter bob " + room + " key1");
  ASSERT_TRUE(bob_->WaitForLine("EnterRoomCallback result=0", 0, seconds(20)));

  // The room is where the hashing over both puts it; the member configured
  // with the other gateway moved there before its entry.
  const std::string placed = roomd::PlaceByRendezvous(room, urls);
  const int on = placed == urls[0] ? 0 : 1;
  CliProcess& moved = on == 0 ? *bob_ : *alice_;
  CliProcess& stayed = on == 0 ? *alice_ : *bob_;
  EXPECT_NE(WaitForUpOn(moved, placed, 0, seconds(5)), "");
  EXPECT_EQ(stayed.CountLines("LinkStateCallback link=1 state=2"), 0u);
  ASSERT_TRUE(BothHearEachOther(Clock::now(), seconds(15)))
      << "the members do not hear each other on " << placed;

  // The room's gateway dies: the service moves the room to the other one,
  // and both members join it there.
  const size_t ups[2] = {alice_->CountLines("LinkStateCallback link=1 state=1"),
                         bob_->CountLines("LinkStateCallback link=1 state=1")};
  const size_t media_ups[2] = {
      alice_->CountLines("LinkStateCallback link=2 state=1"),
      bob_->CountLines("LinkStateCallback link=2 state=1")};
  janus_[on].Kill();
  const Clock::time_point killed = Clock::now();
  const std::string other = urls[1 - on];
  ASSERT_TRUE(roomd_.WaitForLog("moves from gateway " + placed))
      << roomd_.Log();
  EXPECT_NE(WaitForUpOn(*alice_, other, ups[0], seconds(15)), "");
  EXPECT_NE(WaitForUpOn(*bob_, other, ups[1], seconds(15)), "");
  // Heard once both have their new peer connection: what the killed
  // gateway mixed may still be playing out of the old one until then.
  EXPECT_TRUE(alice_->WaitForLine("LinkStateCallback link=2 state=1",
                                  media_ups[0], seconds(15)));
  EXPECT_TRUE(bob_->WaitForLine("LinkStateCallback link=2 state=1",
                                media_ups[1], seconds(15)));
  const Clock::time_point both_up = Clock::now();
  EXPECT_TRUE(BothHearEachOther(both_up, seconds(15)))
      << "the members do not hear each other on " << other;
  const auto back =
      std::chrono::duration_cast<milliseconds>(Clock::now() - killed);
  RecordProperty("heard_again_after_kill_ms", static_cast<int>(back.count()));
  std::printf("both heard each other again %lld ms after the kill\n",
              static_cast<long long>(back.count()));
  // And keep hearing each other there.
  std::this_thread::sleep_for(seconds(2));
  const Clock::time_point end = Clock::now();
  EXPECT_GE(alice_tap_->HeardShare(end - seconds(1), end), 0.8);
  EXPECT_GE(bob_tap_->HeardShare(end - seconds(1), end), 0.8);
}

}  // namespace
}  // namespace testing
}  // namespace parley
