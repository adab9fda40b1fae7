// The Conductor's recovery of the gateway link and of the media: a lost
// WebSocket (closed, failed, a keepalive or ping left unanswered) is
// reconnected with back-off and the old Janus session claimed, so that the
// peer connection, which does not depend on the WebSocket, keeps flowing.
// When the gateway no longer has the session (it restarted, or its reclaim
// time ran out) a new session is made, the audiobridge attached and the
// bridge room joined again, created first when the gateway lost it too; the
// new handle gets a new peer connection. A peer connection that stays
// disconnected or failed for ice_restart_after_ms is replaced the same way:
// its handle is detached and a new one joins. Every step is reported
// through the link-state callback.
//
// Threads: the gateway I/O thread (open, failure, replies), timer threads
// (back-off, the media watch, the keepalive check), the service thread
// (reconnecting, which calls the transport's Connect, and the media). A step
// carries the number of the loss or rejoin it belongs to and stops once a
// later one has begun. mutex_ is released before a link, a transaction
// callable or a host callback is called.
#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "conductor/conductor.h"
#include "janus/janus_text.h"
#include "platform/log.h"
#include "room/room_frame.h"

namespace parley {
namespace {

constexpr char kAudioBridge[] = "janus.plugin.audiobridge";
// The audiobridge's codes for a room it does not know and one it has.
constexpr int64_t kNoSuchRoom = 485;
constexpr int64_t kRoomExists = 486;

// A link up for this long has its reconnection back-off start over.
constexpr std::chrono::milliseconds kBackoffReset{5000};

// Reconnection and rejoin back-off, as the room link's: the first attempt
// at once, then 0.1 s doubling to 5 s, each wait jittered by up to a fifth
// either way so that the members of a restarted gateway do not all come
// back in the same instant.
std::chrono::milliseconds Backoff(int attempt) {
  if (attempt <= 0) return std::chrono::milliseconds(0);
  long delay = 100;
  for (int i = 1; i < attempt && delay < 5000; ++i) delay *= 2;
  delay = std::min(delay, 5000L);
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<long> spread(-delay / 5, delay / 5);
  return std::chrono::milliseconds(delay + spread(random));
}

Json::Value Int64(int64_t value) { return Json::Value(Json::Int64(value)); }

// The id of a "create" or "attach" reply; 0 when there is none usable.
int64_t ReplyIdOf(const Json::Value& reply) {
  const Json::Value& id = ValueAt(reply, {"data", "id"});
  const bool integer = id.type() == Json::intValue ||
                       (id.type() == Json::uintValue && id.isInt64());
  return integer && id.asInt64() > 0 ? id.asInt64() : 0;
}

// The audiobridge's error code in a reply or event; 0 when it refused
// nothing.
int64_t BridgeErrorCode(const Json::Value& reply) {
  const Json::Value& data = ValueAt(reply, {"plugindata", "data"});
  if (!data.isObject() || !data.isMember("error_code")) return 0;
  return data["error_code"].isInt64() ? data["error_code"].asInt64() : -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keepalive with its answer.

void Conductor::SendKeepAlive() {
  int64_t session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // While the link is reconnecting there is nothing to keep alive.
    if (gateway_down_) return;
    session = session_id_;
  }
  if (session <= 0) return;
  const std::string transaction = RandomTransactionId();
  auto entry = std::make_shared<JanusTransaction>();
  entry->transaction = transaction;
  entry->completes_on_ack = true;
  entry->error = [this](const std::string& kind, const std::string& reason) {
    // A link that went down is being dealt with already; one that stays
    // open but does not answer is silent.
    if (kind == kJanusTimedOut) {
      DropSilentGateway("no answer to a keepalive: " + reason);
    }
  };
  entry->deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(settings_.gateway_timeout_ms);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transactions_[transaction] = entry;
  }
  Json::Value request(Json::objectValue);
  request["janus"] = "keepalive";
  request["session_id"] = Int64(session);
  request["transaction"] = transaction;
  ws_client_->Send(JanusRequestText(request));
}

void Conductor::CompleteOnAck(const std::string& transaction) {
  std::shared_ptr<JanusTransaction> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = transactions_.find(transaction);
    if (it == transactions_.end() || !it->second ||
        !it->second->completes_on_ack) {
      return;
    }
    entry = std::move(it->second);
    transactions_.erase(it);
  }
  // The ack carries nothing the request's handler reads.
  static const std::string kNoText;
  if (entry->success)
    entry->success(GatewayReply{kNoText, Json::Value::nullSingleton()});
}

// ---------------------------------------------------------------------------
// The WebSocket: lost, reconnected, the session claimed or made anew.

bool Conductor::BeginGatewayRecovery(const std::string& reason) {
  bool already = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A switch to the room's gateway goes this way even before a first
    // session.
    if ((session_id_ == 0 && !gateway_switching_) || gateway_url_.empty()) {
      return false;
    }
    already = gateway_recovering_;
    if (!already) {
      gateway_recovering_ = true;
      // The back-off starts over only for a link that stayed up a while: a
      // gateway that takes each connection and drops it again is not
      // reconnected to at full speed.
      if (std::chrono::steady_clock::now() - gateway_up_at_ >= kBackoffReset) {
        gateway_attempts_ = 0;
      }
    }
  }
  if (!already) {
    // Reported as reconnecting; what is pending fails now (its answer,
    // should the gateway send one, goes to the lost connection).
    MarkGatewayDown(reason, PARLEY_LINK_STATE_RECONNECTING);
  } else {
    PARLEY_LOG(kWarning) << "Gateway reconnection lost again: " << reason;
  }
  std::chrono::milliseconds delay;
  uint64_t epoch;
  TimerQueue* timers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delay = Backoff(gateway_attempts_++);
    epoch = ++gateway_epoch_;
    if (!timers_) timers_ = TimerQueue::Create();
    timers = timers_.get();
  }
  if (timers == nullptr) return true;
  // The transport's Connect runs on the service thread.
  timers->CreateTimer(
      [this, epoch] {
        CallScope scope(this);
        if (!scope.entered()) return;
        PostServiceMessage<MEDIA_TASK>(
            main_wnd_, std::make_unique<MediaTask>(MediaTask{[this, epoch] {
              std::string url;
              {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!gateway_recovering_ || epoch != gateway_epoch_) return;
                url = gateway_url_;
                connected_epoch_ = epoch;
              }
              PARLEY_LOG(kInfo) << "Reconnecting to the gateway at " << url;
              ws_client_->Connect(url);
            }}));
      },
      delay, std::chrono::milliseconds(0));
  return true;
}

void Conductor::DropSilentGateway(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gateway_recovering_ || gateway_down_) return;
  }
  PARLEY_LOG(kWarning) << "The gateway link is silent: " << reason;
  // The next Connect replaces (and closes) the silent connection.
  if (!BeginGatewayRecovery(reason)) MarkGatewayDown(reason);
}

bool Conductor::OnGatewayReconnectFailed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gateway_recovering_) return false;
  }
  BeginGatewayRecovery("cannot open the WebSocket to the gateway");
  return true;
}

bool Conductor::OnGatewayReopened() {
  uint64_t epoch;
  int64_t session;
  bool switching;
  std::string url;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gateway_recovering_) return false;
    // A connection made before this recovery's own (the first one, still
    // opening when a switch to the room's gateway began) is on the wrong
    // gateway: the recovery's Connect replaces it.
    if (connected_epoch_ != gateway_epoch_) return true;
    epoch = gateway_epoch_;
    session = session_id_;
    switching = gateway_switching_;
    url = gateway_url_;
  }
  if (switching) {
    PARLEY_LOG(kInfo) << "Gateway WebSocket open at " << url
                      << "; a new session there";
  } else {
    PARLEY_LOG(kInfo) << "Gateway WebSocket open again; claiming session "
                      << session;
  }
  auto current = [this, epoch] {
    std::lock_guard<std::mutex> lock(mutex_);
    return gateway_recovering_ && epoch == gateway_epoch_;
  };
  // Steps that fail begin the next attempt; a new Connect replaces this
  // connection.
  auto retry = [this, current](const std::string& why) {
    if (current()) BeginGatewayRecovery(why);
  };
  // The gateway's reply to "create" and "attach" of a new session.
  auto attached = [this, current, retry](const GatewayReply& reply) {
    if (!current()) return;
    const int64_t id = ReplyIdOf(reply);
    if (id == 0) return retry("the gateway's attach reply has no handle id");
    auto handle = std::make_shared<JanusHandle>();
    handle->handle_id =
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(id)));
    int64_t new_session;
    bool joined;
    bool switched;
    std::string url;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handles_.clear();
      handles_[id] = std::move(handle);
      handle_id_ = id;
      new_session = session_id_;
      gateway_recovering_ = false;
      gateway_up_at_ = std::chrono::steady_clock::now();
      gateway_down_ = false;
      gateway_down_reason_.clear();
      joined = bridge_joined_;
      switched = gateway_switching_;
      gateway_switching_ = false;
      url = gateway_url_;
    }
    // An entry waiting for the room's gateway goes on.
    gateway_handle_changed_.notify_all();
    const std::string reason =
        "new gateway session " + std::to_string(new_session) +
        (switched ? " on the room's gateway " + url
                  : std::string(" (the old one was gone)"));
    PARLEY_LOG(kInfo) << "Gateway link up: " << reason;
    callbacks().ReportLinkState(PARLEY_LINK_GATEWAY, PARLEY_LINK_STATE_UP,
                                reason);
    if (joined) RejoinBridge("the gateway session was made anew", true);
  };
  auto created = [this, current, retry, attached](const GatewayReply& reply) {
    if (!current()) return;
    const int64_t id = ReplyIdOf(reply);
    if (id == 0) return retry("the gateway's create reply has no session id");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      session_id_ = id;
    }
    const std::string transaction = RandomTransactionId();
    RegisterTransaction(
        transaction, attached,
        [retry](const std::string&, const std::string& why) { retry(why); },
        [](const GatewayReply&) {});
    Json::Value request(Json::objectValue);
    request["janus"] = "attach";
    request["plugin"] = kAudioBridge;
    request["session_id"] = Int64(id);
    request["transaction"] = transaction;
    ws_client_->Send(JanusRequestText(request));
  };
  auto claimed = [this, current, session](const GatewayReply&) {
    if (!current()) return;
    bool rejoin;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gateway_recovering_ = false;
      gateway_up_at_ = std::chrono::steady_clock::now();
      gateway_down_ = false;
      gateway_down_reason_.clear();
      // A rejoin that the loss cut off starts again.
      rejoin = rejoining_ && bridge_joined_;
    }
    const std::string reason =
        "session " + std::to_string(session) + " claimed";
    PARLEY_LOG(kInfo) << "Gateway link up: " << reason;
    callbacks().ReportLinkState(PARLEY_LINK_GATEWAY, PARLEY_LINK_STATE_UP,
                                reason);
    if (rejoin) RejoinBridge("a rejoin was cut off by the link's loss", true);
  };
  auto make_session = [this, retry, created] {
    const std::string create = RandomTransactionId();
    RegisterTransaction(
        create, created,
        [retry](const std::string&, const std::string& why) { retry(why); },
        nullptr);
    Json::Value request(Json::objectValue);
    request["janus"] = "create";
    request["transaction"] = create;
    ws_client_->Send(JanusRequestText(request));
  };
  // Another gateway has no session of ours to claim.
  if (switching) {
    make_session();
    return true;
  }
  const std::string transaction = RandomTransactionId();
  RegisterTransaction(
      transaction, claimed,
      [current, retry, make_session](const std::string& kind,
                                     const std::string& why) {
        if (!current()) return;
        if (kind.rfind(kJanusCoreError, 0) != 0) return retry(why);
        // The gateway does not know the session any more.
        PARLEY_LOG(kWarning) << "The gateway refused the claim (" << why
                             << "); a new session is made";
        make_session();
      },
      nullptr);
  Json::Value request(Json::objectValue);
  request["janus"] = "claim";
  request["session_id"] = Int64(session);
  request["transaction"] = transaction;
  // Sent while the link still counts as down: other requests keep failing
  // at once until the session is back.
  ws_client_->Send(JanusRequestText(request));
  return true;
}

// ---------------------------------------------------------------------------
// The bridge room joined again on a new handle.

void Conductor::NoteBridgeJoined(bool joined) {
  bool report_down = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bridge_joined_ = joined;
    // A participant that joins has the room's buffer, or the one asked for.
    bridge_buffer_.Reset(settings_.bridge_prebuffer_packets);
    if (!joined) {
      rejoining_ = false;
      media_replacing_ = false;
      ++rejoin_epoch_;
      // The visit's media ends with it; a later visit reports anew.
      report_down = media_state_ != -1;
      media_state_ = -1;
    }
  }
  if (report_down) {
    callbacks().ReportLinkState(PARLEY_LINK_MEDIA, PARLEY_LINK_STATE_DOWN,
                                "the visit ended");
  }
}

void Conductor::RejoinBridge(const std::string& reason, bool fresh) {
  uint64_t epoch;
  int64_t handle;
  std::string room, pin, uid;
  bool is_admin;
  bool managed;
  bool report;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    media_replacing_ = false;  // the rejoin carries it on
    // A watch of the connection being replaced no longer counts (it finds
    // itself cancelled when it fires).
    media_watch_timer_ = 0;
    if (!bridge_joined_ || gateway_down_) return;
    rejoining_ = true;
    if (fresh) rejoin_attempts_ = 0;
    epoch = ++rejoin_epoch_;
    handle = handle_id_;
    room = room_id_;
    pin = room_key_;
    uid = user_id_;
    is_admin = !uid.empty() && uid == admin_id_;
    // A room the room service administers is made again by the service
    // alone: this library only joins it.
    managed = bridge_managed_;
    // A replacement of the connection has reported it already.
    report = media_state_ != PARLEY_LINK_STATE_RECONNECTING;
    media_state_ = PARLEY_LINK_STATE_RECONNECTING;
  }
  PARLEY_LOG(kInfo) << "Joining bridge room " << room << " again: " << reason;
  if (report) {
    callbacks().ReportLinkState(PARLEY_LINK_MEDIA,
                                PARLEY_LINK_STATE_RECONNECTING, reason);
  }
  auto current = [this, epoch] {
    std::lock_guard<std::mutex> lock(mutex_);
    return rejoining_ && epoch == rejoin_epoch_;
  };
  // A step that failed is tried again after the back-off, unless the link
  // went (the gateway's recovery starts the rejoin again).
  auto retry = [this, current](const std::string& why) {
    if (!current() || gateway_down()) return;
    std::chrono::milliseconds delay;
    TimerQueue* timers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delay = Backoff(++rejoin_attempts_);
      if (!timers_) timers_ = TimerQueue::Create();
      timers = timers_.get();
    }
    PARLEY_LOG(kWarning) << "Bridge rejoin failed (" << why << "); again in "
                         << delay.count() << " ms";
    if (timers == nullptr) return;
    timers->CreateTimer(
        [this, why] {
          CallScope scope(this);
          if (scope.entered()) RejoinBridge("retry after: " + why, false);
        },
        delay, std::chrono::milliseconds(0));
  };
  auto joined = [this, current, handle](const GatewayReply&) {
    if (!current()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rejoining_ = false;
      rejoin_attempts_ = 0;
    }
    PARLEY_LOG(kInfo) << "Bridge room joined again; new peer connection";
    // Service thread: the old connections go, the new handle's is offered
    // as after a first join, and the microphone keeps its switch.
    PostServiceMessage<MEDIA_TASK>(
        main_wnd_, std::make_unique<MediaTask>(MediaTask{[this, handle] {
          ReleasePeerConnections();
          OnServiceThreadCallback(BRIDGE_JOINED, new int64_t(handle));
          bool on;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            on = local_audio_on_;
          }
          if (on) {
            EnableLocalAudio();
          } else {
            DisableLocalAudio();
          }
        }}));
  };
  auto join = std::make_shared<std::function<void(bool)>>();
  // The steps name `join` weakly, so that it does not hold itself through
  // `create` (a cycle that leaked both with each rejoin); the request a
  // step sends keeps it until its answer.
  const std::weak_ptr<std::function<void(bool)>> weak_join = join;
  auto create = [this, handle, room, pin, retry, weak_join,
                 current](bool then_join) {
    if (!current()) return;
    const std::shared_ptr<std::function<void(bool)>> join = weak_join.lock();
    const std::string transaction = RandomTransactionId();
    RegisterTransaction(
        transaction,
        [retry, join, then_join](const GatewayReply& reply) {
          const int64_t code = BridgeErrorCode(reply);
          // A room another member made in the meantime is the room.
          if (code != 0 && code != kRoomExists) {
            return retry("create refused with " + std::to_string(code));
          }
          if (then_join && join) (*join)(false);
        },
        [retry](const std::string&, const std::string& why) { retry(why); },
        nullptr);
    // The same room as the first creation made.
    SendTransaction(transaction,
                    MessageText(transaction, session_id(), handle,
                                BridgeCreateBody(room, pin), nullptr));
  };
  // Joining: a room the gateway lost is made first by whoever finds it
  // missing (the administrator makes it at once); the bridge makes a room
  // once, and every later "create" is answered "exists" and accepted.
  *join = [this, handle, room, pin, uid, retry, joined, create, weak_join,
           current](bool may_create) {
    if (!current()) return;
    // Kept by the request, so that `create` can still join after it.
    const std::shared_ptr<std::function<void(bool)>> self = weak_join.lock();
    const std::string transaction = RandomTransactionId();
    RegisterTransaction(
        transaction, nullptr,
        [retry](const std::string&, const std::string& why) { retry(why); },
        [retry, joined, create, may_create, self](const GatewayReply& reply) {
          const int64_t code = BridgeErrorCode(reply);
          if (code == kNoSuchRoom && may_create) return create(true);
          if (code != 0) {
            return retry("join refused with " + std::to_string(code));
          }
          if (ValueText(ValueAt(
                  reply, {"plugindata", "data", "audiobridge"})) == "joined") {
            joined(reply);
          }
        });
    SendTransaction(transaction,
                    MessageText(transaction, session_id(), handle,
                                BridgeJoinBody(room, pin, uid), nullptr));
  };
  if (managed) {
    (*join)(false);
  } else if (is_admin) {
    create(true);
  } else {
    (*join)(true);
  }
}

// ---------------------------------------------------------------------------
// Media: the connection's state, and its replacement.

void Conductor::OnMediaConnectionState(int64_t handle_id,
                                       const std::string& state) {
  int report = -1;
  bool arm = false;
  // How long the connection may stay in this state.
  int budget = settings_.ice_restart_after_ms;
  TimerQueue* timers = nullptr;
  TimerQueue::TimerId cancel = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_id != handle_id_) return;  // a connection being replaced
    if (state == "connected") {
      report = PARLEY_LINK_STATE_UP;
      std::swap(cancel, media_watch_timer_);
      if (media_poll_timer_ == 0) {
        if (!timers_) timers_ = TimerQueue::Create();
        if (timers_) {
          const auto period = std::chrono::milliseconds(
              std::max(50, settings_.ice_restart_after_ms / 4));
          media_poll_timer_ = timers_->CreateTimer(
              [this] {
                CallScope scope(this);
                if (scope.entered()) CheckRemoteMedia();
              },
              period, period);
        }
      }
    } else if (state == "new" || state == "connecting") {
      // A first connection; a replacement is reconnecting already. A
      // replacement that does not connect in time (the path is still
      // blocked) is replaced again, so that the one in place when the path
      // comes back is fresh, its connectivity checks still running.
      if (media_state_ != PARLEY_LINK_STATE_RECONNECTING) {
        report = PARLEY_LINK_STATE_CONNECTING;
      } else if (state == "connecting") {
        arm = media_watch_timer_ == 0;
        budget *= 2;
      }
    } else if (state == "disconnected" || state == "failed") {
      arm = media_watch_timer_ == 0;
    }
    if (report == media_state_) report = -1;
    if (report != -1) media_state_ = report;
    if (arm || cancel != 0) {
      if (!timers_) timers_ = TimerQueue::Create();
      timers = timers_.get();
    }
  }
  if (cancel != 0 && timers != nullptr) timers->DeleteTimer(cancel);
  if (report != -1) {
    callbacks().ReportLinkState(PARLEY_LINK_MEDIA, report,
                                "peer connection " + state);
  }
  if (!arm || timers == nullptr) return;
  PARLEY_LOG(kWarning) << "Peer connection " << state << "; replaced unless "
                       << "it recovers within " << budget
                       << " ms (ice_restart_after_ms)";
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seq = ++media_watch_seq_;
  }
  const TimerQueue::TimerId timer = timers->CreateTimer(
      [this, handle_id, state, budget, seq] {
        CallScope scope(this);
        if (!scope.entered()) return;
        PostServiceMessage<MEDIA_TASK>(
            main_wnd_,
            std::make_unique<MediaTask>(
                MediaTask{[this, handle_id, state, budget, seq] {
                  int64_t session;
                  {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Cancelled (connected), or a later watch took its place.
                    if (media_watch_timer_ == 0 || seq != media_watch_seq_)
                      return;
                    media_watch_timer_ = 0;
                    if (handle_id != handle_id_) return;
                    if (!bridge_joined_ || gateway_down_ || rejoining_ ||
                        media_replacing_) {
                      return;
                    }
                    media_replacing_ = true;
                    session = session_id_;
                    handles_.erase(handle_id);
                  }
                  ReplaceMediaHandle(session, handle_id,
                                     "peer connection " + state + " for " +
                                         std::to_string(budget) +
                                         " ms (ice_restart_after_ms)");
                }}));
      },
      std::chrono::milliseconds(budget), std::chrono::milliseconds(0));
  std::lock_guard<std::mutex> lock(mutex_);
  if (seq == media_watch_seq_) media_watch_timer_ = timer;
}

void Conductor::CheckRemoteMedia() {
  int64_t handle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (media_state_ != PARLEY_LINK_STATE_UP || !bridge_joined_ ||
        gateway_down_ || rejoining_ || media_replacing_ ||
        media_watch_timer_ != 0) {
      return;
    }
    handle = handle_id_;
  }
  AdaptBridgePrebuffer(handle);
  const int64_t silent_ms = MillisSinceRemoteMedia(handle);
  if (silent_ms < settings_.ice_restart_after_ms) return;
  int64_t session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle != handle_id_ || media_state_ != PARLEY_LINK_STATE_UP) return;
    // Once: the state comes back up with the new connection.
    media_state_ = PARLEY_LINK_STATE_RECONNECTING;
    media_replacing_ = true;
    session = session_id_;
    handles_.erase(handle);
  }
  const std::string reason =
      "no media from the gateway for " + std::to_string(silent_ms) +
      " ms (ice_restart_after_ms " +
      std::to_string(settings_.ice_restart_after_ms) + ")";
  PostServiceMessage<MEDIA_TASK>(
      main_wnd_,
      std::make_unique<MediaTask>(MediaTask{[this, session, handle, reason] {
        ReplaceMediaHandle(session, handle, reason);
      }}));
}

void Conductor::ReplaceMediaHandle(int64_t session, int64_t old_handle,
                                   const std::string& reason) {
  PARLEY_LOG(kWarning) << "Media lost: " << reason
                       << "; a new handle and peer connection";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    media_state_ = PARLEY_LINK_STATE_RECONNECTING;
  }
  callbacks().ReportLinkState(PARLEY_LINK_MEDIA, PARLEY_LINK_STATE_RECONNECTING,
                              reason);
  // The old handle goes first, and with it its participant on the bridge,
  // so that the same id can join again; then a new handle joins.
  auto attach = [this, session, reason] {
    const std::string transaction = RandomTransactionId();
    RegisterTransaction(
        transaction,
        [this, session, reason](const GatewayReply& reply) {
          const int64_t id = ReplyIdOf(reply);
          if (id == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            media_replacing_ = false;
            return;
          }
          auto handle = std::make_shared<JanusHandle>();
          handle->handle_id = static_cast<int32_t>(
              static_cast<uint32_t>(static_cast<uint64_t>(id)));
          {
            std::lock_guard<std::mutex> lock(mutex_);
            if (session != session_id_) return;  // a new session meanwhile
            handles_[id] = std::move(handle);
            handle_id_ = id;
          }
          RejoinBridge(reason, true);
        },
        [this](const std::string&, const std::string& why) {
          // A lost link's recovery joins the room again on its own; the
          // media watch may try again otherwise.
          PARLEY_LOG(kWarning) << "No new audio bridge handle: " << why;
          std::lock_guard<std::mutex> lock(mutex_);
          media_replacing_ = false;
        },
        [](const GatewayReply&) {});
    Json::Value request(Json::objectValue);
    request["janus"] = "attach";
    request["plugin"] = kAudioBridge;
    request["session_id"] = Int64(session);
    request["transaction"] = transaction;
    SendTransaction(transaction, JanusRequestText(request));
  };
  const std::string transaction = RandomTransactionId();
  RegisterTransaction(
      transaction, [attach](const GatewayReply&) { attach(); },
      [attach](const std::string& kind, const std::string&) {
        // Refused (the handle is gone already): attach all the same.
        if (kind.rfind(kJanusCoreError, 0) == 0) attach();
      },
      nullptr);
  Json::Value request(Json::objectValue);
  request["janus"] = "detach";
  request["session_id"] = Int64(session);
  request["handle_id"] = Int64(old_handle);
  request["transaction"] = transaction;
  SendTransaction(transaction, JanusRequestText(request));
}

}  // namespace parley
