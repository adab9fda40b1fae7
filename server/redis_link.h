// RedisLink: one hiredis asynchronous connection driven by the event loop
// of parley-roomd (an Asio adapter on the connection's descriptor), which
// reconnects with back-off when Redis goes away. Everything runs on the one
// thread that runs the io_context, callbacks included.
#ifndef PARLEY_SERVER_REDIS_LINK_H_
#define PARLEY_SERVER_REDIS_LINK_H_

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/roomd_log.h"

struct redisAsyncContext;
struct redisReply;

namespace parley {
namespace roomd {

// Splits "HOST:PORT" (port 1-65535); false when it is not that.
bool ParseRedisAddress(const std::string& text, std::string* host,
                       uint16_t* port);

// Blocking commands on a connection of their own, for the few that come
// before the loop runs (the node number) or after it stopped (leases given
// back). The integer answers go to `integers` (0 for any other answer);
// false with a reason when Redis does not answer within `timeout`.
bool RedisRunBlocking(const std::string& host, uint16_t port,
                      const std::vector<std::vector<std::string>>& commands,
                      std::chrono::milliseconds timeout,
                      std::vector<long long>* integers, std::string* error);

class RedisLink {
 public:
  // The reply of a command; null when the command failed (connection lost
  // before the answer). Read it inside the callback only.
  using ReplyHandler = std::function<void(redisReply* reply)>;

  RedisLink(boost::asio::io_context* io, std::string host, uint16_t port,
            std::string name, Logger* logger);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Connects, and connects again after every loss (100 ms doubling to 2 s).
  // `on_connected` runs after each connection.
  void Start(std::function<void()> on_connected = nullptr);
  void Stop();
  bool connected() const { return connected_; }

  // Sends a command (binary-safe arguments). False when not connected:
  // `done` is then not called.
  bool Command(const std::vector<std::string>& args, ReplyHandler done);

 private:
  struct Watcher;
  void Connect();
  void ScheduleReconnect();
  void OnConnect(int status);
  void OnDisconnect(int status);
  static void ConnectCallback(const redisAsyncContext* context, int status);
  static void DisconnectCallback(const redisAsyncContext* context, int status);
  static void ReplyCallback(redisAsyncContext* context, void* reply,
                            void* privdata);

  boost::asio::io_context* const io_;
  const std::string host_;
  const uint16_t port_;
  const std::string name_;  // for the log: "commands", "subscriber"
  Logger* const logger_;
  boost::asio::steady_timer reconnect_timer_;
  std::chrono::milliseconds backoff_{100};
  redisAsyncContext* context_ = nullptr;  // null while not connected
  bool connected_ = false;
  bool stopping_ = false;
  bool reported_down_ = false;  // the loss is logged once until it is back
  std::function<void()> on_connected_;
};

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_REDIS_LINK_H_
