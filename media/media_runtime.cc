// Session start-up and tear-down of the media engine.
#include "media/media_runtime.h"

#include "media/webrtc_connection.h"

namespace parley {

void MediaRuntimeStart(const Settings& /*settings*/) {
  // Process-wide gst_init once; then load every plugin of a join and make
  // the DTLS certificate now, on the service thread's start-up, so the
  // join does not pay for them. Nothing here is torn down per session:
  // another session of the process may still use it.
  if (InitializeGStreamer()) PrewarmMedia();
}

// webrtcbin's DTLS elements keep their own state; nothing per session.
void MediaSecurityStart() {}
void MediaSecurityStop() {}
void MediaRuntimeStop() {}

}  // namespace parley
