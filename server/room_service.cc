/*
 * Applies the room rules to parsed client requests: OnContent picks a handler by "cmd", the
 * handler checks the request and either refuses it or changes the room, and frames leave through
 * output_. Two maps hold the two sides of a membership and have to change together: rooms_ lists a
 * room's members with their connections, bindings_ says which member a connection speaks for and
 * which room it created but has not entered. A dropped member stays in its room with connection 0
 * until it comes back or ExpireGrace removes it. Broadcast numbers a room's events and keeps the
 * latest, which HandleResume sends again. RemoveMember, MaybeRemoveRoom and DestroyRoom can erase
 * the Room, so pointers to it or its members must not be used after them.
 */
#include "server/room_service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "room/room_frame.h"

namespace parley {
namespace roomd {
namespace {

// Reads a text member of a request; false when it is absent or not text.
bool ReadText(const Json::Value& content, const char* name, std::string* out) {
  // The two pointers mark the start and end of the name. `content` has to be a JSON object here,
  // which OnContent checks before it calls a handler.
  const Json::Value* value = content.find(name, name + std::strlen(name));
  // No conversion takes place: a number or null where text is expected fails like an absent
  // member, although asString() would turn a number into text.
  if (value == nullptr || !value->isString()) return false;
  *out = value->asString();
  return true;
}

// Reads a boolean member; an absent optional member gives `fallback`.
bool ReadBool(const Json::Value& content, const char* name, bool optional,
              bool fallback, bool* out) {
  // `out` is written even when a required member is absent, so callers go by the return value.
  // Without "muted" an entry reads false and goes on; without "allow_join_in_meeting" a creation
  // is refused.
  const Json::Value* value = content.find(name, name + std::strlen(name));
  if (value == nullptr) {
    *out = fallback;
    return optional;
  }
  // Being optional excuses only absence: "muted": 1 or "muted": null still fails.
  if (!value->isBool()) return false;
  *out = value->asBool();
  return true;
}

// Goes into the log only; the client is told the refusal token, not this text.
std::string MissingText(const char* name) {
  return std::string("member \"") + name + "\" missing or not text";
}

std::string MissingBool(const char* name) {
  return std::string("member \"") + name + "\" missing or not a boolean";
}

}  // namespace

const char* RefusalReasonName(RefusalReason reason) {
  // Indexed by the value of RefusalReason, so the order has to follow the enum. The assertion
  // below compares only the number of names; two swapped names would compile and mislabel both
  // reasons.
  static const char* const kNames[] = {
      "malformed",      "already_member",  "room_id_in_use", "no_such_room",
      "wrong_key",      "meeting_running", "uid_in_use",     "room_full",
      "not_member",     "not_own_uid",     "not_admin",      "no_such_member",
      "meeting_state",  "invalid_text",    "too_large",      "unknown_request",
      "muted_by_admin", "rate_limited",    "bad_token",      "bridge_failed"};
  static_assert(sizeof(kNames) / sizeof(*kNames) ==
                    static_cast<size_t>(RefusalReason::kCount),
                "a name for every reason");
  // A negative value becomes a very large size_t, so the one comparison below covers both ends of
  // the range.
  const size_t index = static_cast<size_t>(reason);
  return index < static_cast<size_t>(RefusalReason::kCount) ? kNames[index]
                                                            : "other";
}

// The reason a 2230 refusal is counted under, from its token.
RefusalReason RefusalReasonOfToken(const char* token) {
  // Only tokens sent through SendRefusal need a row. Reasons such as kRoomIdInUse and kRoomFull
  // are handed to Refuse directly, because their answers carry a result number of their own
  // instead of a token. A token without a row is counted as kInvalidText.
  static const struct {
    const char* token;
    RefusalReason reason;
  } kReasons[] = {
      {kMalformed, RefusalReason::kMalformed},
      {kUnknownRequest, RefusalReason::kUnknownRequest},
      {kAlreadyMember, RefusalReason::kAlreadyMember},
      {kNoSuchRoomToken, RefusalReason::kNoSuchRoom},
      {kNotMember, RefusalReason::kNotMember},
      {kNotOwnUid, RefusalReason::kNotOwnUid},
      {kNotAdmin, RefusalReason::kNotAdmin},
      {kNoSuchMember, RefusalReason::kNoSuchMember},
      {kWrongState, RefusalReason::kMeetingState},
      {kMutedByAdmin, RefusalReason::kMutedByAdmin},
      {kRateLimited, RefusalReason::kRateLimited},
      {kTooLarge, RefusalReason::kTooLarge},
      {kBadToken, RefusalReason::kBadToken},
      {kBridgeFailed, RefusalReason::kBridgeFailed},
  };
  // Compares the text, not the pointers: equal token constants need not share an address.
  for (const auto& entry : kReasons) {
    if (std::strcmp(entry.token, token) == 0) return entry.reason;
  }
  return RefusalReason::kInvalidText;  // invalid_uid, invalid_room_id, ...
}

const char* MeetingStateName(MeetingState state) {
  // Without a default label, compilers that check switches over enums can point out a new state
  // that has no name. The return after the switch serves values outside the enum.
  switch (state) {
    case MeetingState::kIdle:
      return "idle";
    case MeetingState::kRunning:
      return "running";
    case MeetingState::kPaused:
      return "paused";
    case MeetingState::kEnded:
      return "ended";
  }
  return "?";
}

// Builds {"result": ..., "data": ...} as an encoded frame without an event number. The text is
// shared and const, so one encoding can wait in several connections' queues at once.
Frame MakeServiceFrame(const std::string& version, int result,
                       const Json::Value& data) {
  Json::Value content(Json::objectValue);
  content["result"] = result;
  // Null data leaves the member out altogether, while an empty object would still be sent as
  // "data": {}.
  if (!data.isNull()) content["data"] = data;
  return std::make_shared<const std::string>(
      EncodeRoomFrame(BuildRoomFrame(version, result, content)));
}

// Differs from MakeServiceFrame by "seq", which stands beside "result" and not inside "data". It
// is the number a client gives back as "last_seq" when it resumes.
Frame MakeEventFrame(const std::string& version, int result,
                     const Json::Value& data, uint64_t seq) {
  Json::Value content(Json::objectValue);
  content["result"] = result;
  if (!data.isNull()) content["data"] = data;
  // The cast names the Json::Value constructor to use on platforms where uint64_t and Json::UInt64
  // are different types.
  content["seq"] = static_cast<Json::UInt64>(seq);
  return std::make_shared<const std::string>(
      EncodeRoomFrame(BuildRoomFrame(version, result, content)));
}

namespace {

// Fills `out` from the kernel's CSPRNG: getrandom, or /dev/urandom where
// the call is missing. Throws when neither gives bytes: a guessable token
// would let anyone take over a dropped member.
void RandomBytes(unsigned char* out, size_t size) {
  // Shared by both loops: the second source fills only what the first left open.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A signal interrupted the call before it gave bytes, so it is tried again. Other errors, such
    // as a kernel without the call, go on to the device file.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == size) return;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  // A failed open gives -1, which skips the loop and ends in the exception below.
  while (fd >= 0 && done < size) {
    const ssize_t n = read(fd, out + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      // End of file or a real error; without leaving here the loop would spin without progress.
      break;
    }
  }
  if (fd >= 0) close(fd);
  // Thrown after the descriptor is closed, so a failure does not leak it.
  if (done != size) throw std::runtime_error("no random bytes for a token");
}

// Compares two tokens in time that does not depend on where they differ.
bool SameToken(const std::string& a, const std::string& b) {
  // An empty stored value matches nothing, not even another empty one. Leaving early on unequal
  // lengths tells little here: Matches passes SHA-256 digests, which are 32 bytes long.
  if (a.empty() || a.size() != b.size()) return false;
  // Collects differing bits over the whole length. 'a' against 'b' gives 0x61 ^ 0x62 = 0x03, and
  // later equal bytes cannot clear those bits again.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

// Returns the 32 raw digest bytes, not hex, so the result may contain zero bytes and is no text
// for a log. A room's key and its members' resume tokens are hashed with the same room salt;
// changing the salt would invalidate both.
std::string RoomService::SaltedHash(const std::string& salt,
                                    const std::string& text) {
  const std::string input = salt + text;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(),
                 nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Hashes the offered text and compares digests, so the room has to store only the hash of its key.
bool RoomService::Matches(const std::string& salt, const std::string& hash,
                          const std::string& text) {
  return SameToken(hash, SaltedHash(salt, text));
}

// Gives 32 lowercase hex digits from 16 random bytes. HandleCreate also uses it for a room's salt.
// Throws when RandomBytes finds no source.
std::string NewResumeToken() {
  unsigned char bytes[16];
  RandomBytes(bytes, sizeof(bytes));
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof(bytes));
  for (const unsigned char byte : bytes) {
    // High half first: 0x3f gives '3' (0x3f >> 4 = 3) and then 'f' (0x3f & 0xf = 15).
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0xf]);
  }
  return token;
}

// Without metrics from the caller the service counts into an object of its own, so metrics_ is
// never null and is used unchecked elsewhere. own_metrics_ must be declared before metrics_, whose
// initializer reads it; members are initialized in order of declaration.
RoomService::RoomService(RoomServiceOptions options, RoomServiceOutput* output,
                         Logger* logger, RoomdMetrics* metrics)
    : options_(std::move(options)),
      output_(output),
      logger_(logger),
      own_metrics_(metrics != nullptr ? nullptr
                                      : std::make_unique<RoomdMetrics>()),
      metrics_(metrics != nullptr ? metrics : own_metrics_.get()) {}

bool RoomService::HasRoom(const std::string& room_id) const {
  return rooms_.count(room_id) != 0;
}

// A binding alone is no membership: a connection that only created a room has one too, with
// `member` false.
bool RoomService::IsMember(ConnectionId connection) const {
  auto bound = bindings_.find(connection);
  return bound != bindings_.end() && bound->second.member;
}

// The uids come in order of entry, since new members are appended. Members in their grace period
// are included; an unknown room gives an empty list.
std::vector<std::string> RoomService::MemberUids(
    const std::string& room_id) const {
  std::vector<std::string> uids;
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return uids;
  for (const Member& member : it->second.members) uids.push_back(member.uid);
  return uids;
}

// Empty both for an unknown room and for one without an administrator yet.
std::string RoomService::AdminOf(const std::string& room_id) const {
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? std::string() : it->second.admin;
}

// nullopt tells an unknown room from one whose meeting is idle.
std::optional<MeetingState> RoomService::MeetingOf(
    const std::string& room_id) const {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return std::nullopt;
  return it->second.meeting;
}

void RoomService::OnContent(ConnectionId connection, const Json::Value& content,
                            Clock::time_point) {
  // Nothing is answered here or for a bad "cmd": a refusal names the request it belongs to, and
  // these frames give none.
  if (!content.isObject()) {
    metrics_->malformed_frames.Add();
    logger_->Warning().Event("frame_dropped").Connection(connection)
        << "connection " << connection
        << ": content is not a JSON object; ignored";
    return;
  }
  const Json::Value* cmd_value = content.find("cmd", "cmd" + 3);
  // isInt() also checks the range, so asInt() below cannot fail on a number too large for int.
  if (cmd_value == nullptr || !cmd_value->isInt()) {
    metrics_->malformed_frames.Add();
    logger_->Warning().Event("frame_dropped").Connection(connection)
        << "connection " << connection
        << ": \"cmd\" missing or not an integer; ignored";
    return;
  }
  const int cmd = cmd_value->asInt();
  // Counted before the limit check, so requests that are held off still show in the request count.
  metrics_->CountRequest(cmd);
  if (!RoomRequestAllowed(connection, cmd, content)) return;
  switch (cmd) {
    case kHeartbeat:
      return;  // the network layer already refreshed the idle timer
    case kCreateRoom:
      return HandleCreate(connection, content);
    case kEnterRoom:
      return HandleEnter(connection, content);
    case kLeaveRoom:
    case kSilence:
    case kSpeak:
      return HandleNamedRequest(connection, cmd, content);
    case kDestroyRoom:
      return HandleDestroy(connection, content);
    case kResume:
      return HandleResume(connection, content);
    case kKickOne:
    case kMuteOne:
    case kUnMuteOne:
    case kMuteAll:
    case kUnMuteAll:
    case kStartMeeting:
    case kPauseMeeting:
    case kContinueMeeting:
    case kEndMeeting:
    case kChangeAdmin:
    case kChangeSettings:
      return HandleAdminRequest(connection, cmd, content);
    default:
      SendRefusal(connection, cmd, kUnknownRequest, "unknown command");
  }
}

// Makes a room without members. Until someone enters, room.creator alone keeps it from being
// removed, so the creator's binding and room.creator must be set and cleared as a pair. The checks
// come first and change no room; the creator is not made a member here but enters with a request
// of its own.
void RoomService::HandleCreate(ConnectionId connection,
                               const Json::Value& content) {
  std::string room_id, key, theme;
  bool allow_join = false;
  if (!ReadName(connection, kCreateRoom, content, "room_id", &room_id) ||
      !ReadName(connection, kCreateRoom, content, "room_key", &key) ||
      !ReadName(connection, kCreateRoom, content, "room_theme", &theme)) {
    return;
  }
  if (!ReadBool(content, "allow_join_in_meeting", /*optional=*/false, false,
                &allow_join)) {
    return SendRefusal(connection, kCreateRoom, kMalformed,
                       MissingBool("allow_join_in_meeting"));
  }
  auto bound = bindings_.find(connection);
  if (bound != bindings_.end() && bound->second.member) {
    return SendRefusal(
        connection, kCreateRoom, kAlreadyMember,
        "connection is already in room " + bound->second.room_id);
  }
  // Asked only once the request is well formed and the connection is in no room, so earlier
  // refusals do not reach this limit.
  if (!CreationAllowed(connection)) return;
  if (rooms_.count(room_id) != 0) {
    Refuse(connection, kCreateRoom, RefusalReason::kRoomIdInUse,
           "room id " + room_id + " is in use");
    return SendTo(connection, kNoSuchRoom);
  }
  // Makes the binding when the connection has none yet. It is a reference, so the assignments
  // further down write into the map.
  Binding& binding = bindings_[connection];
  if (binding.creator) {
    // A second creation replaces the first room the connection has not
    // entered yet.
    if (Room* old = FindRoom(binding.created_room_id)) {
      // Has to be cleared first: MaybeRemoveRoom keeps a room that still has a creator. The old
      // room cannot be the one asked for now, as its id would have been refused as in use above.
      old->creator = 0;
      MaybeRemoveRoom(old, "its creator created another room");
    }
  }
  binding.creator = true;
  binding.created_room_id = room_id;
  // Inserts the room. From here on nothing refuses the creation except a failure of the bridge.
  Room& room = rooms_[room_id];
  metrics_->rooms.Set(static_cast<int64_t>(rooms_.size()));
  room.id = room_id;
  room.theme = theme;
  // A fresh salt for the room, so the same key in two rooms gives different hashes.
  room.salt = NewResumeToken();
  room.key_hash = SaltedHash(room.salt, key);
  room.allow_join_in_meeting = allow_join;
  room.creator = connection;
  if (options_.gateways != nullptr) {
    room.gateway = options_.gateways->Place(room_id);
  }
  logger_->Info().Event("room_created").Room(room_id).Connection(connection)
      << "room " << room_id << " created by connection " << connection;
  if (options_.bridge != nullptr) {
    // The answer waits for the bridge room, which the creator joins next.
    room.bridge_pending = true;
    // Numbers this creation, so a late bridge answer can be told from one for a later room with
    // the same id. The callback checks this number and bridge_pending, so both are set before
    // CreateRoom is called.
    room.creation = next_generation_++;
    const uint64_t creation = room.creation;
    // The callback captures the id and the creation number, not a Room pointer, because the room
    // may be gone when it runs. It does capture `this`, so the service must still exist then.
    options_.bridge->CreateRoom(
        room_id, key, [this, connection, room_id, creation](bool ok) {
          OnBridgeRoomMade(connection, room_id, creation, ok);
        });
    return;
  }
  Json::Value data(Json::objectValue);
  data["room_id"] = room_id;
  AddGateway(room, &data);
  SendTo(connection, kRoomCreated, data);
}

// Finishes what HandleCreate began when a bridge is in use: sends the held answer, or takes the
// room back.
void RoomService::OnBridgeRoomMade(ConnectionId connection,
                                   const std::string& room_id,
                                   uint64_t creation, bool ok) {
  // Looked up again by id. If creation 7 was removed and the id taken by creation 9 meanwhile, the
  // answer for 7 finds 9 and is dropped.
  Room* room = FindRoom(room_id);
  // A room removed meanwhile had its bridge room destroyed after this
  // creation, on the bridge's own ordered queue.
  if (room == nullptr || room->creation != creation || !room->bridge_pending) {
    return;
  }
  // Opens the room to others: until now HandleEnter told them there was no such room.
  room->bridge_pending = false;
  if (ok) {
    Json::Value data(Json::objectValue);
    data["room_id"] = room_id;
    // An addition old clients ignore: the library leaves the bridge room
    // to the service.
    data["bridge_managed"] = true;
    AddGateway(*room, &data);
    return SendTo(connection, kRoomCreated, data);
  }
  SendRefusal(connection, kCreateRoom, kBridgeFailed,
              "the audio bridge did not create room " + room_id);
  // Nobody has entered, so there is no one to send an event to; the creator's claim is withdrawn
  // and the room goes. The created id is compared because the binding may name another room.
  if (room->members.empty()) {
    auto bound = bindings_.find(connection);
    if (bound != bindings_.end() && bound->second.creator &&
        bound->second.created_room_id == room_id) {
      bound->second.creator = false;
      bound->second.created_room_id.clear();
      // A binding with neither role is erased, so that bindings_ holds only connections that are
      // members or creators.
      if (!bound->second.member) bindings_.erase(bound);
    }
    room->creator = 0;
    MaybeRemoveRoom(room, "the audio bridge did not create it");
    return;
  }
  // Entered before its answer (by a creator that did not wait for it): a
  // room without a bridge room ends like a destroyed one.
  logger_->Info().Event("room_destroyed").Room(room_id)
      << "room " << room_id << " destroyed: the audio bridge did not create it";
  // Sends the destroyed event to the members and erases the room; `room` is invalid afterwards.
  DestroyRoom(room);
}

// Hands the bridge the mute state of the whole room, not just the change, so it has to be called
// after the room's fields are updated. `unmute` and `unmute_others` add what the state alone does
// not show: whom this request has just unmuted.
void RoomService::SyncBridgeMutes(const Room& room,
                                  std::vector<std::string> unmute,
                                  bool unmute_others) {
  if (options_.bridge == nullptr) return;
  BridgeMutes mutes;
  mutes.all_muted = room.all_muted;
  mutes.has_admin = room.has_admin;
  mutes.admin = room.admin;
  for (const Member& member : room.members) {
    mutes.members[member.uid] = MutedByAdmin(room, member);
  }
  mutes.unmute = std::move(unmute);
  mutes.unmute_others = unmute_others;
  options_.bridge->SetMutes(room.id, mutes);
}

// Handles three cases: the same member again on its connection, a dropped member taken over with
// the key, and a new member. The first part only decides and refuses; the switch further down
// makes the changes.
void RoomService::HandleEnter(ConnectionId connection,
                              const Json::Value& content) {
  std::string room_id, key, uid;
  bool muted = false;
  if (!ReadName(connection, kEnterRoom, content, "room_id", &room_id) ||
      !ReadName(connection, kEnterRoom, content, "room_key", &key) ||
      !ReadName(connection, kEnterRoom, content, "uid", &uid)) {
    return;
  }
  if (!ReadBool(content, "muted", /*optional=*/true, false, &muted)) {
    return SendRefusal(connection, kEnterRoom, kMalformed,
                       MissingBool("muted"));
  }
  if (!EntryAllowed(connection)) return;
  // For refusals with a result number of their own: the reason goes to the log and the count, the
  // client gets the bare number.
  auto refuse_with = [&](int result, RefusalReason why,
                         const std::string& reason) {
    Refuse(connection, kEnterRoom, why,
           reason + " (answer " + std::to_string(result) + ")");
    SendTo(connection, result);
  };
  Room* room = FindRoom(room_id);
  if (room == nullptr) {
    return RefuseFailedEntry(connection, kNoSuchRoom,
                             RefusalReason::kNoSuchRoom, room_id,
                             "no room " + room_id);
  }
  // A room whose bridge room is not made yet is entered by its creator
  // alone: anyone else could not join its audio yet. To them it is no room
  // yet, counted as such.
  const auto creator_binding = bindings_.find(connection);
  // Compares the created id as well, since a creator of some other room has no early access to
  // this one.
  if (room->bridge_pending &&
      (creator_binding == bindings_.end() || !creator_binding->second.creator ||
       creator_binding->second.created_room_id != room_id)) {
    return RefuseFailedEntry(connection, kNoSuchRoom,
                             RefusalReason::kNoSuchRoom, room_id,
                             "room " + room_id + " waits for its bridge room");
  }
  // Comes before the checks of uid, meeting and room size, so a client without the key learns none
  // of those answers.
  if (!Matches(room->salt, room->key_hash, key)) {
    return RefuseFailedEntry(connection, kWrongKey, RefusalReason::kWrongKey,
                             room_id, "wrong key for room " + room_id);
  }

  // Every check comes before any change, the size of the answer last: an
  // entry whose answer would not reach the client is refused, not done.
  enum class Entry { kAgain, kTakeOver, kNew };
  Entry entry = Entry::kNew;
  auto bound = bindings_.find(connection);
  Member* member = nullptr;
  // A connection speaks for one member at a time. Repeating the same room and uid is allowed and
  // changes nothing; a different room or uid is refused until it leaves.
  if (bound != bindings_.end() && bound->second.member) {
    if (bound->second.room_id != room_id || bound->second.uid != uid) {
      return SendRefusal(connection, kEnterRoom, kAlreadyMember,
                         "connection is already in room " +
                             bound->second.room_id + " as another member");
    }
    entry = Entry::kAgain;
  } else if ((member = FindMember(room, uid)) != nullptr) {
    // Nonzero means the uid is in use by a live connection. Zero means the member dropped and
    // waits in its grace period, which the key is enough to end.
    if (member->connection != 0) {
      return refuse_with(kAlreadyInRoom, RefusalReason::kUidInUse,
                         "uid " + uid + " is already in room " + room_id +
                             " on another connection");
    }
    entry = Entry::kTakeOver;
  } else {
    // Running and paused both count as a meeting in progress. This check and the next apply to new
    // members only; a dropped one returns during a meeting too.
    if (room->meeting != MeetingState::kIdle &&
        room->meeting != MeetingState::kEnded && !room->allow_join_in_meeting) {
      return refuse_with(
          kMeetingRunning, RefusalReason::kMeetingRunning,
          "room " + room_id + " does not allow joining during a meeting");
    }
    // Dropped members still count. With max_members 3 and three members, one of them dropped, a
    // fourth uid is refused while the dropped one can still come back.
    if (room->members.size() >= options_.max_members) {
      return refuse_with(kRoomFull, RefusalReason::kRoomFull,
                         "room " + room_id + " is full");
    }
  }
  const bool creator = bound != bindings_.end() && bound->second.creator;
  // Only the creator entering its own room for the first time becomes administrator, and only
  // while the room has none.
  const bool becomes_admin = entry == Entry::kNew && creator &&
                             bound->second.created_room_id == room_id &&
                             !room->has_admin;
  // A new member takes on a mute of the whole room, except one about to become administrator. For
  // a returning member the state it already has is reported.
  const bool muted_by_admin = entry == Entry::kNew
                                  ? room->all_muted && !becomes_admin
                                  : MutedByAdmin(*room, *FindMember(room, uid));
  // A new member and one taken over with the key get a new token (the
  // connection that dropped can no longer resume); an entry again on the
  // same connection keeps its own.
  const std::string token = entry == Entry::kAgain
                                ? FindMember(room, uid)->resume_token
                                : NewResumeToken();
  // Built before the member is added, so the new uid and the future administrator are passed in
  // instead of read from the room.
  const Frame answer =
      EntryAnswer(*room, entry == Entry::kNew ? &uid : nullptr,
                  becomes_admin ? uid : room->admin, muted_by_admin, token);
  // The limit is on the frame's text, so the length prefix is taken off before comparing.
  if (answer->size() - kRoomFramePrefixSize > kMaxIncomingFrameText) {
    return SendRefusal(
        connection, kEnterRoom, kTooLarge,
        "the answer would be " + std::to_string(answer->size()) + " bytes");
  }

  switch (entry) {
    case Entry::kAgain:
      // Entering again on the same connection: answer as the first time.
      logger_->Info()
              .Event("member_entered_again")
              .Room(room_id)
              .Uid(uid)
              .Connection(connection)
          << "uid " << uid << " entered room " << room_id
          << " again on connection " << connection;
      break;
    case Entry::kTakeOver:
      member->resume_token = token;
      member->token_hash = SaltedHash(room->salt, token);
      // The old grace entry stays in grace_; ExpireGrace skips it because the member has a
      // connection again, and a later drop gives the member a new generation.
      TakeOver(member, connection, room_id);
      break;
    case Entry::kNew: {
      Member added;
      added.uid = uid;
      added.connection = connection;
      // Drawn from the service-wide counter, so a grace entry left by an earlier member of the
      // same uid cannot match this one.
      added.generation = next_generation_++;
      added.muted_by_admin = muted_by_admin;
      added.resume_token = token;
      added.token_hash = SaltedHash(room->salt, token);
      // Appending keeps the list in order of entry, which RemoveMember relies on to pick the next
      // administrator.
      room->members.push_back(std::move(added));
      metrics_->members.Add(1);
      BindMember(connection, room_id, uid);
      Binding& binding = bindings_[connection];
      // Entering a room ends the creator role. In its own room the member list now keeps the room
      // alive; a different room it had created is let go and removed if empty.
      if (binding.creator) {
        if (binding.created_room_id == room_id) {
          room->creator = 0;
          if (becomes_admin) {
            room->has_admin = true;
            room->admin = uid;
            logger_->Info().Event("admin_changed").Room(room_id).Uid(uid)
                << "uid " << uid << " is the administrator of room " << room_id;
          }
        } else if (Room* other = FindRoom(binding.created_room_id)) {
          other->creator = 0;
          MaybeRemoveRoom(other, "its creator entered another room");
        }
        binding.creator = false;
        binding.created_room_id.clear();
      }
      logger_->Info()
              .Event("member_entered")
              .Room(room_id)
              .Uid(uid)
              .Connection(connection)
          << "uid " << uid << " entered room " << room_id << " ("
          << room->members.size() << " members)";
      break;
    }
  }
  output_->Send(connection, answer);
  // An entry again changed neither the room nor its mutes, so there is nothing to record or pass
  // on.
  if (entry != Entry::kAgain) {
    MarkChanged(*room);
    SyncBridgeMutes(*room);
  }
}

Frame RoomService::EntryAnswer(const Room& room, const std::string* adding,
                               const std::string& admin, bool muted_by_admin,
                               const std::string& token) const {
  return MakeServiceFrame(
      options_.version, kEntered,
      EntryData(room, adding, admin, muted_by_admin, token));
}

// Shared by the answers to an entry and to a resume. `adding` is the uid of a member not yet in
// the list, or null; `admin` is passed separately because it may be about to change.
Json::Value RoomService::EntryData(const Room& room, const std::string* adding,
                                   const std::string& admin,
                                   bool muted_by_admin,
                                   const std::string& token) const {
  Json::Value participants(Json::arrayValue);
  for (const Member& member : room.members) participants.append(member.uid);
  if (adding != nullptr) participants.append(*adding);
  Json::Value data(Json::objectValue);
  data["room_theme"] = room.theme;
  // A paused meeting is still reported as a meeting; idle and ended are not.
  data["is_meeting"] = room.meeting == MeetingState::kRunning ||
                       room.meeting == MeetingState::kPaused;
  data["allow_join_in_meeting"] = room.allow_join_in_meeting;
  // Has to be read before the list is moved into `data` two lines down.
  data["nums_of_participants"] = participants.size();
  data["room_admin"] = admin;
  data["participants"] = std::move(participants);
  // An addition old clients ignore: the entering member may not speak
  // until the administrator unmutes it.
  data["muted_by_admin"] = muted_by_admin;
  // An addition old clients ignore: the library leaves the bridge room to
  // the service.
  if (options_.bridge != nullptr) data["bridge_managed"] = true;
  AddGateway(room, &data);
  // Additions for resuming after a drop: the member's token, and the
  // number of the room's latest event, after which this member's events
  // begin.
  data["resume_token"] = token;
  // A client that later resumes with this number is sent the events from seq + 1 on.
  data["seq"] = static_cast<Json::UInt64>(room.seq);
  return data;
}

// Brings a member back by its resume token instead of the room key. After the checks it binds the
// connection, sends the missed events again in order, and ends with kResumed, which carries the
// room's current state. The uid alone proves nothing: a wrong token changes nothing in the room.
void RoomService::HandleResume(ConnectionId connection,
                               const Json::Value& content) {
  std::string room_id, uid, token;
  if (!ReadName(connection, kResume, content, "room_id", &room_id) ||
      !ReadName(connection, kResume, content, "uid", &uid)) {
    return;
  }
  if (!ReadText(content, "token", &token)) {
    return SendRefusal(connection, kResume, kMalformed, MissingText("token"));
  }
  const Json::Value* last = content.find("last_seq", "last_seq" + 8);
  // isUInt64() turns down negative numbers, fractions and text; only leaving the member out means
  // "nothing missed".
  if (last != nullptr && !last->isUInt64()) {
    return SendRefusal(connection, kResume, kMalformed,
                       "member \"last_seq\" is not a count");
  }
  Room* room = FindRoom(room_id);
  if (room == nullptr) {
    return SendRefusal(connection, kResume, kNoSuchRoomToken,
                       "no room " + room_id);
  }
  Member* member = FindMember(room, uid);
  if (member == nullptr) {
    return SendRefusal(connection, kResume, kNoSuchMember,
                       "uid " + uid + " is not a member of room " + room_id);
  }
  auto bound = bindings_.find(connection);
  if (bound != bindings_.end() && bound->second.member &&
      (bound->second.room_id != room_id || bound->second.uid != uid)) {
    return SendRefusal(connection, kResume, kAlreadyMember,
                       "connection is already in room " +
                           bound->second.room_id + " as another member");
  }
  // The token is never logged, not even a wrong one.
  if (!Matches(room->salt, member->token_hash, token)) {
    return SendRefusal(
        connection, kResume, kBadToken,
        "wrong resume token for uid " + uid + " of room " + room_id);
  }
  // Without "last_seq" nothing is sent again.
  const uint64_t last_seq = last != nullptr ? last->asUInt64() : room->seq;
  // No kept event: none was ever numbered, or the numbers a takeover
  // skipped, so none was missed.
  if (last_seq < room->seq && !room->history.empty()) {
    const uint64_t oldest = room->history.front().first;
    // Kept events 11 to 20: last_seq 10 needs 11, and 11 > 11 is false, so the replay is complete.
    // With last_seq 9, 11 > 10 shows that event 10 is lost. The addition cannot overflow, since
    // last_seq is below room->seq here.
    if (oldest > last_seq + 1) {
      // Events it missed are no longer kept: it could only come back with
      // a gap, so it leaves the room as if its grace period had ended.
      logger_->Info().Event("resume_too_late").Room(room_id).Uid(uid)
          << "uid " << uid << " of room " << room_id << " missed "
          << room->seq - last_seq << " events, more than are kept; removed";
      SendRefusal(connection, kResume, kNoSuchMember,
                  "the events uid " + uid + " missed are no longer kept");
      // May erase the room when this was its last member, so the method returns at once without
      // touching `room` or `member`.
      RemoveMember(room, uid, /*announce=*/true);
      return;
    }
  }
  // The token proves the member: a connection still bound to it (one whose
  // drop the service has not seen yet) is unbound.
  if (member->connection != connection) {
    if (member->connection != 0) {
      logger_->Info()
              .Event("member_connection_replaced")
              .Room(room_id)
              .Uid(uid)
              .Connection(member->connection)
          << "connection " << member->connection << " of uid " << uid
          << " replaced by a resume";
      // Must come before the member gets its new connection. When the old one closes later,
      // OnConnectionClosed finds no membership for it and does not start a grace period for the
      // resumed member.
      UnbindConnection(member->connection);
    }
    // Makes grace entries from earlier drops stale, as their generation no longer matches.
    member->generation = next_generation_++;
    TakeOver(member, connection, room_id);
  }
  // A room taken over from another node learns the token here.
  member->resume_token = token;
  size_t replayed = 0;
  for (const auto& [seq, frame] : room->history) {
    // With last_seq 17 and room->seq 20, events 18, 19 and 20 are sent as the frames first
    // broadcast, under their old numbers.
    if (seq <= last_seq) continue;
    output_->Send(connection, frame);
    ++replayed;
  }
  logger_->Info().Event("member_resumed").Room(room_id).Uid(uid)
      << "uid " << uid << " of room " << room_id << " resumed on connection "
      << connection << ", " << replayed << " events sent again";
  // Taken after the replay, so this data describes the room as it is once the client has handled
  // the events.
  Json::Value data =
      EntryData(*room, nullptr, room->admin, MutedByAdmin(*room, *member),
                member->resume_token);
  data["meeting"] = MeetingStateName(room->meeting);
  data["all_muted"] = room->all_muted;
  // Sent even when empty, so the client can replace its whole list of muted members.
  Json::Value muted(Json::arrayValue);
  for (const Member& m : room->members) {
    if (m.muted_by_admin) muted.append(m.uid);
  }
  data["muted"] = std::move(muted);
  SendTo(connection, kResumed, data);
}

// Finds the member a connection speaks for in the named room. `member` is null unless the binding
// is for just this room, and a non-null `member` implies a non-null `room`; handlers therefore
// test only `member`.
RoomService::Requester RoomService::FindRequester(ConnectionId connection,
                                                  const std::string& room_id) {
  Requester requester{connection};
  auto bound = bindings_.find(connection);
  if (bound == bindings_.end() || !bound->second.member ||
      bound->second.room_id != room_id) {
    return requester;
  }
  requester.room = FindRoom(room_id);
  if (requester.room != nullptr) {
    // The uid comes from the binding, not from the request, so a client cannot choose whom it acts
    // as.
    requester.member = FindMember(requester.room, bound->second.uid);
  }
  return requester;
}

// Serves requests in which a client names itself by room and uid. The named uid has to be the one
// the connection is bound to.
void RoomService::HandleNamedRequest(ConnectionId connection, int cmd,
                                     const Json::Value& content) {
  std::string room_id, uid;
  if (!ReadName(connection, cmd, content, "room_id", &room_id) ||
      !ReadName(connection, cmd, content, "uid", &uid)) {
    return;
  }
  Requester requester = FindRequester(connection, room_id);
  if (requester.member == nullptr) {
    // Naming a member is no proof of being it: a member whose connection
    // dropped comes back with its resume token (2120) or by entering with
    // the key, never through these requests.
    Room* room = FindRoom(room_id);
    if (room == nullptr)
      return SendRefusal(connection, cmd, kNoSuchRoomToken,
                         "no room " + room_id);
    auto bound = bindings_.find(connection);
    const bool unbound = bound == bindings_.end() || !bound->second.member;
    // An unbound connection naming an existing member gets kNotOwnUid. One that is in another
    // room, or names a uid the room does not have, gets kNotMember.
    return SendRefusal(
        connection, cmd,
        unbound && FindMember(room, uid) != nullptr ? kNotOwnUid : kNotMember,
        "connection is not uid " + uid + " of room " + room_id);
  }
  if (requester.member->uid != uid) {
    return SendRefusal(connection, cmd, kNotOwnUid,
                       "uid " + uid + " is not the connection's own uid");
  }
  Room* room = requester.room;
  switch (cmd) {
    case kLeaveRoom:
      // Answered before the removal, which drops the member from the list: the leaver gets kLeft
      // but not the event sent to the others.
      SendTo(connection, kLeft);
      logger_->Info().Event("member_left").Room(room_id).Uid(uid)
          << "uid " << uid << " left room " << room_id;
      RemoveMember(room, uid, /*announce=*/true);
      return;
    case kSilence:
    case kSpeak: {
      const bool speaks = cmd == kSpeak;
      // Only speaking is barred by a mute; a muted member may still report that it is silent.
      if (speaks && MutedByAdmin(*room, *requester.member)) {
        return SendRefusal(connection, cmd, kMutedByAdmin,
                           "uid " + uid + " is muted by the administrator");
      }
      // Goes to the requester as well and is its only answer on success.
      return Broadcast(*room, speaks ? kSpeaksEvent : kSilentEvent,
                       UidData(uid));
    }
  }
}

void RoomService::HandleDestroy(ConnectionId connection,
                                const Json::Value& content) {
  std::string room_id;
  if (!ReadName(connection, kDestroyRoom, content, "room_id", &room_id)) {
    return;
  }
  Room* room = FindRoom(room_id);
  if (room == nullptr) {
    return SendRefusal(connection, kDestroyRoom, kNoSuchRoomToken,
                       "no room " + room_id);
  }
  Requester requester = FindRequester(connection, room_id);
  if (requester.member == nullptr) {
    return SendRefusal(connection, kDestroyRoom, kNotMember,
                       "connection is not a member of room " + room_id);
  }
  // The administrator may destroy the room at all times, another member only once the meeting has
  // ended.
  if (!IsAdmin(*room, requester.member->uid) &&
      room->meeting != MeetingState::kEnded) {
    return SendRefusal(connection, kDestroyRoom, kNotAdmin,
                       "not the administrator and the meeting has not ended");
  }
  // Logged first because DestroyRoom erases the member whose uid is quoted.
  logger_->Info()
          .Event("room_destroyed")
          .Room(room_id)
          .Uid(requester.member->uid)
      << "room " << room_id << " destroyed by uid " << requester.member->uid;
  DestroyRoom(room);
}

// Handles requests reserved for the administrator. Common checks come first, then requests with
// steps of their own in the switch; the meeting commands fall through to the transition table at
// the end.
void RoomService::HandleAdminRequest(ConnectionId connection, int cmd,
                                     const Json::Value& content) {
  std::string room_id;
  if (!ReadName(connection, cmd, content, "room_id", &room_id)) return;
  Room* room = FindRoom(room_id);
  if (room == nullptr)
    return SendRefusal(connection, cmd, kNoSuchRoomToken, "no room " + room_id);
  Requester requester = FindRequester(connection, room_id);
  if (requester.member == nullptr) {
    return SendRefusal(connection, cmd, kNotMember,
                       "connection is not a member of room " + room_id);
  }
  if (!IsAdmin(*room, requester.member->uid)) {
    return SendRefusal(
        connection, cmd, kNotAdmin,
        "uid " + requester.member->uid + " is not the administrator");
  }

  // Requests on one member name it in "uid", which must be a member.
  std::string target;
  if (cmd == kKickOne || cmd == kMuteOne || cmd == kUnMuteOne ||
      cmd == kChangeAdmin) {
    if (!ReadName(connection, cmd, content, "uid", &target)) return;
    // The switch below relies on this: it uses FindMember's result for the target without a null
    // check.
    if (FindMember(room, target) == nullptr) {
      return SendRefusal(
          connection, cmd, kNoSuchMember,
          "uid " + target + " is not a member of room " + room_id);
    }
  }

  // Meeting transitions: idle -> running <-> paused -> ended.
  struct Transition {
    int cmd;
    // The states in which the command is allowed; a command with only one such state names it
    // twice.
    MeetingState from1;
    MeetingState from2;
    MeetingState to;
    int event;
  };
  // Pausing, for example, turns running into paused and is refused in the other states. Only
  // kEndMeeting has two starting states, running and paused. No row leads out of kEnded, so an
  // ended meeting cannot be started again.
  static const Transition kTransitions[] = {
      {kStartMeeting, MeetingState::kIdle, MeetingState::kIdle,
       MeetingState::kRunning, kMeetingStartedEvent},
      {kPauseMeeting, MeetingState::kRunning, MeetingState::kRunning,
       MeetingState::kPaused, kMeetingPausedEvent},
      {kContinueMeeting, MeetingState::kPaused, MeetingState::kPaused,
       MeetingState::kRunning, kMeetingContinuedEvent},
      {kEndMeeting, MeetingState::kRunning, MeetingState::kPaused,
       MeetingState::kEnded, kMeetingEndedEvent},
  };

  switch (cmd) {
    case kKickOne:
      if (options_.bridge != nullptr) options_.bridge->Kick(room_id, target);
      SendTo(connection, kKickDone);
      // Sent while the target is still in the list, so it learns of the kick itself. That is why
      // RemoveMember is told not to announce a departure too.
      Broadcast(*room, kKickedEvent, UidData(target));
      logger_->Info().Event("member_kicked").Room(room_id).Uid(target)
          << "uid " << target << " kicked from room " << room_id;
      RemoveMember(room, target, /*announce=*/false);
      return;
    case kMuteOne:
    case kUnMuteOne:
      FindMember(room, target)->muted_by_admin = cmd == kMuteOne;
      SyncBridgeMutes(*room, cmd == kUnMuteOne
                                 ? std::vector<std::string>{target}
                                 : std::vector<std::string>{});
      return Broadcast(*room, cmd == kMuteOne ? kMutedEvent : kUnMutedEvent,
                       UidData(target));
    case kMuteAll:
    case kUnMuteAll:
      // Everyone but the administrator; members who enter later are muted
      // too while it is in force.
      room->all_muted = cmd == kMuteAll;
      // Overwrites individual mutes in both directions: after kUnMuteAll a member muted earlier by
      // kMuteOne may speak again as well.
      for (Member& member : room->members) {
        member.muted_by_admin = room->all_muted && !IsAdmin(*room, member.uid);
      }
      SyncBridgeMutes(*room, {}, /*unmute_others=*/cmd == kUnMuteAll);
      return Broadcast(*room,
                       cmd == kMuteAll ? kMutedAllEvent : kUnMutedAllEvent);
    case kChangeAdmin:
      // The former administrator stays as an ordinary member, and no member's mute flag is
      // changed.
      room->has_admin = true;
      room->admin = target;
      logger_->Info().Event("admin_changed").Room(room_id).Uid(target)
          << "uid " << target << " is the administrator of room " << room_id;
      // The administrator speaks whatever its mutes were.
      SyncBridgeMutes(*room, {target});
      return Broadcast(*room, kNewAdminEvent, UidData(target));
    case kChangeSettings: {
      std::string theme, key;
      bool allow_join = false;
      // Both members are required even when only one of them is to change; the current value has
      // to be sent for the other.
      if (!ReadName(connection, cmd, content, "room_theme", &theme) ||
          !ReadName(connection, cmd, content, "room_key", &key)) {
        return;
      }
      if (!ReadBool(content, "allow_join_in_meeting", /*optional=*/false, false,
                    &allow_join)) {
        return SendRefusal(connection, cmd, kMalformed,
                           MissingBool("allow_join_in_meeting"));
      }
      // Compares with the old hash, so it must stay ahead of the assignment to key_hash below;
      // afterwards the key would always match and the bridge would never get the new one.
      if (options_.bridge != nullptr &&
          !Matches(room->salt, room->key_hash, key)) {
        options_.bridge->SetPin(room_id, key);
      }
      room->theme = theme;
      // The salt is kept on purpose: the members' token hashes were made with it, and a new one
      // would end their ability to resume.
      room->key_hash = SaltedHash(room->salt, key);
      room->allow_join_in_meeting = allow_join;
      logger_->Info().Event("settings_changed").Room(room_id)
          << "settings of room " << room_id << " changed";
      SendTo(connection, kSettingsDone);
      // Members are told the theme only; the new key is not part of the event.
      Json::Value data(Json::objectValue);
      data["room_theme"] = theme;
      return Broadcast(*room, kSettingsChangedEvent, data);
    }
    default:
      break;
  }
  for (const Transition& t : kTransitions) {
    // Commands are unique in the table, so the first matching row decides, by a refusal or by the
    // change and its event.
    if (t.cmd != cmd) continue;
    if (room->meeting != t.from1 && room->meeting != t.from2) {
      return SendRefusal(connection, cmd, kWrongState,
                         std::string("meeting of room ") + room_id + " is " +
                             MeetingStateName(room->meeting));
    }
    room->meeting = t.to;
    logger_->Info().Event("meeting_changed").Room(room_id)
        << "meeting of room " << room_id << " is " << MeetingStateName(t.to);
    return Broadcast(*room, t.event);
  }
}

// Ends both roles a connection can have. They can exist together, because a connection that
// created a room may resume a member of another. A created room is dropped if nobody is in it; a
// member is kept for the grace period.
void RoomService::OnConnectionClosed(ConnectionId connection,
                                     Clock::time_point now) {
  auto bound = bindings_.find(connection);
  if (bound == bindings_.end()) return;
  // A copy, since the entry is erased on the next line and its fields are needed further down.
  const Binding binding = bound->second;
  bindings_.erase(bound);
  if (binding.creator) {
    if (Room* created = FindRoom(binding.created_room_id)) {
      created->creator = 0;
      MaybeRemoveRoom(created, "its creator disconnected before entering");
    }
  }
  if (!binding.member) return;
  Room* room = FindRoom(binding.room_id);
  Member* member = room ? FindMember(room, binding.uid) : nullptr;
  if (member == nullptr) return;
  // The member stays in the list, with its mutes and, if it had it, the administrator's role.
  // Events skip it from now on but are still kept for its return.
  member->connection = 0;
  member->grace_end = now + options_.grace;
  // The number goes into the grace entry below, which counts only while the member still carries
  // it.
  member->generation = next_generation_++;
  grace_.emplace(member->grace_end,
                 GraceEntry{room->id, member->uid, member->generation});
  MarkChanged(*room);
  logger_->Info()
          .Event("member_disconnected")
          .Room(room->id)
          .Uid(member->uid)
          .Connection(connection)
      << "uid " << member->uid << " of room " << room->id
      << " lost its connection; kept for the grace period";
  // With no grace period the entry just added is already due (grace_end <= now), so the member is
  // removed now and not at the next timer tick. `room` and `member` may be gone afterwards.
  if (options_.grace <= Clock::duration::zero()) ExpireGrace(now);
}

void RoomService::ExpireGrace(Clock::time_point now) {
  // Entries are ordered by their end, so the first one still in the future ends the loop.
  while (!grace_.empty() && grace_.begin()->first <= now) {
    // Copied and erased before anything else, so each round makes progress and the names stay
    // valid through RemoveMember.
    const GraceEntry entry = grace_.begin()->second;
    grace_.erase(grace_.begin());
    Room* room = FindRoom(entry.room_id);
    Member* member = room ? FindMember(room, entry.uid) : nullptr;
    // Entries are not withdrawn when a member returns, so they are checked here. If a member
    // dropped with generation 5, came back and dropped again with 8, the entry of 5 is skipped and
    // only that of 8 removes it.
    if (member == nullptr || member->connection != 0 ||
        member->generation != entry.generation) {
      continue;  // came back, left, or the room is gone
    }
    logger_->Info().Event("grace_expired").Room(entry.room_id).Uid(entry.uid)
        << "grace period of uid " << entry.uid << " in room " << entry.room_id
        << " is over";
    RemoveMember(room, entry.uid, /*announce=*/true);
  }
}

// Returns false when the room went with its last member; `room` is then invalid. True also covers
// a uid that was not a member. `uid` must not refer to the member's own string, because it is used
// after the member is erased.
bool RoomService::RemoveMember(Room* room, const std::string& uid,
                               bool announce) {
  auto it = std::find_if(room->members.begin(), room->members.end(),
                         [&uid](const Member& m) { return m.uid == uid; });
  if (it == room->members.end()) return true;
  // Saved before the erase; 0 for a dropped member, which has no binding to clear.
  const ConnectionId connection = it->connection;
  room->members.erase(it);
  metrics_->members.Add(-1);
  MarkChanged(*room);
  if (connection != 0) UnbindConnection(connection);
  // The member is already off the list, so only the others get the event, and they get it before
  // the news of a new administrator.
  if (announce) Broadcast(*room, kLeftEvent, UidData(uid));
  if (IsAdmin(*room, uid)) {
    // The longest-present member takes over, so the room keeps someone who
    // can end it.
    room->has_admin = !room->members.empty();
    // With members ann, bob and cyd in order of entry, ann's leaving makes bob administrator. A
    // member in its grace period can be chosen too.
    room->admin = room->has_admin ? room->members.front().uid : std::string();
    if (room->has_admin) {
      logger_->Info().Event("admin_changed").Room(room->id).Uid(room->admin)
          << "uid " << room->admin << " is the administrator of room "
          << room->id;
      Broadcast(*room, kNewAdminEvent, UidData(room->admin));
    }
  }
  if (MaybeRemoveRoom(room, "no members left")) return false;
  SyncBridgeMutes(*room);
  return true;
}

// Clears only the connection's side and keeps a creator role. Callers have to deal with the
// Member, by erasing it or giving it another connection.
void RoomService::UnbindConnection(ConnectionId connection) {
  auto bound = bindings_.find(connection);
  if (bound == bindings_.end()) return;
  bound->second.member = false;
  bound->second.room_id.clear();
  bound->second.uid.clear();
  if (!bound->second.creator) bindings_.erase(bound);
}

// Removes a room only when it has neither members nor a creator still to enter, and returns
// whether it did. Code that ends a creator's claim must set room->creator to 0 before calling it;
// `room` is invalid after true.
bool RoomService::MaybeRemoveRoom(Room* room, const char* why) {
  if (!room->members.empty() || room->creator != 0) return false;
  logger_->Info().Event("room_removed").Room(room->id)
      << "room " << room->id << " removed: " << why;
  if (options_.bridge != nullptr) options_.bridge->DestroyRoom(room->id);
  // A copy, because erasing the room destroys its own id, which is still needed below.
  const std::string id = room->id;
  rooms_.erase(id);
  // Otherwise the id of a room that no longer exists would stay marked as changed.
  changed_.erase(id);
  metrics_->rooms.Set(static_cast<int64_t>(rooms_.size()));
  output_->OnRoomRemoved(id);
  return true;
}

// Clears only the binding and leaves room.creator set, which suits its caller DestroyRoom, as that
// erases the room right after.
void RoomService::ForgetCreator(const Room& room) {
  if (room.creator == 0) return;
  auto bound = bindings_.find(room.creator);
  if (bound == bindings_.end()) return;
  bound->second.creator = false;
  bound->second.created_room_id.clear();
  if (!bound->second.member) bindings_.erase(bound);
}

// Ends a room whoever is in it; the members' connections stay open and may enter another room.
// Grace entries of dropped members remain and are skipped later, when ExpireGrace finds no such
// room or member.
void RoomService::DestroyRoom(Room* room) {
  // Comes first, while the members are still listed with their connections.
  Broadcast(*room, kDestroyedEvent);
  for (const Member& member : room->members) {
    if (member.connection != 0) UnbindConnection(member.connection);
  }
  ForgetCreator(*room);
  const std::string id = room->id;
  if (options_.bridge != nullptr) options_.bridge->DestroyRoom(id);
  // Dropped members are still counted in the gauge, so the whole list is subtracted. The cast
  // comes before the minus sign, as negating a size_t would wrap around.
  metrics_->members.Add(-static_cast<int64_t>(room->members.size()));
  rooms_.erase(id);
  changed_.erase(id);
  metrics_->rooms.Set(static_cast<int64_t>(rooms_.size()));
  logger_->Info().Event("room_removed").Room(id)
      << "room " << id << " removed: destroyed";
  output_->OnRoomRemoved(id);
}

// Gives a member to a connection. Callers have to prove the claim first, by key or token, and to
// unbind a previous connection.
void RoomService::TakeOver(Member* member, ConnectionId connection,
                           const std::string& room_id) {
  member->connection = connection;
  BindMember(connection, room_id, member->uid);
  if (Room* room = FindRoom(room_id)) MarkChanged(*room);
  logger_->Info()
          .Event("member_taken_over")
          .Room(room_id)
          .Uid(member->uid)
          .Connection(connection)
      << "uid " << member->uid << " of room " << room_id
      << " taken over by connection " << connection
      << " within the grace period";
}

// Leaves a creator role in the binding as it is; HandleEnter settles that itself after the call.
void RoomService::BindMember(ConnectionId connection,
                             const std::string& room_id,
                             const std::string& uid) {
  Binding& binding = bindings_[connection];
  binding.member = true;
  binding.room_id = room_id;
  binding.uid = uid;
}

RoomService::Room* RoomService::FindRoom(const std::string& room_id) {
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? nullptr : &it->second;
}

RoomService::Member* RoomService::FindMember(Room* room,
                                             const std::string& uid) {
  for (Member& member : room->members) {
    if (member.uid == uid) return &member;
  }
  return nullptr;
}

// Reads a text and checks it against the limits for its name. On failure it has already sent the
// refusal, so callers just return; a second answer would be one too many.
bool RoomService::ReadName(ConnectionId connection, int cmd,
                           const Json::Value& content, const char* name,
                           std::string* out) {
  static const struct {
    const char* name;
    size_t max;
    const char* token;
  } kNames[] = {{"room_id", kMaxRoomIdBytes, kInvalidRoomId},
                {"uid", kMaxUidBytes, kInvalidUid},
                {"room_theme", kMaxThemeBytes, kInvalidTheme},
                {"room_key", kMaxKeyBytes, kInvalidKey}};
  if (!ReadText(content, name, out)) {
    SendRefusal(connection, cmd, kMalformed, MissingText(name));
    return false;
  }
  // Limits are in bytes, so a UTF-8 text with multi-byte characters reaches them with fewer
  // characters. A length equal to the limit passes, and so does an empty text.
  for (const auto& limits : kNames) {
    if (std::strcmp(limits.name, name) != 0) continue;
    const bool control =
        std::any_of(out->begin(), out->end(), [](const char c) {
          // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and count as below 0x20;
          // the cast keeps non-ASCII text from being refused as control bytes.
          const unsigned char byte = static_cast<unsigned char>(c);
          return byte < 0x20 || byte == 0x7f;
        });
    if (!control && out->size() <= limits.max) return true;
    std::string detail = std::string("member \"") + name + "\" of " +
                         std::to_string(out->size()) + " bytes" +
                         (control ? " with control bytes" : "") + " (at most " +
                         std::to_string(limits.max) + ")";
    // Keys never appear in the log, not even refused ones.
    if (std::strcmp(name, "room_key") != 0) detail += ": " + Clip(*out);
    SendRefusal(connection, cmd, limits.token, detail);
    return false;
  }
  return true;
}

// Counts and logs only. The caller still has to send the answer.
void RoomService::Refuse(ConnectionId connection, int cmd, RefusalReason why,
                         const std::string& detail) {
  metrics_->CountRefusal(cmd, static_cast<int>(why));
  // Details quote texts that passed ReadName; the cut is a last bound.
  logger_->Info().Event("request_refused").Code(cmd).Connection(connection)
      << "connection " << connection << ": request " << cmd
      << " refused: " << Clip(detail, 4 * kMaxLoggedText);
}

// Refuses with the common result kRefused. The client gets the request's number and the token;
// `detail` is for the log alone.
void RoomService::SendRefusal(ConnectionId connection, int cmd,
                              const char* token, const std::string& detail) {
  if (std::strcmp(token, kNoSuchRoomToken) == 0) NoteRoomNotFound(connection);
  Refuse(connection, cmd, RefusalReasonOfToken(token),
         detail + " (answer " + std::to_string(kRefused) + " " + token + ")");
  Json::Value data(Json::objectValue);
  data["request"] = cmd;
  data["reason"] = token;
  SendTo(connection, kRefused, data);
}

// Checks the frame's text without its prefix, the same measure HandleEnter applies to its answer
// before it changes the room.
bool RoomService::Deliverable(const Frame& frame, int result) const {
  if (frame->size() - kRoomFramePrefixSize <= kMaxIncomingFrameText) {
    return true;
  }
  logger_->Error() << "a frame of result " << result << " and " << frame->size()
                   << " bytes is too large for clients; "
                   << "not sent";
  return false;
}

void RoomService::SendTo(ConnectionId connection, int result,
                         const Json::Value& data) {
  const Frame frame = MakeServiceFrame(options_.version, result, data);
  // A frame that is too large is logged and dropped; the connection stays open and gets nothing in
  // its place.
  if (Deliverable(frame, result)) output_->Send(connection, frame);
}

// Sends an event to the connected members and keeps it for the others. `room` is changed, so the
// number in a frame, room.seq and the history stay in step.
void RoomService::Broadcast(Room& room, int result, const Json::Value& data) {
  const Frame frame =
      MakeEventFrame(options_.version, result, data, room.seq + 1);
  // The frame was built with seq + 1, but the number is taken only below. An event that cannot be
  // sent therefore leaves no gap that a client would read as a missed event.
  if (!Deliverable(frame, result)) return;
  ++room.seq;
  MarkChanged(room);
  room.history.emplace_back(room.seq, frame);
  // Only the latest kRoomHistoryEvents are kept, which bounds how far behind a member may be and
  // still resume.
  if (room.history.size() > kRoomHistoryEvents) room.history.pop_front();
  for (const Member& member : room.members) {
    // The same frame is queued for everyone. Members with connection 0 miss it now and get it from
    // the history when they resume.
    if (member.connection != 0) output_->Send(member.connection, frame);
  }
}

Json::Value RoomService::UidData(const std::string& uid) {
  Json::Value data(Json::objectValue);
  data["uid"] = uid;
  return data;
}

}  // namespace roomd
}  // namespace parley
