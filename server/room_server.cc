#include "server/room_server.h"

#include <algorithm>
#include <array>
#include <deque>
#include <sstream>
#include <utility>
#include <vector>

#include "room/room_frame.h"

namespace parley {
namespace roomd {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Frames gathered into one write.
constexpr size_t kMaxBuffersPerWrite = 64;
constexpr size_t kReadBufferSize = 4096;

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
    ArmIdleTimer(Due());
    Read();
  }

  void Enqueue(const Frame& frame) {
    if (closed_ || closed_by_overflow_) return;
    queued_bytes_ += frame->size();
    queue_.push_back(frame);
    if (queued_bytes_ > server_->options_.max_output_queue) {
      // Called from inside the service: close later, not under its feet.
      closed_by_overflow_ = true;
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->Close("output queue overflow (client does not read)");
      });
      return;
    }
    if (!writing_) Write();
  }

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
    socket_.async_read_some(asio::buffer(read_buffer_),
                            [self = shared_from_this()](
                                const boost::system::error_code& error,
                                size_t size) { self->OnRead(error, size); });
  }

  void OnRead(const boost::system::error_code& error, size_t size) {
    if (closed_) return;
    if (error) {
      Close(error == asio::error::eof ? "closed by the client"
                                      : "read error: " + error.message());
      return;
    }
    last_read_ = Clock::now();
    const Clock::time_point now = last_read_;
    RoomService& service = server_->service_;
    Logger* logger = server_->logger_;
    RoomdMetrics& metrics = server_->metrics_;
    metrics.received_bytes.Add(size);
    const ConnectionId id = id_;
    bool completed = false;  // a frame ended in this read
    const bool in_bounds = decoder_.Feed(
        read_buffer_.data(), size,
        [&service, id, now, &completed](const Json::Value& content) {
          completed = true;
          service.OnContent(id, content, now);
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
    if (!frame_pending_) return idle;
    return std::min(idle, frame_started_ + server_->options_.frame_timeout);
  }

  void Write() {
    writing_ = true;
    const size_t count = std::min(queue_.size(), kMaxBuffersPerWrite);
    buffers_.clear();
    for (size_t i = 0; i < count; ++i) {
      buffers_.push_back(asio::buffer(*queue_[i]));
    }
    asio::async_write(
        socket_, buffers_,
        [self = shared_from_this(), count](
            const boost::system::error_code& error, size_t written) {
          self->OnWritten(error, count, written);
        });
  }

  void OnWritten(const boost::system::error_code& error, size_t count,
                 size_t written) {
    writing_ = false;
    if (closed_) return;
    if (error) {
      Close("write error: " + error.message());
      return;
    }
    queued_bytes_ -= written;
    server_->metrics_.events_sent.Add(count);
    server_->metrics_.sent_bytes.Add(written);
    queue_.erase(queue_.begin(), queue_.begin() + count);
    if (!queue_.empty() && !closed_by_overflow_) Write();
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
  const asio::ip::address address_;  // the peer's, counted per address
  asio::steady_timer idle_timer_;
  Clock::time_point last_read_;
  RoomFrameDecoder decoder_;
  size_t pending_bytes_ = 0;  // counted in server_->pending_bytes_
  bool frame_pending_ = false;
  Clock::time_point frame_started_;  // when frame_pending_
  std::array<uint8_t, kReadBufferSize> read_buffer_;
  std::deque<Frame> queue_;
  std::vector<asio::const_buffer> buffers_;  // the write in flight
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool closed_by_overflow_ = false;
};

RoomServer::RoomServer(asio::io_context* io, RoomServerOptions options,
                       Logger* logger)
    : io_(io),
      options_(std::move(options)),
      logger_(logger),
      service_(options_.service, this, logger, &metrics_),
      acceptor_(*io),
      accept_retry_timer_(*io),
      grace_timer_(*io) {}

RoomServer::~RoomServer() { Stop(); }

bool RoomServer::Listen(std::string* error) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(options_.host, ec);
  if (ec) {
    tcp::resolver resolver(*io_);
    auto results = resolver.resolve(options_.host, "", ec);
    if (ec || results.empty()) {
      *error = "cannot resolve " + options_.host;
      return false;
    }
    address = results.begin()->endpoint().address();
  }
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + options_.host + ":" +
             std::to_string(options_.port) + ": " + ec.message();
    acceptor_.close(ec);
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  return true;
}

void RoomServer::Start() {
  logger_->Info().Event("listening")
      << "listening on " << acceptor_.local_endpoint();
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
  // Close() erases from the map; close from a copy.
  auto connections = connections_;
  for (auto& entry : connections) entry.second->Close("service stopping");
  connections_.clear();
}

void RoomServer::Send(ConnectionId connection, const Frame& frame) {
  auto it = connections_.find(connection);
  if (it != connections_.end()) it->second->Enqueue(frame);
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
  if (error) {
    // Typically out of file descriptors: wait instead of spinning.
    logger_->Error().Event("accept_failed")
        << "accept failed: " << error.message();
    accept_retry_timer_.expires_after(std::chrono::milliseconds(100));
    accept_retry_timer_.async_wait([this](const boost::system::error_code& e) {
      if (!e && !stopping_) Accept();
    });
    return;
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
  // Events are small frames; send them at once.
  socket.set_option(tcp::no_delay(true), ignored);
  const ConnectionId id = next_id_++;
  auto connection =
      std::make_shared<Connection>(this, id, std::move(socket), address);
  logger_->Info().Event("connection_opened").Connection(id)
      << "connection " << id << " opened from "
      << EndpointText(connection->socket());
  connections_.emplace(id, connection);
  metrics_.connections_accepted.Add();
  metrics_.connections.Set(static_cast<int64_t>(connections_.size()));
  connection->Start();
  Accept();
}

void RoomServer::OnConnectionClosed(ConnectionId id) {
  connections_.erase(id);
  metrics_.connections.Set(static_cast<int64_t>(connections_.size()));
  if (stopping_) return;
  asio::post(*io_, [this, id] {
    if (!stopping_) service_.OnConnectionClosed(id, Clock::now());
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

}  // namespace roomd
}  // namespace parley
