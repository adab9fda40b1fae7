/*
 * Keeps one Settings object for the process and changes it by option name and text. SetOption
 * copies the current settings under the mutex, has Apply parse and check the text into that copy,
 * and stores the copy back only when it was applied, so a refused option changes nothing.
 * GetSettings hands out a copy made under the same mutex, so readers use their snapshot without
 * holding a lock. Logging and the log threshold are left until the mutex is released.
 */
#include "platform/settings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/build_settings.h"

namespace parley {
namespace {

std::mutex g_mutex;
// The caller holds g_mutex for as long as it uses the pointer. Locking here instead would
// deadlock, since the callers already hold that non-recursive mutex.
Settings* CurrentLocked() {
  // Never destroyed: a host may set options while statics are torn down.
  static Settings* settings = new Settings(DefaultSettings());
  return settings;
}

// A whole decimal text within [min, max].
bool ParseInt(const std::string& text, long min, long max, int* out) {
  // Ten characters hold INT_MAX (2147483647). Leading zeros count too: "0080" gives 80, but eleven
  // characters are refused whatever their value.
  if (text.empty() || text.size() > 10) return false;
  // strtol alone would accept leading blanks, a sign and trailing text; this check refuses " 80",
  // "+80", "-1" and "80ms".
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // strtol reports overflow through errno but never clears it, so an older error left there would
  // refuse a good number.
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  // Every caller passes a max of at most INT_MAX, so the cast below cannot lose digits. On failure
  // *out keeps its value.
  if (errno != 0 || value < min || value > max) return false;
  *out = static_cast<int>(value);
  return true;
}

bool ParseLogLevel(const std::string& text, Severity* out) {
  if (text == "info") {
    *out = Severity::kInfo;
  } else if (text == "warning") {
    *out = Severity::kWarning;
  } else if (text == "error") {
    *out = Severity::kError;
  } else if (text == "none") {
    *out = Severity::kNone;
  } else {
    return false;
  }
  return true;
}

// Empty (gather on every address) or comma-separated dotted IPv4 addresses.
bool ValidIceList(const std::string& text) {
  if (text.empty()) return true;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    in_addr address;
    if (item.empty() || inet_pton(AF_INET, item.c_str(), &address) != 1) {
      return false;
    }
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Turns a build-time port text into a number; text that is no port from 1 to 65535 gives 0, the
// value an unset port has in Settings.
int DefaultPort(const char* text) {
  int port = 0;
  return ParseInt(text, 1, 65535, &port) ? port : 0;
}

// Applies one option to `s`; false when the value is invalid.
enum class Outcome { kApplied, kUnknownName, kInvalidValue };
// Names match exactly, case included. A field is written only once its value has passed, and
// client_version has no name here, so setting it gives kUnknownName.
Outcome Apply(Settings* s, const std::string& name, const std::string& value) {
  auto host = [&](std::string* field) {
    if (value.empty()) return Outcome::kInvalidValue;
    *field = value;
    return Outcome::kApplied;
  };
  auto number = [&](int* field, long min, long max) {
    return ParseInt(value, min, max, field) ? Outcome::kApplied
                                            : Outcome::kInvalidValue;
  };
  if (name == "room_service_host") return host(&s->room_service_host);
  if (name == "gateway_host") return host(&s->gateway_host);
  if (name == "room_secret") return host(&s->room_secret);
  if (name == "room_service_port") {
    return number(&s->room_service_port, 1, 65535);
  }
  if (name == "gateway_port") return number(&s->gateway_port, 1, 65535);
  if (name == "heartbeat_ms") return number(&s->heartbeat_ms, 1, INT_MAX);
  if (name == "meeting_end_delay_ms") {
    return number(&s->meeting_end_delay_ms, 1, INT_MAX);
  }
  if (name == "keepalive_first_ms") {
    return number(&s->keepalive_first_ms, 1, INT_MAX);
  }
  if (name == "keepalive_period_ms") {
    return number(&s->keepalive_period_ms, 1, INT_MAX);
  }
  if (name == "gateway_timeout_ms") {
    return number(&s->gateway_timeout_ms, 1, INT_MAX);
  }
  if (name == "ice_restart_after_ms") {
    return number(&s->ice_restart_after_ms, 1, INT_MAX);
  }
  // Any text is taken, and an empty one returns to the device; the description is not parsed here.
  if (name == "audio_source") {
    s->audio_source = value;
    return Outcome::kApplied;
  }
  if (name == "audio_sink") {
    s->audio_sink = value;
    return Outcome::kApplied;
  }
  if (name == "ice_addresses") {
    if (!ValidIceList(value)) return Outcome::kInvalidValue;
    s->ice_addresses = value;
    return Outcome::kApplied;
  }
  if (name == "capture_device") {
    s->capture_device = value;
    return Outcome::kApplied;
  }
  if (name == "playback_device") {
    s->playback_device = value;
    return Outcome::kApplied;
  }
  // Unlike the other periods, 0 is allowed here.
  if (name == "bridge_leave_grace_ms") {
    return number(&s->bridge_leave_grace_ms, 0, INT_MAX);
  }
  if (name == "audio_active_packets") {
    return number(&s->audio_active_packets, 1, 10000);
  }
  if (name == "bridge_prebuffer_packets") {
    // The audiobridge takes at most 50.
    return number(&s->bridge_prebuffer_packets, 0, 50);
  }
  // A participant talks below this level and 0 is the loudest, so the range starts at 1.
  if (name == "audio_level_average") {
    return number(&s->audio_level_average, 1, 127);
  }
  if (name == "local_level_interval_ms") {
    return number(&s->local_level_interval_ms, 10, INT_MAX);
  }
  // These switches take only "on" or "off"; "1" is refused here, just as "on" is for the TLS
  // switches.
  auto on_off = [&](bool* field) {
    if (value == "on") {
      *field = true;
    } else if (value == "off") {
      *field = false;
    } else {
      return Outcome::kInvalidValue;
    }
    return Outcome::kApplied;
  };
  // The TLS switches: "1" or "0".
  auto switch_on_off = [&](bool* field) {
    if (value == "1") {
      *field = true;
    } else if (value == "0") {
      *field = false;
    } else {
      return Outcome::kInvalidValue;
    }
    return Outcome::kApplied;
  };
  if (name == "room_service_tls") return switch_on_off(&s->room_service_tls);
  if (name == "gateway_tls") return switch_on_off(&s->gateway_tls);
  if (name == "room_service_ca") {
    s->room_service_ca = value;
    return Outcome::kApplied;
  }
  if (name == "gateway_ca") {
    s->gateway_ca = value;
    return Outcome::kApplied;
  }
  if (name == "echo_cancellation") return on_off(&s->echo_cancellation);
  if (name == "bridge_prebuffer_adapt") {
    return on_off(&s->bridge_prebuffer_adapt);
  }
  if (name == "bridge_join_offer") return on_off(&s->bridge_join_offer);
  if (name == "noise_suppression") return on_off(&s->noise_suppression);
  if (name == "gain_control") return on_off(&s->gain_control);
  if (name == "log_level") {
    return ParseLogLevel(value, &s->log_level) ? Outcome::kApplied
                                               : Outcome::kInvalidValue;
  }
  return Outcome::kUnknownName;
}

}  // namespace

// Fields not set here keep their initialisers from the struct. It takes no lock, because
// CurrentLocked and ResetSettings run it with g_mutex held.
Settings DefaultSettings() {
  Settings s;
  s.room_service_host = PARLEY_DEFAULT_ROOM_SERVICE_HOST;
  s.room_service_port = DefaultPort(PARLEY_DEFAULT_ROOM_SERVICE_PORT);
  s.gateway_host = PARLEY_DEFAULT_GATEWAY_HOST;
  s.gateway_port = DefaultPort(PARLEY_DEFAULT_GATEWAY_PORT);
  s.room_secret = PARLEY_DEFAULT_ROOM_SECRET;
  s.client_version = PARLEY_DEFAULT_CLIENT_VERSION;
  return s;
}

Settings GetSettings() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The copy is complete before the lock is released.
  return *CurrentLocked();
}

bool SetOption(const std::string& name, const std::string& value) {
  Outcome outcome;
  Severity level = Severity::kWarning;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Settings candidate = *CurrentLocked();
    outcome = Apply(&candidate, name, value);
    if (outcome == Outcome::kApplied) {
      *CurrentLocked() = candidate;
      // Taken under the lock, so the threshold can be set later without reading the shared object
      // again.
      level = candidate.log_level;
    }
  }
  // Logged after the lock is released: the sink may be host code.
  switch (outcome) {
    case Outcome::kApplied:
      if (name == "log_level") SetLogThreshold(level);
      return true;
    case Outcome::kUnknownName:
      // The value is not shown: a mistyped name may carry a secret.
      PARLEY_LOG(kWarning) << "SetOption: unknown option \"" << name
                           << "\" refused; parley.h lists the options";
      return false;
    case Outcome::kInvalidValue:
      if (name == "room_secret") {
        PARLEY_LOG(kWarning) << "SetOption: invalid value for \"" << name
                             << "\" refused; the option keeps its value";
      } else {
        PARLEY_LOG(kWarning)
            << "SetOption: invalid value \"" << value << "\" for \"" << name
            << "\" refused; the option keeps its value";
      }
      return false;
  }
  // Each Outcome has already returned above; this only gives the function a value on every path.
  return false;
}

void ResetSettings() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    *CurrentLocked() = DefaultSettings();
  }
  // Matches the initial log_level in Settings, which DefaultSettings leaves alone; the two must
  // change together.
  SetLogThreshold(Severity::kWarning);
}

}  // namespace parley
