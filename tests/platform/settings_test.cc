/*
 * Checks the process-wide settings store through its public calls: a test sets options by name and
 * text with SetOption, reads the result back through GetSettings, and looks at the log lines this
 * caused. Settings, log threshold and captured lines are shared by the tests, so the fixture
 * resets them around each one. The large table test drives the options through one loop, with
 * Field turning a setting back into its option text for comparison. The remaining tests cover what
 * a refusal may print and how log_level reaches the logger.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/build_settings.h"

namespace parley {
namespace {

// Global because the log sink is a plain function pointer and cannot carry state of its own. It
// outlives each test, so a test that counts lines relies on having started from an empty list.
std::vector<std::string> g_warnings;

// Keeps the text alone, whatever the line's severity or origin, so a count of g_warnings is a
// count of all lines that passed the threshold. The text is copied into a std::string, so the
// message pointer need not outlive the call.
void CaptureSink(int, const char*, int, const char* message) {
  g_warnings.push_back(message);
}

class SettingsTest : public ::testing::Test {
 protected:
  // The sink goes in last, so a line logged by the reset itself cannot count against the test.
  void SetUp() override {
    ResetSettings();
    g_warnings.clear();
    SetLogSink(&CaptureSink);
  }
  // The capture sink is taken out before the reset, so nothing the reset logs lands in g_warnings.
  void TearDown() override {
    SetLogSink(nullptr);
    ResetSettings();
  }
};

TEST_F(SettingsTest, DefaultsComeFromTheBuild) {
  const Settings s = GetSettings();
  EXPECT_EQ(s.room_service_host, PARLEY_DEFAULT_ROOM_SERVICE_HOST);
  // The build gives its ports as text, so the number is turned into text for the comparison.
  EXPECT_EQ(std::to_string(s.room_service_port),
            PARLEY_DEFAULT_ROOM_SERVICE_PORT);
  EXPECT_EQ(s.gateway_host, PARLEY_DEFAULT_GATEWAY_HOST);
  EXPECT_EQ(std::to_string(s.gateway_port), PARLEY_DEFAULT_GATEWAY_PORT);
  // Plain links unless the host asks for TLS.
  EXPECT_FALSE(s.room_service_tls);
  EXPECT_FALSE(s.gateway_tls);
  EXPECT_EQ(s.room_secret, PARLEY_DEFAULT_ROOM_SECRET);
  EXPECT_EQ(s.client_version, PARLEY_DEFAULT_CLIENT_VERSION);
  // Other tests lean on this default: at kWarning a refusal's warning reaches the sink.
  EXPECT_EQ(s.log_level, Severity::kWarning);
  EXPECT_EQ(s.heartbeat_ms, 25000);
  EXPECT_EQ(s.meeting_end_delay_ms, 30000);
  EXPECT_EQ(s.keepalive_first_ms, 10000);
  EXPECT_EQ(s.keepalive_period_ms, 25000);
  // The host-feature options change nothing unless set: processing on as
  // before, the audiobridge's own talking window.
  EXPECT_TRUE(s.echo_cancellation);
  EXPECT_TRUE(s.noise_suppression);
  EXPECT_TRUE(s.gain_control);
  EXPECT_EQ(s.audio_active_packets, 100);
  EXPECT_EQ(s.audio_level_average, 25);
  EXPECT_EQ(s.bridge_prebuffer_packets, 0);
  EXPECT_TRUE(s.bridge_prebuffer_adapt);
  EXPECT_FALSE(s.bridge_join_offer);
  EXPECT_EQ(s.bridge_leave_grace_ms, 2000);
  EXPECT_EQ(s.local_level_interval_ms, 100);
  EXPECT_EQ(s.capture_device, "");
  EXPECT_EQ(s.playback_device, "");
}

// One row per option text; `read` gives the field as text so that accepted
// values can be compared and refused ones shown to change nothing.
struct OptionCase {
  const char* name;
  const char* value;
  // The result expected from SetOption. False also means that exactly one warning is logged and
  // the field keeps its value.
  bool accepted;
};

// Gives a field in the same spelling SetOption takes, so an accepted value can be compared with no
// parsing: port 9000 comes back as "9000".
std::string Field(const Settings& s, const std::string& name) {
  if (name == "room_service_host") return s.room_service_host;
  if (name == "room_service_port") return std::to_string(s.room_service_port);
  if (name == "gateway_host") return s.gateway_host;
  if (name == "gateway_port") return std::to_string(s.gateway_port);
  if (name == "room_secret") return s.room_secret;
  if (name == "audio_source") return s.audio_source;
  if (name == "audio_sink") return s.audio_sink;
  if (name == "ice_addresses") return s.ice_addresses;
  // The exception to the spelling rule: this is the enum's number, not a word such as "info". It
  // still shows whether a refused value changed the level.
  if (name == "log_level") return std::to_string(static_cast<int>(s.log_level));
  if (name == "heartbeat_ms") return std::to_string(s.heartbeat_ms);
  if (name == "meeting_end_delay_ms") {
    return std::to_string(s.meeting_end_delay_ms);
  }
  if (name == "keepalive_first_ms") return std::to_string(s.keepalive_first_ms);
  if (name == "keepalive_period_ms") {
    return std::to_string(s.keepalive_period_ms);
  }
  auto on_off = [](bool on) { return std::string(on ? "on" : "off"); };
  if (name == "echo_cancellation") return on_off(s.echo_cancellation);
  if (name == "noise_suppression") return on_off(s.noise_suppression);
  if (name == "gain_control") return on_off(s.gain_control);
  if (name == "audio_active_packets") {
    return std::to_string(s.audio_active_packets);
  }
  if (name == "audio_level_average") {
    return std::to_string(s.audio_level_average);
  }
  if (name == "bridge_prebuffer_packets") {
    return std::to_string(s.bridge_prebuffer_packets);
  }
  if (name == "bridge_prebuffer_adapt") {
    return s.bridge_prebuffer_adapt ? "on" : "off";
  }
  if (name == "bridge_join_offer") return s.bridge_join_offer ? "on" : "off";
  if (name == "bridge_leave_grace_ms") {
    return std::to_string(s.bridge_leave_grace_ms);
  }
  if (name == "local_level_interval_ms") {
    return std::to_string(s.local_level_interval_ms);
  }
  if (name == "capture_device") return s.capture_device;
  if (name == "playback_device") return s.playback_device;
  // The TLS switches are written "1" and "0", unlike the on/off options above, and the table
  // expects "on" to be refused for them.
  if (name == "room_service_tls") return s.room_service_tls ? "1" : "0";
  if (name == "room_service_ca") return s.room_service_ca;
  if (name == "gateway_tls") return s.gateway_tls ? "1" : "0";
  if (name == "gateway_ca") return s.gateway_ca;
  // A new option needs a branch above. Without one, its refused rows would compare "" with "" and
  // pass without looking at the setting.
  return "";
}

TEST_F(SettingsTest, SetOptionAcceptsValidAndRefusesInvalidValues) {
  // Numeric limits are tested from both sides: port 65535 is taken and 65536 refused, level
  // average 127 taken and 128 refused. Accepted numbers must be written as std::to_string prints
  // them, since the loop compares text; an accepted "09000" would fail against "9000".
  const OptionCase cases[] = {
      {"room_service_host", "10.1.2.3", true},
      {"room_service_host", "", false},
      {"room_service_port", "1", true},
      {"room_service_port", "65535", true},
      {"room_service_port", "0", false},
      {"room_service_port", "65536", false},
      {"room_service_port", "-5", false},
      {"room_service_port", "80x", false},
      {"room_service_port", "", false},
      {"room_service_port", "99999999999999999999", false},
      {"gateway_host", "gw.local", true},
      {"gateway_host", "", false},
      {"gateway_port", "9000", true},
      {"gateway_port", "70000", false},
      {"room_secret", "s3cret", true},
      {"room_secret", "", false},
      {"audio_source", "audiotestsrc is-live=true", true},
      {"audio_source", "", true},  // empty: the default device
      {"audio_sink", "fakesink", true},
      {"ice_addresses", "127.0.0.2", true},
      {"ice_addresses", "10.0.0.1,192.168.1.2", true},
      {"ice_addresses", "", true},  // empty: every address
      {"ice_addresses", "10.0.0.1,", false},
      {"ice_addresses", "::1", false},
      {"ice_addresses", "10.0.0.300", false},
      {"ice_addresses", "host.example", false},
      {"log_level", "info", true},
      {"log_level", "none", true},
      {"log_level", "verbose", false},
      {"log_level", "", false},
      {"heartbeat_ms", "50", true},
      {"heartbeat_ms", "0", false},
      {"heartbeat_ms", "-1", false},
      {"heartbeat_ms", "2.5", false},
      {"meeting_end_delay_ms", "100", true},
      {"meeting_end_delay_ms", "abc", false},
      {"keepalive_first_ms", "5", true},
      {"keepalive_first_ms", "3000000000", false},  // beyond int
      {"keepalive_period_ms", "7", true},
      {"keepalive_period_ms", "", false},
      {"echo_cancellation", "off", true},
      {"noise_suppression", "off", true},
      {"gain_control", "off", true},
      {"gain_control", "on", true},
      {"gain_control", "0", false},
      {"noise_suppression", "OFF", false},
      {"audio_active_packets", "1", true},
      {"audio_active_packets", "10000", true},
      {"audio_active_packets", "0", false},
      {"audio_active_packets", "10001", false},
      {"audio_level_average", "1", true},
      {"audio_level_average", "127", true},
      {"audio_level_average", "0", false},
      {"audio_level_average", "128", false},
      {"bridge_prebuffer_packets", "0", true},
      {"bridge_prebuffer_packets", "50", true},
      {"bridge_prebuffer_packets", "51", false},
      {"bridge_prebuffer_packets", "-1", false},
      {"bridge_prebuffer_adapt", "off", true},
      {"bridge_prebuffer_adapt", "0", false},
      {"bridge_join_offer", "on", true},
      {"bridge_join_offer", "yes", false},
      {"bridge_leave_grace_ms", "0", true},
      {"bridge_leave_grace_ms", "-1", false},
      {"local_level_interval_ms", "10", true},
      {"local_level_interval_ms", "9", false},
      {"capture_device", "pulsesrc:a.monitor", true},
      {"playback_device", "", true},  // empty: the system default
      {"room_service_tls", "1", true},
      {"room_service_tls", "0", true},
      {"room_service_tls", "on", false},
      {"room_service_tls", "", false},
      {"room_service_ca", "/etc/parley/ca.pem", true},
      {"room_service_ca", "", true},  // empty: the system's store
      {"gateway_tls", "1", true},
      {"gateway_tls", "2", false},
      {"gateway_ca", "ca.pem", true},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // Each row starts from the defaults, so rows do not depend on their order. The reset comes
    // before the clear so that the count below belongs to this row's SetOption alone.
    ResetSettings();
    g_warnings.clear();
    const std::string before = Field(GetSettings(), c.name);
    EXPECT_EQ(SetOption(c.name, c.value), c.accepted);
    const std::string after = Field(GetSettings(), c.name);
    if (c.accepted) {
      EXPECT_TRUE(g_warnings.empty());
      // Field returns a number here, which cannot equal the word in the row;
      // LogLevelAppliesAtOnceAndResetRestoresIt checks the levels instead.
      if (std::string(c.name) != "log_level") {
        EXPECT_EQ(after, c.value);
      }
    } else {
      EXPECT_EQ(after, before);
      // Exactly one: a silent refusal fails here, and so does one reported twice.
      EXPECT_EQ(g_warnings.size(), 1u);
    }
  }
}

TEST_F(SettingsTest, UnknownNameIsRefusedWithoutShowingTheValue) {
  const Settings before = GetSettings();
  // The misspelling is the point: a slip in the name may come with a real secret as its value, so
  // the warning may show the name but not the value.
  EXPECT_FALSE(SetOption("room_secert", "hunter2"));
  EXPECT_FALSE(SetOption("", "x"));
  // ASSERT rather than EXPECT, because the lines below index into the list.
  ASSERT_EQ(g_warnings.size(), 2u);
  EXPECT_NE(g_warnings[0].find("room_secert"), std::string::npos);
  EXPECT_EQ(g_warnings[0].find("hunter2"), std::string::npos);
  const Settings after = GetSettings();
  EXPECT_EQ(after.room_secret, before.room_secret);
  EXPECT_EQ(after.room_service_host, before.room_service_host);
}

// The counterpart to an unknown name: for a known option such as gateway_port the rejected text is
// shown too.
TEST_F(SettingsTest, RefusalOfAnInvalidValueNamesTheOptionAndValue) {
  EXPECT_FALSE(SetOption("gateway_port", "port9"));
  ASSERT_EQ(g_warnings.size(), 1u);
  EXPECT_NE(g_warnings[0].find("gateway_port"), std::string::npos);
  EXPECT_NE(g_warnings[0].find("port9"), std::string::npos);
}

TEST_F(SettingsTest, LogLevelAppliesAtOnceAndResetRestoresIt) {
  const struct {
    const char* value;
    Severity level;
  } cases[] = {{"info", Severity::kInfo},
               {"warning", Severity::kWarning},
               {"error", Severity::kError},
               {"none", Severity::kNone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(SetOption("log_level", c.value));
    EXPECT_EQ(GetSettings().log_level, c.level);
    // The level lives in two places, the settings field and the logger's threshold; both must
    // follow from the one SetOption call.
    EXPECT_EQ(LogThreshold(), c.level);
  }
  // The last row left the level at kNone, so the check below passes only if the reset really moves
  // the threshold back.
  ResetSettings();
  EXPECT_EQ(LogThreshold(), Severity::kWarning);
}

TEST_F(SettingsTest, SecretValueNeverAppearsInALogLine) {
  // Lets info lines through as well, so that the search below also covers what is logged beneath
  // warning level.
  SetLogThreshold(Severity::kInfo);
  ASSERT_TRUE(SetOption("room_secret", "topsecretvalue"));
  // Refused while the real secret is already stored, so a warning that printed the current value
  // would be caught too.
  EXPECT_FALSE(SetOption("room_secret", ""));
  for (const std::string& line : g_warnings) {
    EXPECT_EQ(line.find("topsecretvalue"), std::string::npos) << line;
  }
  // The refused empty value must not have wiped the secret set before it.
  EXPECT_EQ(GetSettings().room_secret, "topsecretvalue");
}

}  // namespace
}  // namespace parley
