// The Conductor's life with its three links: it registers with each on
// construction; Detach closes the gateway, unregisters, and waits for an
// operation that a link thread is running, so that the last Release never
// overlaps one; after Detach the links' operations are refused. The C
// interface cannot show these orderings, so the links here are fakes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conductor/conductor.h"

namespace parley {
namespace {

class FakeGatewayLink : public GatewayLink {
 public:
  void SetObserver(PeerConnectionWsClientObserver* observer) override {
    observer_ = observer;
  }
  void Connect(const std::string&) override {}
  void Send(const std::string&) override {}
  void Close() override { ++closes_; }

  std::atomic<PeerConnectionWsClientObserver*> observer_{nullptr};
  std::atomic<int> closes_{0};
};

class FakeWindow : public MainWindow {
 public:
  void SetCallback(MainWndCallback* callback) override { callback_ = callback; }
  void PostToServiceThread(int, void*) override {}
  std::atomic<MainWndCallback*> callback_{nullptr};
};

// A leave-event callback that blocks until the test lets it go.
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_entered = false;  // guarded by g_mutex
bool g_release = false;  // guarded by g_mutex
int g_calls = 0;         // guarded by g_mutex

void BlockingLeaveEvent(const char*) {
  std::unique_lock<std::mutex> lock(g_mutex);
  ++g_calls;
  g_entered = true;
  g_changed.notify_all();
  g_changed.wait(lock, [] { return g_release; });
}

Json::Value LeaveEvent() {
  Json::Value content;
  content["result"] = 2216;
  content["data"]["uid"] = "bob";
  return content;
}

class ConductorLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entered = g_release = false;
    g_calls = 0;
  }

  FakeGatewayLink gateway_;
  FakeWindow window_;
  RoomHandle room_{RoomHandle::Config()};
};

TEST_F(ConductorLifecycleTest, RegistersWithEachLinkAndDetachUndoesIt) {
  scoped_refptr<Conductor> conductor(new RefCountedObject<Conductor>(
      &gateway_, &window_, &room_, DefaultSettings()));
  EXPECT_EQ(static_cast<PeerConnectionWsClientObserver*>(conductor.get()),
            gateway_.observer_.load());
  EXPECT_EQ(static_cast<MainWndCallback*>(conductor.get()),
            window_.callback_.load());
  EXPECT_EQ(static_cast<RoomHandleObserver*>(conductor.get()),
            room_.observer());

  conductor->Detach();
  EXPECT_EQ(1, gateway_.closes_);
  EXPECT_EQ(nullptr, gateway_.observer_.load());
  EXPECT_EQ(nullptr, window_.callback_.load());
  EXPECT_EQ(nullptr, room_.observer());
  conductor->Detach();  // a second call does nothing
  EXPECT_EQ(1, gateway_.closes_);
}

TEST_F(ConductorLifecycleTest, DetachWaitsForARunningRoomMessage) {
  room_.callbacks().leave_event.store(BlockingLeaveEvent);
  scoped_refptr<Conductor> conductor(new RefCountedObject<Conductor>(
      &gateway_, &window_, &room_, DefaultSettings()));

  std::thread receiver([&] { conductor->OnRoomMessage(LeaveEvent()); });
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    ASSERT_TRUE(g_changed.wait_for(lock, std::chrono::seconds(10),
                                   [] { return g_entered; }));
  }
  std::atomic<bool> detached{false};
  std::thread service([&] {
    conductor->Detach();
    detached = true;
  });
  // While the message runs, Detach must not return. (A short look; the
  // positive outcome below is what the deadline guards.)
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(detached);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_release = true;
  }
  g_changed.notify_all();
  receiver.join();
  service.join();
  EXPECT_TRUE(detached);

  // Detached: the link's operations are refused.
  conductor->OnRoomMessage(LeaveEvent());
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(1, g_calls);
  room_.callbacks().leave_event.store(nullptr);
}

TEST_F(ConductorLifecycleTest, ReleaseWithoutDetachStillClosesTheGateway) {
  {
    scoped_refptr<Conductor> conductor(new RefCountedObject<Conductor>(
        &gateway_, &window_, &room_, DefaultSettings()));
  }
  EXPECT_EQ(1, gateway_.closes_);
  EXPECT_EQ(nullptr, room_.observer());
}

}  // namespace
}  // namespace parley
