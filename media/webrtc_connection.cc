// webrtcbin's helper library has no stable API yet.
#define GST_USE_UNSTABLE_API

#include "media/webrtc_connection.h"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <json/json.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nice/agent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>

#include "media/audio_devices.h"
#include "platform/log.h"

namespace parley {

namespace {

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The jitter buffer's length until its lift to the floor (see
// PeerConnectionConfig::start_latency_ms).
int StartLatencyMs(const PeerConnectionConfig& config) {
  const bool adapts = config.max_latency_ms > config.latency_ms;
  return adapts && config.start_latency_ms >= 0 &&
                 config.start_latency_ms < config.latency_ms
             ? config.start_latency_ms
             : config.latency_ms;
}

constexpr char kSilence[] = "audiotestsrc wave=silence is-live=true";
constexpr char kDefaultSource[] = "autoaudiosrc";
constexpr char kDefaultSink[] = "autoaudiosink";
// What the gateway's audiobridge takes as is: Opus at 48 kHz, type 111.
// useinbandfec=1 in the offer has the bridge decode a lost packet of ours
// from the in-band FEC of the next (or conceal it when there is none),
// also one that a later packet overtook (the bridge drops it when it comes).
// Without it the bridge skips such a packet: the mix jumps 20 ms, and its
// queue of our audio is one packet shorter for good, until it runs dry and
// the mix has gaps.
constexpr char kRtpCaps[] =
    "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,"
    "payload=111,encoding-params=(string)2,useinbandfec=(string)1";
// The processing elements take S16LE interleaved at 8/16/32/48 kHz; 16 kHz
// is what the bridge mixes at, and processing there costs a fraction of
// 48 kHz (no band splitting).
constexpr char kRawCaps[] =
    "audio/x-raw,format=S16LE,layout=interleaved,rate=16000,channels=1";

// The loss the encoder plans its in-band FEC for.
constexpr gint kExpectedLossPercent = 5;

// Elements without which no call can be made.
const char* const kRequiredElements[] = {
    "webrtcbin",    "opusenc",       "opusdec",  "rtpopuspay",
    "rtpopusdepay", "nicesrc",       "nicesink", "dtlssrtpenc",
    "dtlssrtpdec",  "srtpenc",       "srtpdec",  "rtpbin",
    "audioconvert", "audioresample", "volume",   "capsfilter",
    "audiotestsrc"};

// Every element a join uses; made and dropped once ahead of the first join.
const char* const kPrewarmElements[] = {
    "webrtcbin",       "dtlsdec",      "dtlsenc",         "dtlssrtpenc",
    "dtlssrtpdec",     "srtpenc",      "srtpdec",         "nicesrc",
    "nicesink",        "rtpbin",       "rtpjitterbuffer", "rtpsession",
    "rtpptdemux",      "rtpssrcdemux", "rtprtxsend",      "rtprtxreceive",
    "rtpstorage",      "rtpfunnel",    "rtpopuspay",      "rtpopusdepay",
    "opusenc",         "opusdec",      "audioconvert",    "audioresample",
    "volume",          "capsfilter",   "audiotestsrc",    "webrtcdsp",
    "webrtcechoprobe", "queue",        "funnel",          "fakesink",
    "autoaudiosink"};

bool HasElement(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (factory == nullptr) return false;
  gst_object_unref(factory);
  return true;
}

// Sets a property of `object` that not every version or element has;
// `value` is of the property's type (gboolean, guint, ...).
template <typename T>
void SetIfExists(gpointer object, const char* name, T value) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(object), name)) {
    g_object_set(object, name, value, nullptr);
  }
}

// -1 not probed yet, 0 no capture device, 1 at least one.
std::atomic<int> g_capture_device{-1};

bool ProbeCaptureDevice() {
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
  bool found = false;
  if (gst_device_monitor_start(monitor)) {
    GList* devices = gst_device_monitor_get_devices(monitor);
    found = devices != nullptr;
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
  }
  gst_object_unref(monitor);
  g_capture_device.store(found ? 1 : 0);
  return found;
}

// A bin from a description with ghost pads; null with the parse error.
GstElement* MakeBin(const std::string& description, std::string* error) {
  GError* err = nullptr;
  GstElement* bin =
      gst_parse_bin_from_description(description.c_str(), TRUE, &err);
  if (err != nullptr) {
    *error = err->message;
    g_error_free(err);
    if (bin != nullptr) gst_object_unref(bin);
    return nullptr;
  }
  return bin;
}

GstElement* Make(const char* factory) {
  return gst_element_factory_make(factory, nullptr);
}

std::string ErrorText(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message
                                                       : "unknown error";
}

// The period a capture element delivers its audio in, when its description
// leaves it at the element's default (PulseAudio's and ALSA's sources
// default to 10 ms). The encoder sends a 20 ms frame at a time, so 20 ms
// periods add no delay before the frame goes out, and they halve the
// wake-ups of the send chain and its pushes through conversion,
// processing and level.
constexpr gint64 kCapturePeriodUs = 20000;

void SetCapturePeriod(GstElement* element) {
  if (GST_IS_BIN(element) ||
      !GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SOURCE)) {
    return;
  }
  GParamSpec* spec =
      g_object_class_find_property(G_OBJECT_GET_CLASS(element), "latency-time");
  if (spec == nullptr || G_PARAM_SPEC_VALUE_TYPE(spec) != G_TYPE_INT64 ||
      !(spec->flags & G_PARAM_WRITABLE)) {
    return;
  }
  gint64 current = 0;
  g_object_get(element, "latency-time", &current, nullptr);
  // A period the description asked for stays.
  if (current != G_PARAM_SPEC_INT64(spec)->default_value) return;
  g_object_set(element, "latency-time", kCapturePeriodUs, nullptr);
}

// A "level" element message: the loudest channel's RMS becomes the latest
// send level and goes to the level sink. Streaming thread; defined with
// the send side at the end of this file.
void ReportSendLevel(GstMessage* message, SendLevel* level);

}  // namespace

const char* RtcErrorTypeName(RtcErrorType type) {
  switch (type) {
    case RtcErrorType::kNone:
      return "NONE";
    case RtcErrorType::kUnsupportedOperation:
      return "UNSUPPORTED_OPERATION";
    case RtcErrorType::kInvalidParameter:
      return "INVALID_PARAMETER";
    case RtcErrorType::kInvalidState:
      return "INVALID_STATE";
    case RtcErrorType::kSyntaxError:
      return "SYNTAX_ERROR";
    case RtcErrorType::kInternalError:
      return "INTERNAL_ERROR";
  }
  return "INTERNAL_ERROR";
}

const char* SdpTypeName(SdpType type) {
  return type == SdpType::kOffer ? "offer" : "answer";
}

bool InitializeGStreamer() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    GError* error = nullptr;
    ok = gst_init_check(nullptr, nullptr, &error);
    if (!ok) {
      PARLEY_LOG(kError) << "GStreamer cannot be initialised ("
                         << ErrorText(error)
                         << "): rooms work without audio. Check the "
                            "GStreamer installation (README: run-time "
                            "packages)";
      if (error != nullptr) g_error_free(error);
    }
  });
  return ok;
}

void PrewarmMedia() {
  if (!InitializeGStreamer()) return;
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : kPrewarmElements) {
      GstElement* element = Make(name);
      if (element == nullptr) continue;
      gst_object_ref_sink(element);
      gst_object_unref(element);
    }
  });
  // The capture device is probed when a session first needs it (an empty
  // audio_source), once per process: every probe through GStreamer's
  // PulseAudio device provider leaves a PulseAudio context behind (three
  // descriptors and some 20 KB each), so probing at every session start
  // grew the host process without bound.
}

namespace {

// Applies `apply` to `element`, or, for a bin, to every element in it now
// and to each added to it later.
void ForEachElementNowAndLater(GstElement* element,
                               void (*apply)(GstElement*)) {
  if (!GST_IS_BIN(element)) {
    apply(element);
    return;
  }
  // Also the device element an auto source or sink makes when it starts.
  g_signal_connect(
      element, "deep-element-added",
      G_CALLBACK(+[](GstBin*, GstBin*, GstElement* added, gpointer apply_to) {
        reinterpret_cast<void (*)(GstElement*)>(apply_to)(added);
      }),
      reinterpret_cast<gpointer>(apply));
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    apply(GST_ELEMENT(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

}  // namespace

void ConfigureCaptureSource(GstElement* source) {
  ForEachElementNowAndLater(source, SetCapturePeriod);
}

std::vector<std::string> IceLocalAddresses(const std::string& list) {
  std::vector<std::string> out;
  if (!list.empty()) {
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
      size_t b = item.find_first_not_of(" \t");
      size_t e = item.find_last_not_of(" \t");
      if (b == std::string::npos) continue;
      item = item.substr(b, e - b + 1);
      in_addr addr{};
      if (inet_pton(AF_INET, item.c_str(), &addr) == 1) out.push_back(item);
    }
    return out;
  }
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) {
      out.push_back(text);
    }
  }
  freeifaddrs(ifs);
  return out;
}

std::vector<std::string> SdpMids(const std::string& sdp) {
  std::vector<std::string> mids;
  std::stringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      mids.emplace_back();
    } else if (line.rfind("a=mid:", 0) == 0 && !mids.empty()) {
      mids.back() = line.substr(6);
    }
  }
  return mids;
}

// ---------------------------------------------------------------------------
// Tracks.

// Whether the local audio goes on to processing and the encoder: open
// while the track is enabled and the source is a real one. Shutting it lets
// `tail_ns` more of the audio through (the muted track's silence, or the
// stand-in's), so that the bridge's talking detection, which decides only
// on packets it gets, sees the user stop; after that the probe in front of
// the processing element drops every buffer: nothing is processed,
// encoded, paid for in SRTP or sent, and the level report goes on with
// silence. When it opens again the payloader goes on with the next
// sequence number and a timestamp that ran on with the clock, and marks
// the packet as the start of a talkspurt. The echo canceller is not fed
// meanwhile; it keeps what it had learnt of the echo path: a tone played
// into a microphone that hears it comes back some 35 dB down in the first
// half second after Speak, some 45 dB while streaming (kept running behind
// a gate at the encoder, some 43 dB after Speak, for a fifth more CPU
// while silenced).
struct WebRtcConnection::SendGate {
  SendGate(int64_t tail, std::shared_ptr<SendLevel> send_level)
      : tail_ns(tail), level(std::move(send_level)) {}

  // Any thread (the track) or the service thread (the stand-in). Shutting
  // an open gate starts the tail.
  void SetTrackEnabled(bool enabled) { Set(&track_enabled, enabled); }
  void SetStandIn(bool stand_in) { Set(&real_source, !stand_in); }
  bool open() const { return track_enabled.load() && real_source.load(); }

  // The sink pad of the chain's first element after the raw caps (the
  // processing element, else the volume), for each buffer: whether it
  // goes on.
  bool Pass(GstBuffer* buffer) {
    if (open()) {
      if (dropping) {
        dropping = false;
        mark_next.store(true);
      }
      return true;
    }
    const GstClockTime d = GST_BUFFER_DURATION(buffer);
    const int64_t duration = GST_CLOCK_TIME_IS_VALID(d)
                                 ? static_cast<int64_t>(d)
                                 : static_cast<int64_t>(20 * GST_MSECOND);
    if (tail_left_ns.load() > 0) {
      tail_left_ns.fetch_sub(duration);
      return true;
    }
    if (!dropping) {
      dropping = true;
      dropped_ns = 0;
    }
    // The level meter gets nothing now: its report of silence, at its
    // interval, comes from here.
    const int64_t interval =
        static_cast<int64_t>(level->options.level_interval_ms) * GST_MSECOND;
    dropped_ns += duration;
    if (interval > 0 && dropped_ns >= interval) {
      dropped_ns -= interval;
      level->last_dbov.store(-127);
      if (level->options.level_sink) level->options.level_sink(-127);
    }
    return false;
  }

  const int64_t tail_ns;
  const std::shared_ptr<SendLevel> level;
  std::mutex set_mutex;  // orders the writers of the two inputs
  std::atomic<bool> track_enabled{true};
  std::atomic<bool> real_source{true};
  // Audio still to let through since the gate shut; set by the writer that
  // shuts it, spent on the source's streaming thread.
  std::atomic<int64_t> tail_left_ns{0};
  // The source's streaming thread only: buffers were dropped since the
  // last one let through, and how much audio since the last level report.
  bool dropping = false;
  int64_t dropped_ns = 0;
  // A talkspurt is starting (set by the source's streaming thread, taken
  // by the payloader's).
  std::atomic<bool> mark_next{false};
  // The payloader's streaming thread only: the timestamp of its last
  // packet.
  uint32_t last_timestamp = 0;

 private:
  void Set(std::atomic<bool>* input, bool value) {
    std::lock_guard<std::mutex> lock(set_mutex);
    const bool was_open = open();
    // The tail is in place before a reader can see the gate shut.
    if (was_open && !value) tail_left_ns.store(tail_ns);
    input->store(value);
  }
};

// The local microphone track. Holds the `volume` element and the send gate
// once the track is part of a connection; muting the one and shutting the
// other is the track's enabled flag.
class WebRtcConnection::LocalAudioTrack : public MediaTrack {
 public:
  explicit LocalAudioTrack(std::string label) : label_(std::move(label)) {}
  std::string id() const override { return label_; }
  std::string kind() const override { return "audio"; }
  bool enabled() const override { return enabled_.load(); }
  bool set_enabled(bool enabled) override {
    enabled_.store(enabled);
    std::lock_guard<std::mutex> lock(mutex_);
    // GObject property writes are thread-safe on volume. Muted before the
    // gate shuts, so that its tail is silence; unmuted before it opens.
    if (volume_ != nullptr) g_object_set(volume_, "mute", !enabled, nullptr);
    if (gate_ != nullptr) gate_->SetTrackEnabled(enabled);
    return true;
  }
  void Attach(GstElement* volume, std::shared_ptr<SendGate> gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (volume_ != nullptr) gst_object_unref(volume_);
    volume_ = GST_ELEMENT(gst_object_ref(volume));
    g_object_set(volume_, "mute", !enabled_.load(), nullptr);
    gate_ = std::move(gate);
    // A track disabled before the call sends nothing from the start.
    gate_->track_enabled.store(enabled_.load());
  }
  bool attached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return volume_ != nullptr;
  }

 protected:
  ~LocalAudioTrack() override {
    if (volume_ != nullptr) gst_object_unref(volume_);
  }

 private:
  const std::string label_;
  std::atomic<bool> enabled_{true};
  mutable std::mutex mutex_;
  GstElement* volume_ = nullptr;    // guarded by mutex_
  std::shared_ptr<SendGate> gate_;  // guarded by mutex_
};

namespace {

// The room's mix as it comes back; playback is the connection's own.
class RemoteAudioTrack : public MediaTrack {
 public:
  explicit RemoteAudioTrack(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::string kind() const override { return "audio"; }
  bool enabled() const override { return enabled_.load(); }
  bool set_enabled(bool enabled) override {
    enabled_.store(enabled);
    return true;
  }

 private:
  const std::string id_;
  std::atomic<bool> enabled_{true};
};

// How long the decoded room audio has been quiet, for the jitter buffer's
// lift from its start length to its floor (see JitterBufferTuner).
struct QuietWatch {
  // Milliseconds of decoded audio, up to now, since the last loud buffer;
  // written on the decoder's streaming thread, read on the jitter buffer's.
  std::atomic<int> quiet_ms{0};
  // Set once by the jitter buffer's output thread when the lift is made:
  // the decoder's level check is then removed.
  std::atomic<bool> lifted{false};
};

}  // namespace

// ---------------------------------------------------------------------------
// Shared state of one connection, handed to every GStreamer callback and
// posted task. Tasks run on the service thread holding `mutex`, and only
// while the connection is open; Close takes the same lock, so a task never
// runs on a closed or deleted connection.
struct WebRtcConnection::Shared {
  ServiceTaskPoster post;
  PeerConnectionObserver* observer = nullptr;  // immutable after Build

  std::recursive_mutex mutex;
  bool closed = false;                // guarded by mutex
  WebRtcConnection* owner = nullptr;  // guarded by mutex

  // Immutable after Build; read on streaming threads.
  GstElement* pipeline = nullptr;  // not owned (the connection owns it)
  GstElement* probe = nullptr;     // not owned; null without processing

  // Guarded by sink_mutex (streaming thread writes, Close and SwitchSink
  // read; SwitchSink replaces the sink and its description).
  std::mutex sink_mutex;
  std::string sink_description;
  GstElement* sink_bin = nullptr;   // one reference held
  GstElement* sink_feed = nullptr;  // what sink_bin is linked after; one
                                    // reference held
  bool probe_used = false;
  int remote_pads = 0;

  std::atomic<bool> first_audio{false};
  // When the first decoded buffer left the decoder, in steady-clock
  // microseconds (0: not yet); written once on that streaming thread.
  std::atomic<int64_t> first_audio_at{0};
  // When the latest RTP packet of the room's audio reached playback, in
  // steady-clock milliseconds (0: none yet); written on a streaming thread.
  std::atomic<int64_t> last_remote_rtp_ms{0};
  // The source bin once added (service thread writes); read by the bus
  // handler to tell source errors from others.
  std::atomic<GstElement*> source_bin{nullptr};
  // Immutable after Build: where the send level goes.
  std::shared_ptr<SendLevel> send_level;
  // Immutable after Build: the decoded audio's quiet, for the jitter
  // buffer's lift (its members say their threads).
  std::shared_ptr<QuietWatch> quiet = std::make_shared<QuietWatch>();

  ~Shared() {
    if (sink_bin != nullptr) gst_object_unref(sink_bin);
    if (sink_feed != nullptr) gst_object_unref(sink_feed);
  }

  // Runs `fn` on the service thread if the connection is still open then.
  static void Post(const std::shared_ptr<Shared>& self,
                   std::function<void(WebRtcConnection*)> fn) {
    if (!self->post) return;
    self->post([self, fn = std::move(fn)] {
      std::lock_guard<std::recursive_mutex> lock(self->mutex);
      if (self->closed || self->owner == nullptr) return;
      fn(self->owner);
    });
  }
};

namespace {

// A heap copy of the shared state for one GStreamer callback registration,
// freed by GStreamer when the registration goes.
template <class T>
void DeleteHolder(gpointer data, GClosure* /*closure*/) {
  delete static_cast<std::shared_ptr<T>*>(data);
}
template <class T>
void DeleteHolderNotify(gpointer data) {
  delete static_cast<std::shared_ptr<T>*>(data);
}

// A decoded buffer whose peak stays below this (-40 dBFS of S16) counts as
// quiet: the bridge's mix of silent rooms decodes to a few units.
constexpr int kQuietPeak = 328;

// The decoder's output (S16, the bridge's mono mix): adds each quiet
// buffer's length to the watch's quiet time, restarts it on a loud one.
GstPadProbeReturn WatchQuiet(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& watch = *static_cast<std::shared_ptr<QuietWatch>*>(data);
  if (watch->lifted.load()) return GST_PAD_PROBE_REMOVE;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    return GST_PAD_PROBE_OK;
  }
  int peak = 0;
  const auto* samples = reinterpret_cast<const int16_t*>(map.data);
  for (gsize i = 0; i < map.size / sizeof(int16_t); ++i) {
    peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  }
  gst_buffer_unmap(buffer, &map);
  const GstClockTime duration = GST_BUFFER_DURATION(buffer);
  const int ms = GST_CLOCK_TIME_IS_VALID(duration)
                     ? static_cast<int>(duration / GST_MSECOND)
                     : 20;
  if (peak < kQuietPeak) {
    watch->quiet_ms.fetch_add(ms);
  } else {
    watch->quiet_ms.store(0);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Factory.

std::atomic<int> PeerConnectionFactory::next_probe_{0};

std::shared_ptr<PeerConnectionFactory> PeerConnectionFactory::Create(
    const MediaOptions& options, ServiceTaskPoster poster) {
  if (!InitializeGStreamer()) return nullptr;
  for (const char* name : kRequiredElements) {
    if (!HasElement(name)) {
      PARLEY_LOG(kError) << "GStreamer element " << name
                         << " is missing: rooms work without audio. Install "
                            "the run-time packages the README lists";
      return nullptr;
    }
  }
  std::shared_ptr<PeerConnectionFactory> factory(new PeerConnectionFactory());
  factory->poster_ = std::move(poster);

  const std::string device_source =
      options.capture_device.empty()
          ? std::string()
          : DeviceBinDescription(options.capture_device, "capture");
  if (!options.capture_device.empty() && device_source.empty()) {
    PARLEY_LOG(kError) << "Capture device \"" << options.capture_device
                       << "\" is not a capture device id; using the default";
  }
  if (!options.audio_source.empty()) {
    factory->source_ = options.audio_source;
  } else if (!device_source.empty()) {
    factory->source_ = device_source;
  } else {
    static std::once_flag probed;
    std::call_once(probed, [] { ProbeCaptureDevice(); });
    const bool present = g_capture_device.load() == 1;
    if (present) {
      factory->source_ = kDefaultSource;
    } else {
      PARLEY_LOG(kError) << "No audio capture device found: the others hear "
                            "silence from this user. Connect a microphone, or "
                            "set audio_source to a GStreamer source";
      factory->source_ = kSilence;
      factory->source_is_stand_in_ = true;
    }
  }
  const std::string device_sink =
      options.playback_device.empty()
          ? std::string()
          : DeviceBinDescription(options.playback_device, "playback");
  if (!options.playback_device.empty() && device_sink.empty()) {
    PARLEY_LOG(kError) << "Playback device \"" << options.playback_device
                       << "\" is not a playback device id; using the default";
  }
  factory->sink_ = !options.audio_sink.empty() ? options.audio_sink
                   : !device_sink.empty()      ? device_sink
                                               : kDefaultSink;

  factory->processing_ =
      HasElement("webrtcdsp") && HasElement("webrtcechoprobe");
  if (!factory->processing_) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      PARLEY_LOG(kWarning) << "webrtcdsp/webrtcechoprobe not available; "
                              "audio goes out without echo cancellation, "
                              "noise suppression and gain control (install "
                              "gstreamer1.0-plugins-bad for them)";
    });
  }

  factory->send_ = options.send;
  factory->addresses_ = IceLocalAddresses(options.ice_addresses);
  if (factory->addresses_.empty()) {
    PARLEY_LOG(kWarning) << "No IPv4 address to gather ICE candidates on: the "
                            "room's audio cannot flow. Set ice_addresses to "
                            "an address of this machine that is not "
                            "loopback (on one machine: scripts/netns-run and "
                            "127.0.0.2)";
  }
  return factory;
}

scoped_refptr<MediaTrack> PeerConnectionFactory::CreateAudioTrack(
    const std::string& label) {
  return scoped_refptr<MediaTrack>(
      new RefCountedObject<WebRtcConnection::LocalAudioTrack>(label));
}

scoped_refptr<WebRtcConnection> PeerConnectionFactory::CreatePeerConnection(
    const PeerConnectionConfig& config, PeerConnectionObserver* observer) {
  scoped_refptr<WebRtcConnection> connection(
      new RefCountedObject<WebRtcConnection>());
  connection->shared_->observer = observer;
  connection->send_level_->options = send_;
  std::string probe_name =
      "parley_echo_probe_" + std::to_string(next_probe_.fetch_add(1));
  if (!connection->Build(config, sink_, processing_, probe_name, addresses_,
                         poster_, source_, source_is_stand_in_)) {
    return nullptr;
  }
  return connection;
}

// ---------------------------------------------------------------------------
// Connection.

WebRtcConnection::WebRtcConnection() : shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
}

WebRtcConnection::~WebRtcConnection() {
  Close();
  if (pipeline_ != nullptr) gst_object_unref(pipeline_);
}

bool WebRtcConnection::Build(const PeerConnectionConfig& config,
                             const std::string& sink, bool processing,
                             const std::string& probe_name,
                             const std::vector<std::string>& addresses,
                             ServiceTaskPoster poster,
                             const std::string& source,
                             bool source_is_stand_in) {
  shared_->post = std::move(poster);
  shared_->send_level = send_level_;
  {
    std::lock_guard<std::mutex> lock(shared_->sink_mutex);
    shared_->sink_description = sink;
  }
  source_description_ = source;
  processing_ = processing;
  probe_name_ = probe_name;
  // Two talking windows of 20 ms packets, and one more for the packet the
  // encoder holds back.
  const int window = std::max(1, send_level_->options.talk_window_packets);
  send_gate_ = std::make_shared<SendGate>(
      static_cast<int64_t>(2 * window + 1) * 20 * GST_MSECOND, send_level_);
  send_gate_->SetStandIn(source_is_stand_in);

  pipeline_ = gst_pipeline_new(nullptr);
  gst_object_ref_sink(pipeline_);
  webrtc_ = Make("webrtcbin");
  if (pipeline_ == nullptr || webrtc_ == nullptr) {
    PARLEY_LOG(kError) << "The WebRTC pipeline (webrtcbin) cannot be made: "
                          "the room works without audio. Install "
                          "gstreamer1.0-plugins-bad and gstreamer1.0-nice";
    return false;
  }
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy",
                          config.bundle_policy.c_str());
  g_object_set(webrtc_, "latency", static_cast<guint>(StartLatencyMs(config)),
               nullptr);
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  shared_->pipeline = pipeline_;
  // The pipeline runs on the system clock, not on one a device element
  // provides: a sink or source replaced during the call takes its clock
  // with it (an audio clock stops when its device closes), which would
  // leave the pipeline on a stopped clock. Device elements follow the
  // system clock by their own skew correction.
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(pipeline_), clock);
  gst_object_unref(clock);
  ConfigureReceiveBuffering(config);

  // ICE: UDP host candidates on the given IPv4 addresses only. libnice
  // skips loopback interfaces when it enumerates them itself, has no
  // IPv4-only switch and would send SSDP for UPnP on every interface, so
  // the addresses are added explicitly and UPnP is off. A 5 ms pacing
  // timer lets the connectivity checks start right after the answer.
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    if (config.disable_tcp_candidates) SetIfExists(ice, "ice-tcp", FALSE);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      NiceAgent* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent != nullptr) {
        SetIfExists(agent, "upnp", FALSE);
        if (config.disable_tcp_candidates) {
          SetIfExists(agent, "ice-tcp", FALSE);
        }
        g_object_set(agent, "stun-pacing-timer", 5u, nullptr);
        for (const std::string& a : addresses) {
          NiceAddress address;
          nice_address_init(&address);
          if (nice_address_set_from_string(&address, a.c_str())) {
            nice_agent_add_local_address(agent, &address);
          }
        }
        g_object_unref(agent);
      }
    }
    g_object_unref(ice);
  }

  if (processing_) {
    probe_ = Make("webrtcechoprobe");
    if (probe_ != nullptr) {
      gst_object_set_name(GST_OBJECT(probe_), probe_name_.c_str());
      gst_bin_add(GST_BIN(pipeline_), probe_);
      // The probe must be running before the processing element starts,
      // because that is when it looks the probe up by name.
      gst_element_set_state(probe_, GST_STATE_PLAYING);
      shared_->probe = probe_;
    } else {
      processing_ = false;
    }
  }

  struct Signal {
    const char* name;
    GCallback callback;
  };
  const Signal signals[] = {
      {"pad-added", G_CALLBACK(&WebRtcConnection::OnPadAdded)},
      {"pad-removed", G_CALLBACK(&WebRtcConnection::OnPadRemoved)},
      {"on-ice-candidate", G_CALLBACK(&WebRtcConnection::OnIceCandidateSignal)},
      {"notify::ice-gathering-state",
       G_CALLBACK(&WebRtcConnection::OnGatheringStateNotify)},
      {"notify::connection-state",
       G_CALLBACK(&WebRtcConnection::OnConnectionStateNotify)},
  };
  for (const Signal& s : signals) {
    gulong id = g_signal_connect_data(webrtc_, s.name, s.callback,
                                      new std::shared_ptr<Shared>(shared_),
                                      &DeleteHolder<Shared>, GConnectFlags(0));
    signal_ids_.push_back(id);
  }

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
        auto& shared = *static_cast<std::shared_ptr<Shared>*>(data);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT &&
            shared->send_level) {
          ReportSendLevel(message, shared->send_level.get());
        }
        GError* error = nullptr;
        gchar* debug = nullptr;
        int severity = -1;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
          gst_message_parse_error(message, &error, &debug);
          severity = 2;
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
          gst_message_parse_warning(message, &error, &debug);
          severity = 1;
        }
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
          // An element's latency changed (the jitter buffer adapting):
          // the pipeline hands out the new total, off this thread.
          Shared::Post(shared, [](WebRtcConnection* c) {
            gst_bin_recalculate_latency(GST_BIN(c->pipeline_));
          });
        }
        if (severity >= 0) {
          GstElement* source = shared->source_bin.load();
          bool from_source =
              source != nullptr &&
              (GST_MESSAGE_SRC(message) == GST_OBJECT(source) ||
               gst_object_has_as_ancestor(GST_MESSAGE_SRC(message),
                                          GST_OBJECT(source)));
          gchar* path = gst_object_get_path_string(GST_MESSAGE_SRC(message));
          std::string name = path != nullptr ? path : "";
          std::string text = ErrorText(error);
          g_free(path);
          g_free(debug);
          if (error != nullptr) g_error_free(error);
          Shared::Post(
              shared, [severity, from_source, name, text](WebRtcConnection* c) {
                if (from_source && severity == 2) {
                  c->HandleSourceError(text);
                } else {
                  c->HandleBusMessage(severity, name, text);
                }
              });
        }
        // Nothing reads this bus: every message ends here. A sync handler
        // that drops a message owns it and must release it.
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      new std::shared_ptr<Shared>(shared_), &DeleteHolderNotify<Shared>);
  gst_object_unref(bus);

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    PARLEY_LOG(kError) << "The WebRTC pipeline does not start: the room "
                          "works without audio. Set log_level to info to see "
                          "GStreamer's warnings";
    return false;
  }
  return true;
}

namespace {

// The caps of the local RTP stream, with an SSRC chosen here and set on the
// payloader too. The gateway drops RTP of an SSRC the offer did not
// announce, and webrtcbin writes the a=ssrc line from the caps it finds
// on its sink pad: before any data has flowed it asks upstream, where the
// caps filter answers with these. So the offer carries the SSRC at once
// instead of waiting for the first RTP buffer (a frame of the encoder and
// the source's start, some 30 ms).
GstCaps* LocalRtpCaps(GstElement* payloader) {
  guint32 ssrc = 0;
  while (ssrc == 0) ssrc = g_random_int();
  g_object_set(payloader, "ssrc", ssrc, nullptr);
  GstCaps* caps = gst_caps_from_string(kRtpCaps);
  gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  return caps;
}

}  // namespace

RtcError WebRtcConnection::AddTrack(
    scoped_refptr<MediaTrack> track,
    const std::vector<std::string>& stream_ids) {
  std::lock_guard<std::recursive_mutex> guard(shared_->mutex);
  auto* local = dynamic_cast<LocalAudioTrack*>(track.get());
  if (closed_ || local == nullptr) {
    return {RtcErrorType::kInvalidParameter,
            closed_ ? "The connection is closed." : "Not a local audio track."};
  }
  if (local->attached() || source_bin_ != nullptr) {
    return {RtcErrorType::kInvalidParameter, "Sender already exists."};
  }
  std::string error;
  GstElement* source = MakeBin(source_description_, &error);
  if (source == nullptr) {
    PARLEY_LOG(kError) << "Audio source \"" << source_description_
                       << "\" cannot be made (" << error
                       << "): the others hear silence from this user; "
                          "check the audio_source option";
    source = MakeBin(kSilence, &error);
    swapped_to_silence_ = true;
    send_gate_->SetStandIn(true);
  }
  if (source != nullptr) ConfigureCaptureSource(source);
  GstElement* convert = Make("audioconvert");
  GstElement* resample = Make("audioresample");
  GstElement* raw_caps = Make("capsfilter");
  GstElement* dsp = processing_ && send_level_->options.any_processing()
                        ? Make("webrtcdsp")
                        : nullptr;
  GstElement* volume = Make("volume");
  GstElement* level = MakeLevelMeter();
  GstElement* encoder = Make("opusenc");
  GstElement* payloader = Make("rtpopuspay");
  GstElement* rtp_caps = Make("capsfilter");
  if (!source || !convert || !resample || !raw_caps || !volume || !encoder ||
      !payloader || !rtp_caps) {
    return {RtcErrorType::kInternalError, "Cannot make the audio chain."};
  }
  GstCaps* caps = gst_caps_from_string(kRawCaps);
  g_object_set(raw_caps, "caps", caps, nullptr);
  gst_caps_unref(caps);
  if (dsp != nullptr) ConfigureProcessing(dsp, volume);
  gst_util_set_object_arg(G_OBJECT(encoder), "audio-type", "voice");
  // The bridge mixes at 16 kHz: wideband voice at 32 kbit/s carries all
  // of it, at less cost than full band.
  gst_util_set_object_arg(G_OBJECT(encoder), "bandwidth", "wideband");
  g_object_set(encoder, "bitrate", 32000, nullptr);
  // In-band FEC: each packet also carries the previous one at a lower
  // rate, which Opus sends only when told to expect some loss.
  g_object_set(encoder, "inband-fec", TRUE, "packet-loss-percentage",
               kExpectedLossPercent, nullptr);
  g_object_set(payloader, "pt", 111u, nullptr);
  GstCaps* rtp = LocalRtpCaps(payloader);
  // The offer may be made before the payloader has negotiated its caps
  // (which carry the extension): the caps filter that answers webrtcbin
  // names the extension too, in the form the extension itself writes.
  AddAudioLevelExtension(payloader, rtp);
  g_object_set(rtp_caps, "caps", rtp, nullptr);

  gst_bin_add_many(GST_BIN(pipeline_), source, convert, resample, raw_caps,
                   volume, encoder, payloader, rtp_caps, nullptr);
  if (dsp != nullptr) gst_bin_add(GST_BIN(pipeline_), dsp);
  if (level != nullptr) gst_bin_add(GST_BIN(pipeline_), level);
  bool linked =
      gst_element_link_many(source, convert, resample, raw_caps, nullptr) &&
      (dsp != nullptr ? gst_element_link_many(raw_caps, dsp, volume, nullptr)
                      : gst_element_link(raw_caps, volume)) &&
      (level != nullptr ? gst_element_link_many(volume, level, encoder, nullptr)
                        : gst_element_link(volume, encoder)) &&
      gst_element_link_many(encoder, payloader, rtp_caps, nullptr);
  GstPad* sink_pad = nullptr;
  if (linked) {
    sink_pad = gst_element_request_pad_simple(webrtc_, "sink_%u");
    GstPad* src = gst_element_get_static_pad(rtp_caps, "src");
    linked =
        sink_pad != nullptr && gst_pad_link(src, sink_pad) == GST_PAD_LINK_OK;
    gst_object_unref(src);
  }
  if (!linked) {
    gst_caps_unref(rtp);
    if (sink_pad != nullptr) gst_object_unref(sink_pad);
    return {RtcErrorType::kInternalError, "Cannot link the audio chain."};
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink_pad, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
    gst_object_unref(transceiver);
  }
  gst_caps_unref(rtp);
  gst_object_unref(sink_pad);
  InstallSendGate(dsp != nullptr ? dsp : volume, payloader);
  // A source that fails (or a file that ends) sends its end of stream on
  // the way out; past here it would end the call's RTP stream, so that the
  // source switched in after it (the stand-in silence, or a device the
  // host picks) could not be sent. The stream ends when the connection
  // closes.
  GstPad* chain_in = gst_element_get_static_pad(convert, "sink");
  gst_pad_add_probe(
      chain_in, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer) -> GstPadProbeReturn {
        return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS
                   ? GST_PAD_PROBE_DROP
                   : GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  gst_object_unref(chain_in);
  local->Attach(volume, send_gate_);
  source_bin_ = source;
  source_next_ = convert;
  shared_->source_bin.store(source);

  GstElement* chain[] = {rtp_caps, payloader, encoder,  level,   volume,
                         dsp,      raw_caps,  resample, convert, source};
  bool source_failed = false;
  for (GstElement* e : chain) {
    if (e == nullptr) continue;
    if (!gst_element_sync_state_with_parent(e) && e == source) {
      source_failed = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(senders_mutex_);
    senders_.push_back(RtpSender{"audio", track, stream_ids});
  }
  if (source_failed) HandleSourceError("the source does not start");
  return RtcError();
}

std::vector<RtpSender> WebRtcConnection::GetSenders() const {
  std::lock_guard<std::mutex> lock(senders_mutex_);
  return senders_;
}

namespace {

RtcError ReplyError(const GstStructure* reply, RtcErrorType type) {
  if (reply == nullptr) return RtcError();
  if (gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    RtcError out{type, ErrorText(error)};
    if (error != nullptr) g_error_free(error);
    return out;
  }
  return RtcError();
}

}  // namespace

std::chrono::steady_clock::time_point WebRtcConnection::FirstRemoteAudioTime()
    const {
  return std::chrono::steady_clock::time_point(
      std::chrono::microseconds(shared_->first_audio_at.load()));
}

int64_t WebRtcConnection::MillisSinceRemoteMedia() const {
  const int64_t last = shared_->last_remote_rtp_ms.load();
  return last == 0 ? -1 : SteadyMillis() - last;
}

int64_t WebRtcConnection::MillisSinceLocalSound() const {
  const int64_t last = send_level_->sound_at_ms.load();
  return last == 0 ? -1 : SteadyMillis() - last;
}

GstElement* WebRtcConnection::TakeRtpBin() const {
  // The lock only to take the bin: what is inside it is asked without the
  // lock, which the pipeline's own threads may want while holding an
  // element's.
  std::lock_guard<std::recursive_mutex> guard(shared_->mutex);
  if (shared_->closed || webrtc_ == nullptr) return nullptr;
  return gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
}

BridgeReceptionReport WebRtcConnection::BridgeReport() const {
  BridgeReceptionReport out;
  GstElement* rtpbin = TakeRtpBin();
  if (rtpbin == nullptr) return out;
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (session == nullptr) return out;
  // The report blocks a sender sent us are kept with that sender's source:
  // the bridge's, the one remote source that has them.
  GValueArray* sources = nullptr;
  g_object_get(session, "sources", &sources, nullptr);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  for (guint i = 0; sources != nullptr && i < sources->n_values; ++i) {
    GObject* source = G_OBJECT(g_value_get_object(&sources->values[i]));
    GstStructure* stats = nullptr;
    if (source != nullptr) g_object_get(source, "stats", &stats, nullptr);
    if (stats == nullptr) continue;
    gboolean internal = TRUE, have_rb = FALSE;
    guint jitter = 0, highest = 0;
    gst_structure_get_boolean(stats, "internal", &internal);
    gst_structure_get_boolean(stats, "have-rb", &have_rb);
    if (!internal && have_rb &&
        gst_structure_get_uint(stats, "rb-jitter", &jitter) &&
        gst_structure_get_uint(stats, "rb-exthighestseq", &highest)) {
      out.valid = true;
      // In units of the Opus RTP clock, 48 kHz.
      out.jitter_ms = jitter / 48.0;
      out.highest_seq = highest;
    }
    gst_structure_free(stats);
    if (out.valid) break;
  }
  if (sources != nullptr) g_value_array_free(sources);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(session);
  return out;
}

void WebRtcConnection::CreateOffer(
    scoped_refptr<CreateSessionDescriptionObserver> observer) {
  CreateDescription(SdpType::kOffer, std::move(observer));
}

void WebRtcConnection::CreateAnswer(
    scoped_refptr<CreateSessionDescriptionObserver> observer) {
  CreateDescription(SdpType::kAnswer, std::move(observer));
}

void WebRtcConnection::CreateDescription(
    SdpType type, scoped_refptr<CreateSessionDescriptionObserver> observer) {
  std::lock_guard<std::recursive_mutex> guard(shared_->mutex);
  if (closed_) return;
  struct Context {
    std::shared_ptr<Shared> shared;
    scoped_refptr<CreateSessionDescriptionObserver> observer;
    SdpType type;
  };
  auto* context = new Context{shared_, std::move(observer), type};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* c = static_cast<Context*>(data);
        const char* field = SdpTypeName(c->type);
        const GstStructure* reply = gst_promise_get_reply(promise);
        RtcError error = ReplyError(reply, RtcErrorType::kInternalError);
        std::unique_ptr<SessionDescription> desc;
        GstWebRTCSessionDescription* made = nullptr;
        if (error.ok() && reply != nullptr &&
            gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                              &made, nullptr) &&
            made != nullptr) {
          gchar* text = gst_sdp_message_as_text(made->sdp);
          desc.reset(new SessionDescription{c->type, text ? text : ""});
          g_free(text);
          gst_webrtc_session_description_free(made);
        } else if (error.ok()) {
          error = {RtcErrorType::kInternalError,
                   std::string("No ") + field + " was made."};
        }
        auto observer = c->observer;
        std::shared_ptr<SessionDescription> shared_desc(std::move(desc));
        Shared::Post(
            c->shared, [observer, shared_desc, error](WebRtcConnection*) {
              if (shared_desc) {
                observer->OnSuccess(std::unique_ptr<SessionDescription>(
                    new SessionDescription(*shared_desc)));
              } else {
                observer->OnFailure(error);
              }
            });
      },
      context, [](gpointer data) { delete static_cast<Context*>(data); });
  g_signal_emit_by_name(
      webrtc_, type == SdpType::kOffer ? "create-offer" : "create-answer",
      nullptr, promise);
  gst_promise_unref(promise);
}

void WebRtcConnection::SetDescription(
    bool local, scoped_refptr<SetSessionDescriptionObserver> observer,
    std::unique_ptr<SessionDescription> desc) {
  std::lock_guard<std::recursive_mutex> guard(shared_->mutex);
  if (closed_) return;
  GstSDPMessage* sdp = nullptr;
  RtcError error;
  if (!desc) {
    error = {RtcErrorType::kInvalidParameter, "SessionDescription is NULL."};
  } else if (desc->sdp.rfind("v=", 0) != 0 ||
             gst_sdp_message_new_from_text(desc->sdp.c_str(), &sdp) !=
                 GST_SDP_OK) {
    error = {RtcErrorType::kSyntaxError, std::string("Failed to parse the ") +
                                             SdpTypeName(desc->type) +
                                             " description."};
    if (sdp != nullptr) gst_sdp_message_free(sdp);
    sdp = nullptr;
  }
  if (!error.ok()) {
    // Reported later on this thread, as every other outcome is.
    Shared::Post(shared_, [observer, error](WebRtcConnection*) {
      observer->OnFailure(error);
    });
    return;
  }
  if (local) {
    mids_ = SdpMids(desc->sdp);
  } else {
    // Pacing is a NiceAgent setting read when the checks are scheduled;
    // set it again in case the agent was replaced since Build.
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent != nullptr) {
          g_object_set(agent, "stun-pacing-timer", 5u, nullptr);
          g_object_unref(agent);
        }
      }
      g_object_unref(ice);
    }
  }
  GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(
      desc->type == SdpType::kOffer ? GST_WEBRTC_SDP_TYPE_OFFER
                                    : GST_WEBRTC_SDP_TYPE_ANSWER,
      sdp);
  struct Context {
    std::shared_ptr<Shared> shared;
    scoped_refptr<SetSessionDescriptionObserver> observer;
  };
  auto* context = new Context{shared_, std::move(observer)};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* c = static_cast<Context*>(data);
        RtcError error = ReplyError(gst_promise_get_reply(promise),
                                    RtcErrorType::kInvalidParameter);
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED &&
            error.ok()) {
          error = {RtcErrorType::kInternalError, "No reply."};
        }
        auto observer = c->observer;
        Shared::Post(c->shared, [observer, error](WebRtcConnection*) {
          if (error.ok()) {
            observer->OnSuccess();
          } else {
            observer->OnFailure(error);
          }
        });
      },
      context, [](gpointer data) { delete static_cast<Context*>(data); });
  g_signal_emit_by_name(
      webrtc_, local ? "set-local-description" : "set-remote-description",
      description, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(description);
}

void WebRtcConnection::SetLocalDescription(
    scoped_refptr<SetSessionDescriptionObserver> observer,
    std::unique_ptr<SessionDescription> desc) {
  SetDescription(true, std::move(observer), std::move(desc));
}

void WebRtcConnection::SetRemoteDescription(
    scoped_refptr<SetSessionDescriptionObserver> observer,
    std::unique_ptr<SessionDescription> desc) {
  SetDescription(false, std::move(observer), std::move(desc));
}

// ---------------------------------------------------------------------------
// GStreamer callbacks (GStreamer threads).

void WebRtcConnection::OnIceCandidateSignal(GstElement*, unsigned mline,
                                            char* candidate, void* user_data) {
  auto& shared = *static_cast<std::shared_ptr<Shared>*>(user_data);
  std::string text = candidate != nullptr ? candidate : "";
  Shared::Post(shared, [mline, text](WebRtcConnection* c) {
    c->HandleCandidate(mline, text);
  });
}

void WebRtcConnection::OnGatheringStateNotify(GstElement* webrtc, void*,
                                              void* user_data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  auto& shared = *static_cast<std::shared_ptr<Shared>*>(user_data);
  Shared::Post(shared,
               [](WebRtcConnection* c) { c->HandleGatheringComplete(); });
}

void WebRtcConnection::OnConnectionStateNotify(GstElement* webrtc, void*,
                                               void* user_data) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  const char* names[] = {"new",          "connecting", "connected",
                         "disconnected", "failed",     "closed"};
  std::string name = static_cast<unsigned>(state) < 6 ? names[state] : "?";
  auto& shared = *static_cast<std::shared_ptr<Shared>*>(user_data);
  Shared::Post(shared, [name](WebRtcConnection* c) {
    if (c->shared_->observer) c->shared_->observer->OnConnectionChange(name);
  });
}

void WebRtcConnection::OnPadAdded(GstElement*, GstPad* pad, void* user_data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto& shared = *static_cast<std::shared_ptr<Shared>*>(user_data);
  GstElement* pipeline = shared->pipeline;

  // Playback chain: depayload, decode, convert, then (with processing) the
  // echo probe, then the sink. Linked here on the streaming thread, where
  // the pad appears; the Conductor hears of it on the service thread.
  GstElement* depay = Make("rtpopusdepay");
  GstElement* decoder = Make("opusdec");
  GstElement* convert = Make("audioconvert");
  GstElement* resample = Make("audioresample");
  std::string error;
  std::string sink_description;
  {
    std::lock_guard<std::mutex> lock(shared->sink_mutex);
    sink_description = shared->sink_description;
  }
  GstElement* sink = MakeBin(sink_description, &error);
  if (sink == nullptr) {
    PARLEY_LOG(kError) << "Audio sink \"" << sink_description
                       << "\" cannot be made (" << error
                       << "): the room's audio is not played; check the "
                          "audio_sink option";
    sink = Make("fakesink");
  }
  ConfigurePlayback(decoder, sink);
  GstElement* probe = nullptr;
  GstElement* probe_caps = nullptr;
  int index = 0;
  {
    std::lock_guard<std::mutex> lock(shared->sink_mutex);
    index = shared->remote_pads++;
    if (shared->probe != nullptr && !shared->probe_used) {
      shared->probe_used = true;
      probe = shared->probe;
      probe_caps = Make("capsfilter");
    }
    if (shared->sink_bin == nullptr) {
      shared->sink_bin = GST_ELEMENT(gst_object_ref(sink));
      shared->sink_feed = GST_ELEMENT(gst_object_ref(
          probe != nullptr && probe_caps != nullptr ? probe : resample));
    }
  }
  GstElement* decoded_caps = DecodedCapsFilter();
  if (!depay || !decoder || !decoded_caps || !convert || !resample || !sink)
    return;
  gst_bin_add_many(GST_BIN(pipeline), depay, decoder, decoded_caps, convert,
                   resample, sink, nullptr);
  bool linked = gst_element_link_many(depay, decoder, decoded_caps, convert,
                                      resample, nullptr);
  if (probe != nullptr && probe_caps != nullptr) {
    GstCaps* caps = gst_caps_from_string(kRawCaps);
    g_object_set(probe_caps, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add(GST_BIN(pipeline), probe_caps);
    linked = linked &&
             gst_element_link_many(resample, probe_caps, probe, sink, nullptr);
    gst_element_sync_state_with_parent(probe_caps);
  } else {
    linked = linked && gst_element_link(resample, sink);
  }
  GstElement* chain[] = {sink, resample, convert, decoded_caps, decoder, depay};
  for (GstElement* e : chain) gst_element_sync_state_with_parent(e);
  GstPad* depay_sink = gst_element_get_static_pad(depay, "sink");
  if (!linked || gst_pad_link(pad, depay_sink) != GST_PAD_LINK_OK) {
    PARLEY_LOG(kError) << "The room's audio cannot be linked to playback: it "
                          "is not played; check the audio_sink option";
  }
  // Every packet that arrives, so that a path that carries nothing any more
  // is noticed (the decoder's concealment goes on without packets).
  gst_pad_add_probe(
      depay_sink, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        auto& s = *static_cast<std::shared_ptr<Shared>*>(data);
        s->last_remote_rtp_ms.store(SteadyMillis());
        return GST_PAD_PROBE_OK;
      },
      new std::shared_ptr<Shared>(shared), &DeleteHolderNotify<Shared>);
  gst_object_unref(depay_sink);

  // The first decoded buffer, for join-speed measurements.
  GstPad* decoded = gst_element_get_static_pad(decoder, "src");
  gst_pad_add_probe(
      decoded, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        auto& s = *static_cast<std::shared_ptr<Shared>*>(data);
        if (!s->first_audio.exchange(true)) {
          s->first_audio_at.store(SteadyMicros());
          Shared::Post(s, [](WebRtcConnection* c) {
            if (c->shared_->observer)
              c->shared_->observer->OnFirstRemoteAudio();
          });
        }
        return GST_PAD_PROBE_REMOVE;
      },
      new std::shared_ptr<Shared>(shared), &DeleteHolderNotify<Shared>);
  // The decoded level while the jitter buffer waits for a quiet moment to
  // be lifted to its floor; gone once it is.
  if (!shared->quiet->lifted.load()) {
    gst_pad_add_probe(decoded, GST_PAD_PROBE_TYPE_BUFFER, &WatchQuiet,
                      new std::shared_ptr<QuietWatch>(shared->quiet),
                      &DeleteHolderNotify<QuietWatch>);
  }
  gst_object_unref(decoded);

  gchar* pad_name = gst_pad_get_name(pad);
  std::string receiver_id =
      std::string(pad_name ? pad_name : "src") + "_" + std::to_string(index);
  g_free(pad_name);
  Shared::Post(shared, [receiver_id](WebRtcConnection* c) {
    if (c->shared_->observer == nullptr) return;
    c->shared_->observer->OnAddTrack(
        receiver_id, scoped_refptr<MediaTrack>(
                         new RefCountedObject<RemoteAudioTrack>(receiver_id)));
  });
}

void WebRtcConnection::OnPadRemoved(GstElement*, GstPad* pad, void* user_data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto& shared = *static_cast<std::shared_ptr<Shared>*>(user_data);
  gchar* pad_name = gst_pad_get_name(pad);
  std::string receiver_id = pad_name ? pad_name : "src";
  g_free(pad_name);
  Shared::Post(shared, [receiver_id](WebRtcConnection* c) {
    if (c->shared_->observer == nullptr) return;
    c->shared_->observer->OnRemoveTrack(
        receiver_id, scoped_refptr<MediaTrack>(
                         new RefCountedObject<RemoteAudioTrack>(receiver_id)));
  });
}

// ---------------------------------------------------------------------------
// Receive buffering: how long the room's audio waits before it is played.

namespace {

// Grows the jitter buffer of the room's audio when packets come too late
// for it, and shrinks it again slowly while the network stays calm, within
// [min_ms, max_ms]. It may start below min_ms (start_ms, so that the first
// packet is played sooner) and is then lifted to min_ms once: when the
// decoded audio has been quiet for kQuietMs (the lift's pause in the
// playback then falls into silence), after max_start_packets packets
// anyway, or at a look that finds packets came too late. Runs on the jitter
// buffer's output thread, on every packet; every member is that thread's
// alone (set before the probe that runs it is added), but for `quiet`.
struct JitterBufferTuner {
  GstElement* jitterbuffer = nullptr;  // not owned; outlives the probe
  std::shared_ptr<QuietWatch> quiet;   // see QuietWatch for its threads
  guint min_ms = 0;
  guint max_ms = 0;
  guint current_ms = 0;
  bool starting = false;  // below min_ms until the lift
  int max_start_packets = 0;
  guint64 late = 0;  // the jitter buffer's count at the last look
  int packets = 0;
  int calm = 0;  // consecutive looks that would allow a shorter buffer

  static constexpr int kLookEvery = 25;  // packets: 0.5 s of 20 ms frames
  static constexpr int kStartLookEvery = 5;
  static constexpr int kCalmLooks = 10;   // 5 s of calm before shrinking
  static constexpr guint kMarginMs = 10;  // above the jitter's reach
  static constexpr guint kGrowStepMs = 20;
  static constexpr guint kShrinkStepMs = 10;
  // Two frames of quiet: the frame just played was quiet, and the one
  // before it, so the pause does not cut into a word's tail.
  static constexpr int kQuietMs = 40;

  void OnPacket() {
    ++packets;
    if (starting &&
        (quiet->quiet_ms.load() >= kQuietMs || packets >= max_start_packets)) {
      SetLatency(std::max(current_ms, min_ms));
    }
    // While short, the buffer looks for late packets five times as often:
    // the lift it needs then should not wait for the half second.
    if (packets % (starting ? kStartLookEvery : kLookEvery) == 0) Look();
  }

  void SetLatency(guint next) {
    if (starting && next >= min_ms) {
      starting = false;
      quiet->lifted.store(true);
    }
    if (next == current_ms) return;
    current_ms = next;
    // The jitter buffer posts a latency message; the pipeline then hands
    // the new total to the sinks (see the bus handler).
    g_object_set(jitterbuffer, "latency", next, nullptr);
  }

  void Look() {
    GstStructure* stats = nullptr;
    g_object_get(jitterbuffer, "stats", &stats, nullptr);
    if (stats == nullptr) return;
    guint64 now_late = late;
    guint64 jitter_ns = 0;
    gst_structure_get_uint64(stats, "num-late", &now_late);
    gst_structure_get_uint64(stats, "avg-jitter", &jitter_ns);
    gst_structure_free(stats);
    // The average interarrival jitter is about a third of the spread of the
    // delays: three times it, plus a margin, holds nearly every packet.
    const guint need = std::min<guint>(
        max_ms,
        std::max<guint>(
            min_ms, static_cast<guint>(3 * jitter_ns / 1000000) + kMarginMs));
    guint next = current_ms;
    if (now_late > late) {
      // Packets came after their turn and were concealed: too short.
      next = std::min(max_ms, std::max(need, current_ms + kGrowStepMs));
      calm = 0;
    } else if (starting) {
      // Below the floor on purpose, waiting for a quiet moment.
    } else if (need > current_ms) {
      next = need;
      calm = 0;
    } else if (need + kShrinkStepMs <= current_ms) {
      if (++calm >= kCalmLooks) {
        next = std::max(need, current_ms - kShrinkStepMs);
        calm = 0;
      }
    } else {
      calm = 0;
    }
    late = now_late;
    SetLatency(next);
  }
};

// What the new-jitterbuffer handler needs, freed with the handler.
struct BufferingSetup {
  PeerConnectionConfig config;
  std::shared_ptr<QuietWatch> quiet;
};

void OnNewJitterBuffer(GstElement* /*rtpbin*/, GstElement* jitterbuffer,
                       guint /*session*/, guint /*ssrc*/, gpointer data) {
  const auto* setup = static_cast<const BufferingSetup*>(data);
  const PeerConnectionConfig& config = setup->config;
  // A packet that does not come in time is reported as lost, so that the
  // decoder conceals it instead of the sink running dry.
  g_object_set(jitterbuffer, "do-lost", TRUE, nullptr);
  // Short only once a connection: a stream that starts after the lift (a
  // new sender id) starts at the floor.
  const guint start_ms = static_cast<guint>(
      setup->quiet->lifted.load() ? config.latency_ms : StartLatencyMs(config));
  g_object_set(jitterbuffer, "latency", start_ms, nullptr);
  if (config.max_latency_ms <= config.latency_ms) return;
  auto* tuner = new JitterBufferTuner();
  tuner->jitterbuffer = jitterbuffer;
  tuner->quiet = setup->quiet;
  tuner->min_ms = static_cast<guint>(config.latency_ms);
  tuner->max_ms = static_cast<guint>(config.max_latency_ms);
  tuner->current_ms = start_ms;
  tuner->starting = start_ms < tuner->min_ms;
  // In packets of 20 ms, the bridge's frame.
  tuner->max_start_packets = std::max(1, config.start_hold_max_ms / 20);
  if (!tuner->starting) setup->quiet->lifted.store(true);
  GstPad* src = gst_element_get_static_pad(jitterbuffer, "src");
  if (src == nullptr) {
    delete tuner;
    return;
  }
  gst_pad_add_probe(
      src, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
        static_cast<JitterBufferTuner*>(d)->OnPacket();
        return GST_PAD_PROBE_OK;
      },
      tuner, [](gpointer d) { delete static_cast<JitterBufferTuner*>(d); });
  gst_object_unref(src);
}

// How late a sink of the room's audio may get a buffer behind its clock
// time. GStreamer's default of 20 ms is added to the pipeline's latency;
// decoding and converting 20 ms of Opus takes well under a millisecond.
constexpr GstClockTime kSinkProcessingDeadline = 5 * GST_MSECOND;

void SetSinkDeadline(GstElement* element) {
  if (GST_IS_BIN(element)) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element),
                                   "processing-deadline") != nullptr &&
      GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK)) {
    g_object_set(element, "processing-deadline", kSinkProcessingDeadline,
                 nullptr);
  }
}

}  // namespace

void WebRtcConnection::ConfigureReceiveBuffering(
    const PeerConnectionConfig& config) {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (rtpbin == nullptr) return;
  // The RTP sessions are made when a description is set, after this.
  if (config.probation_packets >= 0) {
    g_signal_connect(
        rtpbin, "element-added",
        G_CALLBACK(+[](GstBin*, GstElement* element, gpointer data) {
          GstElementFactory* f = gst_element_get_factory(element);
          if (f != nullptr &&
              std::strcmp(GST_OBJECT_NAME(f), "rtpsession") == 0) {
            SetIfExists(element, "probation",
                        static_cast<guint>(GPOINTER_TO_INT(data)));
          }
        }),
        GINT_TO_POINTER(config.probation_packets));
  }
  // The handler keeps its own copy of the configuration, freed with it.
  g_signal_connect_data(
      rtpbin, "new-jitterbuffer", G_CALLBACK(&OnNewJitterBuffer),
      new BufferingSetup{config, shared_->quiet},
      [](gpointer data, GClosure*) {
        delete static_cast<BufferingSetup*>(data);
      },
      GConnectFlags(0));
  gst_object_unref(rtpbin);
}

GstElement* WebRtcConnection::DecodedCapsFilter() {
  // The bridge mixes at 16 kHz, mono: Opus decodes straight to that, which
  // costs less than decoding full band and resampling it down for the
  // echo probe (the output device's own rate is the sink's business).
  GstElement* filter = Make("capsfilter");
  if (filter == nullptr) return nullptr;
  GstCaps* caps = gst_caps_from_string("audio/x-raw,rate=16000,channels=1");
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  return filter;
}

void WebRtcConnection::ConfigurePlayback(GstElement* decoder,
                                         GstElement* sink) {
  if (decoder != nullptr) {
    // Lost packets (see do-lost) become Opus's concealment, not silence.
    g_object_set(decoder, "plc", TRUE, nullptr);
  }
  if (sink == nullptr) return;
  ForEachElementNowAndLater(sink, SetSinkDeadline);
}

// ---------------------------------------------------------------------------
// Service-thread handlers.

void WebRtcConnection::HandleCandidate(unsigned mline,
                                       const std::string& candidate) {
  if (candidate.empty()) {
    HandleGatheringComplete();
    return;
  }
  IceCandidate c;
  c.sdp_mline_index = static_cast<int>(mline);
  c.sdp_mid = mline < mids_.size() ? mids_[mline] : std::string();
  c.candidate = candidate;
  if (shared_->observer) shared_->observer->OnIceCandidate(&c);
}

void WebRtcConnection::HandleGatheringComplete() {
  if (gathering_done_) return;
  gathering_done_ = true;
  if (shared_->observer) shared_->observer->OnIceCandidate(nullptr);
}

void WebRtcConnection::HandleSourceError(const std::string& message) {
  if (swapped_to_silence_) return;
  PARLEY_LOG(kError) << "Audio source failed (" << message
                     << "): the others hear silence from this user from "
                        "now on; check the capture device or the "
                        "audio_source option";
  SwapSourceForSilence();
}

void WebRtcConnection::HandleBusMessage(int severity,
                                        const std::string& source_name,
                                        const std::string& text) {
  if (severity == 2) {
    PARLEY_LOG(kError) << "Media pipeline error in " << source_name << ": "
                       << text;
  } else {
    PARLEY_LOG(kWarning) << "Media pipeline warning in " << source_name << ": "
                         << text;
  }
}

void WebRtcConnection::SwapSourceForSilence() {
  swapped_to_silence_ = true;
  if (closed_ || source_bin_ == nullptr || source_next_ == nullptr) return;
  send_gate_->SetStandIn(true);
  GstElement* old = source_bin_;
  shared_->source_bin.store(nullptr);
  gst_element_unlink(old, source_next_);
  gst_element_set_state(old, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(pipeline_), old);
  std::string error;
  GstElement* silence = MakeBin(kSilence, &error);
  if (silence == nullptr) {
    source_bin_ = nullptr;
    return;
  }
  gst_bin_add(GST_BIN(pipeline_), silence);
  if (!gst_element_link(silence, source_next_)) {
    PARLEY_LOG(kError) << "The silence that replaces a failed audio source "
                          "cannot be linked: the others hear nothing from "
                          "this user";
  }
  gst_element_sync_state_with_parent(silence);
  source_bin_ = silence;
  shared_->source_bin.store(silence);
}

RtcError WebRtcConnection::SwitchSource(const std::string& description) {
  std::lock_guard<std::recursive_mutex> guard(shared_->mutex);
  if (closed_ || source_bin_ == nullptr || source_next_ == nullptr) {
    return {RtcErrorType::kInvalidState, "No local source to replace."};
  }
  std::string error;
  GstElement* source = MakeBin(description, &error);
  if (source == nullptr) {
    return {
        RtcErrorType::kInvalidParameter,
        "Audio source \"" + description + "\" cannot be made (" + error + ")"};
  }
  ConfigureCaptureSource(source);
  GstElement* old = source_bin_;
  shared_->source_bin.store(nullptr);
  gst_element_unlink(old, source_next_);
  gst_element_set_state(old, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(pipeline_), old);
  gst_bin_add(GST_BIN(pipeline_), source);
  if (!gst_element_link(source, source_next_)) {
    PARLEY_LOG(kError) << "Cannot link the new audio source";
  }
  source_bin_ = source;
  source_description_ = description;
  // A failure of the new source falls back to silence again.
  swapped_to_silence_ = false;
  send_gate_->SetStandIn(false);
  shared_->source_bin.store(source);
  if (!gst_element_sync_state_with_parent(source)) {
    HandleSourceError("the new source does not start");
  }
  return RtcError();
}

RtcError WebRtcConnection::SwitchSink(const std::string& description) {
  std::lock_guard<std::recursive_mutex> guard(shared_->mutex);
  if (closed_)
    return {RtcErrorType::kInvalidState, "The connection is closed."};
  std::string error;
  GstElement* sink = MakeBin(description, &error);
  if (sink == nullptr) {
    return {
        RtcErrorType::kInvalidParameter,
        "Audio sink \"" + description + "\" cannot be made (" + error + ")"};
  }
  gst_object_ref_sink(sink);
  GstElement* feed = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->sink_mutex);
    shared_->sink_description = description;
    if (shared_->sink_feed != nullptr) {
      feed = GST_ELEMENT(gst_object_ref(shared_->sink_feed));
    }
  }
  if (feed == nullptr) {
    // No playback chain yet: the room's audio gets the new sink.
    gst_object_unref(sink);
    return RtcError();
  }
  ConfigurePlayback(nullptr, sink);
  // The swap needs the link to the old sink idle: a probe holds the next
  // buffer or event in front of it, and the service thread swaps the sinks
  // (as every other change of the pipeline) and lets the pad go.
  struct Swap {
    std::shared_ptr<Shared> shared;
    GstElement* feed;  // one reference each
    GstElement* sink;
    std::atomic<bool> posted{false};
    ~Swap() {
      gst_object_unref(feed);
      gst_object_unref(sink);
    }
  };
  auto swap = std::make_shared<Swap>();
  swap->shared = shared_;
  swap->feed = feed;
  swap->sink = sink;
  GstPad* pad = gst_element_get_static_pad(feed, "src");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
      [](GstPad* pad, GstPadProbeInfo* info,
         gpointer data) -> GstPadProbeReturn {
        auto swap = *static_cast<std::shared_ptr<Swap>*>(data);
        if (swap->posted.exchange(true)) return GST_PAD_PROBE_OK;
        const gulong id = GST_PAD_PROBE_INFO_ID(info);
        // Dropped with the task when the connection closes first (the
        // pipeline's stop then unblocks the pad).
        std::shared_ptr<GstPad> blocked(GST_PAD(gst_object_ref(pad)),
                                        [](GstPad* p) { gst_object_unref(p); });
        Shared::Post(swap->shared, [swap, blocked, id](WebRtcConnection* c) {
          c->ReplaceSink(swap->feed, swap->sink);
          gst_pad_remove_probe(blocked.get(), id);
        });
        return GST_PAD_PROBE_OK;  // stays blocked until the swap is done
      },
      new std::shared_ptr<Swap>(swap), &DeleteHolderNotify<Swap>);
  gst_object_unref(pad);
  return RtcError();
}

void WebRtcConnection::ReplaceSink(GstElement* feed, GstElement* sink) {
  GstElement* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->sink_mutex);
    old = shared_->sink_bin;  // its reference passes to `old`
    shared_->sink_bin = GST_ELEMENT(gst_object_ref(sink));
  }
  if (old != nullptr) {
    gst_element_unlink(feed, old);
    // A recording finishes its header on end of stream.
    GstPad* old_pad = gst_element_get_static_pad(old, "sink");
    if (old_pad != nullptr) {
      gst_pad_send_event(old_pad, gst_event_new_eos());
      gst_object_unref(old_pad);
    }
    gst_element_set_state(old, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline_), old);
    gst_object_unref(old);
  }
  gst_bin_add(GST_BIN(pipeline_), sink);
  if (!gst_element_link(feed, sink)) {
    PARLEY_LOG(kError) << "The new audio sink cannot be linked: the room's "
                          "audio is not played";
  }
  if (!gst_element_sync_state_with_parent(sink)) {
    PARLEY_LOG(kError) << "The new audio sink does not start: the room's "
                          "audio is not played";
  }
  gst_bin_recalculate_latency(GST_BIN(pipeline_));
}

void WebRtcConnection::Close() {
  // Held to the end: a posted task or an operation on another thread
  // either finished before or finds the connection closed.
  std::lock_guard<std::recursive_mutex> lock(shared_->mutex);
  if (shared_->closed) return;
  shared_->closed = true;
  shared_->owner = nullptr;
  closed_ = true;
  if (webrtc_ != nullptr) {
    for (gulong id : signal_ids_) g_signal_handler_disconnect(webrtc_, id);
    signal_ids_.clear();
  }
  // A recording finishes its header on end of stream; give it one before
  // the pipeline stops.
  GstElement* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->sink_mutex);
    if (shared_->sink_bin != nullptr) {
      sink = GST_ELEMENT(gst_object_ref(shared_->sink_bin));
    }
  }
  if (sink != nullptr) {
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    if (pad != nullptr) {
      gst_pad_send_event(pad, gst_event_new_eos());
      gst_object_unref(pad);
    }
    gst_object_unref(sink);
  }
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    // Messages queued on the bus hold references to their sources, the
    // pipeline among them: a late one (a task's stream-status as it ends)
    // would keep the pipeline, webrtcbin and its ICE sockets alive for
    // good. A flushing bus drops them all.
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
  }
}

// ---------------------------------------------------------------------------
// Send side: processing, level and the header extension the bridge's
// talking detection reads; statistics.

namespace {

// What the send side's gain control leaves of its output, in dB. With
// webrtc-audio-processing 0.3 the gain control runs its own adaptive
// controller, which ignores webrtcdsp's target-level-dbfs,
// compression-gain-db, limiter and gain-control-mode (each measured to
// change nothing): it brings speech to about -16 dB active level, some
// 3.5 dB over speech that is already at a normal level (espeak-ng's
// -19.5 dB). The trim lowers what it aims at, so such speech arrives
// within 3 dB of its source, while speech 10 dB quieter is still raised
// by some 9 dB and speech 9 dB louder is lowered by less than 3 dB.
constexpr double kGainControlTrimDb = -1.5;

}  // namespace

void WebRtcConnection::ConfigureProcessing(GstElement* dsp,
                                           GstElement* volume) const {
  const SendAudioOptions& o = send_level_->options;
  g_object_set(dsp, "probe", probe_name_.c_str(), "echo-cancel",
               o.echo_cancellation ? TRUE : FALSE, "noise-suppression",
               o.noise_suppression ? TRUE : FALSE, "gain-control",
               o.gain_control ? TRUE : FALSE, nullptr);
  if (o.gain_control && volume != nullptr) {
    g_object_set(volume, "volume", std::pow(10.0, kGainControlTrimDb / 20.0),
                 nullptr);
  }
}

void WebRtcConnection::InstallSendGate(GstElement* first,
                                       GstElement* payloader) const {
  GstPad* in = gst_element_get_static_pad(first, "sink");
  gst_pad_add_probe(
      in, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto& gate = *static_cast<std::shared_ptr<SendGate>*>(data);
        return gate->Pass(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK
                                                           : GST_PAD_PROBE_DROP;
      },
      new std::shared_ptr<SendGate>(send_gate_), &DeleteHolderNotify<SendGate>);
  gst_object_unref(in);
  // RFC 3551: the first packet of a talkspurt has the marker. That is the
  // first whose timestamp ran on with the pause: the encoder may first
  // send the rest of a frame it held from before the pause (when the
  // source's buffers are not whole frames), with the timestamp of the
  // frame that followed.
  GstPad* out = gst_element_get_static_pad(payloader, "src");
  gst_pad_add_probe(
      out, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto& gate = *static_cast<std::shared_ptr<SendGate>*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
          return GST_PAD_PROBE_OK;
        }
        const uint32_t timestamp = gst_rtp_buffer_get_timestamp(&rtp);
        gst_rtp_buffer_unmap(&rtp);
        const uint32_t step = timestamp - gate->last_timestamp;
        gate->last_timestamp = timestamp;
        // More than two 20 ms frames at 48 kHz.
        if (step <= 2 * 960 || !gate->mark_next.exchange(false)) {
          return GST_PAD_PROBE_OK;
        }
        buffer = gst_buffer_make_writable(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        if (gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp)) {
          gst_rtp_buffer_set_marker(&rtp, TRUE);
          gst_rtp_buffer_unmap(&rtp);
        }
        return GST_PAD_PROBE_OK;
      },
      new std::shared_ptr<SendGate>(send_gate_), &DeleteHolderNotify<SendGate>);
  gst_object_unref(out);
}

GstElement* WebRtcConnection::MakeLevelMeter() const {
  // The meter is also what fills the level the header extension carries
  // (its audio-level meta): without it the bridge hears no one talking.
  GstElement* level = Make("level");
  if (level == nullptr) return nullptr;
  const SendAudioOptions& o = send_level_->options;
  SetIfExists(level, "audio-level-meta", TRUE);
  // Its messages also give the statistics their audio level.
  g_object_set(level, "post-messages", TRUE, "interval",
               static_cast<guint64>(o.level_interval_ms) * GST_MSECOND,
               nullptr);
  return level;
}

void WebRtcConnection::AddAudioLevelExtension(GstElement* payloader,
                                              GstCaps* caps) {
  GstRTPHeaderExtension* extension =
      gst_rtp_header_extension_create_from_uri(kAudioLevelUri);
  if (extension == nullptr) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      PARLEY_LOG(kWarning) << "No RTP header extension for " << kAudioLevelUri
                           << "; the audio bridge cannot tell who talks";
    });
    return;
  }
  gst_rtp_header_extension_set_id(extension, kAudioLevelExtensionId);
  // The payloader takes its own reference and writes the extension into
  // its caps, from which webrtcbin puts the extmap line into the offer.
  g_signal_emit_by_name(payloader, "add-extension", extension);
  gst_rtp_header_extension_set_caps_from_attributes(extension, caps);
  gst_object_unref(extension);
}

namespace {

void ReportSendLevel(GstMessage* message, SendLevel* level) {
  const GstStructure* s = gst_message_get_structure(message);
  if (s == nullptr || !gst_structure_has_name(s, "level")) return;
  const GValue* rms = gst_structure_get_value(s, "rms");
  // A GValueArray (a deprecated type, so it is checked by name).
  if (rms == nullptr || !G_VALUE_HOLDS_BOXED(rms) ||
      std::strcmp(G_VALUE_TYPE_NAME(rms), "GValueArray") != 0) {
    return;
  }
  double loudest = -127.0;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const GValueArray* channels =
      static_cast<const GValueArray*>(g_value_get_boxed(rms));
  for (guint i = 0; channels != nullptr && i < channels->n_values; ++i) {
    const GValue* v = &channels->values[i];
    if (G_VALUE_HOLDS_DOUBLE(v))
      loudest = std::max(loudest, g_value_get_double(v));
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  // RMS in dB of full scale is dBov for these samples; silence is -inf.
  const int dbov =
      static_cast<int>(std::lround(std::min(0.0, std::max(-127.0, loudest))));
  level->last_dbov.store(dbov);
  if (dbov > SendLevel::kSoundDbov) level->sound_at_ms.store(SteadyMillis());
  if (level->options.level_sink) level->options.level_sink(dbov);
}

// One statistics field as JSON; enums by their nick, anything else that
// is not a number, text or boolean is left out.
bool StatValue(const GValue* value, Json::Value* out) {
  switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(value))) {
    case G_TYPE_INT:
      *out = g_value_get_int(value);
      return true;
    case G_TYPE_UINT:
      *out = g_value_get_uint(value);
      return true;
    case G_TYPE_INT64:
      *out = Json::Int64(g_value_get_int64(value));
      return true;
    case G_TYPE_UINT64:
      *out = Json::UInt64(g_value_get_uint64(value));
      return true;
    case G_TYPE_DOUBLE:
      *out = g_value_get_double(value);
      return true;
    case G_TYPE_FLOAT:
      *out = g_value_get_float(value);
      return true;
    case G_TYPE_BOOLEAN:
      *out = g_value_get_boolean(value) != FALSE;
      return true;
    case G_TYPE_STRING: {
      const char* text = g_value_get_string(value);
      *out = text != nullptr ? text : "";
      return true;
    }
    case G_TYPE_ENUM: {
      GEnumClass* klass =
          static_cast<GEnumClass*>(g_type_class_ref(G_VALUE_TYPE(value)));
      GEnumValue* v = g_enum_get_value(klass, g_value_get_enum(value));
      *out = v != nullptr ? v->value_nick : "";
      g_type_class_unref(klass);
      return true;
    }
    default:
      return false;
  }
}

// webrtcbin's reply: one structure per statistics object, by id.
Json::Value StatsObjects(const GstStructure* reply) {
  Json::Value objects(Json::objectValue);
  const int n = gst_structure_n_fields(reply);
  for (int i = 0; i < n; ++i) {
    const char* id = gst_structure_nth_field_name(reply, i);
    const GValue* value = gst_structure_get_value(reply, id);
    if (value == nullptr || !GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    const GstStructure* stat = gst_value_get_structure(value);
    Json::Value object(Json::objectValue);
    const int fields = gst_structure_n_fields(stat);
    for (int f = 0; f < fields; ++f) {
      const char* name = gst_structure_nth_field_name(stat, f);
      Json::Value member;
      if (StatValue(gst_structure_get_value(stat, name), &member)) {
        object[name] = member;
      }
    }
    objects[id] = object;
  }
  return objects;
}

double Number(const Json::Value& object, const char* name) {
  const Json::Value& v = object[name];
  return v.isNumeric() ? v.asDouble() : 0.0;
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

}  // namespace

void WebRtcConnection::GetStats(
    std::function<void(const std::string& json)> done) {
  std::lock_guard<std::recursive_mutex> guard(shared_->mutex);
  if (closed_ || webrtc_ == nullptr) {
    if (done) done(std::string());
    return;
  }
  struct Context {
    std::shared_ptr<Shared> shared;
    std::function<void(const std::string&)> done;
  };
  auto* context = new Context{shared_, std::move(done)};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* c = static_cast<Context*>(data);
        const GstStructure* reply = gst_promise_get_reply(promise);
        // The reply lives with the promise: it is copied out here.
        std::string raw =
            reply != nullptr ? CompactJson(StatsObjects(reply)) : std::string();
        auto done = c->done;
        Shared::Post(c->shared, [raw, done](WebRtcConnection* connection) {
          connection->HandleStats(raw, done);
        });
      },
      context, [](gpointer data) { delete static_cast<Context*>(data); });
  g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

ReceiveBufferFigures WebRtcConnection::ReceiveBuffers() const {
  ReceiveBufferFigures out;
  GstElement* rtpbin = TakeRtpBin();
  if (rtpbin == nullptr) return out;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(rtpbin));
  GValue item = G_VALUE_INIT;
  for (;;) {
    const GstIteratorResult next = gst_iterator_next(it, &item);
    if (next == GST_ITERATOR_RESYNC) {
      // A sender's chain came or went meanwhile: count again.
      gst_iterator_resync(it);
      out = ReceiveBufferFigures();
      continue;
    }
    if (next != GST_ITERATOR_OK) break;
    GstElement* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(element);
    if (f != nullptr &&
        std::strcmp(GST_OBJECT_NAME(f), "rtpjitterbuffer") == 0) {
      GstStructure* stats = nullptr;
      guint latency = 0;
      g_object_get(element, "stats", &stats, "latency", &latency, nullptr);
      guint64 lost = 0;
      if (stats != nullptr) {
        gst_structure_get_uint64(stats, "num-lost", &lost);
        gst_structure_free(stats);
      }
      out.valid = true;
      out.concealed += lost;
      out.latency_ms = std::max(out.latency_ms, static_cast<unsigned>(latency));
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  gst_object_unref(rtpbin);
  return out;
}

void WebRtcConnection::HandleStats(
    const std::string& raw_json,
    const std::function<void(const std::string&)>& done) {
  if (!done) return;
  Json::Value objects;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (raw_json.empty() ||
      !reader->parse(raw_json.data(), raw_json.data() + raw_json.size(),
                     &objects, nullptr) ||
      !objects.isObject()) {
    done(std::string());
    return;
  }
  // The one audio stream each way: sums over objects of a kind, so a
  // second SSRC (after a renegotiation) still counts.
  double now_ms = 0;
  uint64_t packets_sent = 0, bytes_sent = 0, packets_received = 0,
           bytes_received = 0;
  int64_t packets_lost = 0, remote_packets_lost = 0;
  double jitter = 0, remote_jitter = 0, rtt = -1, fraction_lost = 0;
  std::string codec;
  for (const std::string& id : objects.getMemberNames()) {
    const Json::Value& o = objects[id];
    const std::string type = o["type"].asString();
    now_ms = std::max(now_ms, Number(o, "timestamp"));
    if (type == "outbound-rtp") {
      packets_sent += static_cast<uint64_t>(Number(o, "packets-sent"));
      bytes_sent += static_cast<uint64_t>(Number(o, "bytes-sent"));
    } else if (type == "inbound-rtp") {
      packets_received += static_cast<uint64_t>(Number(o, "packets-received"));
      bytes_received += static_cast<uint64_t>(Number(o, "bytes-received"));
      packets_lost += static_cast<int64_t>(Number(o, "packets-lost"));
      jitter = std::max(jitter, Number(o, "jitter"));
    } else if (type == "remote-inbound-rtp") {
      remote_packets_lost += static_cast<int64_t>(Number(o, "packets-lost"));
      remote_jitter = std::max(remote_jitter, Number(o, "jitter"));
      fraction_lost = std::max(fraction_lost, Number(o, "fraction-lost"));
      if (o.isMember("round-trip-time")) {
        rtt = std::max(rtt, Number(o, "round-trip-time"));
      }
    } else if (type == "codec" && codec.empty()) {
      codec = o["mime-type"].asString();
      if (codec.empty()) codec = o["encoding-name"].asString();
    }
  }
  const double elapsed_s = stats_time_ms_ > 0 && now_ms > stats_time_ms_
                               ? (now_ms - stats_time_ms_) / 1000.0
                               : 0.0;
  auto rate = [elapsed_s](uint64_t bytes, uint64_t previous) -> Json::UInt64 {
    if (elapsed_s <= 0 || bytes < previous) return 0;
    return static_cast<Json::UInt64>(
        std::llround(static_cast<double>(bytes - previous) * 8.0 / elapsed_s));
  };
  Json::Value out(Json::objectValue);
  out["codec"] = codec;
  out["audio_level_dbov"] = send_level_->last_dbov.load();
  Json::Value& sent = out["outbound"];
  sent["packets"] = Json::UInt64(packets_sent);
  sent["bytes"] = Json::UInt64(bytes_sent);
  sent["bitrate_bps"] = rate(bytes_sent, stats_bytes_sent_);
  // What the bridge reports of the audio it received from us.
  sent["packets_lost"] = Json::Int64(remote_packets_lost);
  sent["fraction_lost"] = fraction_lost;
  sent["jitter_s"] = remote_jitter;
  Json::Value& received = out["inbound"];
  received["packets"] = Json::UInt64(packets_received);
  received["bytes"] = Json::UInt64(bytes_received);
  received["bitrate_bps"] = rate(bytes_received, stats_bytes_received_);
  received["packets_lost"] = Json::Int64(packets_lost);
  received["jitter_s"] = jitter;
  // What the listener heard of it: packets the decoder had to conceal (lost
  // ones and those too late for their turn), and the wait before playback.
  const ReceiveBufferFigures buffers = ReceiveBuffers();
  received["concealed_packets"] = Json::UInt64(buffers.concealed);
  received["jitter_buffer_ms"] =
      buffers.valid ? Json::Value(buffers.latency_ms) : Json::Value();
  if (rtt >= 0) {
    out["round_trip_time_s"] = rtt;
  } else {
    out["round_trip_time_s"] = Json::Value();
  }
  if (now_ms > 0) {
    stats_time_ms_ = now_ms;
    stats_bytes_sent_ = bytes_sent;
    stats_bytes_received_ = bytes_received;
  }
  done(CompactJson(out));
}

}  // namespace parley
