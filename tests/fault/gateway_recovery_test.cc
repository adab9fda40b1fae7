// The gateway link and the media recover by themselves, with two real
// members (parley-cli) in a room of the real Janus, inside the test's
// network namespace. Each case makes one fault and checks what the members
// are told (link-state sequence and reasons) and what they hear (each
// member's tone at the other, in 20 ms blocks by arrival time).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault/recovery_room.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

enum class Fault { kReset, kBlackHole, kJanusRestart, kMediaBlocked };

struct RecoveryCase {
  const char* name;
  Fault fault;
  // The gateway link goes reconnecting and comes back up with a reason
  // containing this ("" when the gateway link is not affected).
  const char* gateway_up_reason;
  // The media link goes reconnecting and comes back up.
  bool media_recovers;
  // The tone goes on throughout (no stretch without it over 300 ms).
  bool no_gap;
};

const RecoveryCase kCases[] = {
    {"WebSocketReset", Fault::kReset, "claimed", false, true},
    {"WebSocketBlackHoled", Fault::kBlackHole, "claimed", false, true},
    {"JanusKilledAndRestarted", Fault::kJanusRestart, "new gateway session",
     true, false},
    {"MediaBlockedFiveSeconds", Fault::kMediaBlocked, "", true, false},
};

class GatewayRecoveryTest : public ::testing::TestWithParam<RecoveryCase> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/parley-recovery-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (room_ && HasFailure()) {
      for (CliProcess* member : {&room_->alice(), &room_->bob()}) {
        for (const std::string& line : member->Lines()) {
          std::fprintf(stderr, "%s: %s\n",
                       member == &room_->alice() ? "alice" : "bob",
                       line.c_str());
        }
      }
    }
    room_.reset();
    if (HasFailure() || getenv("PARLEY_KEEP_SCRATCH")) {
      std::cerr << "outputs kept in " << dir_ << "\n";
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::string dir_;
  std::unique_ptr<RecoveryRoom> room_;
};

TEST_P(GatewayRecoveryTest, MembersAreToldAndHearEachOtherAgain) {
  const RecoveryCase& c = GetParam();
  if (c.fault == Fault::kMediaBlocked &&
      std::system("nft list tables >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "nftables cannot run here";
  }
  room_.reset(new RecoveryRoom(dir_));
  ASSERT_TRUE(room_->Start({"ice_restart_after_ms=1000"})) << room_->error();
  std::this_thread::sleep_for(seconds(2));
  CliProcess* members[] = {&room_->alice(), &room_->bob()};
  const ToneTap* taps[] = {&room_->alice_hears(), &room_->bob_hears()};
  const auto gateway_lost = [&](CliProcess* m) {
    return RecoveryRoom::CountLinkState(*m, RecoveryRoom::kLinkGateway,
                                        RecoveryRoom::kStateReconnecting);
  };
  size_t gateway_up_before[2], media_up_before[2], media_lost_before[2];
  for (int i = 0; i < 2; ++i) {
    gateway_up_before[i] = RecoveryRoom::CountLinkState(
        *members[i], RecoveryRoom::kLinkGateway, RecoveryRoom::kStateUp);
    media_up_before[i] = RecoveryRoom::CountLinkState(
        *members[i], RecoveryRoom::kLinkMedia, RecoveryRoom::kStateUp);
    media_lost_before[i] =
        RecoveryRoom::CountLinkState(*members[i], RecoveryRoom::kLinkMedia,
                                     RecoveryRoom::kStateReconnecting);
    ASSERT_EQ(gateway_lost(members[i]), 0u);
  }

  const Clock::time_point fault = Clock::now();
  switch (c.fault) {
    case Fault::kReset:
      room_->proxy().Cut();
      break;
    case Fault::kBlackHole:
      room_->proxy().BlackHole();
      // Found silent by the ping or the keepalive, not by a reset.
      for (CliProcess* m : members) {
        const std::string lost = room_->WaitForLinkState(
            *m, RecoveryRoom::kLinkGateway, RecoveryRoom::kStateReconnecting, 0,
            seconds(10));
        EXPECT_NE(lost.find("no answer to a"), std::string::npos) << lost;
      }
      room_->proxy().Restore();
      break;
    case Fault::kJanusRestart:
      room_->KillJanus();
      std::this_thread::sleep_for(seconds(1));
      ASSERT_TRUE(room_->RestartJanus()) << room_->error();
      break;
    case Fault::kMediaBlocked:
      ASSERT_TRUE(RecoveryRoom::BlockMedia());
      std::this_thread::sleep_for(seconds(5));
      ASSERT_TRUE(RecoveryRoom::UnblockMedia());
      break;
  }
  const Clock::time_point restored = Clock::now();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "alice" : "bob");
    CliProcess& m = *members[i];
    if (*c.gateway_up_reason != '\0') {
      const std::string up = room_->WaitForLinkState(
          m, RecoveryRoom::kLinkGateway, RecoveryRoom::kStateUp,
          gateway_up_before[i], seconds(20));
      EXPECT_NE(up.find(c.gateway_up_reason), std::string::npos) << up;
      EXPECT_GE(gateway_lost(&m), 1u);
    } else {
      EXPECT_EQ(gateway_lost(&m), 0u);
    }
    if (c.media_recovers) {
      EXPECT_NE(room_->WaitForLinkState(m, RecoveryRoom::kLinkMedia,
                                        RecoveryRoom::kStateReconnecting,
                                        media_lost_before[i], seconds(20)),
                "");
      EXPECT_NE(room_->WaitForLinkState(m, RecoveryRoom::kLinkMedia,
                                        RecoveryRoom::kStateUp,
                                        media_up_before[i], seconds(20)),
                "");
    }
  }
  // The order the host sees: lost before up, for each link.
  for (CliProcess* m : members) {
    const std::vector<std::string> states = RecoveryRoom::LinkStates(*m);
    int lost_at = -1;
    for (size_t i = 0; i < states.size(); ++i) {
      if (states[i] == "1/2" && lost_at < 0) lost_at = static_cast<int>(i);
      if (states[i] == "1/1" && lost_at >= 0) lost_at = -2;  // up after it
    }
    if (*c.gateway_up_reason != '\0') {
      EXPECT_EQ(lost_at, -2);
    }
  }
  // Without media recovery, no media reconnection was reported either.
  if (!c.media_recovers) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(
          RecoveryRoom::CountLinkState(*members[i], RecoveryRoom::kLinkMedia,
                                       RecoveryRoom::kStateReconnecting),
          media_lost_before[i]);
    }
  }

  // Each hears the other again within seconds of the link's return, and
  // keeps hearing it.
  std::this_thread::sleep_for(seconds(5));
  const Clock::time_point end = Clock::now();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "alice hears bob" : "bob hears alice");
    EXPECT_GE(taps[i]->HeardShare(end - seconds(2), end), 0.8);
    if (c.no_gap) {
      EXPECT_LT(taps[i]->LongestSilence(fault - seconds(1), end).count(), 300);
    } else {
      Clock::time_point back;
      EXPECT_TRUE(taps[i]->HeardAfter(restored, &back));
    }
  }

  // Later requests go through: the administrator mutes Bob, who is told,
  // and Alice hears him no more.
  room_->alice().Send("mute bob");
  EXPECT_TRUE(room_->bob().WaitForLine("MutedByAdminEventCallback"));
  std::this_thread::sleep_for(milliseconds(1500));
  const Clock::time_point muted = Clock::now();
  EXPECT_LE(room_->alice_hears().HeardShare(muted - milliseconds(800), muted),
            0.1);
}

INSTANTIATE_TEST_SUITE_P(Faults, GatewayRecoveryTest,
                         ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace testing
}  // namespace parley
