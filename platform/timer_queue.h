// Timer queues: a queue owns one worker thread that runs its timers'
// callbacks, periodic or one-shot. Deleting a timer or the queue waits for
// a callback that is running; doing so from inside that very callback is
// refused (it would wait for itself) instead of deadlocking.
#ifndef PARLEY_PLATFORM_TIMER_QUEUE_H_
#define PARLEY_PLATFORM_TIMER_QUEUE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace parley {

class TimerQueue {
 public:
  using TimerId = uint64_t;  // 0 is never a valid timer

  // Starts the worker thread. Returns null if it cannot be started.
  static std::unique_ptr<TimerQueue> Create();

  // Stops the worker as Shutdown does. Destroying the queue on its own
  // worker thread is a programming error: it is logged and the worker is
  // left to end by itself after the callback returns.
  ~TimerQueue();

  // First call after `due`, then every `period`; a zero period makes a
  // one-shot timer. Returns 0 if the queue has been shut down.
  TimerId CreateTimer(std::function<void()> callback,
                      std::chrono::milliseconds due,
                      std::chrono::milliseconds period);

  // Removes the timer and waits until its running callback (if any) has
  // returned. Returns false without waiting when called from that timer's
  // own callback (the timer is still removed, so it never fires again), or
  // when the id is unknown.
  bool DeleteTimer(TimerId id);

  // Removes every timer, waits for a running callback and ends the worker.
  // Returns false, and only removes the timers, when called on the worker.
  bool Shutdown();

  // True on this queue's worker thread.
  bool IsWorkerThread() const;

  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

 private:
  TimerQueue();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parley

#endif  // PARLEY_PLATFORM_TIMER_QUEUE_H_
