// The Conductor's side of the Janus gateway: session, handle and
// transaction registry, incoming message dispatch and the audiobridge
// requests with their reply handlers.
//
// Threads: ConnectGateway and the request slots run on the service thread;
// BridgeCreate and BridgeJoin on the room link's receive thread; the
// gateway messages, every transaction callable and the host callbacks they
// make on the gateway I/O thread; SendKeepAlive on the keepalive timer
// thread. mutex_ guards the registry, the ids and the room state; it is
// released before a callable, a host callback or a link is called.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "conductor/conductor.h"
#include "conductor/roster.h"
#include "janus/janus_text.h"
#include "platform/log.h"
#include "room/host_text.h"
#include "room/room_frame.h"

namespace parley {
namespace {

constexpr char kAudioBridgePlugin[] = "janus.plugin.audiobridge";
// The audiobridge's error codes for a room it does not know and for a room
// it already has.
constexpr int64_t kBridgeErrorInvalidElement = 484;
constexpr int64_t kBridgeErrorNoSuchRoom = 485;
constexpr int64_t kBridgeErrorRoomExists = 486;
// "No such user": the participant is not on the bridge (it entered only on
// the room service, or has left the bridge already).
constexpr int64_t kBridgeErrorNoSuchUser = 492;
// EnterRoomResult.result when the audio gateway refused the room.
constexpr int32_t kGatewayRefused = PARLEY_GATEWAY_REFUSED;

Json::Value Id(int64_t id) { return Json::Value(Json::Int64(id)); }

// A 32-bit field value: integers (clamped), booleans as 0/1, reals cut
// toward zero; any other type is 0.
int32_t IntField(const Json::Value& value) {
  if (value.isBool()) return value.asBool() ? 1 : 0;
  if (value.isInt64()) {
    int64_t v = value.asInt64();
    return static_cast<int32_t>(
        std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, v)));
  }
  if (value.isUInt64()) return INT32_MAX;
  if (value.isDouble()) {
    double v = value.asDouble();
    if (!(v == v)) return 0;  // NaN
    return static_cast<int32_t>(
        std::max(-2147483648.0, std::min(2147483647.0, v)));
  }
  return 0;
}

// Text read as a decimal integer (leading blanks and a sign allowed,
// reading stops at the first non-digit; nothing readable gives 0).
int32_t DecimalField(const std::string& text) {
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int32_t>(
      std::max<long long>(INT32_MIN, std::min<long long>(INT32_MAX, v)));
}

// The id of a "create" or "attach" reply, or 0 when the reply gives none
// that can be used. Janus ids are positive JSON integers; a text, a real, a
// boolean, 0, a negative number or one beyond 64 bits is malformed (taken
// as it is, it would put session 0 or a made-up handle into every later
// request).
int64_t ReplyId(const Json::Value& reply) {
  const Json::Value& id = ValueAt(reply, {"data", "id"});
  const bool integer = id.type() == Json::intValue ||
                       (id.type() == Json::uintValue && id.isInt64());
  if (integer && id.asInt64() > 0) return id.asInt64();
  return 0;
}

// A refusal by the audiobridge: its plugin data carries "error_code" and
// "error" (in a "success" reply to a synchronous request, or in the event
// of an asynchronous one).
struct BridgeError {
  bool refused = false;
  int64_t code = 0;
  std::string text;
};

BridgeError ReadBridgeError(const Json::Value& reply) {
  BridgeError error;
  const Json::Value& data = ValueAt(reply, {"plugindata", "data"});
  if (!data.isObject() || !data.isMember("error_code")) return error;
  error.refused = true;
  const Json::Value& code = data["error_code"];
  error.code = code.isInt64() ? code.asInt64() : 0;
  error.text = ValueText(Member(data, "error"));
  return error;
}

// An audiobridge without string_ids takes only numeric room and participant
// ids, and answers the library's text ids with this.
bool RefusesTextIds(const BridgeError& error) {
  return error.code == kBridgeErrorInvalidElement &&
         error.text.find("should be a positive integer") != std::string::npos;
}

void LogBridgeError(const char* request, const BridgeError& error) {
  PARLEY_LOG(kError) << "The audio bridge refused \"" << request << "\": error "
                     << error.code << " " << LogSafeText(error.text)
                     << (RefusesTextIds(error)
                             ? ". The gateway's audiobridge takes only numeric "
                               "ids: set string_ids = true in its "
                               "janus.plugin.audiobridge.jcfg (deploy/janus/"
                               "configure-janus writes it) and restart Janus"
                             : "");
}

Json::Value Body(const char* request) {
  Json::Value body(Json::objectValue);
  body["request"] = request;
  return body;
}

}  // namespace

void Conductor::ReportGatewayRefused() { ReportEnterRefused(kGatewayRefused); }

// ---------------------------------------------------------------------------
// Gateway transport observer.

void Conductor::OnGatewayOpen() {
  CallScope scope(this);
  if (!scope.entered()) return;
  if (OnGatewayReopened()) return;
  callbacks().ReportLinkState(PARLEY_LINK_GATEWAY, PARLEY_LINK_STATE_UP,
                              "WebSocket open");
  CreateSession();
}

void Conductor::OnGatewayConnectFailed() {
  CallScope scope(this);
  if (!scope.entered()) return;
  if (OnGatewayReconnectFailed()) return;
  std::string server;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    server = server_;
  }
  MarkGatewayDown("cannot open the WebSocket to the gateway at " + server);
  PostServiceMessage<PEER_CONNECTION_CLOSED>(main_wnd_);
}

void Conductor::OnKeepaliveTimer() {
  CallScope scope(this);
  if (!scope.entered()) return;
  SendKeepAlive();
}

void Conductor::OnGatewayMessage(const std::string& message) {
  CallScope scope(this);
  if (!scope.entered()) return;

  Json::Value root;
  if (!ParseOutsideJson(message.data(), message.data() + message.size(),
                        &root)) {
    // The gateway's bytes are not logged: they may be anything.
    PARLEY_LOG(kWarning) << "Received unknown message. (" << message.size()
                         << " bytes, not JSON)";
    return;
  }
  if (!root.isObject()) return;
  const std::string kind = ValueText(Member(root, "janus"));
  if (kind.empty()) return;

  if (kind == "ack") {
    PARLEY_LOG(kInfo) << "Got an ack on session. ";
    CompleteOnAck(ValueText(Member(root, "transaction")));
  } else if (kind == "success") {
    const std::string transaction = ValueText(Member(root, "transaction"));
    std::shared_ptr<JanusTransaction> entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = transactions_.find(transaction);
      if (it != transactions_.end()) entry = it->second;
    }
    // Nothing pending under that id (or no id at all): nothing to run.
    if (!entry) return;
    if (entry->success) entry->success(GatewayReply{message, root});
    // Removed after the callable, which may register new transactions;
    // only this entry, should the id have been registered anew meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = transactions_.find(transaction);
    if (it != transactions_.end() && it->second == entry) {
      transactions_.erase(it);
    }
  } else if (kind == "trickle") {
    PARLEY_LOG(kInfo) << "Got a trickle candidate from Janus. ";
  } else if (kind == "webrtcup") {
    PARLEY_LOG(kInfo) << "The PeerConnection with the gateway is up!";
    bool meeting_started = false;
    bool join_muted = false;
    bool announced = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      meeting_started = meeting_started_;
      join_muted = join_muted_ || (muted_by_admin_ && user_id_ != admin_id_);
      announced = meeting_announced_;
      if (meeting_started) meeting_announced_ = true;
    }
    // A meeting that started before the media came up has told the room
    // already (and the host may have spoken or fallen silent since): the
    // members would get a second, stale muted/unmuted event for this user.
    if (!meeting_started) {
      DisableLocalAudio();
    } else if (join_muted) {
      DisableLocalAudio();
      if (!announced) room_handle_->Silence();
    } else if (!announced) {
      room_handle_->Speak();
    }
  } else if (kind == "hangup") {
    PARLEY_LOG(kInfo)
        << "A plugin asked the core to hangup a PeerConnection on one of our "
           "handles! ";
  } else if (kind == "detached") {
    PARLEY_LOG(kInfo)
        << "A plugin asked the core to detach one of our handles! ";
  } else if (kind == "media") {
    PARLEY_LOG(kInfo) << "Media started/stopped flowing. ";
  } else if (kind == "slowlink") {
    PARLEY_LOG(kInfo) << "Got a slowlink event! ";
  } else if (kind == "error") {
    // The core refused a request (bad session, handle or body): the
    // request's error path runs, so that its caller is told.
    const Json::Value error = Member(root, "error");
    const std::string code = ValueText(Member(error, "code"));
    const std::string reason = ValueText(Member(error, "reason"));
    PARLEY_LOG(kWarning) << "The gateway refused a request: error " << code
                         << " " << LogSafeText(reason);
    const Json::Value transaction = Member(root, "transaction");
    if (transaction.isString() || transaction.isNumeric()) {
      FailTransaction(ValueText(transaction),
                      std::string(kJanusCoreError) + " " + code,
                      "gateway error " + code + " " + LogSafeText(reason));
    }
  } else if (kind == "event") {
    PARLEY_LOG(kInfo) << "Got a plugin event! ";
    const Json::Value transaction_value = Member(root, "transaction");
    if (transaction_value.isString() || transaction_value.isNumeric() ||
        transaction_value.isBool()) {
      const std::string transaction = ValueText(transaction_value);
      std::shared_ptr<JanusTransaction> entry;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = transactions_.find(transaction);
        if (it != transactions_.end()) {
          entry = it->second;
          if (entry) entry->answered = true;
        }
      }
      // The entry stays: an asynchronous request may get further events.
      if (entry && entry->event) entry->event(GatewayReply{message, root});
      return;
    }
    const Json::Value data = Member(Member(root, "plugindata"), "data");
    if (OnBridgeNotice(data)) return;
    if (ValueText(Member(data, "audiobridge")) != "joined") return;
    const Json::Value participants = Member(data, "participants");
    std::string uid;
    if (participants.isArray() && !participants.empty()) {
      uid = ValueText(Member(participants[0], "id"));
    }
    if (uid.empty()) return;
    KeepBridgeMute(uid);
    // Not cut to fit: a cut id would name another participant.
    if (!FitsHostBuffer(uid, kUidBuffer)) {
      PARLEY_LOG(kWarning) << "Gateway join event dropped: its id of "
                           << uid.size() << " bytes is longer than "
                           << kUidBuffer - 1 << " or holds control bytes";
      return;
    }
    NoteBridgeEntry(uid);
    char buffer[kUidBuffer];
    CopyText(buffer, uid);
    callbacks().Call(callbacks().enter_event, static_cast<const char*>(buffer));
  }
  // Any other kind ("keepalive", "timeout", ...) is ignored.
}

// ---------------------------------------------------------------------------
// Session, handle and transactions.

void Conductor::ConnectGateway(const std::string& server, int port) {
  const std::string url = (settings_.gateway_tls ? "wss://" : "ws://") +
                          server + ":" + std::to_string(port);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The room service named the room's gateway before this first
    // connection (an entry made at once from ConnCallback): the switch's
    // own connection goes there instead.
    if (gateway_switching_) return;
    server_ = server;
    gateway_url_ = url;
  }
  callbacks().ReportLinkState(PARLEY_LINK_GATEWAY, PARLEY_LINK_STATE_CONNECTING,
                              "connecting to " + url);
  ws_client_->Connect(url);
}

void Conductor::RegisterTransaction(
    const std::string& transaction,
    std::function<void(const GatewayReply&)> success,
    std::function<void(const std::string&, const std::string&)> error,
    std::function<void(const GatewayReply&)> event) {
  auto entry = std::make_shared<JanusTransaction>();
  entry->transaction = transaction;
  entry->success = std::move(success);
  entry->error = std::move(error);
  entry->event = std::move(event);
  entry->deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(settings_.gateway_timeout_ms);
  std::shared_ptr<JanusTransaction> replaced;
  std::lock_guard<std::mutex> lock(mutex_);
  // A replaced entry is released after the lock (its callables may hold
  // state whose destruction should not run under mutex_).
  std::swap(replaced, transactions_[transaction]);
  transactions_[transaction] = std::move(entry);
}

void Conductor::CreateSession() {
  const std::string transaction = RandomTransactionId();
  RegisterTransaction(
      transaction,
      [this](const GatewayReply& reply) { OnSessionCreated(reply); },
      [](const std::string&, const std::string& reason) {
        PARLEY_LOG(kError) << "No gateway session: " << reason;
      },
      nullptr);
  Json::Value request(Json::objectValue);
  request["janus"] = "create";
  request["transaction"] = transaction;
  SendTransaction(transaction, JanusRequestText(request));
}

void Conductor::OnSessionCreated(const Json::Value& reply) {
  const int64_t id = ReplyId(reply);
  if (id == 0) {
    PARLEY_LOG(kWarning) << "Gateway session reply dropped: data.id is not a "
                            "positive integer";
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session_id_ = id;
  }
  AttachPlugin(kAudioBridgePlugin);
}

void Conductor::AttachPlugin(const std::string& plugin) {
  const std::string transaction = RandomTransactionId();
  RegisterTransaction(
      transaction,
      [this](const GatewayReply& reply) { OnPluginAttached(reply, 0); },
      [](const std::string&, const std::string& reason) {
        PARLEY_LOG(kError) << "No audio bridge handle: " << reason;
      },
      [](const GatewayReply&) {});
  Json::Value request(Json::objectValue);
  request["janus"] = "attach";
  request["plugin"] = plugin;
  request["session_id"] = Id(session_id());
  request["transaction"] = transaction;
  SendTransaction(transaction, JanusRequestText(request));
}

void Conductor::OnPluginAttached(const Json::Value& reply, int32_t attach_tag) {
  const int64_t id = ReplyId(reply);
  if (id == 0) {
    PARLEY_LOG(kWarning) << "Gateway attach reply dropped: data.id is not a "
                            "positive integer";
    return;
  }
  auto handle = std::make_shared<JanusHandle>();
  handle->handle_id =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(id)));
  handle->attach_tag = attach_tag;
  std::shared_ptr<JanusHandle> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(replaced, handles_[id]);
    handles_[id] = std::move(handle);
    handle_id_ = id;
  }
  gateway_handle_changed_.notify_all();
}

// SendKeepAlive: conductor/gateway_recovery.cc (its answer is watched).

// ---------------------------------------------------------------------------
// Request slots of the message pump (service thread).

void Conductor::RequestLeave() {
  DropJoinAwaitingOffer();
  if (!InRoom()) {
    // Nothing was entered (the entry was refused, or none was made): there
    // is nothing to leave, and the host is told so at once.
    PARLEY_LOG(kInfo) << "LeaveRoom: not in a room";
    callbacks().Call(callbacks().leave_room);
    return;
  }
  const int64_t handle = handle_id();
  if (handle == 0 || gateway_down()) {
    LeaveWithoutBridge();
    return;
  }
  BridgeLeave(handle);
}
void Conductor::RequestKick(const std::string& user_id) {
  // The room service kicks on the bridge itself, and refuses (2230) a
  // requester that is not the administrator.
  if (BridgeManaged()) {
    room_handle_->KickOne(user_id);
    return;
  }
  BridgeKick(handle_id(), user_id);
}
void Conductor::RequestKickAll() { BridgeKickAll(handle_id()); }
void Conductor::RequestMute(const std::string& user_id) {
  BridgeMute(handle_id(), user_id);
}
void Conductor::RequestMuteRoom() { BridgeMuteRoom(handle_id()); }
void Conductor::RequestUnmute(const std::string& user_id) {
  BridgeUnmute(handle_id(), user_id);
}
void Conductor::RequestUnmuteRoom() { BridgeUnmuteRoom(handle_id()); }
void Conductor::RequestDestroy() {
  if (BridgeManaged()) {
    room_handle_->DestroyRoom();
    return;
  }
  BridgeDestroy(handle_id());
}

bool Conductor::BridgeManaged(const char* request) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bridge_managed_) return false;
  }
  if (request != nullptr) {
    PARLEY_LOG(kInfo) << "Not sending \"" << request
                      << "\" to the audio bridge: the room service "
                         "administers this room's bridge";
  }
  return true;
}

// ---------------------------------------------------------------------------
// Audiobridge requests. Each registers its transaction (when it awaits a
// reply) before the text is built and sent.

namespace {

// The room and the local user's role, read in one step under `mutex`.
struct AdminView {
  std::string room_id;
  bool is_admin = false;
};

AdminView ReadAdminView(std::mutex& mutex, const std::string& room_id,
                        const std::string& user_id,
                        const std::string& admin_id) {
  std::lock_guard<std::mutex> lock(mutex);
  AdminView view;
  view.room_id = room_id;
  view.is_admin = !user_id.empty() && user_id == admin_id;
  return view;
}

// Every member holds the room secret, so the bridge cannot tell the
// administrator from anyone else; the administrative requests therefore go
// out only when the local user is the administrator the room service last
// reported. Returns false, with a warning, when `request` must not be sent.
bool AdminMaySend(const char* request, const AdminView& view) {
  if (view.is_admin) return true;
  PARLEY_LOG(kWarning) << "Not sending \"" << request
                       << "\" to the audio bridge: the local user is not the "
                          "room's administrator (EnterRoomResult.room_admin, "
                          "then NewAdminEventCallback, name who is)";
  return false;
}

}  // namespace

void Conductor::BridgeCreate(int64_t handle_id, const std::string& room,
                             const std::string& pin) {
  SendBridgeCreate(handle_id, room, pin, /*replace_stale=*/true);
}

void Conductor::SendBridgeCreate(int64_t handle_id, const std::string& room,
                                 const std::string& pin, bool replace_stale) {
  const std::string transaction = RandomTransactionId();
  RegisterTransaction(
      transaction,
      [this, handle_id, room, pin, replace_stale](const GatewayReply& reply) {
        if (replace_stale &&
            ReadBridgeError(reply).code == kBridgeErrorRoomExists) {
          ReplaceStaleBridgeRoom(handle_id, room, pin);
          return;
        }
        OnBridgeRoomCreated(reply);
      },
      [this](const std::string& kind, const std::string&) {
        ReportEnterRefused(EnterFailureCode(kind));
      },
      nullptr);
  SendTransaction(transaction,
                  MessageText(transaction, session_id(), handle_id,
                              BridgeCreateBody(room, pin), nullptr));
}

Json::Value Conductor::BridgeCreateBody(const std::string& room,
                                        const std::string& pin) const {
  Json::Value body = Body("create");
  body["room"] = room;
  body["is_private"] = false;
  body["audiolevel_event"] = true;
  body["audio_active_packets"] = settings_.audio_active_packets;
  body["audio_level_average"] = settings_.audio_level_average;
  body["secret"] = settings_.room_secret;
  body["pin"] = pin;
  return body;
}

Json::Value Conductor::BridgeJoinBody(const std::string& room,
                                      const std::string& pin,
                                      const std::string& user_id) const {
  Json::Value body = Body("join");
  body["room"] = room;
  body["id"] = user_id;
  body["muted"] = false;
  body["pin"] = pin;
  if (settings_.bridge_prebuffer_packets > 0) {
    body["prebuffer"] = settings_.bridge_prebuffer_packets;
  }
  return body;
}

void Conductor::BridgeJoin(int64_t handle_id, const std::string& room,
                           const std::string& pin, const std::string& user_id) {
  if (!settings_.bridge_join_offer) {
    SendBridgeJoin(handle_id, room, pin, user_id, nullptr);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    join_awaiting_offer_.reset(
        new JoinAwaitingOffer{handle_id, room, pin, user_id});
  }
  PostServiceMessage<MEDIA_TASK>(
      main_wnd_, std::make_unique<MediaTask>(MediaTask{
                     [this, handle_id] { OfferForJoin(handle_id); }}));
}

bool Conductor::SendJoinAwaitingOffer(int64_t handle_id,
                                      const Json::Value* jsep) {
  std::unique_ptr<JoinAwaitingOffer> join;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!join_awaiting_offer_ || join_awaiting_offer_->handle_id != handle_id) {
      return false;
    }
    join = std::move(join_awaiting_offer_);
    join_offer_handle_ = jsep != nullptr ? handle_id : 0;
  }
  if (jsep != nullptr) {
    PARLEY_LOG(kInfo) << "The offer goes with the audio bridge's \"join\"";
  }
  SendBridgeJoin(handle_id, join->room, join->pin, join->user_id, jsep);
  return true;
}

void Conductor::SendBridgeJoin(int64_t handle_id, const std::string& room,
                               const std::string& pin,
                               const std::string& user_id,
                               const Json::Value* jsep) {
  const std::string transaction = RandomTransactionId();
  RegisterTransaction(
      transaction, nullptr,
      [this, handle_id](const std::string& kind, const std::string&) {
        if (TakeJoinOffer(handle_id)) {
          PostReleasePeerConnection(handle_id);
        }
        ReportEnterRefused(EnterFailureCode(kind));
      },
      [this, handle_id](const GatewayReply& reply) {
        OnBridgeJoinEvent(handle_id, reply);
      });
  SendTransaction(transaction,
                  MessageText(transaction, session_id(), handle_id,
                              BridgeJoinBody(room, pin, user_id), jsep));
}

void Conductor::PostReleasePeerConnection(int64_t handle_id) {
  PostServiceMessage<MEDIA_TASK>(
      main_wnd_, std::make_unique<MediaTask>(MediaTask{
                     [this, handle_id] { ReleasePeerConnection(handle_id); }}));
}

void Conductor::DropJoinAwaitingOffer() {
  std::unique_ptr<JoinAwaitingOffer> join;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    join = std::move(join_awaiting_offer_);
  }
  if (!join) return;
  // Its connection goes too, so that the offer, when it is made, is sent
  // nowhere.
  const int64_t handle_id = join->handle_id;
  PostReleasePeerConnection(handle_id);
}

bool Conductor::TakeJoinOffer(int64_t handle_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (join_offer_handle_ == 0 || join_offer_handle_ != handle_id) return false;
  join_offer_handle_ = 0;
  return true;
}

void Conductor::BridgeLeave(int64_t handle_id) {
  const std::string transaction = RandomTransactionId();
  RegisterTransaction(
      transaction, nullptr,
      [this](const std::string&, const std::string&) { LeaveWithoutBridge(); },
      [this, handle_id](const GatewayReply& reply) {
        OnBridgeLeft(handle_id, reply);
      });
  SendTransaction(transaction, MessageText(transaction, session_id(), handle_id,
                                           Body("leave"), nullptr));
}

void Conductor::BridgeKick(int64_t handle_id, const std::string& user_id) {
  const AdminView admin = ReadAdminView(mutex_, room_id_, user_id_, admin_id_);
  if (!AdminMaySend("kick", admin)) return;
  const std::string transaction = RandomTransactionId();
  // The handler keeps its own copy of the id: another kick may be asked for
  // before this one is answered.
  RegisterTransaction(
      transaction,
      [this, user_id](const GatewayReply& reply) {
        OnBridgeKicked(user_id, reply);
      },
      nullptr, nullptr);
  Json::Value body = Body("kick");
  body["secret"] = settings_.room_secret;
  body["room"] = admin.room_id;
  body["id"] = user_id;
  SendTransaction(transaction, MessageText(transaction, session_id(), handle_id,
                                           body, nullptr));
}

namespace {

// Body of the administrative requests without a reply handler.
Json::Value AdminBody(const char* request, const std::string& secret,
                      const std::string& room, const std::string* user_id) {
  Json::Value body = Body(request);
  body["secret"] = secret;
  body["room"] = room;
  if (user_id != nullptr) body["id"] = *user_id;
  return body;
}

}  // namespace

void Conductor::BridgeKickAll(int64_t handle_id) {
  if (BridgeManaged("kick_all")) return;
  const AdminView admin = ReadAdminView(mutex_, room_id_, user_id_, admin_id_);
  if (!AdminMaySend("kick_all", admin)) return;
  ws_client_->Send(MessageText(
      RandomTransactionId(), session_id(), handle_id,
      AdminBody("kick_all", settings_.room_secret, admin.room_id, nullptr),
      nullptr));
}

void Conductor::BridgeMute(int64_t handle_id, const std::string& user_id) {
  if (BridgeManaged("mute")) return;
  const AdminView admin = ReadAdminView(mutex_, room_id_, user_id_, admin_id_);
  if (!AdminMaySend("mute", admin)) return;
  ws_client_->Send(MessageText(
      RandomTransactionId(), session_id(), handle_id,
      AdminBody("mute", settings_.room_secret, admin.room_id, &user_id),
      nullptr));
}

void Conductor::BridgeMuteRoom(int64_t handle_id) {
  if (BridgeManaged("mute_room")) return;
  const AdminView admin = ReadAdminView(mutex_, room_id_, user_id_, admin_id_);
  if (!AdminMaySend("mute_room", admin)) return;
  ws_client_->Send(MessageText(
      RandomTransactionId(), session_id(), handle_id,
      AdminBody("mute_room", settings_.room_secret, admin.room_id, nullptr),
      nullptr));
}

void Conductor::BridgeUnmute(int64_t handle_id, const std::string& user_id) {
  if (BridgeManaged("unmute")) return;
  const AdminView admin = ReadAdminView(mutex_, room_id_, user_id_, admin_id_);
  if (!AdminMaySend("unmute", admin)) return;
  ws_client_->Send(MessageText(
      RandomTransactionId(), session_id(), handle_id,
      AdminBody("unmute", settings_.room_secret, admin.room_id, &user_id),
      nullptr));
}

void Conductor::BridgeUnmuteRoom(int64_t handle_id) {
  if (BridgeManaged("unmute_room")) return;
  const AdminView admin = ReadAdminView(mutex_, room_id_, user_id_, admin_id_);
  if (!AdminMaySend("unmute_room", admin)) return;
  ws_client_->Send(MessageText(
      RandomTransactionId(), session_id(), handle_id,
      AdminBody("unmute_room", settings_.room_secret, admin.room_id, nullptr),
      nullptr));
}

void Conductor::BridgeMuteOthers(int64_t handle_id, bool mute) {
  if (BridgeManaged("mute")) return;
  const AdminView admin = ReadAdminView(mutex_, room_id_, user_id_, admin_id_);
  if (!AdminMaySend(mute ? "mute" : "unmute", admin)) return;
  // Per participant, not "mute_room": a room mute of the bridge silences
  // the administrator too, and mute-all spares it.
  const std::string transaction = RandomTransactionId();
  RegisterTransaction(
      transaction,
      [this, handle_id, mute](const GatewayReply& reply) {
        const BridgeError error = ReadBridgeError(reply);
        if (error.refused) return LogBridgeError("listparticipants", error);
        std::string self;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          self = user_id_;
        }
        const Json::Value participants =
            ValueAt(reply, {"plugindata", "data", "participants"});
        if (!participants.isArray()) return;
        for (const Json::Value& participant : participants) {
          const std::string id = ValueText(Member(participant, "id"));
          if (id.empty() || id == self) continue;
          if (mute) {
            BridgeMute(handle_id, id);
          } else {
            BridgeUnmute(handle_id, id);
          }
        }
      },
      nullptr, nullptr);
  Json::Value body = Body("listparticipants");
  body["room"] = admin.room_id;
  ws_client_->Send(
      MessageText(transaction, session_id(), handle_id, body, nullptr));
}

void Conductor::BridgeDestroy(int64_t handle_id) {
  const AdminView admin = ReadAdminView(mutex_, room_id_, user_id_, admin_id_);
  if (!AdminMaySend("destroy", admin)) return;
  const std::string transaction = RandomTransactionId();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bridge_room_destroyed_ = true;
  }
  // The room ends whatever became of the bridge room: a gateway that does
  // not answer or is gone does not keep the room alive.
  RegisterTransaction(
      transaction,
      [this](const GatewayReply& reply) { OnBridgeDestroyed(reply); },
      [this](const std::string&, const std::string&) {
        room_handle_->DestroyRoom();
      },
      nullptr);
  SendTransaction(transaction,
                  MessageText(transaction, session_id(), handle_id,
                              AdminBody("destroy", settings_.room_secret,
                                        admin.room_id, nullptr),
                              nullptr));
}

// The room service has just given this id to a new room (2201), so no room
// of the service has it: a bridge room of that id is one an earlier visit
// left behind (the bridge keeps a room until it is destroyed, and a room
// whose members all left is never destroyed there). It is destroyed and
// made again, once; the create's own refusal then stands.
void Conductor::ReplaceStaleBridgeRoom(int64_t handle_id,
                                       const std::string& room,
                                       const std::string& pin) {
  PARLEY_LOG(kWarning) << "The audio bridge still has room " << room
                       << " from an earlier visit; it is made again";
  const std::string transaction = RandomTransactionId();
  RegisterTransaction(
      transaction,
      [this, handle_id, room, pin](const GatewayReply& reply) {
        const BridgeError error = ReadBridgeError(reply);
        if (error.refused && error.code != kBridgeErrorNoSuchRoom) {
          LogBridgeError("destroy", error);
          ReportGatewayRefused();
          return;
        }
        SendBridgeCreate(handle_id, room, pin, /*replace_stale=*/false);
      },
      [this](const std::string& kind, const std::string&) {
        ReportEnterRefused(EnterFailureCode(kind));
      },
      nullptr);
  SendTransaction(
      transaction,
      MessageText(transaction, session_id(), handle_id,
                  AdminBody("destroy", settings_.room_secret, room, nullptr),
                  nullptr));
}

void Conductor::BridgeConfigure(int64_t handle_id, const std::string& type,
                                const std::string& sdp) {
  const std::string transaction = RandomTransactionId();
  RegisterTransaction(transaction, nullptr, nullptr,
                      [this, handle_id](const GatewayReply& reply) {
                        OnBridgeConfigureEvent(handle_id, reply);
                      });
  Json::Value body = Body("configure");
  body["audio"] = true;
  Json::Value jsep(Json::objectValue);
  jsep["type"] = type;
  jsep["sdp"] = sdp;
  SendTransaction(transaction, MessageText(transaction, session_id(), handle_id,
                                           body, &jsep));
}

// ---------------------------------------------------------------------------
// Reply handlers (gateway I/O thread).

void Conductor::OnBridgeRoomCreated(const Json::Value& reply) {
  const BridgeError error = ReadBridgeError(reply);
  if (error.refused) {
    LogBridgeError("create", error);
    ReportGatewayRefused();
    return;
  }
  ReportRoomCreated();
}

void Conductor::ReportRoomCreated() {
  PARLEY_LOG(kInfo) << "ROOM CREATED";
  std::string room_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    room_id = room_id_;
  }
  char buffer[10];
  CopyText(buffer, room_id);
  callbacks().Call(callbacks().create_room, static_cast<const char*>(buffer));
  room_handle_->EnterCreatedRoom();
}

void Conductor::OnBridgeJoinEvent(int64_t handle_id, const Json::Value& reply) {
  const BridgeError error = ReadBridgeError(reply);
  if (error.refused) {
    LogBridgeError("join", error);
    // The connection made for the offer has no call to carry.
    if (TakeJoinOffer(handle_id)) {
      PostReleasePeerConnection(handle_id);
    }
    ReportGatewayRefused();
    return;
  }
  if (ValueText(ValueAt(reply, {"plugindata", "data", "audiobridge"})) !=
      "joined") {
    return;
  }
  NoteBridgeJoined(true);
  const std::string answer_sdp = ValueText(ValueAt(reply, {"jsep", "sdp"}));
  const bool offer_sent = TakeJoinOffer(handle_id);
  if (offer_sent && !answer_sdp.empty()) {
    // The offer went with the join: its answer comes with "joined".
    auto answer = std::make_unique<RemoteDescription>();
    answer->handle_id = handle_id;
    answer->sdp = answer_sdp;
    PostServiceMessage<REMOTE_ANSWER>(main_wnd_, std::move(answer));
  } else {
    if (offer_sent) {
      PARLEY_LOG(kWarning)
          << "The audio bridge did not answer the offer sent with \"join\": "
             "a new offer goes in \"configure\" (bridge_join_offer)";
    }
    PostServiceMessage<BRIDGE_JOINED>(main_wnd_,
                                      std::make_unique<int64_t>(handle_id));
  }

  EnterRoomResult record;
  std::memset(&record, 0, sizeof(record));
  record.result = 0;
  std::string full_participants;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Json::Value& data = entry_data_;
    record.nums_of_participants =
        DecimalField(ValueText(Member(data, "nums_of_participants")));
    record.is_meeting = IntField(Member(data, "is_meeting"));
    record.allow_join_in_meeting =
        IntField(Member(data, "allow_join_in_meeting"));
    const std::string theme = ValueText(Member(data, "room_theme"));
    const std::string admin = ValueText(Member(data, "room_admin"));
    // A text that does not fit its field whole is left out (the field
    // stays zero) rather than cut into another name.
    if (FitsHostBuffer(theme, sizeof(record.room_theme))) {
      CopyText(record.room_theme, theme);
    } else {
      PARLEY_LOG(kWarning) << "Entry record: room_theme of " << theme.size()
                           << " bytes left out (too long or control bytes)";
    }
    if (FitsHostBuffer(admin, sizeof(record.room_admin))) {
      CopyText(record.room_admin, admin);
    } else {
      PARLEY_LOG(kWarning) << "Entry record: room_admin of " << admin.size()
                           << " bytes left out (too long or control bytes)";
    }
    // Whether the microphone opens on "webrtcup" must not depend on the
    // host having registered an enter-room callback. The whole text: a
    // cut one could equal the local uid.
    admin_id_ = admin;
    meeting_started_ = record.is_meeting != 0;
    meeting_announced_ = false;
    full_participants = JsonToText(Member(data, "participants"));
    const std::string fitted = FitParticipants(Member(data, "participants"),
                                               sizeof(record.participants));
    CopyText(record.participants, fitted);
  }
  callbacks().Call(callbacks().participants, full_participants.c_str());
  callbacks().Call(callbacks().enter_room,
                   static_cast<const EnterRoomResult*>(&record));
  ReportTalkingOnJoin(reply);
}

void Conductor::OnBridgeLeft(int64_t handle_id, const Json::Value& reply) {
  // Leaving always reaches the room service, so that a user can leave
  // whatever the bridge says; a bridge room left empty goes first.
  NoteBridgeJoined(false);
  const BridgeError error = ReadBridgeError(reply);
  if (error.refused) {
    LogBridgeError("leave", error);
    LeaveWithoutBridge();
    return;
  }
  DestroyBridgeRoomIfLast(handle_id);
}

void Conductor::OnBridgeKicked(const std::string& user_id,
                               const Json::Value& reply) {
  const BridgeError error = ReadBridgeError(reply);
  if (error.refused && error.code == kBridgeErrorNoSuchUser) {
    // A member that is not on the bridge is still removed from the room.
    PARLEY_LOG(kInfo) << "The audio bridge has no participant " << user_id
                      << "; the kick goes to the room service alone";
  } else if (error.refused) {
    LogBridgeError("kick", error);
    return;
  }
  room_handle_->KickOne(user_id);
}

void Conductor::OnBridgeDestroyed(const Json::Value& reply) {
  const BridgeError error = ReadBridgeError(reply);
  if (error.refused) {
    LogBridgeError("destroy", error);
    // A room the bridge does not know is gone either way.
    if (error.code != kBridgeErrorNoSuchRoom) return;
  }
  room_handle_->DestroyRoom();
}

void Conductor::OnBridgeConfigureEvent(int64_t handle_id,
                                       const Json::Value& reply) {
  auto answer = std::make_unique<RemoteDescription>();
  answer->handle_id = handle_id;
  answer->sdp = ValueText(ValueAt(reply, {"jsep", "sdp"}));
  PostServiceMessage<REMOTE_ANSWER>(main_wnd_, std::move(answer));
}

// ---------------------------------------------------------------------------
// The bridge's buffer of this participant's audio (bridge_buffer.h says
// why and when it changes).

void Conductor::AdaptBridgePrebuffer(int64_t handle_id) {
  if (!settings_.bridge_prebuffer_adapt ||
      settings_.bridge_prebuffer_packets > 0) {
    return;
  }
  scoped_refptr<WebRtcConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = ConnectionLocked(handle_id);
  }
  if (!connection) return;
  const BridgeReceptionReport report = connection->BridgeReport();
  const int64_t quiet_ms = connection->MillisSinceLocalSound();
  int was, next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_id != handle_id_ || !bridge_joined_) return;
    was = bridge_buffer_.current();
    next = bridge_buffer_.Next(report, quiet_ms);
    if (next == 0) return;
  }
  PARLEY_LOG(kInfo) << "The audio bridge buffers " << next
                    << " packets of this participant's audio, was " << was
                    << " (jitter " << report.jitter_ms << " ms in its report)";
  const std::string transaction = RandomTransactionId();
  RegisterTransaction(
      transaction, nullptr,
      [](const std::string&, const std::string& why) {
        PARLEY_LOG(kWarning) << "The audio bridge's buffer unchanged: " << why;
      },
      [](const GatewayReply& reply) {
        const BridgeError error = ReadBridgeError(reply);
        if (error.refused) LogBridgeError("configure prebuffer", error);
      });
  Json::Value body = Body("configure");
  body["prebuffer"] = next;
  SendTransaction(transaction, MessageText(transaction, session_id(), handle_id,
                                           body, nullptr));
}

}  // namespace parley
