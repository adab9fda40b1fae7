// MediaEngine: what a session asks of the media engine, behind one seam, so
// that a session can run on the GStreamer engine (WebRtcMediaEngine) or on
// a stand-in that makes no calls (the session suites under the thread
// sanitizer). The runtime steps run on the service thread in the order
// StartRuntime, StartSecurity, ..., StopSecurity, StopRuntime; the others
// say which threads enter them.
#ifndef PARLEY_MEDIA_MEDIA_ENGINE_H_
#define PARLEY_MEDIA_MEDIA_ENGINE_H_

#include <memory>
#include <string>
#include <vector>

#include "media/webrtc_connection.h"
#include "platform/settings.h"

namespace parley {

class MediaEngine {
 public:
  virtual ~MediaEngine() = default;

  // Session start-up and tear-down (service thread).
  virtual void StartRuntime(const Settings& settings) = 0;
  virtual void StartSecurity() = 0;
  virtual void StopSecurity() = 0;
  virtual void StopRuntime() = 0;

  // Empty when a call can be set up with `ice_addresses`; otherwise the
  // cause and its fix. Any thread.
  virtual std::string SetupProblem(const std::string& ice_addresses) = 0;

  // The factory of the session's peer connections; null (with an error
  // logged) when this engine cannot make calls. Service thread.
  virtual std::shared_ptr<PeerConnectionFactory> CreateFactory(
      const MediaOptions& options, ServiceTaskPoster poster) = 0;

  // Switches the local audio of the live connection (its `senders`, none
  // without a call) on or off. Any thread.
  virtual void SwitchLocalAudio(const std::vector<RtpSender>& senders,
                                bool enabled) = 0;
};

// The engine on GStreamer webrtcbin. Holds no state of its own; lives as
// long as the process.
MediaEngine& WebRtcMediaEngine();

}  // namespace parley

#endif  // PARLEY_MEDIA_MEDIA_ENGINE_H_
