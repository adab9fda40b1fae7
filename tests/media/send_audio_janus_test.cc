// The send side against a real Janus audiobridge inside the test's own
// network namespace: the level header extension and the bridge's talking
// detection, the local level report, the processing switches measured by
// the level that reaches the other side, and the call's statistics.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/settings.h"
#include "tests/fixtures/audio_analysis.h"
#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/test_json.h"
#include "tests/media/media_participant.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kTone = 440.0;
constexpr double kToneVolume = 0.3;  // -10.5 dBFS as a tone, -13.5 dB RMS
constexpr char kIceAddress[] = "127.0.0.2";

std::string ToneSource() {
  std::ostringstream s;
  s << "audiotestsrc is-live=true wave=sine volume=" << kToneVolume
    << " freq=" << kTone;
  return s.str();
}

MediaOptions Options(const std::string& source, const std::string& sink,
                     bool processing) {
  MediaOptions o;
  o.audio_source = source;
  o.audio_sink = sink;
  o.ice_addresses = kIceAddress;
  o.send.echo_cancellation = processing;
  o.send.noise_suppression = processing;
  o.send.gain_control = processing;
  return o;
}

// Processing stages of a case: echo cancellation, noise suppression, gain
// control.
struct Stages {
  bool echo = false;
  bool noise = false;
  bool gain = false;
};

// Mean power, in dB, of the 20 ms frames of [begin, end) that are within
// 30 dB of the loudest frame: the level of speech without its pauses.
double ActiveLevelDb(const WavAudio& audio, size_t begin, size_t end) {
  const size_t frame = static_cast<size_t>(audio.sample_rate / 50);
  std::vector<double> powers;
  for (size_t at = begin; at + frame <= std::min(end, audio.samples.size());
       at += frame) {
    double sum = 0;
    for (size_t i = at; i < at + frame; ++i) {
      sum += audio.samples[i] * audio.samples[i];
    }
    powers.push_back(sum / frame);
  }
  if (powers.empty()) return -200;
  const double loudest = *std::max_element(powers.begin(), powers.end());
  double sum = 0;
  int n = 0;
  for (double p : powers) {
    if (p > 0 && p >= loudest / 1000.0) {
      sum += p;
      ++n;
    }
  }
  return n == 0 ? -200 : 10.0 * std::log10(sum / n);
}

// Levels reported by one participant's level sink.
struct LevelLog {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, int>> values;  // guarded by mutex
  void Add(int level) {
    std::lock_guard<std::mutex> lock(mutex);
    values.emplace_back(Clock::now(), level);
  }
  // The reports between two moments.
  std::vector<int> Between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> out;
    for (const auto& v : values) {
      if (v.first >= from && v.first < to) out.push_back(v.second);
    }
    return out;
  }
};

// One Janus for the suite; each test makes its own room.
class SendAudioJanusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetLogThreshold(getenv("PARLEY_TEST_LOG") ? Severity::kInfo
                                              : Severity::kWarning);
    janus_ = new JanusProcess();
    JanusOptions options;
    options.ice_address = kIceAddress;
    if (!janus_->Start(options)) FAIL() << janus_->error();
  }
  static void TearDownTestSuite() {
    delete janus_;
    janus_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(janus_ && janus_->running()) << "Janus is not running";
    char pattern[] = "/tmp/parley-send-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (!HasFailure() && !getenv("PARLEY_KEEP_SCRATCH")) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    } else {
      std::cerr << "recordings kept in " << dir_ << "\n";
    }
  }

  std::string NewRoom() {
    static int n = 0;
    return "send-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }
  std::string Wav(const std::string& name) {
    return dir_ + "/" + name + ".wav";
  }
  std::string WavSink(const std::string& name) {
    return "wavenc ! filesink location=" + Wav(name);
  }

  // Creates `room` as the library does, with the given talking window.
  static bool CreateRoom(MediaParticipant* p, const std::string& room,
                         int active_packets, int level_average) {
    Json::Value body;
    body["request"] = "create";
    body["room"] = room;
    body["is_private"] = false;
    body["audiolevel_event"] = true;
    body["audio_active_packets"] = active_packets;
    body["audio_level_average"] = level_average;
    // The secret the library creates its rooms with.
    body["secret"] = DefaultSettings().room_secret;
    body["pin"] = "";
    Json::Value reply;
    return p->janus().WaitForReply(p->janus().SendMessage(body), "success",
                                   seconds(10), &reply) &&
           reply["plugindata"]["data"]["audiobridge"].asString() == "created";
  }

  std::unique_ptr<MediaParticipant> JoinCall(const MediaOptions& options,
                                             const std::string& room,
                                             const std::string& id) {
    auto p = std::make_unique<MediaParticipant>(options);
    EXPECT_TRUE(p->Start(janus_->url()));
    EXPECT_TRUE(p->Join(room, id));
    p->Negotiate();
    EXPECT_TRUE(p->ApplyAnswer());
    EXPECT_TRUE(p->WaitWebrtcUp(seconds(10))) << id << " never got webrtcup";
    return p;
  }

  // Waits for a "talking" / "stopped-talking" notice about `id`.
  static bool WaitTalking(MediaParticipant* listener, const std::string& id,
                          bool talking, milliseconds timeout) {
    return listener->janus().WaitFor(
        [&](const Json::Value& m) {
          const Json::Value& data = m["plugindata"]["data"];
          return data["audiobridge"].asString() ==
                     (talking ? "talking" : "stopped-talking") &&
                 data["id"].asString() == id;
        },
        timeout, nullptr);
  }

  static JanusProcess* janus_;
  std::string dir_;
};

JanusProcess* SendAudioJanusTest::janus_ = nullptr;

// The offer carries the level extension, the bridge's answer takes it, and
// the bridge then tells the room who talks: a tone switched on gives
// "talking" within two windows and never before; switched off,
// "stopped-talking" within two windows.
TEST_F(SendAudioJanusTest, ToneSwitchedOnAndOffGivesTalkingWithinTheWindow) {
  struct Case {
    int active_packets;  // 20 ms each
    int level_average;
  };
  const Case kCases[] = {{25, 40}, {50, 25}};
  const std::string room = NewRoom();
  for (const Case& row : kCases) {
    SCOPED_TRACE("window " + std::to_string(row.active_packets) + " packets");
    const std::string r = room + "-" + std::to_string(row.active_packets);
    auto talker = std::make_unique<MediaParticipant>(
        Options(ToneSource(), "fakesink", false));
    ASSERT_TRUE(talker->Start(janus_->url()));
    ASSERT_TRUE(
        CreateRoom(talker.get(), r, row.active_packets, row.level_average));
    ASSERT_TRUE(talker->Join(r, "talker"));
    talker->Negotiate();
    ASSERT_TRUE(talker->ApplyAnswer());
    ASSERT_TRUE(talker->WaitWebrtcUp(seconds(10)));
    talker->SetMicrophone(false);
    EXPECT_NE(talker->offer().find(std::string("a=extmap:1 ") + kAudioLevelUri),
              std::string::npos)
        << talker->offer();
    const milliseconds window(row.active_packets * 20);
    // The tone before the switch-off has been forgotten by the time the
    // listener comes.
    std::this_thread::sleep_for(window * 3);
    auto listener = JoinCall(
        Options("audiotestsrc is-live=true wave=silence", "fakesink", false), r,
        "listener");
    // Silence for three windows: nobody talks.
    EXPECT_FALSE(WaitTalking(listener.get(), "talker", true, window * 3));
    const Clock::time_point on = Clock::now();
    talker->SetMicrophone(true);
    ASSERT_TRUE(WaitTalking(listener.get(), "talker", true,
                            window * 2 + milliseconds(500)));
    EXPECT_GT(Clock::now() - on, milliseconds(0));
    talker->SetMicrophone(false);
    EXPECT_TRUE(WaitTalking(listener.get(), "talker", false,
                            window * 2 + milliseconds(500)));
    talker->Close();
    listener->Close();
  }
}

// The level of what is sent: a tone's RMS level (-13.5 dBov) while the
// microphone is on, -127 while it is off, at the set interval.
TEST_F(SendAudioJanusTest, LocalLevelFollowsTheSentAudio) {
  auto log = std::make_shared<LevelLog>();
  MediaOptions options = Options(ToneSource(), "fakesink", false);
  options.send.level_interval_ms = 100;
  options.send.level_sink = [log](int level) { log->Add(level); };
  const std::string room = NewRoom();
  auto p = std::make_unique<MediaParticipant>(options);
  ASSERT_TRUE(p->Start(janus_->url()));
  ASSERT_TRUE(CreateRoom(p.get(), room, 100, 25));
  ASSERT_TRUE(p->Join(room, "solo"));
  p->Negotiate();
  ASSERT_TRUE(p->ApplyAnswer());
  ASSERT_TRUE(p->WaitWebrtcUp(seconds(10)));
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(seconds(2));
  const Clock::time_point off = Clock::now();
  p->SetMicrophone(false);
  std::this_thread::sleep_for(seconds(2));
  const Clock::time_point end = Clock::now();
  p->Close();

  const std::vector<int> on_levels = log->Between(start, off);
  ASSERT_GE(on_levels.size(), 15u);
  EXPECT_LE(on_levels.size(), 25u);
  for (int level : on_levels) {
    EXPECT_NEAR(level, -13.5, 1.0);
  }
  const std::vector<int> off_levels =
      log->Between(off + milliseconds(300), end);
  ASSERT_FALSE(off_levels.empty());
  for (int level : off_levels) EXPECT_EQ(level, -127);
}

// With processing off a tone (and speech) reaches the other side at its
// source level; echo cancellation and noise suppression keep speech within
// 3 dB of it, and so does gain control for speech at a normal level
// (espeak-ng's, about -19.5 dB active level), while it raises the same
// speech 10 dB quieter by 6 dB or more.
TEST_F(SendAudioJanusTest, ProcessingSwitchesKeepTheLevelThatArrives) {
  const std::string speech = dir_ + "/speech.wav";
  const std::string command =
      "espeak-ng -w " + speech +
      " 'The quick brown fox jumps over the lazy dog. "
      "A journey of a thousand miles begins with a single step. "
      "Every cloud has a silver lining.'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  WavAudio source;
  std::string error;
  ASSERT_TRUE(ReadWav(speech, &source, &error)) << error;
  const double speech_level = ActiveLevelDb(source, 0, source.samples.size());

  struct Case {
    const char* name;  // also the recording's name
    Stages stages;
    bool speech;
    double source_gain_db;  // applied to the speech file
    double below_db;        // how far under the source level it may arrive
                            // (negative: how far over it must at least)
    double above_db;        // and how far over
  };
  const Case kCases[] = {
      {"tone-processing-off", {}, false, 0.0, 1.0, 1.0},
      {"speech-processing-off", {}, true, 0.0, 1.0, 1.0},
      {"speech-echo-and-noise", {true, true, false}, true, 0.0, 3.0, 3.0},
      {"speech-all-processing", {true, true, true}, true, 0.0, 3.0, 3.0},
      {"quiet-speech-all-processing",
       {true, true, true},
       true,
       -10.0,
       -6.0,
       13.0},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    const std::string room = NewRoom();
    const std::string source_description =
        row.speech
            ? "filesrc location=" + speech +
                  " ! wavparse ! audioconvert ! volume volume=" +
                  std::to_string(std::pow(10.0, row.source_gain_db / 20)) +
                  " ! audioresample ! identity sync=true"
            : ToneSource();
    MediaOptions options = Options(source_description, "fakesink", false);
    options.send.echo_cancellation = row.stages.echo;
    options.send.noise_suppression = row.stages.noise;
    options.send.gain_control = row.stages.gain;
    auto sender = std::make_unique<MediaParticipant>(options);
    ASSERT_TRUE(sender->Start(janus_->url()));
    ASSERT_TRUE(CreateRoom(sender.get(), room, 100, 25));
    sender->SetMicrophone(false);
    ASSERT_TRUE(sender->Join(room, "sender"));
    auto receiver = JoinCall(Options("audiotestsrc is-live=true wave=silence",
                                     WavSink(row.name), false),
                             room, "receiver");
    sender->Negotiate();
    ASSERT_TRUE(sender->ApplyAnswer());
    ASSERT_TRUE(sender->WaitWebrtcUp(seconds(10)));
    std::this_thread::sleep_for(seconds(row.speech ? 6 : 4));
    sender->Close();
    receiver->Close();
    WavAudio heard;
    ASSERT_TRUE(ReadWav(Wav(row.name), &heard, &error)) << error;
    const size_t skip = static_cast<size_t>(heard.sample_rate);  // set-up
    if (row.speech) {
      const double expected = speech_level + row.source_gain_db;
      const double level = ActiveLevelDb(heard, skip, heard.samples.size());
      std::cerr << row.name << ": source " << expected << " dB, heard " << level
                << " dB\n";
      EXPECT_GE(level, expected - row.below_db);
      EXPECT_LE(level, expected + row.above_db);
    } else {
      const double expected = 20.0 * std::log10(kToneVolume);
      const double level =
          ToneLevelDb(heard, kTone, skip, heard.samples.size());
      std::cerr << row.name << ": source " << expected << " dB, heard " << level
                << " dB\n";
      EXPECT_GE(level, expected - row.below_db);
      EXPECT_LE(level, expected + row.above_db);
    }
  }
}

// The call's figures against what was sent: about 50 packets a second each
// way, Opus, bitrates near the encoder's 32 kbit/s, no loss on a clean
// path; with 2 % of the UDP packets dropped in this namespace, the loss
// shows in both directions' figures.
TEST_F(SendAudioJanusTest, StatisticsMatchWhatWasSentAndShowLoss) {
  const std::string room = NewRoom();
  auto a = std::make_unique<MediaParticipant>(
      Options(ToneSource(), "fakesink", false));
  ASSERT_TRUE(a->Start(janus_->url()));
  ASSERT_TRUE(CreateRoom(a.get(), room, 100, 25));
  ASSERT_TRUE(a->Join(room, "a"));
  a->Negotiate();
  ASSERT_TRUE(a->ApplyAnswer());
  ASSERT_TRUE(a->WaitWebrtcUp(seconds(10)));
  auto b = JoinCall(Options(ToneSource(), "fakesink", false), room, "b");
  ASSERT_TRUE(a->WaitFirstAudio(seconds(10)));

  auto stats = [&a]() {
    std::mutex mutex;
    std::condition_variable done;
    std::string text;
    bool have = false;
    a->RunOnServiceThread([&] {
      scoped_refptr<PeerConnection> peer = a->peer();
      ASSERT_TRUE(peer && peer->peer_connection());
      peer->peer_connection()->GetStats([&](const std::string& json) {
        std::lock_guard<std::mutex> lock(mutex);
        text = json;
        have = true;
        done.notify_all();
      });
    });
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, seconds(5), [&] { return have; }));
    return ParseJson(text);
  };
  const Json::Value first = stats();
  const Clock::time_point first_at = Clock::now();
  std::this_thread::sleep_for(seconds(4));
  const Json::Value clean = stats();
  const double elapsed =
      std::chrono::duration<double>(Clock::now() - first_at).count();
  std::cerr << "clean: " << clean.toStyledString();
  EXPECT_NE(clean["codec"].asString().find("OPUS"), std::string::npos)
      << clean["codec"].asString();
  for (const char* way : {"outbound", "inbound"}) {
    SCOPED_TRACE(way);
    const double packets =
        clean[way]["packets"].asDouble() - first[way]["packets"].asDouble();
    EXPECT_NEAR(packets / elapsed, 50.0, 8.0);
    EXPECT_GT(clean[way]["bytes"].asDouble(), first[way]["bytes"].asDouble());
    // The bridge encodes its mix at a rate of its own.
    EXPECT_GT(clean[way]["bitrate_bps"].asDouble(), 8000.0);
    EXPECT_LT(clean[way]["bitrate_bps"].asDouble(), 64000.0);
    EXPECT_EQ(clean[way]["packets_lost"].asInt64(), 0);
  }
  // The jitter buffer waits within its bounds (5 ms at the start, 40 to
  // 200 ms once lifted).
  EXPECT_GE(clean["inbound"]["jitter_buffer_ms"].asInt(), 5);
  EXPECT_LE(clean["inbound"]["jitter_buffer_ms"].asInt(), 200);
  EXPECT_NEAR(clean["audio_level_dbov"].asInt(), -13.5, 1.0);
  if (clean["round_trip_time_s"].isNumeric()) {
    EXPECT_GE(clean["round_trip_time_s"].asDouble(), 0.0);
    EXPECT_LT(clean["round_trip_time_s"].asDouble(), 0.2);
  }

  // 2 % loss on every UDP packet leaving a socket in this namespace: both
  // the bridge's packets to us and ours to the bridge.
  ASSERT_EQ(std::system("nft add table inet parley_loss && "
                        "nft add chain inet parley_loss out "
                        "'{ type filter hook output priority 0; }' && "
                        "nft add rule inet parley_loss out meta l4proto udp "
                        "numgen random mod 50 == 0 drop"),
            0);
  std::this_thread::sleep_for(seconds(10));
  const Json::Value lossy = stats();
  std::system("nft delete table inet parley_loss");
  std::cerr << "lossy: " << lossy.toStyledString();
  const double received = lossy["inbound"]["packets"].asDouble() -
                          clean["inbound"]["packets"].asDouble();
  const double lost = lossy["inbound"]["packets_lost"].asDouble();
  ASSERT_GT(received, 300.0);
  // The loss is random, so the count lost is binomial over what the bridge
  // sent: within 3.5 standard deviations of 2 % (about one run in 2,000
  // falls outside; a fixed band of +-1.2 points fails about one run in 25
  // at some 500 packets), and never none.
  const double sent = received + lost;
  EXPECT_GT(lost, 0.0);
  EXPECT_NEAR(lost, 0.02 * sent, 3.5 * std::sqrt(sent * 0.02 * 0.98) + 1.0)
      << "lost " << lost << " of " << sent;
  // Every packet lost on the way was played as concealment (one lost just
  // before the figures were taken may not be due yet); a packet late on
  // the loopback (a busy machine) adds to them.
  const double concealed = lossy["inbound"]["concealed_packets"].asDouble() -
                           clean["inbound"]["concealed_packets"].asDouble();
  EXPECT_GE(concealed, lost - 1) << "lost " << lost;
  EXPECT_LE(concealed, lost + 10) << "lost " << lost;
  // The bridge's report of our packets comes with its receiver reports.
  EXPECT_GT(lossy["outbound"]["packets_lost"].asInt64(), 0);
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace testing
}  // namespace parley
