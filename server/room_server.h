// The network side of parley-roomd: the TCP acceptor, one Connection per
// client with its frame decoder, idle timer and bounded write queue, and the
// timer that ends grace periods, and the read-side limits (request size,
// frame deadline, unfinished-frame bytes, connections per address).
// Everything runs on the one thread that runs
// the io_context; the RoomService is entered only from that thread.
#ifndef PARLEY_SERVER_ROOM_SERVER_H_
#define PARLEY_SERVER_ROOM_SERVER_H_

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/build_settings.h"
#include "server/cluster.h"
#include "server/metrics.h"
#include "server/rate_limiter.h"
#include "server/room_service.h"
#include "server/roomd_log.h"
#include "server/write_pool.h"

namespace parley {
namespace roomd {

// Write helpers when none are asked for: one per core beside the loop
// thread's, at most three.
size_t DefaultWriteThreads();

struct RoomServerOptions {
  std::string host = PARLEY_DEFAULT_ROOM_SERVICE_HOST;
  uint16_t port = PARLEY_DEFAULT_ROOM_SERVICE_PORT_NUMBER;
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
  // Connections beyond this many are closed as soon as they are accepted;
  // 0: only the descriptors limit them. parley-roomd sets it a little
  // below its open-file limit.
  size_t max_connections = 0;
  // Helper threads that write connections' output in parallel at the end of
  // a busy loop turn (see WritePool); 0 writes on the loop thread alone.
  size_t write_threads = DefaultWriteThreads();
  // PEM files of the certificate chain and its private key: when set, every
  // client connection is TLS (handshake bounded by frame_timeout). The
  // write pool writes sockets directly, past TLS, so it is not used then.
  std::string tls_cert;
  std::string tls_key;
  RoomServiceOptions service;
  // Failed entries and creations per connection, address and room.
  RateLimitOptions rate_limits;
  // With a Redis address: a node of a cluster sharing rooms through it.
  ClusterOptions cluster;
};

class RoomServer : public RoomServiceOutput {
 public:
  RoomServer(boost::asio::io_context* io, RoomServerOptions options,
             Logger* logger);
  ~RoomServer() override;
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  // Binds and listens (and loads the TLS certificate and key when they are
  // set); false with a reason when that fails.
  bool Listen(std::string* error);
  // The port actually bound (the chosen one when 0 was asked for).
  uint16_t port() const { return port_; }
  // Starts accepting and the grace timer.
  void Start();
  // Closes the acceptor and every connection; the io_context then runs
  // out of work.
  void Stop();
  // Runs the io_context on the calling thread until it stops or runs out of
  // work. Use this, not io_context::run(): connections' output is written
  // at the end of each turn of this loop.
  void Run();

  // RoomServiceOutput: queues a frame on a connection; unknown or closed
  // connections are skipped.
  void Send(ConnectionId connection, const Frame& frame) override;
  // A failure answer the rate limits hold back, on a timer of the loop.
  void SendAfter(ConnectionId connection, const Frame& frame,
                 Clock::duration delay) override;
  void OnRoomRemoved(const std::string& room_id) override;
  // The node's number in its cluster; 0 for a single node.
  uint32_t node() const { return cluster_ ? cluster_->node() : 0; }

  size_t connection_count() const { return connections_.size(); }
  // A gateway of the pool went up or down (event-loop thread): handed to
  // the service, and the events it makes are written.
  void OnGatewayHealth(const std::string& url, bool up);
  // Written on the event-loop thread; read on any.
  RoomdMetrics& metrics() { return metrics_; }

 private:
  class Connection;
  friend class Connection;

  // Queues a connection whose output is to be written at the end of this
  // turn of Run().
  void ScheduleFlush(std::shared_ptr<Connection> connection);
  // A request of one of this node's connections, to the rules here or to
  // the node that owns its room.
  void OnContent(ConnectionId connection, const Json::Value& content,
                 Clock::time_point now);
  void SendLocal(ConnectionId connection, const Frame& frame);
  // In a cluster: this turn's frames for connections here wait until Redis
  // has the records of the rooms that changed in the turn, so that a member
  // never gets an event that a node taking the room over would not know.
  void HoldTurn();
  void Release(uint64_t batch);
  void FlushPending();
  void Accept();
  void OnAccepted(const boost::system::error_code& error,
                  boost::asio::ip::tcp::socket socket);
  // Accepting failed for want of descriptors: accepts and closes waiting
  // connections with the reserve descriptor, then accepts again.
  void RefuseWhileOutOfDescriptors(const boost::system::error_code& error);
  // Accepts again after a short pause (for errors the reserve cannot help).
  void PauseAccepting();
  static int OpenReserve();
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
  // Loaded by Listen when options_.tls_cert is set; null: plain TCP.
  std::unique_ptr<boost::asio::ssl::context> tls_context_;
  boost::asio::steady_timer accept_retry_timer_;
  boost::asio::steady_timer grace_timer_;
  uint16_t port_ = 0;
  // Held open so that a connection can still be accepted (and refused)
  // when every other descriptor is in use; -1 when it could not be opened.
  int reserve_fd_ = -1;
  // Set from the first connection refused (at max_connections, or for
  // want of descriptors) to the next accepted, with the connections refused
  // meanwhile.
  bool out_of_descriptors_ = false;
  size_t refused_ = 0;
  bool stopping_ = false;
  ConnectionId next_id_ = 1;
  std::unordered_map<ConnectionId, std::shared_ptr<Connection>> connections_;
  // Open connections per source address, and bytes of unfinished frames
  // buffered over all connections.
  std::map<boost::asio::ip::address, size_t> per_address_;
  size_t pending_bytes_ = 0;
  // Connections with output to write, in the order it came, and the batch
  // being written (kept to reuse its storage). A turn writes at most
  // kMaxWritesPerTurn of them; the rest go first in the next turns.
  std::deque<std::shared_ptr<Connection>> flush_queue_;
  std::vector<std::shared_ptr<Connection>> flushing_;
  // A turn is queued to go on writing while connections wait.
  bool more_writes_posted_ = false;
  WritePool write_pool_;
  // A turn's batch for the write pool and the connection of each job.
  std::vector<WritePool::Job> jobs_;
  std::vector<Connection*> job_owners_;
  // The rate limits the service asks, and the answers they hold back.
  RateLimiter limiter_;
  DelayedAnswers delayed_answers_;
  // Made by Listen when options_.cluster names Redis; null: a single node.
  std::unique_ptr<Cluster> cluster_;
  // In a cluster: the frames of this turn for connections here, and those
  // of earlier turns waiting for their records, oldest first (released in
  // that order).
  struct HeldTurn {
    uint64_t batch = 0;
    bool recorded = false;
    std::vector<std::pair<ConnectionId, Frame>> frames;
  };
  std::vector<std::pair<ConnectionId, Frame>> turn_frames_;
  std::deque<HeldTurn> held_;
  uint64_t next_batch_ = 1;
};

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_ROOM_SERVER_H_
