// Mutes by the administrator, heard (or rather not heard) in audio: Alice
// (the administrator, parley-cli) records the room while Bob (parley-cli)
// and Eve (a raw bridge participant that no room-service rule reaches, as a
// browser page would be) send their tones. After Alice's MuteAll, Bob's
// Speak is refused and neither tone reaches Alice's recording above
// -60 dBFS. Both ways of administering the bridge: by the administrator's
// library (the shared room secret) and by parley-roomd (--bridge, the
// gateway locked by its admin key). Runs in its own network namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/cli_process.h"
#include "tests/fixtures/audio_analysis.h"
#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/roomd_process.h"
#include "tests/media/media_participant.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kIceAddress[] = "127.0.0.2";
constexpr char kAdminKey[] = "enforced-mute-admin-key";
constexpr double kAlice = 440.0;
constexpr double kBob = 880.0;
constexpr double kEve = 1320.0;
constexpr double kWindow = 0.25;
// Heard: at least -45 dBFS; muted: below -60 dBFS in every window.
constexpr double kHeardDb = -45;
constexpr double kMutedDb = -60;

std::string Tone(double frequency) {
  std::ostringstream s;
  s << "audiotestsrc is-live=true wave=sine volume=0.3 freq=" << frequency;
  return s.str();
}

// One way of administering the bridge: a gateway and a room service.
struct Mode {
  const char* name;
  bool service_administers;
  JanusProcess janus;
  RoomdProcess roomd;
};

class EnforcedMuteAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    modes_ = new Mode[2]{{"library administers", false, {}, {}},
                         {"room service administers", true, {}, {}}};
    for (int i = 0; i < 2; ++i) {
      Mode& mode = modes_[i];
      JanusOptions janus;
      janus.ice_address = kIceAddress;
      if (mode.service_administers) janus.admin_key = kAdminKey;
      if (!mode.janus.Start(janus)) FAIL() << mode.janus.error();
      RoomdProcessOptions roomd;
      if (mode.service_administers) {
        const std::string key_file = mode.janus.config_dir() + "/admin.key";
        std::ofstream(key_file) << kAdminKey << "\n";
        roomd.extra_args = {"--bridge", mode.janus.url(),
                            "--bridge-admin-key-file", key_file};
      }
      if (!mode.roomd.Start(roomd)) FAIL() << mode.roomd.error();
    }
  }
  static void TearDownTestSuite() {
    delete[] modes_;
    modes_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(modes_, nullptr);
    char pattern[] = "/tmp/parley-mute-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (HasFailure() || getenv("PARLEY_KEEP_SCRATCH")) {
      std::cerr << "outputs kept in " << dir_ << "\n";
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::vector<std::string> CliArgs(const Mode& mode, const std::string& name,
                                   double tone) {
    return {"--room-service", "127.0.0.1:" + std::to_string(mode.roomd.port()),
            "--gateway",      "127.0.0.1:" + std::to_string(mode.janus.port()),
            "--option",       std::string("ice_addresses=") + kIceAddress,
            "--audio-source", Tone(tone),
            "--audio-sink",   "wavenc ! filesink location=" + Wav(name)};
  }
  std::string Wav(const std::string& name) {
    return dir_ + "/" + name + ".wav";
  }

  static Mode* modes_;
  std::string dir_;
};

Mode* EnforcedMuteAudioTest::modes_ = nullptr;

TEST_F(EnforcedMuteAudioTest, MuteAllSilencesMembersAndRawParticipants) {
  for (int i = 0; i < 2; ++i) {
    Mode& mode = modes_[i];
    SCOPED_TRACE(mode.name);
    const std::string tag = std::to_string(i);
    CliProcess alice, bob;
    auto outputs = [&] {
      std::string out = "--- alice\n";
      for (const std::string& l : alice.Lines()) out += l + "\n";
      out += "--- bob\n";
      for (const std::string& l : bob.Lines()) out += l + "\n";
      return out + "--- roomd\n" + mode.roomd.Log();
    };
    ASSERT_TRUE(alice.Start(CliArgs(mode, "alice" + tag, kAlice)));
    ASSERT_TRUE(alice.Send("create alice" + tag + " theme key1 --allow-join"));
    const std::optional<std::string> created =
        alice.WaitForLine("CreateRoomCallback");
    ASSERT_TRUE(created.has_value()) << outputs();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*created, match,
                                  std::regex(R"re(room_id="(\d+)")re")));
    const std::string room = match[1];
    ASSERT_TRUE(alice.WaitForLine("EnterRoomCallback")) << outputs();
    // Members' microphones open in a running meeting.
    ASSERT_TRUE(alice.Send("start-meeting"));
    ASSERT_TRUE(alice.WaitForLine("MeetingStartEventCallback")) << outputs();

    ASSERT_TRUE(bob.Start(CliArgs(mode, "bob" + tag, kBob)));
    ASSERT_TRUE(bob.Send("enter bob" + tag + " " + room + " key1"));
    ASSERT_TRUE(bob.WaitForLine("EnterRoomCallback")) << outputs();

    // Eve joins the bridge room with its pin and nothing else.
    MediaOptions eve_options;
    eve_options.audio_source = Tone(kEve);
    eve_options.audio_sink = "fakesink";
    eve_options.ice_addresses = kIceAddress;
    MediaParticipant eve(eve_options);
    ASSERT_TRUE(eve.Start(mode.janus.url()));
    ASSERT_TRUE(eve.Join(room, "eve" + tag, "key1"));
    eve.Negotiate();
    ASSERT_TRUE(eve.ApplyAnswer());
    ASSERT_TRUE(eve.WaitWebrtcUp(seconds(10)));
    const auto eve_up = Clock::now();

    std::this_thread::sleep_for(seconds(3));
    const auto muted_at = Clock::now();
    ASSERT_TRUE(alice.Send("mute-all"));
    ASSERT_TRUE(bob.WaitForLine("MuteAllEventCallback")) << outputs();
    ASSERT_TRUE(bob.Send("speak"));
    const std::optional<std::string> refused =
        bob.WaitForLine("RequestRefusedCallback");
    ASSERT_TRUE(refused.has_value()) << outputs();
    EXPECT_NE(refused->find("request=2110"), std::string::npos) << *refused;
    std::this_thread::sleep_for(seconds(5));
    const auto end = Clock::now();
    EXPECT_EQ(alice.Finish(), 0) << outputs();
    EXPECT_EQ(bob.Finish(), 0) << outputs();
    eve.Close();

    WavAudio recording;
    std::string error;
    ASSERT_TRUE(ReadWav(Wav("alice" + tag), &recording, &error)) << error;
    const std::vector<ToneWindow> windows =
        AnalyseWindows(recording, {kBob, kEve}, kWindow);
    // The recording is anchored at Eve's first heard window, which follows
    // her "webrtcup" closely.
    int origin = -1;
    for (size_t w = 0; w < windows.size() && origin < 0; ++w) {
      if (windows[w].tone_db[1] > kHeardDb) origin = static_cast<int>(w);
    }
    ASSERT_GE(origin, 0) << "Alice never hears Eve";
    const double mute_s = duration<double>(muted_at - eve_up).count();
    const double end_s = duration<double>(end - eve_up).count();
    auto window_at = [&](double s) {
      return origin + static_cast<int>(s / kWindow);
    };
    const char* names[] = {"Bob", "Eve"};
    for (int tone = 0; tone < 2; ++tone) {
      SCOPED_TRACE(names[tone]);
      int heard = 0, before = 0;
      for (int w = window_at(0.5); w < window_at(mute_s - 0.5); ++w) {
        if (w >= static_cast<int>(windows.size())) break;
        ++before;
        heard += windows[w].tone_db[tone] > kHeardDb;
      }
      EXPECT_GE(heard, before * 9 / 10) << "heard before the mute";
      EXPECT_GT(before, 0);
      // From 1.5 s after mute-all until the recording ends.
      int after = 0;
      for (int w = window_at(mute_s + 1.5);
           w < std::min<int>(windows.size(), window_at(end_s - 1.0)); ++w) {
        ++after;
        EXPECT_LT(windows[w].tone_db[tone], kMutedDb)
            << "window " << w << " (" << (w - origin) * kWindow
            << " s after Eve came in; mute-all at " << mute_s << " s)";
      }
      EXPECT_GE(after, 8) << "too little recording after the mute";
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace parley
