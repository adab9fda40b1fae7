// The rules of parley-roomd: rooms, members, the administrator, meetings,
// the grace period of dropped members and the fan-out of events. Plain
// logic without sockets or clocks of its own; the network layer feeds it
// decoded request contents and connection events, all on the one event-loop
// thread, and it answers through RoomServiceOutput.
#ifndef PARLEY_SERVER_ROOM_SERVICE_H_
#define PARLEY_SERVER_ROOM_SERVICE_H_

#include <json/json.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/build_settings.h"
#include "room/room_protocol.h"
#include "server/bridge_admin.h"
#include "server/gateway_pool.h"
#include "server/metrics.h"
#include "server/roomd_log.h"

namespace parley {
namespace roomd {

using ConnectionId = uint64_t;
using Clock = std::chrono::steady_clock;
// Wire bytes of one frame, shared by every member an event goes to.
using Frame = std::shared_ptr<const std::string>;

// The request and result codes and the refusal reasons, shared with the
// library; the service names
// them without qualification.
using namespace room_protocol;  // NOLINT(build/namespaces)

// Longest texts a client may name, in bytes: the host records the library
// copies them into hold 32-byte uids, 10-byte room ids, 64-byte themes and
// 16-byte keys, each with its final NUL. Texts may be empty; bytes below
// 0x20 and 0x7f are refused in all of them.
constexpr size_t kMaxUidBytes = 31;
constexpr size_t kMaxRoomIdBytes = 9;
constexpr size_t kMaxThemeBytes = 63;
constexpr size_t kMaxKeyBytes = 15;

// Events a room keeps for members that come back (resume) after a drop;
// a member that missed more than these is not resumed.
constexpr size_t kRoomHistoryEvents = 256;

enum class MeetingState { kIdle, kRunning, kPaused, kEnded };

// Why a request was refused. A label of the refusal metric, so the set is
// fixed; the log line adds the details.
enum class RefusalReason {
  kMalformed,      // a member is missing or of the wrong type
  kAlreadyMember,  // the connection is a member of a room already
  kRoomIdInUse,    // creation of an id that exists
  kNoSuchRoom,
  kWrongKey,
  kMeetingRunning,  // entry during a meeting that does not allow it
  kUidInUse,        // the uid is in the room on another live connection
  kRoomFull,
  kNotMember,  // the connection is not the member the request needs
  kNotOwnUid,  // the request names another uid than the connection's
  kNotAdmin,
  kNoSuchMember,    // the member the request names is not in the room
  kMeetingState,    // the meeting cannot go there from its state
  kInvalidText,     // a named text too long or with control bytes (2230)
  kTooLarge,        // the answer would not fit a client's frame bound (2230)
  kUnknownRequest,  // a command the service does not know
  kMutedByAdmin,    // a speak of a member the administrator muted
  kRateLimited,     // held back by the rate limits, unchecked
  kBadToken,        // a resume with a token that is not the member's
  kBridgeFailed,    // the audio bridge did not create the room
  kCount
};
// Label value of a reason: "malformed", "wrong_key", ...
const char* RefusalReasonName(RefusalReason reason);

// Where answers and events go. Called on the event-loop thread from inside
// RoomService calls; an implementation must not call back into the
// RoomService from Send (closing a connection is deferred instead).
class RoomServiceOutput {
 public:
  virtual ~RoomServiceOutput() = default;
  virtual void Send(ConnectionId connection, const Frame& frame) = 0;
  // A frame the rate limits hold back: sent `delay` later, on the same
  // thread, unless the connection is gone by then. Without a clock of its
  // own an output sends it at once.
  virtual void SendAfter(ConnectionId connection, const Frame& frame,
                         Clock::duration delay) {
    (void)delay;
    Send(connection, frame);
  }
  // The room is gone (its last member left, it was destroyed, or its
  // creation failed). A node of a cluster gives its id back.
  virtual void OnRoomRemoved(const std::string& room_id) { (void)room_id; }
};

class RateLimiter;

struct RoomServiceOptions {
  size_t max_members = 50;
  Clock::duration grace = std::chrono::seconds(60);
  std::string version = PARLEY_DEFAULT_CLIENT_VERSION;
  // When set, the service administers the audio bridge itself (rooms are
  // created, kicked, muted and destroyed there by the service, and the
  // 2201/2202 data say so); null: the administrator's library does it.
  BridgeControl* bridge = nullptr;
  // When set, rooms are spread over this pool of gateways (not owned; used
  // on the event-loop thread): 2201, 2202 and 2231 name the room's
  // gateway, and a room whose gateway is lost moves (2232). Null: no
  // gateway is named, and clients use the one they are configured with.
  GatewayPool* gateways = nullptr;
  // A node of a cluster: the service notes the rooms that changed, so that
  // their records (ExportRoom) go to Redis and another node can take them
  // over (ImportRoom). Off: no cost.
  bool record_rooms = false;
};

// The wire bytes of a service frame: content {"result": result} plus
// "data" when `data` is not null.
Frame MakeServiceFrame(const std::string& version, int result,
                       const Json::Value& data = Json::Value());
// The same for a room event, which carries the room's sequence number
// "seq" beside "result" and "data" (old clients ignore it).
Frame MakeEventFrame(const std::string& version, int result,
                     const Json::Value& data, uint64_t seq);

// A new resume token: 128 bits from the system's CSPRNG, as 32 hex digits.
std::string NewResumeToken();

class RoomService {
 public:
  // `metrics` (may be null: the service then counts into its own) is
  // written on the calling thread only.
  RoomService(RoomServiceOptions options, RoomServiceOutput* output,
              Logger* logger, RoomdMetrics* metrics = nullptr);
  RoomService(const RoomService&) = delete;
  RoomService& operator=(const RoomService&) = delete;

  // One decoded request content of a connection (any JSON value; anything
  // malformed is logged and ignored).
  void OnContent(ConnectionId connection, const Json::Value& content,
                 Clock::time_point now);
  // The connection is gone (closed by the peer, idle, or dropped). Its
  // member, if any, stays for the grace period.
  void OnConnectionClosed(ConnectionId connection, Clock::time_point now);
  // Removes members whose grace period is over.
  void ExpireGrace(Clock::time_point now);
  // Rate limits of entries and creations, asked and told on this thread;
  // null (the default): none. Must outlive the service's use of it.
  void SetRateLimiter(RateLimiter* limiter) { limiter_ = limiter; }
  // A gateway of the pool went up or down (room_service_gateways.cc).
  // Every room on a gateway that is down moves to the one the pool places
  // it on now, if that is up, and its members are told (2232).
  void OnGatewayHealth(const std::string& url, bool up);

  // Read-only views for tests and the network layer.
  size_t room_count() const { return rooms_.size(); }
  bool HasRoom(const std::string& room_id) const;
  // Whether the connection is a member of a room, or has created one it
  // has not entered yet (IsBound), here.
  bool IsMember(ConnectionId connection) const;
  bool IsBound(ConnectionId connection) const {
    return bindings_.count(connection) != 0;
  }
  // Members of a room in order of entry; empty for an unknown room.
  std::vector<std::string> MemberUids(const std::string& room_id) const;
  std::string AdminOf(const std::string& room_id) const;
  std::optional<MeetingState> MeetingOf(const std::string& room_id) const;
  // The gateway a room is on; "" without a pool or for an unknown room.
  std::string GatewayOf(const std::string& room_id) const;

  // The records of rooms, with record_rooms (room_service_records.cc). The
  // ids of the rooms that changed since the last call, once each (a room
  // removed meanwhile among them).
  std::vector<std::string> TakeChangedRooms();
  // The record of a room: `state` (the room, its members and settings, the
  // key and tokens as salted hashes only) and the events to append to its
  // kept history, each its number (8 bytes, little endian) then its frame.
  // `*full`, when set or when the room was never recorded, asks for every
  // kept event (the history is then written anew; set on return when so).
  // False for an unknown room or one without members yet.
  // Grace periods are recorded relative to `now`.
  bool ExportRoom(const std::string& room_id, Clock::time_point now, bool* full,
                  std::string* state, std::vector<std::string>* events);
  // Every room is recorded again in full on the next export (Redis lost
  // what was written).
  void RecordAllAgain();
  // Forgets a room without a word to its members (another node owns it
  // now): the connections of its members go to `connections`, unbound.
  void DropRoom(const std::string& room_id,
                std::vector<ConnectionId>* connections);
  // Restores a room from its record (another node owned it): every member
  // is in its grace period, which ends when it ended at the old owner or
  // one grace period from `now`, whichever is earlier. False (reason in
  // `*error`) for a broken record or a room that is here already.
  bool ImportRoom(const std::string& state,
                  const std::vector<std::string>& events, Clock::time_point now,
                  std::string* room_id, std::string* error);

 private:
  struct Member {
    std::string uid;
    ConnectionId connection = 0;  // 0 while in the grace period
    Clock::time_point grace_end;
    uint64_t generation = 0;  // tells grace entries of a re-entered uid apart
    // Handed out with the entry answer; a resume must name it. Never
    // logged, nor recorded: the record has `token_hash` only, so a room
    // taken over from another node knows the token once the member
    // resumes with it.
    std::string resume_token;
    std::string token_hash;  // SaltedHash(room salt, token)
    // Muted by the administrator (one by one, or by mute-all): its speak
    // requests are refused until the administrator unmutes it.
    bool muted_by_admin = false;
  };
  struct Room {
    std::string id;
    std::string theme;
    // The key is kept as a salted hash only (it is only ever compared),
    // here and in the room's record.
    std::string salt;
    std::string key_hash;
    bool allow_join_in_meeting = false;
    MeetingState meeting = MeetingState::kIdle;
    std::vector<Member> members;  // order of entry
    // Set when the creator enters. Uids and room ids may be empty texts, so
    // emptiness never stands for "none".
    bool has_admin = false;
    std::string admin;
    ConnectionId creator = 0;  // the creating connection until it enters
    // Mute-all is in force: members who enter are muted by the
    // administrator too, until unmute-all (or one by one).
    bool all_muted = false;
    // The number of the latest event (0: none yet), and the latest events
    // with their numbers, oldest first, at most kRoomHistoryEvents: what a
    // resuming member missed is sent again from here.
    uint64_t seq = 0;
    std::deque<std::pair<uint64_t, Frame>> history;
    // With a bridge: the creation waits for the bridge room; `creation`
    // tells this room's answer from one of an earlier room of the same id.
    bool bridge_pending = false;
    uint64_t creation = 0;
    // With a pool of gateways: the URL of the one this room's audio is
    // mixed on; "" without a pool.
    std::string gateway;
    // With record_rooms: whether a record was written, and the latest
    // event number in it.
    bool recorded = false;
    uint64_t recorded_seq = 0;
  };
  // What a connection is bound to: a member, or a room it created and has
  // not entered yet.
  struct Binding {
    bool member = false;
    std::string room_id;
    std::string uid;
    bool creator = false;
    std::string created_room_id;
  };
  struct GraceEntry {
    std::string room_id;
    std::string uid;
    uint64_t generation;
  };
  // The requester as the rules see it.
  struct Requester {
    ConnectionId connection;
    Room* room = nullptr;
    Member* member = nullptr;
  };

  // With record_rooms, the room's record is written at the end of the
  // loop's turn.
  void MarkChanged(const Room& room) {
    if (options_.record_rooms) changed_.insert(room.id);
  }
  // SHA-256 of salt and text; a key or a token matches when its hash does,
  // compared in time that does not depend on where they differ.
  static std::string SaltedHash(const std::string& salt,
                                const std::string& text);
  static bool Matches(const std::string& salt, const std::string& hash,
                      const std::string& text);

  void HandleCreate(ConnectionId connection, const Json::Value& content);
  void HandleEnter(ConnectionId connection, const Json::Value& content);
  void HandleNamedRequest(ConnectionId connection, int cmd,
                          const Json::Value& content);
  void HandleAdminRequest(ConnectionId connection, int cmd,
                          const Json::Value& content);
  void HandleDestroy(ConnectionId connection, const Json::Value& content);
  // A member comes back with its token: rebound to `connection`, sent the
  // events after its "last_seq" and the room's state.
  void HandleResume(ConnectionId connection, const Json::Value& content);
  // "data" of an entry answer (2202) and of a resume answer (2231).
  Json::Value EntryData(const Room& room, const std::string* adding,
                        const std::string& admin, bool muted_by_admin,
                        const std::string& token) const;

  // The hooks of the rate limits (room_service_limits.cc). False, with a
  // rate_limited refusal sent, when the limits hold the entry or creation
  // back before it is checked.
  bool EntryAllowed(ConnectionId connection);
  bool CreationAllowed(ConnectionId connection);
  // Any other request naming a room the connection is not a member of: a
  // "no such room" refusal would tell rooms apart, so it is held back like
  // an entry, and such a refusal counts as a failed entry.
  bool RoomRequestAllowed(ConnectionId connection, int cmd,
                          const Json::Value& content);
  void NoteRoomNotFound(ConnectionId connection);
  // The 2230 rate_limited answer, counted like any refusal but logged at
  // debug level only.
  void SendRateLimited(ConnectionId connection, int cmd,
                       const std::string& detail);
  // Refuses an entry that named no room (2203) or the wrong key (2204):
  // logged and counted, and answered when the limits say.
  void RefuseFailedEntry(ConnectionId connection, int result, RefusalReason why,
                         const std::string& room_id, const std::string& detail);

  // Finds the member bound to `connection` in the room named by the
  // request; nullptr room/member when it is not bound there.
  Requester FindRequester(ConnectionId connection, const std::string& room_id);
  Room* FindRoom(const std::string& room_id);
  static Member* FindMember(Room* room, const std::string& uid);
  static bool IsAdmin(const Room& room, const std::string& uid) {
    return room.has_admin && room.admin == uid;
  }
  // Binds `connection` as member `uid` of `room_id`.
  void BindMember(ConnectionId connection, const std::string& room_id,
                  const std::string& uid);
  // A member in its grace period comes back on `connection`.
  void TakeOver(Member* member, ConnectionId connection,
                const std::string& room_id);

  // Reads the text member `name` ("room_id", "uid", "room_theme" or
  // "room_key") of a request and checks it against that member's limits.
  // False when the request is to be dropped: a missing member is refused
  // with a log line, an invalid text with a 2230 answer too.
  // Whether the member's own speak requests are refused.
  static bool MutedByAdmin(const Room& room, const Member& member) {
    return member.muted_by_admin && !IsAdmin(room, member.uid);
  }
  bool ReadName(ConnectionId connection, int cmd, const Json::Value& content,
                const char* name, std::string* out);
  // Logs and counts a refused request with its reason; no answer.
  void Refuse(ConnectionId connection, int cmd, RefusalReason why,
              const std::string& detail);
  // Logs a refused request and answers 2230 with the reason token; the one
  // way any request is refused with an answer of that code.
  void SendRefusal(ConnectionId connection, int cmd, const char* token,
                   const std::string& detail);
  // The 2202 answer to an entry into `room`, as it will be once the entry
  // is done: `adding` (may be null) is the uid the entry adds, `admin` the
  // administrator then, `muted_by_admin` the entering member's mute.
  Frame EntryAnswer(const Room& room, const std::string* adding,
                    const std::string& admin, bool muted_by_admin,
                    const std::string& token) const;
  // Whether a frame fits what a client accepts; logs an error when not.
  bool Deliverable(const Frame& frame, int result) const;
  void SendTo(ConnectionId connection, int result,
              const Json::Value& data = Json::Value());
  // An event to every member of the room with a live connection, one frame
  // for all, numbered with the room's next "seq" and kept in its history.
  void Broadcast(Room& room, int result,
                 const Json::Value& data = Json::Value());
  static Json::Value UidData(const std::string& uid);
  // Names the room's gateway in an answer's data, when it has one (an
  // addition old clients ignore).
  static void AddGateway(const Room& room, Json::Value* data);

  // Removes a member (leave, kick, grace over), hands the administrator role
  // on when it was the administrator, and removes the room when it is left
  // without members and bound connections. `announce` sends 2216 to the
  // others first. Returns false when the room itself was removed.
  bool RemoveMember(Room* room, const std::string& uid, bool announce);
  void UnbindConnection(ConnectionId connection);
  // Removes the room if no member and no bound connection is left.
  bool MaybeRemoveRoom(Room* room, const char* why);
  // The connection that created `room` and has not entered it is no longer
  // its creator.
  void ForgetCreator(const Room& room);
  void DestroyRoom(Room* room);
  // The bridge's answer to the creation of `room_id` (event-loop thread).
  void OnBridgeRoomMade(ConnectionId connection, const std::string& room_id,
                        uint64_t creation, bool ok);
  // Hands the room's mutes to the bridge (when the service administers
  // it), with the one-shot unmutes of this change.
  void SyncBridgeMutes(const Room& room, std::vector<std::string> unmute = {},
                       bool unmute_others = false);

  const RoomServiceOptions options_;
  RoomServiceOutput* const output_;
  Logger* const logger_;
  const std::unique_ptr<RoomdMetrics> own_metrics_;  // when none was given
  RoomdMetrics* const metrics_;  // written on the service's thread only

  std::unordered_map<std::string, Room> rooms_;
  std::unordered_map<ConnectionId, Binding> bindings_;
  std::multimap<Clock::time_point, GraceEntry> grace_;
  uint64_t next_generation_ = 1;
  std::unordered_set<std::string> changed_;  // with record_rooms
  RateLimiter* limiter_ = nullptr;  // used on the service's thread only
};

const char* MeetingStateName(MeetingState state);

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_ROOM_SERVICE_H_
