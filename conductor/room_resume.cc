// Resuming a visit when the room link comes back after a drop: the resume
// request with the entry's token, the room's state in its answer, and the
// end of a visit the room service no longer has. The events the service
// sends again come through OnRoomMessage like any other, numbered, and the
// room link delivers each number once.
#include <string>

#include "conductor/conductor.h"
#include "janus/janus_text.h"
#include "platform/log.h"
#include "room/room_frame.h"

namespace parley {

void Conductor::OnRoomLinkRestored() {
  CallScope scope(this);
  if (!scope.entered()) return;
  // No entry answer with a token since the visit began: nothing to resume.
  if (!room_handle_->HasResumeToken()) return;
  PARLEY_LOG(kInfo) << "room service link restored: resuming the visit";
  if (room_handle_->Resume() != 0) {
    // The new connection broke at once; the next reconnection tries again.
    PARLEY_LOG(kWarning) << "the visit's resume could not be sent; it is "
                            "sent again when the room link is back";
  }
}

void Conductor::OnVisitResumed(const Json::Value& data) {
  CallScope scope(this);
  if (!scope.entered()) return;
  if (!data.isObject()) return;
  const Json::Value& admin = data["room_admin"];
  const Json::Value& muted = data["muted_by_admin"];
  const Json::Value& meeting = data["is_meeting"];
  {
    // The events sent again have brought the state here already; the
    // answer's state is the service's word on it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (admin.isString()) {
      admin_id_ = admin.asString();
      if (entry_data_.isObject()) entry_data_["room_admin"] = admin_id_;
    }
    if (muted.isBool()) muted_by_admin_ = muted.asBool();
    if (meeting.isBool() && entry_data_.isObject()) {
      entry_data_["is_meeting"] = meeting.asBool();
    }
  }
  if (MutedByAdmin()) DisableLocalAudio();
  // The room may have moved to another gateway while the link was down
  // (its event is among those sent again; the answer says where it is).
  FollowRoomGateway(data);
  PARLEY_LOG(kInfo) << "room visit resumed";
}

void Conductor::EndLostVisit(const std::string& token) {
  std::string reason;
  if (token == "no_such_room") {
    reason = "the room service lost the room";
  } else if (token == "no_such_member" || token == "not_member") {
    reason = "the room service lost this member (its grace period is over)";
  } else {
    reason = "the room service refused to resume the visit (" +
             LogSafeText(token, 32) + ")";
  }
  PARLEY_LOG(kWarning) << "The visit has ended: " << reason
                       << ". Close, then Start again to enter anew";
  room_handle_->ReportVisitLost(reason);

  // Off the bridge: its room may live on (the others are still in it), and
  // no answer is awaited, since the session ends now.
  int64_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gateway_down_) handle = handle_id_;
  }
  if (handle != 0) {
    const std::string transaction = RandomTransactionId();
    RegisterTransaction(
        transaction, [](const GatewayReply&) {},
        [](const std::string&, const std::string&) {}, nullptr);
    Json::Value body(Json::objectValue);
    body["request"] = "leave";
    SendTransaction(transaction, MessageText(transaction, session_id(), handle,
                                             body, nullptr));
  }
  // The call's pipelines stop on the service thread.
  if (main_wnd_ != nullptr)
    PostServiceMessage<PEER_CONNECTION_CLOSED>(main_wnd_);
  EndVisit();
  callbacks().Call(callbacks().leave_room);
}

}  // namespace parley
