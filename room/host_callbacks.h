// The host callback table: 23 slots (the 22 of the C API and the refused-
// request extension), one atomic pointer each, written by the
// setter exports on host threads and read by library threads each time a
// callback is invoked (one read per invocation, so an invoker sees the old
// or the new callback, never a torn value). Held by the RoomHandle.
#ifndef PARLEY_ROOM_HOST_CALLBACKS_H_
#define PARLEY_ROOM_HOST_CALLBACKS_H_

#include <atomic>

#include "api/parley.h"

// The one table of slots: X(slot, CallbackType, member, SetterExport).
// The setter exports and the table below are both generated from it.
#define PARLEY_HOST_CALLBACKS(X)                                            \
  X(0, ConnCallback, conn, SetConnCallback)                                 \
  X(1, CreateRoomCallback, create_room, SetCreateRoomCallback)              \
  X(2, EnterRoomCallback, enter_room, SetEnterRoomCallback)                 \
  X(3, LeaveRoomCallback, leave_room, SetLeaveRoomCallback)                 \
  X(4, KickOneCallback, kick_one, SetKickOneCallback)                       \
  X(5, MutedByAdminEventCallback, muted_by_admin,                           \
    SetMutedByAdminEventCallback)                                           \
  X(6, UnMutedByAdminEventCallback, unmuted_by_admin,                       \
    SetUnMutedByAdminEventCallback)                                         \
  X(7, MuteAllEventCallback, mute_all, SetMuteAllEventCallback)             \
  X(8, UnMuteAllEventCallback, unmute_all, SetUnMuteAllEventCallback)       \
  X(9, MutedByUserEventCallback, muted_by_user, SetMutedByUserEventCallback) \
  X(10, UnMutedByUserEventCallback, unmuted_by_user,                        \
    SetUnMutedByUserEventCallback)                                          \
  X(11, KickEventCallback, kick_event, SetKickEventCallback)                \
  X(12, EnterEventCallback, enter_event, SetEnterEventCallback)             \
  X(13, LeaveEventCallback, leave_event, SetLeaveEventCallback)             \
  X(14, NewAdminEventCallback, new_admin, SetNewAdminEventCallback)         \
  X(15, RoomDestroyedEventCallback, room_destroyed,                         \
    SetRoomDestroyedEventCallback)                                          \
  X(16, MeetingStartEventCallback, meeting_start,                           \
    SetMeetingStartEventCallback)                                           \
  X(17, MeetingEndEventCallback, meeting_end, SetMeetingEndEventCallback)   \
  X(18, MeetingPauseEventCallback, meeting_pause,                           \
    SetMeetingPauseEventCallback)                                           \
  X(19, MeetingContinueEventCallback, meeting_continue,                     \
    SetMeetingContinueEventCallback)                                        \
  X(20, ChangeRoomSettingsCallback, change_room_settings,                   \
    SetChangeRoomSettingsCallback)                                          \
  X(21, ChangeSettingsEventCallback, change_settings,                       \
    SetChangeSettingsEventCallback)                                         \
  X(22, RequestRefusedCallback, request_refused, SetRequestRefusedCallback)

namespace parley {

struct HostCallbacks {
#define PARLEY_DECLARE_SLOT(slot, Type, member, Setter) \
  std::atomic<Type> member{nullptr};
  PARLEY_HOST_CALLBACKS(PARLEY_DECLARE_SLOT)
#undef PARLEY_DECLARE_SLOT
};

}  // namespace parley

#endif  // PARLEY_ROOM_HOST_CALLBACKS_H_
