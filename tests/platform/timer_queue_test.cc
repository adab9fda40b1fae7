/*
 * Tests a timer queue that runs callbacks on a worker thread: one-shot and periodic timers,
 * deletion, shutdown, and calls made from inside a callback. The central rule is that deleting a
 * timer or shutting down from another thread returns only after the running callback has ended,
 * while the same calls from the callback itself return false instead of waiting for themselves.
 * Callbacks report through atomics and promises, and a gate holds one in mid-run where the order
 * matters.
 */
#include "platform/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/fixtures/wait_until.h"

namespace parley {
namespace {

using std::chrono::milliseconds;

using testing::WaitUntil;

// A callback that blocks until released, to hold a timer "running".
class Gate {
 public:
  // Waiting releases the mutex, so WaitEntered and Open can take it while the callback is held
  // here.
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Both flags stay set, so a signal sent before the other side waits is not lost: WaitEntered
  // returns at once if the callback is already inside.
  bool entered_ = false;
  bool open_ = false;
};

TEST(TimerQueueTest, PeriodicRepeatsAndOneShotFiresOnce) {
  auto queue = TimerQueue::Create();
  ASSERT_TRUE(queue);
  std::atomic<int> periodic{0}, once{0};
  const auto periodic_id =
      queue->CreateTimer([&] { ++periodic; }, milliseconds(1), milliseconds(5));
  const auto once_id =
      queue->CreateTimer([&] { ++once; }, milliseconds(1), milliseconds(0));
  EXPECT_NE(periodic_id, 0u);
  EXPECT_NE(once_id, periodic_id);
  // The fifth periodic call is due about 21 ms after the start (1 + 4 * 5), long after the
  // one-shot's 1 ms, so a one-shot that repeated at a similar pace would show in the next check.
  EXPECT_TRUE(WaitUntil([&] { return periodic.load() >= 5; }));
  EXPECT_EQ(once.load(), 1);
  EXPECT_TRUE(queue->DeleteTimer(periodic_id));
  // Can be read now because the deletion has waited for any running call; the 30 ms below leave
  // room for about six more periods.
  const int after_delete = periodic.load();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(periodic.load(), after_delete);
  // A fired one-shot is gone.
  EXPECT_FALSE(queue->DeleteTimer(once_id));
  EXPECT_FALSE(queue->DeleteTimer(0));
}

TEST(TimerQueueTest, LaterDueTimerDoesNotDelayAnEarlierOne) {
  auto queue = TimerQueue::Create();
  std::atomic<int> fired{0};
  // Created first, so a worker already sleeping until this due time must be woken for the 1 ms
  // timer, or that one would be a minute late.
  queue->CreateTimer([&] { fired = 2; }, milliseconds(60000), milliseconds(0));
  queue->CreateTimer([&] { fired = 1; }, milliseconds(1), milliseconds(0));
  EXPECT_TRUE(WaitUntil([&] { return fired.load() == 1; }));
}

// Deleting a timer, or the whole queue, from another thread waits for its
// running callback.
TEST(TimerQueueTest, DeletionWaitsForTheRunningCallback) {
  for (bool whole_queue : {false, true}) {
    SCOPED_TRACE(whole_queue ? "queue" : "timer");
    auto queue = TimerQueue::Create();
    Gate gate;
    std::atomic<bool> callback_done{false};
    const auto id = queue->CreateTimer(
        [&] {
          gate.Enter();
          callback_done = true;
        },
        milliseconds(1), milliseconds(0));
    // The callback must be running before the deletion starts; a deletion that came first would
    // remove the timer, and there would be nothing to wait for.
    gate.WaitEntered();
    auto deleter = std::async(std::launch::async, [&] {
      const bool ok = whole_queue ? queue->Shutdown() : queue->DeleteTimer(id);
      // The callback must have returned before the deletion does.
      return ok && callback_done.load();
    });
    // The gate is still closed, so a deletion that finished within these 50 ms did not wait for
    // the callback.
    EXPECT_EQ(deleter.wait_for(milliseconds(50)), std::future_status::timeout);
    gate.Open();
    ASSERT_EQ(deleter.wait_for(milliseconds(10000)), std::future_status::ready);
    EXPECT_TRUE(deleter.get());
  }
}

TEST(TimerQueueTest, DeletingFromItsOwnCallbackIsRefusedWithoutDeadlock) {
  auto queue = TimerQueue::Create();
  std::atomic<int> calls{0};
  std::atomic<TimerQueue::TimerId> id{0};
  std::promise<std::pair<bool, bool>> result;
  id = queue->CreateTimer(
      [&] {
        // Only the first call acts: a promise takes one result, and setting it again would throw.
        if (++calls == 1) {
          const bool deleted = queue->DeleteTimer(id.load());
          const bool shut = queue->Shutdown();
          result.set_value({deleted, shut});
        }
      },
      milliseconds(1), milliseconds(2));
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(milliseconds(10000)), std::future_status::ready);
  const auto [deleted, shut] = future.get();
  EXPECT_FALSE(deleted);
  EXPECT_FALSE(shut);
  // Still removed: a periodic timer never fires again.
  std::this_thread::sleep_for(milliseconds(30));
  // With a period of 2 ms, about 15 more calls would have fitted into the sleep had the timer
  // stayed.
  EXPECT_EQ(calls.load(), 1);
  // The queue itself still works until it is shut down from outside.
  std::atomic<bool> later{false};
  EXPECT_NE(queue->CreateTimer([&] { later = true; }, milliseconds(1),
                               milliseconds(0)),
            0u);
  EXPECT_TRUE(WaitUntil([&] { return later.load(); }));
  EXPECT_TRUE(queue->Shutdown());
}

TEST(TimerQueueTest, ShutdownStopsTimersAndRefusesNewOnes) {
  auto queue = TimerQueue::Create();
  std::atomic<int> calls{0};
  queue->CreateTimer([&] { ++calls; }, milliseconds(1), milliseconds(1));
  EXPECT_TRUE(WaitUntil([&] { return calls.load() > 0; }));
  EXPECT_TRUE(queue->Shutdown());
  const int at_shutdown = calls.load();
  // Id 0 means that no timer was made.
  EXPECT_EQ(queue->CreateTimer([] {}, milliseconds(1), milliseconds(0)), 0u);
  EXPECT_TRUE(queue->Shutdown());  // a second shutdown is harmless
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(calls.load(), at_shutdown);
}

TEST(TimerQueueTest, IsWorkerThreadOnlyInsideCallbacks) {
  auto queue = TimerQueue::Create();
  std::promise<bool> inside;
  queue->CreateTimer([&] { inside.set_value(queue->IsWorkerThread()); },
                     milliseconds(1), milliseconds(0));
  // Blocks until the callback has answered, so the queue is still alive when the callback asks it.
  EXPECT_TRUE(inside.get_future().get());
  EXPECT_FALSE(queue->IsWorkerThread());
}

// A queue destroyed by its own callback must not take its worker's state
// with it (run under ASan to see a fault).
TEST(TimerQueueTest, DestroyingTheQueueFromItsCallbackIsSurvived) {
  auto queue = TimerQueue::Create();
  std::promise<void> done;
  queue->CreateTimer(
      [&] {
        // Runs the queue's destructor on its own worker, which cannot wait for itself to end and
        // still has to return from this callback.
        queue.reset();
        done.set_value();
      },
      milliseconds(1), milliseconds(1));
  ASSERT_EQ(done.get_future().wait_for(milliseconds(10000)),
            std::future_status::ready);
  // Gives the worker time to leave the callback and finish, which is when it would touch state
  // that was freed with the queue.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(queue);
}

}  // namespace
}  // namespace parley
