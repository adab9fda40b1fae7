#include "room/room_handle.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/log.h"
#include "room/host_text.h"
#include "room/room_frame.h"
#include "room/room_protocol.h"

namespace parley {
namespace {

// Set while this thread runs a reconnection. A request made from inside
// the connection callback of that reconnection whose send fails must not
// start another one: this thread already holds the reconnection mutex.
thread_local bool t_in_reconnect = false;

// How many connection callbacks this thread is inside: a Stop called from
// one of them must not wait for itself.
thread_local int t_in_conn_callback = 0;

// One read of the receive thread.
constexpr size_t kReceiveBufferSize = 1024;

// The back-off of reconnection after a drop: the first attempt at once,
// then 0.1 s doubling to 5 s; each wait is jittered by up to a fifth
// either way, so that the clients of a restarted service do not all come
// back in the same instant.
constexpr std::chrono::milliseconds kBackoffFirst{100};
constexpr std::chrono::milliseconds kBackoffMax{5000};

std::chrono::milliseconds NextBackoff(std::chrono::milliseconds delay) {
  if (delay.count() == 0) return kBackoffFirst;
  return std::min(delay * 2, kBackoffMax);
}

std::chrono::milliseconds Jittered(std::chrono::milliseconds delay) {
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<long> spread(-delay.count() / 5,
                                             delay.count() / 5);
  return delay + std::chrono::milliseconds(spread(random));
}

std::string Address(const std::string& host, const std::string& port) {
  return host + ":" + port;
}

}  // namespace

RoomHandle::Config::Config() : Config(DefaultSettings()) {}

RoomHandle::Config::Config(const Settings& settings)
    : host(settings.room_service_host),
      port(settings.room_service_port),
      tls(settings.room_service_tls),
      ca_file(settings.room_service_ca),
      version(settings.client_version),
      heartbeat(settings.heartbeat_ms),
      destroy_delay(settings.meeting_end_delay_ms) {}

RoomHandle::Config RoomHandle::Config::FromSettings(const Settings& settings) {
  return Config(settings);
}

RoomHandle::RoomHandle() : RoomHandle(Config()) {}

RoomHandle::RoomHandle(Config config) : config_(std::move(config)) {
  // Until the first Start there is no service to reach: a request made
  // before it fails and its reconnection attempt cannot connect.
  active_config_.host.clear();
  active_config_.port = 0;
  active_config_.version.clear();
}

RoomHandle::~RoomHandle() {
  // No reconnection may start while the object goes away.
  MarkStopped();
  WakeReconnectWaiters();
  DeleteTimers();
  CloseConnection();
  // Every receive thread has its socket shut down now and ends soon; wait
  // until none can touch this object any more.
  std::unique_lock<std::mutex> lock(receive_threads_->mutex);
  receive_threads_->ended.wait(
      lock, [this] { return receive_threads_->running == 0; });
}

void RoomHandle::SetConfig(const Config& config) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  config_ = config;
}

int RoomHandle::Start() { return StartUnlessStoppedSince(stop_count()); }

uint64_t RoomHandle::stop_count() const {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  return stop_count_;
}

int RoomHandle::StartUnlessStoppedSince(uint64_t stop_count) {
  {
    // Checked and cleared together with Stop's setting, so that a Stop
    // that comes first is never undone.
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (stop_count_ != stop_count) return -1;
    stopping_ = false;
  }
  Config config;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    active_config_ = config_;
    config = active_config_;
  }
  {
    std::lock_guard<std::mutex> lock(reconnect_mutex_);
    next_delay_ = std::chrono::milliseconds(0);
  }
  {
    // A new session has no visit to resume.
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_.resume_token.clear();
    state_.last_seq = 0;
  }
  link_state_ = -1;
  const std::string port = std::to_string(config.port);
  ReportLinkState(PARLEY_LINK_STATE_CONNECTING,
                  "connecting to " + Address(config.host, port));

  std::shared_ptr<TcpSocket> socket;
  if (Connect(config, &socket) != 0) {
    ReportLinkState(PARLEY_LINK_STATE_DOWN,
                    "cannot connect to " + Address(config.host, port));
    return -1;
  }
  StartReceiveThread(socket);

  // The host may have stopped the link from its connection callback; no
  // heartbeat is made then.
  if (!ArmHeartbeat()) {
    PARLEY_LOG(kError) << "The room service heartbeat could not be started "
                          "(no timer thread): the room service may close "
                          "the connection as idle, and the library then "
                          "reconnects";
  }
  return 0;
}

void RoomHandle::Stop() {
  if (!stopping_) ReportLinkState(PARLEY_LINK_STATE_DOWN, "closed");
  MarkStopped();
  WakeReconnectWaiters();
  DeleteTimers();
  CloseConnection();
}

void RoomHandle::WakeReconnectWaiters() {
  // Taking the lock orders the notification after a waiter's check.
  { std::lock_guard<std::mutex> lock(reconnect_mutex_); }
  reconnect_done_.notify_all();
}

std::shared_ptr<TimerQueue> RoomHandle::QueueForTimerLocked() {
  if (session_timers_) return session_timers_;
  return std::shared_ptr<TimerQueue>(TimerQueue::Create());
}

void RoomHandle::SetTimerQueue(std::shared_ptr<TimerQueue> timers) {
  std::shared_ptr<TimerQueue> heartbeat_queue, destroy_queue, previous;
  TimerQueue::TimerId heartbeat_timer = 0, destroy_timer = 0;
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    previous = std::move(session_timers_);
    session_timers_ = std::move(timers);
    // Timers on the queue that goes are moved nowhere: they are deleted,
    // and a later connection or meeting end arms them anew.
    if (previous && heartbeat_queue_ == previous) {
      heartbeat_queue = std::move(heartbeat_queue_);
      heartbeat_timer = heartbeat_timer_;
      heartbeat_timer_ = 0;
    }
    if (previous && destroy_queue_ == previous) {
      destroy_queue = std::move(destroy_queue_);
      destroy_timer = destroy_timer_;
      destroy_timer_ = 0;
    }
  }
  DisposeTimer(std::move(heartbeat_queue), heartbeat_timer, true);
  DisposeTimer(std::move(destroy_queue), destroy_timer, true);
  // A link still up keeps its heartbeat, now on the new queue.
  if (heartbeat_timer != 0) (void)ArmHeartbeat();
}

bool RoomHandle::ArmHeartbeat() {
  std::chrono::milliseconds period;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    period = active_config_.heartbeat;
  }
  std::lock_guard<std::mutex> lock(timer_mutex_);
  // Stop sets `stopping_` before it takes timer_mutex_ to delete the
  // timers, so a heartbeat made here is either seen by it or not made.
  if (stopping_ || heartbeat_queue_ || heartbeat_timer_ != 0) return true;
  heartbeat_queue_ = QueueForTimerLocked();
  if (heartbeat_queue_) {
    heartbeat_timer_ = heartbeat_queue_->CreateTimer(
        [this] { SendHeartbeat(); }, period, period);
  }
  if (heartbeat_timer_ != 0) return true;
  heartbeat_queue_.reset();
  return false;
}

void RoomHandle::DisposeTimer(std::shared_ptr<TimerQueue> queue,
                              TimerQueue::TimerId timer, bool shared) {
  if (!queue) return;
  if (shared) {
    // The session's queue runs on for its other timers; its owner ends it
    // (waiting for a callback still running here).
    if (timer != 0) queue->DeleteTimer(timer);
    return;
  }
  if (queue->IsWorkerThread()) {
    // Called from this queue's own callback: the timer is removed (the
    // deletion is refused only for the wait), and the queue is ended by a
    // helper thread once this callback has returned.
    // The callback still runs on in this object after Stop returns, so
    // the helper counts as a thread the destructor waits for: it ends
    // only once the worker (and with it the callback) has finished.
    queue->DeleteTimer(timer);
    queue->Shutdown();
    std::shared_ptr<ReceiveThreads> threads = receive_threads_;
    {
      std::lock_guard<std::mutex> lock(threads->mutex);
      ++threads->running;
    }
    try {
      std::thread([q = std::move(queue), threads]() mutable {
        q.reset();
        std::lock_guard<std::mutex> lock(threads->mutex);
        --threads->running;
        threads->ended.notify_all();
      }).detach();
      return;
    } catch (const std::system_error&) {
      // Falls through: the queue's destructor copes, with an error log.
      std::lock_guard<std::mutex> lock(threads->mutex);
      --threads->running;
    }
  } else if (timer != 0) {
    queue->DeleteTimer(timer);
  }
  queue.reset();
}

void RoomHandle::DeleteTimers() {
  std::shared_ptr<TimerQueue> heartbeat_queue, destroy_queue;
  TimerQueue::TimerId heartbeat_timer, destroy_timer;
  bool heartbeat_shared, destroy_shared;
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    heartbeat_shared = heartbeat_queue_ && heartbeat_queue_ == session_timers_;
    destroy_shared = destroy_queue_ && destroy_queue_ == session_timers_;
    heartbeat_queue = std::move(heartbeat_queue_);
    heartbeat_timer = heartbeat_timer_;
    heartbeat_timer_ = 0;
    destroy_queue = std::move(destroy_queue_);
    destroy_timer = destroy_timer_;
    destroy_timer_ = 0;
  }
  DisposeTimer(std::move(heartbeat_queue), heartbeat_timer, heartbeat_shared);
  DisposeTimer(std::move(destroy_queue), destroy_timer, destroy_shared);
}

void RoomHandle::ArmDestroyTimer() {
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    delay = active_config_.destroy_delay;
  }
  std::lock_guard<std::mutex> lock(timer_mutex_);
  if (destroy_queue_ || destroy_timer_ != 0) return;
  destroy_queue_ = QueueForTimerLocked();
  if (destroy_queue_) {
    destroy_timer_ = destroy_queue_->CreateTimer(
        [this] { DestroyRoom(); }, delay, std::chrono::milliseconds(0));
  }
  if (destroy_timer_ == 0) {
    PARLEY_LOG(kError) << "The end-of-meeting timer could not be started (no "
                          "timer thread): the room is not destroyed after "
                          "the meeting's end; call DestroyRoom to end it";
    destroy_queue_.reset();
  }
}

void RoomHandle::CancelDestroyTimer() {
  std::shared_ptr<TimerQueue> queue;
  TimerQueue::TimerId timer;
  bool shared;
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    shared = destroy_queue_ && destroy_queue_ == session_timers_;
    queue = std::move(destroy_queue_);
    timer = destroy_timer_;
    destroy_timer_ = 0;
  }
  DisposeTimer(std::move(queue), timer, shared);
}

std::shared_ptr<TcpSocket> RoomHandle::CurrentSocket() const {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  return socket_;
}

void RoomHandle::CloseConnection() {
  std::shared_ptr<TcpSocket> socket;
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    socket = std::move(socket_);
    socket_.reset();
    connected_ = false;
  }
  // Wakes a receive thread blocked on it; the descriptor is closed by the
  // last holder, so no other thread's call can reach a reused descriptor.
  if (socket) socket->Shutdown();
}

bool RoomHandle::DropSocket(const std::shared_ptr<TcpSocket>& socket) {
  bool current;
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    current = socket_ == socket;
    if (current) {
      socket_.reset();
      connected_ = false;
    }
  }
  socket->Shutdown();
  return current;
}

void RoomHandle::MarkStopped() {
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    stopping_ = true;
    ++stop_count_;
  }
  // A callback that began before `stopping_` was set is waited for, unless
  // this thread is inside one (the host stopping from its callback); one
  // that would begin now sees `stopping_` and is not made.
  if (t_in_conn_callback > 0) return;
  std::unique_lock<std::mutex> lock(conn_callback_mutex_);
  conn_callback_done_.wait(lock,
                           [this] { return conn_callbacks_running_ == 0; });
}

void RoomHandle::InvokeConnCallback(int status) {
  {
    std::lock_guard<std::mutex> lock(conn_callback_mutex_);
    // A stopped link tells the host nothing more: the host has closed it.
    if (stopping_) return;
    ++conn_callbacks_running_;
  }
  // The slot is read once; no lock of ours is held.
  ++t_in_conn_callback;
  callbacks_.Call(callbacks_.conn, status);
  --t_in_conn_callback;
  {
    std::lock_guard<std::mutex> lock(conn_callback_mutex_);
    --conn_callbacks_running_;
  }
  conn_callback_done_.notify_all();
}

int RoomHandle::Connect(const Config& config, std::shared_ptr<TcpSocket>* out,
                        bool restored) {
  const std::string& host = config.host;
  const std::string port = std::to_string(config.port);
  if (host.empty() || port == "0") return -1;  // never started
  if (!NetworkStartup()) return -1;
  auto socket = std::make_shared<TcpSocket>();
  TlsClientOptions tls;
  tls.ca_file = config.ca_file;
  tls.host = host;
  tls.ca_option = "room_service_ca";
  tls.host_option = "room_service_host";
  std::string tls_error;
  const TcpSocket::ConnectResult result =
      socket->Connect(host, port, config.tls ? &tls : nullptr, &tls_error);
  switch (result) {
    case TcpSocket::ConnectResult::kResolveFailed:
      // A failed attempt all the same: the host hears of it, and the log
      // names the cause.
      PARLEY_LOG(kWarning) << "room service host name \"" << LogSafeText(host)
                           << "\" does not resolve: check room_service_host";
      NetworkCleanup();
      InvokeConnCallback(-1);
      return -1;
    case TcpSocket::ConnectResult::kSocketFailed:
      // Not reported to the host: the connect itself was never tried.
      PARLEY_LOG(kWarning) << "Room service " << host << ":" << port
                           << " cannot be reached: the name does not resolve "
                              "or no socket could be made. Check the "
                              "room_service_host option; ConnCallback "
                              "reports -1";
      NetworkCleanup();
      return -1;
    case TcpSocket::ConnectResult::kConnectFailed:
      PARLEY_LOG(kWarning) << "Cannot connect to the room service at " << host
                           << ":" << port
                           << ": check that parley-roomd runs there and the "
                              "room_service_host and room_service_port "
                              "options; ConnCallback reports -1";
      NetworkCleanup();
      InvokeConnCallback(-1);
      return -1;
    case TcpSocket::ConnectResult::kTlsFailed:
      // Nothing but the handshake went out: no request reached a service
      // that could not prove who it is.
      PARLEY_LOG(kWarning) << "TLS with the room service at " << host << ":"
                           << port << " failed: " << tls_error
                           << " (room_service_tls is 1); ConnCallback "
                              "reports -1";
      NetworkCleanup();
      InvokeConnCallback(-1);
      return -1;
    case TcpSocket::ConnectResult::kConnected:
      break;
  }
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (stopping_) {
      // Stopped while connecting: the connection is not taken into use.
      socket->Shutdown();
      return -1;
    }
    std::shared_ptr<TcpSocket> old = std::move(socket_);
    if (old) old->Shutdown();
    socket_ = socket;
    // Marked up before the host hears of it, so that a request from inside
    // the callback goes out on this connection and a failure of it marks
    // the link down again.
    connected_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(reconnect_mutex_);
    connected_at_ = std::chrono::steady_clock::now();
  }
  delivered_ = false;
  PARLEY_LOG(kInfo) << "room service connected at " << host << ":" << port;
  ReportLinkState(PARLEY_LINK_STATE_UP, "connected to " + Address(host, port));
  if (restored) {
    if (RoomHandleObserver* observer = observer_.load()) {
      observer->OnRoomLinkRestored();
    }
  }
  InvokeConnCallback(0);
  *out = std::move(socket);
  return 0;
}

int RoomHandle::Reconnect() {
  if (stopping_ || t_in_reconnect) return -1;
  {
    std::unique_lock<std::mutex> lock(reconnect_mutex_);
    reconnect_done_.wait(lock, [this] { return !reconnecting_ || stopping_; });
    if (stopping_) return -1;
    // Another thread has reconnected meanwhile (or the link was never
    // marked down).
    if (connected_) return 0;
    reconnecting_ = true;
  }
  CloseConnection();
  Config config;
  {
    std::lock_guard<std::mutex> config_lock(config_mutex_);
    config = active_config_;
  }
  t_in_reconnect = true;
  std::shared_ptr<TcpSocket> socket;
  const int result = Connect(config, &socket, /*restored=*/true);
  if (result == 0) StartReceiveThread(std::move(socket));
  t_in_reconnect = false;
  {
    std::lock_guard<std::mutex> lock(reconnect_mutex_);
    reconnecting_ = false;
  }
  reconnect_done_.notify_all();
  return result;
}

bool RoomHandle::StartReceiveThread(std::shared_ptr<TcpSocket> socket) {
  std::shared_ptr<ReceiveThreads> threads = receive_threads_;
  {
    std::lock_guard<std::mutex> lock(threads->mutex);
    ++threads->running;
  }
  try {
    std::thread([this, socket, threads] {
      ReceiveLoop(socket);
      // The last touch of this object was in ReceiveLoop; from here only
      // the shared counter is used.
      std::lock_guard<std::mutex> lock(threads->mutex);
      --threads->running;
      threads->ended.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> lock(threads->mutex);
      --threads->running;
      threads->ended.notify_all();
    }
    PARLEY_LOG(kError) << "No thread could be started to read the room "
                          "service ("
                       << e.what()
                       << "); the connection is dropped and made again at "
                          "the next request";
    // Nobody would read this connection: mark the link down, so that the
    // next send reconnects.
    DropSocket(socket);
    return false;
  }
}

void RoomHandle::ReceiveLoop(std::shared_ptr<TcpSocket> socket) {
  RoomFrameDecoder decoder;
  // What the service sent is never logged, only what was wrong with it
  // and sizes: its bytes may hold terminal escapes or forged lines.
  decoder.set_cut_handler([](size_t kept, size_t cut) {
    PARLEY_LOG(kWarning) << "room service frame of " << kept
                         << " bytes went on for " << cut
                         << " bytes past its announced length; they were "
                            "cut off";
  });
  auto drop = [](const std::string& reason) {
    PARLEY_LOG(kWarning) << "room service frame dropped: " << reason;
  };
  uint8_t buffer[kReceiveBufferSize];
  auto deliver = [this](const Json::Value& content) {
    // A stopped link delivers nothing more, also from the rest of a read.
    if (stopping_) return;
    delivered_ = true;
    if (!NoteSequence(content)) return;
    RoomHandleObserver* observer = observer_.load();
    if (observer != nullptr) observer->OnRoomMessage(content);
  };
  bool closed_by_service = false;
  std::string reason = "closed by the room service";
  while (true) {
    const ssize_t n = socket->Recv(buffer, sizeof(buffer));
    if (n == 0) {
      closed_by_service = true;
      break;
    }
    if (n < 0) {
      // A reset or another read error ends the connection as a close does.
      reason = "read error on the room service connection";
      closed_by_service = true;
      break;
    }
    bool in_bounds = false;
    try {
      in_bounds = decoder.Feed(buffer, static_cast<size_t>(n), deliver, drop);
      if (!in_bounds) {
        PARLEY_LOG(kError) << "The room service sent a frame whose length is "
                              "out of bounds; the connection is closed and "
                              "made again. Check that room_service_port is a "
                              "parley-roomd";
      }
    } catch (const std::exception& e) {
      // Nothing the service sends may end this thread, and with it the
      // process: what cannot be handled closes the connection, which is
      // then made anew.
      PARLEY_LOG(kError) << "room service input could not be handled ("
                         << e.what() << "); closing the connection";
    }
    if (!in_bounds) {
      reason = "room service input out of bounds";
      closed_by_service = true;
      break;
    }
    if (stopping_ || CurrentSocket() != socket) break;
  }
  if (stopping_ || !closed_by_service) return;
  // Only the thread of the current connection reconnects; a connection
  // that was replaced meanwhile has been dealt with by its replacer.
  if (!DropSocket(socket)) return;
  PARLEY_LOG(kWarning) << "room service link lost (" << reason
                       << "); reconnecting";
  ReportLinkState(PARLEY_LINK_STATE_RECONNECTING, reason);
  NoteConnectionEnded();
  ReconnectWithBackoff();
}

bool RoomHandle::NoteSequence(const Json::Value& content) {
  if (!content.isObject()) return true;
  const Json::Value& result = content["result"];
  const Json::Value& data = content["data"];
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (result.isInt() && (result.asInt() == room_protocol::kEntered ||
                         result.asInt() == room_protocol::kResumed)) {
    // The answer that starts or resumes a visit: its token and the number
    // after which the visit's events begin.
    if (!data.isObject()) return true;
    const Json::Value& token = data["resume_token"];
    if (token.isString()) state_.resume_token = token.asString();
    const Json::Value& seq = data["seq"];
    if (seq.isUInt64()) state_.last_seq = seq.asUInt64();
    return true;
  }
  const Json::Value& seq = content["seq"];
  if (!seq.isUInt64()) return true;  // an answer, or an older service
  if (seq.asUInt64() <= state_.last_seq) {
    PARLEY_LOG(kInfo) << "room event " << seq.asUInt64()
                      << " was delivered before; not again";
    return false;
  }
  state_.last_seq = seq.asUInt64();
  return true;
}

void RoomHandle::NoteConnectionEnded() {
  std::lock_guard<std::mutex> lock(reconnect_mutex_);
  const bool proved =
      delivered_.load() ||
      std::chrono::steady_clock::now() - connected_at_ >= kBackoffMax;
  if (proved) next_delay_ = std::chrono::milliseconds(0);
}

void RoomHandle::ReconnectWithBackoff() {
  {
    std::lock_guard<std::mutex> lock(reconnect_mutex_);
    if (backoff_running_) return;
    backoff_running_ = true;
  }
  while (!stopping_) {
    std::chrono::milliseconds delay;
    {
      std::unique_lock<std::mutex> lock(reconnect_mutex_);
      delay = next_delay_;
      next_delay_ = NextBackoff(next_delay_);
      // Stop wakes this wait (WakeReconnectWaiters).
      if (delay.count() > 0) {
        reconnect_done_.wait_for(lock, Jittered(delay),
                                 [this] { return stopping_.load(); });
      }
    }
    if (stopping_) break;
    // Up again (through this attempt or another thread's); a connection
    // that failed again inside its own connection callback is retried.
    if (connected_ || (Reconnect() == 0 && connected_)) break;
  }
  std::lock_guard<std::mutex> lock(reconnect_mutex_);
  backoff_running_ = false;
}

void RoomHandle::StartBackoffThread() {
  {
    std::lock_guard<std::mutex> lock(reconnect_mutex_);
    if (backoff_running_) return;
  }
  std::shared_ptr<ReceiveThreads> threads = receive_threads_;
  {
    std::lock_guard<std::mutex> lock(threads->mutex);
    ++threads->running;
  }
  try {
    std::thread([this, threads] {
      ReconnectWithBackoff();
      std::lock_guard<std::mutex> lock(threads->mutex);
      --threads->running;
      threads->ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(threads->mutex);
    --threads->running;
    threads->ended.notify_all();
    PARLEY_LOG(kError) << "room service reconnection thread could not be "
                          "started: "
                       << e.what();
  }
}

void RoomHandle::ReportLinkState(int state, const std::string& reason) {
  if (stopping_ && state != PARLEY_LINK_STATE_DOWN) return;
  if (link_state_.exchange(state) == state) return;
  PARLEY_LOG(kInfo) << "room service link state " << state << ": " << reason;
  callbacks_.ReportLinkState(PARLEY_LINK_ROOM_SERVICE, state, reason);
}

int RoomHandle::SendFrame(const std::string& frame_text) {
  if (frame_text.size() > kMaxOutgoingFrameText) {
    // The frame text carries keys and user texts: only its size is logged.
    PARLEY_LOG(kError) << "A room service request of " << frame_text.size()
                       << " bytes was not sent: the limit is "
                       << kMaxOutgoingFrameText
                       << " bytes; use a shorter uid, room theme or key";
    return -1;
  }
  if (stopping_) return -1;
  const std::string wire = EncodeRoomFrame(frame_text);
  std::shared_ptr<TcpSocket> socket = CurrentSocket();
  if (socket) {
    bool sent = true;
    {
      std::lock_guard<std::mutex> lock(send_mutex_);
      size_t done = 0;
      while (done < wire.size()) {
        const ssize_t n = socket->Send(wire.data() + done, wire.size() - done);
        if (n <= 0) {
          sent = false;
          break;
        }
        done += static_cast<size_t>(n);
      }
    }
    if (sent) return 0;
    PARLEY_LOG(kWarning) << "Sending to the room service failed: the request "
                            "is lost and the link reconnects; repeat it once "
                            "ConnCallback reports 0";
    if (DropSocket(socket)) {
      ReportLinkState(PARLEY_LINK_STATE_RECONNECTING,
                      "send to the room service failed");
      NoteConnectionEnded();
      // An established link that broke is brought back: one attempt now,
      // then the back-off loop on a helper thread.
      if (t_in_reconnect || Reconnect() != 0 || !connected_) {
        StartBackoffThread();
      }
      return -1;
    }
  } else {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    connected_ = false;
  }
  // While the back-off loop runs, it alone makes the attempts: requests
  // and heartbeats fail at once instead of hammering the service.
  bool backoff_running;
  {
    std::lock_guard<std::mutex> lock(reconnect_mutex_);
    backoff_running = backoff_running_;
  }
  if (!t_in_reconnect && !backoff_running) Reconnect();
  return -1;
}

namespace {

// The C API call behind a request, for the host's log.
const char* RequestName(int cmd) {
  switch (cmd) {
    case room_protocol::kCreateRoom:
      return "CreateRoom";
    case room_protocol::kEnterRoom:
      return "EnterRoom";
    case room_protocol::kLeaveRoom:
      return "LeaveRoom";
    case room_protocol::kDestroyRoom:
      return "DestroyRoom";
    case room_protocol::kKickOne:
      return "KickOne";
    case room_protocol::kMuteOne:
      return "MuteOne";
    case room_protocol::kUnMuteOne:
      return "UnMuteOne";
    case room_protocol::kSilence:
      return "Silence";
    case room_protocol::kSpeak:
      return "Speak";
    case room_protocol::kMuteAll:
      return "MuteAll";
    case room_protocol::kUnMuteAll:
      return "UnMuteAll";
    case room_protocol::kStartMeeting:
      return "StartMeeting";
    case room_protocol::kPauseMeeting:
      return "PauseMeeting";
    case room_protocol::kContinueMeeting:
      return "ContinueMeeting";
    case room_protocol::kEndMeeting:
      return "EndMeeting";
    case room_protocol::kChangeAdmin:
      return "ChangeAdmin";
    case room_protocol::kChangeSettings:
      return "ChangeRoomSettings";
    case room_protocol::kResume:
      return "The visit's resume";
    default:
      return "a request";
  }
}

}  // namespace

int RoomHandle::SendRequest(int cmd, Json::Value content) {
  content["cmd"] = cmd;
  std::string version;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    version = active_config_.version;
  }
  const int result = SendFrame(BuildRoomFrame(version, cmd, content));
  // A request lost this way gets no answer, so the host hears why here;
  // the heartbeat's own loss is the reconnection's business.
  if (result != 0 && cmd != room_protocol::kHeartbeat) {
    if (stopping_) {
      PARLEY_LOG(kWarning) << RequestName(cmd)
                           << " not sent: the session is closed or its room "
                              "visit has ended; Close, then Start again for a "
                              "new visit";
    } else if (!CurrentSocket()) {
      PARLEY_LOG(kWarning) << RequestName(cmd)
                           << " not sent: not connected to the room service; "
                              "the link reconnects, repeat it once "
                              "ConnCallback reports 0";
    }
  }
  return result;
}

RoomHandle::RoomState RoomHandle::room_state() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

void RoomHandle::SetObserver(RoomHandleObserver* observer) {
  observer_.store(observer);
}

namespace {

// A text a request names, with the host buffer it must fit.
struct NamedText {
  const char* name;
  const std::string& text;
  size_t buffer;
};

// Checks the texts a creation or an entry names. The key is a secret and
// the others may be anything, so only field names and sizes are logged.
bool RequestTextsFit(const char* request,
                     std::initializer_list<NamedText> texts) {
  for (const NamedText& field : texts) {
    if (FitsHostBuffer(field.text, field.buffer)) continue;
    PARLEY_LOG(kWarning) << request << " not sent: its " << field.name << " of "
                         << field.text.size() << " bytes is longer than "
                         << field.buffer - 1 << " or holds control bytes";
    return false;
  }
  return true;
}

}  // namespace

int RoomHandle::CreateRoom(const std::string& uid,
                           const std::string& room_theme,
                           const std::string& room_key, bool muted,
                           bool allow_join_in_meeting) {
  if (!RequestTextsFit("CreateRoom",
                       {{"uid", uid, kUidBuffer},
                        {"room_theme", room_theme, kRoomThemeBuffer},
                        {"room_key", room_key, kRoomKeyField}})) {
    return kRequestRefused;
  }
  std::string room_id;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_.uid = uid;
    state_.room_key = room_key;
    state_.room_id = RandomRoomId();
    state_.muted = muted;
    state_.resume_token.clear();
    state_.last_seq = 0;
    room_id = state_.room_id;
  }
  Json::Value content;
  content["room_id"] = room_id;
  content["room_key"] = room_key;
  content["room_theme"] = room_theme;
  content["allow_join_in_meeting"] = allow_join_in_meeting;
  return SendRequest(room_protocol::kCreateRoom, std::move(content));
}

int RoomHandle::EnterCreatedRoom() {
  const RoomState state = room_state();
  Json::Value content;
  content["muted"] = state.muted;
  content["room_id"] = state.room_id;
  content["room_key"] = state.room_key;
  content["uid"] = state.uid;
  return SendRequest(room_protocol::kEnterRoom, std::move(content));
}

int RoomHandle::EnterRoom(const std::string& uid, const std::string& room_id,
                          const std::string& room_key, bool muted) {
  if (!RequestTextsFit("EnterRoom", {{"uid", uid, kUidBuffer},
                                     {"room_id", room_id, kRoomIdBuffer},
                                     {"room_key", room_key, kRoomKeyField}})) {
    return kRequestRefused;
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_.uid = uid;
    state_.room_id = room_id;
    state_.room_key = room_key;
    state_.muted = muted;
    state_.resume_token.clear();
    state_.last_seq = 0;
  }
  Json::Value content;
  content["muted"] = muted;
  content["room_id"] = room_id;
  content["room_key"] = room_key;
  content["uid"] = uid;
  return SendRequest(room_protocol::kEnterRoom, std::move(content));
}

namespace {

Json::Value RoomContent(const std::string& room_id) {
  Json::Value content;
  content["room_id"] = room_id;
  return content;
}

Json::Value RoomUserContent(const std::string& room_id,
                            const std::string& uid) {
  Json::Value content = RoomContent(room_id);
  content["uid"] = uid;
  return content;
}

}  // namespace

int RoomHandle::LeaveRoom() {
  const RoomState state = room_state();
  return SendRequest(room_protocol::kLeaveRoom,
                     RoomUserContent(state.room_id, state.uid));
}

int RoomHandle::DestroyRoom() {
  return SendRequest(room_protocol::kDestroyRoom,
                     RoomContent(room_state().room_id));
}

int RoomHandle::KickOne(const std::string& uid) {
  return SendRequest(room_protocol::kKickOne,
                     RoomUserContent(room_state().room_id, uid));
}

int RoomHandle::MuteOne(const std::string& uid) {
  return SendRequest(room_protocol::kMuteOne,
                     RoomUserContent(room_state().room_id, uid));
}

int RoomHandle::UnMuteOne(const std::string& uid) {
  return SendRequest(room_protocol::kUnMuteOne,
                     RoomUserContent(room_state().room_id, uid));
}

int RoomHandle::Silence() {
  const RoomState state = room_state();
  return SendRequest(room_protocol::kSilence,
                     RoomUserContent(state.room_id, state.uid));
}

int RoomHandle::Speak() {
  const RoomState state = room_state();
  return SendRequest(room_protocol::kSpeak,
                     RoomUserContent(state.room_id, state.uid));
}

int RoomHandle::MuteAll() {
  return SendRequest(room_protocol::kMuteAll,
                     RoomContent(room_state().room_id));
}

int RoomHandle::UnMuteAll() {
  return SendRequest(room_protocol::kUnMuteAll,
                     RoomContent(room_state().room_id));
}

int RoomHandle::StartMeeting() {
  return SendRequest(room_protocol::kStartMeeting,
                     RoomContent(room_state().room_id));
}

int RoomHandle::PauseMeeting() {
  return SendRequest(room_protocol::kPauseMeeting,
                     RoomContent(room_state().room_id));
}

int RoomHandle::ContinueMeeting() {
  return SendRequest(room_protocol::kContinueMeeting,
                     RoomContent(room_state().room_id));
}

int RoomHandle::EndMeeting() {
  return SendRequest(room_protocol::kEndMeeting,
                     RoomContent(room_state().room_id));
}

int RoomHandle::ChangeAdmin(const std::string& uid) {
  return SendRequest(room_protocol::kChangeAdmin,
                     RoomUserContent(room_state().room_id, uid));
}

int RoomHandle::ChangeRoomSettings(const std::string& room_theme,
                                   const std::string& room_key,
                                   bool allow_join_in_meeting) {
  // The stored key stays: it is the key this client entered with.
  Json::Value content = RoomContent(room_state().room_id);
  content["room_key"] = room_key;
  content["room_theme"] = room_theme;
  content["allow_join_in_meeting"] = allow_join_in_meeting;
  return SendRequest(room_protocol::kChangeSettings, std::move(content));
}

void RoomHandle::SendHeartbeat() {
  SendRequest(room_protocol::kHeartbeat, Json::Value(Json::objectValue));
}

int RoomHandle::Resume() {
  const RoomState state = room_state();
  if (state.resume_token.empty()) return 1;
  Json::Value content = RoomUserContent(state.room_id, state.uid);
  content["token"] = state.resume_token;
  content["last_seq"] = static_cast<Json::UInt64>(state.last_seq);
  return SendRequest(room_protocol::kResume, std::move(content));
}

bool RoomHandle::HasResumeToken() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return !state_.resume_token.empty();
}

void RoomHandle::ReportVisitLost(const std::string& reason) {
  ReportLinkState(PARLEY_LINK_STATE_DOWN, reason);
}

}  // namespace parley
