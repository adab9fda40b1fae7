// The send gate against a real Janus audiobridge in the test's own network
// namespace: a silenced track (and the silence standing in for a failed
// source) sends its silence for two talking windows, so that the bridge
// sees the user stop talking, and then nothing at all; speech resumes at
// once, on the next sequence number, with the marker and a timestamp that
// ran on with the clock, and is heard right away. What goes out is read on
// webrtcbin's sink pad (RTP before SRTP), what is heard on the listener's
// sink, both with the time they pass.
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/settings.h"
#include "tests/fixtures/janus_process.h"
#include "tests/media/media_participant.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kIceAddress[] = "127.0.0.2";
// The bridge room's talking window: 25 packets of 20 ms, talking below 40.
constexpr int kWindowPackets = 25;
constexpr milliseconds kWindow(kWindowPackets * 20);
// What a shut gate still lets through: two windows and one packet.
constexpr milliseconds kTail((2 * kWindowPackets + 1) * 20);
// Heard: at least -45 dBFS; not heard: below -60 dBFS.
constexpr double kHeardDb = -45;
constexpr double kSilentDb = -60;

// The local level reports, by time.
struct LevelLog {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, int>> values;  // guarded by mutex
  void Add(int level) {
    std::lock_guard<std::mutex> lock(mutex);
    values.emplace_back(Clock::now(), level);
  }
  std::vector<int> Between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> out;
    for (const auto& v : values) {
      if (v.first >= from && v.first < to) out.push_back(v.second);
    }
    return out;
  }
};

// An RTP packet as it reached webrtcbin.
struct Packet {
  Clock::time_point at;
  uint16_t seq;
  uint32_t timestamp;
  bool marker;
};

// Every RTP packet the talker's chain hands to webrtcbin.
struct PacketLog {
  std::mutex mutex;
  std::vector<Packet> packets;  // guarded by mutex

  static GstPadProbeReturn OnBuffer(GstPad*, GstPadProbeInfo* info,
                                    gpointer data) {
    auto* log = static_cast<PacketLog*>(data);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
      return GST_PAD_PROBE_OK;
    Packet p{Clock::now(), gst_rtp_buffer_get_seq(&rtp),
             gst_rtp_buffer_get_timestamp(&rtp),
             gst_rtp_buffer_get_marker(&rtp) != FALSE};
    gst_rtp_buffer_unmap(&rtp);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->packets.push_back(p);
    return GST_PAD_PROBE_OK;
  }
  std::vector<Packet> Between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Packet> out;
    for (const Packet& p : packets) {
      if (p.at >= from && p.at < to) out.push_back(p);
    }
    return out;
  }
  // The last packet before `t` and the first from `t` on.
  bool Around(Clock::time_point t, Packet* before, Packet* after) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 1; i < packets.size(); ++i) {
      if (packets[i].at >= t && packets[i - 1].at < t) {
        *before = packets[i - 1];
        *after = packets[i];
        return true;
      }
    }
    return false;
  }
};

// The level of each buffer the listener plays (S16 mono), by time.
struct Ear {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, double>> levels;  // guarded

  static void OnHandoff(GstElement*, GstBuffer* buffer, GstPad*,
                        gpointer data) {
    auto* ear = static_cast<Ear*>(data);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const auto* s = reinterpret_cast<const int16_t*>(map.data);
    const size_t n = map.size / 2;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
    gst_buffer_unmap(buffer, &map);
    const double db = n == 0 || sum == 0
                          ? -200
                          : 10 * std::log10(sum / n / (32768.0 * 32768));
    std::lock_guard<std::mutex> lock(ear->mutex);
    ear->levels.emplace_back(Clock::now(), db);
  }
  // The loudest buffer between two moments; -200 for none.
  double Loudest(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mutex);
    double out = -200;
    for (const auto& l : levels) {
      if (l.first >= from && l.first < to) out = std::max(out, l.second);
    }
    return out;
  }
  // The mean power, in dB, of the buffers between two moments.
  double Mean(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mutex);
    double sum = 0;
    int n = 0;
    for (const auto& l : levels) {
      if (l.first >= from && l.first < to) {
        sum += std::pow(10.0, l.second / 10);
        ++n;
      }
    }
    return n == 0 || sum == 0 ? -200 : 10 * std::log10(sum / n);
  }
  // The first moment from `from` on with a buffer at `db` or louder.
  Clock::time_point FirstAtLeast(Clock::time_point from, double db) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& l : levels) {
      if (l.first >= from && l.second >= db) return l.first;
    }
    return Clock::time_point::max();
  }
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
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
  o.send.talk_window_packets = kWindowPackets;
  return o;
}

class SendGateJanusTest : public ::testing::Test {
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
  }

  std::string NewRoom() {
    static int n = 0;
    return "gate-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }

  // The room as the library makes it, with the short talking window.
  static bool CreateRoom(MediaParticipant* p, const std::string& room) {
    Json::Value body;
    body["request"] = "create";
    body["room"] = room;
    body["is_private"] = false;
    body["audiolevel_event"] = true;
    body["audio_active_packets"] = kWindowPackets;
    body["audio_level_average"] = 40;
    body["secret"] = DefaultSettings().room_secret;
    body["pin"] = "";
    Json::Value reply;
    return p->janus().WaitForReply(p->janus().SendMessage(body), "success",
                                   seconds(10), &reply) &&
           reply["plugindata"]["data"]["audiobridge"].asString() == "created";
  }

  static bool Call(MediaParticipant* p, const std::string& room,
                   const std::string& id) {
    if (!p->Join(room, id)) return false;
    p->Negotiate();
    return p->ApplyAnswer() && p->WaitWebrtcUp(seconds(10));
  }

  // Logs what the talker sends from now on.
  static void Watch(MediaParticipant* talker, PacketLog* log) {
    GstElement* webrtc = talker->peer()->peer_connection()->webrtcbin();
    GstPad* pad = gst_element_get_static_pad(webrtc, "sink_0");
    ASSERT_NE(pad, nullptr);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &PacketLog::OnBuffer, log,
                      nullptr);
    gst_object_unref(pad);
  }

  // A listener whose sink reports what it plays to `ear`.
  std::unique_ptr<MediaParticipant> Listener(
      const std::string& room, Ear* ear,
      const std::string& source = "audiotestsrc is-live=true wave=silence") {
    auto p = std::make_unique<MediaParticipant>(Options(
        source,
        "audioconvert ! capsfilter caps=audio/x-raw,format=S16LE,channels=1 ! "
        "fakesink sync=true signal-handoffs=true name=ear",
        false));
    EXPECT_TRUE(p->Start(janus_->url()));
    EXPECT_TRUE(Call(p.get(), room, "listener"));
    EXPECT_TRUE(p->WaitFirstAudio(seconds(10)));
    GstElement* webrtc = p->peer()->peer_connection()->webrtcbin();
    GstElement* sink =
        gst_bin_get_by_name(GST_BIN(GST_ELEMENT_PARENT(webrtc)), "ear");
    EXPECT_NE(sink, nullptr);
    if (sink != nullptr) {
      g_signal_connect(sink, "handoff", G_CALLBACK(&Ear::OnHandoff), ear);
      gst_object_unref(sink);
    }
    return p;
  }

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
};

JanusProcess* SendGateJanusTest::janus_ = nullptr;

// Silence: the tail goes out (two windows, and the bridge says the talker
// stopped), then not one packet and nothing heard; Speak: the first packet
// of the talkspurt within two frames of a device's 20 ms buffers, marked,
// its timestamp run on by the pause, the sequence unbroken; heard within a
// few hundred milliseconds, 50 packets a second again, and the bridge says
// the talker talks. The local level report goes on, with silence, while
// nothing is sent. With and without the processing element behind the
// gate, and with a source whose 64 ms buffers leave the encoder part of a
// frame to send after the pause.
TEST_F(SendGateJanusTest,
       SilencedTrackSendsItsTailThenNothingAndResumesAtOnce) {
  struct Case {
    const char* name;
    bool processing;
    int buffer_ms;
    double first_packet_ms;  // at most, from Speak
  };
  const Case kCases[] = {
      {"20 ms buffers", false, 20, 45},
      {"20 ms buffers, processing", true, 20, 45},
      {"64 ms buffers", false, 64, 64 + 45},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    const std::string room = NewRoom();
    const std::string tone =
        "audiotestsrc is-live=true wave=sine volume=0.3 samplesperbuffer=" +
        std::to_string(16 * row.buffer_ms) +
        " ! capsfilter caps=audio/x-raw,rate=16000";
    auto levels = std::make_shared<LevelLog>();
    MediaOptions options = Options(tone, "fakesink", row.processing);
    options.send.level_interval_ms = 100;
    options.send.level_sink = [levels](int dbov) { levels->Add(dbov); };
    auto talker = std::make_unique<MediaParticipant>(options);
    ASSERT_TRUE(talker->Start(janus_->url()));
    ASSERT_TRUE(CreateRoom(talker.get(), room));
    ASSERT_TRUE(Call(talker.get(), room, "talker"));
    PacketLog sent;
    Watch(talker.get(), &sent);
    Ear ear;
    auto listener = Listener(room, &ear);
    ASSERT_TRUE(WaitTalking(listener.get(), "talker", true, seconds(3)));

    const Clock::time_point off = Clock::now();
    talker->SetMicrophone(false);
    EXPECT_TRUE(
        WaitTalking(listener.get(), "talker", false, kWindow * 2 + kWindow));
    std::this_thread::sleep_until(off + kTail + seconds(1));
    const Clock::time_point on = Clock::now();
    talker->SetMicrophone(true);
    EXPECT_TRUE(
        WaitTalking(listener.get(), "talker", true, kWindow * 2 + kWindow));
    std::this_thread::sleep_until(on + milliseconds(1500));
    talker->Close();
    listener->Close();

    // The tail: packets for about two windows after the switch.
    const size_t tail_packets =
        sent.Between(off, off + kTail - milliseconds(100)).size();
    EXPECT_GE(tail_packets,
              static_cast<size_t>((kTail.count() - 100) / 20 - 4));
    // Then nothing until Speak.
    EXPECT_EQ(sent.Between(off + kTail + milliseconds(100), on).size(), 0u);
    // The level report: silence at its interval meanwhile, the tone after.
    const std::vector<int> silent =
        levels->Between(off + kTail + milliseconds(100), on);
    EXPECT_NEAR(static_cast<double>(silent.size()), 9.0, 2.0);
    for (int level : silent) EXPECT_EQ(level, -127);
    const std::vector<int> speaking =
        levels->Between(on + milliseconds(300), on + milliseconds(1300));
    ASSERT_GE(speaking.size(), 8u);
    for (int level : speaking) EXPECT_GT(level, -30);

    // The sequence is unbroken throughout; one packet is marked, the first
    // whose timestamp jumps.
    const std::vector<Packet> all =
        sent.Between(Clock::time_point::min(), Clock::time_point::max());
    ASSERT_GT(all.size(), 100u);
    const Packet* last = nullptr;   // the last before the pause
    const Packet* first = nullptr;  // the first of the talkspurt
    int marked = 0;
    for (size_t i = 1; i < all.size(); ++i) {
      EXPECT_EQ(static_cast<uint16_t>(all[i - 1].seq + 1), all[i].seq);
      if (all[i].marker) ++marked;
      if (all[i].at >= on && all[i - 1].at < on) last = &all[i - 1];
      if (first == nullptr && all[i].at >= on &&
          all[i].timestamp - all[i - 1].timestamp > 2 * 960) {
        first = &all[i];
      }
    }
    ASSERT_NE(last, nullptr);
    ASSERT_NE(first, nullptr) << "no timestamp jump after the pause";
    EXPECT_EQ(marked, 1);
    EXPECT_TRUE(first->marker);
    const double first_ms = Ms(first->at - on);
    const double pause_ms = Ms(first->at - last->at);
    const double step_ms = (first->timestamp - last->timestamp) / 48.0;
    std::cerr << row.name << ": first packet " << first_ms
              << " ms after Speak; pause " << pause_ms << " ms, timestamp step "
              << step_ms << " ms\n";
    EXPECT_LE(first_ms, row.first_packet_ms);
    EXPECT_GE(pause_ms, 900.0);
    // 48 kHz RTP clock: the step is the pause, within two frames and a
    // buffer.
    EXPECT_NEAR(step_ms, pause_ms, 40.0 + row.buffer_ms);
    // Steady again: 50 a second.
    EXPECT_NEAR(static_cast<double>(sent.Between(on + milliseconds(300),
                                                 on + milliseconds(1300))
                                        .size()),
                50.0, 5.0);

    // Heard: not while silenced, at once after Speak.
    EXPECT_LT(ear.Loudest(off + kTail + milliseconds(300), on), kSilentDb);
    const Clock::time_point heard = ear.FirstAtLeast(on, kHeardDb);
    ASSERT_NE(heard, Clock::time_point::max());
    std::cerr << row.name << ": heard " << Ms(heard - on)
              << " ms after Speak\n";
    EXPECT_LE(Ms(heard - on), 300.0 + row.buffer_ms);
  }
}

// A source that fails mid-call gives way to the silence that stands in for
// it: the gate shuts as for Silence (tail, "stopped-talking", then no
// packet), and a working source switched in opens it again at once.
TEST_F(SendGateJanusTest, StandInForAFailedSourceSendsNothingUntilANewSource) {
  const std::string tone =
      "audiotestsrc is-live=true wave=sine volume=0.3 samplesperbuffer=320 ! "
      "capsfilter caps=audio/x-raw,rate=16000";
  const std::string room = NewRoom();
  // Three seconds of tone, then an error.
  auto talker = std::make_unique<MediaParticipant>(
      Options(tone + " ! identity error-after=150", "fakesink", false));
  ASSERT_TRUE(talker->Start(janus_->url()));
  ASSERT_TRUE(CreateRoom(talker.get(), room));
  ASSERT_TRUE(Call(talker.get(), room, "talker"));
  PacketLog sent;
  Watch(talker.get(), &sent);
  Ear ear;
  auto listener = Listener(room, &ear);
  ASSERT_TRUE(WaitTalking(listener.get(), "talker", true, seconds(3)));
  ASSERT_TRUE(WaitTalking(listener.get(), "talker", false,
                          seconds(3) + kTail + kWindow));
  const Clock::time_point stopped = Clock::now();
  std::this_thread::sleep_for(kWindow + seconds(1));
  const Clock::time_point on = Clock::now();
  talker->RunOnServiceThread([&] {
    EXPECT_TRUE(talker->peer()->peer_connection()->SwitchSource(tone).ok());
  });
  EXPECT_TRUE(
      WaitTalking(listener.get(), "talker", true, kWindow * 2 + kWindow));
  std::this_thread::sleep_until(on + seconds(1));
  talker->Close();
  listener->Close();

  // The bridge says so within the tail, which then ends: nothing after it.
  EXPECT_EQ(sent.Between(stopped + kWindow + milliseconds(100), on).size(), 0u);
  EXPECT_LT(ear.Loudest(stopped + milliseconds(300), on), kSilentDb);
  const std::vector<Packet> resumed = sent.Between(on, on + seconds(1));
  ASSERT_FALSE(resumed.empty());
  EXPECT_LE(Ms(resumed.front().at - on), 100.0);
  EXPECT_NEAR(static_cast<double>(resumed.size()), 50.0, 6.0);
  const Clock::time_point heard = ear.FirstAtLeast(on, kHeardDb);
  ASSERT_NE(heard, Clock::time_point::max());
  EXPECT_LE(Ms(heard - on), 400.0);
}

// The echo canceller keeps up while the gate is shut: a participant whose
// microphone hears its own loudspeaker (an in-process loop) sends back
// almost none of a tone it plays, while streaming and in the first half
// second after Speak, when the canceller has not been fed for seconds.
TEST_F(SendGateJanusTest, EchoStaysCancelledAfterSpeak) {
  const std::string room = NewRoom();
  const std::string loop = "parley-echo-" + std::to_string(getpid());
  auto echoer = std::make_unique<MediaParticipant>(
      Options("interaudiosrc channel=" + loop,
              "interaudiosink sync=true channel=" + loop, true));
  ASSERT_TRUE(echoer->Start(janus_->url()));
  ASSERT_TRUE(CreateRoom(echoer.get(), room));
  ASSERT_TRUE(Call(echoer.get(), room, "echoer"));
  Ear ear;  // what the tone's player hears: the echoer alone
  auto player = Listener(
      room, &ear,
      "audiotestsrc is-live=true wave=sine volume=0.3 samplesperbuffer=320");
  std::this_thread::sleep_for(seconds(4));
  const Clock::time_point off = Clock::now();
  echoer->SetMicrophone(false);
  std::this_thread::sleep_until(off + kTail + seconds(3));
  const Clock::time_point on = Clock::now();
  echoer->SetMicrophone(true);
  std::this_thread::sleep_until(on + milliseconds(2000));
  echoer->Close();
  player->Close();
  const double streaming = ear.Mean(off - seconds(2), off);
  const double first = ear.Mean(on + milliseconds(50), on + milliseconds(550));
  const double later =
      ear.Mean(on + milliseconds(1000), on + milliseconds(2000));
  std::cerr << "echo heard: streaming " << streaming << " dB, first half "
            << "second after Speak " << first << " dB, then " << later
            << " dB (the tone is -13.5 dB)\n";
  EXPECT_LT(streaming, -40.0);
  EXPECT_LT(first, -35.0);
  EXPECT_LT(later, -40.0);
}

}  // namespace
}  // namespace testing
}  // namespace parley
