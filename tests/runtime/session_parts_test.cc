// A session made of the parts it is given: the service thread runs the
// given media engine around the session, opens the given gateway transport
// at the configured address, hands it the session's timer queue, and at the
// end closes and destroys the transport, stops the engine and ends the
// queue. The room service is unreachable here: the session runs all the
// same (the room link's result is ignored).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "platform/timer_queue.h"
#include "runtime/service_context.h"
#include "tests/fixtures/stub_media_engine.h"

namespace parley {
namespace {

using std::chrono::milliseconds;
using testing::MediaStub;

constexpr milliseconds kDeadline{10000};

// What the session did with its transport; shared by the test and the
// transport the session owns.
struct TransportRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // guarded by mutex, in order
  std::shared_ptr<TimerQueue> timers;
  bool had_observer = false;  // guarded by mutex: when Connect came

  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    changed.notify_all();
  }
  bool WaitFor(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] {
      for (const std::string& e : events) {
        if (e == event) return true;
      }
      return false;
    });
  }
};

class RecordingTransport : public GatewayLink {
 public:
  explicit RecordingTransport(std::shared_ptr<TransportRecord> record)
      : record_(std::move(record)) {}
  ~RecordingTransport() override { record_->Add("destroyed"); }
  void SetObserver(PeerConnectionWsClientObserver* observer) override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    observer_ = observer;
  }
  void Connect(const std::string& url) override {
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      record_->had_observer = observer_ != nullptr;
    }
    record_->Add("connect " + url);
  }
  void Send(const std::string&) override {}
  void Close() override { record_->Add("close"); }

 private:
  const std::shared_ptr<TransportRecord> record_;
  PeerConnectionWsClientObserver* observer_ = nullptr;  // record_->mutex
};

class SessionPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetMediaStub();
    ResetSettings();
    ASSERT_TRUE(SetOption("room_service_port", "1"));
    ASSERT_TRUE(SetOption("gateway_host", "127.0.0.9"));
    ASSERT_TRUE(SetOption("gateway_port", "18188"));
  }
  void TearDown() override {
    CloseSessionAndWait(TheServiceContext());
    SetSessionParts(TheServiceContext(), SessionParts());
    ResetSettings();
  }
};

TEST_F(SessionPartsTest, SessionRunsOnItsPartsAndEndsThem) {
  auto record = std::make_shared<TransportRecord>();
  SessionParts parts;
  parts.media = &MediaStub();
  parts.make_gateway = [record](const Settings& settings,
                                std::shared_ptr<TimerQueue> timers) {
    record->timers = timers;
    record->Add("made for port " + std::to_string(settings.gateway_port));
    return std::make_unique<RecordingTransport>(record);
  };
  SetSessionParts(TheServiceContext(), parts);
  const int starts = MediaStub().runtime_starts;
  const int stops = MediaStub().runtime_stops;

  ASSERT_TRUE(StartSession(TheServiceContext()));
  ASSERT_TRUE(record->WaitFor("connect ws://127.0.0.9:18188"));
  EXPECT_EQ(MediaStub().runtime_starts, starts + 1);
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    EXPECT_TRUE(record->had_observer);
  }
  // The session's queue is live while the session runs.
  ASSERT_TRUE(record->timers);
  std::mutex fired_mutex;
  std::condition_variable fired_changed;
  bool fired = false;
  record->timers->CreateTimer(
      [&] {
        std::lock_guard<std::mutex> lock(fired_mutex);
        fired = true;
        fired_changed.notify_all();
      },
      milliseconds(0), milliseconds(0));
  {
    std::unique_lock<std::mutex> lock(fired_mutex);
    EXPECT_TRUE(fired_changed.wait_for(lock, kDeadline, [&] { return fired; }));
  }

  CloseSessionAndWait(TheServiceContext());
  ASSERT_TRUE(WaitForSessionEnd(TheServiceContext(), kDeadline));
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    EXPECT_EQ(record->events,
              (std::vector<std::string>{"made for port 18188",
                                        "connect ws://127.0.0.9:18188", "close",
                                        "destroyed"}));
  }
  EXPECT_EQ(MediaStub().runtime_stops, stops + 1);
  // The session ended its queue: it takes no timer any more.
  EXPECT_EQ(
      record->timers->CreateTimer([] {}, milliseconds(0), milliseconds(0)), 0u);
}

// Parts set while a session runs are for the next one.
TEST_F(SessionPartsTest, RunningSessionKeepsThePartsItStartedWith) {
  auto first = std::make_shared<TransportRecord>();
  auto second = std::make_shared<TransportRecord>();
  auto parts_for = [](std::shared_ptr<TransportRecord> record) {
    SessionParts parts;
    parts.media = &MediaStub();
    parts.make_gateway = [record](const Settings&,
                                  std::shared_ptr<TimerQueue>) {
      return std::make_unique<RecordingTransport>(record);
    };
    return parts;
  };
  SetSessionParts(TheServiceContext(), parts_for(first));
  ASSERT_TRUE(StartSession(TheServiceContext()));
  ASSERT_TRUE(first->WaitFor("connect ws://127.0.0.9:18188"));
  SetSessionParts(TheServiceContext(), parts_for(second));
  CloseSessionAndWait(TheServiceContext());
  ASSERT_TRUE(first->WaitFor("destroyed"));

  ASSERT_TRUE(StartSession(TheServiceContext()));
  ASSERT_TRUE(second->WaitFor("connect ws://127.0.0.9:18188"));
  CloseSessionAndWait(TheServiceContext());
  ASSERT_TRUE(second->WaitFor("destroyed"));
  std::lock_guard<std::mutex> lock(first->mutex);
  EXPECT_EQ(first->events.size(), 3u);  // connect, close, destroyed
}

}  // namespace
}  // namespace parley
