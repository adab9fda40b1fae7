// The codes of the room-service protocol: every request the library sends,
// every result the room service answers with and the reasons of a refusal,
// named once for the library and parley-roomd. A plain list: a new code is
// one more line.
// Codes 2104-2105 and 2209-2212 are unused; a peer ignores a code it does
// not know.
#ifndef PARLEY_ROOM_ROOM_PROTOCOL_H_
#define PARLEY_ROOM_ROOM_PROTOCOL_H_

namespace parley {
namespace room_protocol {

enum Code : int {
  // Requests ("cmd").
  kCreateRoom = 2100,
  kEnterRoom = 2101,
  kLeaveRoom = 2102,
  kDestroyRoom = 2103,
  kKickOne = 2106,
  kMuteOne = 2107,
  kUnMuteOne = 2108,
  kSilence = 2109,
  kSpeak = 2110,
  kMuteAll = 2111,
  kUnMuteAll = 2112,
  kStartMeeting = 2113,
  kPauseMeeting = 2114,
  kContinueMeeting = 2115,
  kEndMeeting = 2116,
  kChangeAdmin = 2117,
  kChangeSettings = 2118,
  kHeartbeat = 2119,
  // A member whose connection dropped comes back on a new one with the
  // resume token of its entry answer: {"room_id", "uid", "token",
  // "last_seq"?}.
  kResume = 2120,

  // Results ("result"): answers to the requester and events to the room.
  kRoomCreated = 2201,
  kEntered = 2202,
  // Refusals of an entry, in the order of their host codes (see
  // EntryRefusal).
  kNoSuchRoom = 2203,
  kWrongKey = 2204,
  kMeetingRunning = 2205,
  kAlreadyInRoom = 2206,
  kRoomFull = 2207,
  kLeft = 2208,
  kKickDone = 2213,
  kSettingsDone = 2214,
  kKickedEvent = 2215,
  kLeftEvent = 2216,
  kSilentEvent = 2217,
  kSpeaksEvent = 2218,
  kMutedEvent = 2219,
  kUnMutedEvent = 2220,
  kMutedAllEvent = 2221,
  kUnMutedAllEvent = 2222,
  kNewAdminEvent = 2223,
  kDestroyedEvent = 2224,
  kMeetingStartedEvent = 2225,
  kMeetingPausedEvent = 2226,
  kMeetingContinuedEvent = 2227,
  kMeetingEndedEvent = 2228,
  kSettingsChangedEvent = 2229,
  // A request refused because of what it carries, answered to the
  // requester with "data" {"request": <request code>, "reason": <token>}.
  // Clients that do not know the code ignore it.
  kRefused = 2230,
  // The answer to a resume: the events the member missed (numbered by
  // "seq") come first, then this, with the room's state as an entry answer
  // carries it plus "meeting", "all_muted" and "muted" (the uids muted by
  // the administrator).
  kResumed = 2231,
  // The room's audio moved to another gateway (the one it was on is
  // lost): {"gateway": "ws://..."}. A room event, numbered like the
  // others. Clients that do not know the code stay on their gateway.
  kGatewayMovedEvent = 2232,
};

// The reasons of a 2230 refusal ("reason").
constexpr char kInvalidUid[] = "invalid_uid";
constexpr char kInvalidRoomId[] = "invalid_room_id";
constexpr char kInvalidTheme[] = "invalid_theme";
constexpr char kInvalidKey[] = "invalid_key";
// The answer would not fit the largest frame a client accepts.
constexpr char kTooLarge[] = "too_large";
// A member the request needs is missing or of the wrong type.
constexpr char kMalformed[] = "malformed";
// The command code is not one the service knows.
constexpr char kUnknownRequest[] = "unknown_request";
// A creation or entry from a connection that is a member already (of
// another room, or as another uid).
constexpr char kAlreadyMember[] = "already_member";
// The named room does not exist (requests other than an entry, whose
// refusal keeps its own code 2203).
constexpr char kNoSuchRoomToken[] = "no_such_room";
// The connection is not a member of the named room.
constexpr char kNotMember[] = "not_member";
// A request that names the requester named another member's uid.
constexpr char kNotOwnUid[] = "not_own_uid";
// An administrative request from a member that is not the administrator.
constexpr char kNotAdmin[] = "not_admin";
// The uid an administrative request names is not a member of the room.
constexpr char kNoSuchMember[] = "no_such_member";
// A meeting request in a meeting state it does not apply to.
constexpr char kWrongState[] = "wrong_state";
// A speak request of a member the administrator muted, one by one or with
// mute-all; it stands until the administrator unmutes the member.
constexpr char kMutedByAdmin[] = "muted_by_admin";
// An entry or creation held back by the rate limits (RateLimiter) before
// it was checked.
constexpr char kRateLimited[] = "rate_limited";
// A resume whose token is not the member's.
constexpr char kBadToken[] = "bad_token";
// A creation the audio bridge did not take (the service administers the
// bridge): the room is not made.
constexpr char kBridgeFailed[] = "bridge_failed";

// True for the results that refuse an entry (2203-2207).
constexpr bool IsEntryRefusal(int result) {
  return result >= kNoSuchRoom && result <= kRoomFull;
}

// The code EnterRoomCallback reports for an entry refusal: 2203 (no such
// room) is -1 (PARLEY_NO_SUCH_ROOM) up to 2207 (room full) -5
// (PARLEY_ROOM_FULL).
constexpr int EntryRefusal(int result) { return kEntered - result; }

// True for the events that name a member in their "uid".
constexpr bool NamesMember(int result) {
  return (result >= kKickedEvent && result <= kUnMutedEvent) ||
         result == kNewAdminEvent;
}

}  // namespace room_protocol
}  // namespace parley

#endif  // PARLEY_ROOM_ROOM_PROTOCOL_H_
