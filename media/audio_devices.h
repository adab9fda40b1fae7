// Audio devices as GStreamer's device monitor sees them: a listing with ids
// and names, the bin description that opens a device by its id, and
// reports of devices added or removed.
//
// One monitor serves the whole process, made on first use and kept: every
// monitor through GStreamer's PulseAudio provider leaves a PulseAudio
// context behind when it goes, so one per listing or per session would
// grow the host without bound. Its reports arrive on the provider's
// thread. Every function may be called on any thread.
#ifndef PARLEY_MEDIA_AUDIO_DEVICES_H_
#define PARLEY_MEDIA_AUDIO_DEVICES_H_

#include <functional>
#include <string>
#include <vector>

namespace parley {

struct AudioDevice {
  // "<element>:<device>", e.g. "pulsesrc:alsa_input.usb-mic" or
  // "pulsesink:alsa_output.pci-speakers": the element that opens it and
  // the value of its "device" property.
  std::string id;
  std::string name;  // the device's display name
  std::string kind;  // "capture" or "playback"
};

// The capture and playback devices present now. Empty when GStreamer or
// the monitor cannot start.
std::vector<AudioDevice> ListAudioDevices();

// Compact JSON: one object {"id","kind","name"}, or an array of them.
std::string AudioDeviceJson(const AudioDevice& device);
std::string AudioDevicesJson(const std::vector<AudioDevice>& devices);

// The bin description that opens the device `id` of `kind` ("capture" or
// "playback"); empty or "default" gives the system's default device, which
// follows the system when its default changes. Empty when the id is
// malformed or names an element of the other direction.
std::string DeviceBinDescription(const std::string& id,
                                 const std::string& kind);

// Called for every device added (added true) or removed while the monitor
// runs, on the provider's thread. Replaces the previous observer; null
// removes it. Starts the monitor if needed.
void SetAudioDeviceObserver(
    std::function<void(const AudioDevice& device, bool added)> observer);

}  // namespace parley

#endif  // PARLEY_MEDIA_AUDIO_DEVICES_H_
