// A browser and Parley in one room: headless Chromium (tests/browser/,
// its fake microphone playing a tone file) joins the audiobridge room that
// a parley-cli participant created through the real parley-roomd, inside
// the test's network namespace. Each records what it receives (the browser
// with WebAudio); the recordings are checked with a Goertzel filter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/cli_process.h"
#include "tests/fixtures/audio_analysis.h"
#include "tests/fixtures/browser_process.h"
#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/roomd_process.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using WallClock = std::chrono::system_clock;

constexpr double kParleyTone = 440.0;
constexpr double kBrowserTone = 660.0;
constexpr double kWindow = 0.25;

double WallMs() {
  return std::chrono::duration<double, std::milli>(
             WallClock::now().time_since_epoch())
      .count();
}

// A mono 16-bit WAV of a sine, for the browser's fake microphone (which
// plays it in a loop).
void WriteToneWav(const std::string& path, double freq, double seconds) {
  const int rate = 48000;
  const uint32_t n = static_cast<uint32_t>(rate * seconds);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + n * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(n * 2);
  for (uint32_t i = 0; i < n; ++i) {
    u16(static_cast<uint16_t>(static_cast<int16_t>(
        0.3 * 32767 * std::sin(2 * M_PI * freq * i / rate))));
  }
}

// Which windows carry `tone`: at least -45 dBFS and 20 dB above the other
// tone and the noise floor.
std::vector<bool> Heard(const WavAudio& audio, double tone, double other) {
  std::vector<bool> out;
  for (const ToneWindow& w : AnalyseWindows(audio, {tone, other}, kWindow)) {
    out.push_back(w.tone_db[0] > -45 && w.tone_db[0] - w.tone_db[1] >= 20 &&
                  w.tone_db[0] - w.noise_db >= 20);
  }
  return out;
}

// Share of the windows wholly inside [from_s, to_s) of the recording that
// carry the tone; -1 when there is none.
double HeardShare(const std::vector<bool>& heard, double from_s, double to_s) {
  int n = 0, yes = 0;
  for (size_t i = 0; i < heard.size(); ++i) {
    const double start = i * kWindow;
    if (start < from_s || start + kWindow > to_s) continue;
    ++n;
    yes += heard[i];
  }
  return n ? static_cast<double>(yes) / n : -1.0;
}

class BrowserParticipantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = BrowserProcess::Missing();
    if (!missing.empty()) GTEST_SKIP() << "no browser participant: " << missing;
    ASSERT_TRUE(janus_.Start()) << janus_.error();
    ASSERT_TRUE(roomd_.Start()) << roomd_.error();
    char pattern[] = "/tmp/parley-browser-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (HasFailure() || getenv("PARLEY_KEEP_SCRATCH")) {
      std::cerr << "outputs kept in " << dir_ << "\n";
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  JanusProcess janus_;
  RoomdProcess roomd_;
  std::string dir_;
};

// Parley creates the room and starts a meeting; the browser enters with
// the room key as the bridge's pin. Each hears the other's tone and not
// its own; Parley's Silence gives the browser silence (not a quieter
// tone) within a second, and Speak brings the tone back.
TEST_F(BrowserParticipantTest, TonesCrossAndSilenceReachesTheBrowser) {
  const std::string parley_wav = dir_ + "/parley.wav";
  const std::string browser_wav = dir_ + "/browser.wav";
  const std::string tone_wav = dir_ + "/tone.wav";
  WriteToneWav(tone_wav, kBrowserTone, 5.0);

  CliProcess parley;
  ASSERT_TRUE(parley.Start(
      {"--room-service", "127.0.0.1:" + std::to_string(roomd_.port()),
       "--gateway", "127.0.0.1:" + std::to_string(janus_.port()), "--option",
       "ice_addresses=127.0.0.2", "--audio-source",
       "audiotestsrc is-live=true wave=sine volume=0.3 freq=440",
       "--audio-sink", "wavenc ! filesink location=" + parley_wav}));
  ASSERT_TRUE(parley.WaitForLine("ConnCallback status=0"));
  parley.Send("create alice theme key1 --allow-join");
  auto created = parley.WaitForLine("CreateRoomCallback");
  ASSERT_TRUE(created);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(*created, m, std::regex(R"re(room_id="(\d+)")re")));
  const std::string room = m[1];
  ASSERT_TRUE(parley.WaitForLine("EnterRoomCallback result=0"));
  parley.Send("start-meeting");
  ASSERT_TRUE(parley.WaitForLine("MeetingStartEventCallback"));

  BrowserProcess browser;
  Json::Value config;
  config["url"] = janus_.url();
  config["room"] = room;
  config["pin"] = "key1";
  config["id"] = "browser";
  config["source"] = "mic";
  config["capture_wav"] = tone_wav;
  config["processing"] = false;
  config["seconds"] = 8.0;
  config["wav"] = browser_wav;
  ASSERT_TRUE(browser.Start(config));
  auto audio = browser.WaitForEvent("audio", 0, seconds(40));
  ASSERT_TRUE(audio && (*audio)["event"] == "audio")
      << (audio ? audio->toStyledString() : "time-out");
  // Parley hears of the browser's entry from the bridge.
  EXPECT_TRUE(parley.WaitForLine("EnterEventCallback uid=\"browser\""));

  std::this_thread::sleep_for(milliseconds(2500));
  const double silence_ms = WallMs();
  parley.Send("silence");
  std::this_thread::sleep_for(milliseconds(2500));
  const double speak_ms = WallMs();
  parley.Send("speak");

  auto done = browser.WaitForEvent("done", 0, seconds(30));
  ASSERT_TRUE(done && (*done)["event"] == "done")
      << (done ? done->toStyledString() : "time-out");
  EXPECT_EQ(browser.Finish(), 0);
  EXPECT_EQ(parley.Finish(), 0);

  WavAudio browser_rec, parley_rec;
  std::string error;
  ASSERT_TRUE(ReadWav(browser_wav, &browser_rec, &error)) << error;
  ASSERT_TRUE(ReadWav(parley_wav, &parley_rec, &error)) << error;
  std::cerr << "browser: "
            << DescribeRecording(browser_rec, {kParleyTone, kBrowserTone})
            << "\nparley:  "
            << DescribeRecording(parley_rec, {kParleyTone, kBrowserTone})
            << "\n";

  // The browser's timeline: seconds since its recording began.
  const double start_ms = (*done)["visits"][0]["start_ms"].asDouble();
  const double silence_s = (silence_ms - start_ms) / 1000;
  const double speak_s = (speak_ms - start_ms) / 1000;
  ASSERT_GT(silence_s, 1.5) << "the recording began late";
  const std::vector<bool> parley_in_browser =
      Heard(browser_rec, kParleyTone, kBrowserTone);
  EXPECT_GE(HeardShare(parley_in_browser, 0.5, silence_s), 0.9)
      << "before silence";
  EXPECT_EQ(HeardShare(parley_in_browser, silence_s + 1.0, speak_s), 0.0)
      << "after silence";
  EXPECT_GE(HeardShare(parley_in_browser, speak_s + 1.0,
                       browser_rec.seconds() - 0.25),
            0.9)
      << "after speak";
  const size_t from =
      static_cast<size_t>((silence_s + 1.0) * browser_rec.sample_rate);
  const size_t to = static_cast<size_t>(speak_s * browser_rec.sample_rate);
  EXPECT_LT(RmsLevelDb(browser_rec, from, to), -50.0);
  // The bridge leaves the browser out of its own mix.
  EXPECT_LE(HeardShare(Heard(browser_rec, kBrowserTone, kParleyTone), 0.5,
                       browser_rec.seconds()),
            0.0);

  // Parley hears the browser from its first sound to the browser's leave,
  // and never itself.
  const std::vector<bool> browser_in_parley =
      Heard(parley_rec, kBrowserTone, kParleyTone);
  int on = -1;
  for (size_t i = 0; i < browser_in_parley.size() && on < 0; ++i) {
    if (browser_in_parley[i]) on = static_cast<int>(i);
  }
  ASSERT_GE(on, 0) << "Parley never hears the browser";
  EXPECT_GE(
      HeardShare(browser_in_parley, on * kWindow + 0.5, on * kWindow + 6.0),
      0.9);
  EXPECT_LE(HeardShare(Heard(parley_rec, kParleyTone, kBrowserTone), 0,
                       parley_rec.seconds()),
            0.0);
}

}  // namespace
}  // namespace testing
}  // namespace parley
