#include "platform/timer_queue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/log.h"

namespace parley {

using Clock = std::chrono::steady_clock;

// The state the worker shares with the queue object. The worker holds its
// own reference, so a queue deleted on its worker (refused, but survived)
// never leaves the worker touching freed memory.
struct TimerQueueState {
  struct Timer {
    std::shared_ptr<std::function<void()>> callback;
    Clock::time_point due;
    std::chrono::milliseconds period;
  };

  std::mutex mutex;
  std::condition_variable changed;  // timers added, removed or stop set
  std::condition_variable idle;     // a callback has returned
  std::map<TimerQueue::TimerId, Timer> timers;  // guarded by mutex
  TimerQueue::TimerId next_id = 1;              // guarded by mutex
  TimerQueue::TimerId running = 0;  // guarded by mutex; 0 when none runs
  bool stop = false;                // guarded by mutex
  std::thread::id worker_id;        // guarded by mutex; set by the worker

  void Run();
};

void TimerQueueState::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  worker_id = std::this_thread::get_id();
  while (!stop) {
    if (timers.empty()) {
      changed.wait(lock);
      continue;
    }
    auto next = timers.begin();
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      if (it->second.due < next->second.due) next = it;
    }
    const Clock::time_point now = Clock::now();
    if (next->second.due > now) {
      // A copy: the timer may be deleted while the worker waits.
      const Clock::time_point due = next->second.due;
      changed.wait_until(lock, due);
      continue;
    }
    const TimerQueue::TimerId id = next->first;
    std::shared_ptr<std::function<void()>> callback = next->second.callback;
    if (next->second.period.count() == 0) {
      timers.erase(next);
    } else {
      // A late worker does not fire a burst of calls to catch up.
      next->second.due += next->second.period;
      if (next->second.due < now) next->second.due = now + next->second.period;
    }
    running = id;
    lock.unlock();
    (*callback)();
    callback.reset();
    lock.lock();
    running = 0;
    idle.notify_all();
  }
}

struct TimerQueue::Impl {
  std::shared_ptr<TimerQueueState> state = std::make_shared<TimerQueueState>();
  // Joined by whoever shuts the queue down first.
  std::mutex join_mutex;
  std::thread worker;  // guarded by join_mutex
};

TimerQueue::TimerQueue() : impl_(new Impl) {}

std::unique_ptr<TimerQueue> TimerQueue::Create() {
  std::unique_ptr<TimerQueue> queue(new TimerQueue);
  std::shared_ptr<TimerQueueState> state = queue->impl_->state;
  try {
    queue->impl_->worker = std::thread([state] { state->Run(); });
  } catch (const std::system_error& e) {
    PARLEY_LOG(kError) << "timer queue: cannot start its thread: " << e.what();
    return nullptr;
  }
  return queue;
}

TimerQueue::~TimerQueue() {
  if (IsWorkerThread()) {
    PARLEY_LOG(kError)
        << "timer queue deleted from its own callback; its thread ends later";
    {
      std::lock_guard<std::mutex> lock(impl_->state->mutex);
      impl_->state->timers.clear();
      impl_->state->stop = true;
    }
    std::lock_guard<std::mutex> lock(impl_->join_mutex);
    if (impl_->worker.joinable()) impl_->worker.detach();
    return;
  }
  Shutdown();
}

TimerQueue::TimerId TimerQueue::CreateTimer(std::function<void()> callback,
                                            std::chrono::milliseconds due,
                                            std::chrono::milliseconds period) {
  TimerQueueState& s = *impl_->state;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.stop) return 0;
  if (period.count() < 0) period = std::chrono::milliseconds(0);
  const TimerId id = s.next_id++;
  s.timers[id] = TimerQueueState::Timer{
      std::make_shared<std::function<void()>>(std::move(callback)),
      Clock::now() + due, period};
  s.changed.notify_all();
  return id;
}

bool TimerQueue::DeleteTimer(TimerId id) {
  TimerQueueState& s = *impl_->state;
  std::unique_lock<std::mutex> lock(s.mutex);
  const bool known = s.timers.erase(id) > 0 || (id != 0 && s.running == id);
  if (!known) return false;
  s.changed.notify_all();
  if (std::this_thread::get_id() == s.worker_id && s.running == id) {
    // Waiting here would wait for the very callback this thread runs.
    return false;
  }
  s.idle.wait(lock, [&] { return s.running != id; });
  return true;
}

bool TimerQueue::Shutdown() {
  TimerQueueState& s = *impl_->state;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.timers.clear();
    if (std::this_thread::get_id() == s.worker_id) return false;
    s.stop = true;
    s.changed.notify_all();
  }
  // Joining waits for a running callback.
  std::lock_guard<std::mutex> lock(impl_->join_mutex);
  if (impl_->worker.joinable()) impl_->worker.join();
  return true;
}

bool TimerQueue::IsWorkerThread() const {
  TimerQueueState& s = *impl_->state;
  std::lock_guard<std::mutex> lock(s.mutex);
  return std::this_thread::get_id() == s.worker_id;
}

}  // namespace parley
