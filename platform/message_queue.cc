#include "platform/message_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace parley {
namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ThreadMessage> messages;  // guarded by mutex
  bool quit = false;                   // guarded by mutex
  bool closed = false;                 // guarded by mutex
};

// Every live queue by the id of its thread.
struct Registry {
  std::mutex mutex;
  std::map<ThreadId, std::shared_ptr<Queue>> queues;  // guarded by mutex
};

Registry& GetRegistry() {
  // Never destroyed: threads may still post while statics are torn down.
  static Registry* registry = new Registry;
  return *registry;
}

std::shared_ptr<Queue> FindQueue(ThreadId id) {
  if (id == 0) return nullptr;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.queues.find(id);
  return it != registry.queues.end() ? it->second : nullptr;
}

// The calling thread's own queue; touched only by that thread.
thread_local std::shared_ptr<Queue> t_queue;

void Drop(ThreadMessage& message) {
  if (message.on_drop) {
    auto on_drop = std::move(message.on_drop);
    message.on_drop = nullptr;
    on_drop();
  }
}

}  // namespace

ThreadId CurrentThreadId() {
  static std::atomic<ThreadId> next_id{1};
  thread_local ThreadId id = next_id.fetch_add(1);
  return id;
}

bool PostThreadMessage(ThreadId thread_id, ThreadMessage message) {
  std::shared_ptr<Queue> queue = FindQueue(thread_id);
  if (queue) {
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (!queue->closed) {
      queue->messages.push_back(std::move(message));
      queue->ready.notify_one();
      return true;
    }
  }
  // Run outside every lock: on_drop may post or log.
  Drop(message);
  return false;
}

int GetMessage(ThreadMessage* message) {
  std::shared_ptr<Queue> queue = t_queue;
  if (!queue) return -1;
  std::unique_lock<std::mutex> lock(queue->mutex);
  queue->ready.wait(lock,
                    [&] { return !queue->messages.empty() || queue->quit; });
  if (queue->messages.empty()) {
    queue->quit = false;
    return 0;
  }
  *message = std::move(queue->messages.front());
  queue->messages.pop_front();
  // The receiver owns the data of a delivered message.
  message->on_drop = nullptr;
  return 1;
}

void PostQuitMessage() {
  std::shared_ptr<Queue> queue = t_queue;
  if (!queue) return;
  std::lock_guard<std::mutex> lock(queue->mutex);
  queue->quit = true;
  queue->ready.notify_one();
}

MessageQueueScope::MessageQueueScope() {
  // A nested scope on a thread that already has a queue shares it; only
  // the outermost scope removes it.
  if (t_queue) {
    owner_ = false;
    return;
  }
  owner_ = true;
  t_queue = std::make_shared<Queue>();
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.queues[CurrentThreadId()] = t_queue;
}

MessageQueueScope::~MessageQueueScope() {
  if (!owner_) return;
  std::shared_ptr<Queue> queue = std::move(t_queue);
  t_queue = nullptr;
  {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.queues.erase(CurrentThreadId());
  }
  std::deque<ThreadMessage> pending;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->closed = true;
    pending.swap(queue->messages);
  }
  for (ThreadMessage& message : pending) Drop(message);
}

}  // namespace parley
