// A test host for the library's C interface: C callbacks that record every
// invocation (name, the bytes of the buffer they were handed, the thread)
// into one process-wide log, and waits on that log. C callbacks carry no
// user data, so the log is global; Reset() clears it between cases.
#ifndef PARLEY_TESTS_API_HOST_RECORDER_H_
#define PARLEY_TESTS_API_HOST_RECORDER_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "api/parley.h"
#include "tests/api/refusing_port.h"

namespace parley {
namespace testing {

struct HostEvent {
  std::string name;   // callback type name, e.g. "KickEventCallback"
  int status = 0;     // ConnCallback's argument; RequestRefusedCallback's
                      // request
  int reason = 0;     // RequestRefusedCallback's reason
  std::string bytes;  // the whole buffer handed over (uid 32, theme 64,
                      // room id 10, EnterRoomResult 624); empty otherwise
  std::thread::id thread;

  // The buffer up to its first NUL.
  std::string text() const { return std::string(bytes.c_str()); }
};

// Sets every callback slot to a recorder, or every slot to null.
void RegisterAllCallbacks();
void ClearAllCallbacks();

// The recorder functions, for tests that set single slots.
void RecordLeaveEvent(const char* uid);

void ResetEvents();
std::vector<HostEvent> Events();
std::vector<HostEvent> EventsNamed(const std::string& name);
// Waits until at least `count` events of `name` were recorded.
bool WaitForEvents(
    const std::string& name, size_t count = 1,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A byte string of `size` bytes: `text` followed by zeros.
std::string Padded(const std::string& text, size_t size);

}  // namespace testing
}  // namespace parley

#endif  // PARLEY_TESTS_API_HOST_RECORDER_H_
