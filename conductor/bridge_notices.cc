// Transactionless audiobridge notices beyond "joined": a participant
// leaving the bridge room, and talking detection.
//
// Bridge-only participants (a browser in the same bridge room) have their
// entry announced through EnterEventCallback like room members, but only
// room members have their leaving announced by the room service. A leaving
// the bridge reports for a participant whose entry was announced is
// therefore held for bridge_leave_grace_ms: a room member's leaving (or
// kick) reaches the room service right after it leaves the bridge, and the
// room service's announcement replaces the bridge's; otherwise the host
// gets LeaveEventCallback for it on a timer thread.
//
// Threads: the notices arrive on the gateway I/O thread; the grace timers
// run on the Conductor's leave timer queue; NoteRoomMemberGone on the room
// link's receive thread. mutex_ guards the bookkeeping and is released
// before any host callback.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "conductor/conductor.h"
#include "platform/log.h"

namespace parley {
namespace {

constexpr size_t kUidBuffer = 32;

// A member of a notice as text: a string as is, an integer in decimal;
// anything else gives "".
std::string NoticeText(const Json::Value& data, const char* name) {
  if (!data.isObject() || !data.isMember(name)) return std::string();
  const Json::Value& value = data[name];
  if (value.isString()) return value.asString();
  if (value.isInt64()) return std::to_string(value.asInt64());
  if (value.isUInt64()) return std::to_string(value.asUInt64());
  return std::string();
}

}  // namespace

bool Conductor::OnBridgeNotice(const Json::Value& data) {
  const std::string kind = NoticeText(data, "audiobridge");
  if (kind == "talking" || kind == "stopped-talking") {
    const std::string uid = NoticeText(data, "id");
    if (!uid.empty()) OnBridgeTalking(uid, kind == "talking");
    return true;
  }
  if (kind == "event") {
    std::string uid = NoticeText(data, "leaving");
    if (uid.empty()) uid = NoticeText(data, "kicked");
    if (!uid.empty()) OnBridgeParticipantGone(uid);
    return !uid.empty();
  }
  return false;
}

void Conductor::NoteBridgeEntry(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  bridge_entered_.insert(uid);
  // Back again: an earlier leaving no longer speaks for this visit.
  room_members_gone_.erase(uid);
  auto pending = pending_bridge_leaves_.find(uid);
  if (pending != pending_bridge_leaves_.end()) {
    // The timer finds no entry and announces nothing.
    pending_bridge_leaves_.erase(pending);
  }
}

void Conductor::OnBridgeParticipantGone(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (uid == user_id_) return;
  // Only a participant whose entry was announced has its leaving announced.
  if (bridge_entered_.erase(uid) == 0) return;
  // The room service was first: it has announced this member already.
  if (room_members_gone_.erase(uid) != 0) return;
  if (pending_bridge_leaves_.count(uid) != 0) return;
  if (!timers_) timers_ = TimerQueue::Create();
  if (!timers_) {
    PARLEY_LOG(kError) << "No timer for a bridge participant's leaving";
    return;
  }
  const TimerQueue::TimerId timer = timers_->CreateTimer(
      [this, uid] { AnnounceBridgeLeave(uid); },
      std::chrono::milliseconds(settings_.bridge_leave_grace_ms),
      std::chrono::milliseconds(0));
  if (timer != 0) pending_bridge_leaves_[uid] = timer;
}

void Conductor::AnnounceBridgeLeave(const std::string& uid) {
  CallScope scope(this);
  if (!scope.entered()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_bridge_leaves_.erase(uid) == 0) return;
  }
  CallBackWithUid(callbacks().leave_event, uid);
}

void Conductor::NoteRoomMemberGone(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A pending leaving is dropped; its timer then finds no entry and
  // announces nothing.
  if (pending_bridge_leaves_.erase(uid) != 0) return;
  // Still on the bridge: its leaving there, when it comes, is this one.
  if (bridge_entered_.count(uid) != 0) room_members_gone_.insert(uid);
}

void Conductor::ReportTalkingOnJoin(const Json::Value& reply) {
  const Json::Value participants =
      ValueAt(reply, {"plugindata", "data", "participants"});
  if (!participants.isArray()) return;
  for (const Json::Value& participant : participants) {
    if (!participant.isObject()) continue;
    const Json::Value& talking = participant["talking"];
    if (!talking.isBool() || !talking.asBool()) continue;
    const std::string uid = NoticeText(participant, "id");
    if (!uid.empty()) OnBridgeTalking(uid, true);
  }
}

void Conductor::OnBridgeTalking(const std::string& uid, bool talking) {
  char buffer[kUidBuffer];
  std::memset(buffer, 0, sizeof(buffer));
  std::memcpy(buffer, uid.data(), std::min(uid.size(), sizeof(buffer) - 1));
  callbacks().Call(callbacks().talking_event, static_cast<const char*>(buffer),
                   talking ? 1 : 0);
}

}  // namespace parley
