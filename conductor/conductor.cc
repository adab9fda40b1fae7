// Conductor core: construction and registration, teardown, and the observer
// operations that only log.
#include "conductor/conductor.h"

#include <utility>

#include "platform/log.h"

namespace parley {

Conductor::Conductor(GatewayLink* ws_client, MainWindow* main_wnd,
                     RoomHandle* room_handle, Settings settings,
                     MediaEngine* media)
    : ws_client_(ws_client),
      main_wnd_(main_wnd),
      room_handle_(room_handle),
      media_(media != nullptr ? media : &WebRtcMediaEngine()),
      settings_(std::move(settings)) {
  if (ws_client_ != nullptr) ws_client_->SetObserver(this);
  if (main_wnd_ != nullptr) main_wnd_->SetCallback(this);
  // A room link that already has an observer keeps it: the session's
  // relay, which hands each delivery over once the Conductor is built
  // and holds a reference while it runs. Registering this object there
  // would let the receive thread call into it while it is still being
  // constructed.
  if (room_handle_ != nullptr && room_handle_->observer() == nullptr) {
    room_handle_->SetObserver(this);
  }
  StartTransactionExpiry();
}

Conductor::~Conductor() {
  Detach();
  // Nothing else runs now (Detach waited), so no lock is taken. Members go
  // in this order: room data, the Janus registry with the callbacks it
  // holds, then media.
  last_data_ = Json::Value();
  entry_data_ = Json::Value();
  room_id_.clear();
  room_key_.clear();
  user_id_.clear();
  admin_id_.clear();
  handles_.clear();
  transactions_.clear();
  server_.clear();
  peer_connection_factory_.reset();
  peer_connections_.clear();
}

void Conductor::Detach() {
  {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    if (detached_) return;
    detached_ = true;
  }
  // A room message waiting for the gateway handle stops waiting: Detach
  // waits for it below.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handle_wait_ended_ = true;
  }
  gateway_handle_changed_.notify_all();
  // No request expires any more: the expiry tick enters through a scope
  // like the links' calls, and is waited for here.
  StopTransactionExpiry();
  // Close the gateway first: no new gateway message or keepalive tick is
  // started after this, and the link stops sending.
  if (ws_client_ != nullptr) {
    ws_client_->Close();
    ws_client_->SetObserver(nullptr);
  }
  if (main_wnd_ != nullptr) main_wnd_->SetCallback(nullptr);
  if (room_handle_ != nullptr && room_handle_->observer() == this) {
    room_handle_->SetObserver(nullptr);
  }
  {
    std::unique_lock<std::mutex> lock(calls_mutex_);
    calls_done_.wait(lock, [this] { return calls_in_progress_ == 0; });
  }
  // Pending bridge leavings and periodic statistics are dropped; a timer
  // that fires now is refused by its CallScope.
  std::unique_ptr<TimerQueue> timers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timers = std::move(timers_);
    pending_bridge_leaves_.clear();
    stats_timer_ = 0;
  }
  if (timers) timers->Shutdown();
  StopMedia();
}

Conductor::CallScope::CallScope(const Conductor* conductor)
    : conductor_(conductor) {
  std::lock_guard<std::mutex> lock(conductor_->calls_mutex_);
  entered_ = !conductor_->detached_;
  if (entered_) ++conductor_->calls_in_progress_;
}

Conductor::CallScope::~CallScope() {
  if (!entered_) return;
  std::lock_guard<std::mutex> lock(conductor_->calls_mutex_);
  if (--conductor_->calls_in_progress_ == 0) {
    conductor_->calls_done_.notify_all();
  }
}

void Conductor::OnSignedIn() { PARLEY_LOG(kInfo) << "Conductor::OnSignedIn"; }

void Conductor::OnDisconnected() {
  PARLEY_LOG(kInfo) << "Conductor::OnDisconnected";
  ReleasePeerConnections();
}

void Conductor::OnPeerConnected() {
  PARLEY_LOG(kInfo) << "Conductor::OnPeerConnected";
}

void Conductor::DisconnectFromCurrentPeer() {
  PARLEY_LOG(kInfo) << "Conductor::DisconnectFromCurrentPeer";
  ReleasePeerConnections();
}

void Conductor::PostToServiceThread(int msg_id, void* data) {
  main_wnd_->PostToServiceThread(msg_id, data);
}

bool Conductor::HasPeerConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !peer_connections_.empty();
}

bool Conductor::HasLiveConnection(int64_t handle_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(ConnectionLocked(handle_id));
}

int64_t Conductor::session_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_id_;
}

int64_t Conductor::handle_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handle_id_;
}

}  // namespace parley
