// The message pump: thread messages to MainWndCallback operations.
#include "runtime/main_wnd.h"

#include <cstdlib>
#include <utility>

namespace parley {

// Carries work from other threads to the service thread and turns it there into calls on one
// registered callback. The posting methods queue a ThreadMessage to the id in thread_id_, so that
// id must be set before a post can reach the loop, which hands each message it takes to
// HandleThreadMessage. Text is copied into the message under text_mutex_, while the gateway
// address stays in members under gateway_mutex_ and is read only when its message is handled.
MainWnd::MainWnd() = default;
MainWnd::~MainWnd() = default;

void MainWnd::SetCallback(MainWndCallback* callback) {
  callback_.store(callback);
}

void MainWnd::PostToServiceThread(int msg_id, void* data) {
  ThreadMessage message;
  message.code = MSG_SERVICE_CALLBACK;
  // Going through intptr_t keeps the sign: -1 becomes a wparam of all ones, and
  // HandleThreadMessage casts it back to -1.
  message.wparam = static_cast<uintptr_t>(static_cast<intptr_t>(msg_id));
  message.lparam = reinterpret_cast<intptr_t>(data);
  ServiceDataReleaser releaser = releaser_.load();
  if (data != nullptr && releaser != nullptr) {
    // The releaser is captured by value, so a later change of releaser_ does not affect a message
    // already posted.
    message.on_drop = [releaser, msg_id, data] { releaser(msg_id, data); };
  }
  // A failed post runs on_drop; the outcome is not reported.
  PostThreadMessage(thread_id_.load(), std::move(message));
}

int MainWnd::TextArgIndex(uint32_t code) {
  // The first two entries are crossed: 0x8003 reads entry 1 and 0x8004 reads entry 0.
  switch (code) {
    case MSG_RESERVED_3:
      return 1;
    case MSG_RESERVED_4:
      return 0;
    case MSG_KICK_ONE:
      return 2;
    case MSG_MUTE_ONE:
      return 3;
    case MSG_UNMUTE_ONE:
      return 4;
    default:
      return -1;
  }
}

bool MainWnd::PostLocked(uint32_t code) {
  ThreadMessage message;
  message.code = code;
  int index = TextArgIndex(code);
  // Reads the array directly because text_arg() would lock text_mutex_ again, and the caller
  // already holds it.
  if (index >= 0) message.text = text_args_[index];
  return PostThreadMessage(thread_id_.load(), std::move(message));
}

bool MainWnd::Post(uint32_t code) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return PostLocked(code);
}

bool MainWnd::SetTextArgAndPost(int index, const std::string& text,
                                uint32_t code) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  if (index >= 0 && index < kTextArgs) text_args_[index] = text;
  // The entry sent is the one TextArgIndex picks for the code, so index must match it, as 2 does
  // for MSG_KICK_ONE.
  return PostLocked(code);
}

void MainWnd::SetTextArg(int index, const std::string& text) {
  if (index < 0 || index >= kTextArgs) return;
  std::lock_guard<std::mutex> lock(text_mutex_);
  text_args_[index] = text;
}

std::string MainWnd::text_arg(int index) const {
  if (index < 0 || index >= kTextArgs) return std::string();
  std::lock_guard<std::mutex> lock(text_mutex_);
  return text_args_[index];
}

void MainWnd::SetGateway(const std::string& server, int port) {
  std::lock_guard<std::mutex> lock(gateway_mutex_);
  server_ = server;
  port_ = std::to_string(port);
}

std::string MainWnd::server() const {
  std::lock_guard<std::mutex> lock(gateway_mutex_);
  return server_;
}

std::string MainWnd::port() const {
  std::lock_guard<std::mutex> lock(gateway_mutex_);
  return port_;
}

bool MainWnd::HandleThreadMessage(const ThreadMessage& message) {
  // Loaded once, so the null checks and the calls below use the same pointer even if SetCallback
  // runs meanwhile.
  MainWndCallback* callback = callback_.load();
  switch (message.code) {
    case MSG_SERVICE_CALLBACK: {
      int msg_id = static_cast<int>(static_cast<intptr_t>(message.wparam));
      void* data = reinterpret_cast<void*>(message.lparam);
      if (callback != nullptr) {
        callback->OnServiceThreadCallback(msg_id, data);
      } else if (data != nullptr) {
        // Nobody takes the data over: release it here.
        ServiceDataReleaser releaser = releaser_.load();
        if (releaser != nullptr) releaser(msg_id, data);
      }
      return true;
    }
    case MSG_CONNECT_GATEWAY: {
      // The local port hides the method, hence this->. Before SetGateway has run the text is empty
      // and gives 0.
      int port = static_cast<int>(std::atol(this->port().c_str()));
      if (callback != nullptr) callback->ConnectGateway(server(), port);
      return true;
    }
    case MSG_CLOSE:
      return true;  // only wakes the loop
    default:
      break;
  }
  // 0x8001, 0x8002 and 0x800D have returned above, leaving 0x8003-0x800C as the pump's own;
  // 0x800E, for example, goes back to the caller.
  if (message.code < MSG_RESERVED_3 || message.code > MSG_DESTROY_ROOM) {
    return false;
  }
  // Without a callback a room request is dropped but still counts as consumed.
  if (callback == nullptr) return true;
  // The text argument travelled with the message (see Post).
  const std::string& text = message.text;
  switch (message.code) {
    case MSG_RESERVED_3:
      callback->OnPumpReserved1(text);
      break;
    case MSG_RESERVED_4:
      callback->OnPumpReserved2(text);
      break;
    case MSG_LEAVE_ROOM:
      callback->RequestLeave();
      break;
    case MSG_KICK_ONE:
      callback->RequestKick(text);
      break;
    case MSG_KICK_ALL:
      callback->RequestKickAll();
      break;
    case MSG_MUTE_ONE:
      callback->RequestMute(text);
      break;
    case MSG_MUTE_ROOM:
      callback->RequestMuteRoom();
      break;
    case MSG_UNMUTE_ONE:
      callback->RequestUnmute(text);
      break;
    case MSG_UNMUTE_ROOM:
      callback->RequestUnmuteRoom();
      break;
    case MSG_DESTROY_ROOM:
      callback->RequestDestroy();
      break;
    default:
      break;
  }
  return true;
}

}  // namespace parley
