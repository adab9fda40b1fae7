// The Conductor's media operations with a real engine and a recording
// gateway link: what "joined" sends, the trickle traffic, answers that
// cannot be applied, PEER_CONNECTION_CLOSED and a second "joined". The
// local audio switch is checked in the audio itself (parley_audio_test).
// Runs in its own network namespace (host candidates on 127.0.0.2).
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "conductor/conductor.h"
#include "media/peer_connection.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "room/room_handle.h"
#include "tests/media/media_participant.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::seconds;

// Records every text the Conductor sends to the gateway.
class RecordingLink : public GatewayLink {
 public:
  void SetObserver(PeerConnectionWsClientObserver*) override {}
  void Connect(const std::string&) override {}
  void Close() override {}
  void Send(const std::string& text) override {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(
        reader->parse(text.data(), text.data() + text.size(), &value, nullptr))
        << text;
    std::lock_guard<std::mutex> lock(mutex_);
    raw_.push_back(text);
    sent_.push_back(value);
    changed_.notify_all();
  }
  std::vector<Json::Value> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::string> Raw() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
    raw_.clear();
  }
  template <class Pred>
  bool Wait(Pred pred, std::chrono::milliseconds timeout = seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(sent_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> sent_;
  std::vector<std::string> raw_;
};

// The message pump on a task thread: service callbacks reach the
// Conductor's OnServiceThreadCallback there.
class TaskPump : public MainWindow {
 public:
  explicit TaskPump(TaskThread* thread) : thread_(thread) {}
  void SetCallback(MainWndCallback* callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
  }
  void PostToServiceThread(int msg_id, void* data) override {
    thread_->Post([this, msg_id, data] {
      MainWndCallback* callback;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = callback_;
      }
      if (callback) {
        callback->OnServiceThreadCallback(msg_id, data);
      } else {
        ReleaseServiceMessage(msg_id, data);
      }
    });
  }

 private:
  TaskThread* thread_;
  std::mutex mutex_;
  MainWndCallback* callback_ = nullptr;
};

struct Logs {
  static Logs& Get() {
    static Logs l;
    return l;
  }
  static void Sink(int severity, const char*, int, const char* message) {
    std::lock_guard<std::mutex> lock(Get().mutex);
    Get().lines.push_back(std::to_string(severity) + " " + message);
    Get().changed.notify_all();
  }
  bool WaitFor(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, seconds(10), [&] {
      for (auto& l : lines) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

bool IsConfigure(const Json::Value& m) {
  return m["janus"] == "message" && m["body"]["request"] == "configure";
}
int Count(const std::vector<Json::Value>& sent,
          bool (*pred)(const Json::Value&)) {
  int n = 0;
  for (const auto& m : sent) n += pred(m);
  return n;
}
bool IsCompleted(const Json::Value& m) {
  return m["janus"] == "trickle" && m["candidate"]["completed"] == true;
}
bool IsCandidate(const Json::Value& m) {
  return m["janus"] == "trickle" && m["candidate"].isMember("candidate");
}

class ConductorMediaTest : public ::testing::Test {
 protected:
  static constexpr int64_t kHandle = 4242;

  void SetUp() override {
    SetLogThreshold(Severity::kInfo);
    SetLogSink(&Logs::Sink);
    Settings settings = DefaultSettings();
    settings.audio_source = "audiotestsrc is-live=true wave=sine freq=440";
    settings.audio_sink = "fakesink";
    settings.ice_addresses = "127.0.0.2";
    Tune(&settings);
    service_.RunSync([&] {
      conductor_ =
          new RefCountedObject<Conductor>(&link_, &pump_, room(), settings);
    });
  }
  virtual void Tune(Settings*) {}
  virtual RoomHandle* room() { return nullptr; }
  void TearDown() override {
    service_.RunSync([&] {
      conductor_->Detach();
      conductor_ = nullptr;
    });
    SetLogSink(nullptr);
  }
  void Joined(int64_t handle) {
    pump_.PostToServiceThread(BRIDGE_JOINED, new int64_t(handle));
  }
  void Answer(int64_t handle, const std::string& sdp) {
    auto* answer = new RemoteDescription;
    answer->handle_id = handle;
    answer->sdp = sdp;
    pump_.PostToServiceThread(REMOTE_ANSWER, answer);
  }

  RecordingLink link_;
  TaskPump pump_{&service_};
  scoped_refptr<Conductor> conductor_;
  // Last, so it is destroyed first: its thread has ended before the pump
  // that its posted tasks use goes away.
  TaskThread service_;
};

// "joined" makes one offer and sends it in "configure" on that handle;
// the candidates follow it, one trickle each in the gateway's envelope,
// then one "completed".
TEST_F(ConductorMediaTest, JoinedSendsConfigureThenTrickles) {
  Joined(kHandle);
  ASSERT_TRUE(link_.Wait([](const std::vector<Json::Value>& s) {
    return Count(s, IsCompleted) == 1;
  }));
  const std::vector<Json::Value> sent = link_.Sent();
  ASSERT_TRUE(IsConfigure(sent[0])) << sent[0];
  EXPECT_EQ(sent[0]["handle_id"].asInt64(), kHandle);
  EXPECT_EQ(sent[0]["jsep"]["type"], "offer");
  EXPECT_EQ(sent[0]["jsep"]["sdp"].asString().rfind("v=0", 0), 0u);
  EXPECT_GE(Count(sent, IsCandidate), 1);
  EXPECT_EQ(Count(sent, IsCompleted), 1);
  for (size_t i = 1; i < sent.size(); ++i) {
    const Json::Value& m = sent[i];
    EXPECT_EQ(m["janus"], "trickle");
    EXPECT_EQ(m["handle_id"].asInt64(), kHandle);
    EXPECT_TRUE(m["session_id"].isIntegral());
    EXPECT_EQ(m["transaction"].asString().size(), 12u);
    if (IsCandidate(m)) {
      EXPECT_EQ(m["candidate"]["sdpMid"], "audio0");
      EXPECT_EQ(m["candidate"]["sdpMLineIndex"], 0);
      EXPECT_EQ(m["candidate"]["candidate"].asString().rfind("candidate:", 0),
                0u);
    }
  }
  // Janus answers a frame that ends in a line feed with error 454.
  for (const std::string& raw : link_.Raw()) {
    EXPECT_NE(raw.back(), '\n');
  }
}

// A "configure" event without SDP: the set-description observer logs the
// failure and nothing else happens; an answer for a handle without a
// connection does nothing at all.
TEST_F(ConductorMediaTest, AnswerWithoutSdpIsLoggedAndHarmless) {
  Joined(kHandle);
  ASSERT_TRUE(link_.Wait([](const std::vector<Json::Value>& s) {
    return Count(s, IsConfigure) == 1;
  }));
  Answer(kHandle, "");
  EXPECT_TRUE(
      Logs::Get().WaitFor("0 DummySetSessionDescriptionObserver::OnFailure "));
  Answer(kHandle + 1, "v=0\r\n");
  service_.RunSync([] {});
  EXPECT_TRUE(conductor_->HasPeerConnections());
}

// PEER_CONNECTION_CLOSED releases the connection but keeps the entry; a
// later "joined" opens a new connection with a new offer. A second
// "joined" for a handle with a live connection replaces it the same way.
TEST_F(ConductorMediaTest, ClosedKeepsEntriesAndJoinedAgainRenegotiates) {
  Joined(kHandle);
  ASSERT_TRUE(link_.Wait([](const std::vector<Json::Value>& s) {
    return Count(s, IsConfigure) == 1;
  }));
  pump_.PostToServiceThread(PEER_CONNECTION_CLOSED, nullptr);
  EXPECT_TRUE(Logs::Get().WaitFor("0 PEER_CONNECTION_CLOSED"));
  service_.RunSync([] {});
  EXPECT_TRUE(conductor_->HasPeerConnections());

  Joined(kHandle);
  ASSERT_TRUE(link_.Wait([](const std::vector<Json::Value>& s) {
    return Count(s, IsConfigure) == 2;
  }));
  Joined(kHandle);
  ASSERT_TRUE(link_.Wait([](const std::vector<Json::Value>& s) {
    return Count(s, IsConfigure) == 3;
  }));
  std::vector<std::string> offers;
  for (const auto& m : link_.Sent()) {
    if (IsConfigure(m)) offers.push_back(m["jsep"]["sdp"].asString());
  }
  // Each a new connection: new ICE credentials.
  EXPECT_NE(offers[0], offers[1]);
  EXPECT_NE(offers[1], offers[2]);
}

bool IsJoin(const Json::Value& m) {
  return m["janus"] == "message" && m["body"]["request"] == "join";
}

// With bridge_join_offer the connection and its offer come first, and
// "join" carries the offer; a room handle takes the host callbacks of a
// refused or left entry.
class ConductorJoinOfferTest : public ConductorMediaTest {
 protected:
  void Tune(Settings* settings) override { settings->bridge_join_offer = true; }
  RoomHandle* room() override { return &room_; }
  void Join() { conductor_->BridgeJoin(kHandle, "1234", "key1", "u1"); }
  // The gateway's event for the join, in the transaction of the join sent.
  void Reply(const std::string& plugin_data) {
    std::string transaction;
    for (const auto& m : link_.Sent()) {
      if (IsJoin(m)) transaction = m["transaction"].asString();
    }
    ASSERT_FALSE(transaction.empty());
    conductor_->OnGatewayMessage(
        R"({"janus":"event","session_id":1,"sender":)" +
        std::to_string(kHandle) + R"(,"transaction":")" + transaction +
        R"(","plugindata":{"plugin":"janus.plugin.audiobridge","data":)" +
        plugin_data + "}}");
  }
  RoomHandle room_;
};

// "join" is the first message, with the offer; the candidates follow it,
// and no "configure" is sent.
TEST_F(ConductorJoinOfferTest, JoinCarriesTheOfferBeforeTheCandidates) {
  Join();
  ASSERT_TRUE(link_.Wait([](const std::vector<Json::Value>& s) {
    return Count(s, IsCompleted) == 1;
  }));
  const std::vector<Json::Value> sent = link_.Sent();
  ASSERT_TRUE(IsJoin(sent[0])) << sent[0];
  EXPECT_EQ(sent[0]["handle_id"].asInt64(), kHandle);
  EXPECT_EQ(sent[0]["body"]["room"], "1234");
  EXPECT_EQ(sent[0]["jsep"]["type"], "offer");
  EXPECT_EQ(sent[0]["jsep"]["sdp"].asString().rfind("v=0", 0), 0u);
  EXPECT_EQ(Count(sent, IsJoin), 1);
  EXPECT_EQ(Count(sent, IsConfigure), 0);
  EXPECT_GE(Count(sent, IsCandidate), 1);
  EXPECT_TRUE(Logs::Get().WaitFor("0 The offer goes with the audio bridge"));
}

// What the bridge answers to that join: a refusal closes the connection
// made for the offer; "joined" without an answer gets a new connection
// whose offer goes in "configure", as without the option.
TEST_F(ConductorJoinOfferTest, BridgeAnswersToTheJoinWithTheOffer) {
  struct Case {
    const char* name;
    const char* plugin_data;
    bool connection_after;
    int configures;
  };
  const Case kCases[] = {
      {"refused", R"({"audiobridge":"event","error_code":485,"error":"x"})",
       false, 0},
      {"joined, no answer", R"({"audiobridge":"joined","room":"1234"})", true,
       1},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    link_.Clear();
    Join();
    ASSERT_TRUE(link_.Wait([](const std::vector<Json::Value>& s) {
      return Count(s, IsJoin) == 1;
    }));
    const std::string offer = link_.Sent()[0]["jsep"]["sdp"].asString();
    ASSERT_TRUE(conductor_->HasLiveConnection(kHandle));
    Reply(row.plugin_data);
    if (row.configures > 0) {
      ASSERT_TRUE(link_.Wait([&](const std::vector<Json::Value>& s) {
        return Count(s, IsConfigure) == row.configures;
      }));
      for (const auto& m : link_.Sent()) {
        // A new connection: new ICE credentials.
        if (IsConfigure(m)) {
          EXPECT_NE(m["jsep"]["sdp"].asString(), offer);
        }
      }
    }
    service_.RunSync([] {});
    service_.RunSync([] {});
    EXPECT_EQ(conductor_->HasLiveConnection(kHandle), row.connection_after);
    EXPECT_EQ(Count(link_.Sent(), IsConfigure), row.configures);
  }
}

// A host that leaves before the offer is made: no "join" goes out, and no
// connection stays.
TEST_F(ConductorJoinOfferTest, LeavingBeforeTheOfferSendsNoJoin) {
  service_.RunSync([&] {
    Join();
    conductor_->RequestLeave();
  });
  EXPECT_FALSE(link_.Wait(
      [](const std::vector<Json::Value>& s) { return Count(s, IsJoin) > 0; },
      std::chrono::milliseconds(1500)));
  service_.RunSync([] {});
  EXPECT_FALSE(conductor_->HasLiveConnection(kHandle));
}

}  // namespace
}  // namespace testing
}  // namespace parley
