#include "server/cluster.h"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace parley {
namespace roomd {

namespace asio = boost::asio;

namespace {

// Records of an inbox message, each: type (1 byte), connection id (8 bytes,
// little endian), payload length (4 bytes, little endian), payload.
constexpr char kContent = 'C';  // to the owner: a request of the connection
constexpr char kClosed = 'X';   // to the owner: the connection is gone
constexpr char kFrame = 'F';    // to the front: a frame for the connection
constexpr char kAck = 'A';      // to the front: "1" still bound there, "0"
constexpr char kNotHere = 'N';  // to the front: the owner has no such room
// To the front: close the connection (its room is owned elsewhere now).
constexpr char kCloseFront = 'K';
// To the front: one frame for several of its connections. Payload: the
// count (4 bytes), the connection ids (8 bytes each), the frame; the
// record's own connection id is 0. Sent only to a node that announced it
// reads it (kReadsGroups): a node of an older release skips records of a
// type it does not know, and would lose the frame.
constexpr char kGroupFrame = 'G';
// To an owner, before the first request a front forwards to it: the front
// reads kGroupFrame. The connection id names the front (its node bits).
constexpr char kReadsGroups = 'V';
constexpr size_t kRecordHeader = 13;
// An inbox message put off while Redis is away is dropped past this size.
constexpr size_t kMaxOutbox = 8 << 20;
// How long another node's inbox outlives the last message sent to it, and
// how often a sender sets that again.
constexpr char kInboxLifetimeMs[] = "60000";
constexpr Clock::duration kInboxExpiryRefresh = std::chrono::seconds(1);
// Inbox messages taken in one pop: each is a turn's batch of another node,
// so a busy node takes a whole backlog in one round trip.
constexpr char kInboxPopCount[] = "512";

// Renews this node's lease, or takes it again when Redis lost it (a restart
// without the key): 1; 0 when another node holds it.
constexpr char kRenewScript[] =
    "local v = redis.call('GET', KEYS[1]) "
    "if v == ARGV[1] then redis.call('PEXPIRE', KEYS[1], ARGV[2]) return 1 end "
    "if not v then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) "
    "return 1 end "
    "return 0";
// Deletes the lease only when this node holds it.
constexpr char kReleaseScript[] =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "return redis.call('DEL', KEYS[1]) end return 0";
// The room is gone: its record, its id in the set of recorded rooms, then
// its lease, when this node holds it (KEYS: lease, state, events, set;
// ARGV: node, room id).
constexpr char kRemoveScript[] =
    "if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end "
    "redis.call('DEL', KEYS[2], KEYS[3]) "
    "redis.call('SREM', KEYS[4], ARGV[2]) "
    "return redis.call('DEL', KEYS[1])";
// Writes a room's record while this node holds its lease (taken again when
// Redis lost it, as kRenewScript does): the state, the new events appended
// to the kept ones (all of them anew when ARGV[3] is "1"), the id into the
// set of recorded rooms. 0 when another node holds the lease. KEYS: lease,
// state, events, set; ARGV: node, lease ms, full, room id, state, events.
constexpr char kRecordScript[] =
    "local v = redis.call('GET', KEYS[1]) "
    "if v ~= ARGV[1] then "
    "if v then return 0 end "
    "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) end "
    "redis.call('SET', KEYS[2], ARGV[5]) "
    "redis.call('SADD', KEYS[4], ARGV[4]) "
    "if ARGV[3] == '1' then redis.call('DEL', KEYS[3]) end "
    "if #ARGV > 5 then "
    "redis.call('RPUSH', KEYS[3], unpack(ARGV, 6)) "
    "redis.call('LTRIM', KEYS[3], -256, -1) end "
    "return 1";
static_assert(kRoomHistoryEvents == 256, "kRecordScript keeps 256 events");
// Looks up the owner of a room, and takes the room over when it has a
// record but no owner, or an owner whose liveness key is gone (the node
// died; its lease would hold the room for the rest of its time): the
// owner's number (text); the record as an array
// (state, then the kept events) when this node took the lease; nil for no
// room. One script, so two nodes never both take it. KEYS: lease, state,
// events; ARGV: node, lease ms.
constexpr char kAdoptScript[] =
    "local v = redis.call('GET', KEYS[1]) "
    "if v and (v == ARGV[1] or "
    "redis.call('EXISTS', 'parley:node:' .. v .. ':alive') == 1) then "
    "return v end "
    "local s = redis.call('GET', KEYS[2]) "
    "if not s then return false end "
    "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) "
    "local out = redis.call('LRANGE', KEYS[3], 0, -1) "
    "table.insert(out, 1, s) "
    "return out";
// The sweep: takes over up to ARGV[3] recorded rooms that have no owner,
// or a dead one, as kAdoptScript counts it (theirs died and nobody asked for
// them since), so that their members'
// grace periods end even if nobody comes back; ids without a record leave
// the set. An array of records as kAdoptScript gives them. KEYS: set;
// ARGV: node, lease ms, most.
constexpr char kSweepScript[] =
    "local out = {} "
    "for _, id in ipairs(redis.call('SMEMBERS', KEYS[1])) do "
    "local base = 'parley:room:{' .. id .. '}:' "
    "local v = redis.call('GET', base .. 'owner') "
    "if not v or (v ~= ARGV[1] and "
    "redis.call('EXISTS', 'parley:node:' .. v .. ':alive') == 0) then "
    "local s = redis.call('GET', base .. 'state') "
    "if s then "
    "redis.call('SET', base .. 'owner', ARGV[1], 'PX', ARGV[2]) "
    "local record = redis.call('LRANGE', base .. 'events', 0, -1) "
    "table.insert(record, 1, s) "
    "table.insert(out, record) "
    "if #out >= tonumber(ARGV[3]) then break end "
    "else redis.call('SREM', KEYS[1], id) end end end "
    "return out";
// The set of the ids of recorded rooms.
constexpr char kRecordedRooms[] = "parley:rooms";
// Rooms one node takes over in one sweep: the others take the rest.
constexpr char kSweepMost[] = "16";

// A request whose room's node answered "not here" asks Redis again this
// much later, for at most a lease and this margin.
constexpr auto kNotHereRetry = std::chrono::milliseconds(10);
constexpr auto kNotHereMargin = std::chrono::milliseconds(200);

// The SHA-1 of a script in hex, as EVALSHA names it.
std::string ScriptSha(const char* script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(script, std::strlen(script), digest, &size, EVP_sha1(),
                 nullptr) != 1) {
    return std::string();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// JsonCpp throws when the nesting goes past stackLimit, so the catch turns a too deeply nested
// request into an ordinary false, like any other text that does not parse.
bool ParseContent(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), out, nullptr);
  } catch (const std::exception&) {
    return false;
  }
}

// The "room_id" of a request; false when it names none.
bool RoomIdOf(const Json::Value& content, std::string* room_id) {
  if (!content.isObject()) return false;
  const Json::Value* id = content.find("room_id", "room_id" + 7);
  if (id == nullptr || !id->isString()) return false;
  *room_id = id->asString();
  return true;
}

// Gives -1 when the request is no object, or its "cmd" is missing or does not fit an int.
int CmdOf(const Json::Value& content) {
  if (!content.isObject()) return -1;
  const Json::Value* cmd = content.find("cmd", "cmd" + 3);
  return cmd != nullptr && cmd->isInt() ? cmd->asInt() : -1;
}

// Whole milliseconds as the text Redis takes after PX; a fraction is cut off. A lease of 2 s gives
// "2000".
std::string Millis(Clock::duration d) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Cluster::Cluster(asio::io_context* io, ClusterOptions options, uint32_t node,
                 RoomService* service, LocalSend local_send,
                 LocalClose local_close, LocalClose forget_remote,
                 std::string version, Logger* logger)
    : io_(io),
      options_(std::move(options)),
      node_(node),
      node_text_(std::to_string(node)),
      record_sha_(ScriptSha(kRecordScript)),
      service_(service),
      local_send_(std::move(local_send)),
      local_close_(std::move(local_close)),
      forget_remote_(std::move(forget_remote)),
      version_(std::move(version)),
      logger_(logger),
      commands_(io, options_.redis_host, options_.redis_port, "commands",
                logger),
      inbox_(io, options_.redis_host, options_.redis_port, "inbox", logger),
      renew_timer_(*io),
      alive_timer_(*io) {}

Cluster::~Cluster() { Stop(); }

void Cluster::Start() {
  stopping_ = false;
  inbox_.Start([this] {
    reading_inbox_ = false;
    ReadInbox();
  });
  // What waited for Redis goes out as soon as it is back.
  commands_.Start([this] {
    // The first time is the node's start, when every live node's key is
    // there; later times may follow a Redis restart.
    if (commands_came_up_) commands_up_again_at_ = Clock::now();
    commands_came_up_ = true;
    // Records, written every turn, name their script by its hash: loaded
    // first on each new link (a restarted Redis has none).
    commands_.Command({"SCRIPT", "LOAD", kRecordScript}, nullptr);
    commands_.Command(
        {"SET", AliveKey(node_), "1", "PX", Millis(options_.node_timeout)},
        nullptr);
    // What was written before may be lost with Redis.
    service_->RecordAllAgain();
    Resend();
    Flush(nullptr);
  });
  RenewLeases();
  KeepAlive();
}

void Cluster::Stop() {
  if (stopping_) return;
  stopping_ = true;
  renew_timer_.cancel();
  alive_timer_.cancel();
  commands_.Stop();
  inbox_.Stop();
  // Rooms end with their node; their ids are free again at once (a node
  // that dies leaves them to the lease's end).
  std::vector<std::vector<std::string>> releases = {{"DEL", AliveKey(node_)},
                                                    {"DEL", InboxOf(node_)}};
  for (const std::string& room_id : owned_) {
    releases.push_back({"EVAL", kRemoveScript, "4", LeaseKey(room_id),
                        StateKey(room_id), EventsKey(room_id), kRecordedRooms,
                        node_text_, room_id});
  }
  owned_.clear();
  std::string error;
  if (!RedisRunBlocking(options_.redis_host, options_.redis_port, releases,
                        std::chrono::seconds(1), nullptr, &error)) {
    logger_->Warning().Event("redis_down")
        << "room ids not given back at the end: " << error;
  }
}

std::string Cluster::LeaseKey(const std::string& room_id) const {
  return "parley:room:{" + room_id + "}:owner";
}

std::string Cluster::StateKey(const std::string& room_id) {
  return "parley:room:{" + room_id + "}:state";
}

std::string Cluster::EventsKey(const std::string& room_id) {
  return "parley:room:{" + room_id + "}:events";
}

std::string Cluster::InboxOf(uint32_t node) {
  return "parley:node:" + std::to_string(node);
}

void Cluster::OnLocalContent(ConnectionId connection,
                             const Json::Value& content,
                             Clock::time_point now) {
  // The direct way is open only to a connection without a Front. An entry means that earlier
  // requests still wait or that the connection is bound at another node, so a new request has to
  // queue behind them to keep its order.
  auto it = fronts_.find(connection);
  if (it == fronts_.end()) {
    // The common case: nothing waits and the room is here (or the request
    // needs no room).
    if (Here(connection, content)) {
      service_->OnContent(connection, content, now);
      return;
    }
    it = fronts_.emplace(connection, Front()).first;
  }
  it->second.queue.push_back(content);
  Pump(connection);
}

void Cluster::Pump(ConnectionId connection) {
  auto it = fronts_.find(connection);
  if (it == fronts_.end()) return;
  while (!it->second.busy && !it->second.queue.empty() && !stopping_) {
    Json::Value content = std::move(it->second.queue.front());
    it->second.queue.pop_front();
    if (it->second.owner != 0) {
      Forward(connection, it->second.owner, content);
      break;
    }
    if (Here(connection, content)) {
      HandleHere(connection, content);
      it = fronts_.find(connection);
      if (it == fronts_.end()) return;
      continue;
    }
    it->second.busy = true;
    Resolve(connection, std::move(content));
    return;
  }
  it = fronts_.find(connection);
  if (it != fronts_.end() && !it->second.busy &&
      (it->second.closed ||
       (it->second.queue.empty() && it->second.owner == 0))) {
    fronts_.erase(it);
  }
}

bool Cluster::Here(ConnectionId connection, const Json::Value& content) const {
  const int cmd = CmdOf(content);
  std::string room_id;
  if (cmd == kHeartbeat || !RoomIdOf(content, &room_id) ||
      service_->HasRoom(room_id)) {
    return true;
  }
  // A member here cannot enter, create or resume elsewhere; the rules here
  // refuse that. Its other requests naming another room go to that room's
  // node, which refuses them as it does for any non-member.
  return service_->IsMember(connection) &&
         (cmd == kCreateRoom || cmd == kEnterRoom || cmd == kResume);
}

void Cluster::RetryNotHere(ConnectionId connection, Json::Value content) {
  // A node that took a room over in Redis (its sweep, or another member's
  // request) answers "not here" until its own loop has read the record;
  // a lease left by a node that dropped the room ends with its time. Either
  // way the room is still there, and refusing the request would end the
  // visit: the owner is looked up again until the lease has run out.
  auto it = fronts_.find(connection);
  const Clock::time_point now = Clock::now();
  if (!it->second.not_here_since) it->second.not_here_since = now;
  if (now - *it->second.not_here_since > options_.lease + kNotHereMargin) {
    it->second.not_here_since.reset();
    HandleHere(connection, content);
    return StepDone(connection);
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(*io_);
  timer->expires_after(kNotHereRetry);
  timer->async_wait([this, timer, connection, content = std::move(content)](
                        const boost::system::error_code& error) mutable {
    if (error || stopping_) return;
    auto front = fronts_.find(connection);
    if (front == fronts_.end()) return;
    if (front->second.closed) return StepDone(connection);
    Resolve(connection, std::move(content));
  });
}

void Cluster::StepDone(ConnectionId connection) {
  auto it = fronts_.find(connection);
  if (it == fronts_.end()) return;
  it->second.busy = false;
  it->second.not_here_since.reset();
  Pump(connection);
}

// Takes the time afresh, since the request may have waited in the queue or for Redis since it
// arrived.
void Cluster::HandleHere(ConnectionId connection, const Json::Value& content) {
  service_->OnContent(connection, content, Clock::now());
}

void Cluster::Resolve(ConnectionId connection, Json::Value content) {
  std::string room_id;
  RoomIdOf(content, &room_id);
  auto answer = [this, connection, content](redisReply* reply) {
    if (stopping_) return;
    auto it = fronts_.find(connection);
    if (it == fronts_.end() || it->second.closed) return StepDone(connection);
    uint32_t owner = 0;
    if (reply != nullptr && reply->type == REDIS_REPLY_STRING) {
      owner = static_cast<uint32_t>(std::strtoul(
          std::string(reply->str, reply->len).c_str(), nullptr, 10));
    }
    if (owner != 0 && owner != node_)
      return Forward(connection, owner, content);
    // The room's owner died: it is this node's now.
    if (reply != nullptr && reply->type == REDIS_REPLY_ARRAY) {
      TakeOverRoom(reply);
    } else if (CmdOf(content) == kCreateRoom) {
      // No room of that id (or no answer): the creation takes the id, or
      // is refused when Redis cannot say.
      return ResolveCreate(connection, content, 0);
    }
    // No owner: the rules here refuse it as a single node does.
    HandleHere(connection, content);
    StepDone(connection);
  };
  if (!commands_.Command(
          {"EVAL", kAdoptScript, "3", LeaseKey(room_id), StateKey(room_id),
           EventsKey(room_id), node_text_, Millis(options_.lease)},
          answer)) {
    // Redis is away: only rooms of this node are reachable meanwhile.
    answer(nullptr);
  }
}

bool Cluster::TakeOverRoom(const redisReply* record) {
  if (record->type != REDIS_REPLY_ARRAY || record->elements == 0 ||
      record->element[0]->type != REDIS_REPLY_STRING) {
    return false;
  }
  const std::string state(record->element[0]->str, record->element[0]->len);
  std::vector<std::string> events;
  for (size_t i = 1; i < record->elements; ++i) {
    const redisReply* event = record->element[i];
    if (event->type == REDIS_REPLY_STRING) {
      events.emplace_back(event->str, event->len);
    }
  }
  std::string room_id, error;
  if (!service_->ImportRoom(state, events, Clock::now(), &room_id, &error)) {
    if (!service_->HasRoom(room_id)) {
      logger_->Error().Event("room_record_broken").Room(room_id)
          << "room " << room_id << " not taken over: " << error;
      // Nobody can use the record; the id is free again.
      commands_.Command(
          {"EVAL", kRemoveScript, "4", LeaseKey(room_id), StateKey(room_id),
           EventsKey(room_id), kRecordedRooms, node_text_, room_id},
          nullptr);
    }
    return false;
  }
  owned_.insert(room_id);
  return true;
}

void Cluster::Sweep() {
  commands_.Command(
      {"EVAL", kSweepScript, "1", kRecordedRooms, node_text_,
       Millis(options_.lease), kSweepMost},
      [this](redisReply* reply) {
        if (stopping_ || reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
          return;
        }
        for (size_t i = 0; i < reply->elements; ++i) {
          TakeOverRoom(reply->element[i]);
        }
        // Rooms whose grace periods are over at once go now.
        service_->ExpireGrace(Clock::now());
      });
}

bool Cluster::WriteRecords(std::function<void()> recorded) {
  if (!commands_.connected()) return false;  // all again once Redis is back
  bool written = false;
  for (const std::string& room_id : service_->TakeChangedRooms()) {
    if (owned_.count(room_id) == 0) continue;
    bool full = false;
    std::string state;
    std::vector<std::string> events;
    if (!service_->ExportRoom(room_id, Clock::now(), &full, &state, &events))
      continue;
    std::vector<std::string> args = {
        "EVALSHA",         record_sha_,       "4",
        LeaseKey(room_id), StateKey(room_id), EventsKey(room_id),
        kRecordedRooms,    node_text_,        Millis(options_.lease),
        full ? "1" : "0",  room_id,           std::move(state)};
    for (std::string& event : events) args.push_back(std::move(event));
    written |= commands_.Command(args, [this, room_id](redisReply* reply) {
      if (stopping_ || reply == nullptr) return;
      if (reply->type == REDIS_REPLY_ERROR &&
          std::strncmp(reply->str, "NOSCRIPT", 8) == 0) {
        // The script cache was flushed under a live link: loaded again,
        // and every record written in full after it.
        logger_->Error().Event("redis_script_lost")
            << "Redis lost the room record script; loading it again";
        commands_.Command({"SCRIPT", "LOAD", kRecordScript}, nullptr);
        service_->RecordAllAgain();
        return;
      }
      if (reply->type != REDIS_REPLY_INTEGER || reply->integer != 0) return;
      OnLeaseLost(room_id);
    });
  }
  if (!written || recorded == nullptr) return false;
  // Redis answers a link's commands in order: this answer comes after every
  // record of the turn.
  return commands_.Command(
      {"PING"}, [recorded = std::move(recorded)](redisReply*) { recorded(); });
}

void Cluster::OnLeaseLost(const std::string& room_id) {
  if (owned_.erase(room_id) == 0) return;
  std::vector<ConnectionId> connections;
  service_->DropRoom(room_id, &connections);
  logger_->Error().Event("lease_lost").Room(room_id)
      << "room " << room_id << ": another node holds its id now; its "
      << connections.size() << " connected members are closed to resume there";
  for (ConnectionId connection : connections) {
    const uint32_t front = NodeOf(connection);
    if (front == node_) {
      local_close_(connection);
      continue;
    }
    auto node = remote_.find(front);
    if (node != remote_.end()) {
      node->second.erase(connection);
      if (node->second.empty()) remote_.erase(node);
    }
    forget_remote_(connection);
    Append(front, kCloseFront, connection, std::string());
  }
}

// Takes the lease before the rules run, so that two nodes cannot both create the same id. SET with
// NX answers with a status when the id was free, and with nil when someone holds it; no reply or
// an error refuses the creation. On nil, a GET finds the holder, and the request is forwarded
// there.
void Cluster::ResolveCreate(ConnectionId connection, Json::Value content,
                            int attempts) {
  std::string room_id;
  RoomIdOf(content, &room_id);
  auto refuse = [this, connection, room_id] {
    logger_->Warning().Event("redis_down").Room(room_id).Connection(connection)
        << "creation of room " << room_id
        << " refused: the cluster's room ids cannot be checked (Redis away)";
    local_send_(connection, MakeServiceFrame(version_, kNoSuchRoom));
    StepDone(connection);
  };
  auto taken = [this, connection, content, room_id, attempts,
                refuse](redisReply* reply) {
    if (stopping_) return;
    auto it = fronts_.find(connection);
    if (it == fronts_.end() || it->second.closed) {
      // The lease taken for a connection that is gone goes back.
      if (reply != nullptr && reply->type == REDIS_REPLY_STATUS) {
        commands_.Command(
            {"EVAL", kReleaseScript, "1", LeaseKey(room_id), node_text_},
            nullptr);
      }
      return StepDone(connection);
    }
    if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) return refuse();
    if (reply->type == REDIS_REPLY_STATUS) {
      HandleHere(connection, content);
      // The service returns no verdict, so the presence of the room tells whether the creation was
      // accepted. Only an id put into owned_ has its lease renewed.
      if (service_->HasRoom(room_id)) {
        owned_.insert(room_id);
      } else {
        // Refused by the rules: the id stays free.
        commands_.Command(
            {"EVAL", kReleaseScript, "1", LeaseKey(room_id), node_text_},
            nullptr);
      }
      return StepDone(connection);
    }
    // Another node holds the id: its rules refuse the creation.
    auto owner_known = [this, connection, content, room_id, attempts,
                        refuse](redisReply* owner_reply) {
      if (stopping_) return;
      auto front = fronts_.find(connection);
      if (front == fronts_.end() || front->second.closed) {
        return StepDone(connection);
      }
      if (owner_reply == nullptr || owner_reply->type == REDIS_REPLY_ERROR) {
        return refuse();
      }
      if (owner_reply->type != REDIS_REPLY_STRING) {
        // Released meanwhile: try to take it again.
        if (attempts < 3) {
          // attempts runs from 0 to 3, so the lease is tried four times at most before the
          // creation is refused.
          return ResolveCreate(connection, content, attempts + 1);
        }
        return refuse();
      }
      const uint32_t owner = static_cast<uint32_t>(
          std::strtoul(std::string(owner_reply->str, owner_reply->len).c_str(),
                       nullptr, 10));
      if (owner == node_ || owner == 0) {
        HandleHere(connection, content);
        if (service_->HasRoom(room_id)) owned_.insert(room_id);
        return StepDone(connection);
      }
      Forward(connection, owner, content);
    };
    if (!commands_.Command({"GET", LeaseKey(room_id)}, owner_known)) {
      refuse();
    }
  };
  if (!commands_.Command({"SET", LeaseKey(room_id), node_text_, "NX", "PX",
                          Millis(options_.lease)},
                         taken)) {
    refuse();
  }
}

void Cluster::Forward(ConnectionId connection, uint32_t owner,
                      const Json::Value& content) {
  auto it = fronts_.find(connection);
  if (it == fronts_.end()) return;
  it->second.owner = owner;
  it->second.busy = true;  // until the owner's acknowledgement
  if (announced_.insert(owner).second) {
    Append(owner, kReadsGroups, static_cast<ConnectionId>(node_) << kNodeShift,
           std::string());
  }
  Append(owner, kContent, connection, Compact(content));
}

// While a step is pending the entry stays, marked closed, so that its callback can see this and,
// for a creation, give the lease back. For a connection with an owner, kClosed goes into the same
// outbox as its requests and so reaches the owner after them.
void Cluster::OnLocalClosed(ConnectionId connection) {
  auto it = fronts_.find(connection);
  if (it == fronts_.end()) return;
  it->second.closed = true;
  it->second.queue.clear();
  if (it->second.owner != 0) {
    Append(it->second.owner, kClosed, connection, std::string());
  }
  if (!it->second.busy) fronts_.erase(it);
}

void Cluster::SendRemote(ConnectionId connection, const Frame& frame) {
  const uint32_t node = NodeOf(connection);
  if (reads_groups_.count(node) == 0) {
    Append(node, kFrame, connection, *frame);
    return;
  }
  // A room's event goes to each of its members as the same frame: the
  // members on one node get it as one record, fanned out there.
  auto group = groups_.find(node);
  if (group != groups_.end() && group->second.frame != frame) {
    AppendGroup(node);  // erases it
    group = groups_.end();
  }
  if (group == groups_.end()) {
    group = groups_.emplace(node, Group{frame, {}}).first;
  }
  group->second.connections.push_back(connection);
}

void Cluster::AppendGroup(uint32_t node) {
  auto it = groups_.find(node);
  if (it == groups_.end() || it->second.connections.empty()) return;
  Group group = std::move(it->second);
  groups_.erase(it);
  if (group.connections.size() == 1) {
    AppendRecord(node, kFrame, group.connections[0], *group.frame);
    return;
  }
  std::string payload;
  payload.reserve(4 + 8 * group.connections.size() + group.frame->size());
  const uint32_t count = static_cast<uint32_t>(group.connections.size());
  for (int i = 0; i < 4; ++i) {
    payload.push_back(static_cast<char>((count >> (8 * i)) & 0xff));
  }
  for (const ConnectionId connection : group.connections) {
    for (int i = 0; i < 8; ++i) {
      payload.push_back(static_cast<char>((connection >> (8 * i)) & 0xff));
    }
  }
  payload.append(*group.frame);
  AppendRecord(node, kGroupFrame, 0, payload);
}

void Cluster::OnRoomRemoved(const std::string& room_id) {
  if (owned_.erase(room_id) == 0) return;
  commands_.Command(
      {"EVAL", kRemoveScript, "4", LeaseKey(room_id), StateKey(room_id),
       EventsKey(room_id), kRecordedRooms, node_text_, room_id},
      nullptr);
}

void Cluster::Append(uint32_t node, char type, ConnectionId connection,
                     const std::string& payload) {
  // The frames grouped so far come first: a connection's records keep
  // their order.
  AppendGroup(node);
  AppendRecord(node, type, connection, payload);
}

void Cluster::AppendRecord(uint32_t node, char type, ConnectionId connection,
                           const std::string& payload) {
  std::string& out = outbox_[node];
  if (out.size() + kRecordHeader + payload.size() > kMaxOutbox) {
    logger_->Error().Event("cluster_outbox_full")
        << "messages for node " << node << " exceed " << kMaxOutbox
        << " bytes while Redis is away; dropped";
    out.clear();
  }
  out.push_back(type);
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>((connection >> (8 * i)) & 0xff));
  }
  const uint32_t size = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  }
  out.append(payload);
}

bool Cluster::Flush(std::function<void()> recorded) {
  // The records first: a frame never reaches another node ahead of the
  // record of the change that made it.
  const bool waits = WriteRecords(std::move(recorded));
  while (!groups_.empty()) AppendGroup(groups_.begin()->first);
  if (outbox_.empty() || !commands_.connected()) return waits;
  for (auto& entry : outbox_) {
    if (entry.second.empty()) continue;
    const uint32_t node = entry.first;
    if (!commands_.Command({"RPUSH", InboxOf(node), entry.second},
                           [this, node](redisReply* reply) {
                             // A lost link leaves the message for Resend.
                             if (reply == nullptr) return;
                             auto sent = unconfirmed_.find(node);
                             if (sent != unconfirmed_.end() &&
                                 !sent->second.empty()) {
                               sent->second.pop_front();
                             }
                           })) {
      return waits;  // kept for the reconnection
    }
    // The inbox of a node that is gone does not stay for ever: its lifetime
    // is set again once a second at most while messages go to it (an
    // inbox emptied and created again by a later RPUSH has none until
    // then; OnNodeLost sets it once more for a node found gone).
    const Clock::time_point now = Clock::now();
    auto expiry = inbox_expiry_set_.find(node);
    if (expiry == inbox_expiry_set_.end() ||
        now - expiry->second >= kInboxExpiryRefresh) {
      commands_.Command({"PEXPIRE", InboxOf(node), kInboxLifetimeMs}, nullptr);
      inbox_expiry_set_[node] = now;
    }
    unconfirmed_[node].push_back(std::move(entry.second));
    entry.second.clear();
  }
  return waits;
}

// With "a" and "b" unconfirmed and "c" collected since, the outbox becomes "abc". Joining is
// possible because each message consists of whole records, which OnMessage reads one after
// another.
void Cluster::Resend() {
  for (auto& entry : unconfirmed_) {
    std::string again;
    for (std::string& message : entry.second) again += message;
    entry.second.clear();
    std::string& out = outbox_[entry.first];
    out.insert(0, again);
  }
}

void Cluster::ReadInbox() {
  if (stopping_ || reading_inbox_) return;
  reading_inbox_ = inbox_.Command(
      {"BLMPOP", "0", "1", InboxOf(node_), "LEFT", "COUNT", kInboxPopCount},
      [this](redisReply* reply) {
        reading_inbox_ = false;
        if (stopping_ || reply == nullptr) return;  // read again on the link
        if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
            reply->element[1]->type == REDIS_REPLY_ARRAY) {
          const redisReply* messages = reply->element[1];
          for (size_t i = 0; i < messages->elements; ++i) {
            const redisReply* message = messages->element[i];
            if (message->type == REDIS_REPLY_STRING) {
              OnMessage(message->str, message->len);
            }
          }
        }
        ReadInbox();
      });
}

void Cluster::OnMessage(const char* data, size_t size) {
  if (stopping_) return;
  size_t at = 0;
  while (size - at >= kRecordHeader) {
    const char type = data[at];
    ConnectionId connection = 0;
    for (int i = 0; i < 8; ++i) {
      connection |= static_cast<ConnectionId>(
                        static_cast<unsigned char>(data[at + 1 + i]))
                    << (8 * i);
    }
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
      length |=
          static_cast<uint32_t>(static_cast<unsigned char>(data[at + 9 + i]))
          << (8 * i);
    }
    at += kRecordHeader;
    if (length > size - at) break;
    std::string payload(data + at, length);
    at += length;
    switch (type) {
      case kContent:
        OnRemoteContent(connection, payload);
        break;
      case kClosed: {
        auto node = remote_.find(NodeOf(connection));
        if (node != remote_.end()) {
          node->second.erase(connection);
          if (node->second.empty()) remote_.erase(node);
        }
        OnRemoteClosed(connection);
        break;
      }
      case kFrame:
        local_send_(connection,
                    std::make_shared<const std::string>(std::move(payload)));
        break;
      case kGroupFrame: {
        uint32_t count = 0;
        for (int i = 0; i < 4 && i < static_cast<int>(payload.size()); ++i) {
          count |= static_cast<uint32_t>(static_cast<unsigned char>(
                       payload[static_cast<size_t>(i)]))
                   << (8 * i);
        }
        if (payload.size() < 4 || (payload.size() - 4) / 8 < count) {
          logger_->Error().Event("cluster_message_dropped")
              << "grouped frame record of " << payload.size()
              << " bytes names more connections than it holds";
          break;
        }
        const size_t frame_at = 4 + 8 * static_cast<size_t>(count);
        const Frame frame =
            std::make_shared<const std::string>(payload, frame_at);
        for (uint32_t k = 0; k < count; ++k) {
          ConnectionId target = 0;
          for (int i = 0; i < 8; ++i) {
            target |= static_cast<ConnectionId>(static_cast<unsigned char>(
                          payload[4 + 8 * static_cast<size_t>(k) +
                                  static_cast<size_t>(i)]))
                      << (8 * i);
          }
          local_send_(target, frame);
        }
        break;
      }
      case kReadsGroups:
        reads_groups_.insert(NodeOf(connection));
        break;
      case kAck:
        OnAck(connection, payload == "1");
        break;
      case kCloseFront:
        local_close_(connection);
        break;
      case kNotHere: {
        auto it = fronts_.find(connection);
        if (it == fronts_.end()) break;
        it->second.owner = 0;
        Json::Value content;
        if (!it->second.closed && ParseContent(payload, &content)) {
          RetryNotHere(connection, std::move(content));
          break;
        }
        StepDone(connection);
        break;
      }
      default:
        break;
    }
  }
  if (at != size) {
    logger_->Error().Event("cluster_message_dropped")
        << "inbox message of " << size << " bytes has a broken record";
  }
}

// Each way through appends one kAck or kNotHere, even for a payload that does not parse; the front
// keeps the connection busy until it arrives, and without it the connection's later requests would
// wait.
void Cluster::OnRemoteContent(ConnectionId connection,
                              const std::string& payload) {
  const uint32_t front = NodeOf(connection);
  Json::Value content;
  if (!ParseContent(payload, &content)) {
    logger_->Error().Event("cluster_message_dropped")
        << "forwarded request of " << payload.size() << " bytes is not JSON";
    Append(front, kAck, connection, service_->IsBound(connection) ? "1" : "0");
    return;
  }
  std::string room_id;
  // A connection bound here skips this test, so the rules here answer its request even when it
  // names a room that is not on this node.
  if (!service_->IsBound(connection) && RoomIdOf(content, &room_id) &&
      !service_->HasRoom(room_id)) {
    // The room left this node after the front looked it up.
    Append(front, kNotHere, connection, payload);
    return;
  }
  service_->OnContent(connection, content, Clock::now());
  // Asked after the request has run, since it may just have bound or released the connection.
  // remote_ follows the result, and so does the front's route through the acknowledgement.
  const bool bound = service_->IsBound(connection);
  if (bound) {
    remote_[front].insert(connection);
  } else if (remote_.count(front) != 0) {
    remote_[front].erase(connection);
    if (remote_[front].empty()) remote_.erase(front);
  }
  Append(front, kAck, connection, bound ? "1" : "0");
}

void Cluster::OnRemoteClosed(ConnectionId connection) {
  forget_remote_(connection);
  service_->OnConnectionClosed(connection, Clock::now());
}

// After a refused entry, for example, the payload is "0": the owner is cleared, and StepDone drops
// the entry if nothing else waits. With "1" the route stays and later requests skip the lookup.
void Cluster::OnAck(ConnectionId connection, bool bound) {
  auto it = fronts_.find(connection);
  if (it == fronts_.end()) return;
  if (!bound) it->second.owner = 0;
  StepDone(connection);
}

std::string Cluster::AliveKey(uint32_t node) {
  return "parley:node:" + std::to_string(node) + ":alive";
}

void Cluster::CheckNodes() {
  std::set<uint32_t> nodes;
  for (const auto& entry : remote_) nodes.insert(entry.first);
  for (const auto& entry : fronts_) {
    if (entry.second.owner != 0) nodes.insert(entry.second.owner);
  }
  for (const uint32_t node : nodes) {
    commands_.Command({"EXISTS", AliveKey(node)}, [this,
                                                   node](redisReply* reply) {
      if (stopping_ || reply == nullptr || reply->type != REDIS_REPLY_INTEGER) {
        return;
      }
      if (reply->integer != 0) return;
      // A Redis that came back without the keys gives every node a turn
      // (its own link's back-off, at most two leases) to set its own again.
      if (Clock::now() - commands_up_again_at_ < 2 * options_.lease) return;
      OnNodeLost(node);
    });
  }
}

void Cluster::OnNodeLost(uint32_t node) {
  auto gone = remote_.find(node);
  if (gone != remote_.end()) {
    const std::unordered_set<ConnectionId> connections =
        std::move(gone->second);
    remote_.erase(gone);
    logger_->Warning().Event("node_lost")
        << "node " << node << " is gone: its " << connections.size()
        << " connections here count as dropped";
    for (ConnectionId connection : connections) OnRemoteClosed(connection);
  }
  // This node's connections whose rooms were there have nothing to wait
  // for: closed, so that their clients come back and learn the rooms' fate.
  std::vector<ConnectionId> stranded;
  for (const auto& entry : fronts_) {
    if (entry.second.owner == node) stranded.push_back(entry.first);
  }
  if (!stranded.empty()) {
    logger_->Warning().Event("node_lost")
        << "node " << node << " is gone: closing the " << stranded.size()
        << " connections here bound to its rooms";
  }
  // Their requests in flight there are never answered: the fronts go with
  // them now, or they would wait for the dead node for good (and keep it
  // among the nodes checked, lost again at every check).
  for (ConnectionId connection : stranded) {
    local_close_(connection);
    fronts_.erase(connection);
  }
  outbox_.erase(node);
  unconfirmed_.erase(node);
  groups_.erase(node);
  reads_groups_.erase(node);
  announced_.erase(node);
  // What this node sent it after the last lifetime was set goes too.
  if (inbox_expiry_set_.erase(node) != 0) {
    commands_.Command({"PEXPIRE", InboxOf(node), kInboxLifetimeMs}, nullptr);
  }
  // Its rooms need a new owner now, not at the next sweep.
  Sweep();
}

void Cluster::KeepAlive() {
  if (stopping_) return;
  commands_.Command(
      {"SET", AliveKey(node_), "1", "PX", Millis(options_.node_timeout)},
      nullptr);
  CheckNodes();
  alive_timer_.expires_after(options_.node_timeout / 6);
  alive_timer_.async_wait([this](const boost::system::error_code& e) {
    if (!e) KeepAlive();
  });
}

void Cluster::RenewLeases() {
  if (stopping_) return;
  for (const std::string& room_id : owned_) {
    commands_.Command({"EVAL", kRenewScript, "1", LeaseKey(room_id), node_text_,
                       Millis(options_.lease)},
                      [this, room_id](redisReply* reply) {
                        if (stopping_ || reply == nullptr ||
                            reply->type != REDIS_REPLY_INTEGER ||
                            reply->integer != 0) {
                          return;
                        }
                        OnLeaseLost(room_id);
                      });
  }
  if (++renewals_ % 3 == 0) Sweep();
  renew_timer_.expires_after(options_.lease / 3);
  renew_timer_.async_wait([this](const boost::system::error_code& e) {
    if (!e) RenewLeases();
  });
}

}  // namespace roomd
}  // namespace parley
