// The host side of the fault-injection suites: C callbacks that record what
// the library reports into one process-wide log (C callbacks carry no user
// data), hooks that let a case run an export from inside a callback, the
// library's log lines, and probes of the process (threads, descriptors)
// that show whether a session left anything behind. Any thread may call
// these; the log is guarded by one mutex.
#ifndef PARLEY_TESTS_FAULT_FAULT_HOST_H_
#define PARLEY_TESTS_FAULT_FAULT_HOST_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/parley.h"

namespace parley {
namespace fault {

using std::chrono::milliseconds;

struct HostEvent {
  std::string name;  // "conn", "create_room", "enter_room", "kick_event",
                     // "link" (value link * 10 + state, text the reason)
  int value = 0;     // ConnCallback's status, EnterRoomResult.result
  std::string text;  // the uid, room id or theme handed over
};

// Registers every callback slot with the recorder and sends the library's
// log lines to the log below (at info level, so that the service-thread
// notices are seen).
void InstallHost();
void ResetHost();

std::vector<HostEvent> Events();
std::vector<HostEvent> EventsNamed(const std::string& name);
// Waits until `predicate` holds for the recorded events. It runs under the
// log's lock and must not call the functions here.
bool WaitForEvents(std::function<bool(const std::vector<HostEvent>&)> predicate,
                   milliseconds timeout = milliseconds(15000));
// Waits until at least `count` events of `name` (and `value`, when given)
// are recorded.
bool WaitForEvent(const std::string& name, size_t count = 1,
                  milliseconds timeout = milliseconds(15000));
bool WaitForEventValue(const std::string& name, int value,
                       milliseconds timeout = milliseconds(15000));

// Log lines of the library since the last reset; waits for a line that
// contains `text`.
std::vector<std::string> LogLines();
// Writes the log lines to stderr, one "library: ..." line each: what a
// failed case prints to show what the library did.
void PrintLibraryLog();
bool WaitForLog(const std::string& text,
                milliseconds timeout = milliseconds(15000));

// Waits until the session is ready for room requests: the service thread
// has made its Conductor, which dispatches the room service's answers (one
// that arrives before is dropped), and the gateway session is up. The
// first keepalive is acked by the gateway ("Got an ack on session. "), and
// keepalives start only once the session exists; the plugin handle was
// attached by then, its reply having come long before the first tick.
bool WaitForSessionReady(milliseconds timeout = milliseconds(15000));

// Runs `hook` inside the named callback (after it was recorded), on the
// library's thread that called it; an empty hook removes it. Names as in
// HostEvent. The hook runs once per invocation.
void SetHook(const std::string& name, std::function<void()> hook);
// Waits until the hook of `name` has returned `count` times.
bool WaitForHookReturns(const std::string& name, int count,
                        milliseconds timeout = milliseconds(15000));

// Calls Close on a helper thread and waits for it: false when Close has
// not returned within `timeout` (the library hangs the host's shutdown).
bool CloseWithin(milliseconds timeout = milliseconds(10000));

// Threads of this process.
int ThreadCount();
// Sockets of this process that the library would own: TCP connections to
// one of `peer_ports` (the client side; the fixtures in this process hold
// the other side) and every UDP socket (ICE).
int LibrarySocketCount(const std::vector<int>& peer_ports);
// Those sockets, one line each, for failure messages.
std::string DescribeLibrarySockets(const std::vector<int>& peer_ports);
// Waits until the process is back to at most `threads` threads and holds
// no library socket: every thread of the ended session has finished and
// its connections are closed.
bool WaitForSessionGone(int threads, const std::vector<int>& peer_ports,
                        milliseconds timeout = milliseconds(15000));

// Options every case sets before Start: service and gateway ports, fast
// periods, silent media devices.
void SetSessionOptions(int room_service_port, int gateway_port);

// The RoomSettings a host passes to CreateRoom.
RoomSettings MakeRoomSettings(const std::string& theme, const std::string& key,
                              bool allow_join_in_meeting = true);

}  // namespace fault
}  // namespace parley

#endif  // PARLEY_TESTS_FAULT_FAULT_HOST_H_
