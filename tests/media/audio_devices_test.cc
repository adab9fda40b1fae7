// Audio devices on a headless PulseAudio server the test starts itself
// (null sinks are playback devices, their monitors capture devices):
// listing, reports of devices added and removed, and a capture device
// switched during a call against a real Janus, which the other side hears
// move from one device's tone to the other's without a new offer; likewise
// a playback device, heard on one null sink's monitor and then the other's.
#include "media/audio_devices.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "tests/fixtures/audio_analysis.h"
#include "tests/fixtures/janus_process.h"
#include "tests/media/media_participant.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kIceAddress[] = "127.0.0.2";

// A PulseAudio daemon of the test's own on a socket in a scratch folder;
// stopped by its PID.
class PulseServer {
 public:
  bool Start(const std::string& dir) {
    dir_ = dir;
    socket_ = dir + "/native";
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
      setenv("HOME", dir.c_str(), 1);
      const std::string protocol =
          "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
      const std::string log = dir + "/pulse.log";
      freopen(log.c_str(), "w", stderr);
      freopen("/dev/null", "w", stdout);
      execlp("pulseaudio", "pulseaudio", "--daemonize=no", "-n",
             "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
             "--log-target=stderr", "-L", protocol.c_str(), nullptr);
      _exit(127);
    }
    // Clients of this process, GStreamer's among them, find it here.
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    for (int i = 0; i < 100; ++i) {
      if (Pactl("info >/dev/null 2>&1")) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  // Runs pactl against this server; true on exit status 0.
  bool Pactl(const std::string& arguments) const {
    const std::string command =
        "PULSE_SERVER=unix:" + socket_ + " pactl " + arguments;
    return std::system(command.c_str()) == 0;
  }
  // Loads a null sink; its module index, or -1.
  int LoadNullSink(const std::string& name) const {
    const std::string out = dir_ + "/module-" + name;
    if (!Pactl("load-module module-null-sink sink_name=" + name +
               " sink_properties=device.description=" + name + " > " + out)) {
      return -1;
    }
    FILE* f = fopen(out.c_str(), "r");
    int index = -1;
    if (f != nullptr) {
      if (fscanf(f, "%d", &index) != 1) index = -1;
      fclose(f);
    }
    return index;
  }
  bool Unload(int module) const {
    return Pactl("unload-module " + std::to_string(module));
  }

 private:
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

bool Has(const std::vector<AudioDevice>& devices, const std::string& id,
         const std::string& kind) {
  for (const AudioDevice& d : devices) {
    if (d.id == id && d.kind == kind && !d.name.empty()) return true;
  }
  return false;
}

// What the device observer reported.
struct DeviceEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // "+id" / "-id"; guarded by mutex
  bool WaitFor(const std::string& event, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      return std::find(events.begin(), events.end(), event) != events.end();
    });
  }
};

class AudioDevicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetLogThreshold(Severity::kWarning);
    char pattern[] = "/tmp/parley-devices-XXXXXX";
    dir_ = new std::string(mkdtemp(pattern));
    pulse_ = new PulseServer();
    if (!pulse_->Start(*dir_)) FAIL() << "PulseAudio does not start";
    janus_ = new JanusProcess();
    JanusOptions options;
    options.ice_address = kIceAddress;
    if (!janus_->Start(options)) FAIL() << janus_->error();
  }
  static void TearDownTestSuite() {
    delete janus_;
    delete pulse_;
    std::error_code ec;
    if (!getenv("PARLEY_KEEP_SCRATCH")) std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(pulse_ != nullptr && janus_ != nullptr && janus_->running());
  }

  // A tone into a device of the server; stopped by StopTone.
  static GstElement* PlayTone(const std::string& sink, double freq) {
    GError* error = nullptr;
    GstElement* p = gst_parse_launch(
        ("audiotestsrc is-live=true wave=sine volume=0.3 freq=" +
         std::to_string(freq) + " ! pulsesink device=" + sink)
            .c_str(),
        &error);
    if (error != nullptr) g_error_free(error);
    if (p != nullptr) gst_element_set_state(p, GST_STATE_PLAYING);
    return p;
  }
  // Records a device of the server into a WAV file; stopped (and the
  // file finished) by StopRecording.
  static GstElement* Record(const std::string& source, const std::string& wav) {
    GError* error = nullptr;
    GstElement* p = gst_parse_launch(
        ("pulsesrc device=" + source +
         " ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! wavenc ! "
         "filesink name=filesink0 location=" +
         wav)
            .c_str(),
        &error);
    if (error != nullptr) g_error_free(error);
    if (p == nullptr) return nullptr;
    // Data comes some time after the pipeline starts: WaitRecording waits
    // for the first buffer.
    auto* flowing = new std::atomic<bool>(false);
    g_object_set_data_full(G_OBJECT(p), "flowing", flowing, [](gpointer d) {
      delete static_cast<std::atomic<bool>*>(d);
    });
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "filesink0");
    GstPad* pad =
        sink != nullptr ? gst_element_get_static_pad(sink, "sink") : nullptr;
    if (pad != nullptr) {
      gst_pad_add_probe(
          pad, GST_PAD_PROBE_TYPE_BUFFER,
          [](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
            static_cast<std::atomic<bool>*>(d)->store(true);
            return GST_PAD_PROBE_REMOVE;
          },
          flowing, nullptr);
      gst_object_unref(pad);
    }
    if (sink != nullptr) gst_object_unref(sink);
    gst_element_set_state(p, GST_STATE_PLAYING);
    return p;
  }
  static bool WaitRecording(GstElement* p) {
    auto* flowing = static_cast<std::atomic<bool>*>(
        g_object_get_data(G_OBJECT(p), "flowing"));
    for (int i = 0; i < 100 && !flowing->load(); ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    return flowing->load();
  }
  static void StopRecording(GstElement* p) {
    if (p == nullptr) return;
    gst_element_send_event(p, gst_event_new_eos());
    GstBus* bus = gst_element_get_bus(p);
    GstMessage* done = gst_bus_timed_pop_filtered(
        bus, 5 * GST_SECOND,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (done != nullptr) gst_message_unref(done);
    gst_object_unref(bus);
    StopTone(p);
  }
  static void StopTone(GstElement* p) {
    if (p == nullptr) return;
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  }

  static std::string* dir_;
  static PulseServer* pulse_;
  static JanusProcess* janus_;
};

std::string* AudioDevicesTest::dir_ = nullptr;
PulseServer* AudioDevicesTest::pulse_ = nullptr;
JanusProcess* AudioDevicesTest::janus_ = nullptr;

TEST_F(AudioDevicesTest, IdsOpenTheirDeviceOrNothing) {
  struct Case {
    const char* id;
    const char* kind;
    const char* description;
  };
  const Case kCases[] = {
      {"", "capture", "autoaudiosrc"},
      {"default", "playback", "autoaudiosink"},
      {"pulsesrc:a.monitor", "capture", "pulsesrc device=\"a.monitor\""},
      {"pulsesink:x \"y\"", "playback", "pulsesink device=\"x \\\"y\\\"\""},
      {"pulsesink:a", "capture", ""},  // the other direction
      {"pulsesrc", "capture", ""},     // no device
      {":a", "capture", ""},
      {"pulse src ! fakesink:a", "capture", ""},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(DeviceBinDescription(row.id, row.kind), row.description);
  }
}

// Listed with ids and names; a null sink loaded later is reported added
// (its sink and its monitor), and removed when it is unloaded.
TEST_F(AudioDevicesTest, DevicesListedAddedAndRemoved) {
  const int first = pulse_->LoadNullSink("parley_first");
  ASSERT_GE(first, 0);
  auto events = std::make_shared<DeviceEvents>();
  SetAudioDeviceObserver([events](const AudioDevice& d, bool added) {
    std::lock_guard<std::mutex> lock(events->mutex);
    events->events.push_back((added ? "+" : "-") + d.id);
    events->changed.notify_all();
  });
  // The monitor sees the server's devices once it has started.
  std::vector<AudioDevice> devices;
  for (int i = 0; i < 50; ++i) {
    devices = ListAudioDevices();
    if (Has(devices, "pulsesrc:parley_first.monitor", "capture")) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(Has(devices, "pulsesrc:parley_first.monitor", "capture"))
      << AudioDevicesJson(devices);
  EXPECT_TRUE(Has(devices, "pulsesink:parley_first", "playback"))
      << AudioDevicesJson(devices);
  const Json::Value listed = [&] {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    const std::string text = AudioDevicesJson(devices);
    r->parse(text.data(), text.data() + text.size(), &v, nullptr);
    return v;
  }();
  ASSERT_TRUE(listed.isArray());
  EXPECT_EQ(listed.size(), devices.size());

  const int second = pulse_->LoadNullSink("parley_second");
  ASSERT_GE(second, 0);
  EXPECT_TRUE(events->WaitFor("+pulsesrc:parley_second.monitor", seconds(5)));
  EXPECT_TRUE(events->WaitFor("+pulsesink:parley_second", seconds(5)));
  ASSERT_TRUE(pulse_->Unload(second));
  EXPECT_TRUE(events->WaitFor("-pulsesrc:parley_second.monitor", seconds(5)));
  EXPECT_TRUE(events->WaitFor("-pulsesink:parley_second", seconds(5)));
  // The device that stayed was not reported removed.
  {
    std::lock_guard<std::mutex> lock(events->mutex);
    for (const std::string& e : events->events) {
      EXPECT_NE(
          e.rfind("-", 0) == 0 && e.find("parley_first") != std::string::npos,
          true)
          << e;
    }
  }
  SetAudioDeviceObserver(nullptr);
  ASSERT_TRUE(pulse_->Unload(first));
}

// A call captures from one null sink's monitor while a tone plays into
// it; switched to another device (another tone) the other side hears the
// new tone, without a new offer.
TEST_F(AudioDevicesTest, CaptureSwitchedDuringTheCall) {
  const int a = pulse_->LoadNullSink("parley_dev_a");
  const int b = pulse_->LoadNullSink("parley_dev_b");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(InitializeGStreamer());
  GstElement* tone_a = PlayTone("parley_dev_a", 440);
  GstElement* tone_b = PlayTone("parley_dev_b", 880);
  ASSERT_TRUE(tone_a && tone_b);

  const std::string wav = *dir_ + "/heard.wav";
  MediaOptions sender_options;
  sender_options.capture_device = "pulsesrc:parley_dev_a.monitor";
  sender_options.audio_sink = "fakesink";
  sender_options.ice_addresses = kIceAddress;
  sender_options.send.noise_suppression = false;  // tones are not noise
  MediaOptions receiver_options;
  receiver_options.audio_source = "audiotestsrc is-live=true wave=silence";
  receiver_options.audio_sink = "wavenc ! filesink location=" + wav;
  receiver_options.ice_addresses = kIceAddress;

  const std::string room = "devices-" + std::to_string(getpid());
  auto sender = std::make_unique<MediaParticipant>(sender_options);
  ASSERT_TRUE(sender->Start(janus_->url()));
  ASSERT_EQ(sender->factory()->source_description(),
            "pulsesrc device=\"parley_dev_a.monitor\"");
  ASSERT_TRUE(sender->CreateRoom(room));
  ASSERT_TRUE(sender->Join(room, "sender"));
  auto receiver = std::make_unique<MediaParticipant>(receiver_options);
  ASSERT_TRUE(receiver->Start(janus_->url()));
  ASSERT_TRUE(receiver->Join(room, "receiver"));
  receiver->Negotiate();
  ASSERT_TRUE(receiver->ApplyAnswer());
  ASSERT_TRUE(receiver->WaitWebrtcUp(seconds(10)));
  sender->Negotiate();
  ASSERT_TRUE(sender->ApplyAnswer());
  ASSERT_TRUE(sender->WaitWebrtcUp(seconds(10)));
  ASSERT_TRUE(receiver->WaitFirstAudio(seconds(10)));
  const Clock::time_point start = receiver->first_audio_time();
  std::this_thread::sleep_for(seconds(3));
  auto configures = [&] {
    int n = 0;
    for (const Json::Value& m : sender->janus().Sent()) {
      n += m["body"]["request"].asString() == "configure";
    }
    return n;
  };
  const int configures_before = configures();
  const Clock::time_point switched = Clock::now();
  sender->RunOnServiceThread([&] {
    RtcError error = sender->peer()->peer_connection()->SwitchSource(
        DeviceBinDescription("pulsesrc:parley_dev_b.monitor", "capture"));
    EXPECT_TRUE(error.ok()) << error.message;
  });
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(configures(), configures_before) << "the switch renegotiated";
  sender->Close();
  receiver->Close();
  StopTone(tone_a);
  StopTone(tone_b);
  pulse_->Unload(a);
  pulse_->Unload(b);

  WavAudio heard;
  std::string error;
  ASSERT_TRUE(ReadWav(wav, &heard, &error)) << error;
  const double rate = heard.sample_rate;
  const double at_switch =
      std::chrono::duration<double>(switched - start).count();
  auto range = [&](double from_s, double to_s) {
    return std::make_pair(static_cast<size_t>(from_s * rate),
                          static_cast<size_t>(to_s * rate));
  };
  // The first device's tone is judged over the last 1.5 s before the
  // switch: on a loaded machine PulseAudio starts delivering the capture
  // up to a few seconds after the call's first audio, and silence at the
  // start would pull an average over the whole stretch under the bound.
  // The second device's tone must be absent from all of it.
  const auto before = range(0.5, at_switch);
  const auto settled = range(std::max(0.5, at_switch - 1.5), at_switch);
  const auto after = range(at_switch + 1.0, at_switch + 2.5);
  std::cerr << DescribeRecording(heard, {440, 880}, 0.5) << "\n";
  EXPECT_GT(ToneLevelDb(heard, 440, settled.first, settled.second), -30.0);
  EXPECT_LT(ToneLevelDb(heard, 880, before.first, before.second), -50.0);
  EXPECT_GT(ToneLevelDb(heard, 880, after.first, after.second), -30.0);
  EXPECT_LT(ToneLevelDb(heard, 440, after.first, after.second), -50.0);
}

// The room's audio plays into one null sink; switched during the call to
// another, it is heard on the second sink's monitor and no longer on the
// first, without a new offer. A sink that cannot be made is refused and
// the old one keeps playing.
TEST_F(AudioDevicesTest, PlaybackSwitchedDuringTheCall) {
  const int a = pulse_->LoadNullSink("parley_play_a");
  const int b = pulse_->LoadNullSink("parley_play_b");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(InitializeGStreamer());
  const std::string wav_a = *dir_ + "/play_a.wav";
  const std::string wav_b = *dir_ + "/play_b.wav";
  GstElement* record_a = Record("parley_play_a.monitor", wav_a);
  GstElement* record_b = Record("parley_play_b.monitor", wav_b);
  ASSERT_TRUE(record_a && record_b);
  ASSERT_TRUE(WaitRecording(record_a) && WaitRecording(record_b));

  MediaOptions sender_options;
  sender_options.audio_source =
      "audiotestsrc is-live=true wave=sine volume=0.3 freq=440";
  sender_options.audio_sink = "fakesink";
  sender_options.ice_addresses = kIceAddress;
  sender_options.send.echo_cancellation = false;
  sender_options.send.noise_suppression = false;
  sender_options.send.gain_control = false;
  // The listener keeps its processing: the echo probe sits in front of
  // the sink that is replaced.
  MediaOptions listener_options;
  listener_options.audio_source = "audiotestsrc is-live=true wave=silence";
  listener_options.playback_device = "pulsesink:parley_play_a";
  listener_options.ice_addresses = kIceAddress;

  const std::string room = "playback-" + std::to_string(getpid());
  auto sender = std::make_unique<MediaParticipant>(sender_options);
  ASSERT_TRUE(sender->Start(janus_->url()));
  ASSERT_TRUE(sender->CreateRoom(room));
  ASSERT_TRUE(sender->Join(room, "sender"));
  auto listener = std::make_unique<MediaParticipant>(listener_options);
  ASSERT_TRUE(listener->Start(janus_->url()));
  ASSERT_EQ(listener->factory()->sink_description(),
            "pulsesink device=\"parley_play_a\"");
  ASSERT_TRUE(listener->Join(room, "listener"));
  sender->Negotiate();
  ASSERT_TRUE(sender->ApplyAnswer());
  ASSERT_TRUE(sender->WaitWebrtcUp(seconds(10)));
  listener->Negotiate();
  ASSERT_TRUE(listener->ApplyAnswer());
  ASSERT_TRUE(listener->WaitWebrtcUp(seconds(10)));
  ASSERT_TRUE(listener->WaitFirstAudio(seconds(10)));
  std::this_thread::sleep_for(milliseconds(1500));
  listener->RunOnServiceThread([&] {
    RtcError error =
        listener->peer()->peer_connection()->SwitchSink("nosuchsink");
    EXPECT_EQ(error.type, RtcErrorType::kInvalidParameter) << error.message;
  });
  std::this_thread::sleep_for(milliseconds(1500));
  auto configures = [&] {
    int n = 0;
    for (const Json::Value& m : listener->janus().Sent()) {
      n += m["body"]["request"].asString() == "configure";
    }
    return n;
  };
  const int configures_before = configures();
  const Clock::time_point switched = Clock::now();
  listener->RunOnServiceThread([&] {
    RtcError error = listener->peer()->peer_connection()->SwitchSink(
        DeviceBinDescription("pulsesink:parley_play_b", "playback"));
    EXPECT_TRUE(error.ok()) << error.message;
  });
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(configures(), configures_before) << "the switch renegotiated";
  const Clock::time_point end = Clock::now();
  listener->Close();
  sender->Close();
  // The recordings start when their source is ready, but end together
  // here: times are placed from their end.
  const Clock::time_point recorded_to = Clock::now();
  StopRecording(record_a);
  StopRecording(record_b);
  pulse_->Unload(a);
  pulse_->Unload(b);

  WavAudio heard_a, heard_b;
  std::string error;
  ASSERT_TRUE(ReadWav(wav_a, &heard_a, &error)) << error;
  ASSERT_TRUE(ReadWav(wav_b, &heard_b, &error)) << error;
  std::cerr << "a: " << DescribeRecording(heard_a, {440}, 0.5) << "\n"
            << "b: " << DescribeRecording(heard_b, {440}, 0.5) << "\n";
  // Seconds before the recordings' end.
  auto before_end = [&](Clock::time_point t) {
    return std::chrono::duration<double>(recorded_to - t).count();
  };
  struct Window {
    const char* name;
    double from_s, to_s;  // before the end
    bool on_a;            // where the tone must be; silent on the other sink
  };
  const Window kWindows[] = {
      // The second after the refused sink: the old one still plays.
      {"before the switch", before_end(switched) + 1.2,
       before_end(switched) + 0.2, true},
      {"after the switch", before_end(switched) - 1.0, before_end(end) + 0.3,
       false},
  };
  for (const Window& w : kWindows) {
    SCOPED_TRACE(w.name);
    const WavAudio& on = w.on_a ? heard_a : heard_b;
    const WavAudio& off = w.on_a ? heard_b : heard_a;
    auto level = [&](const WavAudio& audio) {
      EXPECT_LT(w.from_s, audio.seconds()) << "the recording started late";
      const double rate = audio.sample_rate;
      return ToneLevelDb(
          audio, 440,
          static_cast<size_t>(std::max(0.0, audio.seconds() - w.from_s) * rate),
          static_cast<size_t>((audio.seconds() - w.to_s) * rate));
    };
    EXPECT_GT(level(on), -30.0);
    EXPECT_LT(level(off), -50.0);
  }
}

// The default device (an empty id) follows the system: when the server's
// default source changes during the call, the other side hears the new
// default's tone.
TEST_F(AudioDevicesTest, DefaultCaptureFollowsTheSystemDefault) {
  const int a = pulse_->LoadNullSink("parley_def_a");
  const int b = pulse_->LoadNullSink("parley_def_b");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(pulse_->Pactl("set-default-source parley_def_a.monitor"));
  ASSERT_TRUE(InitializeGStreamer());
  GstElement* tone_a = PlayTone("parley_def_a", 440);
  GstElement* tone_b = PlayTone("parley_def_b", 880);
  ASSERT_TRUE(tone_a && tone_b);

  const std::string wav = *dir_ + "/default.wav";
  MediaOptions sender_options;
  sender_options.audio_source = DeviceBinDescription("", "capture");
  sender_options.audio_sink = "fakesink";
  sender_options.ice_addresses = kIceAddress;
  sender_options.send.noise_suppression = false;
  MediaOptions receiver_options;
  receiver_options.audio_source = "audiotestsrc is-live=true wave=silence";
  receiver_options.audio_sink = "wavenc ! filesink location=" + wav;
  receiver_options.ice_addresses = kIceAddress;

  const std::string room = "default-" + std::to_string(getpid());
  auto sender = std::make_unique<MediaParticipant>(sender_options);
  ASSERT_TRUE(sender->Start(janus_->url()));
  ASSERT_TRUE(sender->CreateRoom(room));
  ASSERT_TRUE(sender->Join(room, "sender"));
  auto receiver = std::make_unique<MediaParticipant>(receiver_options);
  ASSERT_TRUE(receiver->Start(janus_->url()));
  ASSERT_TRUE(receiver->Join(room, "receiver"));
  receiver->Negotiate();
  ASSERT_TRUE(receiver->ApplyAnswer());
  ASSERT_TRUE(receiver->WaitWebrtcUp(seconds(10)));
  sender->Negotiate();
  ASSERT_TRUE(sender->ApplyAnswer());
  ASSERT_TRUE(sender->WaitWebrtcUp(seconds(10)));
  ASSERT_TRUE(receiver->WaitFirstAudio(seconds(10)));
  const Clock::time_point start = receiver->first_audio_time();
  std::this_thread::sleep_for(seconds(3));
  const Clock::time_point switched = Clock::now();
  ASSERT_TRUE(pulse_->Pactl("set-default-source parley_def_b.monitor"));
  std::this_thread::sleep_for(seconds(3));
  sender->Close();
  receiver->Close();
  StopTone(tone_a);
  StopTone(tone_b);
  pulse_->Unload(a);
  pulse_->Unload(b);

  WavAudio heard;
  std::string error;
  ASSERT_TRUE(ReadWav(wav, &heard, &error)) << error;
  const double rate = heard.sample_rate;
  const double at_switch =
      std::chrono::duration<double>(switched - start).count();
  std::cerr << DescribeRecording(heard, {440, 880}, 0.5) << "\n";
  // As in CaptureSwitchedDuringTheCall: the first tone over the settled
  // last 1.5 s before the switch, the second absent from all of it.
  const size_t before_from = static_cast<size_t>(0.5 * rate);
  const size_t settled_from =
      static_cast<size_t>(std::max(0.5, at_switch - 1.5) * rate);
  const size_t before_to = static_cast<size_t>(at_switch * rate);
  const size_t after_from = static_cast<size_t>((at_switch + 1.0) * rate);
  const size_t after_to = static_cast<size_t>((at_switch + 2.5) * rate);
  EXPECT_GT(ToneLevelDb(heard, 440, settled_from, before_to), -30.0);
  EXPECT_LT(ToneLevelDb(heard, 880, before_from, before_to), -50.0);
  EXPECT_GT(ToneLevelDb(heard, 880, after_from, after_to), -30.0);
  EXPECT_LT(ToneLevelDb(heard, 440, after_from, after_to), -50.0);
}

}  // namespace
}  // namespace testing
}  // namespace parley
