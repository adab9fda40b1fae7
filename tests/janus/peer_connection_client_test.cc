// The gateway transport against the scripted fake gateway: opening, text and
// binary frames, failures, closing from either side, the keepalive timer.
#include "janus/peer_connection_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/janus/janus_test_support.h"

namespace parley {
namespace {

using std::chrono::milliseconds;
using testing::ClosedPort;
using testing::FakeGateway;
using testing::LogCapture;

constexpr milliseconds kDeadline{10000};

// Records every observer call; tests wait on its counters.
class RecordingObserver : public PeerConnectionWsClientObserver {
 public:
  void OnSignedIn() override {}
  void OnDisconnected() override {}
  void OnPeerConnected() override {}
  void OnGatewayMessage(const std::string& message) override {
    Update([&] { messages_.push_back(message); });
  }
  void OnGatewayOpen() override {
    Update([&] { ++opens_; });
  }
  void OnGatewayConnectFailed() override {
    Update([&] { ++fails_; });
  }
  void OnKeepaliveTimer() override {
    Update([&] { ++ticks_; });
  }

  bool WaitUntil(const std::function<bool()>& predicate,
                 milliseconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, predicate);
  }

  int opens() const {
    return Read([&] { return opens_; });
  }
  int fails() const {
    return Read([&] { return fails_; });
  }
  int ticks() const {
    return Read([&] { return ticks_; });
  }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  // Guarded by mutex_; only for use inside WaitUntil predicates.
  int opens_ = 0;
  int fails_ = 0;
  int ticks_ = 0;
  std::vector<std::string> messages_;

 private:
  void Update(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  int Read(const std::function<int()>& read) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return read();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
};

// A client wired to a recording observer, with a keepalive that would not
// tick during a test unless the test asks for short periods.
struct ClientFixture {
  explicit ClientFixture(milliseconds first = milliseconds(600000),
                         milliseconds period = milliseconds(600000))
      : client(first, period) {
    client.set_observer(&observer);
  }
  RecordingObserver observer;
  PeerConnectionWsClient client;
};

TEST(PeerConnectionWsClientTest, OpensWithJanusSubprotocolAndCarriesText) {
  LogCapture log(Severity::kWarning);
  FakeGateway gateway;
  ClientFixture f;
  EXPECT_EQ(f.client.state(), kNotConnected);
  f.client.Connect(gateway.url());
  ASSERT_TRUE(f.observer.WaitUntil([&] { return f.observer.opens_ == 1; }));
  ASSERT_TRUE(gateway.WaitForConnections(1));
  EXPECT_EQ(f.client.state(), kConnected);
  EXPECT_EQ(gateway.requested_subprotocol(), "janus-protocol");
  EXPECT_EQ(f.observer.fails(), 0);
  // Routine at every Start: nothing at the default (warning) level.
  EXPECT_FALSE(LogCapture::AnyContains("non-SSL"));

  f.client.Send("{\"janus\": \"create\"}\n");
  ASSERT_TRUE(gateway.WaitForTexts(1));
  EXPECT_EQ(gateway.texts()[0], "{\"janus\": \"create\"}\n");

  // Text frames reach the observer unchanged; binary frames as hex text.
  ASSERT_TRUE(gateway.SendText("{\"janus\":\"ack\"}"));
  ASSERT_TRUE(gateway.SendBinary(std::string("\x01\xAB", 2)));
  ASSERT_TRUE(gateway.SendBinary(std::string("\x00\xFF\x10", 3)));
  ASSERT_TRUE(gateway.SendBinary(""));
  ASSERT_TRUE(
      f.observer.WaitUntil([&] { return f.observer.messages_.size() == 4; }));
  EXPECT_EQ(f.observer.messages(),
            (std::vector<std::string>{"{\"janus\":\"ack\"}", "01 AB ",
                                      "00 FF 10 ", ""}));
}

TEST(PeerConnectionWsClientTest, SendsFromManyThreadsArriveWhole) {
  FakeGateway gateway;
  ClientFixture f;
  f.client.Connect(gateway.url());
  ASSERT_TRUE(f.observer.WaitUntil([&] { return f.observer.opens_ == 1; }));
  ASSERT_TRUE(gateway.WaitForConnections(1));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&f, t] {
      for (int i = 0; i < kPerThread; ++i) {
        f.client.Send(std::string(1000, static_cast<char>('a' + t)) +
                      std::to_string(i));
      }
    });
  }
  for (std::thread& s : senders) s.join();
  ASSERT_TRUE(gateway.WaitForTexts(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const std::string& text : gateway.texts()) {
    int t = text[0] - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Each sender's frames arrive whole and in its own order.
    EXPECT_EQ(text, std::string(1000, text[0]) + std::to_string(next[t]));
    ++next[t];
  }
}

// Texts that are not WebSocket URIs start nothing: no attempt, no failure
// report, no keepalive timer.
TEST(PeerConnectionWsClientTest, NotAUriStartsNothing) {
  const char* const kCases[] = {
      "",      "127.0.0.1:8188",          "http://127.0.0.1:8188",
      "ws://", "ws://127.0.0.1:notaport", "janus-protocol"};
  for (const char* url : kCases) {
    SCOPED_TRACE(url);
    ClientFixture f(milliseconds(10), milliseconds(10));
    f.client.Connect(url);
    EXPECT_EQ(f.client.state(), kNotConnected);
    // A timer would have ticked many times within this wait.
    EXPECT_FALSE(f.observer.WaitUntil(
        [&] { return f.observer.ticks_ > 0 || f.observer.fails_ > 0; },
        milliseconds(300)));
    f.client.Close();
  }
}

TEST(PeerConnectionWsClientTest, UnreachableGatewayFailsOnceAndKeepsTicking) {
  ClientFixture f(milliseconds(50), milliseconds(50));
  f.client.Connect("ws://127.0.0.1:" + std::to_string(ClosedPort()));
  ASSERT_TRUE(f.observer.WaitUntil([&] { return f.observer.fails_ >= 1; }));
  ASSERT_TRUE(f.observer.WaitUntil([&] { return f.observer.ticks_ >= 3; }));
  EXPECT_EQ(f.observer.fails(), 1);
  EXPECT_EQ(f.observer.opens(), 0);
  EXPECT_EQ(f.client.state(), kNotConnected);
  f.client.Send("dropped");  // not connected: must not crash or block

  // Close stops the ticks for good.
  f.client.Close();
  int ticks = f.observer.ticks();
  EXPECT_FALSE(f.observer.WaitUntil([&] { return f.observer.ticks_ > ticks; },
                                    milliseconds(300)));
}

TEST(PeerConnectionWsClientTest, RefusedHandshakeFailsOnce) {
  FakeGateway gateway;
  gateway.set_refuse_handshake(true);
  ClientFixture f;
  f.client.Connect(gateway.url());
  ASSERT_TRUE(f.observer.WaitUntil([&] { return f.observer.fails_ >= 1; }));
  EXPECT_EQ(gateway.handshake_attempts(), 1u);
  EXPECT_EQ(f.observer.fails(), 1);
  EXPECT_EQ(f.observer.opens(), 0);
  EXPECT_EQ(f.client.state(), kNotConnected);
}

TEST(PeerConnectionWsClientTest, GatewayCloseIsSilentAndStopsSending) {
  FakeGateway gateway;
  ClientFixture f;
  f.client.Connect(gateway.url());
  ASSERT_TRUE(f.observer.WaitUntil([&] { return f.observer.opens_ == 1; }));
  ASSERT_TRUE(gateway.WaitForConnections(1));
  ASSERT_TRUE(gateway.CloseConnection(1000));
  ASSERT_TRUE(gateway.WaitForClosed());
  ASSERT_TRUE(
      f.observer.WaitUntil([&] { return f.client.state() == kClosed; }));
  f.client.Send("after close");
  EXPECT_EQ(f.observer.fails(), 0);
  EXPECT_EQ(f.observer.opens(), 1);
  EXPECT_TRUE(f.observer.messages().empty());
  EXPECT_TRUE(gateway.texts().empty());
}

TEST(PeerConnectionWsClientTest, CloseSendsGoingAwayAndDropsLaterFrames) {
  FakeGateway gateway;
  ClientFixture f;
  // The fake answers the client's one text with a burst, so frames are
  // still arriving while Close runs.
  gateway.set_responder([](const std::string&) {
    return std::vector<std::string>(500, "{\"janus\":\"ack\"}");
  });
  f.client.Connect(gateway.url());
  ASSERT_TRUE(f.observer.WaitUntil([&] { return f.observer.opens_ == 1; }));
  ASSERT_TRUE(gateway.WaitForConnections(1));
  f.client.Send("go");
  ASSERT_TRUE(
      f.observer.WaitUntil([&] { return !f.observer.messages_.empty(); }));
  f.client.Close();
  size_t delivered = f.observer.messages().size();
  EXPECT_EQ(f.client.state(), kNotConnected);
  ASSERT_TRUE(gateway.WaitForClosed());
  EXPECT_EQ(gateway.close_code(), 1001);
  f.client.Send("after close");
  EXPECT_FALSE(f.observer.WaitUntil(
      [&] { return f.observer.messages_.size() > delivered; },
      milliseconds(300)));
  EXPECT_EQ(gateway.texts(), std::vector<std::string>{"go"});
}

TEST(PeerConnectionWsClientTest, SecondConnectMakesNoSecondTimer) {
  FakeGateway gateway;
  // One tick soon, the next one far away: a second timer would add a
  // second early tick.
  ClientFixture f(milliseconds(200), milliseconds(600000));
  f.client.Connect(gateway.url());
  f.client.Connect(gateway.url());
  ASSERT_TRUE(f.observer.WaitUntil([&] { return f.observer.ticks_ >= 1; }));
  EXPECT_FALSE(f.observer.WaitUntil([&] { return f.observer.ticks_ > 1; },
                                    milliseconds(800)));
}

TEST(PeerConnectionWsClientTest, CloseOnNeverConnectedClientOnlyResets) {
  ClientFixture f(milliseconds(10), milliseconds(10));
  f.client.Close();
  f.client.Close();
  EXPECT_EQ(f.client.state(), kNotConnected);
  EXPECT_EQ(f.observer.fails(), 0);
  EXPECT_EQ(f.observer.ticks(), 0);
}

// Destruction closes an open connection with 1001 and returns; and a client
// destroyed while its attempt is still opening tells nobody afterwards.
TEST(PeerConnectionWsClientTest, DestructionClosesTheConnection) {
  FakeGateway gateway;
  {
    ClientFixture f;
    f.client.Connect(gateway.url());
    ASSERT_TRUE(f.observer.WaitUntil([&] { return f.observer.opens_ == 1; }));
    ASSERT_TRUE(gateway.WaitForConnections(1));
  }
  ASSERT_TRUE(gateway.WaitForClosed());
  EXPECT_EQ(gateway.close_code(), 1001);

  // Close normally comes while the attempt is still opening; on a loaded
  // machine the opening may finish first and be reported before Close
  // returns. Either way nothing is reported after Close.
  RecordingObserver late;
  int opens_at_close = 0;
  {
    PeerConnectionWsClient client;
    client.set_observer(&late);
    client.Connect(gateway.url());
    client.Close();
    opens_at_close = late.opens();
  }
  EXPECT_LE(opens_at_close, 1);
  EXPECT_EQ(late.opens(), opens_at_close);
  EXPECT_EQ(late.fails(), 0);
}

}  // namespace
}  // namespace parley
