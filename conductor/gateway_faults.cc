// The Conductor's side of gateway faults and of a room's end on the bridge:
// pending requests expire and run their error path, a link that closed or
// failed fails what is pending and what comes later, leaving completes
// whatever the gateway and the room link can still do, and a room that
// ends takes its bridge room with it.
//
// Threads: the expiry timer thread (ExpireTransactions), the gateway I/O
// thread (OnGatewayClosed, error replies), the requesting threads
// (SendTransaction), the service thread (leaving) and the room link's
// receive thread (the room's end). mutex_ is released before an error path,
// a host callback or a link is called.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conductor/conductor.h"
#include "janus/janus_text.h"
#include "platform/log.h"

namespace parley {

const char kJanusTimedOut[] = "timeout";
const char kJanusLinkLost[] = "closed";
const char kJanusCoreError[] = "error";

namespace {

// Deadlines are checked a few times per time-out, so a request expires
// within a fifth of the time-out after its deadline.
std::chrono::milliseconds ExpiryPeriod(int timeout_ms) {
  return std::chrono::milliseconds(std::max(10, std::min(500, timeout_ms / 5)));
}

// The audiobridge request that destroys `room`.
std::string DestroyText(const std::string& transaction, int64_t session_id,
                        int64_t handle_id, const std::string& secret,
                        const std::string& room) {
  Json::Value body(Json::objectValue);
  body["request"] = "destroy";
  body["secret"] = secret;
  body["room"] = room;
  return MessageText(transaction, session_id, handle_id, body, nullptr);
}

}  // namespace

void Conductor::StartTransactionExpiry() {
  expiry_queue_ = TimerQueue::Create();
  if (expiry_queue_) {
    const std::chrono::milliseconds period =
        ExpiryPeriod(settings_.gateway_timeout_ms);
    expiry_timer_ = expiry_queue_->CreateTimer([this] { ExpireTransactions(); },
                                               period, period);
  }
  if (expiry_timer_ == 0) {
    PARLEY_LOG(kError) << "gateway request expiry could not be started";
    expiry_queue_.reset();
  }
}

void Conductor::StopTransactionExpiry() {
  if (expiry_queue_ && expiry_timer_ != 0) {
    expiry_queue_->DeleteTimer(expiry_timer_);
  }
  expiry_timer_ = 0;
  expiry_queue_.reset();
}

void Conductor::ExpireTransactions() {
  CallScope scope(this);
  if (!scope.entered()) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : transactions_) {
      if (entry.second && !entry.second->answered &&
          entry.second->deadline <= now) {
        expired.push_back(entry.first);
      }
    }
  }
  for (const std::string& transaction : expired) {
    FailTransaction(transaction, kJanusTimedOut,
                    "no answer from the gateway within " +
                        std::to_string(settings_.gateway_timeout_ms) +
                        " ms (gateway_timeout_ms)");
  }
}

void Conductor::FailTransaction(const std::string& transaction,
                                const std::string& kind,
                                const std::string& reason) {
  std::shared_ptr<JanusTransaction> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = transactions_.find(transaction);
    if (it == transactions_.end()) return;
    entry = std::move(it->second);
    transactions_.erase(it);
  }
  PARLEY_LOG(kWarning) << "Gateway request failed: " << reason;
  if (entry && entry->error) entry->error(kind, reason);
}

void Conductor::SendTransaction(const std::string& transaction,
                                const std::string& text) {
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gateway_down_) reason = gateway_down_reason_;
  }
  if (reason.empty()) {
    ws_client_->Send(text);
    return;
  }
  FailTransaction(transaction, kJanusLinkLost,
                  "the gateway link is down: " + reason);
}

void Conductor::MarkGatewayDown(const std::string& reason, int state) {
  std::vector<std::string> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gateway_down_) return;
    gateway_down_ = true;
    gateway_down_reason_ = reason;
    // Down for good: no move to another gateway goes on.
    if (state == PARLEY_LINK_STATE_DOWN) gateway_switching_ = false;
    for (const auto& entry : transactions_) {
      if (entry.second && !entry.second->answered) {
        pending.push_back(entry.first);
      }
    }
  }
  gateway_handle_changed_.notify_all();
  PARLEY_LOG(kWarning) << "Gateway link lost: " << reason;
  callbacks().ReportLinkState(PARLEY_LINK_GATEWAY, state, reason);
  for (const std::string& transaction : pending) {
    FailTransaction(transaction, kJanusLinkLost,
                    "the gateway link went down: " + reason);
  }
}

void Conductor::OnGatewayClosed(const std::string& reason) {
  CallScope scope(this);
  if (!scope.entered()) return;
  // A link that had a session is reconnected; one that never had is down.
  if (BeginGatewayRecovery(reason)) return;
  MarkGatewayDown(reason);
}

bool Conductor::gateway_down() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gateway_down_;
}

int32_t Conductor::EnterFailureCode(const std::string& kind) const {
  if (kind == kJanusTimedOut) return PARLEY_TIMED_OUT;
  if (kind == kJanusLinkLost) return PARLEY_GATEWAY_LOST;
  return PARLEY_GATEWAY_REFUSED;
}

// ---------------------------------------------------------------------------
// Leaving.

bool Conductor::InRoom() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !room_id_.empty();
}

void Conductor::LeaveWithoutBridge() {
  if (room_handle_->LeaveRoom() == 0) return;  // 2208 completes it
  CompleteLeaveLocally();
}

void Conductor::CompleteLeaveLocally() {
  PARLEY_LOG(kWarning) << "LeaveRoom: the room service cannot be told; the "
                          "visit ends here";
  EndVisit();
  callbacks().Call(callbacks().leave_room);
}

// ---------------------------------------------------------------------------
// Bridge rooms end with their room.

void Conductor::DestroyBridgeRoomAtRoomEnd() {
  std::string room;
  int64_t handle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool is_admin = !user_id_.empty() && user_id_ == admin_id_;
    if (!is_admin || bridge_room_destroyed_ || room_id_.empty() ||
        gateway_down_ || bridge_managed_) {
      return;
    }
    bridge_room_destroyed_ = true;
    room = room_id_;
    handle = handle_id_;
  }
  if (handle == 0) return;
  const std::string transaction = RandomTransactionId();
  RegisterTransaction(
      transaction,
      [room](const GatewayReply&) {
        PARLEY_LOG(kInfo) << "Bridge room " << room
                          << " destroyed with its room";
      },
      [](const std::string&, const std::string&) {}, nullptr);
  SendTransaction(transaction, DestroyText(transaction, session_id(), handle,
                                           settings_.room_secret, room));
}

void Conductor::DestroyBridgeRoomIfLast(int64_t handle_id) {
  std::string room;
  bool managed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    room = room_id_;
    managed = bridge_managed_;
  }
  auto leave = [this] { LeaveWithoutBridge(); };
  // The room service ends the bridge room with its room.
  if (managed) return leave();
  const std::string list = RandomTransactionId();
  RegisterTransaction(
      list,
      [this, handle_id, room, leave](const GatewayReply& reply) {
        const Json::Value participants =
            ValueAt(reply, {"plugindata", "data", "participants"});
        // Only a list that is there and empty says nobody is left.
        if (!participants.isArray() || !participants.empty()) {
          leave();
          return;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          bridge_room_destroyed_ = true;
        }
        const std::string destroy = RandomTransactionId();
        RegisterTransaction(
            destroy, [leave](const GatewayReply&) { leave(); },
            [leave](const std::string&, const std::string&) { leave(); },
            nullptr);
        SendTransaction(destroy, DestroyText(destroy, session_id(), handle_id,
                                             settings_.room_secret, room));
      },
      [leave](const std::string&, const std::string&) { leave(); }, nullptr);
  Json::Value body(Json::objectValue);
  body["request"] = "listparticipants";
  body["room"] = room;
  SendTransaction(list,
                  MessageText(list, session_id(), handle_id, body, nullptr));
}

}  // namespace parley
