// Session start-up and tear-down of the media engine.
#include "media/media_runtime.h"

#include "media/engine_log.h"
#include "media/webrtc_connection.h"

namespace parley {

void MediaRuntimeStart(const Settings& settings) {
  // The engine's messages go to the library's log for as long as the
  // session runs, from gst_init on.
  StartEngineLog(settings.log_level);
  // Process-wide gst_init once; then load every plugin of a join and make
  // the DTLS certificate now, on the service thread's start-up, so the
  // join does not pay for them. Nothing here is torn down per session:
  // another session of the process may still use it.
  if (InitializeGStreamer()) PrewarmMedia();
}

// webrtcbin's DTLS elements keep their own state; nothing per session.
void MediaSecurityStart() {}
void MediaSecurityStop() {}
void MediaRuntimeStop() { StopEngineLog(); }

}  // namespace parley
