// The engine without a gateway: the offer and the candidates it makes,
// what a bad description does, the fall-back to silence when the source
// cannot run, and the small parsers the engine relies on. Runs in its own
// network namespace so that the default candidate addresses are known.
#include "media/webrtc_connection.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/peer_connection.h"
#include "platform/log.h"
#include "tests/media/media_participant.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::seconds;

// Log lines, for the texts the engine must write.
struct Logs {
  static Logs& Get() {
    static Logs logs;
    return logs;
  }
  void Install() {
    SetLogThreshold(Severity::kInfo);
    SetLogSink([](int severity, const char*, int, const char* message) {
      Logs& l = Get();
      std::lock_guard<std::mutex> lock(l.mutex);
      l.lines.push_back(std::to_string(severity) + " " + message);
      l.changed.notify_all();
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  bool WaitFor(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, seconds(10), [&] {
      for (const auto& l : lines) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

// Plays the Conductor's part: records descriptions and candidates.
class Recorder : public PeerConnectionCallback {
 public:
  void OnLocalDescription(int64_t handle_id, const std::string& type,
                          const std::string& sdp) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handle_id_ = handle_id;
    type_ = type;
    sdp_ = sdp;
    changed_.notify_all();
  }
  void PostToServiceThread(int msg_id, void* data) override {
    ReleaseServiceMessage(msg_id, data);
  }
  void OnLocalCandidate(int64_t, const IceCandidate& c) override {
    std::lock_guard<std::mutex> lock(mutex_);
    candidates_.push_back(c);
    changed_.notify_all();
  }
  void OnLocalCandidatesDone(int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    changed_.notify_all();
  }
  template <class Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(10), pred);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<IceCandidate> candidates_;
  int done_ = 0;
  int64_t handle_id_ = 0;
  std::string type_, sdp_;
};

// One connection on its own service thread, torn down in order.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Logs::Get().Install(); }
  void SetUp() override { Logs::Get().Clear(); }
  void TearDown() override {
    service_.RunSync([&] {
      if (pc_) {
        auto c = pc_->TakePeerConnection();
        if (c) c->Close();
      }
      pc_ = nullptr;
      factory_.reset();
    });
  }

  // Makes the factory and one connection for handle 7; with `audio`, adds
  // the local track; then asks for an offer.
  void Open(const MediaOptions& options, bool audio = true) {
    service_.RunSync([&] {
      factory_ = PeerConnectionFactory::Create(
          options, [this](std::function<void()> task) {
            service_.Post(std::move(task));
          });
      ASSERT_TRUE(factory_);
      pc_ = new RefCountedObject<PeerConnection>(&recorder_, 7);
      auto connection =
          factory_->CreatePeerConnection(PeerConnectionConfig(), pc_.get());
      ASSERT_TRUE(connection);
      pc_->set_peer_connection(connection);
      if (audio) {
        RtcError error = connection->AddTrack(
            factory_->CreateAudioTrack("audio_label"), {"stream_id"});
        ASSERT_TRUE(error.ok()) << error.message;
      }
      connection->CreateOffer(
          scoped_refptr<CreateSessionDescriptionObserver>(pc_.get()));
    });
  }

  static MediaOptions Tone() {
    MediaOptions o;
    o.audio_source = "audiotestsrc is-live=true wave=sine freq=440";
    o.audio_sink = "fakesink";
    return o;
  }

  TaskThread service_;
  Recorder recorder_;
  std::shared_ptr<PeerConnectionFactory> factory_;
  scoped_refptr<PeerConnection> pc_;
};

std::vector<std::string> Lines(const std::string& sdp, const std::string& p) {
  std::vector<std::string> out;
  std::stringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(p, 0) == 0) out.push_back(line);
  }
  return out;
}

// The SSRC in the offer: written before any audio has flowed (a source
// that never delivers a buffer still gets an offer that announces one),
// and the one the RTP stream then carries (the gateway drops RTP of an
// SSRC it was not told about).
TEST_F(EngineTest, OfferAnnouncesTheSsrcTheStreamCarries) {
  struct Case {
    const char* name;
    const char* source;
    bool flows;
  };
  const Case cases[] = {
      {"no audio yet",
       "appsrc is-live=true format=time caps=\"audio/x-raw,format=S16LE,"
       "layout=interleaved,rate=16000,channels=1\"",
       false},
      {"a tone", "audiotestsrc is-live=true wave=sine freq=440", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaOptions o = Tone();
    o.audio_source = c.source;
    Open(o);
    ASSERT_TRUE(recorder_.Wait([&] { return !recorder_.sdp_.empty(); }));
    std::string sdp;
    {
      std::lock_guard<std::mutex> lock(recorder_.mutex_);
      sdp = recorder_.sdp_;
      recorder_.sdp_.clear();
    }
    const std::vector<std::string> ssrc = Lines(sdp, "a=ssrc:");
    ASSERT_FALSE(ssrc.empty()) << sdp;
    const unsigned long announced = std::stoul(ssrc[0].substr(7));
    EXPECT_NE(announced, 0u);
    if (c.flows) {
      // The caps webrtcbin received on its sink pad once RTP flows.
      unsigned long carried = 0;
      const auto deadline = std::chrono::steady_clock::now() + seconds(5);
      while (carried == 0 && std::chrono::steady_clock::now() < deadline) {
        service_.RunSync([&] {
          GstElement* webrtc = pc_->peer_connection()->webrtcbin();
          GstPad* pad = gst_element_get_static_pad(webrtc, "sink_0");
          if (pad == nullptr) return;
          GstCaps* caps = gst_pad_get_current_caps(pad);
          guint value = 0;
          if (caps != nullptr &&
              gst_structure_get_uint(gst_caps_get_structure(caps, 0), "ssrc",
                                     &value)) {
            carried = value;
          }
          if (caps != nullptr) gst_caps_unref(caps);
          gst_object_unref(pad);
        });
        if (carried == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(carried, announced);
    }
    TearDown();
  }
}

// One audio section, sending and receiving Opus 111 with its SSRC, no
// video or data; then IPv4 UDP host candidates only, each with the mid of
// the offer, and one end of candidates.
TEST_F(EngineTest, OfferIsOneSendrecvAudioSectionWithHostCandidates) {
  Open(Tone());  // default addresses: 127.0.0.2 on the namespace's veth
  ASSERT_TRUE(recorder_.Wait([&] { return !recorder_.sdp_.empty(); }));
  const std::string sdp = recorder_.sdp_;
  EXPECT_EQ(recorder_.type_, "offer");
  EXPECT_EQ(recorder_.handle_id_, 7);
  std::vector<std::string> media = Lines(sdp, "m=");
  ASSERT_EQ(media.size(), 1u) << sdp;
  EXPECT_EQ(media[0].rfind("m=audio ", 0), 0u) << sdp;
  EXPECT_EQ(Lines(sdp, "a=sendrecv").size(), 1u) << sdp;
  EXPECT_EQ(Lines(sdp, "a=rtpmap:111 OPUS/48000/2").size(), 1u) << sdp;
  EXPECT_FALSE(Lines(sdp, "a=ssrc:").empty()) << sdp;
  EXPECT_EQ(Lines(sdp, "a=group:BUNDLE").size(), 1u) << sdp;
  ASSERT_EQ(Lines(sdp, "a=mid:").size(), 1u) << sdp;
  const std::string mid = Lines(sdp, "a=mid:")[0].substr(6);

  ASSERT_TRUE(recorder_.Wait([&] { return recorder_.done_ > 0; }));
  std::lock_guard<std::mutex> lock(recorder_.mutex_);
  EXPECT_EQ(recorder_.done_, 1);
  ASSERT_FALSE(recorder_.candidates_.empty());
  const std::regex host(
      R"(^candidate:\S+ 1 UDP \d+ 127\.0\.0\.2 \d+ typ host.*)",
      std::regex::icase);
  for (const IceCandidate& c : recorder_.candidates_) {
    EXPECT_TRUE(std::regex_match(c.candidate, host)) << c.candidate;
    EXPECT_EQ(c.sdp_mid, mid);
    EXPECT_EQ(c.sdp_mline_index, 0);
  }
  EXPECT_EQ(Logs::Get().Count("0 PeerConnection::OnIceCandidate 0"),
            static_cast<int>(recorder_.candidates_.size()));
}

// The list of ICE addresses decides where candidates are gathered.
TEST_F(EngineTest, IceAddressesOptionPicksTheCandidateAddress) {
  MediaOptions options = Tone();
  options.ice_addresses = "127.0.0.1";
  Open(options);
  ASSERT_TRUE(recorder_.Wait([&] { return recorder_.done_ > 0; }));
  std::lock_guard<std::mutex> lock(recorder_.mutex_);
  ASSERT_FALSE(recorder_.candidates_.empty());
  for (const IceCandidate& c : recorder_.candidates_) {
    EXPECT_NE(c.candidate.find(" 127.0.0.1 "), std::string::npos)
        << c.candidate;
  }
}

// A remote description that cannot be applied is logged by the observer
// at information level and changes nothing else; the connection still
// closes cleanly.
TEST_F(EngineTest, BadRemoteDescriptionIsLoggedByTheObserver) {
  struct Case {
    const char* name;
    std::string sdp;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not sdp", "hello"},
      {"answer without media",
       "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"},
  };
  Open(Tone());
  ASSERT_TRUE(recorder_.Wait([&] { return !recorder_.sdp_.empty(); }));
  ASSERT_TRUE(
      Logs::Get().WaitFor("0 DummySetSessionDescriptionObserver::OnSuccess"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logs::Get().Clear();
    service_.RunSync([&] {
      pc_->peer_connection()->SetRemoteDescription(
          DummySetSessionDescriptionObserver::Create(),
          std::unique_ptr<SessionDescription>(
              new SessionDescription{SdpType::kAnswer, c.sdp}));
    });
    EXPECT_TRUE(Logs::Get().WaitFor(
        "0 DummySetSessionDescriptionObserver::OnFailure "));
    EXPECT_EQ(Logs::Get().Count("0 DummySetSessionDescriptionObserver::"
                                "OnSuccess"),
              0);
  }
}

// A source that cannot be made or cannot run gives way to silence with one
// error line, and the offer is still made.
TEST_F(EngineTest, FailingSourceFallsBackToSilence) {
  struct Case {
    const char* name;
    const char* source;
    const char* log;
  };
  const Case cases[] = {
      {"unknown element", "nosuchelement-parley", "2 Audio source \""},
      {"fails to start", "filesrc location=/nonexistent/parley.wav",
       "2 Audio source failed ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Logs::Get().Clear();
    recorder_.sdp_.clear();
    MediaOptions options = Tone();
    options.audio_source = c.source;
    Open(options);
    EXPECT_TRUE(recorder_.Wait([&] { return !recorder_.sdp_.empty(); }));
    EXPECT_TRUE(Logs::Get().WaitFor(c.log));
  }
}

// Without a capture device the default source is silence, said once per
// session (the machine running the suite decides whether this applies).
TEST_F(EngineTest, NoCaptureDeviceMeansSilenceWithOneError) {
  MediaOptions options;
  options.audio_sink = "fakesink";
  service_.RunSync([&] {
    PrewarmMedia();
    factory_ = PeerConnectionFactory::Create(options, nullptr);
  });
  ASSERT_TRUE(factory_);
  if (factory_->source_description() == "autoaudiosrc") {
    GTEST_SKIP() << "this machine has a capture device";
  }
  EXPECT_EQ(factory_->source_description(),
            "audiotestsrc wave=silence is-live=true");
  EXPECT_EQ(Logs::Get().Count("2 No audio capture device"), 1);
}

// Senders appear with the local track; its enabled flag survives being
// read back from any thread, and a second local track is refused.
TEST_F(EngineTest, LocalTrackIsTheOnlyAudioSender) {
  Open(Tone());
  service_.RunSync([&] {
    auto connection = pc_->peer_connection();
    std::vector<RtpSender> senders = connection->GetSenders();
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_EQ(senders[0].media_type, "audio");
    EXPECT_EQ(senders[0].track->id(), "audio_label");
    EXPECT_EQ(senders[0].stream_ids, std::vector<std::string>{"stream_id"});
    EXPECT_FALSE(
        connection
            ->AddTrack(factory_->CreateAudioTrack("audio_label"), {"stream_id"})
            .ok());
  });
  std::thread other([&] {
    std::vector<RtpSender> senders = pc_->LocalSenders();
    ASSERT_EQ(senders.size(), 1u);
    senders[0].track->set_enabled(false);
    EXPECT_FALSE(senders[0].track->enabled());
  });
  other.join();
}

// UDP sockets of this process bound to 127.0.0.2 (the ICE address here).
int IceSockets() {
  std::ifstream in("/proc/self/net/udp");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n += line.find(" 0200007F:") != std::string::npos;
  }
  return n;
}

// Waits (generously, for a loaded machine) until no ICE socket is left:
// a closed connection's sockets go when GStreamer's and libnice's threads
// drop their last references, shortly after Close.
int IceSocketsAfterRelease() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (IceSockets() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return IceSockets();
}

// A closed and dropped connection leaves no ICE socket behind, whether it
// got as far as its candidates or not.
TEST_F(EngineTest, ClosingReleasesTheIceSockets) {
  // Counted against what the cases before this one left: a connection
  // closed while another thread reads its senders can, rarely, leave one
  // socket behind (a known open fault), and that must not be blamed on
  // this connection.
  const int before = IceSocketsAfterRelease();
  Open(Tone());
  ASSERT_TRUE(recorder_.Wait([&] { return recorder_.done_ > 0; }));
  EXPECT_GT(IceSockets(), before);
  TearDown();
  EXPECT_LE(IceSocketsAfterRelease(), before);
}

// Capture elements left at their default period get 20 ms; a period the
// description asks for stays, and an element a bin adds later (as
// autoaudiosrc adds its device source when it starts) gets it too.
TEST(CaptureSourceTest, DefaultPeriodBecomesTwentyMilliseconds) {
  ASSERT_TRUE(InitializeGStreamer());
  if (gst_element_factory_find("pulsesrc") == nullptr) {
    GTEST_SKIP() << "no pulsesrc";
  }
  struct Case {
    const char* description;
    gint64 period_us;
  };
  const Case cases[] = {
      {"pulsesrc name=capture", 20000},
      {"pulsesrc name=capture latency-time=5000", 5000},
      {"bin. ( pulsesrc name=capture )", 20000},
      {"pulsesrc name=capture ! audioconvert", 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    GError* error = nullptr;
    GstElement* bin =
        gst_parse_bin_from_description(c.description, TRUE, &error);
    ASSERT_EQ(error, nullptr);
    gst_object_ref_sink(bin);
    ConfigureCaptureSource(bin);
    // Found in nested bins too.
    GstElement* capture = gst_bin_get_by_name(GST_BIN(bin), "capture");
    ASSERT_NE(capture, nullptr);
    gint64 period = 0;
    g_object_get(capture, "latency-time", &period, nullptr);
    EXPECT_EQ(period, c.period_us);
    gst_object_unref(capture);
    gst_object_unref(bin);
  }

  // Added after the bin was configured; an audiotestsrc (no period) is
  // left alone.
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(
      "bin. ( name=inner audiotestsrc )", TRUE, &error);
  ASSERT_EQ(error, nullptr);
  gst_object_ref_sink(bin);
  ConfigureCaptureSource(bin);
  GstElement* inner = gst_bin_get_by_name(GST_BIN(bin), "inner");
  ASSERT_NE(inner, nullptr);
  GstElement* late = gst_element_factory_make("pulsesrc", nullptr);
  ASSERT_TRUE(gst_bin_add(GST_BIN(inner), late));
  gint64 period = 0;
  g_object_get(late, "latency-time", &period, nullptr);
  EXPECT_EQ(period, 20000);
  gst_object_unref(inner);
  gst_object_unref(bin);
}

TEST(SdpMidsTest, OneEntryPerMediaLine) {
  struct Case {
    std::string sdp;
    std::vector<std::string> mids;
  };
  const Case cases[] = {
      {"v=0\r\n", {}},
      {"v=0\r\nm=audio 9 UDP 111\r\na=mid:audio0\r\n", {"audio0"}},
      {"v=0\r\nm=audio 9 UDP 111\r\nm=video 9 UDP 96\r\na=mid:v\r\n",
       {"", "v"}},
      {"v=0\na=mid:session\nm=audio 9 UDP 111\na=mid:0\n", {"0"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SdpMids(c.sdp), c.mids) << c.sdp;
  }
}

TEST(IceLocalAddressesTest, ListKeepsIPv4AddressesOnly) {
  struct Case {
    std::string list;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"127.0.0.2", {"127.0.0.2"}},
      {" 10.0.0.1 , 10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      {"::1,192.0.2.7,,host.example", {"192.0.2.7"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IceLocalAddresses(c.list), c.addresses) << c.list;
  }
  // Inside the test's namespace the only non-loopback IPv4 address is the
  // one on the veth.
  EXPECT_EQ(IceLocalAddresses(""), std::vector<std::string>{"127.0.0.2"});
}

}  // namespace
}  // namespace testing
}  // namespace parley
