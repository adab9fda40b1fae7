// wss:// to the real Janus: its WebSocket transport serving a certificate
// made by the test, the gateway transport verifying it. A bridge join over
// wss (session, audiobridge handle, room, join), and the certificates and
// mismatches the transport refuses with their cause in the log.
#include <gtest/gtest.h>
#include <json/json.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "janus/peer_connection_client.h"
#include "platform/log.h"
#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/test_certificates.h"
#include "tests/janus/janus_test_support.h"

namespace parley {
namespace {

using std::chrono::milliseconds;
using testing::CertificateFiles;
using testing::JanusOptions;
using testing::JanusProcess;
using testing::LogCapture;
using testing::TestCertificates;

// Connects the gateway client to a Janus started with a chosen certificate and checks what the
// handshake leads to. The client reports to Recorder, which counts opens and failures and stores
// parsed messages under one mutex, while the test blocks on its condition variable until the
// awaited event arrives. The join test sends one request at a time, because later requests need an
// id or the room from an earlier reply. The refusal test starts a gateway, connects and stops it
// for each row, with a new log capture, recorder and client.
constexpr milliseconds kDeadline{10000};

// Opens, failures and the gateway's messages (parsed), waited for.
class Recorder : public PeerConnectionWsClientObserver {
 public:
  void OnSignedIn() override {}
  void OnDisconnected() override {}
  void OnPeerConnected() override {}
  void OnKeepaliveTimer() override {}
  void OnGatewayOpen() override {
    Update([this] { ++opens_; });
  }
  void OnGatewayConnectFailed() override {
    Update([this] { ++fails_; });
  }
  void OnGatewayMessage(const std::string& text) override {
    Json::Value message;
    std::istringstream in(text);
    std::string errors;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &message,
                               &errors)) {
      // Text that is not JSON is dropped without waking the waiter, so a test that expects it as a
      // reply runs into the deadline.
      return;
    }
    Update([&] { messages_.push_back(message); });
  }

  bool WaitForOpen() {
    // Either outcome ends the wait, so a refused connect fails the test at once instead of after
    // ten seconds. The count must then be exactly one.
    return Wait([this] { return opens_ > 0 || fails_ > 0; }) && opens_ == 1;
  }
  bool WaitForFailure() {
    return Wait([this] { return fails_ > 0 || opens_ > 0; }) && fails_ == 1;
  }
  // The first message that `match` accepts, within the deadline.
  std::optional<Json::Value> Next(
      const std::function<bool(const Json::Value&)>& match) {
    std::optional<Json::Value> found;
    // Messages are never removed, so each call searches from the oldest one and also finds a reply
    // that came before the call. Transaction names must therefore differ within a test. `match`
    // runs with mutex_ held and must not call back into the recorder. On timeout the result stays
    // empty.
    Wait([&] {
      for (const Json::Value& m : messages_) {
        if (match(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int opens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
  }

 private:
  void Update(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    changed_.notify_all();
  }
  bool Wait(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so an event that has already happened is not
    // missed. The deadline applies to each wait, not to the whole test.
    return changed_.wait_for(lock, kDeadline, done);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int opens_ = 0;                      // guarded by mutex_
  int fails_ = 0;                      // guarded by mutex_
  std::vector<Json::Value> messages_;  // guarded by mutex_
};

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  // An empty indentation makes JsonCpp write the value on a single line.
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

class JanusWssTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs_.Create()) << certs_.error(); }

  void StartJanus(const CertificateFiles& files) {
    JanusOptions options;
    options.tls_cert = files.cert;
    options.tls_key = files.key;
    ASSERT_TRUE(janus_.Start(options)) << janus_.error();
    // rfind with position 0 can match only at the start, so this is a prefix test. The host is an
    // IP address, which is what the certificate has to name.
    ASSERT_EQ(janus_.url().rfind("wss://127.0.0.1:", 0), 0u) << janus_.url();
  }

  // Members are destroyed in reverse order, so the gateway goes before the certificates whose
  // paths it was given.
  TestCertificates certs_;
  JanusProcess janus_;
};

TEST_F(JanusWssTest, BridgeJoinOverWss) {
  StartJanus(certs_.server());
  LogCapture log(Severity::kInfo);
  // Declared before the client, so it is destroyed after it and the observer pointer stays valid
  // for the client's whole life.
  Recorder recorder;
  PeerConnectionWsClient client;
  client.set_observer(&recorder);
  client.set_tls_ca_file(certs_.ca_file());
  client.Connect(janus_.url());
  ASSERT_TRUE(recorder.WaitForOpen());
  EXPECT_TRUE(LogCapture::AnyContains(
      "Client established a remote connection over SSL"));

  // Janus may answer a plugin message with an "ack" and send the real result later under the same
  // transaction. Skipping the ack makes the wait for "join" end at the "joined" event. The name is
  // captured by value because the returned predicate outlives the parameter.
  auto reply_to = [](const std::string& transaction) {
    return [transaction](const Json::Value& m) {
      return m["transaction"].asString() == transaction &&
             m["janus"].asString() != "ack";
    };
  };
  Json::Value create;
  create["janus"] = "create";
  create["transaction"] = "session";
  client.Send(Text(create));
  std::optional<Json::Value> session = recorder.Next(reply_to("session"));
  ASSERT_TRUE(session);
  ASSERT_EQ((*session)["janus"].asString(), "success") << Text(*session);
  // Janus ids can exceed 32 bits, so they are read and sent back as 64-bit values.
  const Json::UInt64 session_id = (*session)["data"]["id"].asUInt64();

  Json::Value attach;
  attach["janus"] = "attach";
  attach["session_id"] = session_id;
  attach["plugin"] = "janus.plugin.audiobridge";
  attach["transaction"] = "attach";
  client.Send(Text(attach));
  std::optional<Json::Value> handle = recorder.Next(reply_to("attach"));
  ASSERT_TRUE(handle);
  ASSERT_EQ((*handle)["janus"].asString(), "success") << Text(*handle);
  const Json::UInt64 handle_id = (*handle)["data"]["id"].asUInt64();

  // Sends one plugin message and blocks until its reply or the deadline. An empty result means
  // that no reply came, which the callers assert on before reading it.
  auto request = [&](const std::string& transaction, Json::Value body) {
    Json::Value message;
    message["janus"] = "message";
    message["session_id"] = session_id;
    message["handle_id"] = handle_id;
    message["transaction"] = transaction;
    message["body"] = std::move(body);
    client.Send(Text(message));
    return recorder.Next(reply_to(transaction));
  };
  Json::Value room;
  room["request"] = "create";
  room["room"] = "tls-room";
  std::optional<Json::Value> created = request("room", room);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["plugindata"]["data"]["audiobridge"].asString(),
            "created")
      << Text(*created);
  Json::Value join;
  join["request"] = "join";
  join["room"] = "tls-room";
  join["display"] = "alice";
  std::optional<Json::Value> joined = request("join", join);
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["plugindata"]["data"]["audiobridge"].asString(), "joined")
      << Text(*joined);
  EXPECT_EQ((*joined)["plugindata"]["data"]["room"].asString(), "tls-room");
  client.Close();
}

// Each refusal ends in one failed connect and a log line with its cause;
// nothing opens.
TEST_F(JanusWssTest, RefusedCertificatesAndPlainClients) {
  struct Case {
    const char* name;
    // Points into certs_, which outlives the table.
    const CertificateFiles* served;
    std::string ca_file;
    bool plain_url;  // ws:// to the wss port
    std::string log_text;
  };
  const Case cases[] = {
      {"self-signed", &certs_.self_signed(), certs_.ca_file(), false,
       "certificate verify failed: self-signed certificate; set gateway_ca"},
      {"another host's", &certs_.wrong_host(), certs_.ca_file(), false,
       "certificate verify failed: IP address mismatch; the certificate does "
       "not name this host: set gateway_host"},
      {"CA the system store lacks", &certs_.server(), "", false,
       "certificate verify failed: unable to get local issuer certificate"},
      {"ws:// to the wss port", &certs_.server(), certs_.ca_file(), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartJanus(*c.served);
    // Starting a capture clears the shared list of lines, so a row cannot pass on a message logged
    // by the row before it.
    LogCapture log(Severity::kInfo);
    Recorder recorder;
    {
      PeerConnectionWsClient client;
      client.set_observer(&recorder);
      client.set_tls_ca_file(c.ca_file);
      std::string url = janus_.url();
      if (c.plain_url) url.replace(0, 3, "ws");
      client.Connect(url);
      EXPECT_TRUE(recorder.WaitForFailure());
      EXPECT_EQ(recorder.opens(), 0);
      // The row without a log text checks just the failed connect. For the others the log is read
      // once, without waiting, so the client has to log the cause before it reports the failure.
      if (!c.log_text.empty()) {
        EXPECT_TRUE(LogCapture::AnyContains(
            "TLS with the gateway at "
            "127.0.0.1:" +
            std::to_string(janus_.port()) + " failed: " + c.log_text));
        // HasFailure covers the whole test, so after one failed row the later rows with a log text
        // print their lines too.
        if (::testing::Test::HasFailure()) {
          for (const std::string& line : LogCapture::Lines()) {
            ADD_FAILURE() << line;
          }
        }
      }
    }
    // The next row starts the same JanusProcess object with another certificate, so this one has
    // to end first. The checks above are EXPECTs, which lets a failed row still get here.
    janus_.Stop();
  }
}

}  // namespace
}  // namespace parley
