// A small Janus client for the media tests and benchmarks: one WebSocket
// connection (websocketpp, its own I/O thread) speaking the Janus JSON
// protocol, with blocking helpers for sessions, the audiobridge plugin and
// trickle. Incoming messages are queued and matched by predicate. Any
// thread may call it; Wait* calls block the caller.
#ifndef PARLEY_TESTS_MEDIA_JANUS_TEST_CLIENT_H_
#define PARLEY_TESTS_MEDIA_JANUS_TEST_CLIENT_H_

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace parley {
namespace testing {

class JanusTestClient {
 public:
  JanusTestClient();
  ~JanusTestClient();
  JanusTestClient(const JanusTestClient&) = delete;
  JanusTestClient& operator=(const JanusTestClient&) = delete;

  bool Connect(const std::string& url, std::chrono::milliseconds timeout);
  // Sends one request; fills in "transaction" (returned) and, once known,
  // "session_id" and "handle_id".
  std::string Send(Json::Value request);
  void SendRaw(const std::string& text);

  // Waits for the first queued message `match` accepts and removes it.
  bool WaitFor(const std::function<bool(const Json::Value&)>& match,
               std::chrono::milliseconds timeout, Json::Value* out);
  // The reply ("success", "error" or "event") to `transaction`.
  bool WaitForReply(const std::string& transaction, const std::string& janus,
                    std::chrono::milliseconds timeout, Json::Value* out);

  // create + attach janus.plugin.audiobridge.
  bool CreateSessionAndAttach(std::chrono::milliseconds timeout);
  // A message to the audiobridge handle; returns its transaction.
  std::string SendMessage(const Json::Value& body,
                          const Json::Value& jsep = Json::Value());
  void Trickle(const std::string& mid, int mline, const std::string& candidate);
  void TrickleCompleted();
  void KeepAlive();

  int64_t session_id() const { return session_id_; }
  int64_t handle_id() const { return handle_id_; }

  // Every request sent so far, in order (for checks on trickle traffic).
  std::vector<Json::Value> Sent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int64_t session_id_ = 0;
  int64_t handle_id_ = 0;
};

}  // namespace testing
}  // namespace parley

#endif  // PARLEY_TESTS_MEDIA_JANUS_TEST_CLIENT_H_
