// The host-facing features end to end: parley-roomd, Janus and two
// parley-cli hosts in the test's network namespace. Speak and Silence give
// talking and stopped-talking at the other host within the bridge's window
// (the window the library sets when it creates the room), the whole roster
// reaches the host, and GetStats reports the call.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/cli_process.h"
#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/roomd_process.h"
#include "tests/fixtures/test_json.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// 25 packets of 20 ms: a decision every half second.
constexpr int kActivePackets = 25;
constexpr milliseconds kWindow{kActivePackets * 20};

class HostFeaturesCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    JanusOptions options;
    ASSERT_TRUE(janus_.Start(options)) << janus_.error();
    ASSERT_TRUE(roomd_.Start()) << roomd_.error();
  }

  std::vector<std::string> Args(double tone) {
    return {"--room-service", "127.0.0.1:" + std::to_string(roomd_.port()),
            "--gateway", "127.0.0.1:" + std::to_string(janus_.port()),
            "--option", "ice_addresses=127.0.0.2", "--option",
            "audio_active_packets=" + std::to_string(kActivePackets),
            "--option", "audio_level_average=40",
            // A steady tone is noise to the noise suppression.
            "--option", "noise_suppression=off", "--audio-source",
            "audiotestsrc is-live=true wave=sine volume=0.3 freq=" +
                std::to_string(tone),
            "--audio-sink", "fakesink"};
  }

  JanusProcess janus_;
  RoomdProcess roomd_;
};

TEST_F(HostFeaturesCliTest, SpeakAndSilenceGiveTalkingAtTheOtherHost) {
  CliProcess alice, bob;
  ASSERT_TRUE(alice.Start(Args(440)));
  ASSERT_TRUE(alice.Send("create alice theme key1 --allow-join"));
  const std::optional<std::string> created =
      alice.WaitForLine("CreateRoomCallback");
  ASSERT_TRUE(created);
  const std::string room = CliProcess::Field(*created, "room_id");
  ASSERT_TRUE(alice.WaitForLine("EnterRoomCallback"));
  ASSERT_TRUE(alice.Send("start-meeting"));
  ASSERT_TRUE(alice.WaitForLine("MeetingStartEventCallback"));

  ASSERT_TRUE(bob.Start(Args(880)));
  ASSERT_TRUE(bob.Send("enter bob " + room + " key1"));
  const std::optional<std::string> roster =
      bob.WaitForLine("ParticipantsCallback");
  ASSERT_TRUE(roster);
  EXPECT_EQ(CliProcess::Field(*roster, "participants"),
            "[\"alice\",\"bob\"]\n");
  ASSERT_TRUE(bob.WaitForLine("EnterRoomCallback"));
  // The roster came before the entry record.
  const std::vector<std::string> lines = bob.Lines();
  size_t roster_at = 0, record_at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("ParticipantsCallback", 0) == 0) roster_at = i;
    if (lines[i].rfind("EnterRoomCallback", 0) == 0) record_at = i;
  }
  EXPECT_LT(roster_at, record_at);

  const std::string talking = "TalkingEventCallback uid=\"alice\" talking=1";
  const std::string stopped = "TalkingEventCallback uid=\"alice\" talking=0";
  // Both hosts' output, for a failure.
  auto outputs = [&] {
    std::string text = "alice:\n";
    for (const std::string& l : alice.Lines()) text += "  " + l + "\n";
    text += "bob:\n";
    for (const std::string& l : bob.Lines()) text += "  " + l + "\n";
    return text;
  };
  // Alice talks while her microphone is on; the bridge tells her too.
  ASSERT_TRUE(bob.WaitForLine(talking, 0, seconds(10))) << outputs();
  EXPECT_TRUE(alice.WaitForLine(talking, 0, seconds(5)));
  ASSERT_TRUE(alice.Send("silence"));
  ASSERT_TRUE(bob.WaitForLine(stopped, 0, kWindow * 2 + seconds(1)));
  // Silent for three windows: no talking.
  const size_t talks = bob.CountLines(talking);
  std::this_thread::sleep_for(kWindow * 3);
  EXPECT_EQ(bob.CountLines(talking), talks);

  const Clock::time_point on = Clock::now();
  ASSERT_TRUE(alice.Send("speak"));
  ASSERT_TRUE(bob.WaitForLine(talking, talks, kWindow * 2 + seconds(1)));
  EXPECT_LT(Clock::now() - on, kWindow * 2 + seconds(1));
  const Clock::time_point off = Clock::now();
  ASSERT_TRUE(alice.Send("silence"));
  ASSERT_TRUE(bob.WaitForLine(stopped, 1, kWindow * 2 + seconds(1)));
  EXPECT_LT(Clock::now() - off, kWindow * 2 + seconds(1));

  // The call's figures, through the C API.
  ASSERT_TRUE(bob.Send("stats"));
  const std::optional<std::string> stats = bob.WaitForLine("StatsCallback");
  ASSERT_TRUE(stats);
  const Json::Value figures = ParseJson(CliProcess::Field(*stats, "stats"));
  EXPECT_GT(figures["outbound"]["packets"].asInt64(), 100);
  EXPECT_GT(figures["inbound"]["packets"].asInt64(), 100);
  EXPECT_EQ(figures["codec"].asString(), "audio/OPUS");

  EXPECT_EQ(alice.Finish(), 0);
  EXPECT_EQ(bob.Finish(), 0);
  // The room was created with a talking window the bridge accepts.
  EXPECT_EQ(janus_.ReadLog().find("Invalid audio_active_packets"),
            std::string::npos);
  EXPECT_EQ(janus_.ReadLog().find("Invalid audio_level_average"),
            std::string::npos);
}

}  // namespace
}  // namespace testing
}  // namespace parley
