// The WebRTC engine on GStreamer webrtcbin: PeerConnectionFactory (process
// set-up, options, pre-warming) and WebRtcConnection (one pipeline holding
// a webrtcbin, the local audio chain and the playback chain), with the
// peer-connection notions the media code is written against: session
// descriptions, errors, tracks and senders, and observers.
// Threads: every operation of WebRtcConnection runs on the service thread;
// webrtcbin's signals and promise replies arrive on GStreamer threads and
// are posted to the service thread, so every observer runs there too.
// AudioTrack::set_enabled and WebRtcConnection::GetSenders may be called on
// any thread.
#ifndef PARLEY_MEDIA_WEBRTC_CONNECTION_H_
#define PARLEY_MEDIA_WEBRTC_CONNECTION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ref_counted.h"

typedef struct _GstElement GstElement;
typedef struct _GstCaps GstCaps;
typedef struct _GstPad GstPad;

namespace parley {

// One ICE candidate as the gateway's trickle message carries it.
struct IceCandidate {
  std::string sdp_mid;
  int sdp_mline_index = 0;
  std::string candidate;  // the "candidate:..." attribute text
};

// Runs `task` on the service thread later. May be called on any thread;
// a task that can no longer be delivered is dropped.
using ServiceTaskPoster = std::function<void(std::function<void()> task)>;

enum class RtcErrorType {
  kNone,
  kUnsupportedOperation,
  kInvalidParameter,
  kInvalidState,
  kSyntaxError,
  kInternalError,
};
// "NONE", "UNSUPPORTED_OPERATION", "INVALID_PARAMETER", "INVALID_STATE",
// "SYNTAX_ERROR", "INTERNAL_ERROR".
const char* RtcErrorTypeName(RtcErrorType type);

struct RtcError {
  RtcErrorType type = RtcErrorType::kNone;
  std::string message;
  bool ok() const { return type == RtcErrorType::kNone; }
};

enum class SdpType { kOffer, kAnswer };
const char* SdpTypeName(SdpType type);  // "offer", "answer"

struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::string sdp;
};

// A track: the local microphone ("audio_label") or the room's mix coming
// back. Disabling the local track mutes the `volume` element in front of
// the encoder and, once a tail of that silence has gone out (see
// SendAudioOptions::talk_window_packets), stops processing, encoding and
// sending until it is enabled again.
class MediaTrack : public RefCountInterface {
 public:
  virtual std::string id() const = 0;
  virtual std::string kind() const = 0;  // "audio"
  virtual bool enabled() const = 0;
  // Any thread.
  virtual bool set_enabled(bool enabled) = 0;

 protected:
  ~MediaTrack() override = default;
};

// What a sender of the connection carries.
struct RtpSender {
  std::string media_type;  // "audio"
  scoped_refptr<MediaTrack> track;
  std::vector<std::string> stream_ids;
};

class CreateSessionDescriptionObserver : public RefCountInterface {
 public:
  virtual void OnSuccess(std::unique_ptr<SessionDescription> desc) = 0;
  virtual void OnFailure(RtcError error) = 0;

 protected:
  ~CreateSessionDescriptionObserver() override = default;
};

class SetSessionDescriptionObserver : public RefCountInterface {
 public:
  virtual void OnSuccess() = 0;
  virtual void OnFailure(RtcError error) = 0;

 protected:
  ~SetSessionDescriptionObserver() override = default;
};

// Reports of one connection; service thread. The connection holds a plain
// pointer: the observer must outlive it or close it first.
class PeerConnectionObserver {
 public:
  // A local candidate; null once gathering is complete.
  virtual void OnIceCandidate(const IceCandidate* candidate) = 0;
  virtual void OnAddTrack(const std::string& receiver_id,
                          scoped_refptr<MediaTrack> track) = 0;
  virtual void OnRemoveTrack(const std::string& receiver_id,
                             scoped_refptr<MediaTrack> track) = 0;
  // The connection state as webrtcbin reports it ("new", "connecting",
  // "connected", "disconnected", "failed", "closed").
  virtual void OnConnectionChange(const std::string& /*state*/) {}
  // The first decoded buffer of the room's audio reached the playback
  // chain (join-speed measurements).
  virtual void OnFirstRemoteAudio() {}

 protected:
  virtual ~PeerConnectionObserver() = default;
};

// The configuration a connection is made with. Only host candidates are
// gathered (no STUN or TURN), media and RTCP share one bundled transport.
struct PeerConnectionConfig {
  std::string bundle_policy = "max-bundle";
  bool disable_ipv6 = true;
  bool disable_tcp_candidates = true;
  // The jitter buffer of the room's audio: its starting and shortest
  // length, and the longest it may grow to while packets come too late
  // for it (equal values: a fixed length). webrtcbin's default of 200 ms
  // is meant for the open internet; the bridge is usually close, and its
  // mixer sends a packet every 20 ms. At 20 ms the echo canceller of a
  // demo participant (speech over a tone, hearing two others) pulled what
  // it sent down by some 18 dB in a third of the runs; 40 ms never did.
  int latency_ms = 40;
  int max_latency_ms = 200;
  // The length the adaptive jitter buffer starts at (when below
  // latency_ms and the buffer adapts): the bridge's first packet is played
  // that long after it arrives instead of latency_ms. The buffer is lifted
  // to latency_ms once, at the first moment the decoded audio has been
  // quiet for a while, so that the pause the lift makes in the playback
  // falls into silence; after start_hold_max_ms of audio it is lifted
  // anyway, and at once when packets come too late for it.
  int start_latency_ms = 5;
  int start_hold_max_ms = 1500;
  // The RTP session's probation of a new sender, in packets in sequence
  // (-1: GStreamer's default of 2), which holds the first packet until the
  // second comes, some 20 ms. Every packet here has passed SRTP and the
  // bridge is the only sender (its first packet is the stream's first
  // sequence number, same sender id and payload type as the rest), so
  // there is no stray sender to sort out. The browser-to-Parley sessions
  // of the delay benchmark that miss chirps miss them with the probation
  // too (13 of 32 in one run with it); browser-to-browser ones miss them
  // as well, Parley senders never.
  int probation_packets = 0;
};

// The send side's processing and level report.
struct SendAudioOptions {
  // webrtcdsp's three stages, each on by default; with all three off the
  // processing element is left out of the chain.
  bool echo_cancellation = true;
  bool noise_suppression = true;
  bool gain_control = true;
  // Period of the level report.
  int level_interval_ms = 100;
  // The bridge room's talking window in packets (its audio_active_packets).
  // The bridge decides "stopped talking" only from packets it gets, so a
  // muted track (or a failed source's stand-in) goes on sending its silence
  // for two windows before the chain stops processing, encoding and
  // sending.
  int talk_window_packets = 100;
  // The level of the audio sent, in dBov (-127..0), every
  // level_interval_ms, on a streaming thread of the call; null: none.
  std::function<void(int level_dbov)> level_sink;

  bool any_processing() const {
    return echo_cancellation || noise_suppression || gain_control;
  }
};

// Options of a session, from the settings snapshot.
struct MediaOptions {
  std::string audio_source;   // bin description; empty: the capture device
  std::string audio_sink;     // bin description; empty: the output device
  std::string ice_addresses;  // comma-separated IPv4; empty: every
                              // non-loopback IPv4 address
  SendAudioOptions send;
  // Device ids (media/audio_devices.h), used when audio_source or
  // audio_sink is empty; empty: the system default.
  std::string capture_device;
  std::string playback_device;
};

// The latest level of the audio sent and where it is reported. Shared by a
// connection and its bus handler.
struct SendLevel {
  SendAudioOptions options;  // immutable after the connection is made
  std::atomic<int> last_dbov{-127};
  // When a level report last heard sound (above kSoundDbov), in steady
  // milliseconds; 0: not yet. Written on the bus's thread, read anywhere.
  std::atomic<int64_t> sound_at_ms{0};
  static constexpr int kSoundDbov = -45;
};

// What the audio bridge last reported (RTCP receiver report) about the
// audio this connection sends it.
struct BridgeReceptionReport {
  bool valid = false;        // no report yet: the rest is zero
  double jitter_ms = 0;      // the bridge's interarrival jitter estimate
  uint32_t highest_seq = 0;  // extended highest sequence number it saw;
                             // a new value is a new report
};

// The jitter buffers of the room's audio, summed over its senders: what
// was played as concealment and how long the audio waits now.
struct ReceiveBufferFigures {
  bool valid = false;       // no jitter buffer yet: the rest is zero
  uint64_t concealed = 0;   // packets lost, or too late for their turn
  unsigned latency_ms = 0;  // the longest buffer now
};

// The RTP header extension the audio bridge reads levels from (RFC 6464),
// and its id in the offer.
constexpr char kAudioLevelUri[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
constexpr int kAudioLevelExtensionId = 1;

class WebRtcConnection;

// One per Conductor. Made on first use; knows which source, sink and audio
// processing the session uses and which addresses ICE gathers on.
class PeerConnectionFactory {
 public:
  // Initialises GStreamer (once per process) and checks that webrtcbin and
  // the Opus, RTP, DTLS, SRTP and nice elements exist. Null, with an error
  // logged, when they do not. Service thread.
  static std::shared_ptr<PeerConnectionFactory> Create(
      const MediaOptions& options, ServiceTaskPoster poster);

  // A connection on its own pipeline, already playing. Null with an error
  // logged when the pipeline cannot be made. Service thread.
  scoped_refptr<WebRtcConnection> CreatePeerConnection(
      const PeerConnectionConfig& config, PeerConnectionObserver* observer);

  // The local microphone track; its source is made when it is added to a
  // connection.
  scoped_refptr<MediaTrack> CreateAudioTrack(const std::string& label);

  // The source of later connections (a device chosen during the session).
  // Service thread.
  void set_source_description(const std::string& source) {
    source_ = source;
    source_is_stand_in_ = false;
  }
  // The sink of later connections (a device chosen during the session).
  // Service thread.
  void set_sink_description(const std::string& sink) { sink_ = sink; }

  // Bin descriptions this session uses (after the device check).
  const std::string& source_description() const { return source_; }
  const std::string& sink_description() const { return sink_; }
  bool audio_processing() const { return processing_; }
  const std::vector<std::string>& local_addresses() const { return addresses_; }

  PeerConnectionFactory(const PeerConnectionFactory&) = delete;
  PeerConnectionFactory& operator=(const PeerConnectionFactory&) = delete;

 private:
  PeerConnectionFactory() = default;

  ServiceTaskPoster poster_;
  std::string source_;
  std::string sink_;
  // source_ is the silence that stands in for a missing capture device.
  bool source_is_stand_in_ = false;
  bool processing_ = false;
  std::vector<std::string> addresses_;
  SendAudioOptions send_;
  // Numbers the echo probes of this process, whose names must be unique.
  static std::atomic<int> next_probe_;
};

// Process-wide GStreamer set-up, idempotent and safe from any thread.
// False when GStreamer cannot be initialised.
bool InitializeGStreamer();

// Makes and drops once every element a join uses, so that the first join
// of a process does not pay for plugin loading or for the DTLS certificate
// (the first DTLS element of a process makes it). Idempotent; the first
// call takes a few hundred milliseconds. Call it off the join path.
void PrewarmMedia();

// Gives every capture element of a source bin that its description left at
// its default period (PulseAudio's and ALSA's sources: 10 ms) a 20 ms one,
// also the device source that autoaudiosrc makes when it starts. The
// local audio chain applies it to every source it is given.
void ConfigureCaptureSource(GstElement* source);

// Local IPv4 addresses for ICE: the comma-separated list when it is not
// empty, otherwise every IPv4 address of the machine's up, non-loopback
// interfaces.
std::vector<std::string> IceLocalAddresses(const std::string& list);

// The value of each "a=mid:" line of `sdp`, in m-line order ("" for an
// m-line without one).
std::vector<std::string> SdpMids(const std::string& sdp);

// One webrtcbin pipeline. Reference counted; the last reference closes it.
class WebRtcConnection : public RefCountInterface {
 public:
  // Adds the local audio chain (source → convert/resample →
  // send gate → processing → volume → level → Opus → RTP) as a sendrecv
  // transceiver.
  // Service thread.
  RtcError AddTrack(scoped_refptr<MediaTrack> track,
                    const std::vector<std::string>& stream_ids);
  // Any thread.
  std::vector<RtpSender> GetSenders() const;

  void CreateOffer(scoped_refptr<CreateSessionDescriptionObserver> observer);
  void CreateAnswer(scoped_refptr<CreateSessionDescriptionObserver> observer);
  void SetLocalDescription(scoped_refptr<SetSessionDescriptionObserver> obs,
                           std::unique_ptr<SessionDescription> desc);
  // A null or unparseable description fails through the observer.
  void SetRemoteDescription(scoped_refptr<SetSessionDescriptionObserver> obs,
                            std::unique_ptr<SessionDescription> desc);

  // Replaces the local source with the bin `description` while the call
  // runs, without renegotiation; the old source keeps running when the new
  // one cannot be made. Service thread.
  RtcError SwitchSource(const std::string& description);
  // Replaces the playback sink with the bin `description` while the call
  // runs, without renegotiation: the room's audio pauses for the moment
  // the new sink takes to start. Before the room's audio has arrived, the
  // sink it will get. The old sink keeps playing when the new one cannot
  // be made. Service thread.
  RtcError SwitchSink(const std::string& description);

  // The call's figures as one compact JSON text, handed to `done` on the
  // service thread; an empty text when webrtcbin gives none. Bitrates are
  // over the time since the previous call (0 for the first). Service
  // thread.
  void GetStats(std::function<void(const std::string& json)> done);

  // Stops the pipeline; no observer is called afterwards. The recording of
  // a file sink gets its end of stream first. Idempotent; service thread
  // (or any thread when no task of this connection can run).
  void Close();

  // Milliseconds since the latest RTP packet of the room's audio arrived;
  // -1 before the first. Any thread.
  int64_t MillisSinceRemoteMedia() const;

  // Milliseconds since the audio sent last had sound in it (a level
  // report above SendLevel::kSoundDbov); -1 when it never had. Any thread.
  int64_t MillisSinceLocalSound() const;

  // The bridge's latest report on the audio sent. Any thread.
  BridgeReceptionReport BridgeReport() const;

  // When the first decoded buffer of the room's audio left the decoder,
  // taken on the streaming thread (the observer hears of it later, on the
  // service thread); the clock's epoch before that. Any thread.
  std::chrono::steady_clock::time_point FirstRemoteAudioTime() const;

  // For tests and measurements.
  GstElement* webrtcbin() const { return webrtc_; }

  struct Shared;
  struct SendGate;
  class LocalAudioTrack;

 protected:
  friend class PeerConnectionFactory;
  WebRtcConnection();
  ~WebRtcConnection() override;

 private:
  void CreateDescription(
      SdpType type, scoped_refptr<CreateSessionDescriptionObserver> observer);
  void SetDescription(bool local,
                      scoped_refptr<SetSessionDescriptionObserver> observer,
                      std::unique_ptr<SessionDescription> desc);

  bool Build(const PeerConnectionConfig& config, const std::string& sink,
             bool processing, const std::string& probe_name,
             const std::vector<std::string>& addresses,
             ServiceTaskPoster poster, const std::string& source,
             bool source_is_stand_in);

  // Service thread, from posted tasks.
  void HandleCandidate(unsigned mline, const std::string& candidate);
  void HandleGatheringComplete();
  void HandleSourceError(const std::string& message);
  void HandleBusMessage(int severity, const std::string& source_name,
                        const std::string& text);

  // GStreamer threads.
  static void OnPadAdded(GstElement* element, GstPad* pad, void* user_data);
  static void OnPadRemoved(GstElement* element, GstPad* pad, void* user_data);
  static void OnIceCandidateSignal(GstElement* webrtc, unsigned mline,
                                   char* candidate, void* user_data);
  static void OnGatheringStateNotify(GstElement* webrtc, void* pspec,
                                     void* user_data);
  static void OnConnectionStateNotify(GstElement* webrtc, void* pspec,
                                      void* user_data);

  void SwapSourceForSilence();
  // Puts `sink` where the current playback sink is, behind `feed` (whose
  // source pad is blocked meanwhile). Service thread.
  void ReplaceSink(GstElement* feed, GstElement* sink);
  // Send side (the end of webrtc_connection.cc): webrtcdsp's stages, the
  // level meter in front of the encoder, the level header extension on the
  // payloader, and the statistics summary.
  // `volume` follows the processing element (the track's mute).
  void ConfigureProcessing(GstElement* dsp, GstElement* volume) const;
  GstElement* MakeLevelMeter() const;
  // Adds the extension to the payloader and its field to `caps` (the caps
  // of the local RTP stream); nothing when GStreamer has no such extension.
  static void AddAudioLevelExtension(GstElement* payloader, GstCaps* caps);
  // Drops the raw audio in front of `first` (the processing element, else
  // the volume) while the gate is shut, and marks the first RTP packet of
  // `payloader` after each pause.
  void InstallSendGate(GstElement* first, GstElement* payloader) const;
  void HandleStats(const std::string& raw_json,
                   const std::function<void(const std::string&)>& done);
  // Any thread, like BridgeReport.
  ReceiveBufferFigures ReceiveBuffers() const;
  // webrtcbin's RTP bin, with a reference the caller drops; null once
  // closed. Any thread.
  GstElement* TakeRtpBin() const;

  // The receive side's buffering: the jitter buffer (set up when rtpbin
  // makes it, adapted to the network), the decoder's concealment and the
  // sink's deadline. Build, and OnPadAdded on a streaming thread.
  void ConfigureReceiveBuffering(const PeerConnectionConfig& config);
  static void ConfigurePlayback(GstElement* decoder, GstElement* sink);
  static GstElement* DecodedCapsFilter();

  // Shared with every GStreamer callback and posted task of this
  // connection; outlives both.
  std::shared_ptr<Shared> shared_;
  // Service thread only.
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* probe_ = nullptr;        // echo probe, when processing is on
  GstElement* source_bin_ = nullptr;   // the local source, once added
  GstElement* source_next_ = nullptr;  // the element the source feeds
  std::string source_description_;
  bool processing_ = false;
  std::string probe_name_;
  std::vector<std::string> mids_;  // of the local description
  bool gathering_done_ = false;
  bool closed_ = false;
  bool swapped_to_silence_ = false;
  std::vector<unsigned long> signal_ids_;  // webrtcbin handlers

  // Whether the local audio is encoded and sent; shared with the local
  // track (any thread) and the gate's pad probes (streaming threads). Made
  // by Build; the pointer itself is service-thread only.
  std::shared_ptr<SendGate> send_gate_;

  // Set before Build; read by the bus handler through Shared.
  std::shared_ptr<SendLevel> send_level_ = std::make_shared<SendLevel>();
  // Service thread: the previous statistics sample, for bitrates.
  double stats_time_ms_ = 0;
  uint64_t stats_bytes_sent_ = 0;
  uint64_t stats_bytes_received_ = 0;

  // Guarded by senders_mutex_ (added on the service thread, read anywhere).
  mutable std::mutex senders_mutex_;
  std::vector<RtpSender> senders_;
};

}  // namespace parley

#endif  // PARLEY_MEDIA_WEBRTC_CONNECTION_H_
