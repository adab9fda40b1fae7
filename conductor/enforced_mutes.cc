// Mutes by the administrator, enforced: the local user's own mute state
// (so that Speak does not open a microphone the room service will refuse),
// the administrator's mutes on the audio bridge (so that a muted member
// stays silent there whatever its client does), and the room service's
// refusals, which reach the host through RequestRefusedCallback.
#include <cstring>
#include <string>

#include "conductor/conductor.h"
#include "platform/log.h"

namespace parley {

namespace {

constexpr int kCmdCreateRoom = 2100;
constexpr int kCmdEnterRoom = 2101;
constexpr int kCmdSpeak = 2110;
constexpr int kEventMuted = 2219;
constexpr int kEventUnMuted = 2220;
constexpr int kEventMutedAll = 2221;
constexpr int kEventUnMutedAll = 2222;

// The room service's reason tokens and the host's constants.
struct ReasonName {
  const char* token;
  int reason;
};
constexpr ReasonName kReasons[] = {
    {"not_admin", PARLEY_REFUSED_NOT_ADMIN},
    {"not_member", PARLEY_REFUSED_NOT_MEMBER},
    {"no_such_room", PARLEY_REFUSED_NO_SUCH_ROOM},
    {"not_own_uid", PARLEY_REFUSED_NOT_OWN_UID},
    {"no_such_member", PARLEY_REFUSED_NO_SUCH_MEMBER},
    {"wrong_state", PARLEY_REFUSED_WRONG_STATE},
    {"muted_by_admin", PARLEY_REFUSED_MUTED_BY_ADMIN},
    {"invalid_uid", PARLEY_REFUSED_INVALID_TEXT},
    {"invalid_room_id", PARLEY_REFUSED_INVALID_TEXT},
    {"invalid_theme", PARLEY_REFUSED_INVALID_TEXT},
    {"invalid_key", PARLEY_REFUSED_INVALID_TEXT},
    {"too_large", PARLEY_REFUSED_TOO_LARGE},
    {"malformed", PARLEY_REFUSED_MALFORMED},
    {"unknown_request", PARLEY_REFUSED_UNKNOWN_REQUEST},
    {"already_member", PARLEY_REFUSED_ALREADY_MEMBER},
    {"rate_limited", PARLEY_REFUSED_RATE_LIMITED},
    {"bridge_failed", PARLEY_REFUSED_BRIDGE_FAILED},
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
      case kEventMuted:
      case kEventUnMuted: {
        const bool muted = result == kEventMuted;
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
      case kEventMutedAll:
      case kEventUnMutedAll: {
        const bool muted = result == kEventMutedAll;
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
  if (request == kCmdSpeak && code == PARLEY_REFUSED_MUTED_BY_ADMIN) {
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
  if (request == kCmdCreateRoom || request == kCmdEnterRoom) {
    ReportEnterRefused(PARLEY_INVALID_REQUEST);
  }
  RequestRefusedCallback callback = callbacks().request_refused.load();
  if (callback != nullptr) callback(request, code);
}

}  // namespace parley
