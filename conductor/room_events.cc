// Room-service answers and events: each result code becomes a host
// callback, a change of the room state, an audio-bridge action, a
// microphone switch or a further request. Runs on the room link's receive
// thread, one message at a time.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "conductor/conductor.h"
#include "platform/log.h"
#include "room/host_text.h"

namespace parley {

namespace {

// The room service's refusal of a request: data {"request": code,
// "reason": token}.
constexpr int kResultRequestRefused = 2230;
// How long an early 2201/2202 waits for the gateway session and handle.
constexpr std::chrono::seconds kGatewayHandleWait{3};

// Copies `text` into a zero-filled buffer of `size` bytes, cut so that it
// stays NUL-terminated.
void CopyText(char* buffer, size_t size, const std::string& text) {
  std::memset(buffer, 0, size);
  std::memcpy(buffer, text.data(), std::min(text.size(), size - 1));
}

// Reads member `name` of `data` as text into `out`. Null data or a missing
// or null member reads as the empty text. False when `data` is not an
// object, or the member is an array or object: such a message is dropped.
bool ReadText(const Json::Value& data, const char* name, std::string* out) {
  out->clear();
  if (data.isNull()) return true;
  if (!data.isObject()) return false;
  const Json::Value& member = data[name];
  if (member.isNull()) return true;
  if (member.isArray() || member.isObject()) return false;
  *out = member.asString();
  return true;
}

// Member `name` of `data`, or null when `data` is not an object.
Json::Value Member(const Json::Value& data, const char* name) {
  if (!data.isObject()) return Json::Value();
  return data[name];
}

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
  // Polled: the handle is set by the gateway side, which signals nothing.
  // Loopback set-up takes milliseconds; the bound only matters when the
  // gateway cannot be reached.
  const auto deadline = std::chrono::steady_clock::now() + kGatewayHandleWait;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!handles_.empty()) return true;
    }
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      if (detached_) return false;
    }
    if (gateway_down()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Conductor::EndVisit() {
  NoteBridgeJoined(false);
  bool cancel = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancel = destroy_timer_armed_;
    destroy_timer_armed_ = false;
  }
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
    if (result == 2202) entry_data_ = data;
    if (result == 2201 || result == 2202) {
      // A new visit: the mutes of an earlier room do not carry over.
      const Json::Value muted = Member(data, "muted_by_admin");
      muted_by_admin_ = muted.isBool() && muted.asBool();
      bridge_all_muted_ = false;
      bridge_mutes_.clear();
    }
  }

  // The codes that name a member read "uid" (or the theme) first; a message
  // whose data cannot give it is dropped before anything else happens.
  // A text that does not fit the host's buffer whole, or holds a control
  // byte, is not cut to fit: cut at its 31st byte or at a NUL inside it, a
  // uid would name another member. Such a message is dropped.
  std::string uid;
  if ((result >= 2215 && result <= 2220) || result == 2223) {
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
  if (result == 2229) {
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
    case 2201:
    case 2202: {
      // The room link is up before the gateway session is: an answer to a
      // request made right at connection (a host may create a room from
      // its connection callback) would otherwise reach a gateway side that
      // cannot take it yet, and the room would never be made or joined.
      RoomHandle::RoomState entry = room_handle_->room_state();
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
            << (result == 2201 ? "made" : "entered")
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
      if (result == 2201) {
        BridgeCreate(handle_id, entry.room_id, entry.room_key);
      } else {
        BridgeJoin(handle_id, entry.room_id, entry.room_key, entry.uid);
      }
      break;
    }
    case 2203:
    case 2204:
    case 2205:
    case 2206:
    case 2207:
      ReportEnterRefused(2202 - result);  // 2203 -> -1 ... 2207 -> -5
      break;
    case kResultRequestRefused: {
      const Json::Value request = Member(data, "request");
      const int code = request.isInt() ? request.asInt() : 0;
      std::string reason;
      ReadText(data, "reason", &reason);
      PARLEY_LOG(kWarning) << "The room service refused request " << code
                           << ": " << LogSafeText(reason, 32);
      // A refusal that names no request cannot be told to the host.
      if (request.isInt()) OnRequestRefused(code, reason);
      break;
    }
    case 2208:
      EndVisit();
      call(cb.leave_room);
      break;
    case 2213:
      call(cb.kick_one);
      break;
    case 2214:
      call(cb.change_room_settings);
      break;
    case 2215:
      NoteRoomMemberGone(uid);
      if (is_own_uid()) EndVisit();
      CallBackWithUid(cb.kick_event, uid);
      break;
    case 2216:
      NoteRoomMemberGone(uid);
      CallBackWithUid(cb.leave_event, uid);
      break;
    case 2217:
      CallBackWithUid(cb.muted_by_user, uid);
      break;
    case 2218:
      CallBackWithUid(cb.unmuted_by_user, uid);
      break;
    case 2219:
      OnMuteEvent(result, uid);
      CallBackWithUid(cb.muted_by_admin, uid);
      break;
    case 2220:
      OnMuteEvent(result, uid);
      CallBackWithUid(cb.unmuted_by_admin, uid);
      break;
    case 2221:
      OnMuteEvent(result, uid);
      call(cb.mute_all);
      break;
    case 2222:
      OnMuteEvent(result, uid);
      call(cb.unmute_all);
      break;
    case 2223: {
      std::lock_guard<std::mutex> lock(mutex_);
      admin_id_ = uid;
      if (entry_data_.isObject()) entry_data_["room_admin"] = uid;
    }
      CallBackWithUid(cb.new_admin, uid);
      break;
    case 2224:
      DestroyBridgeRoomAtRoomEnd();
      EndVisit();
      call(cb.room_destroyed);
      break;
    case 2225: {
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
    case 2226:
      call(cb.meeting_pause);
      break;
    case 2227:
      call(cb.meeting_continue);
      break;
    case 2228: {
      std::lock_guard<std::mutex> lock(mutex_);
      destroy_timer_armed_ = true;
    }
      room_handle_->ArmDestroyTimer();
      call(cb.meeting_end);
      break;
    case 2229: {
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
