/*
 * Exercises per-thread message queues: posting by thread id, reading in order, quitting, and what
 * becomes of a message that is not delivered. A MessageQueueScope gives the calling thread its
 * queue, and posts to that thread fail before the scope starts and after it ends. GetMessage gives
 * 1 for a message, 0 for a quit and -1 without a queue. Counters raised by on_drop show whether
 * undelivered messages release their data.
 */
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace parley {
namespace {

// With a counter, the message adds one to it when dropped; the counter must outlive the message.
// Without one, on_drop stays empty.
ThreadMessage Message(uint32_t code, std::atomic<int>* drops = nullptr) {
  ThreadMessage m;
  m.code = code;
  if (drops != nullptr) m.on_drop = [drops] { ++*drops; };
  return m;
}

TEST(MessageQueueTest, PostFailsWithoutQueueAndReleasesData) {
  std::atomic<int> drops{0};
  // Id 0 is "no thread".
  EXPECT_FALSE(PostThreadMessage(0, Message(1, &drops)));
  EXPECT_EQ(drops.load(), 1);

  // A live thread that has not made its queue yet.
  std::mutex mutex;
  std::condition_variable cv;
  ThreadId id = 0;
  bool posted = false;
  std::thread t([&] {
    std::unique_lock<std::mutex> lock(mutex);
    id = CurrentThreadId();
    cv.notify_all();
    // Keeps the thread alive until the post has been tried; otherwise the post could fail because
    // the thread had ended, not because it has no queue.
    cv.wait(lock, [&] { return posted; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return id != 0; });
    EXPECT_FALSE(PostThreadMessage(id, Message(2, &drops)));
    posted = true;
    cv.notify_all();
  }
  t.join();
  EXPECT_EQ(drops.load(), 2);
}

TEST(MessageQueueTest, GetMessageWithoutQueueReturnsMinusOne) {
  ThreadMessage m;
  EXPECT_EQ(GetMessage(&m), -1);
}

TEST(MessageQueueTest, ThreadIdsAreNonZeroUniqueAndStable) {
  // A duplicate id would leave fewer than 8 entries. A thread may end before the next one starts,
  // so reusing an ended thread's id would also fail.
  std::set<ThreadId> ids;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const ThreadId id = CurrentThreadId();
      EXPECT_EQ(id, CurrentThreadId());
      std::lock_guard<std::mutex> lock(mutex);
      ids.insert(id);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids.count(0), 0u);
}

TEST(MessageQueueTest, DeliversInOrderThenQuitAcrossThreads) {
  std::atomic<ThreadId> id{0};
  std::atomic<int> drops{0};
  std::vector<ThreadMessage> got;
  // A start value that GetMessage does not return here, so the check for 0 proves that the loop
  // ended on a quit.
  int last = 99;
  std::thread consumer([&] {
    MessageQueueScope scope;
    // Published after the scope is made: the poster spins until the id is non-zero, and its first
    // post must find a queue.
    id = CurrentThreadId();
    ThreadMessage m;
    int rc;
    while ((rc = GetMessage(&m)) == 1) {
      got.push_back(m);
      if (m.code == 3) PostQuitMessage();
    }
    last = rc;
  });
  while (id.load() == 0) std::this_thread::yield();
  for (uint32_t code = 1; code <= 3; ++code) {
    ThreadMessage m = Message(code, &drops);
    m.text = "t" + std::to_string(code);
    m.lparam = -static_cast<intptr_t>(code);
    EXPECT_TRUE(PostThreadMessage(id, std::move(m)));
  }
  // The consumer writes got and last without a lock, so they may be read only after the join.
  consumer.join();
  EXPECT_EQ(last, 0);
  ASSERT_EQ(got.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].code, i + 1);
    EXPECT_EQ(got[i].text, "t" + std::to_string(i + 1));
    EXPECT_EQ(got[i].lparam, -static_cast<intptr_t>(i + 1));
    // The receiver owns a delivered message's data.
    EXPECT_FALSE(got[i].on_drop);
  }
  EXPECT_EQ(drops.load(), 0);
}

TEST(MessageQueueTest, QuitComesAfterQueuedMessages) {
  MessageQueueScope scope;
  const ThreadId self = CurrentThreadId();
  ASSERT_TRUE(PostThreadMessage(self, Message(1)));
  // Posted between messages 1 and 2, yet read after both: the quit waits until the queue is empty.
  PostQuitMessage();
  ASSERT_TRUE(PostThreadMessage(self, Message(2)));
  ThreadMessage m;
  ASSERT_EQ(GetMessage(&m), 1);
  EXPECT_EQ(m.code, 1u);
  ASSERT_EQ(GetMessage(&m), 1);
  EXPECT_EQ(m.code, 2u);
  EXPECT_EQ(GetMessage(&m), 0);
  // The quit is consumed: the queue works on.
  ASSERT_TRUE(PostThreadMessage(self, Message(3)));
  ASSERT_EQ(GetMessage(&m), 1);
  EXPECT_EQ(m.code, 3u);
}

TEST(MessageQueueTest, EndOfQueueDropsPendingAndRefusesLaterPosts) {
  std::atomic<int> drops{0};
  ThreadId self;
  {
    MessageQueueScope scope;
    self = CurrentThreadId();
    {
      // A nested scope shares the queue and does not end it.
      MessageQueueScope nested;
    }
    EXPECT_TRUE(PostThreadMessage(self, Message(1, &drops)));
    EXPECT_TRUE(PostThreadMessage(self, Message(2, &drops)));
    EXPECT_EQ(drops.load(), 0);
  }
  EXPECT_EQ(drops.load(), 2);
  EXPECT_FALSE(PostThreadMessage(self, Message(3, &drops)));
  EXPECT_EQ(drops.load(), 3);
  ThreadMessage m;
  EXPECT_EQ(GetMessage(&m), -1);
}

}  // namespace
}  // namespace parley
