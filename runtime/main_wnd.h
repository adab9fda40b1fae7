// Message pump of the service thread: MainWnd turns the thread messages
// 0x8001-0x800D into MainWndCallback operations (the Conductor) and lets any
// thread post work to the service thread. HandleThreadMessage runs on the
// service thread only; the posting operations may be called on any thread.
#ifndef PARLEY_RUNTIME_MAIN_WND_H_
#define PARLEY_RUNTIME_MAIN_WND_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "conductor/main_window.h"
#include "platform/message_queue.h"

namespace parley {

// Thread-message codes (WM_APP + 1 .. WM_APP + 13).
enum ThreadMessageCode : uint32_t {
  MSG_SERVICE_CALLBACK = 0x8001,
  MSG_CONNECT_GATEWAY = 0x8002,
  MSG_RESERVED_3 = 0x8003,
  MSG_RESERVED_4 = 0x8004,
  MSG_LEAVE_ROOM = 0x8005,
  MSG_KICK_ONE = 0x8006,
  MSG_KICK_ALL = 0x8007,
  MSG_MUTE_ONE = 0x8008,
  MSG_MUTE_ROOM = 0x8009,
  MSG_UNMUTE_ONE = 0x800A,
  MSG_UNMUTE_ROOM = 0x800B,
  MSG_DESTROY_ROOM = 0x800C,
  MSG_CLOSE = 0x800D,
};

// Frees the data of a MSG_SERVICE_CALLBACK that is never handled (no service
// thread, its queue ended first, or no callback registered). The component
// that defines the data records of each id provides it (see
// Conductor::ReleaseServiceData); null means such data is leaked.
using ServiceDataReleaser = void (*)(int msg_id, void* data);

class MainWnd : public MainWindow {
 public:
  static constexpr int kTextArgs = 5;

  MainWnd();
  ~MainWnd() override;
  MainWnd(const MainWnd&) = delete;
  MainWnd& operator=(const MainWnd&) = delete;

  void SetCallback(MainWndCallback* callback) override;
  MainWndCallback* callback() const { return callback_.load(); }
  void PostToServiceThread(int msg_id, void* data) override;

  // Consumes the codes 0x8001-0x800D (true) and leaves every other message
  // to the caller (false). Service thread only.
  bool HandleThreadMessage(const ThreadMessage& message);

  // Posts `code` to the service thread. For codes that carry a text
  // argument (0x8003, 0x8004, 0x8006, 0x8008, 0x800A) the matching text
  // entry is read at post time and travels with the message, so a later
  // write never changes a message already posted. False when no service
  // thread is registered or its queue is gone.
  bool Post(uint32_t code);
  // Writes text entry `index` (0-based) and posts `code` as one step, so
  // that racing callers each post their own complete text (KickOne).
  bool SetTextArgAndPost(int index, const std::string& text, uint32_t code);
  void SetTextArg(int index, const std::string& text);
  std::string text_arg(int index) const;

  void set_thread_id(ThreadId id) { thread_id_.store(id); }
  ThreadId thread_id() const { return thread_id_.load(); }

  // The gateway address handed to ConnectGateway. Written by the service
  // thread during start-up, before it posts MSG_CONNECT_GATEWAY.
  void SetGateway(const std::string& server, int port);
  std::string server() const;
  std::string port() const;

  void set_service_data_releaser(ServiceDataReleaser releaser) {
    releaser_.store(releaser);
  }

 private:
  // The text-entry index a code reads, or -1.
  static int TextArgIndex(uint32_t code);
  bool PostLocked(uint32_t code);  // text_mutex_ held

  // Guarded by text_mutex_ (host threads write, posts read).
  mutable std::mutex text_mutex_;
  std::array<std::string, kTextArgs> text_args_;

  // Written by the service thread at start-up, read by posting threads.
  std::atomic<ThreadId> thread_id_{0};
  // Written by the Conductor's constructor (service thread), read by the
  // pump on the service thread and by teardown.
  std::atomic<MainWndCallback*> callback_{nullptr};
  // Any thread reads it when a service-callback message is dropped.
  std::atomic<ServiceDataReleaser> releaser_{nullptr};

  // Guarded by gateway_mutex_.
  mutable std::mutex gateway_mutex_;
  std::string server_;
  std::string port_;  // decimal text of the port
};

}  // namespace parley

#endif  // PARLEY_RUNTIME_MAIN_WND_H_
