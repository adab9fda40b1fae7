#include "server/room_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "room/room_frame.h"
#include "server/tcp_listen.h"

namespace parley {
namespace roomd {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr size_t kReadBufferSize = 4096;
// Output collected this far is written at once instead of at the end of the
// loop turn, so that one turn's fan-out never piles up without bound.
constexpr size_t kFlushBytes = 64 * 1024;
// Waiting connections refused in one go while out of descriptors; the rest
// wait for the next turn, so the others are still served.
constexpr int kMaxRefusalsPerTurn = 64;
// A turn of the loop runs at least this many ready handlers before the
// output is written (more with more connections: about one read each).
constexpr size_t kMinHandlersPerTurn = 256;
// Connections written in one turn. A busy node with many connections
// would otherwise spend each turn writing all of them while what came
// in meanwhile (requests, other nodes' messages) waits for the next
// turn; in turns of this many writes, the handlers run between them and
// a connection still gets its output once per round of the queue.
constexpr size_t kMaxWritesPerTurn = 128;
// An output buffer that grew past this during a burst is given back once it
// is written, so that idle connections keep no burst-sized buffers.
constexpr size_t kKeptOutputCapacity = 4096;

void ReleaseIfLarge(std::string* buffer) {
  if (buffer->capacity() > kKeptOutputCapacity) std::string().swap(*buffer);
}

std::string EndpointText(const tcp::socket& socket) {
  boost::system::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return "?";
  std::ostringstream text;
  text << peer;
  return text.str();
}

}  // namespace

class RoomServer::Connection
    : public std::enable_shared_from_this<RoomServer::Connection> {
 public:
  Connection(RoomServer* server, ConnectionId id, tcp::socket socket,
             asio::ip::address address)
      : server_(server),
        id_(id),
        socket_(std::move(socket)),
        address_(std::move(address)),
        idle_timer_(socket_.get_executor()),
        last_read_(Clock::now()),
        decoder_(server->options_.max_request_bytes) {}

  ConnectionId id() const { return id_; }
  tcp::socket& socket() { return socket_; }

  void Start() {
    if (server_->tls_context_) {
      tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(
          socket_, *server_->tls_context_);
      handshaking_ = true;
      handshake_started_ = Clock::now();
      ArmIdleTimer(Due());
      tls_->async_handshake(
          asio::ssl::stream_base::server,
          [self = shared_from_this()](const boost::system::error_code& error) {
            self->OnHandshake(error);
          });
      return;
    }
    ArmIdleTimer(Due());
    Read();
  }

  // Appends a frame to the output. The output is written when the loop
  // turn ends (RoomServer::Run), so a connection that gets several
  // events in one turn costs one write, or at once when kFlushBytes are
  // waiting. Called from inside the service: never closes the connection
  // on the spot.
  void Enqueue(const Frame& frame) {
    if (closed_ || closing_) return;
    const size_t unsent =
        out_.size() + (writing_ ? in_flight_.size() : 0) + frame->size();
    if (unsent > server_->options_.max_output_queue) {
      DeferClose("output queue overflow (client does not read)");
      return;
    }
    out_.append(*frame);
    ++out_frames_;
    if (writing_) return;  // the write in flight sends out_ when it is done
    if (out_.size() >= kFlushBytes) {
      Flush();
    } else if (!flush_scheduled_) {
      flush_scheduled_ = true;
      server_->ScheduleFlush(shared_from_this());
    }
  }

  // Writes the output collected so far: directly while the socket takes it,
  // the rest through one asynchronous write.
  void Flush() {
    WritePool::Job job;
    if (!PrepareFlush(&job)) return;
    // TLS output goes through the stream's asynchronous write alone: the
    // direct write would put clear bytes on the socket.
    if (tls_) {
      job.sent = 0;
    } else {
      WritePool::Perform(&job);
    }
    CompleteFlush(job);
  }

  // Flush in two halves, for a batch written by the WritePool: the bytes
  // to send now (false when there is nothing to send), and what follows
  // the send. Nothing of the connection may change in between.
  bool PrepareFlush(WritePool::Job* job) {
    if (closed_ || closing_ || writing_ || handshaking_ || out_.empty()) {
      return false;
    }
    job->fd = socket_.native_handle();
    job->data = out_.data();
    job->size = out_.size();
    return true;
  }

  void CompleteFlush(const WritePool::Job& job) {
    size_t written = 0;
    if (job.sent >= 0) {
      written = static_cast<size_t>(job.sent);
    } else if (job.error != EAGAIN && job.error != EWOULDBLOCK) {
      DeferClose(
          "write error: " +
          boost::system::error_code(job.error, boost::system::system_category())
              .message());
      return;
    }
    server_->metrics_.sent_bytes.Add(written);
    if (written == out_.size()) {
      server_->metrics_.events_sent.Add(out_frames_);
      out_frames_ = 0;
      out_.clear();
      ReleaseIfLarge(&out_);
      return;
    }
    in_flight_.swap(out_);
    out_.clear();
    // Counted as sent when the asynchronous write is done with them.
    in_flight_frames_ = out_frames_;
    out_frames_ = 0;
    writing_ = true;
    auto done = [self = shared_from_this()](
                    const boost::system::error_code& error, size_t written) {
      self->OnWritten(error, written);
    };
    const auto rest =
        asio::buffer(in_flight_.data() + written, in_flight_.size() - written);
    if (tls_) {
      asio::async_write(*tls_, rest, std::move(done));
    } else {
      asio::async_write(socket_, rest, std::move(done));
    }
  }

  // Called by RoomServer when it takes the connection off its flush queue.
  void Unschedule() { flush_scheduled_ = false; }

  void Close(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    server_->metrics_.CountClosed(reason);
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    idle_timer_.cancel();
    server_->ReleaseReadLimits(address_, pending_bytes_);
    pending_bytes_ = 0;
    server_->logger_->Info().Event("connection_closed").Connection(id_)
        << "connection " << id_ << " closed: " << reason;
    server_->OnConnectionClosed(id_);
  }

 private:
  void Read() {
    auto done = [self = shared_from_this()](
                    const boost::system::error_code& error, size_t size) {
      self->OnRead(error, size);
    };
    if (tls_) {
      tls_->async_read_some(asio::buffer(read_buffer_), std::move(done));
    } else {
      socket_.async_read_some(asio::buffer(read_buffer_), std::move(done));
    }
  }

  void OnHandshake(const boost::system::error_code& error) {
    if (closed_) return;
    handshaking_ = false;
    if (error) {
      server_->metrics_.tls_handshakes_failed.Add();
      Close("tls handshake failed: " + error.message());
      return;
    }
    Read();
    // Events queued while the handshake ran (none yet: the client has not
    // asked for anything) would wait for the next Enqueue otherwise.
    Flush();
  }

  void OnRead(const boost::system::error_code& error, size_t size) {
    if (closed_) return;
    if (error) {
      // A TLS client that closes without a close notify ends the stream as
      // a plain close does.
      const bool closed = error == asio::error::eof ||
                          error == asio::ssl::error::stream_truncated;
      Close(closed ? "closed by the client" : "read error: " + error.message());
      return;
    }
    last_read_ = Clock::now();
    const Clock::time_point now = last_read_;
    RoomServer* server = server_;
    Logger* logger = server_->logger_;
    RoomdMetrics& metrics = server_->metrics_;
    metrics.received_bytes.Add(size);
    const ConnectionId id = id_;
    bool completed = false;  // a frame ended in this read
    const bool in_bounds = decoder_.Feed(
        read_buffer_.data(), size,
        [server, id, now, &completed](const Json::Value& content) {
          completed = true;
          server->OnContent(id, content, now);
        },
        [logger, id, &completed, &metrics](const std::string& reason) {
          completed = true;
          metrics.malformed_frames.Add();
          logger->Warning().Event("frame_dropped").Connection(id)
              << "connection " << id << ": frame dropped: " << reason;
        });
    if (closed_) return;  // closed while its requests were handled
    if (!in_bounds) {
      metrics.malformed_frames.Add();
      Close("frame length prefix out of bounds");
      return;
    }
    if (!NoteUnfinishedFrame(completed, now)) return;
    Read();
  }

  // Counts the bytes the decoder holds of an unfinished frame against the
  // overall bound, and starts the deadline of a frame that began in this
  // read. False when the connection was closed for going over the bound.
  bool NoteUnfinishedFrame(bool completed, Clock::time_point now) {
    const size_t buffered = decoder_.buffered();
    size_t& total = server_->pending_bytes_;
    total = total - pending_bytes_ + buffered;
    pending_bytes_ = buffered;
    if (total > server_->options_.max_pending_bytes) {
      Close("unfinished frames of all connections over " +
            std::to_string(server_->options_.max_pending_bytes) + " bytes");
      return false;
    }
    if (buffered == 0) {
      frame_pending_ = false;
    } else if (!frame_pending_ || completed) {
      frame_pending_ = true;
      frame_started_ = now;
      // The frame deadline may come before the idle time-out armed.
      if (Due() < idle_timer_.expiry()) ArmIdleTimer(Due());
    }
    return true;
  }

  // When the connection is to be closed unless it sends more (idle) or
  // completes its frame.
  Clock::time_point Due() const {
    const Clock::time_point idle = last_read_ + server_->options_.idle_timeout;
    if (handshaking_) {
      return std::min(idle,
                      handshake_started_ + server_->options_.frame_timeout);
    }
    if (!frame_pending_) return idle;
    return std::min(idle, frame_started_ + server_->options_.frame_timeout);
  }

  void OnWritten(const boost::system::error_code& error, size_t written) {
    writing_ = false;
    in_flight_.clear();
    ReleaseIfLarge(&in_flight_);
    if (closed_) return;
    if (error) {
      Close("write error: " + error.message());
      return;
    }
    // What the asynchronous write took over from CompleteFlush is out.
    server_->metrics_.sent_bytes.Add(written);
    server_->metrics_.events_sent.Add(in_flight_frames_);
    in_flight_frames_ = 0;
    Flush();
  }

  // Closes one handler later: the caller may be inside the service, or
  // hold only this connection's entry in the server's map.
  void DeferClose(const std::string& reason) {
    if (closing_) return;
    closing_ = true;
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), reason] { self->Close(reason); });
  }

  void ArmIdleTimer(Clock::time_point deadline) {
    idle_timer_.expires_at(deadline);
    idle_timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& error) {
          if (error || self->closed_) return;
          // Reads only note their time; the timer checks it when it fires.
          const Clock::time_point due = self->Due();
          const Clock::time_point now = Clock::now();
          if (now < due) {
            self->ArmIdleTimer(due);
          } else if (self->handshaking_) {
            self->server_->metrics_.tls_handshakes_failed.Add();
            self->Close("tls handshake failed: not completed in time");
          } else if (self->frame_pending_ &&
                     now >= self->frame_started_ +
                                self->server_->options_.frame_timeout) {
            self->Close("frame not completed in time");
          } else {
            self->Close("idle timeout");
          }
        });
  }

  RoomServer* const server_;
  const ConnectionId id_;
  tcp::socket socket_;
  // The TLS stream over socket_ when the server serves TLS; after socket_,
  // so that it goes first.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  bool handshaking_ = false;             // the TLS handshake runs
  Clock::time_point handshake_started_;  // when handshaking_
  const asio::ip::address address_;      // the peer's, counted per address
  asio::steady_timer idle_timer_;
  Clock::time_point last_read_;
  RoomFrameDecoder decoder_;
  size_t pending_bytes_ = 0;  // counted in server_->pending_bytes_
  bool frame_pending_ = false;
  Clock::time_point frame_started_;  // when frame_pending_
  std::array<uint8_t, kReadBufferSize> read_buffer_;
  std::string out_;               // output not yet handed to the socket
  size_t out_frames_ = 0;         // frames in out_
  size_t in_flight_frames_ = 0;   // frames in in_flight_
  std::string in_flight_;         // output of the asynchronous write in flight
  bool flush_scheduled_ = false;  // in the server's flush queue
  bool writing_ = false;
  bool closed_ = false;
  bool closing_ = false;  // a close is posted; nothing more is sent
};

// The rules of a node of a cluster keep records of their rooms for Redis.
static RoomServiceOptions ServiceOptions(const RoomServerOptions& options) {
  RoomServiceOptions service = options.service;
  service.record_rooms = !options.cluster.redis_host.empty();
  return service;
}

size_t DefaultWriteThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min<size_t>(3, cores - 1) : 0;
}

RoomServer::RoomServer(asio::io_context* io, RoomServerOptions options,
                       Logger* logger)
    : io_(io),
      options_(std::move(options)),
      logger_(logger),
      service_(ServiceOptions(options_), this, logger, &metrics_),
      acceptor_(*io),
      accept_retry_timer_(*io),
      grace_timer_(*io),
      write_pool_(options_.tls_cert.empty() ? options_.write_threads : 0),
      limiter_(options_.rate_limits, &metrics_, logger),
      delayed_answers_(io, [this](ConnectionId id, const Frame& frame) {
        Send(id, frame);
      }) {
  service_.SetRateLimiter(&limiter_);
}

RoomServer::~RoomServer() {
  Stop();
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
}

bool RoomServer::Listen(std::string* error) {
  if (!options_.tls_cert.empty() || !options_.tls_key.empty()) {
    auto context =
        std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    context->set_options(
        asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
            asio::ssl::context::no_tlsv1_1,
        ec);
    context->use_certificate_chain_file(options_.tls_cert, ec);
    if (ec) {
      *error = "cannot load the certificate chain --tls-cert " +
               options_.tls_cert + ": " + ec.message();
      return false;
    }
    context->use_private_key_file(options_.tls_key, asio::ssl::context::pem,
                                  ec);
    if (ec) {
      *error = "cannot load the private key --tls-key " + options_.tls_key +
               ": " + ec.message();
      return false;
    }
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
      *error = "the private key --tls-key " + options_.tls_key +
               " does not belong to the certificate --tls-cert " +
               options_.tls_cert;
      return false;
    }
    tls_context_ = std::move(context);
  }
  if (!ListenOn(*io_, &acceptor_, options_.host, options_.port, "", &port_,
                error)) {
    return false;
  }
  if (!options_.cluster.redis_host.empty() && !cluster_) {
    // Every node takes the next number; its connection ids carry it.
    std::vector<long long> answers;
    if (!RedisRunBlocking(options_.cluster.redis_host,
                          options_.cluster.redis_port,
                          {{"INCR", "parley:nodes"}}, std::chrono::seconds(5),
                          &answers, error)) {
      return false;
    }
    const long long node = answers.empty() ? 0 : answers[0];
    if (node <= 0 || node >= (1LL << (64 - kNodeShift))) {
      *error = "Redis handed out node number " + std::to_string(node) +
               ", outside 1 to 2^24-1; reset the key parley:nodes";
      return false;
    }
    next_id_ = (static_cast<ConnectionId>(node) << kNodeShift) + 1;
    cluster_ = std::make_unique<Cluster>(
        io_, options_.cluster, static_cast<uint32_t>(node), &service_,
        [this](ConnectionId id, const Frame& frame) { SendLocal(id, frame); },
        [this](ConnectionId id) {
          auto it = connections_.find(id);
          if (it != connections_.end()) {
            it->second->Close("the node of its room is gone");
          }
        },
        // The rate limits' record of a connection the rules saw from
        // another node.
        [this](ConnectionId id) { limiter_.OnConnectionClosed(id); },
        options_.service.version, logger_);
    logger_->Info().Event("cluster_node")
        << "node " << node << " of the cluster at "
        << options_.cluster.redis_host << ":" << options_.cluster.redis_port;
  }
  boost::system::error_code ec;
  // Refusing connections accepts directly; it must never block.
  acceptor_.non_blocking(true, ec);
  return true;
}

void RoomServer::Start() {
  if (reserve_fd_ < 0) reserve_fd_ = OpenReserve();
  logger_->Info().Event("listening")
      << "listening on " << acceptor_.local_endpoint() << " ("
      << (tls_context_ ? "TLS, " : "") << write_pool_.threads()
      << " write threads)";
  if (cluster_) cluster_->Start();
  Accept();
  ScheduleGraceTick();
}

void RoomServer::Stop() {
  if (stopping_) return;
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  accept_retry_timer_.cancel();
  grace_timer_.cancel();
  delayed_answers_.CancelAll();
  // Close() erases from the map; close from a copy.
  auto connections = connections_;
  for (auto& entry : connections) entry.second->Close("service stopping");
  connections_.clear();
  flush_queue_.clear();
  turn_frames_.clear();
  held_.clear();
  if (cluster_) cluster_->Stop();
}

void RoomServer::Send(ConnectionId connection, const Frame& frame) {
  if (cluster_ && NodeOf(connection) != cluster_->node()) {
    if (!stopping_) cluster_->SendRemote(connection, frame);
    return;
  }
  if (cluster_) {
    turn_frames_.emplace_back(connection, frame);
    return;
  }
  SendLocal(connection, frame);
}

void RoomServer::HoldTurn() {
  if (turn_frames_.empty() && held_.empty()) {
    cluster_->Flush(nullptr);
    return;
  }
  const uint64_t batch = next_batch_++;
  held_.push_back(HeldTurn{batch, false, std::move(turn_frames_)});
  turn_frames_.clear();
  if (!cluster_->Flush([this, batch] { Release(batch); })) Release(batch);
}

void RoomServer::Release(uint64_t batch) {
  for (HeldTurn& turn : held_) {
    if (turn.batch == batch) turn.recorded = true;
  }
  while (!held_.empty() && held_.front().recorded) {
    for (const auto& [connection, frame] : held_.front().frames) {
      SendLocal(connection, frame);
    }
    held_.pop_front();
  }
}

void RoomServer::SendLocal(ConnectionId connection, const Frame& frame) {
  auto it = connections_.find(connection);
  if (it != connections_.end()) it->second->Enqueue(frame);
}

void RoomServer::OnContent(ConnectionId connection, const Json::Value& content,
                           Clock::time_point now) {
  if (cluster_) {
    cluster_->OnLocalContent(connection, content, now);
  } else {
    service_.OnContent(connection, content, now);
  }
}

void RoomServer::OnRoomRemoved(const std::string& room_id) {
  if (cluster_) cluster_->OnRoomRemoved(room_id);
}

void RoomServer::SendAfter(ConnectionId connection, const Frame& frame,
                           Clock::duration delay) {
  if (!stopping_) delayed_answers_.Schedule(connection, frame, delay);
}

void RoomServer::Run() {
  // One turn: the handlers that are ready now (the reactor is polled again
  // as they run, so a turn grows with the load), then every connection's
  // output in one write. Under load a connection collects the events of
  // many requests per turn and the writes per event fall.
  while (io_->run_one() > 0) {
    const size_t bound =
        std::max<size_t>(kMinHandlersPerTurn, connections_.size());
    for (size_t handled = 1; handled < bound && io_->poll_one() > 0;
         ++handled) {
    }
    if (cluster_) HoldTurn();
    FlushPending();
  }
}

void RoomServer::ScheduleFlush(std::shared_ptr<Connection> connection) {
  flush_queue_.push_back(std::move(connection));
}

void RoomServer::FlushPending() {
  const size_t take = std::min(flush_queue_.size(), kMaxWritesPerTurn);
  flushing_.assign(std::make_move_iterator(flush_queue_.begin()),
                   std::make_move_iterator(flush_queue_.begin() + take));
  flush_queue_.erase(flush_queue_.begin(), flush_queue_.begin() + take);
  if (!flush_queue_.empty() && !more_writes_posted_ && !stopping_) {
    // Nothing else may be ready: a turn of its own writes the next ones.
    more_writes_posted_ = true;
    asio::post(*io_, [this] { more_writes_posted_ = false; });
  }
  for (const std::shared_ptr<Connection>& connection : flushing_) {
    connection->Unschedule();
  }
  // A turn with few connections to write is written by the loop thread
  // alone: waking helpers for it would cost more than it saves.
  if (tls_context_ || write_pool_.HelpersFor(flushing_.size()) == 0) {
    for (const std::shared_ptr<Connection>& connection : flushing_) {
      connection->Flush();
    }
  } else {
    // Each connection is in the queue once, so no two jobs share a socket.
    jobs_.clear();
    job_owners_.clear();
    for (const std::shared_ptr<Connection>& connection : flushing_) {
      WritePool::Job job;
      if (connection->PrepareFlush(&job)) {
        jobs_.push_back(job);
        job_owners_.push_back(connection.get());
      }
    }
    write_pool_.Run(&jobs_);
    for (size_t i = 0; i < jobs_.size(); ++i) {
      job_owners_[i]->CompleteFlush(jobs_[i]);
    }
  }
  flushing_.clear();
}

void RoomServer::Accept() {
  acceptor_.async_accept(
      [this](const boost::system::error_code& error, tcp::socket socket) {
        OnAccepted(error, std::move(socket));
      });
}

void RoomServer::OnAccepted(const boost::system::error_code& error,
                            tcp::socket socket) {
  if (stopping_ || error == asio::error::operation_aborted) return;
  if (error == asio::error::no_descriptors ||
      error.value() == ENFILE) {  // the process's or the system's table
    RefuseWhileOutOfDescriptors(error);
    return;
  }
  if (error) {
    // Out of memory or the like: wait instead of spinning.
    logger_->Error() << "accept failed: " << error.message();
    PauseAccepting();
    return;
  }
  if (options_.max_connections > 0 &&
      connections_.size() >= options_.max_connections) {
    // Refused while descriptors are still left, so that the process never
    // runs out of them in the first place.
    if (!out_of_descriptors_) {
      out_of_descriptors_ = true;
      logger_->Warning() << "at the connection limit ("
                         << options_.max_connections
                         << ", from the open-file limit): refusing new "
                            "connections";
    }
    ++refused_;
    boost::system::error_code ignored;
    socket.close(ignored);
    Accept();
    return;
  }
  if (out_of_descriptors_) {
    logger_->Info() << "accepting connections again; refused " << refused_
                    << " meanwhile";
    out_of_descriptors_ = false;
    refused_ = 0;
  }
  boost::system::error_code ignored;
  const asio::ip::address address = socket.remote_endpoint(ignored).address();
  size_t& from_address = per_address_[address];
  if (from_address >= options_.max_connections_per_address) {
    logger_->Warning() << "connection from " << address << " refused: already "
                       << from_address << " connections from that address";
    socket.close(ignored);
    Accept();
    return;
  }
  ++from_address;
  // Output is already gathered per loop turn; do not hold it back again.
  socket.set_option(tcp::no_delay(true), ignored);
  // Flush writes directly and leaves the rest to an asynchronous write.
  socket.non_blocking(true, ignored);
  const ConnectionId id = next_id_++;
  auto connection =
      std::make_shared<Connection>(this, id, std::move(socket), address);
  logger_->Info().Event("connection_opened").Connection(id)
      << "connection " << id << " opened from "
      << EndpointText(connection->socket());
  connections_.emplace(id, connection);
  limiter_.OnConnectionOpened(id, address);
  metrics_.connections_accepted.Add();
  metrics_.connections.Set(static_cast<int64_t>(connections_.size()));
  connection->Start();
  Accept();
}

void RoomServer::RefuseWhileOutOfDescriptors(
    const boost::system::error_code& error) {
  if (!out_of_descriptors_) {
    out_of_descriptors_ = true;
    logger_->Warning() << "out of descriptors (" << error.message() << ", "
                       << connections_.size()
                       << " connections open): refusing new connections";
  }
  // The reserve descriptor makes room to accept each waiting connection
  // and close it at once, so that its client sees the refusal instead of
  // hanging in the backlog.
  for (int i = 0; i < kMaxRefusalsPerTurn; ++i) {
    if (reserve_fd_ < 0) return PauseAccepting();
    ::close(reserve_fd_);
    const int fd =
        ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    const int accept_errno = errno;
    if (fd >= 0) {
      ::close(fd);
      ++refused_;
    }
    reserve_fd_ = OpenReserve();
    if (fd < 0 && accept_errno != EAGAIN && accept_errno != EWOULDBLOCK) {
      return PauseAccepting();
    }
    if (fd < 0) {
      // Nobody waits. An accept now would fail at once again (the kernel
      // wants a free descriptor before it looks at the backlog), so wait
      // until a client connects and try then.
      acceptor_.async_wait(tcp::acceptor::wait_read,
                           [this](const boost::system::error_code& e) {
                             if (!e && !stopping_) Accept();
                           });
      return;
    }
  }
  Accept();  // more are waiting: refuse them in the next handler
}

void RoomServer::PauseAccepting() {
  accept_retry_timer_.expires_after(std::chrono::milliseconds(100));
  accept_retry_timer_.async_wait([this](const boost::system::error_code& e) {
    if (!e && !stopping_) Accept();
  });
}

int RoomServer::OpenReserve() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void RoomServer::OnConnectionClosed(ConnectionId id) {
  connections_.erase(id);
  metrics_.connections.Set(static_cast<int64_t>(connections_.size()));
  limiter_.OnConnectionClosed(id);
  if (stopping_) return;
  asio::post(*io_, [this, id] {
    if (stopping_) return;
    if (cluster_) cluster_->OnLocalClosed(id);
    service_.OnConnectionClosed(id, Clock::now());
  });
}

void RoomServer::ReleaseReadLimits(const asio::ip::address& address,
                                   size_t pending_bytes) {
  pending_bytes_ -= pending_bytes;
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

void RoomServer::ScheduleGraceTick() {
  // Fine enough for short grace periods in tests, cheap for long ones.
  const Clock::duration interval = std::clamp<Clock::duration>(
      options_.service.grace / 8, std::chrono::milliseconds(20),
      std::chrono::seconds(1));
  grace_timer_.expires_after(interval);
  grace_timer_.async_wait([this](const boost::system::error_code& error) {
    if (error || stopping_) return;
    service_.ExpireGrace(Clock::now());
    ScheduleGraceTick();
  });
}

void RoomServer::OnGatewayHealth(const std::string& url, bool up) {
  if (stopping_) return;
  service_.OnGatewayHealth(url, up);
}

}  // namespace roomd
}  // namespace parley
