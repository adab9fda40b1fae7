// Room-service answers and events: each result code becomes a host
// callback, a change of the room state, an audio-bridge action, a
// microphone switch or a further request. Runs on the room link's receive
// thread, one message at a time.
#include <chrono>
#include <cstring>
#include <string>

#include "conductor/conductor.h"
#include "platform/log.h"
#include "room/host_text.h"
#include "room/room_protocol.h"

namespace parley {

namespace {

// How long an early 2201/2202 waits for the gateway session and handle.
constexpr std::chrono::seconds kGatewayHandleWait{3};

}  // namespace

void Conductor::ReportEnterRefused(int32_t result) {
  EnterRoomResult record;
  std::memset(&record, 0, sizeof(record));
  record.result = result;
  callbacks().Call(callbacks().enter_room, &record);
}

void Conductor::CallBackWithUid(std::atomic<void (*)(const char*)>& slot,
                                const std::string& uid) {
  char buffer[kUidBuffer];
  CopyText(buffer, sizeof(buffer), uid);
  callbacks().Call(slot, static_cast<const char*>(buffer));
}

bool Conductor::WaitForGatewayHandle() {
  // Woken when a handle is attached, the gateway goes down or Detach
  // begins. Loopback set-up takes milliseconds; the bound only matters when
  // the gateway cannot be reached.
  // While the link moves to the room's gateway, the old handle does not
  // count and the link's being down is the move itself.
  std::unique_lock<std::mutex> lock(mutex_);
  gateway_handle_changed_.wait_for(lock, kGatewayHandleWait, [this] {
    return ((!handles_.empty() || gateway_down_) && !gateway_switching_) ||
           handle_wait_ended_;
  });
  return !handles_.empty() && !gateway_switching_;
}

void Conductor::EndVisit() {
  NoteBridgeJoined(false);
  bool cancel = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancel = destroy_timer_armed_;
    destroy_timer_armed_ = false;
  }
  DropJoinAwaitingOffer();
  // Cancelling waits for a running timer callback, so it runs unlocked.
  if (cancel) room_handle_->CancelDestroyTimer();
  room_handle_->Stop();
}

void Conductor::OnRoomMessage(const Json::Value& content) {
  CallScope scope(this);
  if (!scope.entered()) return;

  if (!content.isNull() && !content.isObject()) {
    PARLEY_LOG(kWarning) << "A room service message was dropped: its content "
                            "is not a JSON object; check that "
                            "room_service_port is a parley-roomd";
    return;
  }
  int result = 0;
  const Json::Value& result_value = content["result"];
  if (!result_value.isNull()) {
    if (!result_value.isInt()) {
      PARLEY_LOG(kWarning) << "A room service message was dropped: its result "
                              "is not an integer; check that "
                              "room_service_port is a parley-roomd";
      return;
    }
    result = result_value.asInt();
  }
  const Json::Value data = content["data"];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_data_ = data;
    if (result == room_protocol::kEntered) entry_data_ = data;
    if (result == room_protocol::kRoomCreated ||
        result == room_protocol::kEntered) {
      // A new visit: the mutes of an earlier room do not carry over.
      const Json::Value muted = Member(data, "muted_by_admin");
      muted_by_admin_ = muted.isBool() && muted.asBool();
      bridge_all_muted_ = false;
      bridge_mutes_.clear();
      const Json::Value managed = Member(data, "bridge_managed");
      bridge_managed_ = managed.isBool() && managed.asBool();
    }
  }

  // The codes that name a member read "uid" (or the theme) first; a message
  // whose data cannot give it is dropped before anything else happens.
  // A text that does not fit the host's buffer whole, or holds a control
  // byte, is not cut to fit: cut at its 31st byte or at a NUL inside it, a
  // uid would name another member. Such a message is dropped.
  std::string uid;
  if (room_protocol::NamesMember(result)) {
    if (!ReadText(data, "uid", &uid)) {
      PARLEY_LOG(kWarning) << "Room service event " << result
                           << " was dropped: it names no member (no uid in its "
                              "data)";
      return;
    }
    if (!FitsHostBuffer(uid, kUidBuffer)) {
      PARLEY_LOG(kWarning) << "Room message " << result
                           << " dropped: its uid of " << uid.size()
                           << " bytes is longer than " << kUidBuffer - 1
                           << " or holds control bytes";
      return;
    }
  }
  std::string theme;
  if (result == room_protocol::kSettingsChangedEvent) {
    if (!ReadText(data, "room_theme", &theme)) {
      PARLEY_LOG(kWarning) << "The room service's settings event was dropped: "
                              "it carries no room theme";
      return;
    }
    if (!FitsHostBuffer(theme, kRoomThemeBuffer)) {
      PARLEY_LOG(kWarning) << "The room service's settings event was dropped: "
                              "its room_theme of "
                           << theme.size() << " bytes is longer than "
                           << kRoomThemeBuffer - 1 << " or holds control bytes";
      return;
    }
  }

  HostCallbacks& cb = callbacks();
  auto call = [&cb](auto& slot) { cb.Call(slot); };
  auto is_own_uid = [this, &uid] {
    std::lock_guard<std::mutex> lock(mutex_);
    return uid == user_id_;
  };

  switch (result) {
    case room_protocol::kRoomCreated:
    case room_protocol::kEntered: {
      // The room link is up before the gateway session is: an answer to a
      // request made right at connection (a host may create a room from
      // its connection callback) would otherwise reach a gateway side that
      // cannot take it yet, and the room would never be made or joined.
      RoomHandle::RoomState entry = room_handle_->room_state();
      // A room service with several gateways names the room's one.
      FollowRoomGateway(data);
      const bool gateway_ready = WaitForGatewayHandle();
      int64_t handle_id;
      std::string gateway;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        gateway = server_;
        room_id_ = entry.room_id;
        room_key_ = entry.room_key;
        user_id_ = entry.uid;
        join_muted_ = entry.muted;
        handle_id = handle_id_;
      }
      if (!gateway_ready) {
        // Without a gateway session the audio room can be neither made nor
        // joined; tell the host instead of leaving it waiting for ever.
        PARLEY_LOG(kError)
            << "The audio room cannot be "
            << (result == room_protocol::kRoomCreated ? "made" : "entered")
            << ": there is no session with the gateway " << gateway
            << " (Janus does not run there, or did not answer in time); "
               "EnterRoomCallback reports "
            << (gateway_down() ? PARLEY_GATEWAY_LOST : PARLEY_GATEWAY_REFUSED)
            << ". Check gateway_host and gateway_port and that Janus runs, "
               "then try again";
        ReportEnterRefused(gateway_down() ? PARLEY_GATEWAY_LOST
                                          : PARLEY_GATEWAY_REFUSED);
        break;
      }
      // A call this machine cannot make is refused now, with its cause in
      // the log, instead of an entry that then stays silent.
      if (!MediaPreflight()) {
        ReportEnterRefused(PARLEY_MEDIA_FAILED);
        break;
      }
      if (result == room_protocol::kRoomCreated && BridgeManaged()) {
        // The service made the bridge room already.
        ReportRoomCreated();
      } else if (result == room_protocol::kRoomCreated) {
        BridgeCreate(handle_id, entry.room_id, entry.room_key);
      } else {
        BridgeJoin(handle_id, entry.room_id, entry.room_key, entry.uid);
      }
      break;
    }
    case room_protocol::kNoSuchRoom:
    case room_protocol::kWrongKey:
    case room_protocol::kMeetingRunning:
    case room_protocol::kAlreadyInRoom:
    case room_protocol::kRoomFull:
      ReportEnterRefused(room_protocol::EntryRefusal(result));
      break;
    case room_protocol::kRefused: {
      const Json::Value request = Member(data, "request");
      const int code = request.isInt() ? request.asInt() : 0;
      std::string reason;
      ReadText(data, "reason", &reason);
      PARLEY_LOG(kWarning) << "The room service refused request " << code
                           << ": " << LogSafeText(reason, 32);
      // A refusal that names no request cannot be told to the host.
      if (request.isInt()) OnRequestRefused(code, reason);
      if (code == room_protocol::kResume) EndLostVisit(reason);
      break;
    }
    case room_protocol::kLeft:
      EndVisit();
      call(cb.leave_room);
      break;
    case room_protocol::kKickDone:
      call(cb.kick_one);
      break;
    case room_protocol::kSettingsDone:
      call(cb.change_room_settings);
      break;
    case room_protocol::kKickedEvent:
      NoteRoomMemberGone(uid);
      if (is_own_uid()) EndVisit();
      CallBackWithUid(cb.kick_event, uid);
      break;
    case room_protocol::kLeftEvent:
      NoteRoomMemberGone(uid);
      CallBackWithUid(cb.leave_event, uid);
      break;
    case room_protocol::kSilentEvent:
      CallBackWithUid(cb.muted_by_user, uid);
      break;
    case room_protocol::kSpeaksEvent:
      CallBackWithUid(cb.unmuted_by_user, uid);
      break;
    case room_protocol::kMutedEvent:
      OnMuteEvent(result, uid);
      CallBackWithUid(cb.muted_by_admin, uid);
      break;
    case room_protocol::kUnMutedEvent:
      OnMuteEvent(result, uid);
      CallBackWithUid(cb.unmuted_by_admin, uid);
      break;
    case room_protocol::kMutedAllEvent:
      OnMuteEvent(result, uid);
      call(cb.mute_all);
      break;
    case room_protocol::kUnMutedAllEvent:
      OnMuteEvent(result, uid);
      call(cb.unmute_all);
      break;
    case room_protocol::kNewAdminEvent: {
      std::lock_guard<std::mutex> lock(mutex_);
      admin_id_ = uid;
      if (entry_data_.isObject()) entry_data_["room_admin"] = uid;
    }
      CallBackWithUid(cb.new_admin, uid);
      break;
    case room_protocol::kDestroyedEvent:
      DestroyBridgeRoomAtRoomEnd();
      EndVisit();
      call(cb.room_destroyed);
      break;
    case room_protocol::kMeetingStartedEvent: {
      bool muted;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        meeting_started_ = true;
        meeting_announced_ = true;
        if (entry_data_.isObject()) entry_data_["is_meeting"] = true;
        // A member the administrator muted before the meeting stays silent.
        muted = join_muted_ || (muted_by_admin_ && user_id_ != admin_id_);
      }
      if (muted) {
        room_handle_->Silence();
      } else {
        room_handle_->Speak();
        EnableLocalAudio();
      }
      call(cb.meeting_start);
      break;
    }
    case room_protocol::kMeetingPausedEvent:
      call(cb.meeting_pause);
      break;
    case room_protocol::kMeetingContinuedEvent:
      call(cb.meeting_continue);
      break;
    case room_protocol::kMeetingEndedEvent: {
      std::lock_guard<std::mutex> lock(mutex_);
      destroy_timer_armed_ = true;
    }
      room_handle_->ArmDestroyTimer();
      call(cb.meeting_end);
      break;
    case room_protocol::kResumed:
      OnVisitResumed(data);
      break;
    case room_protocol::kGatewayMovedEvent:
      FollowRoomGateway(data);
      break;
    case room_protocol::kSettingsChangedEvent: {
      char buffer[kRoomThemeBuffer];
      CopyText(buffer, sizeof(buffer), theme);
      cb.Call(cb.change_settings, static_cast<const char*>(buffer));
      break;
    }
    default:
      break;  // 2209-2212 and unknown codes: nothing beyond last_data_
  }
}

}  // namespace parley
