/*
 * Turns the library's C callbacks into a process-wide record that test threads can wait on, and
 * reads /proc to see which threads and sockets are left. The callbacks registered by InstallHost
 * funnel through Record, which stores an event under g_mutex, wakes the waiters and then runs the
 * hook set for that name; OnLog stores log lines in the same way but runs no hook. Waits for
 * events, log lines and hook returns all sleep on g_changed and test the whole record since the
 * last ResetHost. CloseWithin and WaitForSessionGone then check the end of a session, the second
 * by polling.
 */
#include "tests/fault/fault_host.h"

#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace parley {
namespace fault {
namespace {

std::mutex g_mutex;
// Waiters with different predicates share this condition, so changes are announced with
// notify_all; notify_one could wake a thread waiting for a log line and leave the one waiting for
// the event asleep.
std::condition_variable g_changed;
std::vector<HostEvent> g_events;                       // guarded by g_mutex
std::vector<std::string> g_log;                        // guarded by g_mutex
std::map<std::string, std::function<void()>> g_hooks;  // guarded by g_mutex
std::map<std::string, int> g_hook_returns;             // guarded by g_mutex

// Records one callback, then runs its hook with no lock held (the hook
// calls into the library, which may call back).
void Record(const char* name, int value, const char* text, size_t size) {
  HostEvent event;
  event.name = name;
  event.value = value;
  // Copies the text, since the event outlives the callback's argument. The bound stops the read at
  // the field's size, so a 32-byte uid with no terminator gives 32 characters.
  if (text != nullptr) event.text.assign(text, strnlen(text, size));
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(event);
    auto it = g_hooks.find(name);
    // The hook is copied out so that SetHook or ResetHost can change the map while it runs.
    if (it != g_hooks.end()) hook = it->second;
  }
  // Wakes waiters before the hook runs, so a test sees the event even while the hook is still
  // blocked.
  g_changed.notify_all();
  if (!hook) return;
  hook();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_hook_returns[name];
  }
  g_changed.notify_all();
}

// Read limits for text that arrives as a bare pointer and so carries no size of its own.
constexpr size_t kUid = 32;
constexpr size_t kRoomId = 32;
constexpr size_t kTheme = 64;

void OnConn(int status) { Record("conn", status, nullptr, 0); }
// Link-state reports as "link" events: value link * 10 + state, text the
// reason.
void OnLinkState(int link, int state, const char* reason) {
  // Link 1 in state 2 is recorded as 12. The two parts can be told apart only while state stays
  // within 0 to 9.
  Record("link", link * 10 + state, reason, 256);
}
void OnCreateRoom(const char* id) { Record("create_room", 0, id, kRoomId); }
void OnEnterRoom(const EnterRoomResult* r) {
  Record("enter_room", r->result, r->room_admin, sizeof(r->room_admin));
}
void OnLeaveRoom() { Record("leave_room", 0, nullptr, 0); }
void OnKickOne() { Record("kick_one", 0, nullptr, 0); }
void OnMutedByAdmin(const char* u) { Record("muted_by_admin", 0, u, kUid); }
void OnUnMutedByAdmin(const char* u) { Record("unmuted_by_admin", 0, u, kUid); }
void OnMuteAll() { Record("mute_all", 0, nullptr, 0); }
void OnUnMuteAll() { Record("unmute_all", 0, nullptr, 0); }
void OnMutedByUser(const char* u) { Record("muted_by_user", 0, u, kUid); }
void OnUnMutedByUser(const char* u) { Record("unmuted_by_user", 0, u, kUid); }
void OnKickEvent(const char* u) { Record("kick_event", 0, u, kUid); }
void OnEnterEvent(const char* u) { Record("enter_event", 0, u, kUid); }
void OnLeaveEvent(const char* u) { Record("leave_event", 0, u, kUid); }
void OnNewAdmin(const char* u) { Record("new_admin", 0, u, kUid); }
void OnRoomDestroyed() { Record("room_destroyed", 0, nullptr, 0); }
void OnMeetingStart() { Record("meeting_start", 0, nullptr, 0); }
void OnMeetingEnd() { Record("meeting_end", 0, nullptr, 0); }
void OnMeetingPause() { Record("meeting_pause", 0, nullptr, 0); }
void OnMeetingContinue() { Record("meeting_continue", 0, nullptr, 0); }
void OnChangeRoomSettings() { Record("change_room_settings", 0, nullptr, 0); }
void OnChangeSettings(const char* t) {
  Record("change_settings", 0, t, kTheme);
}

// Keeps the message alone; a null one becomes an empty line, so each call adds one entry.
void OnLog(int, const char*, int, const char* message) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.push_back(message != nullptr ? message : "");
  }
  g_changed.notify_all();
}

// Skipping names that start with a dot leaves out "." and "..". The result is -1 when the folder
// can't be opened, which differs from 0 for an empty one.
int CountEntries(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

// Only registers the callbacks: the record and hooks stay as they are, and the log level is set in
// SetSessionOptions.
void InstallHost() {
  SetConnCallback(OnConn);
  SetCreateRoomCallback(OnCreateRoom);
  SetEnterRoomCallback(OnEnterRoom);
  SetLeaveRoomCallback(OnLeaveRoom);
  SetKickOneCallback(OnKickOne);
  SetMutedByAdminEventCallback(OnMutedByAdmin);
  SetUnMutedByAdminEventCallback(OnUnMutedByAdmin);
  SetMuteAllEventCallback(OnMuteAll);
  SetUnMuteAllEventCallback(OnUnMuteAll);
  SetMutedByUserEventCallback(OnMutedByUser);
  SetUnMutedByUserEventCallback(OnUnMutedByUser);
  SetKickEventCallback(OnKickEvent);
  SetEnterEventCallback(OnEnterEvent);
  SetLeaveEventCallback(OnLeaveEvent);
  SetNewAdminEventCallback(OnNewAdmin);
  SetRoomDestroyedEventCallback(OnRoomDestroyed);
  SetMeetingStartEventCallback(OnMeetingStart);
  SetMeetingEndEventCallback(OnMeetingEnd);
  SetMeetingPauseEventCallback(OnMeetingPause);
  SetMeetingContinueEventCallback(OnMeetingContinue);
  SetChangeRoomSettingsCallback(OnChangeRoomSettings);
  SetChangeSettingsEventCallback(OnChangeSettings);
  SetLinkStateCallback(OnLinkState);
  SetLogCallback(OnLog);
}

// Waits look at everything recorded since this call, so without it an event from an earlier case
// could satisfy a later one. The registered callbacks stay in place.
void ResetHost() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.clear();
  g_log.clear();
  g_hooks.clear();
  g_hook_returns.clear();
}

// Returns a copy, so the caller can walk it without the lock while callbacks go on appending.
std::vector<HostEvent> Events() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_events;
}

std::vector<HostEvent> EventsNamed(const std::string& name) {
  std::vector<HostEvent> named;
  for (const HostEvent& e : Events()) {
    if (e.name == name) named.push_back(e);
  }
  return named;
}

bool WaitForEvents(std::function<bool(const std::vector<HostEvent>&)> predicate,
                   milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  // The predicate is tested before the first sleep, so events already recorded count, and once
  // more at the timeout. It runs with g_mutex held, and that mutex is not recursive: calling
  // Events() from it would deadlock.
  return g_changed.wait_for(lock, timeout, [&] { return predicate(g_events); });
}

bool WaitForEvent(const std::string& name, size_t count, milliseconds timeout) {
  return WaitForEvents(
      [&](const std::vector<HostEvent>& events) {
        size_t n = 0;
        // Adds 1 per match over the whole record. With one "conn" already recorded, waiting for
        // the next one takes a count of 2.
        for (const HostEvent& e : events) n += e.name == name;
        return n >= count;
      },
      timeout);
}

bool WaitForEventValue(const std::string& name, int value,
                       milliseconds timeout) {
  return WaitForEvents(
      [&](const std::vector<HostEvent>& events) {
        for (const HostEvent& e : events) {
          // Any recorded event may match, not just the latest one.
          if (e.name == name && e.value == value) return true;
        }
        return false;
      },
      timeout);
}

std::vector<std::string> LogLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_log;
}

void PrintLibraryLog() {
  // Works on a copy, so slow output to stderr doesn't hold the lock that OnLog needs.
  for (const std::string& line : LogLines()) {
    std::fprintf(stderr, "library: %s\n", line.c_str());
  }
}

bool WaitForLog(const std::string& text, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, timeout, [&] {
    for (const std::string& line : g_log) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

bool WaitForSessionReady(milliseconds timeout) {
  // Readiness is read from the library's log text, so the wording here must match it. An ack line
  // left from an earlier session would also match, hence ResetHost has to come first.
  return WaitForLog("Got an ack on session. ", timeout);
}

// Takes effect from the next callback of that name; a hook already running is not interrupted.
void SetHook(const std::string& name, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (hook) {
    g_hooks[name] = std::move(hook);
  } else {
    g_hooks.erase(name);
  }
}

bool WaitForHookReturns(const std::string& name, int count,
                        milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, timeout, [&] {
    auto it = g_hook_returns.find(name);
    // Returns are counted by name, so replacing or removing a hook does not restart the count.
    return it != g_hook_returns.end() && it->second >= count;
  });
}

bool CloseWithin(milliseconds timeout) {
  // Shared with the helper thread because that thread may outlive this call: after a timeout it
  // still needs a live promise to set.
  auto done = std::make_shared<std::promise<void>>();
  // A future taken from a promise doesn't block in its destructor. One from std::async would, and
  // the timeout path could not return while Close hangs.
  std::future<void> closed = done->get_future();
  std::thread closer([done] {
    Close();
    done->set_value();
  });
  if (closed.wait_for(timeout) != std::future_status::ready) {
    // The host's shutdown hangs; nothing sensible can follow in this
    // process, and joining would hang the test too.
    closer.detach();
    return false;
  }
  closer.join();
  return true;
}

// The calling thread is counted too, so a baseline taken here is at least 1.
int ThreadCount() { return CountEntries("/proc/self/task"); }

namespace {

// The library's sockets, one line each ("udp 0100007F:9C41 -> ..."), as the
// kernel's tables show them.
std::vector<std::string> LibrarySockets(const std::vector<int>& peer_ports) {
  // Socket inodes of this process's descriptors.
  std::set<std::string> inodes;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      char target[128];
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      // Also skips "." and "..", which are not symbolic links and make readlink fail.
      if (n <= 0) continue;
      target[n] = '\0';
      // "socket:[12345]"
      if (std::strncmp(target, "socket:[", 8) == 0) {
        // Drops the 8-character prefix and the closing bracket, so "socket:[12345]" gives "12345",
        // the form used in the tables' inode column.
        inodes.insert(std::string(target + 8, strlen(target + 8) - 1));
      }
    }
    closedir(dir);
  }
  std::vector<std::string> found;
  // These tables list the sockets of the whole network namespace, so the inode set is what narrows
  // them to this process.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6",
                            "/proc/self/net/udp", "/proc/self/net/udp6"}) {
    const bool udp = std::strstr(table, "udp") != nullptr;
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // column names
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      // The inode is the tenth field: the two queue sizes are joined by a colon into one field, as
      // are the timer's two parts.
      std::string slot, local, remote, state, queues, timer, retransmits, uid,
          timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >>
          retransmits >> uid >> timeout >> inode;
      if (inodes.count(inode) == 0) continue;
      // Ports are in hexadecimal after the colon: "0100007F:9C41" gives 40001.
      const int remote_port =
          std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
      bool to_peer = false;
      // Only the remote port is compared. For a fixture listening on 40001, the client's end has
      // 40001 as remote and counts, while the accepted end has it as local and doesn't.
      for (int port : peer_ports) to_peer = to_peer || port == remote_port;
      if (udp || to_peer) {
        found.push_back(std::string(udp ? "udp " : "tcp ") + local + " -> " +
                        remote + " state " + state);
      }
    }
  }
  return found;
}

}  // namespace

int LibrarySocketCount(const std::vector<int>& peer_ports) {
  return static_cast<int>(LibrarySockets(peer_ports).size());
}

// Reads the tables afresh, so the text can differ from a count taken just before. It is empty when
// no socket is left.
std::string DescribeLibrarySockets(const std::vector<int>& peer_ports) {
  std::string text;
  for (const std::string& line : LibrarySockets(peer_ports)) {
    text += line + "\n";
  }
  return text;
}

bool WaitForSessionGone(int threads, const std::vector<int>& peer_ports,
                        milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls, since /proc gives no notice of changes. The state is tested before the deadline, so
  // even a zero timeout gets one check.
  while (ThreadCount() > threads || LibrarySocketCount(peer_ports) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

void SetSessionOptions(int room_service_port, int gateway_port) {
  SetOption("room_service_host", "127.0.0.1");
  SetOption("room_service_port", std::to_string(room_service_port).c_str());
  SetOption("gateway_host", "127.0.0.1");
  SetOption("gateway_port", std::to_string(gateway_port).c_str());
  // Short periods keep the cases quick; the first keepalive, whose ack WaitForSessionReady looks
  // for, is due after 200 ms.
  SetOption("heartbeat_ms", "200");
  SetOption("keepalive_first_ms", "200");
  SetOption("keepalive_period_ms", "300");
  SetOption("meeting_end_delay_ms", "500");
  // A generated silent source and a sink that discards its input let sessions run without sound
  // hardware.
  SetOption("audio_source", "audiotestsrc is-live=true wave=silence");
  SetOption("audio_sink", "fakesink");
  SetOption("log_level", "info");
}

RoomSettings MakeRoomSettings(const std::string& theme, const std::string& key,
                              bool allow_join_in_meeting) {
  RoomSettings settings;
  // Zeroing first matters for the copies below: each leaves the field's last byte untouched, so it
  // stays the terminator. A theme as long as the field loses its last character.
  std::memset(&settings, 0, sizeof(settings));
  std::strncpy(settings.room_theme, theme.c_str(),
               sizeof(settings.room_theme) - 1);
  std::strncpy(settings.room_key, key.c_str(), sizeof(settings.room_key) - 1);
  settings.allow_join_in_meeting = allow_join_in_meeting ? 1 : 0;
  return settings;
}

}  // namespace fault
}  // namespace parley
