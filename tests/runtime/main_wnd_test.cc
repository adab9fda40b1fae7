// The message pump: which thread messages are consumed, which callback
// operation each reaches with which argument, and what happens to posts and
// their data when nobody is there to take them.
#include "runtime/main_wnd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_queue.h"

namespace parley {
namespace {

// Each override turns a call and its arguments into one string, so a test checks operation,
// argument and order by comparing `calls`. There is no lock: operations run inside
// HandleThreadMessage, which the tests call from the test thread alone.
class RecordingCallback : public MainWndCallback {
 public:
  void ConnectGateway(const std::string& server, int port) override {
    Record("ConnectGateway(" + server + "," + std::to_string(port) + ")");
  }
  void OnPumpReserved1(const std::string& text) override {
    Record("Reserved1(" + text + ")");
  }
  void OnPumpReserved2(const std::string& text) override {
    Record("Reserved2(" + text + ")");
  }
  void RequestLeave() override { Record("RequestLeave"); }
  void RequestKick(const std::string& user_id) override {
    Record("RequestKick(" + user_id + ")");
  }
  void RequestKickAll() override { Record("RequestKickAll"); }
  void RequestMute(const std::string& user_id) override {
    Record("RequestMute(" + user_id + ")");
  }
  void RequestMuteRoom() override { Record("RequestMuteRoom"); }
  void RequestUnmute(const std::string& user_id) override {
    Record("RequestUnmute(" + user_id + ")");
  }
  void RequestUnmuteRoom() override { Record("RequestUnmuteRoom"); }
  void RequestDestroy() override { Record("RequestDestroy"); }
  void DisconnectFromCurrentPeer() override { Record("Disconnect"); }
  // The pointer is recorded as a number and is neither read nor freed, so a test can check that
  // the same address came through and still delete the data itself.
  void OnServiceThreadCallback(int msg_id, void* data) override {
    Record("ServiceCallback(" + std::to_string(msg_id) + "," +
           std::to_string(reinterpret_cast<uintptr_t>(data)) + ")");
  }
  void ReleasePeerConnections() override { Record("Release"); }

  std::vector<std::string> calls;

 private:
  void Record(const std::string& call) { calls.push_back(call); }
};

// Counts what the pump hands to the releaser.
constexpr int kAnswerId = 7;
std::atomic<int> g_released{0};
std::atomic<int> g_released_id{0};
// Fits payloads made with `new int` and nothing else. The id is stored before the count goes up,
// so a reader that sees the new count also sees its id.
void CountRelease(int msg_id, void* data) {
  g_released_id = msg_id;
  delete static_cast<int*>(data);
  ++g_released;
}

// The test thread plays the service thread: it owns a queue and the pump
// posts to it.
class PumpTest : public ::testing::Test {
 protected:
  // The text entries get different values, "t0", "t1" and so on, so a recorded call shows which
  // entry its code read. queue_ already exists when the thread id is set here.
  void SetUp() override {
    g_released = 0;
    wnd_.set_thread_id(CurrentThreadId());
    wnd_.set_service_data_releaser(CountRelease);
    wnd_.SetGateway("gw.example", 8188);
    for (int i = 0; i < MainWnd::kTextArgs; ++i) {
      wnd_.SetTextArg(i, "t" + std::to_string(i));
    }
  }

  // Retrieves the next message and hands it to the pump.
  bool HandleNext() {
    ThreadMessage message;
    EXPECT_EQ(1, GetMessage(&message));
    return wnd_.HandleThreadMessage(message);
  }

  MessageQueueScope queue_;
  MainWnd wnd_;
  RecordingCallback callback_;
};

struct CodeCase {
  uint32_t code;
  const char* call;  // expected operation, "" for none
};

TEST_F(PumpTest, EachCodeReachesItsOperationWithItsTextEntry) {
  // The reserved codes take their entries crosswise: MSG_RESERVED_3 reads entry 1 and
  // MSG_RESERVED_4 reads entry 0.
  const CodeCase cases[] = {
      {MSG_CONNECT_GATEWAY, "ConnectGateway(gw.example,8188)"},
      {MSG_RESERVED_3, "Reserved1(t1)"},
      {MSG_RESERVED_4, "Reserved2(t0)"},
      {MSG_LEAVE_ROOM, "RequestLeave"},
      {MSG_KICK_ONE, "RequestKick(t2)"},
      {MSG_KICK_ALL, "RequestKickAll"},
      {MSG_MUTE_ONE, "RequestMute(t3)"},
      {MSG_MUTE_ROOM, "RequestMuteRoom"},
      {MSG_UNMUTE_ONE, "RequestUnmute(t4)"},
      {MSG_UNMUTE_ROOM, "RequestUnmuteRoom"},
      {MSG_DESTROY_ROOM, "RequestDestroy"},
      {MSG_CLOSE, ""},
  };
  wnd_.SetCallback(&callback_);
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.code);
    callback_.calls.clear();
    ASSERT_TRUE(wnd_.Post(c.code));
    EXPECT_TRUE(HandleNext());
    std::vector<std::string> expected;
    // MSG_CLOSE has no operation: `expected` stays empty, so the message must be consumed without
    // a call.
    if (*c.call != '\0') expected.push_back(c.call);
    EXPECT_EQ(expected, callback_.calls);
  }
}

TEST_F(PumpTest, ServiceCallbackCarriesSignedIdAndPointer) {
  wnd_.SetCallback(&callback_);
  int* data = new int(5);
  wnd_.PostToServiceThread(-7, data);
  EXPECT_TRUE(HandleNext());
  ASSERT_EQ(1u, callback_.calls.size());
  EXPECT_EQ("ServiceCallback(-7," +
                std::to_string(reinterpret_cast<uintptr_t>(data)) + ")",
            callback_.calls[0]);
  EXPECT_EQ(0, g_released);  // the receiver owns it now
  delete data;
}

TEST_F(PumpTest, OtherMessagesAreLeftToTheLoop) {
  wnd_.SetCallback(&callback_);
  // These go straight to the pump, past the queue. False tells the loop that the message is not
  // the pump's, and the callback is set so that a wrong dispatch would show in `calls`.
  for (uint32_t code : {0u, 0x0113u, 0x8000u, 0x800Eu, 0xC000u}) {
    SCOPED_TRACE(code);
    ThreadMessage message;
    message.code = code;
    EXPECT_FALSE(wnd_.HandleThreadMessage(message));
  }
  EXPECT_TRUE(callback_.calls.empty());
}

TEST_F(PumpTest, WithoutCallbackEveryCodeIsConsumedAndDataReleased) {
  // Walks the codes by number, so it relies on them being contiguous from MSG_CONNECT_GATEWAY to
  // MSG_CLOSE.
  for (uint32_t code = MSG_CONNECT_GATEWAY; code <= MSG_CLOSE; ++code) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(wnd_.Post(code));
    EXPECT_TRUE(HandleNext());
  }
  wnd_.PostToServiceThread(kAnswerId, new int(1));
  EXPECT_TRUE(HandleNext());
  EXPECT_EQ(1, g_released);
  EXPECT_EQ(kAnswerId, g_released_id);
}

TEST_F(PumpTest, TextWrittenAfterThePostDoesNotChangeTheMessage) {
  wnd_.SetCallback(&callback_);
  wnd_.SetTextArg(2, "alice");
  ASSERT_TRUE(wnd_.Post(MSG_KICK_ONE));
  // Entry 2 holds "bob" by the time the message is handled, yet the kick names "alice": the text
  // is taken at the post, not at the handling.
  wnd_.SetTextArg(2, "bob");
  EXPECT_TRUE(HandleNext());
  EXPECT_EQ(std::vector<std::string>{"RequestKick(alice)"}, callback_.calls);
}

TEST_F(PumpTest, RacingKicksEachDeliverOneWholeUid) {
  wnd_.SetCallback(&callback_);
  const std::string uids[2] = {std::string(31, 'a'), std::string(17, 'b')};
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (const std::string& uid : uids) {
    threads.emplace_back([this, uid] {
      for (int i = 0; i < kPerThread; ++i) {
        // Writing and posting must be one step. Done apart, the other thread could overwrite entry
        // 2 in between and a kick would carry the wrong uid, giving say 499 and 501 instead of 500
        // each.
        wnd_.SetTextArgAndPost(2, uid, MSG_KICK_ONE);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::map<std::string, int> seen;
  for (int i = 0; i < 2 * kPerThread; ++i) HandleNext();
  for (const std::string& call : callback_.calls) ++seen[call];
  EXPECT_EQ(kPerThread, seen["RequestKick(" + uids[0] + ")"]);
  EXPECT_EQ(kPerThread, seen["RequestKick(" + uids[1] + ")"]);
  // A uid mixed from both writers would be a third key; the different lengths, 31 and 17, make a
  // partial overwrite visible too.
  EXPECT_EQ(2u, seen.size());
}

TEST(PumpWithoutThread, PostsFailAndServiceDataIsReleased) {
  g_released = 0;
  MainWnd wnd;  // thread id 0: no service thread yet
  wnd.set_service_data_releaser(CountRelease);
  EXPECT_FALSE(wnd.Post(MSG_LEAVE_ROOM));
  EXPECT_FALSE(wnd.SetTextArgAndPost(2, "bob", MSG_KICK_ONE));
  // The call owns the data even when the post fails, so it is released before the call returns.
  wnd.PostToServiceThread(6, new int(1));
  EXPECT_EQ(1, g_released);
}

TEST(PumpWithoutThread, DataPendingWhenTheQueueEndsIsReleased) {
  g_released = 0;
  MainWnd wnd;
  wnd.set_service_data_releaser(CountRelease);
  std::thread service([&] {
    MessageQueueScope queue;
    wnd.set_thread_id(CurrentThreadId());
    wnd.PostToServiceThread(7, new int(1));
    wnd.PostToServiceThread(7, new int(2));
    // Cleared while the queue still exists, so a later post cannot aim at a queue that is gone.
    // The two messages are never retrieved; the end of `queue` must release both.
    wnd.set_thread_id(0);
  });
  service.join();
  EXPECT_EQ(2, g_released);
}

}  // namespace
}  // namespace parley
