// The exported C functions. Every export runs its body through Guarded, so
// no C++ exception crosses the C boundary: it is logged at error level and
// the call returns. Exports may be called on any host thread.
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "api/parley.h"
#include "media/audio_devices.h"
#include "media/service_messages.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "room/host_callbacks.h"
#include "runtime/service_context.h"

namespace parley {
namespace {

template <typename Body>
void Guarded(const char* name, Body&& body) noexcept {
  try {
    body();
    return;
  } catch (const std::exception& e) {
    try {
      PARLEY_LOG(kError) << name << " failed inside the library (" << e.what()
                         << "); the call did nothing. Please report this "
                            "with the log";
    } catch (...) {
    }
  } catch (...) {
    try {
      PARLEY_LOG(kError) << name
                         << " failed inside the library (unknown exception); "
                            "the call did nothing. Please report this with "
                            "the log";
    } catch (...) {
    }
  }
}

ServiceContext& Context() { return TheServiceContext(); }

// A text argument of the host; null reads as the empty text.
std::string Text(const char* text) {
  return text == nullptr ? std::string() : std::string(text);
}

// A text field of a record, read up to its first NUL but never past the
// field, so a field the host filled to the brim is not overrun.
template <size_t N>
std::string Field(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// An entry or creation that the room link refused to send (a text that
// would not fit the host's records), or could not send (the link is
// down), is reported like the room service's refusals, on a library
// thread: posted to the service thread, never called back inside the
// export. Without a running session nobody is told; the link has logged
// why.
void ReportIfRefused(int request_result) {
  if (request_result == 0) return;
  const int32_t code = request_result == RoomHandle::kRequestRefused
                           ? PARLEY_INVALID_REQUEST
                           : PARLEY_NOT_CONNECTED;
  PostServiceMessage<ROOM_REQUEST_REFUSED>(&Context().main_wnd,
                                           std::make_unique<int32_t>(code));
}

}  // namespace
}  // namespace parley

using parley::Context;
using parley::Guarded;
using parley::Text;

extern "C" {

PARLEY_EXPORT void Start(void* /*reserved*/) {
  Guarded("Start", [] { parley::StartSession(Context()); });
}

PARLEY_EXPORT void Close(void) {
  Guarded("Close", [] { parley::CloseSessionAndWait(Context()); });
}

// The setters, one per slot of the callback table.
#define PARLEY_DEFINE_SETTER(slot, Type, member, Setter)                   \
  PARLEY_EXPORT void Setter(Type cb) {                                     \
    Guarded(#Setter,                                                       \
            [cb] { Context().room_handle.callbacks().member.store(cb); }); \
  }
PARLEY_HOST_CALLBACKS(PARLEY_DEFINE_SETTER)
PARLEY_EXTENSION_CALLBACKS(PARLEY_DEFINE_SETTER)
#undef PARLEY_DEFINE_SETTER

PARLEY_EXPORT void CreateRoom(const char* uid, int muted,
                              const RoomSettings* settings) {
  Guarded("CreateRoom", [&] {
    if (settings == nullptr) {
      PARLEY_LOG(kWarning) << "CreateRoom ignored: the RoomSettings pointer is "
                              "NULL; pass a filled RoomSettings record";
      return;
    }
    parley::ReportIfRefused(Context().room_handle.CreateRoom(
        Text(uid), parley::Field(settings->room_theme),
        parley::Field(settings->room_key), muted != 0,
        settings->allow_join_in_meeting != 0));
  });
}

PARLEY_EXPORT void EnterRoom(const char* uid, const char* room_id,
                             const char* room_key, bool muted) {
  Guarded("EnterRoom", [&] {
    parley::ReportIfRefused(Context().room_handle.EnterRoom(
        Text(uid), Text(room_id), Text(room_key), muted));
  });
}

PARLEY_EXPORT void LeaveRoom(void) {
  Guarded("LeaveRoom", [] { Context().main_wnd.Post(parley::MSG_LEAVE_ROOM); });
}

PARLEY_EXPORT void DestroyRoom(void) {
  Guarded("DestroyRoom",
          [] { Context().main_wnd.Post(parley::MSG_DESTROY_ROOM); });
}

PARLEY_EXPORT void KickOne(const char* uid) {
  Guarded("KickOne", [&] {
    // The uid travels with the message, so racing calls each kick whom
    // they named.
    Context().main_wnd.SetTextArgAndPost(2, Text(uid), parley::MSG_KICK_ONE);
  });
}

PARLEY_EXPORT void MuteOne(const char* uid) {
  Guarded("MuteOne", [&] { Context().room_handle.MuteOne(Text(uid)); });
}

PARLEY_EXPORT void UnMuteOne(const char* uid) {
  Guarded("UnMuteOne", [&] { Context().room_handle.UnMuteOne(Text(uid)); });
}

PARLEY_EXPORT void MuteAll(void) {
  Guarded("MuteAll", [] { Context().room_handle.MuteAll(); });
}

PARLEY_EXPORT void UnMuteAll(void) {
  Guarded("UnMuteAll", [] { Context().room_handle.UnMuteAll(); });
}

PARLEY_EXPORT void ChangeAdmin(const char* uid) {
  Guarded("ChangeAdmin", [&] { Context().room_handle.ChangeAdmin(Text(uid)); });
}

PARLEY_EXPORT void ChangeRoomSettings(const RoomSettings* settings) {
  Guarded("ChangeRoomSettings", [&] {
    if (settings == nullptr) {
      PARLEY_LOG(kWarning) << "ChangeRoomSettings ignored: the RoomSettings "
                              "pointer is NULL; pass a filled RoomSettings "
                              "record";
      return;
    }
    Context().room_handle.ChangeRoomSettings(
        parley::Field(settings->room_theme), parley::Field(settings->room_key),
        settings->allow_join_in_meeting != 0);
  });
}

PARLEY_EXPORT void StartMeeting(void) {
  Guarded("StartMeeting", [] { Context().room_handle.StartMeeting(); });
}

PARLEY_EXPORT void PauseMeeting(void) {
  Guarded("PauseMeeting", [] { Context().room_handle.PauseMeeting(); });
}

PARLEY_EXPORT void ContinueMeeting(void) {
  Guarded("ContinueMeeting", [] { Context().room_handle.ContinueMeeting(); });
}

PARLEY_EXPORT void EndMeeting(void) {
  Guarded("EndMeeting", [] { Context().room_handle.EndMeeting(); });
}

PARLEY_EXPORT void Speak(void) {
  Guarded("Speak", [] {
    // The reference keeps the Conductor alive for the call even if the
    // session ends meanwhile.
    parley::scoped_refptr<parley::Conductor> conductor =
        parley::LiveConductor(Context());
    // A member the administrator muted keeps its microphone off; the
    // request still goes out, and the room service's refusal tells the
    // host.
    if (conductor && !conductor->MutedByAdmin()) conductor->EnableLocalAudio();
    Context().room_handle.Speak();
  });
}

PARLEY_EXPORT void Silence(void) {
  Guarded("Silence", [] {
    parley::scoped_refptr<parley::Conductor> conductor =
        parley::LiveConductor(Context());
    if (conductor) conductor->DisableLocalAudio();
    Context().room_handle.Silence();
  });
}

PARLEY_EXPORT void GetStats(int interval_ms) {
  Guarded("GetStats", [interval_ms] {
    parley::scoped_refptr<parley::Conductor> conductor =
        parley::LiveConductor(Context());
    if (conductor) conductor->RequestStats(interval_ms);
  });
}

PARLEY_EXPORT void SetDeviceListCallback(DeviceListCallback cb) {
  Guarded("SetDeviceListCallback",
          [cb] { Context().room_handle.callbacks().device_list.store(cb); });
}

PARLEY_EXPORT void SetDeviceChangeCallback(DeviceChangeCallback cb) {
  Guarded("SetDeviceChangeCallback", [cb] {
    parley::HostCallbacks* table = &Context().room_handle.callbacks();
    table->device_change.store(cb);
    if (cb == nullptr) return;
    // The slot is read at each report, so a later setter call (or null)
    // takes effect without a new observer.
    parley::SetAudioDeviceObserver(
        [table](const parley::AudioDevice& device, bool added) {
          const std::string json = parley::AudioDeviceJson(device);
          table->Call(table->device_change, json.c_str(), added ? 1 : 0);
        });
  });
}

PARLEY_EXPORT void ListAudioDevices(void) {
  Guarded("ListAudioDevices", [] {
    parley::HostCallbacks* table = &Context().room_handle.callbacks();
    // A thread of its own: callbacks never run on the thread of the export,
    // and asking the device monitor may take a moment.
    std::thread([table] {
      try {
        const std::string devices =
            parley::AudioDevicesJson(parley::ListAudioDevices());
        table->Call(table->device_list, devices.c_str());
      } catch (const std::exception& e) {
        PARLEY_LOG(kError) << "ListAudioDevices: " << e.what();
      }
    }).detach();
  });
}

PARLEY_EXPORT void SetCaptureDevice(const char* id) {
  Guarded("SetCaptureDevice", [&] {
    const std::string device = Text(id);
    const std::string description =
        parley::DeviceBinDescription(device, "capture");
    if (description.empty()) {
      PARLEY_LOG(kWarning) << "SetCaptureDevice: \"" << device
                           << "\" is not a capture device id";
      return;
    }
    parley::SetOption("capture_device", device);
    parley::scoped_refptr<parley::Conductor> conductor =
        parley::LiveConductor(Context());
    if (conductor) conductor->SwitchCaptureSource(description);
  });
}

PARLEY_EXPORT void SetPlaybackDevice(const char* id) {
  Guarded("SetPlaybackDevice", [&] {
    const std::string device = Text(id);
    const std::string description =
        parley::DeviceBinDescription(device, "playback");
    if (description.empty()) {
      PARLEY_LOG(kWarning) << "SetPlaybackDevice: \"" << device
                           << "\" is not a playback device id";
      return;
    }
    parley::SetOption("playback_device", device);
    parley::scoped_refptr<parley::Conductor> conductor =
        parley::LiveConductor(Context());
    if (conductor) conductor->SwitchPlaybackSink(description);
  });
}

PARLEY_EXPORT void SetOption(const char* name, const char* value) {
  Guarded("SetOption", [&] {
    if (name == nullptr || value == nullptr) {
      PARLEY_LOG(kWarning) << "SetOption ignored: name and value must both "
                              "be texts, not NULL";
      return;
    }
    parley::SetOption(name, value);
  });
}

PARLEY_EXPORT void SetLogCallback(LogCallback cb) {
  Guarded("SetLogCallback", [cb] { parley::SetLogSink(cb); });
}

PARLEY_EXPORT void SetLinkStateCallback(LinkStateCallback cb) {
  Guarded("SetLinkStateCallback",
          [cb] { Context().room_handle.callbacks().link_state.store(cb); });
}

}  // extern "C"
