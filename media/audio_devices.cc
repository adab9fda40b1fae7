/*
 * Turns GStreamer audio devices into AudioDevice records and their ids back into bin descriptions.
 * Listing and watching share one lazily started monitor, and both pass each GstDevice through
 * Describe, which builds the id that DeviceBinDescription later splits at its first colon. Reports
 * go from the monitor's bus through OnMonitorMessage to the current observer. Of the two mutexes,
 * g_mutex may be taken while g_monitor_mutex is held, never the other way round.
 */
#include "media/audio_devices.h"

#include <gst/gst.h>
#include <json/json.h>

#include <memory>
#include <mutex>

#include "media/webrtc_connection.h"
#include "platform/log.h"

namespace parley {
namespace {

constexpr char kDefaultCapture[] = "autoaudiosrc";
constexpr char kDefaultPlayback[] = "autoaudiosink";

// Guarded by g_monitor_mutex: the process's monitor (never released, see
// the header). Held while the monitor starts, which may report devices on
// the provider's thread; those reports take only g_mutex.
std::mutex g_monitor_mutex;
GstDeviceMonitor* g_monitor = nullptr;
// Guarded by g_mutex: the observer of the monitor's reports.
std::mutex g_mutex;
// Shared, so a report already running keeps its function alive when SetAudioDeviceObserver swaps
// it; the old observer can therefore still be running, or be called once more, after the swap.
std::shared_ptr<std::function<void(const AudioDevice&, bool)>> g_observer;

// The device as we name it; false for a device that is neither a capture
// nor a playback device, or whose element has no "device" property.
bool Describe(GstDevice* device, AudioDevice* out) {
  gchar* klass = gst_device_get_device_class(device);
  const std::string device_class = klass != nullptr ? klass : "";
  g_free(klass);
  if (device_class.find("Audio/Source") != std::string::npos) {
    out->kind = "capture";
  } else if (device_class.find("Audio/Sink") != std::string::npos) {
    out->kind = "playback";
  } else {
    return false;
  }
  // The element is made only to read its factory name and "device" property, which together form
  // the id; it is never put in a pipeline.
  GstElement* element = gst_device_create_element(device, nullptr);
  if (element == nullptr) return false;
  bool ok = false;
  // Checked first because g_object_get on an unknown property logs a GLib warning and leaves
  // `name` null.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "device")) {
    gchar* name = nullptr;
    g_object_get(element, "device", &name, nullptr);
    GstElementFactory* factory = gst_element_get_factory(element);
    if (name != nullptr && factory != nullptr) {
      out->id = std::string(GST_OBJECT_NAME(factory)) + ":" + name;
      ok = true;
    }
    g_free(name);
  }
  // A new element has a floating reference; sinking makes it an owned one, which the unref then
  // drops.
  gst_object_unref(gst_object_ref_sink(element));
  gchar* display = gst_device_get_display_name(device);
  out->name = display != nullptr ? display : "";
  g_free(display);
  // On false `out` may already be partly filled, so callers must discard it.
  return ok;
}

// A sync handler runs on the thread that posts the message, so no main loop is needed. Returning
// GST_BUS_DROP keeps messages from piling up on a bus nobody reads, and leaves the unref to this
// handler.
GstBusSyncReply OnMonitorMessage(GstBus*, GstMessage* message, gpointer) {
  const GstMessageType type = GST_MESSAGE_TYPE(message);
  if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED) {
    GstDevice* device = nullptr;
    if (type == GST_MESSAGE_DEVICE_ADDED) {
      gst_message_parse_device_added(message, &device);
    } else {
      gst_message_parse_device_removed(message, &device);
    }
    AudioDevice described;
    const bool known = device != nullptr && Describe(device, &described);
    if (device != nullptr) gst_object_unref(device);
    std::shared_ptr<std::function<void(const AudioDevice&, bool)>> observer;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      observer = g_observer;
    }
    // Called without the lock: the observer reaches host code.
    if (known && observer && *observer) {
      (*observer)(described, type == GST_MESSAGE_DEVICE_ADDED);
    }
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// The process's monitor, started on first use; null when it cannot run.
GstDeviceMonitor* Monitor() {
  // Held through the start, so concurrent first callers wait and then get the same monitor. The
  // returned pointer is borrowed: the global keeps the reference.
  std::lock_guard<std::mutex> lock(g_monitor_mutex);
  if (g_monitor != nullptr) return g_monitor;
  if (!InitializeGStreamer()) return nullptr;
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
  gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
  GstBus* bus = gst_device_monitor_get_bus(monitor);
  // Set before the start, so that devices reported while the monitor starts reach the handler too.
  gst_bus_set_sync_handler(bus, &OnMonitorMessage, nullptr, nullptr);
  gst_object_unref(bus);
  // g_monitor stays null on failure, so the next call tries again.
  if (!gst_device_monitor_start(monitor)) {
    PARLEY_LOG(kWarning) << "The audio device monitor does not start";
    gst_object_unref(monitor);
    return nullptr;
  }
  g_monitor = monitor;
  return g_monitor;
}

Json::Value DeviceValue(const AudioDevice& device) {
  Json::Value value(Json::objectValue);
  value["id"] = device.id;
  value["name"] = device.name;
  value["kind"] = device.kind;
  return value;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

// `text` as a double-quoted value of a bin description.
std::string Quoted(const std::string& text) {
  // Without the escapes a quote in a device name would end the value early and the rest would be
  // parsed as pipeline syntax: a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::vector<AudioDevice> ListAudioDevices() {
  std::vector<AudioDevice> out;
  GstDeviceMonitor* monitor = Monitor();
  if (monitor == nullptr) return out;
  GList* devices = gst_device_monitor_get_devices(monitor);
  for (GList* d = devices; d != nullptr; d = d->next) {
    AudioDevice device;
    if (Describe(GST_DEVICE(d->data), &device)) out.push_back(device);
  }
  // The caller owns both the list and a reference to each device in it.
  g_list_free_full(devices, gst_object_unref);
  return out;
}

std::string AudioDeviceJson(const AudioDevice& device) {
  return Compact(DeviceValue(device));
}

std::string AudioDevicesJson(const std::vector<AudioDevice>& devices) {
  Json::Value list(Json::arrayValue);
  for (const AudioDevice& device : devices) list.append(DeviceValue(device));
  return Compact(list);
}

std::string DeviceBinDescription(const std::string& id,
                                 const std::string& kind) {
  const bool capture = kind == "capture";
  if (id.empty() || id == "default") {
    return capture ? kDefaultCapture : kDefaultPlayback;
  }
  // The first colon splits, so device values may hold colons themselves: "alsasrc:hw:0" for
  // capture gives alsasrc device="hw:0". An empty half, as in ":hw" or "alsasrc:", is refused.
  const size_t colon = id.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == id.size()) {
    return std::string();
  }
  const std::string element = id.substr(0, colon);
  // The element name goes into the description unquoted, so only characters that cannot act as
  // syntax there pass.
  for (char c : element) {
    if (!g_ascii_isalnum(c) && c != '_' && c != '-') return std::string();
  }
  // pulsesrc / pulsesink, alsasrc / alsasink, ...: the direction shows in
  // the element's name.
  const std::string suffix = capture ? "src" : "sink";
  // The size test keeps the subtraction below from wrapping and refuses a bare "src" or "sink".
  if (element.size() <= suffix.size() ||
      element.compare(element.size() - suffix.size(), suffix.size(), suffix) !=
          0) {
    return std::string();
  }
  return element + " device=" + Quoted(id.substr(colon + 1));
}

void SetAudioDeviceObserver(
    std::function<void(const AudioDevice& device, bool added)> observer) {
  // Read before std::move empties `observer`.
  const bool watch = static_cast<bool>(observer);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_observer =
        watch ? std::make_shared<std::function<void(const AudioDevice&, bool)>>(
                    std::move(observer))
              : nullptr;
  }
  // Called after g_mutex is released, since starting may bring reports that take it, and after the
  // observer is stored, so it gets them. Removing an observer leaves the monitor running.
  if (watch) Monitor();
}

}  // namespace parley
