// The GStreamer engine behind the MediaEngine seam.
#include "media/media_engine.h"

#include "media/media_preflight.h"
#include "media/media_runtime.h"

namespace parley {

namespace {

// Passes the runtime, security and setup steps straight to the media functions, without checking
// their order; the caller must keep the sequence MediaEngine sets out.
class GStreamerEngine final : public MediaEngine {
 public:
  void StartRuntime(const Settings& settings) override {
    MediaRuntimeStart(settings);
  }
  void StartSecurity() override { MediaSecurityStart(); }
  void StopSecurity() override { MediaSecurityStop(); }
  void StopRuntime() override { MediaRuntimeStop(); }
  std::string SetupProblem(const std::string& ice_addresses) override {
    return MediaSetupProblem(ice_addresses);
  }
  std::shared_ptr<PeerConnectionFactory> CreateFactory(
      const MediaOptions& options, ServiceTaskPoster poster) override {
    return PeerConnectionFactory::Create(options, std::move(poster));
  }
  void SwitchLocalAudio(const std::vector<RtpSender>& senders,
                        bool enabled) override {
    // Senders of other media, or with no track yet, are skipped, and an empty list does nothing.
    // The track stays attached: only its enabled flag changes.
    for (const RtpSender& sender : senders) {
      if (sender.media_type == "audio" && sender.track) {
        sender.track->set_enabled(enabled);
      }
    }
  }
};

}  // namespace

MediaEngine& WebRtcMediaEngine() {
  // Never destroyed: a session thread may still use it while the process
  // exits.
  static GStreamerEngine* const engine = new GStreamerEngine;
  // C++ initialises a function's static once even when threads race to the first call, so they all
  // get the same engine.
  return *engine;
}

}  // namespace parley
