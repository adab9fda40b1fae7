// The media engine against a real Janus audiobridge inside the test's own
// network namespace: two participants in one room, each sending a tone and
// recording what it plays.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/peer_connection.h"
#include "media/webrtc_connection.h"
#include "platform/log.h"
#include "tests/fixtures/audio_analysis.h"
#include "tests/fixtures/janus_process.h"
#include "tests/media/media_participant.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kLow = 440.0;
constexpr double kHigh = 880.0;
constexpr char kIceAddress[] = "127.0.0.2";

// Log lines of the library, kept for checks on the texts.
class LogCollector {
 public:
  static LogCollector& Get() {
    static LogCollector collector;
    return collector;
  }
  void Install() {
    SetLogThreshold(Severity::kInfo);
    SetLogSink(
        [](int severity, const char* file, int line, const char* message) {
          Get().Add(severity, message);
          (void)file;
          (void)line;
        });
  }
  void Add(int severity, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({severity, message});
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  int Count(const std::string& needle, int severity = -1) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) {
      if ((severity < 0 || l.first == severity) &&
          l.second.find(needle) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  std::string Dump() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& l : lines_) {
      out += std::to_string(l.first) + " " + l.second + "\n";
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

std::string ScratchDir() {
  std::string pattern = "/tmp/parley-media-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? buf.data() : "/tmp";
}

std::string ToneSource(double frequency) {
  std::ostringstream s;
  s << "audiotestsrc is-live=true wave=sine volume=0.3 freq=" << frequency;
  return s.str();
}

MediaOptions Options(const std::string& source, const std::string& sink) {
  MediaOptions o;
  o.audio_source = source;
  o.audio_sink = sink;
  o.ice_addresses = kIceAddress;
  return o;
}

bool Load(const std::string& path, WavAudio* audio) {
  std::string error;
  bool ok = ReadWav(path, audio, &error);
  if (!ok) ADD_FAILURE() << error;
  return ok;
}

// One Janus for the whole suite; each test makes its own room.
class MediaJanusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogCollector::Get().Install();
    janus_ = new JanusProcess();
    JanusOptions options;
    options.ice_address = kIceAddress;
    if (!janus_->Start(options)) {
      FAIL() << janus_->error();
    }
  }
  static void TearDownTestSuite() {
    delete janus_;
    janus_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(janus_ && janus_->running()) << "Janus is not running";
    dir_ = ScratchDir();
    LogCollector::Get().Clear();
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
    return "room-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }
  std::string WavPath(const std::string& name) {
    return dir_ + "/" + name + ".wav";
  }
  std::string WavSink(const std::string& name) {
    return "wavenc ! filesink location=" + WavPath(name);
  }

  // Starts a participant, joins `room` and negotiates until "webrtcup".
  std::unique_ptr<MediaParticipant> JoinCall(const MediaOptions& options,
                                             const std::string& room,
                                             const std::string& id,
                                             bool create) {
    auto p = std::make_unique<MediaParticipant>(options);
    EXPECT_TRUE(p->Start(janus_->url()));
    if (create) {
      EXPECT_TRUE(p->CreateRoom(room));
    }
    EXPECT_TRUE(p->Join(room, id));
    p->Negotiate();
    EXPECT_TRUE(p->ApplyAnswer());
    EXPECT_TRUE(p->WaitWebrtcUp(seconds(10))) << id << " never got webrtcup";
    return p;
  }

  static JanusProcess* janus_;
  std::string dir_;
};

JanusProcess* MediaJanusTest::janus_ = nullptr;

// Each recording holds the other side's tone, well above its own tone (the
// bridge leaves a participant out of its own mix) and above the noise.
// Then the track's enabled flag: off gives silence at the other end within
// a second, on brings the tone back, with no renegotiation.
TEST_F(MediaJanusTest, TwoPartiesHearEachOtherAndMuteSilences) {
  const std::string room = NewRoom();
  auto a = JoinCall(Options(ToneSource(kLow), WavSink("a")), room, "a", true);
  auto b = JoinCall(Options(ToneSource(kHigh), WavSink("b")), room, "b", false);
  ASSERT_TRUE(a->WaitFirstAudio(seconds(10)));
  ASSERT_TRUE(b->WaitFirstAudio(seconds(10)));

  std::this_thread::sleep_for(seconds(3));
  const Clock::time_point muted = Clock::now();
  a->SetMicrophone(false);
  std::this_thread::sleep_for(seconds(3));
  const Clock::time_point unmuted = Clock::now();
  a->SetMicrophone(true);
  std::this_thread::sleep_for(seconds(3));
  const Clock::time_point end = Clock::now();

  const Clock::time_point b_start = b->first_audio_time();
  const Clock::time_point a_start = a->first_audio_time();
  a->Close();
  b->Close();

  WavAudio rec_a, rec_b;
  ASSERT_TRUE(Load(WavPath("a"), &rec_a));
  ASSERT_TRUE(Load(WavPath("b"), &rec_b));
  const std::vector<double> tones = {kLow, kHigh};
  std::cerr << "a: " << DescribeRecording(rec_a, tones, 1.0) << "\n"
            << "b: " << DescribeRecording(rec_b, tones, 1.0) << "\n";

  auto index = [](const WavAudio& w, Clock::time_point start,
                  Clock::time_point t) {
    double s = std::chrono::duration<double>(t - start).count();
    return static_cast<size_t>(std::max(0.0, s) * w.sample_rate);
  };
  const double rate_b = rec_b.sample_rate;

  // Before muting: both directions carry the other's tone.
  {
    size_t from = static_cast<size_t>(1.0 * rate_b);
    size_t to = index(rec_b, b_start, muted);
    ASSERT_GT(to, from + rec_b.sample_rate) << "recording b too short";
    double heard = ToneLevelDb(rec_b, kLow, from, to);
    double own = ToneLevelDb(rec_b, kHigh, from, to);
    double noise = NoiseFloorDb(rec_b, tones, from, to);
    EXPECT_GE(heard - own, 20.0) << "b hears its own tone";
    EXPECT_GE(heard - noise, 20.0) << "b: a's tone is not above the noise";
  }
  {
    size_t from = static_cast<size_t>(1.0 * rec_a.sample_rate);
    size_t to = index(rec_a, a_start, muted);
    ASSERT_GT(to, from + rec_a.sample_rate) << "recording a too short";
    double heard = ToneLevelDb(rec_a, kHigh, from, to);
    double own = ToneLevelDb(rec_a, kLow, from, to);
    double noise = NoiseFloorDb(rec_a, tones, from, to);
    EXPECT_GE(heard - own, 20.0) << "a hears its own tone";
    EXPECT_GE(heard - noise, 20.0) << "a: b's tone is not above the noise";
  }
  // Muted: from one second after the switch, b plays silence.
  {
    size_t from = index(rec_b, b_start, muted + seconds(1));
    size_t to = index(rec_b, b_start, unmuted);
    double level = ToneLevelDb(rec_b, kLow, from, to);
    double rms = RmsLevelDb(rec_b, from, to);
    EXPECT_LT(level, -60.0) << "a's tone still reaches b while muted";
    EXPECT_LT(rms, -50.0) << "b does not play silence while a is muted";
  }
  // Unmuted again: the tone is back within a second.
  {
    size_t from = index(rec_b, b_start, unmuted + seconds(1));
    size_t to = index(rec_b, b_start, end);
    double heard = ToneLevelDb(rec_b, kLow, from, to);
    double noise = NoiseFloorDb(rec_b, tones, from, to);
    EXPECT_GE(heard - noise, 20.0) << "a's tone does not come back";
  }
}

// The latency and late-packet count of each jitter buffer of `p`'s
// connection.
struct JitterBufferState {
  unsigned latency_ms = 0;
  uint64_t late = 0;
};
std::vector<JitterBufferState> JitterBuffers(MediaParticipant& p) {
  std::vector<JitterBufferState> out;
  scoped_refptr<PeerConnection> pc = p.peer();
  scoped_refptr<WebRtcConnection> c = pc ? pc->peer_connection() : nullptr;
  if (!c) return out;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(c->webrtcbin()));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElement* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f != nullptr && std::string(GST_OBJECT_NAME(f)) == "rtpjitterbuffer") {
      JitterBufferState state;
      guint latency = 0;
      GstStructure* stats = nullptr;
      g_object_get(e, "latency", &latency, "stats", &stats, nullptr);
      state.latency_ms = latency;
      if (stats != nullptr) {
        guint64 late = 0;
        gst_structure_get_uint64(stats, "num-late", &late);
        state.late = late;
        gst_structure_free(stats);
      }
      out.push_back(state);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return out;
}

// The jitter buffer starts short, so that the room's first packet plays
// sooner, and is lifted to its floor once: at the first quiet moment of the
// decoded audio (the lift's pause then falls into silence), or, while the
// room is never quiet, after the start's cap (or sooner, when packets came
// too late for the short buffer). Watched every 10 ms for the cap and a
// half from the first audio on. A lift on the first look at the network
// (half a second in, during the tone), a lift that never comes, a second
// drop below the floor, or a room of silence waiting for the cap, fail.
TEST_F(MediaJanusTest, JitterBufferStartsShortAndIsLiftedOnceInQuiet) {
  const PeerConnectionConfig config;
  ASSERT_LT(config.start_latency_ms, config.latency_ms);
  const milliseconds cap(config.start_hold_max_ms);
  struct Case {
    const char* name;
    std::string sender_source;
    bool quiet;  // the room's audio is silence from the start
  };
  const Case cases[] = {
      {"tone", ToneSource(kLow), false},
      {"silence", "audiotestsrc is-live=true wave=silence", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = NewRoom();
    auto a = JoinCall(Options(c.sender_source, "fakesink"), room, "a", true);
    // The bridge mixes a new sender in after its prebuffer: b joins once
    // a's audio is in the mix, so that b's first packet carries it.
    ASSERT_TRUE(a->WaitFirstAudio(seconds(10)));
    std::this_thread::sleep_for(milliseconds(500));
    auto b = JoinCall(
        Options("audiotestsrc is-live=true wave=silence", "fakesink sync=true"),
        room, "b", false);
    ASSERT_TRUE(b->WaitFirstAudio(seconds(10)));
    const Clock::time_point first = b->first_audio_time();
    std::vector<JitterBufferState> start = JitterBuffers(*b);
    // When it first reached the floor, and the late count then.
    std::optional<milliseconds> lifted_after;
    uint64_t late_at_lift = 0;
    int drops_below_floor = 0;
    unsigned previous = start.empty() ? 0 : start[0].latency_ms;
    while (Clock::now() - first < cap + cap / 2) {
      const std::vector<JitterBufferState> now = JitterBuffers(*b);
      ASSERT_EQ(now.size(), 1u);
      const unsigned latency = now[0].latency_ms;
      if (latency >= static_cast<unsigned>(config.latency_ms) &&
          !lifted_after) {
        lifted_after =
            std::chrono::duration_cast<milliseconds>(Clock::now() - first);
        late_at_lift = now[0].late;
      }
      if (latency < static_cast<unsigned>(config.latency_ms) &&
          previous >= static_cast<unsigned>(config.latency_ms)) {
        ++drops_below_floor;
      }
      previous = latency;
      std::this_thread::sleep_for(milliseconds(10));
    }
    b->Close();
    a->Close();
    ASSERT_EQ(start.size(), 1u);
    ASSERT_TRUE(lifted_after) << "never lifted to the floor";
    EXPECT_EQ(drops_below_floor, 0);
    std::cerr << c.name << ": lifted " << lifted_after->count()
              << " ms after the first audio, " << late_at_lift
              << " late packets by then\n";
    if (!c.quiet) {
      EXPECT_EQ(start[0].latency_ms,
                static_cast<unsigned>(config.start_latency_ms));
    }
    const auto after_ms = lifted_after->count();
    if (c.quiet) {
      // Two quiet frames, then the lift; well before the cap.
      EXPECT_LT(after_ms, (cap / 3).count());
    } else if (late_at_lift == 0) {
      // Sound all along and no late packet: the cap decides, not before.
      EXPECT_GE(after_ms, (cap - milliseconds(200)).count());
      EXPECT_LE(after_ms, (cap + milliseconds(400)).count());
    }
  }
}

// What goes over the wire for one join: "configure" with the offer first,
// then one trickle message per local candidate (mid, m-line index and the
// attribute text) and exactly one with "completed" true.
TEST_F(MediaJanusTest, ConfigureThenOneTricklePerCandidateAndOneCompleted) {
  const std::string room = NewRoom();
  auto a = JoinCall(Options(ToneSource(kLow), "fakesink"), room, "a", true);
  // The completed message follows the last candidate; give it time.
  for (int i = 0; i < 100 && a->candidates_done() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(a->candidates_done(), 1);
  const std::vector<IceCandidate> candidates = a->candidates();
  ASSERT_FALSE(candidates.empty());

  int configure_at = -1, completed = 0;
  std::vector<Json::Value> trickles;
  const std::vector<Json::Value> sent = a->janus().Sent();
  for (size_t i = 0; i < sent.size(); ++i) {
    const Json::Value& m = sent[i];
    if (m["janus"] == "message" && m["body"]["request"] == "configure") {
      configure_at = static_cast<int>(i);
      EXPECT_EQ(m["jsep"]["type"], "offer");
      EXPECT_EQ(m["jsep"]["sdp"].asString(), a->offer());
    }
    if (m["janus"] != "trickle") continue;
    EXPECT_GT(configure_at, -1) << "trickle before configure";
    if (m["candidate"].isMember("completed")) {
      EXPECT_TRUE(m["candidate"]["completed"].isBool());
      EXPECT_TRUE(m["candidate"]["completed"].asBool());
      ++completed;
    } else {
      trickles.push_back(m["candidate"]);
    }
  }
  EXPECT_EQ(completed, 1);
  ASSERT_EQ(trickles.size(), candidates.size());
  for (size_t i = 0; i < trickles.size(); ++i) {
    EXPECT_EQ(trickles[i]["candidate"].asString(), candidates[i].candidate);
    EXPECT_EQ(trickles[i]["sdpMid"].asString(), candidates[i].sdp_mid);
    EXPECT_EQ(trickles[i]["sdpMLineIndex"].asInt(),
              candidates[i].sdp_mline_index);
    EXPECT_NE(candidates[i].candidate.find(" UDP "), std::string::npos);
    EXPECT_NE(candidates[i].candidate.find(" typ host"), std::string::npos);
  }
  a->Close();
}

// Leaving and joining again on the same handle: the second "joined" opens
// a new connection for the handle, and audio flows again.
TEST_F(MediaJanusTest, RejoinNegotiatesANewConnectionAndAudioFlows) {
  const std::string room = NewRoom();
  auto a = JoinCall(Options(ToneSource(kLow), "fakesink"), room, "a", true);
  auto b =
      JoinCall(Options(ToneSource(kHigh), WavSink("b1")), room, "b", false);
  ASSERT_TRUE(b->WaitFirstAudio(seconds(10)));
  ASSERT_TRUE(b->Leave());
  // The gateway keeps a handle's DTLS session until its media is hung up,
  // and its audiobridge takes a participant whose media hangs up out of
  // the room: so hang up between leaving and joining again.
  b->Close();
  {
    Json::Value hangup;
    hangup["janus"] = "hangup";
    hangup["handle_id"] = Json::Int64(b->janus().handle_id());
    b->janus().Send(hangup);
  }
  EXPECT_TRUE(b->WaitHangup(seconds(10)));

  // The same handle joins again: a new connection replaces the old one
  // (its recording starts the file anew).
  ASSERT_TRUE(b->Join(room, "b"));
  b->Negotiate();
  ASSERT_TRUE(b->ApplyAnswer());
  ASSERT_TRUE(b->WaitWebrtcUp(seconds(10)));
  ASSERT_TRUE(b->WaitFirstAudio(seconds(10)));
  std::this_thread::sleep_for(seconds(3));
  b->Close();
  a->Close();

  WavAudio rec;
  ASSERT_TRUE(Load(WavPath("b1"), &rec));
  const size_t from = static_cast<size_t>(1.0 * rec.sample_rate);
  const size_t to = rec.samples.size();
  EXPECT_GE(ToneLevelDb(rec, kLow, from, to) -
                NoiseFloorDb(rec, {kLow, kHigh}, from, to),
            20.0)
      << DescribeRecording(rec, {kLow, kHigh}, 1.0);
}

// No capture device and no audio_source: the participant joins, sends
// silence (the other side hears nothing from it) and still plays the
// room. Skipped on a machine that has a capture device.
TEST_F(MediaJanusTest, WithoutCaptureDeviceSendsSilenceAndStillReceives) {
  const std::string room = NewRoom();
  MediaOptions headless = Options("", WavSink("headless"));
  auto h = JoinCall(headless, room, "h", true);
  if (h->factory()->source_description() == "autoaudiosrc") {
    GTEST_SKIP() << "this machine has a capture device";
  }
  EXPECT_EQ(LogCollector::Get().Count("No audio capture device", 2), 1)
      << LogCollector::Get().Dump();
  auto t =
      JoinCall(Options(ToneSource(kLow), WavSink("tone")), room, "t", false);
  ASSERT_TRUE(h->WaitFirstAudio(seconds(10)));
  ASSERT_TRUE(t->WaitFirstAudio(seconds(10)));
  std::this_thread::sleep_for(seconds(3));
  h->Close();
  t->Close();

  WavAudio rec_h, rec_t;
  ASSERT_TRUE(Load(WavPath("headless"), &rec_h));
  ASSERT_TRUE(Load(WavPath("tone"), &rec_t));
  const std::vector<double> tones = {kLow, kHigh};
  const size_t from_h = static_cast<size_t>(1.0 * rec_h.sample_rate);
  EXPECT_GE(ToneLevelDb(rec_h, kLow, from_h, rec_h.samples.size()) -
                NoiseFloorDb(rec_h, tones, from_h, rec_h.samples.size()),
            20.0)
      << "headless: " << DescribeRecording(rec_h, tones, 1.0);
  const size_t from_t = static_cast<size_t>(1.0 * rec_t.sample_rate);
  EXPECT_LT(RmsLevelDb(rec_t, from_t, rec_t.samples.size()), -50.0)
      << "tone side: " << DescribeRecording(rec_t, tones, 1.0);
  // Only the one device error of the session.
  EXPECT_EQ(LogCollector::Get().Count("No audio capture device", 2), 1);
}

}  // namespace
}  // namespace testing
}  // namespace parley
