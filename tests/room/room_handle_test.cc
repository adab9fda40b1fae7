// The room-service link against a scripted service on a loopback port:
// decoding through the link, connection callback, reconnection, stop, the
// heartbeat and end-of-meeting timers, and the exact content of every
// request.
#include "room/room_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "room/room_frame.h"
#include "tests/fixtures/scripted_room_service.h"

namespace parley {
namespace {

using std::chrono::milliseconds;
using testing::ScriptedRoomService;

constexpr milliseconds kLong(60000);      // a period that never elapses here
constexpr milliseconds kDeadline(10000);  // generous wait for a condition

Json::Value Content(int result, const std::string& tag) {
  Json::Value content;
  content["result"] = result;
  content["data"]["tag"] = tag;
  return content;
}

std::string Tag(const Json::Value& content) {
  return content["data"]["tag"].asString();
}

// The connection callback is a plain function: it records into this log,
// and runs a test's hook when one is set.
struct ConnLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> statuses;
  std::function<void(int)> hook;  // set before Start, cleared in TearDown
};
ConnLog g_conn;

void RecordConn(int status) {
  std::function<void(int)> hook;
  {
    std::lock_guard<std::mutex> lock(g_conn.mutex);
    g_conn.statuses.push_back(status);
    hook = g_conn.hook;
  }
  if (hook) hook(status);
  std::lock_guard<std::mutex> lock(g_conn.mutex);
  g_conn.changed.notify_all();
}

std::vector<int> ConnStatuses() {
  std::lock_guard<std::mutex> lock(g_conn.mutex);
  return g_conn.statuses;
}

bool WaitForConnStatuses(size_t count) {
  std::unique_lock<std::mutex> lock(g_conn.mutex);
  return g_conn.changed.wait_for(
      lock, kDeadline, [&] { return g_conn.statuses.size() >= count; });
}

// The threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

class RecordingObserver : public RoomHandleObserver {
 public:
  void OnRoomMessage(const Json::Value& content) override {
    std::function<void(const Json::Value&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      contents_.push_back(content);
      hook = hook_;
    }
    if (hook) hook(content);
    // Under the lock: a waiter that returns may destroy the observer.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
  void set_hook(std::function<void(const Json::Value&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline,
                             [&] { return contents_.size() >= count; });
  }
  std::vector<std::string> tags() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> tags;
    for (const Json::Value& c : contents_) tags.push_back(Tag(c));
    return tags;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    contents_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> contents_;
  std::function<void(const Json::Value&)> hook_;
};

class RoomHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_conn.mutex);
    g_conn.statuses.clear();
    g_conn.hook = nullptr;
  }
  void TearDown() override {
    // The destructor waits for the receive threads, so a thread that did
    // not end would show here as a hang.
    handle_.reset();
    std::lock_guard<std::mutex> lock(g_conn.mutex);
    g_conn.hook = nullptr;
  }

  RoomHandle* MakeHandle(milliseconds heartbeat = kLong,
                         milliseconds destroy_delay = kLong,
                         const std::string& version = "1.0.0") {
    RoomHandle::Config config;
    config.host = "127.0.0.1";
    config.port = service_.port();
    config.version = version;
    config.heartbeat = heartbeat;
    config.destroy_delay = destroy_delay;
    handle_ = std::make_unique<RoomHandle>(config);
    handle_->callbacks().conn = &RecordConn;
    handle_->SetObserver(&observer_);
    return handle_.get();
  }

  RoomHandle* StartHandle(milliseconds heartbeat = kLong,
                          milliseconds destroy_delay = kLong) {
    RoomHandle* handle = MakeHandle(heartbeat, destroy_delay);
    EXPECT_EQ(handle->Start(), 0);
    EXPECT_TRUE(service_.WaitForConnections(1));
    return handle;
  }

  // Waits until a frame with `cmd` (any, if -1) arrives on `connection`
  // (any, if -1).
  bool WaitForFrame(int cmd, int connection = -1) {
    return service_.WaitFor(
        [=](const std::vector<ScriptedRoomService::Frame>& frames) {
          for (const auto& f : frames) {
            if ((cmd < 0 || f.cmd == cmd) &&
                (connection < 0 ||
                 f.connection == static_cast<size_t>(connection))) {
              return true;
            }
          }
          return false;
        });
  }

  // Waits until `count` heartbeats have arrived in total; used as a clock
  // that runs at the link's own pace.
  bool WaitForHeartbeats(size_t count) {
    return service_.WaitFor(
        [count](const std::vector<ScriptedRoomService::Frame>& frames) {
          size_t n = 0;
          for (const auto& f : frames) n += f.cmd == 2119 ? 1 : 0;
          return n >= count;
        });
  }

  ScriptedRoomService service_;
  RecordingObserver observer_;
  std::unique_ptr<RoomHandle> handle_;  // last: destroyed first
};

// ---- Decoding through the link.

TEST_F(RoomHandleTest, DeliversFramesHoweverTheStreamCutsThem) {
  StartHandle();
  // A frame text with a wrong signature (still a well-formed prefix).
  std::string bad_clear = BuildRoomFrame("1.0.0", 2200, Content(2201, "bad"));
  bad_clear[0] = 'X';
  const std::string bad = EncodeRoomFrame(bad_clear);
  const std::string a = ScriptedRoomService::Encode(Content(2201, "a"));
  const std::string b = ScriptedRoomService::Encode(Content(2202, "b"));
  Json::Value big_content = Content(2203, "big");
  big_content["data"]["filler"] = std::string(3000, 'f');
  const std::string big = ScriptedRoomService::Encode(big_content);

  struct Case {
    const char* name;
    std::string bytes;
    std::vector<size_t> cuts;  // send boundaries, each its own read
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"two frames in one read", a + b, {}, {"a", "b"}},
      {"one frame in three reads (prefix and body cut)", a, {2, 40}, {"a"}},
      {"bad frame then good frame in one read", bad + b, {}, {"b"}},
      {"frame larger than one read", big, {}, {"big"}},
      {"second frame starts in the first read",
       a + b,
       {a.size() + 3},
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    observer_.Clear();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(service_.SendInPieces(c.bytes, c.cuts, milliseconds(30)));
    ASSERT_TRUE(observer_.WaitFor(c.expected.size()));
    // Nothing of a frame reaches the host's standard output.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(observer_.tags(), c.expected);
  }
  // None of this closed the connection.
  EXPECT_EQ(service_.connection_count(), 1u);
  EXPECT_EQ(ConnStatuses(), std::vector<int>({0}));
}

TEST_F(RoomHandleTest, PrefixOutOfBoundsClosesAndReconnects) {
  StartHandle();
  const struct {
    const char* name;
    uint32_t prefix;
  } cases[] = {{"below the header", 15}, {"above the limit", 65537}};
  size_t connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    observer_.Clear();
    // A good frame first: the frames before the bad prefix still count.
    ASSERT_TRUE(service_.SendBytes(
        ScriptedRoomService::Encode(Content(2201, "before")) +
        ScriptedRoomService::Prefix(c.prefix) + std::string(40, 'z')));
    EXPECT_TRUE(service_.WaitForClientClose(connection));
    ++connection;
    ASSERT_TRUE(service_.WaitForConnections(connection + 1));
    ASSERT_TRUE(WaitForConnStatuses(connection + 1));
    // The new connection works.
    ASSERT_TRUE(service_.SendContent(Content(2201, "after"),
                                     static_cast<int>(connection)));
    ASSERT_TRUE(observer_.WaitFor(2));
    EXPECT_EQ(observer_.tags(), std::vector<std::string>({"before", "after"}));
  }
  EXPECT_EQ(ConnStatuses(), std::vector<int>({0, 0, 0}));
}

TEST_F(RoomHandleTest, FramesWithoutObserverAreDropped) {
  RoomHandle* handle = StartHandle();
  RecordingObserver first, second;
  handle->SetObserver(&first);
  // The first observer unregisters on "sync"; what follows in the same
  // stream has no observer and must not reach anyone.
  first.set_hook([handle](const Json::Value& content) {
    if (Tag(content) == "sync") handle->SetObserver(nullptr);
  });
  ASSERT_TRUE(service_.SendBytes(
      ScriptedRoomService::Encode(Content(2201, "sync")) +
      ScriptedRoomService::Encode(Content(2201, "dropped"))));
  ASSERT_TRUE(first.WaitFor(1));
  std::this_thread::sleep_for(milliseconds(50));
  handle->SetObserver(&second);
  ASSERT_TRUE(service_.SendContent(Content(2201, "after")));
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(first.tags(), std::vector<std::string>({"sync"}));
  EXPECT_EQ(second.tags().back(), "after");
  handle_.reset();  // before the local observers go
}

// ---- Connection callback, reconnection, stop.

TEST_F(RoomHandleTest, StartReportsConnectOutcome) {
  {
    SCOPED_TRACE("service up");
    RoomHandle* handle = MakeHandle();
    EXPECT_EQ(handle->Start(), 0);
    EXPECT_TRUE(handle->connected());
    EXPECT_TRUE(service_.WaitForConnections(1));
    EXPECT_EQ(ConnStatuses(), std::vector<int>({0}));
    handle_.reset();
  }
  {
    SCOPED_TRACE("nothing listening");
    std::lock_guard<std::mutex> lock(g_conn.mutex);
    g_conn.statuses.clear();
  }
  service_.StopListening();
  RoomHandle* handle = MakeHandle(/*heartbeat=*/milliseconds(10));
  EXPECT_EQ(handle->Start(), -1);
  EXPECT_FALSE(handle->connected());
  EXPECT_EQ(ConnStatuses(), std::vector<int>({-1}));
  // No heartbeat runs after a failed start: it would try again every 10 ms
  // and report each attempt.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(ConnStatuses(), std::vector<int>({-1}));
}

TEST_F(RoomHandleTest, RequestBeforeStartFailsWithoutCallback) {
  RoomHandle* handle = MakeHandle();
  EXPECT_EQ(handle->MuteAll(), -1);
  EXPECT_TRUE(ConnStatuses().empty());
  EXPECT_EQ(service_.connection_count(), 0u);
}

TEST_F(RoomHandleTest, ServiceCloseGivesImmediateReconnection) {
  StartHandle();  // heartbeat far away: only the close can trigger this
  service_.CloseConnection(0);
  ASSERT_TRUE(service_.WaitForConnections(2));
  ASSERT_TRUE(WaitForConnStatuses(2));
  EXPECT_EQ(ConnStatuses(), std::vector<int>({0, 0}));
  ASSERT_TRUE(service_.SendContent(Content(2201, "on new"), 1));
  ASSERT_TRUE(observer_.WaitFor(1));
}

TEST_F(RoomHandleTest, FailedReconnectionIsRetriedByTheHeartbeat) {
  StartHandle(/*heartbeat=*/milliseconds(30));
  service_.StopListening();
  service_.CloseConnection(0);
  ASSERT_TRUE(WaitForConnStatuses(2));
  EXPECT_EQ(ConnStatuses()[1], -1);
  service_.StartListening();
  ASSERT_TRUE(service_.WaitForConnections(2));
  ASSERT_TRUE(WaitForFrame(-1, 1));
  const std::vector<int> statuses = ConnStatuses();
  EXPECT_EQ(statuses.back(), 0);
  EXPECT_EQ(service_.connection_count(), 2u);
}

TEST_F(RoomHandleTest, ReadErrorReconnectsAtOnce) {
  // A reset (not an orderly close): the receive thread's read fails, and
  // the link reconnects at once, without waiting for a heartbeat or a
  // request.
  StartHandle();  // heartbeat far away
  service_.ResetConnection(0);
  ASSERT_TRUE(service_.WaitForConnections(2));
  ASSERT_TRUE(WaitForConnStatuses(2));
  EXPECT_EQ(ConnStatuses(), std::vector<int>({0, 0}));
  ASSERT_TRUE(service_.SendContent(Content(2201, "on new"), 1));
  ASSERT_TRUE(observer_.WaitFor(1));
}

TEST_F(RoomHandleTest, ConcurrentSendsDuringBackoffMakeNoConnections) {
  RoomHandle* handle = StartHandle(/*heartbeat=*/milliseconds(10));
  // The service is gone: the reconnection after the reset fails, and the
  // back-off loop alone tries again; requests and heartbeats meanwhile
  // fail at once instead of each making an attempt of its own.
  service_.StopListening();
  service_.ResetConnection(0);
  ASSERT_TRUE(WaitForConnStatuses(2));
  EXPECT_EQ(ConnStatuses()[1], -1);

  constexpr int kThreads = 4;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int n = 0; n < 10; ++n) {
        if (handle->MuteAll() != 0) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), kThreads * 10);
  // 40 requests and a heartbeat every 10 ms over the back-off's first
  // waits (0.1 s, 0.2 s) made no attempts of their own.
  EXPECT_LE(ConnStatuses().size(), 3u);

  service_.StartListening();
  ASSERT_TRUE(service_.WaitForConnections(2));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(service_.connection_count(), 2u);
  EXPECT_EQ(ConnStatuses().back(), 0);
  // The one new connection carries requests and events.
  EXPECT_EQ(handle->Speak(), 0);
  ASSERT_TRUE(WaitForFrame(2110, 1));
  ASSERT_TRUE(service_.SendContent(Content(2201, "new"), 1));
  ASSERT_TRUE(observer_.WaitFor(1));
}

TEST_F(RoomHandleTest, StopFromInsideOnRoomMessageEndsWithoutReconnecting) {
  RoomHandle* handle = StartHandle(/*heartbeat=*/milliseconds(20));
  observer_.set_hook([handle](const Json::Value& content) {
    if (Tag(content) == "stop") handle->Stop();
  });
  ASSERT_TRUE(service_.SendBytes(
      ScriptedRoomService::Encode(Content(2208, "stop")) +
      ScriptedRoomService::Encode(Content(2201, "after stop"))));
  ASSERT_TRUE(service_.WaitForClientClose(0));
  EXPECT_TRUE(handle->stopping());
  EXPECT_EQ(handle->MuteAll(), -1);
  // Several heartbeat periods: neither the timer nor the ended receive
  // thread may reconnect.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(service_.connection_count(), 1u);
  EXPECT_EQ(ConnStatuses(), std::vector<int>({0}));
  EXPECT_EQ(observer_.tags(), std::vector<std::string>({"stop"}));
}

TEST_F(RoomHandleTest, AfterStopRequestsFailUntilStartAgain) {
  RoomHandle* handle = StartHandle(/*heartbeat=*/milliseconds(20));
  handle->Stop();
  ASSERT_TRUE(service_.WaitForClientClose(0));
  service_.ClearFrames();
  EXPECT_EQ(handle->MuteAll(), -1);
  EXPECT_EQ(handle->EnterRoom("u", "123456", "k", false), -1);
  EXPECT_EQ(handle->SendFrame(BuildRoomFrame("1.0.0", 2119, Json::Value())),
            -1);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(service_.connection_count(), 1u);
  EXPECT_TRUE(service_.frames().empty());
  EXPECT_EQ(ConnStatuses(), std::vector<int>({0}));

  // Start opens a new connection with a new heartbeat.
  EXPECT_EQ(handle->Start(), 0);
  ASSERT_TRUE(service_.WaitForConnections(2));
  EXPECT_TRUE(WaitForHeartbeats(2));
  for (const auto& frame : service_.frames()) EXPECT_EQ(frame.connection, 1u);
  EXPECT_EQ(ConnStatuses(), std::vector<int>({0, 0}));
}

// The owner of a session reads the stop count when the session begins and
// starts the link with it later, on another thread: a Stop (the host
// closing) that comes in between keeps the link shut, with no connection
// attempt and no callback for the closed session.
TEST_F(RoomHandleTest, StopBeforeADeferredStartKeepsTheLinkStopped) {
  RoomHandle* handle = MakeHandle();
  const uint64_t stops = handle->stop_count();
  handle->Stop();
  EXPECT_EQ(handle->StartUnlessStoppedSince(stops), -1);
  EXPECT_TRUE(handle->stopping());
  EXPECT_EQ(handle->MuteAll(), -1);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(service_.connection_count(), 0u);
  EXPECT_TRUE(ConnStatuses().empty());

  // A session begun after that Stop opens the link.
  EXPECT_EQ(handle->StartUnlessStoppedSince(handle->stop_count()), 0);
  ASSERT_TRUE(service_.WaitForConnections(1));
  EXPECT_EQ(ConnStatuses(), std::vector<int>({0}));
}

// The host closes from inside the first connection callback: Start goes on
// after the callback and must not bring up a heartbeat for the stopped
// link (it would keep a timer thread alive and knock on the service).
TEST_F(RoomHandleTest, StopInsideTheFirstConnectionCallbackStartsNoHeartbeat) {
  const size_t threads_before = ThreadCount();
  RoomHandle* handle = MakeHandle(/*heartbeat=*/milliseconds(5));
  {
    std::lock_guard<std::mutex> lock(g_conn.mutex);
    g_conn.hook = [handle](int) { handle->Stop(); };
  }
  handle->Start();
  ASSERT_TRUE(service_.WaitForClientClose(0));
  // The receive thread ends by itself; a timer thread would stay.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (ThreadCount() > threads_before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Fewer is fine: a thread of the test before may still have been ending
  // when they were counted.
  EXPECT_LE(ThreadCount(), threads_before);
  EXPECT_TRUE(service_.frames_with_cmd(2119).empty());
  EXPECT_EQ(service_.connection_count(), 1u);
  EXPECT_EQ(ConnStatuses(), std::vector<int>({0}));
}

// Once Stop has returned the host hears nothing more from the link: a
// connection callback already running on the receive thread is waited for.
TEST_F(RoomHandleTest, StopWaitsForAConnectionCallbackOnAnotherThread) {
  RoomHandle* handle = StartHandle();
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;  // guarded by mutex
  bool release = false;  // guarded by mutex
  {
    std::lock_guard<std::mutex> lock(g_conn.mutex);
    g_conn.hook = [&](int status) {
      if (status != -1) return;
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait_for(lock, kDeadline, [&] { return release; });
    };
  }
  service_.StopListening();
  service_.CloseConnection(0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return entered; }));
  }
  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    handle->Stop();
    stop_returned = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(stop_returned.load());
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  stopper.join();
  EXPECT_TRUE(stop_returned.load());
  EXPECT_EQ(handle->MuteAll(), -1);
  EXPECT_EQ(ConnStatuses(), std::vector<int>({0, -1}));
}

TEST_F(RoomHandleTest, RequestFromInsideReconnectionCallback) {
  RoomHandle* handle = StartHandle();
  std::atomic<int> inner_result{1};
  std::atomic<int> calls{0};
  {
    std::lock_guard<std::mutex> lock(g_conn.mutex);
    g_conn.hook = [&](int) {
      ++calls;
      inner_result = handle->Speak();
    };
  }
  {
    SCOPED_TRACE("reconnected: the request goes out on the new connection");
    service_.CloseConnection(0);
    ASSERT_TRUE(WaitForConnStatuses(2));
    EXPECT_EQ(inner_result.load(), 0);
    ASSERT_TRUE(WaitForFrame(2110, 1));
  }
  {
    SCOPED_TRACE("attempt failed: the failed request does not reconnect");
    service_.StopListening();
    service_.CloseConnection(1);
    ASSERT_TRUE(WaitForConnStatuses(3));
    // The hook's request returned (no self-deadlock) without a nested
    // attempt, which would have reported a fourth status.
    EXPECT_EQ(inner_result.load(), -1);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(ConnStatuses(), std::vector<int>({0, 0, -1}));
    EXPECT_EQ(calls.load(), 2);
  }
}

// A host may close the library from inside the connection callback of a
// failed reconnection while heartbeats, failing too, wait for that
// reconnection to finish. Stop waits for the heartbeat callback, so the
// waiting heartbeat must give up instead of waiting on.
TEST_F(RoomHandleTest, StopInsideReconnectionCallbackWhileHeartbeatsWait) {
  RoomHandle* handle = StartHandle(/*heartbeat=*/milliseconds(5));
  std::atomic<bool> stopped{false};
  {
    std::lock_guard<std::mutex> lock(g_conn.mutex);
    g_conn.hook = [&](int status) {
      if (status != -1 || stopped.load()) return;
      // Long enough for several heartbeats to fail and queue up.
      std::this_thread::sleep_for(milliseconds(60));
      handle->Stop();
      stopped = true;
    };
  }
  service_.StopListening();
  service_.CloseConnection(0);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!stopped.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(stopped.load());
  EXPECT_EQ(handle->MuteAll(), -1);
  EXPECT_EQ(ConnStatuses(), std::vector<int>({0, -1}));
}

// Stop on the heartbeat's own thread (the host closes from inside the
// connection callback of a heartbeat's reconnection attempt): the callback
// goes on running in the link after Stop returns, and the destructor must
// wait for it rather than free the link under it.
TEST_F(RoomHandleTest, DestructorWaitsForAHeartbeatThatStoppedTheLink) {
  RoomHandle* handle = StartHandle(/*heartbeat=*/milliseconds(5));
  std::atomic<int> failures{0};
  std::atomic<bool> stopped{false}, hook_returned{false};
  {
    std::lock_guard<std::mutex> lock(g_conn.mutex);
    // The first -1 comes from the receive thread; later ones only from
    // heartbeats.
    g_conn.hook = [&](int status) {
      if (status != -1 || ++failures != 2) return;
      handle->Stop();
      stopped = true;
      std::this_thread::sleep_for(milliseconds(50));
      hook_returned = true;
    };
  }
  service_.StopListening();
  service_.CloseConnection(0);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!stopped.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(stopped.load());
  handle_.reset();
  EXPECT_TRUE(hook_returned.load());
}

TEST_F(RoomHandleTest, OversizedRequestIsRefusedWithoutReconnecting) {
  RoomHandle* handle = StartHandle();
  // The uid length whose MuteOne frame text is exactly the largest allowed.
  const size_t base = BuildRoomFrame("1.0.0", 2107,
                                     [] {
                                       Json::Value c;
                                       c["cmd"] = 2107;
                                       c["room_id"] = " ";
                                       c["uid"] = "";
                                       return c;
                                     }())
                          .size();
  const size_t fits = kMaxOutgoingFrameText - base;
  EXPECT_EQ(handle->MuteOne(std::string(fits + 1, 'u')), -1);
  EXPECT_EQ(handle->MuteOne(std::string(fits, 'u')), 0);
  ASSERT_TRUE(service_.WaitForFrames(1));
  const auto frames = service_.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].prefix, kMaxOutgoingFrameText);
  EXPECT_EQ(frames[0].content["uid"].asString().size(), fits);
  EXPECT_EQ(service_.connection_count(), 1u);
  EXPECT_EQ(ConnStatuses(), std::vector<int>({0}));
}

// ---- Timers.

TEST_F(RoomHandleTest, HeartbeatFollowsTheConfiguredPeriod) {
  constexpr milliseconds kPeriod(40);
  const auto started = std::chrono::steady_clock::now();
  StartHandle(kPeriod);
  ASSERT_TRUE(WaitForHeartbeats(4));
  // The first heartbeat leaves one period after Start, not at once, so four
  // of them take at least four periods.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4 * kPeriod);
  for (const auto& frame : service_.frames_with_cmd(2119)) {
    EXPECT_EQ(JsonToText(frame.content), "{\"cmd\":2119}\n");
  }
}

TEST_F(RoomHandleTest, DestroyTimerArmedTwiceSendsOnce) {
  RoomHandle* handle =
      StartHandle(/*heartbeat=*/milliseconds(20), /*destroy=*/milliseconds(60));
  handle->EnterRoom("me", "424242", "key", false);
  handle->ArmDestroyTimer();
  handle->ArmDestroyTimer();
  ASSERT_TRUE(WaitForFrame(2103));
  const size_t heartbeats = service_.frames_with_cmd(2119).size();
  // Several more delays' worth of heartbeats.
  ASSERT_TRUE(WaitForHeartbeats(heartbeats + 10));
  const auto destroys = service_.frames_with_cmd(2103);
  ASSERT_EQ(destroys.size(), 1u);
  EXPECT_EQ(JsonToText(destroys[0].content),
            "{\"cmd\":2103,\"room_id\":\"424242\"}\n");
}

TEST_F(RoomHandleTest, CancelledDestroyTimerSendsNothing) {
  RoomHandle* handle = StartHandle(/*heartbeat=*/milliseconds(20),
                                   /*destroy=*/milliseconds(100));
  handle->ArmDestroyTimer();
  handle->CancelDestroyTimer();
  // Heartbeats well past the delay.
  ASSERT_TRUE(WaitForHeartbeats(15));
  EXPECT_TRUE(service_.frames_with_cmd(2103).empty());
  // Cancelling cleared the timer: it can be armed again.
  handle->ArmDestroyTimer();
  ASSERT_TRUE(WaitForFrame(2103));
}

// Holds a timer queue's one thread in a callback until released, so that
// nothing else on that queue runs meanwhile. The callback shares its state,
// so it may return after the hold has gone.
class QueueHold {
 public:
  explicit QueueHold(TimerQueue* queue) : state_(std::make_shared<State>()) {
    queue->CreateTimer(
        [state = state_] {
          std::unique_lock<std::mutex> lock(state->mutex);
          state->held = true;
          state->changed.notify_all();
          state->changed.wait(lock, [&] { return state->released; });
        },
        milliseconds(0), milliseconds(0));
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->held; });
  }
  ~QueueHold() { Release(); }
  void Release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;      // guarded by mutex
    bool released = false;  // guarded by mutex
  };
  const std::shared_ptr<State> state_;
};

// The heartbeat runs on the queue it is given (it pauses while that queue's
// thread is held) and, once that queue is taken away, on a queue of the
// link's own (it goes on while the old queue is held).
TEST_F(RoomHandleTest, HeartbeatRunsOnTheGivenQueueAndLeavesIt) {
  constexpr milliseconds kPeriod(10);
  std::shared_ptr<TimerQueue> session(TimerQueue::Create());
  ASSERT_TRUE(session);
  RoomHandle* handle = MakeHandle(kPeriod);
  handle->SetTimerQueue(session);
  ASSERT_EQ(handle->Start(), 0);
  ASSERT_TRUE(WaitForHeartbeats(2));
  {
    QueueHold hold(session.get());
    // A heartbeat may have been on its way as the hold began.
    const size_t before = service_.frames_with_cmd(2119).size();
    std::this_thread::sleep_for(20 * kPeriod);
    EXPECT_LE(service_.frames_with_cmd(2119).size(), before + 1);
  }
  const size_t resumed = service_.frames_with_cmd(2119).size();
  ASSERT_TRUE(WaitForHeartbeats(resumed + 2));

  handle->SetTimerQueue(nullptr);
  QueueHold hold(session.get());
  const size_t moved = service_.frames_with_cmd(2119).size();
  EXPECT_TRUE(WaitForHeartbeats(moved + 3));
  hold.Release();
  handle->Stop();
}

// ---- Request contents.

TEST_F(RoomHandleTest, EveryRequestSendsItsExactContent) {
  RoomHandle* handle = MakeHandle(kLong, kLong, /*version=*/"2.3.4");
  ASSERT_EQ(handle->Start(), 0);
  // "$ROOM" stands for the room id CreateRoom made.
  struct Case {
    const char* name;
    std::function<int(RoomHandle*)> request;
    int cmd;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"CreateRoom",
       [](RoomHandle* h) {
         return h->CreateRoom("alice", "Theme", "k1", true, false);
       },
       2100,
       R"({"allow_join_in_meeting":false,"cmd":2100,"room_id":"$ROOM",)"
       R"("room_key":"k1","room_theme":"Theme"})"},
      {"EnterCreatedRoom after CreateRoom",
       [](RoomHandle* h) { return h->EnterCreatedRoom(); }, 2101,
       R"({"cmd":2101,"muted":true,"room_id":"$ROOM","room_key":"k1",)"
       R"("uid":"alice"})"},
      {"ChangeRoomSettings",
       [](RoomHandle* h) { return h->ChangeRoomSettings("New", "k9", true); },
       2118,
       R"({"allow_join_in_meeting":true,"cmd":2118,"room_id":"$ROOM",)"
       R"("room_key":"k9","room_theme":"New"})"},
      {"EnterCreatedRoom keeps the stored key",
       [](RoomHandle* h) { return h->EnterCreatedRoom(); }, 2101,
       R"({"cmd":2101,"muted":true,"room_id":"$ROOM","room_key":"k1",)"
       R"("uid":"alice"})"},
      {"EnterRoom",
       [](RoomHandle* h) { return h->EnterRoom("bob", "654321", "k2", false); },
       2101,
       R"({"cmd":2101,"muted":false,"room_id":"654321","room_key":"k2",)"
       R"("uid":"bob"})"},
      {"LeaveRoom", [](RoomHandle* h) { return h->LeaveRoom(); }, 2102,
       R"({"cmd":2102,"room_id":"654321","uid":"bob"})"},
      {"DestroyRoom", [](RoomHandle* h) { return h->DestroyRoom(); }, 2103,
       R"({"cmd":2103,"room_id":"654321"})"},
      {"KickOne", [](RoomHandle* h) { return h->KickOne("carol"); }, 2106,
       R"({"cmd":2106,"room_id":"654321","uid":"carol"})"},
      {"MuteOne", [](RoomHandle* h) { return h->MuteOne("dave"); }, 2107,
       R"({"cmd":2107,"room_id":"654321","uid":"dave"})"},
      {"UnMuteOne", [](RoomHandle* h) { return h->UnMuteOne("erin"); }, 2108,
       R"({"cmd":2108,"room_id":"654321","uid":"erin"})"},
      {"Silence", [](RoomHandle* h) { return h->Silence(); }, 2109,
       R"({"cmd":2109,"room_id":"654321","uid":"bob"})"},
      {"Speak", [](RoomHandle* h) { return h->Speak(); }, 2110,
       R"({"cmd":2110,"room_id":"654321","uid":"bob"})"},
      {"MuteAll", [](RoomHandle* h) { return h->MuteAll(); }, 2111,
       R"({"cmd":2111,"room_id":"654321"})"},
      {"UnMuteAll", [](RoomHandle* h) { return h->UnMuteAll(); }, 2112,
       R"({"cmd":2112,"room_id":"654321"})"},
      {"StartMeeting", [](RoomHandle* h) { return h->StartMeeting(); }, 2113,
       R"({"cmd":2113,"room_id":"654321"})"},
      {"PauseMeeting", [](RoomHandle* h) { return h->PauseMeeting(); }, 2114,
       R"({"cmd":2114,"room_id":"654321"})"},
      {"ContinueMeeting", [](RoomHandle* h) { return h->ContinueMeeting(); },
       2115, R"({"cmd":2115,"room_id":"654321"})"},
      {"EndMeeting", [](RoomHandle* h) { return h->EndMeeting(); }, 2116,
       R"({"cmd":2116,"room_id":"654321"})"},
      {"ChangeAdmin", [](RoomHandle* h) { return h->ChangeAdmin("frank"); },
       2117, R"({"cmd":2117,"room_id":"654321","uid":"frank"})"},
      {"SendHeartbeat",
       [](RoomHandle* h) {
         h->SendHeartbeat();
         return 0;
       },
       2119, R"({"cmd":2119})"},
      // Quote and backslash are escaped; bytes above 0x7f go out as they
      // are, so texts that are not UTF-8 survive.
      {"texts are escaped as the writer does",
       [](RoomHandle* h) { return h->KickOne("q\"\\\xc3\xa9\xff"); }, 2106,
       "{\"cmd\":2106,\"room_id\":\"654321\",\"uid\":"
       "\"q\\\"\\\\\xc3\xa9\xff\"}"},
  };
  std::string room_id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ClearFrames();
    ASSERT_EQ(c.request(handle), 0);
    if (c.cmd == 2100) {
      const RoomHandle::RoomState state = handle->room_state();
      room_id = state.room_id;
      ASSERT_EQ(room_id.size(), 6u);
      EXPECT_EQ(room_id.find_first_not_of("0123456789"), std::string::npos);
      EXPECT_EQ(state.uid, "alice");
      EXPECT_EQ(state.room_key, "k1");
      EXPECT_TRUE(state.muted);
    }
    std::string content = c.content;
    const size_t at = content.find("$ROOM");
    if (at != std::string::npos) content.replace(at, 5, room_id);
    ASSERT_TRUE(service_.WaitForFrames(1));
    const ScriptedRoomService::Frame frame = service_.frames().at(0);
    EXPECT_EQ(frame.cmd, c.cmd);
    // The wire text itself, so member order and types are checked too.
    const std::string body =
        "{\"content\":" + content +
        ",\"driver_name\":\"ZANTOR\",\"version\":\"2.3.4\"}";
    EXPECT_EQ(frame.clear.substr(16), body);
    EXPECT_EQ(frame.clear.substr(0, 16),
              BuildRoomFrameHeader(c.cmd, body.size()));
    EXPECT_EQ(frame.prefix, 16 + body.size());
  }
  // EnterRoom replaced the whole entry; ChangeRoomSettings changed none.
  const RoomHandle::RoomState state = handle->room_state();
  EXPECT_EQ(state.uid, "bob");
  EXPECT_EQ(state.room_id, "654321");
  EXPECT_EQ(state.room_key, "k2");
  EXPECT_FALSE(state.muted);
}

TEST_F(RoomHandleTest, RoomRequestsBeforeAnyRoomCarryASpace) {
  RoomHandle* handle = StartHandle();
  EXPECT_EQ(handle->room_state().room_id, " ");
  ASSERT_EQ(handle->MuteAll(), 0);
  ASSERT_TRUE(service_.WaitForFrames(1));
  EXPECT_EQ(JsonToText(service_.frames()[0].content),
            "{\"cmd\":2111,\"room_id\":\" \"}\n");
}

TEST_F(RoomHandleTest, SecondCreateRoomMakesANewRoomId) {
  RoomHandle* handle = StartHandle();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(handle->CreateRoom("u", "t", "k", false, true), 0);
    ids.push_back(handle->room_state().room_id);
  }
  ASSERT_TRUE(service_.WaitForFrames(3));
  const auto frames = service_.frames();
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(frames[i].content["room_id"].asString(), ids[i]);
  }
  EXPECT_FALSE(ids[0] == ids[1] && ids[1] == ids[2]);
}

}  // namespace
}  // namespace parley
