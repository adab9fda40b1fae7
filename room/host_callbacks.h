// The host callback table: 23 slots (the 22 of the C API and the refused-
// request extension), one atomic pointer each, written by the
// setter exports on host threads and read by library threads each time a
// callback is invoked (one read per invocation, so an invoker sees the old
// or the new callback, never a torn value). Held by the RoomHandle, with
// the link-state slot and the gate every host call passes through.
#ifndef PARLEY_ROOM_HOST_CALLBACKS_H_
#define PARLEY_ROOM_HOST_CALLBACKS_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "api/parley.h"

// The one table of slots: X(slot, CallbackType, member, SetterExport).
// The setter exports and the table below are both generated from it.
#define PARLEY_HOST_CALLBACKS(X)                                             \
  X(0, ConnCallback, conn, SetConnCallback)                                  \
  X(1, CreateRoomCallback, create_room, SetCreateRoomCallback)               \
  X(2, EnterRoomCallback, enter_room, SetEnterRoomCallback)                  \
  X(3, LeaveRoomCallback, leave_room, SetLeaveRoomCallback)                  \
  X(4, KickOneCallback, kick_one, SetKickOneCallback)                        \
  X(5, MutedByAdminEventCallback, muted_by_admin,                            \
    SetMutedByAdminEventCallback)                                            \
  X(6, UnMutedByAdminEventCallback, unmuted_by_admin,                        \
    SetUnMutedByAdminEventCallback)                                          \
  X(7, MuteAllEventCallback, mute_all, SetMuteAllEventCallback)              \
  X(8, UnMuteAllEventCallback, unmute_all, SetUnMuteAllEventCallback)        \
  X(9, MutedByUserEventCallback, muted_by_user, SetMutedByUserEventCallback) \
  X(10, UnMutedByUserEventCallback, unmuted_by_user,                         \
    SetUnMutedByUserEventCallback)                                           \
  X(11, KickEventCallback, kick_event, SetKickEventCallback)                 \
  X(12, EnterEventCallback, enter_event, SetEnterEventCallback)              \
  X(13, LeaveEventCallback, leave_event, SetLeaveEventCallback)              \
  X(14, NewAdminEventCallback, new_admin, SetNewAdminEventCallback)          \
  X(15, RoomDestroyedEventCallback, room_destroyed,                          \
    SetRoomDestroyedEventCallback)                                           \
  X(16, MeetingStartEventCallback, meeting_start,                            \
    SetMeetingStartEventCallback)                                            \
  X(17, MeetingEndEventCallback, meeting_end, SetMeetingEndEventCallback)    \
  X(18, MeetingPauseEventCallback, meeting_pause,                            \
    SetMeetingPauseEventCallback)                                            \
  X(19, MeetingContinueEventCallback, meeting_continue,                      \
    SetMeetingContinueEventCallback)                                         \
  X(20, ChangeRoomSettingsCallback, change_room_settings,                    \
    SetChangeRoomSettingsCallback)                                           \
  X(21, ChangeSettingsEventCallback, change_settings,                        \
    SetChangeSettingsEventCallback)

// The extension callbacks beyond the 22, in the same form.
#define PARLEY_EXTENSION_CALLBACKS(X)                                 \
  X(22, ParticipantsCallback, participants, SetParticipantsCallback)  \
  X(23, TalkingEventCallback, talking_event, SetTalkingEventCallback) \
  X(24, LocalLevelCallback, local_level, SetLocalLevelCallback)       \
  X(25, StatsCallback, stats, SetStatsCallback)                       \
  X(28, RequestRefusedCallback, request_refused, SetRequestRefusedCallback)

// Device callbacks: slots like the others, with setters written by hand
// (api/exports.cc), since registering one also starts the device monitor.
#define PARLEY_DEVICE_CALLBACKS(X)                              \
  X(26, DeviceListCallback, device_list, SetDeviceListCallback) \
  X(27, DeviceChangeCallback, device_change, SetDeviceChangeCallback)

namespace parley {

// Lets host callbacks start only while the session is open, and lets Close
// wait for the ones running on other threads, so that once Close returns
// no library thread is inside host code. Any thread.
class HostCallGate {
 public:
  // Counts a call of this thread; false (nothing counted) while closed.
  bool Enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return false;
    ++running_;
    ++ThreadCalls();
    return true;
  }
  void Exit() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      --ThreadCalls();
    }
    idle_.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  // Closes the gate without waiting for the calls under way.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  // Closes the gate and waits until the only calls still running are the
  // calling thread's own (a Close from inside a callback).
  void CloseAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = false;
    idle_.wait(lock, [this] { return running_ == ThreadCalls(); });
  }
  // Whether this thread is running a host callback.
  static bool InHostCall() { return ThreadCalls() > 0; }

 private:
  static int& ThreadCalls() {
    thread_local int calls = 0;
    return calls;
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  bool open_ = true;  // guarded by mutex_
  int running_ = 0;   // guarded by mutex_; calls under way on all threads
};

// One host call: enters the gate for its scope. A destructor, so that a
// host thread that ends inside the callback (a Python host finalising ends
// its threads with a forced unwind) still leaves the gate.
class HostCall {
 public:
  explicit HostCall(HostCallGate& gate) : gate_(gate), entered_(gate.Enter()) {}
  ~HostCall() {
    if (entered_) gate_.Exit();
  }
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;
  bool entered() const { return entered_; }

 private:
  HostCallGate& gate_;
  const bool entered_;
};

struct HostCallbacks {
#define PARLEY_DECLARE_SLOT(slot, Type, member, Setter) \
  std::atomic<Type> member{nullptr};
  PARLEY_HOST_CALLBACKS(PARLEY_DECLARE_SLOT)
  PARLEY_EXTENSION_CALLBACKS(PARLEY_DECLARE_SLOT)
  PARLEY_DEVICE_CALLBACKS(PARLEY_DECLARE_SLOT)
#undef PARLEY_DECLARE_SLOT
  // The link-state extension's slot, outside the table of the 22.
  std::atomic<LinkStateCallback> link_state{nullptr};
  HostCallGate gate;

  // Calls the callback in `slot` with `args` through the gate, unless the
  // slot is empty. The slot is read once; no lock of the library may be
  // held by the caller.
  template <typename Slot, typename... Args>
  void Call(Slot& slot, Args... args) {
    HostCall call(gate);
    if (!call.entered()) return;
    auto callback = slot.load();
    if (callback != nullptr) callback(args...);
  }
  void ReportLinkState(int link, int state, const std::string& reason) {
    Call(link_state, link, state, reason.c_str());
  }
};

}  // namespace parley

#endif  // PARLEY_ROOM_HOST_CALLBACKS_H_
