// Process-wide settings: the built-in defaults of this build, overridden by
// SetOption. Guarded by one internal mutex; any thread may read a snapshot.
// Readers take a snapshot when a session starts, so a change takes effect
// at the next Start.
#ifndef PARLEY_PLATFORM_SETTINGS_H_
#define PARLEY_PLATFORM_SETTINGS_H_

#include <string>

#include "platform/log.h"

namespace parley {

struct Settings {
  std::string room_service_host;  // default PARLEY_DEFAULT_ROOM_SERVICE_HOST
  int room_service_port = 0;      // 1..65535
  // The room link over TLS, verified against room_service_ca (a PEM file
  // of CAs; empty: the system's store) and room_service_host.
  bool room_service_tls = false;
  std::string room_service_ca;
  std::string gateway_host;
  int gateway_port = 0;
  // wss:// to the gateway, verified as the room link is.
  bool gateway_tls = false;
  std::string gateway_ca;
  std::string room_secret;  // never logged
  std::string client_version;
  std::string audio_source;  // GStreamer bin description; empty: device
  std::string audio_sink;
  std::string ice_addresses;  // comma-separated IPv4; empty: all
  Severity log_level = Severity::kWarning;
  int heartbeat_ms = 25000;
  int meeting_end_delay_ms = 30000;
  int keepalive_first_ms = 10000;
  int keepalive_period_ms = 25000;
  // How long a bridge participant's leaving waits for the room service to
  // announce it (a room member) before it is announced as a bridge-only
  // participant's.
  int bridge_leave_grace_ms = 2000;
  // The bridge room's talking detection, set when the room is created:
  // packets (20 ms each) averaged per decision, and the average level in
  // -dBov (0 loudest, 127 silent) below which a participant talks. The
  // audiobridge's own defaults.
  int audio_active_packets = 100;
  int audio_level_average = 25;
  // Packets (20 ms each) the bridge buffers of this participant's audio
  // before mixing it, sent with "join"; 0: not sent, the bridge room's
  // own (the audiobridge's default is 6).
  int bridge_prebuffer_packets = 0;
  // With bridge_prebuffer_packets 0: the bridge's buffer of this
  // participant's audio follows the jitter the bridge reports for it,
  // shorter than the room's own on a steady path (conductor/gateway.cc,
  // AdaptBridgePrebuffer).
  bool bridge_prebuffer_adapt = true;
  // The offer goes with the bridge's "join", and the answer comes with
  // "joined", instead of a "configure" after "joined": one round trip to
  // the gateway less before the call is up. Off: as before.
  bool bridge_join_offer = false;
  // Period of the local level (LocalLevelCallback) in milliseconds.
  int local_level_interval_ms = 100;
  // Send-side audio processing (webrtcdsp); each can be switched off.
  bool echo_cancellation = true;
  bool noise_suppression = true;
  bool gain_control = true;
  // Device ids ("<element>:<device>"); empty: the system default, followed.
  // audio_source and audio_sink win when set.
  std::string capture_device;
  std::string playback_device;
  // How long a gateway request waits for its answer before its error path
  // runs.
  int gateway_timeout_ms = 5000;
  // How long the peer connection may stay disconnected or failed before it
  // is replaced by a new one, negotiated afresh with the bridge.
  int ice_restart_after_ms = 2000;
};

// The built-in values of this build.
Settings DefaultSettings();

// A copy of the current settings.
Settings GetSettings();

// Sets one named option from its text. Unknown names and invalid values
// (port outside 1..65535, empty host or secret, a period that is not a
// positive integer, an unknown log level, an ICE list that is not IPv4
// addresses) are refused with a warning and change nothing; the warning
// never shows the value of a secret. log_level also applies at once.
bool SetOption(const std::string& name, const std::string& value);

// Back to the built-in values (tests).
void ResetSettings();

}  // namespace parley

#endif  // PARLEY_PLATFORM_SETTINGS_H_
