// Mutes by the administrator, enforced: the local user's own mute state
// (so that Speak does not open a microphone the room service will refuse),
// the administrator's mutes on the audio bridge (so that a muted member
// stays silent there whatever its client does), and the room service's
// refusals, which reach the host through RequestRefusedCallback.
#include <cstring>
#include <string>

#include "conductor/conductor.h"
#include "platform/log.h"
#include "room/room_protocol.h"

namespace parley {

namespace {

// The room service's reason tokens and the host's constants.
struct ReasonName {
  const char* token;
  int reason;
};
constexpr ReasonName kReasons[] = {
    {room_protocol::kNotAdmin, PARLEY_REFUSED_NOT_ADMIN},
    {room_protocol::kNotMember, PARLEY_REFUSED_NOT_MEMBER},
    {room_protocol::kNoSuchRoomToken, PARLEY_REFUSED_NO_SUCH_ROOM},
    {room_protocol::kNotOwnUid, PARLEY_REFUSED_NOT_OWN_UID},
    {room_protocol::kNoSuchMember, PARLEY_REFUSED_NO_SUCH_MEMBER},
    {room_protocol::kWrongState, PARLEY_REFUSED_WRONG_STATE},
    {room_protocol::kMutedByAdmin, PARLEY_REFUSED_MUTED_BY_ADMIN},
    {room_protocol::kInvalidUid, PARLEY_REFUSED_INVALID_TEXT},
    {room_protocol::kInvalidRoomId, PARLEY_REFUSED_INVALID_TEXT},
    {room_protocol::kInvalidTheme, PARLEY_REFUSED_INVALID_TEXT},
    {room_protocol::kInvalidKey, PARLEY_REFUSED_INVALID_TEXT},
    {room_protocol::kTooLarge, PARLEY_REFUSED_TOO_LARGE},
    {room_protocol::kMalformed, PARLEY_REFUSED_MALFORMED},
    {room_protocol::kUnknownRequest, PARLEY_REFUSED_UNKNOWN_REQUEST},
    {room_protocol::kAlreadyMember, PARLEY_REFUSED_ALREADY_MEMBER},
    {room_protocol::kRateLimited, PARLEY_REFUSED_RATE_LIMITED},
    {room_protocol::kBadToken, PARLEY_REFUSED_BAD_TOKEN},
    {room_protocol::kBridgeFailed, PARLEY_REFUSED_BRIDGE_FAILED},
};

int ReasonOf(const std::string& token) {
  for (const ReasonName& name : kReasons) {
    if (token == name.token) return name.reason;
  }
  return PARLEY_REFUSED_OTHER;
}

}  // namespace

bool Conductor::MutedByAdmin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return muted_by_admin_ && user_id_ != admin_id_;
}

void Conductor::OnMuteEvent(int result, const std::string& uid) {
  enum class Bridge { kNone, kMute, kUnmute, kMuteOthers, kUnmuteOthers };
  Bridge bridge = Bridge::kNone;
  bool switch_off = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool is_admin = !user_id_.empty() && user_id_ == admin_id_;
    switch (result) {
      case room_protocol::kMutedEvent:
      case room_protocol::kUnMutedEvent: {
        const bool muted = result == room_protocol::kMutedEvent;
        if (uid == user_id_) {
          muted_by_admin_ = muted;
          switch_off = muted;
        }
        bridge_mutes_[uid] = muted;
        if (is_admin && uid != user_id_) {
          bridge = muted ? Bridge::kMute : Bridge::kUnmute;
        }
        break;
      }
      case room_protocol::kMutedAllEvent:
      case room_protocol::kUnMutedAllEvent: {
        const bool muted = result == room_protocol::kMutedAllEvent;
        // Mute-all spares the administrator.
        muted_by_admin_ = muted && !is_admin;
        switch_off = muted_by_admin_;
        bridge_all_muted_ = muted;
        bridge_mutes_.clear();
        if (is_admin)
          bridge = muted ? Bridge::kMuteOthers : Bridge::kUnmuteOthers;
        break;
      }
      default:
        return;
    }
  }
  if (switch_off) DisableLocalAudio();
  switch (bridge) {
    case Bridge::kNone:
      break;
    case Bridge::kMute:
      BridgeMute(handle_id(), uid);
      break;
    case Bridge::kUnmute:
      BridgeUnmute(handle_id(), uid);
      break;
    case Bridge::kMuteOthers:
    case Bridge::kUnmuteOthers:
      BridgeMuteOthers(handle_id(), bridge == Bridge::kMuteOthers);
      break;
  }
}

void Conductor::KeepBridgeMute(const std::string& uid) {
  bool mute = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool is_admin = !user_id_.empty() && user_id_ == admin_id_;
    if (!is_admin || uid == user_id_) return;
    auto it = bridge_mutes_.find(uid);
    mute = it != bridge_mutes_.end() ? it->second : bridge_all_muted_;
  }
  if (mute) BridgeMute(handle_id(), uid);
}

void Conductor::OnRequestRefused(int request, const std::string& reason) {
  const int code = ReasonOf(reason);
  if (request == room_protocol::kSpeak &&
      code == PARLEY_REFUSED_MUTED_BY_ADMIN) {
    // The room service knows better than the events seen so far: the
    // microphone the Speak may have opened goes off again.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      muted_by_admin_ = true;
    }
    DisableLocalAudio();
  }
  // The host waits for the outcome of an entry or a creation; it learns of
  // it first, then why.
  if (request == room_protocol::kCreateRoom ||
      request == room_protocol::kEnterRoom) {
    ReportEnterRefused(PARLEY_INVALID_REQUEST);
  }
  RequestRefusedCallback callback = callbacks().request_refused.load();
  if (callback != nullptr) callback(request, code);
}

}  // namespace parley
