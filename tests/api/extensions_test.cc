// The extension exports through the C interface, without a call: statistics
// and a device switch with no session do nothing, device ids are checked
// before they are taken, and the device list comes on a thread of its own.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/parley.h"

namespace parley {
namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::string> g_warnings;  // guarded by g_mutex
std::string g_devices;                // guarded by g_mutex
bool g_listed = false;                // guarded by g_mutex
std::thread::id g_list_thread;        // guarded by g_mutex
int g_stats = 0;                      // guarded by g_mutex

void OnLog(int severity, const char*, int, const char* message) {
  if (severity != 1) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_warnings.push_back(message);
}
void OnDevices(const char* devices) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_devices = devices;
  g_listed = true;
  g_list_thread = std::this_thread::get_id();
  g_changed.notify_all();
}
void OnStats(const char*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_stats;
}

size_t WarningsWith(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = 0;
  for (const std::string& w : g_warnings)
    n += w.find(text) != std::string::npos;
  return n;
}

TEST(Extensions, WithoutASessionNothingIsReportedAndIdsAreChecked) {
  SetLogCallback(OnLog);
  SetStatsCallback(OnStats);
  GetStats(0);
  GetStats(50);
  GetStats(-1);

  struct Case {
    const char* id;
    bool capture;  // SetCaptureDevice, else SetPlaybackDevice
    bool taken;
  };
  const Case kCases[] = {
      {"pulsesrc:mic.monitor", true, true},
      {"", true, true},  // the system default
      {"pulsesink:speakers", true, false},
      {"pulsesink:speakers", false, true},
      {"pulsesrc:mic", false, false},
      {"nonsense", false, false},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.id);
    const size_t before = WarningsWith("is not a");
    if (row.capture) {
      SetCaptureDevice(row.id);
    } else {
      SetPlaybackDevice(row.id);
    }
    EXPECT_EQ(WarningsWith("is not a"), before + (row.taken ? 0 : 1));
  }
  SetCaptureDevice(nullptr);  // null reads as the empty id: the default

  SetDeviceListCallback(OnDevices);
  ListAudioDevices();
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    ASSERT_TRUE(g_changed.wait_for(lock, std::chrono::seconds(10),
                                   [] { return g_listed; }));
    EXPECT_NE(g_list_thread, std::this_thread::get_id());
    Json::Value list;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(
        g_devices.data(), g_devices.data() + g_devices.size(), &list, nullptr));
    EXPECT_TRUE(list.isArray()) << g_devices;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_stats, 0);
  }
  SetDeviceListCallback(nullptr);
  SetStatsCallback(nullptr);
  SetLogCallback(nullptr);
}

}  // namespace
}  // namespace parley
