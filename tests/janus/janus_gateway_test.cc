// Room visits against the real Janus audiobridge and the real parley-roomd,
// through the C interface: this process is one library instance (its host
// callbacks recorded), parley-cli processes are the others. Runs inside its
// own network namespace (scripts/netns-run), where ICE uses 127.0.0.2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/parley.h"
#include "tests/api/cli_process.h"
#include "tests/api/host_recorder.h"
#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/roomd_process.h"
#include "tests/fixtures/test_certificates.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kIceAddress[] = "127.0.0.2";
// The gateway forgets a session after this long without a request; every
// participant keeps its session with a keepalive well inside it.
constexpr int kSessionTimeoutS = 4;
constexpr char kKeepaliveFirstMs[] = "500";
constexpr char kKeepalivePeriodMs[] = "1000";

// Log lines of this process's library instance.
class LibraryLog {
 public:
  static void Install() {
    Clear();
    SetLogCallback([](int severity, const char*, int, const char* message) {
      std::lock_guard<std::mutex> lock(Mutex());
      Lines().push_back(std::to_string(severity) + " " + message);
    });
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }
  static bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(Mutex());
    for (const std::string& line : Lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  static std::string Dump() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::string out;
    for (const std::string& line : Lines()) out += line + "\n";
    return out;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
};

EnterRoomResult AsEnterRoomResult(const HostEvent& event) {
  EnterRoomResult result;
  std::memset(&result, 0, sizeof(result));
  if (event.bytes.size() == sizeof(result)) {
    std::memcpy(&result, event.bytes.data(), sizeof(result));
  }
  return result;
}

// One Janus and one parley-roomd for the suite.
class JanusGatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    janus_ = new JanusProcess();
    JanusOptions options;
    options.ice_address = kIceAddress;
    options.session_timeout_s = kSessionTimeoutS;
    if (!janus_->Start(options)) {
      ADD_FAILURE() << "Janus did not start: " << janus_->error();
    }
    roomd_ = new RoomdProcess();
    if (!roomd_->Start()) {
      ADD_FAILURE() << "parley-roomd did not start: " << roomd_->error();
    }
  }
  static void TearDownTestSuite() {
    delete janus_;
    janus_ = nullptr;
    delete roomd_;
    roomd_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(janus_ != nullptr && janus_->running());
    ASSERT_TRUE(roomd_ != nullptr && roomd_->running());
    ResetEvents();
    RegisterAllCallbacks();
    LibraryLog::Install();
  }
  void TearDown() override {
    Close();
    ClearAllCallbacks();
    SetLogCallback(nullptr);
    if (HasFailure()) {
      std::fprintf(stderr, "library log:\n%s\njanus log:\n%s\n",
                   LibraryLog::Dump().c_str(), janus_->ReadLog().c_str());
    }
  }

  // Starts this process's instance, with `secret` as the room secret.
  void StartLocal(const std::string& secret, const char* keepalive_first_ms) {
    SetOption("room_service_host", "127.0.0.1");
    SetOption("room_service_port", std::to_string(roomd_->port()).c_str());
    SetOption("gateway_host", "127.0.0.1");
    SetOption("gateway_port", std::to_string(janus_->port()).c_str());
    SetOption("room_secret", secret.c_str());
    SetOption("audio_source", "audiotestsrc is-live=true wave=silence");
    SetOption("audio_sink", "fakesink");
    SetOption("ice_addresses", kIceAddress);
    SetOption("keepalive_first_ms", keepalive_first_ms);
    SetOption("keepalive_period_ms", kKeepalivePeriodMs);
    SetOption("log_level", "info");
    Start(nullptr);
    ASSERT_TRUE(WaitForEvents("ConnCallback"));
    ASSERT_EQ(EventsNamed("ConnCallback")[0].status, 0);
  }

  // A parley-cli participant with `secret` as its room secret.
  void StartCli(CliProcess* cli, const std::string& secret,
                const char* keepalive_first_ms = kKeepaliveFirstMs) {
    ASSERT_TRUE(cli->Start({
        "--room-service",
        "127.0.0.1:" + std::to_string(roomd_->port()),
        "--gateway",
        "127.0.0.1:" + std::to_string(janus_->port()),
        "--audio-source",
        "audiotestsrc is-live=true wave=silence",
        "--audio-sink",
        "fakesink",
        "--option",
        std::string("ice_addresses=") + kIceAddress,
        "--option",
        "room_secret=" + secret,
        "--option",
        std::string("keepalive_first_ms=") + keepalive_first_ms,
        "--option",
        std::string("keepalive_period_ms=") + kKeepalivePeriodMs,
    }));
    ASSERT_TRUE(cli->WaitForLine("ConnCallback status=0"));
  }

  // Creates a room from this process as `uid`; returns its id.
  std::string CreateLocalRoom(const std::string& uid, const std::string& key) {
    RoomSettings settings;
    std::memset(&settings, 0, sizeof(settings));
    std::strcpy(settings.room_theme, "Weekly");
    std::strcpy(settings.room_key, key.c_str());
    settings.allow_join_in_meeting = 1;
    CreateRoom(uid.c_str(), 0, &settings);
    if (!WaitForEvents("CreateRoomCallback", 1, seconds(15))) {
      ADD_FAILURE() << "no CreateRoomCallback";
      return "";
    }
    return EventsNamed("CreateRoomCallback")[0].text();
  }

  static JanusProcess* janus_;
  static RoomdProcess* roomd_;
};

JanusProcess* JanusGatewayTest::janus_ = nullptr;
RoomdProcess* JanusGatewayTest::roomd_ = nullptr;

bool IsSixDigits(const std::string& text) {
  return text.size() == 6 &&
         std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string QuotedRoomId(const std::string& line) {
  const std::string mark = "room_id=\"";
  const size_t start = line.find(mark);
  if (start == std::string::npos) return "";
  const size_t begin = start + mark.size();
  const size_t end = line.find('"', begin);
  return end == std::string::npos ? "" : line.substr(begin, end - begin);
}

// Create, enter, the second member seen, kick through bridge and room
// service, and leave.
TEST_F(JanusGatewayTest, CreateEnterKickAndLeave) {
  StartLocal("brg7391", kKeepaliveFirstMs);
  const std::string room = CreateLocalRoom("alice", "k1");
  ASSERT_TRUE(IsSixDigits(room)) << room;
  ASSERT_TRUE(WaitForEvents("EnterRoomCallback", 1, seconds(15)));
  EnterRoomResult entered =
      AsEnterRoomResult(EventsNamed("EnterRoomCallback")[0]);
  EXPECT_EQ(entered.result, 0);
  EXPECT_STREQ(entered.room_theme, "Weekly");
  EXPECT_STREQ(entered.room_admin, "alice");
  EXPECT_EQ(entered.allow_join_in_meeting, 1);
  EXPECT_EQ(entered.is_meeting, 0);
  EXPECT_EQ(entered.nums_of_participants, 1);
  EXPECT_NE(std::string(entered.participants).find("alice"), std::string::npos)
      << entered.participants;

  CliProcess bob;
  StartCli(&bob, "brg7391");
  ASSERT_TRUE(bob.Send("enter bob " + room + " k1"));
  std::optional<std::string> bob_entered =
      bob.WaitForLine("EnterRoomCallback", 0, seconds(15));
  ASSERT_TRUE(bob_entered) << "bob did not enter";
  EXPECT_NE(bob_entered->find("result=0 "), std::string::npos) << *bob_entered;
  EXPECT_NE(bob_entered->find("room_admin=\"alice\""), std::string::npos);
  // The bridge tells alice that bob joined.
  ASSERT_TRUE(WaitForEvents("EnterEventCallback", 1, seconds(15)));
  EXPECT_EQ(EventsNamed("EnterEventCallback")[0].text(), "bob");

  // The kick goes to the bridge first, then to the room service, which
  // ends bob's visit.
  KickOne("bob");
  ASSERT_TRUE(bob.WaitForLine("KickEventCallback uid=\"bob\"", 0, seconds(15)));
  ASSERT_TRUE(WaitForEvents("KickOneCallback", 1, seconds(15)));
  // The service writes its log line after it has sent the events.
  EXPECT_TRUE(roomd_->WaitForLog("uid bob kicked from room " + room));
  EXPECT_EQ(roomd_->CountInLog("uid bob kicked from room " + room), 1u);
  EXPECT_EQ(bob.Finish(), 0);

  LeaveRoom();
  ASSERT_TRUE(WaitForEvents("LeaveRoomCallback", 1, seconds(15)));
  EXPECT_FALSE(LibraryLog::Contains("The audio bridge refused"))
      << LibraryLog::Dump();
}

// A member that entered only on the room service (never joined the
// bridge): the bridge answers the kick "no such user", and the kick still
// reaches the room service, which removes the member.
TEST_F(JanusGatewayTest, KickRemovesAMemberThatIsNotOnTheBridge) {
  StartLocal("brg7391", kKeepaliveFirstMs);
  const std::string room = CreateLocalRoom("judy", "k6");
  ASSERT_TRUE(WaitForEvents("EnterRoomCallback", 1, seconds(15)));
  RoomdClient ivan;
  ASSERT_TRUE(ivan.Connect(roomd_->port()));
  ivan.Send(2101, EnterContent(room, "k6", "ivan"));
  ASSERT_EQ(ivan.NextResult(), 2202);

  KickOne("ivan");
  ASSERT_TRUE(WaitForEvents("KickOneCallback", 1, seconds(15)))
      << LibraryLog::Dump();
  EXPECT_TRUE(roomd_->WaitForLog("uid ivan kicked from room " + room));
  std::optional<Json::Value> kicked = ivan.Next();
  ASSERT_TRUE(kicked);
  EXPECT_EQ((*kicked)["result"].asInt(), 2215);
  EXPECT_TRUE(LibraryLog::Contains("The audio bridge has no participant ivan"));
  EXPECT_FALSE(LibraryLog::Contains("The audio bridge refused"))
      << LibraryLog::Dump();
}

TEST_F(JanusGatewayTest, DestroyRoomEndsEveryVisit) {
  StartLocal("brg7391", kKeepaliveFirstMs);
  const std::string room = CreateLocalRoom("carol", "k2");
  ASSERT_TRUE(WaitForEvents("EnterRoomCallback", 1, seconds(15)));
  CliProcess dave;
  StartCli(&dave, "brg7391");
  ASSERT_TRUE(dave.Send("enter dave " + room + " k2"));
  ASSERT_TRUE(dave.WaitForLine("EnterRoomCallback result=0", 0, seconds(15)));

  DestroyRoom();
  ASSERT_TRUE(dave.WaitForLine("RoomDestroyedEventCallback", 0, seconds(15)));
  ASSERT_TRUE(WaitForEvents("RoomDestroyedEventCallback", 1, seconds(15)));
  EXPECT_EQ(dave.Finish(), 0);
}

// With keepalives the session outlives the gateway's session timeout; the
// same wait without them loses the session, so no room can be had.
TEST_F(JanusGatewayTest, KeepaliveHoldsTheSessionPastTheTimeout) {
  StartLocal("brg7391", kKeepaliveFirstMs);
  CliProcess quiet;
  StartCli(&quiet, "brg7391", /*keepalive_first_ms=*/"600000");
  std::this_thread::sleep_for(seconds(3 * kSessionTimeoutS));

  const std::string room = CreateLocalRoom("erin", "k3");
  EXPECT_TRUE(IsSixDigits(room)) << room;
  EXPECT_TRUE(WaitForEvents("EnterRoomCallback", 1, seconds(15)));

  ASSERT_TRUE(quiet.Send("create frank Quiet k4"));
  ASSERT_TRUE(quiet.Send("wait CreateRoomCallback 5"));
  EXPECT_TRUE(quiet.WaitForLine("timeout CreateRoomCallback", 0, seconds(15)));
  EXPECT_EQ(quiet.CountLines("CreateRoomCallback"), 0u);
}

// The administrator role handed to a member whose room secret differs from
// the one the room was created with: the bridge refuses its kick, the
// refusal is logged as an error, and the room service is not asked.
TEST_F(JanusGatewayTest, KickWithAnotherSecretIsRefusedByTheBridge) {
  CliProcess grace;
  StartCli(&grace, "brg7391");
  ASSERT_TRUE(grace.Send("create grace Weekly k5"));
  std::optional<std::string> created =
      grace.WaitForLine("CreateRoomCallback", 0, seconds(15));
  ASSERT_TRUE(created);
  const std::string room = QuotedRoomId(*created);
  ASSERT_FALSE(room.empty()) << *created;
  ASSERT_TRUE(grace.WaitForLine("EnterRoomCallback result=0", 0, seconds(15)));

  StartLocal("other99", kKeepaliveFirstMs);
  EnterRoom("heidi", room.c_str(), "k5", false);
  ASSERT_TRUE(WaitForEvents("EnterRoomCallback", 1, seconds(15)));
  ASSERT_EQ(AsEnterRoomResult(EventsNamed("EnterRoomCallback")[0]).result, 0);

  ASSERT_TRUE(grace.Send("admin heidi"));
  ASSERT_TRUE(WaitForEvents("NewAdminEventCallback", 1, seconds(15)));
  EXPECT_EQ(EventsNamed("NewAdminEventCallback")[0].text(), "heidi");

  KickOne("grace");
  ASSERT_TRUE([] {
    for (int i = 0; i < 1500; ++i) {
      if (LibraryLog::Contains("2 The audio bridge refused \"kick\": error "))
        return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }()) << LibraryLog::Dump();
  // Nothing reached the room service: grace is still in the room and the
  // kick is never confirmed.
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(roomd_->CountInLog("uid grace kicked from room " + room), 0u);
  EXPECT_EQ(grace.CountLines("KickEventCallback"), 0u);
  EXPECT_TRUE(EventsNamed("KickOneCallback").empty());
  EXPECT_TRUE(EventsNamed("KickEventCallback").empty());
  EXPECT_EQ(grace.Finish(), 0);
}

// Both links over TLS: parley-roomd with --tls-cert, Janus serving wss://,
// certificates from a CA made by the suite that both this process and a
// parley-cli participant (given the options on its command line) verify.
class JanusGatewayTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCertificates();
    if (!certs_->Create()) {
      ADD_FAILURE() << "no certificates: " << certs_->error();
      return;
    }
    janus_ = new JanusProcess();
    JanusOptions options;
    options.ice_address = kIceAddress;
    options.session_timeout_s = kSessionTimeoutS;
    options.tls_cert = certs_->server().cert;
    options.tls_key = certs_->server().key;
    if (!janus_->Start(options)) {
      ADD_FAILURE() << "Janus did not start: " << janus_->error();
    }
    roomd_ = new RoomdProcess();
    RoomdProcessOptions roomd_options;
    roomd_options.extra_args = {"--tls-cert", certs_->server().cert,
                                "--tls-key", certs_->server().key};
    if (!roomd_->Start(roomd_options)) {
      ADD_FAILURE() << "parley-roomd did not start: " << roomd_->error();
    }
  }
  static void TearDownTestSuite() {
    delete janus_;
    janus_ = nullptr;
    delete roomd_;
    roomd_ = nullptr;
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(janus_ != nullptr && janus_->running());
    ASSERT_TRUE(roomd_ != nullptr && roomd_->running());
    ResetEvents();
    RegisterAllCallbacks();
    LibraryLog::Install();
  }
  void TearDown() override {
    Close();
    ClearAllCallbacks();
    SetLogCallback(nullptr);
    // The other suites of this process run with plain links.
    SetOption("room_service_tls", "0");
    SetOption("gateway_tls", "0");
    SetOption("room_service_ca", "");
    SetOption("gateway_ca", "");
    if (HasFailure()) {
      std::fprintf(stderr, "library log:\n%s\njanus log:\n%s\n",
                   LibraryLog::Dump().c_str(), janus_->ReadLog().c_str());
    }
  }

  // The options of both links for this suite, as NAME=VALUE.
  static std::vector<std::string> TlsOptions() {
    return {"room_service_tls=1", "room_service_ca=" + certs_->ca_file(),
            "gateway_tls=1", "gateway_ca=" + certs_->ca_file()};
  }

  static TestCertificates* certs_;
  static JanusProcess* janus_;
  static RoomdProcess* roomd_;
};

TestCertificates* JanusGatewayTlsTest::certs_ = nullptr;
JanusProcess* JanusGatewayTlsTest::janus_ = nullptr;
RoomdProcess* JanusGatewayTlsTest::roomd_ = nullptr;

// Create and enter over TLS, a parley-cli member joins over TLS, and the
// bridge's notice of it reaches this process over wss.
TEST_F(JanusGatewayTlsTest, RoomVisitWithBothLinksOverTls) {
  SetOption("room_service_host", "127.0.0.1");
  SetOption("room_service_port", std::to_string(roomd_->port()).c_str());
  SetOption("gateway_host", "127.0.0.1");
  SetOption("gateway_port", std::to_string(janus_->port()).c_str());
  SetOption("room_secret", "brg7391");
  SetOption("audio_source", "audiotestsrc is-live=true wave=silence");
  SetOption("audio_sink", "fakesink");
  SetOption("ice_addresses", kIceAddress);
  SetOption("keepalive_first_ms", kKeepaliveFirstMs);
  SetOption("keepalive_period_ms", kKeepalivePeriodMs);
  SetOption("log_level", "info");
  for (const std::string& option : TlsOptions()) {
    const size_t eq = option.find('=');
    SetOption(option.substr(0, eq).c_str(), option.substr(eq + 1).c_str());
  }
  Start(nullptr);
  ASSERT_TRUE(WaitForEvents("ConnCallback"));
  ASSERT_EQ(EventsNamed("ConnCallback")[0].status, 0);

  RoomSettings settings;
  std::memset(&settings, 0, sizeof(settings));
  std::strcpy(settings.room_theme, "Secure");
  std::strcpy(settings.room_key, "k9");
  settings.allow_join_in_meeting = 1;
  CreateRoom("alice", 0, &settings);
  ASSERT_TRUE(WaitForEvents("CreateRoomCallback", 1, seconds(15)));
  const std::string room = EventsNamed("CreateRoomCallback")[0].text();
  ASSERT_TRUE(WaitForEvents("EnterRoomCallback", 1, seconds(15)));
  EXPECT_EQ(AsEnterRoomResult(EventsNamed("EnterRoomCallback")[0]).result, 0);
  EXPECT_TRUE(
      LibraryLog::Contains("Client established a remote connection over SSL"))
      << LibraryLog::Dump();

  CliProcess bob;
  std::vector<std::string> args = {
      "--room-service",
      "127.0.0.1:" + std::to_string(roomd_->port()),
      "--gateway",
      "127.0.0.1:" + std::to_string(janus_->port()),
      "--audio-source",
      "audiotestsrc is-live=true wave=silence",
      "--audio-sink",
      "fakesink",
      "--option",
      std::string("ice_addresses=") + kIceAddress,
      "--option",
      std::string("keepalive_first_ms=") + kKeepaliveFirstMs,
      "--option",
      std::string("keepalive_period_ms=") + kKeepalivePeriodMs,
  };
  for (const std::string& option : TlsOptions()) {
    args.push_back("--option");
    args.push_back(option);
  }
  ASSERT_TRUE(bob.Start(args));
  ASSERT_TRUE(bob.WaitForLine("ConnCallback status=0"));
  ASSERT_TRUE(bob.Send("enter bob " + room + " k9"));
  std::optional<std::string> bob_entered =
      bob.WaitForLine("EnterRoomCallback", 0, seconds(15));
  ASSERT_TRUE(bob_entered) << "bob did not enter";
  EXPECT_NE(bob_entered->find("result=0 "), std::string::npos) << *bob_entered;
  ASSERT_TRUE(WaitForEvents("EnterEventCallback", 1, seconds(15)));
  EXPECT_EQ(EventsNamed("EnterEventCallback")[0].text(), "bob");
  ASSERT_TRUE(bob.Send("leave"));
  ASSERT_TRUE(WaitForEvents("LeaveEventCallback", 1, seconds(15)));
  EXPECT_EQ(bob.Finish(), 0);
  EXPECT_EQ(roomd_->CountInLog("tls handshake failed"), 0u) << roomd_->Log();
}

}  // namespace
}  // namespace testing
}  // namespace parley
