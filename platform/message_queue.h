// Per-thread message queues with thread ids, the stand-in for thread
// messages: a thread makes a queue for itself (MessageQueueScope), any
// thread posts to it by id, the owner retrieves with GetMessage.
#ifndef PARLEY_PLATFORM_MESSAGE_QUEUE_H_
#define PARLEY_PLATFORM_MESSAGE_QUEUE_H_

#include <cstdint>
#include <functional>
#include <string>

namespace parley {

// 0 means "no thread"; posting to it fails.
using ThreadId = uint32_t;

struct ThreadMessage {
  uint32_t code = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  // A text that travels with the message, so that the sender's buffer need
  // not outlive the post.
  std::string text;
  // Runs when the message is thrown away undelivered (its queue ended with
  // it still pending), so that data posted with it is released. Cleared by
  // GetMessage: the receiver owns the data of a delivered message.
  std::function<void()> on_drop;
};

// A small, unique, non-zero id of the calling thread, stable for its life.
ThreadId CurrentThreadId();

// Queues `message` for the thread `thread_id`. Returns false, and runs
// `message.on_drop`, when that thread has no queue (or id is 0).
bool PostThreadMessage(ThreadId thread_id, ThreadMessage message);

// Blocks until a message for the calling thread's queue arrives. Returns 1
// with the message, 0 after PostQuitMessage, -1 if the calling thread has no
// queue.
int GetMessage(ThreadMessage* message);

// Makes the calling thread's next GetMessage return 0 once the messages
// already queued have been retrieved.
void PostQuitMessage();

// Creates the calling thread's queue for the scope's life and registers it
// under CurrentThreadId(). On destruction, messages still pending are
// dropped (their on_drop runs) and later posts fail.
class MessageQueueScope {
 public:
  MessageQueueScope();
  ~MessageQueueScope();
  MessageQueueScope(const MessageQueueScope&) = delete;
  MessageQueueScope& operator=(const MessageQueueScope&) = delete;

 private:
  // False for a scope nested in another one on the same thread; only the
  // outermost scope owns (and removes) the queue. Touched by its thread only.
  bool owner_ = false;
};

}  // namespace parley

#endif  // PARLEY_PLATFORM_MESSAGE_QUEUE_H_
