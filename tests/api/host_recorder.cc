/*
 * Funnels the library's callbacks through one function that appends an event to a global list,
 * which tests then query or wait on. Two macros generate most of the callbacks, and a third
 * assigns or clears the slots from a single list. Library threads append while the test thread
 * reads, so both sides take the same mutex, and readers get copies they can use without it.
 */
#include "tests/api/host_recorder.h"

#include <condition_variable>
#include <mutex>

namespace parley {
namespace testing {
namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<HostEvent> g_events;  // guarded by g_mutex

// Copies `size` bytes whatever the content, so bytes behind the first NUL are kept for comparison
// and a non-null buffer must have that many readable. A null buffer leaves `bytes` empty. The
// event is built before locking, so the mutex covers only the append and the wake-up.
void Record(const char* name, const void* buffer, size_t size, int status = 0,
            int reason = 0) {
  HostEvent event;
  event.name = name;
  event.status = status;
  event.reason = reason;
  if (buffer != nullptr) {
    event.bytes.assign(static_cast<const char*>(buffer), size);
  }
  event.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(std::move(event));
  g_changed.notify_all();
}

// The stringized type is the name tests search for: PLAIN(KickOneCallback) defines
// OnKickOneCallback, which records "KickOneCallback".
#define PLAIN(Type) \
  void On##Type() { Record(#Type, nullptr, 0); }
#define TEXT(Type, size) \
  void On##Type(const char* text) { Record(#Type, text, size); }

void OnConnCallback(int status) { Record("ConnCallback", nullptr, 0, status); }
TEXT(CreateRoomCallback, 10)
void OnEnterRoomCallback(const EnterRoomResult* result) {
  // The whole struct is taken, so tests can compare every byte with memcmp.
  Record("EnterRoomCallback", result, sizeof(*result));
}
PLAIN(LeaveRoomCallback)
PLAIN(KickOneCallback)
TEXT(MutedByAdminEventCallback, 32)
TEXT(UnMutedByAdminEventCallback, 32)
PLAIN(MuteAllEventCallback)
PLAIN(UnMuteAllEventCallback)
TEXT(MutedByUserEventCallback, 32)
TEXT(UnMutedByUserEventCallback, 32)
TEXT(KickEventCallback, 32)
TEXT(EnterEventCallback, 32)
TEXT(LeaveEventCallback, 32)
TEXT(NewAdminEventCallback, 32)
PLAIN(RoomDestroyedEventCallback)
PLAIN(MeetingStartEventCallback)
PLAIN(MeetingEndEventCallback)
PLAIN(MeetingPauseEventCallback)
PLAIN(MeetingContinueEventCallback)
PLAIN(ChangeRoomSettingsCallback)
TEXT(ChangeSettingsEventCallback, 64)
void OnRequestRefusedCallback(int request, int reason) {
  Record("RequestRefusedCallback", nullptr, 0, request, reason);
}

}  // namespace

// Gives other files access to a recorder that is local to this one; a non-null `uid` must have 32
// readable bytes.
void RecordLeaveEvent(const char* uid) { OnLeaveEventCallback(uid); }

// `On` is itself a macro, applied to each type name, so registering and clearing share one list
// and cover the same slots.
#define SET_ALL(On)                                                  \
  SetConnCallback(On(ConnCallback));                                 \
  SetCreateRoomCallback(On(CreateRoomCallback));                     \
  SetEnterRoomCallback(On(EnterRoomCallback));                       \
  SetLeaveRoomCallback(On(LeaveRoomCallback));                       \
  SetKickOneCallback(On(KickOneCallback));                           \
  SetMutedByAdminEventCallback(On(MutedByAdminEventCallback));       \
  SetUnMutedByAdminEventCallback(On(UnMutedByAdminEventCallback));   \
  SetMuteAllEventCallback(On(MuteAllEventCallback));                 \
  SetUnMuteAllEventCallback(On(UnMuteAllEventCallback));             \
  SetMutedByUserEventCallback(On(MutedByUserEventCallback));         \
  SetUnMutedByUserEventCallback(On(UnMutedByUserEventCallback));     \
  SetKickEventCallback(On(KickEventCallback));                       \
  SetEnterEventCallback(On(EnterEventCallback));                     \
  SetLeaveEventCallback(On(LeaveEventCallback));                     \
  SetNewAdminEventCallback(On(NewAdminEventCallback));               \
  SetRoomDestroyedEventCallback(On(RoomDestroyedEventCallback));     \
  SetMeetingStartEventCallback(On(MeetingStartEventCallback));       \
  SetMeetingEndEventCallback(On(MeetingEndEventCallback));           \
  SetMeetingPauseEventCallback(On(MeetingPauseEventCallback));       \
  SetMeetingContinueEventCallback(On(MeetingContinueEventCallback)); \
  SetChangeRoomSettingsCallback(On(ChangeRoomSettingsCallback));     \
  SetChangeSettingsEventCallback(On(ChangeSettingsEventCallback));   \
  SetRequestRefusedCallback(On(RequestRefusedCallback))

#define RECORDER(Type) On##Type
#define NONE(Type) nullptr

void RegisterAllCallbacks() { SET_ALL(RECORDER); }
void ClearAllCallbacks() { SET_ALL(NONE); }

void ResetEvents() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.clear();
}

std::vector<HostEvent> Events() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_events;
}

std::vector<HostEvent> EventsNamed(const std::string& name) {
  std::vector<HostEvent> out;
  // Moving out of the elements is harmless to the log, because Events() returned a copy.
  for (HostEvent& e : Events()) {
    if (e.name == name) out.push_back(std::move(e));
  }
  return out;
}

bool WaitForEvents(const std::string& name, size_t count,
                   std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  // Counts from the last reset, so events that arrived before the call count too. The predicate
  // runs with g_mutex held and must not call Events(), which would lock it again.
  return g_changed.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const HostEvent& e : g_events) n += e.name == name;
    return n >= count;
  });
}

// Longer text is cut to `size` and then has no NUL; Padded("bob", 32) gives 3 letters and 29
// zeros.
std::string Padded(const std::string& text, size_t size) {
  std::string out = text.substr(0, size);
  out.resize(size, '\0');
  return out;
}

}  // namespace testing
}  // namespace parley
