// The room link over TLS: the real parley-roomd serving a certificate made
// by the test, the library's RoomHandle verifying it. A visit over TLS, the
// wrong certificates the library refuses (with the cause in its log and no
// frame sent), and the mixed cases (a plain client at a TLS service, a TLS
// client at a plain one, a client that never completes the handshake),
// which must end cleanly and be counted by the service.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "room/room_handle.h"
#include "server/room_service.h"
#include "tests/fixtures/roomd_process.h"
#include "tests/fixtures/test_certificates.h"
#include "tests/server/http_client.h"

namespace parley {
namespace {

using std::chrono::milliseconds;
using testing::CertificateFiles;
using testing::EnterContent;
using testing::RoomdClient;
using testing::RoomdProcess;
using testing::RoomdProcessOptions;
using testing::TestCertificates;

constexpr milliseconds kDeadline(10000);
constexpr char kKey[] = "KEY-tls-1";

// The library's log lines, kept for the checks on its texts.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
};
LogLines g_log;

void KeepLog(int, const char*, int, const char* message) {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  g_log.lines.push_back(message);
}

std::string LibraryLog() {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  std::string all;
  for (const std::string& line : g_log.lines) all += line + "\n";
  return all;
}

// The connection callback's statuses, of whichever handle.
struct ConnLog {
  std::mutex mutex;
  std::vector<int> statuses;
};
ConnLog g_conn;

void RecordConn(int status) {
  std::lock_guard<std::mutex> lock(g_conn.mutex);
  g_conn.statuses.push_back(status);
}

std::vector<int> ConnStatuses() {
  std::lock_guard<std::mutex> lock(g_conn.mutex);
  return g_conn.statuses;
}

// The room contents one handle receives, waited for by result code.
class Inbox : public RoomHandleObserver {
 public:
  void OnRoomMessage(const Json::Value& content) override {
    std::lock_guard<std::mutex> lock(mutex_);
    contents_.push_back(content);
    changed_.notify_all();
  }
  // The first content with `result` not taken yet, within the deadline.
  std::optional<Json::Value> Take(int result) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Json::Value> found;
    changed_.wait_for(lock, kDeadline, [&] {
      for (auto it = contents_.begin(); it != contents_.end(); ++it) {
        if ((*it)["result"].asInt() == result) {
          found = *it;
          contents_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Json::Value> contents_;
};

// A metric of the service, read from its /metrics listener.
double Metric(int metrics_port, const std::string& name) {
  testing::HttpResponse response;
  if (!testing::HttpRequest(metrics_port, "GET", "/metrics", &response)) {
    return -1;
  }
  const std::string body = "\n" + response.body;
  const size_t at = body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(body.substr(at + name.size() + 2));
}

class RoomdTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.Create()) << certs_.error();
    SetLogSink(KeepLog);
    {
      std::lock_guard<std::mutex> lock(g_log.mutex);
      g_log.lines.clear();
    }
    std::lock_guard<std::mutex> lock(g_conn.mutex);
    g_conn.statuses.clear();
  }

  void TearDown() override {
    handles_.clear();
    SetLogSink(nullptr);
    if (roomd_.running()) {
      EXPECT_EQ(roomd_.Log().find(kKey), std::string::npos)
          << "a room key was logged";
      EXPECT_EQ(roomd_.Log().find("Sanitizer"), std::string::npos)
          << roomd_.Log();
    }
  }

  // parley-roomd serving `files` over TLS (none: plain TCP), with its
  // metrics listener.
  void StartRoomd(const CertificateFiles* files,
                  std::vector<std::string> extra = {}) {
    RoomdProcessOptions options;
    options.extra_args = {"--metrics", "127.0.0.1:0"};
    if (files != nullptr) {
      options.extra_args.insert(
          options.extra_args.end(),
          {"--tls-cert", files->cert, "--tls-key", files->key});
    }
    options.extra_args.insert(options.extra_args.end(), extra.begin(),
                              extra.end());
    ASSERT_TRUE(roomd_.Start(options)) << roomd_.error();
    ASSERT_TRUE(roomd_.WaitForLog("metrics listening on 127.0.0.1:"));
    std::smatch match;
    const std::string log = roomd_.Log();
    ASSERT_TRUE(std::regex_search(
        log, match, std::regex("metrics listening on 127\\.0\\.0\\.1:(\\d+)")));
    metrics_port_ = std::stoi(match[1]);
  }

  // A handle to the service, over TLS verified against `ca_file` when
  // `tls`, its contents going to `inbox`.
  RoomHandle* NewHandle(bool tls, const std::string& ca_file, Inbox* inbox) {
    RoomHandle::Config config;
    config.host = "127.0.0.1";
    config.port = roomd_.port();
    config.tls = tls;
    config.ca_file = ca_file;
    config.heartbeat = milliseconds(60000);
    handles_.push_back(std::make_unique<RoomHandle>(config));
    RoomHandle* handle = handles_.back().get();
    handle->callbacks().conn = RecordConn;
    handle->SetObserver(inbox);
    return handle;
  }

  double RoomdMetric(const std::string& name) {
    return Metric(metrics_port_, name);
  }

  // An inbox that lives as long as the handles: a handle's receive thread
  // may deliver to it until the handle is destroyed.
  Inbox& NewInbox() {
    inboxes_.push_back(std::make_unique<Inbox>());
    return *inboxes_.back();
  }

  TestCertificates certs_;
  RoomdProcess roomd_;
  int metrics_port_ = 0;
  std::vector<std::unique_ptr<Inbox>> inboxes_;
  // Declared after the inboxes, so destroyed (and stopped) before them.
  std::vector<std::unique_ptr<RoomHandle>> handles_;
};

TEST_F(RoomdTlsTest, RoomVisitOverTls) {
  StartRoomd(&certs_.server());
  EXPECT_TRUE(roomd_.WaitForLog("(TLS, 0 write threads)")) << roomd_.Log();
  Inbox& alice_inbox = NewInbox();
  Inbox& bob_inbox = NewInbox();
  RoomHandle* alice = NewHandle(true, certs_.ca_file(), &alice_inbox);
  RoomHandle* bob = NewHandle(true, certs_.ca_file(), &bob_inbox);
  ASSERT_EQ(alice->Start(), 0) << LibraryLog();
  ASSERT_EQ(bob->Start(), 0) << LibraryLog();

  ASSERT_EQ(alice->CreateRoom("alice", "over tls", kKey, false, true), 0);
  ASSERT_TRUE(alice_inbox.Take(roomd::kRoomCreated));
  ASSERT_EQ(alice->EnterCreatedRoom(), 0);
  std::optional<Json::Value> entered = alice_inbox.Take(roomd::kEntered);
  ASSERT_TRUE(entered);
  EXPECT_EQ((*entered)["data"]["room_admin"].asString(), "alice");
  const std::string room_id = alice->room_state().room_id;
  ASSERT_EQ(bob->EnterRoom("bob", room_id, kKey, false), 0);
  ASSERT_TRUE(bob_inbox.Take(roomd::kEntered));

  // An event each way: bob's silence reaches alice, alice's meeting start
  // reaches bob.
  ASSERT_EQ(bob->Silence(), 0);
  std::optional<Json::Value> silent = alice_inbox.Take(roomd::kSilentEvent);
  ASSERT_TRUE(silent);
  EXPECT_EQ((*silent)["data"]["uid"].asString(), "bob");
  ASSERT_EQ(alice->StartMeeting(), 0);
  EXPECT_TRUE(bob_inbox.Take(roomd::kMeetingStartedEvent));

  EXPECT_EQ(ConnStatuses(), (std::vector<int>{0, 0}));
  EXPECT_EQ(RoomdMetric("parley_roomd_tls_handshakes_failed_total"), 0);
}

// Each wrong certificate is refused by the library before any frame: the
// connection callback reports -1, the log names the cause and the option,
// and the service saw a failed handshake and no request.
TEST_F(RoomdTlsTest, WrongCertificatesAreRefusedWithTheirCause) {
  struct Case {
    const char* name;
    const CertificateFiles* served;
    std::string ca_file;  // the library's room_service_ca
    std::vector<std::string> log_texts;
  };
  const Case cases[] = {
      {"self-signed",
       &certs_.self_signed(),
       certs_.ca_file(),
       {"certificate verify failed: self-signed certificate",
        "set room_service_ca"}},
      {"another host's",
       &certs_.wrong_host(),
       certs_.ca_file(),
       {"certificate verify failed: IP address mismatch",
        "set room_service_host"}},
      {"expired",
       &certs_.expired(),
       certs_.ca_file(),
       {"certificate verify failed: certificate has expired"}},
      {"signed by a CA the system store lacks",
       &certs_.server(),
       "",
       {"certificate verify failed: unable to get local issuer certificate",
        "set room_service_ca"}},
      {"CA file missing",
       &certs_.server(),
       certs_.folder() + "/no-such-ca.pem",
       {"no-such-ca.pem\" could not be read", "check room_service_ca"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRoomd(c.served);
    Inbox& inbox = NewInbox();
    RoomHandle* handle = NewHandle(true, c.ca_file, &inbox);
    EXPECT_EQ(handle->Start(), -1);
    EXPECT_EQ(ConnStatuses(), std::vector<int>{-1});
    EXPECT_FALSE(handle->connected());
    const std::string log = LibraryLog();
    EXPECT_NE(log.find("TLS with the room service at 127.0.0.1:" +
                       std::to_string(roomd_.port()) + " failed"),
              std::string::npos)
        << log;
    for (const std::string& text : c.log_texts) {
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
    // A request now is not sent either: the link stays down.
    EXPECT_EQ(handle->CreateRoom("alice", "theme", kKey, false, true), -1);
    EXPECT_TRUE(roomd_.WaitForLog("tls handshake failed")) << roomd_.Log();
    EXPECT_EQ(RoomdMetric("parley_roomd_requests_total{code=\"2100\"}"), 0);
    EXPECT_EQ(roomd_.CountInLog("frame dropped"), 0u) << roomd_.Log();
    handles_.clear();
    roomd_.Stop();
    std::lock_guard<std::mutex> lock(g_conn.mutex);
    g_conn.statuses.clear();
    std::lock_guard<std::mutex> log_lock(g_log.mutex);
    g_log.lines.clear();
  }
}

TEST_F(RoomdTlsTest, PlainClientAtTlsServiceIsClosedAndCounted) {
  StartRoomd(&certs_.server());
  RoomdClient plain;
  ASSERT_TRUE(plain.Connect(roomd_.port()));
  plain.Send(roomd::kEnterRoom, EnterContent("123456", kKey, "mallory"));
  EXPECT_TRUE(plain.WaitForClose());
  EXPECT_TRUE(roomd_.WaitForLog("tls handshake failed")) << roomd_.Log();
  EXPECT_EQ(RoomdMetric("parley_roomd_tls_handshakes_failed_total"), 1);
  EXPECT_EQ(RoomdMetric("parley_roomd_requests_total{code=\"2101\"}"), 0);
  EXPECT_EQ(RoomdMetric(
                "parley_roomd_connections_closed_total{reason=\"tls_handshake_"
                "failed\"}"),
            1);

  // The service still serves TLS clients.
  Inbox& inbox = NewInbox();
  RoomHandle* handle = NewHandle(true, certs_.ca_file(), &inbox);
  ASSERT_EQ(handle->Start(), 0) << LibraryLog();
  ASSERT_EQ(handle->CreateRoom("alice", "theme", kKey, false, true), 0);
  EXPECT_TRUE(inbox.Take(roomd::kRoomCreated));
}

TEST_F(RoomdTlsTest, SilentClientIsClosedAtTheFrameTimeout) {
  StartRoomd(&certs_.server(), {"--frame-timeout", "0.3"});
  RoomdClient silent;
  ASSERT_TRUE(silent.Connect(roomd_.port()));
  EXPECT_TRUE(silent.WaitForClose());
  EXPECT_TRUE(roomd_.WaitForLog("tls handshake failed: not completed in time"))
      << roomd_.Log();
  EXPECT_EQ(RoomdMetric("parley_roomd_tls_handshakes_failed_total"), 1);
}

TEST_F(RoomdTlsTest, TlsClientAtPlainServiceFailsCleanly) {
  StartRoomd(nullptr);
  Inbox& inbox = NewInbox();
  RoomHandle* handle = NewHandle(true, certs_.ca_file(), &inbox);
  EXPECT_EQ(handle->Start(), -1);
  EXPECT_EQ(ConnStatuses(), std::vector<int>{-1});
  const std::string log = LibraryLog();
  EXPECT_NE(log.find("is the service serving TLS on this port?"),
            std::string::npos)
      << log;
  EXPECT_EQ(RoomdMetric("parley_roomd_requests_total{code=\"2100\"}"), 0);
  // The plain service goes on serving plain clients.
  RoomdClient plain;
  ASSERT_TRUE(plain.Connect(roomd_.port()));
  EXPECT_TRUE(plain.NothingPending());
}

}  // namespace
}  // namespace parley
