// The room's audio over a bad network: the listener sits in a network
// namespace of its own behind tests/media/impaired-link (vde2's wirefilter
// delays every packet by 20 ± 20 ms, nftables drops 2 % of the UDP that
// reaches it), or the speaker does. Janus and parley-roomd stay in the
// test's namespace. What the listener plays must be concealment, not gaps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/cli_process.h"
#include "tests/fixtures/audio_analysis.h"
#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/roomd_process.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::seconds;

constexpr char kNear[] = "169.254.77.1";  // the test's end of the link
constexpr char kFar[] = "169.254.77.2";   // the listener's end
constexpr double kTone = 440.0;

std::string Script() { return SourceDir() + "/tests/media/impaired-link"; }

// The tone, heard throughout [from, to) (samples): at most `max_gaps` 10 ms
// windows far below it, in at most `max_gap_runs` stretches of them, and
// the tone itself in its quarter seconds, not a stutter of concealment.
void ExpectToneWithoutGaps(const WavAudio& rec, size_t from, size_t to,
                           int max_gaps, int max_gap_runs) {
  const ToneSteadiness s = MeasureSteadiness(rec, kTone, from, to);
  std::cerr << s.silent << " gaps in " << s.windows << " windows of 10 ms, in "
            << s.silent_runs << " stretches; " << s.off
            << " audible windows off the tone\n";
  EXPECT_LE(s.silent, max_gaps) << "of " << s.windows << " windows of 10 ms";
  EXPECT_LE(s.silent_runs, max_gap_runs) << "stretches of silent windows";
  int heard = 0, quarter_windows = 0;
  for (const ToneWindow& tw : AnalyseWindows(rec, {kTone}, 0.25)) {
    const double t = tw.start_s * rec.sample_rate;
    if (t < from || t + rec.sample_rate / 4 > to) continue;
    ++quarter_windows;
    heard += tw.tone_db[0] > -30 && tw.tone_db[0] - tw.noise_db >= 20;
  }
  EXPECT_GE(heard, quarter_windows * 95 / 100)
      << heard << " of " << quarter_windows;
}

class ImpairedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system((Script() + " check >/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "no vde2/nftables/tun for an impaired link";
    }
    char pattern[] = "/tmp/parley-impaired-XXXXXX";
    dir_ = mkdtemp(pattern);
    ASSERT_EQ(std::system((Script() + " up " + dir_ + " 20 20").c_str()), 0);
    up_ = true;
    JanusOptions janus;
    janus.ws_host = kNear;
    janus.ice_address = kNear;
    ASSERT_TRUE(janus_.Start(janus)) << janus_.error();
    RoomdProcessOptions roomd;
    roomd.extra_args = {"--listen", std::string(kNear) + ":0"};
    ASSERT_TRUE(roomd_.Start(roomd)) << roomd_.error();
  }
  void TearDown() override {
    janus_.Stop();
    roomd_.Stop();
    if (up_) {
      EXPECT_EQ(std::system((Script() + " down " + dir_).c_str()), 0);
    }
    if (dir_.empty()) return;
    if (HasFailure() || getenv("PARLEY_KEEP_SCRATCH")) {
      std::cerr << "outputs kept in " << dir_ << "\n";
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::vector<std::string> Args(const std::string& ice,
                                const std::string& source,
                                const std::string& sink) {
    return {"--room-service",
            std::string(kNear) + ":" + std::to_string(roomd_.port()),
            "--gateway",
            std::string(kNear) + ":" + std::to_string(janus_.port()),
            "--option",
            "ice_addresses=" + ice,
            "--audio-source",
            source,
            "--audio-sink",
            sink};
  }

  // `speaker` creates a room, enters it and starts a meeting; the room's
  // id, or empty (with the failure recorded).
  std::string OpenRoom(CliProcess& speaker) {
    const auto wait = [&](const char* line) {
      if (speaker.WaitForLine(line, 0, seconds(20))) return true;
      ADD_FAILURE() << "no " << line;
      return false;
    };
    if (!wait("ConnCallback status=0")) return "";
    speaker.Send("create speaker theme key1 --allow-join");
    auto created = speaker.WaitForLine("CreateRoomCallback", 0, seconds(20));
    std::smatch m;
    if (!created ||
        !std::regex_search(*created, m, std::regex(R"re(room_id="(\d+)")re"))) {
      ADD_FAILURE() << "no room created";
      return "";
    }
    if (!wait("EnterRoomCallback result=0")) return "";
    speaker.Send("start-meeting");
    if (!wait("MeetingStartEventCallback")) return "";
    return m[1];
  }

  JanusProcess janus_;
  RoomdProcess roomd_;
  std::string dir_;
  bool up_ = false;
};

// The listener's recording goes through audiorate, which turns every
// stretch the playback chain left out into digital silence: a lost packet
// that was not concealed shows as a 10 ms window far below the tone.
TEST_F(ImpairedLinkTest, LossAndJitterAreConcealedNotGaps) {
  const std::string wav = dir_ + "/listener.wav";
  CliProcess speaker;
  ASSERT_TRUE(speaker.Start(
      Args(kNear, "audiotestsrc is-live=true wave=sine volume=0.3 freq=440",
           "fakesink")));
  const std::string room = OpenRoom(speaker);
  ASSERT_FALSE(room.empty());

  CliProcess listener;
  ASSERT_TRUE(listener.Start(
      Args(kFar, "audiotestsrc is-live=true wave=silence samplesperbuffer=160",
           "audiorate ! wavenc ! filesink location=" + wav),
      {Script(), "run", dir_, "2"}));
  ASSERT_TRUE(listener.WaitForLine("ConnCallback status=0"));
  listener.Send("enter listener " + room + " key1");
  ASSERT_TRUE(
      listener.WaitForLine("EnterRoomCallback result=0", 0, seconds(20)));
  std::this_thread::sleep_for(seconds(12));
  EXPECT_EQ(listener.Finish(seconds(20)), 0);
  EXPECT_EQ(speaker.Finish(), 0);

  // The link really dropped packets.
  std::optional<std::string> dropped;
  for (const std::string& line : listener.Lines()) {
    if (line.rfind("impaired-link dropped ", 0) == 0) dropped = line;
  }
  ASSERT_TRUE(dropped);
  // At 2 % of some 600 packets a run drops a handful (5 to 13 seen), so
  // only none at all says the rule was not there.
  const int drops = std::atoi(dropped->c_str() + 22);
  EXPECT_GT(drops, 0) << *dropped;

  WavAudio rec;
  std::string error;
  ASSERT_TRUE(ReadWav(wav, &rec, &error)) << error;
  std::cerr << "listener: " << DescribeRecording(rec, {kTone}) << ", "
            << *dropped << "\n";
  // From the tone's first sound on (plus two seconds in which the jitter
  // buffer finds its length) to the end.
  const size_t from = FirstSound(rec) + 2 * rec.sample_rate;
  const size_t to = rec.samples.size() - rec.sample_rate / 2;
  ASSERT_GT(to, from + 5 * rec.sample_rate) << "recording too short";
  // Without concealment and adaptation the same run shows 13 gaps; a busy
  // machine (the whole suite beside this test) has shown one 10 ms gap
  // with them, so two are allowed.
  ExpectToneWithoutGaps(rec, from, to, 2, 2);
}

// The speaker behind the bad link, the listener on a clean one. Each
// library sets the bridge's buffer of its own audio to what the jitter the
// bridge reports needs, shortening it only while that audio is quiet: the
// listener's (it sends silence) to the fewest, the speaker's (quiet for a
// while, through Silence) not as far. What the listener hears of the
// speaker afterwards has no gaps.
TEST_F(ImpairedLinkTest, TheBridgeBufferFollowsEachSendersJitter) {
  const std::string wav = dir_ + "/listener.wav";
  // The library's log (standard error) among the lines the test reads.
  auto with_log = [](std::vector<std::string> args) {
    args.insert(args.end(), {"--log-level", "info"});
    return args;
  };
  const std::vector<std::string> log_to_output = {"/bin/sh", "-c",
                                                  "exec \"$@\" 2>&1", "sh"};
  std::vector<std::string> far = log_to_output;
  far.insert(far.end(), {Script(), "run", dir_, "2"});
  CliProcess speaker;
  ASSERT_TRUE(speaker.Start(
      with_log(Args(kFar,
                    "audiotestsrc is-live=true wave=sine volume=0.3 freq=440",
                    "fakesink")),
      far));
  const std::string room = OpenRoom(speaker);
  ASSERT_FALSE(room.empty());

  CliProcess listener;
  ASSERT_TRUE(listener.Start(
      with_log(Args(
          kNear, "audiotestsrc is-live=true wave=silence samplesperbuffer=160",
          "audiorate ! wavenc ! filesink location=" + wav)),
      log_to_output));
  ASSERT_TRUE(listener.WaitForLine("ConnCallback status=0"));
  listener.Send("enter listener " + room + " key1");
  ASSERT_TRUE(listener.WaitForLine("EnterRoomCallback result=0"));
  std::this_thread::sleep_for(seconds(2));
  // The muted track's 4 s tail of silence, and reports during it.
  speaker.Send("silence");
  std::this_thread::sleep_for(seconds(5));
  speaker.Send("speak");
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(listener.Finish(seconds(20)), 0);
  EXPECT_EQ(speaker.Finish(seconds(20)), 0);

  // The buffer sizes each library asked for.
  auto asked = [](const CliProcess& cli) {
    std::vector<int> out;
    const std::regex change(R"re(The audio bridge buffers (\d+) packets)re");
    for (const std::string& line : cli.Lines()) {
      std::smatch n;
      if (std::regex_search(line, n, change)) out.push_back(std::stoi(n[1]));
    }
    return out;
  };
  EXPECT_EQ(asked(listener), std::vector<int>{2});
  // The link's spread of delays needs more than the fewest.
  for (int packets : asked(speaker)) EXPECT_GE(packets, 3);

  // The speaker's speech after "speak", its last 4 s, after the buffer
  // was set for the link: none of it silent on a quiet machine. Beside the
  // whole suite the link's own process adds to its jitter, and a buffer
  // lengthened while speaking refills with one stretch of up to
  // (10 + 1) x 20 ms (90 ms seen): two stretches are allowed, as long as
  // the bridge's longest refill.
  WavAudio rec;
  std::string error;
  ASSERT_TRUE(ReadWav(wav, &rec, &error)) << error;
  std::cerr << "listener: " << DescribeRecording(rec, {kTone}) << "\n";
  const size_t to = rec.samples.size() - rec.sample_rate / 2;
  const size_t from = to - static_cast<size_t>(4 * rec.sample_rate);
  ExpectToneWithoutGaps(rec, from, to, 2 * 22, 2);
}

}  // namespace
}  // namespace testing
}  // namespace parley
