// Media runtime of a session: what the media engine needs brought up on the
// service thread before the room link starts, and torn down after the
// Conductor is gone. Called by the service thread only, in the order
// MediaRuntimeStart, MediaSecurityStart, ..., MediaSecurityStop,
// MediaRuntimeStop.
#ifndef PARLEY_MEDIA_MEDIA_RUNTIME_H_
#define PARLEY_MEDIA_MEDIA_RUNTIME_H_

#include "platform/settings.h"

namespace parley {

// Engine start-up for one session (process-wide initialisation done once,
// elements loaded ahead of the join). Failures are logged; signalling goes
// on without media.
void MediaRuntimeStart(const Settings& settings);
// Certificates and secure-transport state for the session.
void MediaSecurityStart();
void MediaSecurityStop();
void MediaRuntimeStop();

}  // namespace parley

#endif  // PARLEY_MEDIA_MEDIA_RUNTIME_H_
