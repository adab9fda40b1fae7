// The network side of parley-roomd: the TCP acceptor, one Connection per
// client with its frame decoder, idle timer and bounded write queue, and the
// timer that ends grace periods, and the read-side limits (request size,
// frame deadline, unfinished-frame bytes, connections per address).
// Everything runs on the one thread that runs
// the io_context; the RoomService is entered only from that thread.
#ifndef PARLEY_SERVER_ROOM_SERVER_H_
#define PARLEY_SERVER_ROOM_SERVER_H_

#include <boost/asio.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "server/metrics.h"
#include "server/room_service.h"
#include "server/roomd_log.h"

namespace parley {
namespace roomd {

struct RoomServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8151;
  // A connection that sends nothing for this long is closed; three missed
  // heartbeats of 25 s by default.
  Clock::duration idle_timeout = std::chrono::seconds(75);
  // A client whose unsent events exceed this many bytes is disconnected.
  size_t max_output_queue = 1 << 20;
  // Largest request frame text (length prefix) accepted; a longer one
  // closes the connection before any of it is buffered. The library sends
  // at most 1,020 bytes.
  size_t max_request_bytes = 4096;
  // A frame whose first bytes arrived must be complete this much later, or
  // the connection is closed; bytes that trickle in do not extend it.
  Clock::duration frame_timeout = std::chrono::seconds(10);
  // Bytes of unfinished frames buffered over all connections; the
  // connection whose bytes go over it is closed.
  size_t max_pending_bytes = 16 << 20;
  // Connections open at once from one source address; more are closed as
  // soon as they are accepted.
  size_t max_connections_per_address = 256;
  RoomServiceOptions service;
};

class RoomServer : public RoomServiceOutput {
 public:
  RoomServer(boost::asio::io_context* io, RoomServerOptions options,
             Logger* logger);
  ~RoomServer() override;
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  // Binds and listens; false with a reason when that fails.
  bool Listen(std::string* error);
  // The port actually bound (the chosen one when 0 was asked for).
  uint16_t port() const { return port_; }
  // Starts accepting and the grace timer.
  void Start();
  // Closes the acceptor and every connection; the io_context then runs
  // out of work.
  void Stop();

  // RoomServiceOutput: queues a frame on a connection; unknown or closed
  // connections are skipped.
  void Send(ConnectionId connection, const Frame& frame) override;

  size_t connection_count() const { return connections_.size(); }
  // Written on the event-loop thread; read on any.
  RoomdMetrics& metrics() { return metrics_; }

 private:
  class Connection;
  friend class Connection;

  void Accept();
  void OnAccepted(const boost::system::error_code& error,
                  boost::asio::ip::tcp::socket socket);
  void ScheduleGraceTick();
  // Removes a closed connection and tells the service, outside any
  // RoomService call in progress.
  void OnConnectionClosed(ConnectionId id);
  // Gives back what a closing connection held of the read-side limits: its
  // place among its address's connections and its unfinished-frame bytes.
  void ReleaseReadLimits(const boost::asio::ip::address& address,
                         size_t pending_bytes);

  boost::asio::io_context* const io_;
  const RoomServerOptions options_;
  Logger* const logger_;
  // Written on the event-loop thread, read on any (single-writer atomics);
  // before service_, which counts into it.
  RoomdMetrics metrics_;
  RoomService service_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_retry_timer_;
  boost::asio::steady_timer grace_timer_;
  uint16_t port_ = 0;
  bool stopping_ = false;
  ConnectionId next_id_ = 1;
  std::unordered_map<ConnectionId, std::shared_ptr<Connection>> connections_;
  // Open connections per source address, and bytes of unfinished frames
  // buffered over all connections.
  std::map<boost::asio::ip::address, size_t> per_address_;
  size_t pending_bytes_ = 0;
};

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_ROOM_SERVER_H_
