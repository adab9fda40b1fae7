// Routes the media engine's own messages (GStreamer's debug log and the
// GLib warnings of GStreamer, GLib and libnice) into the library's log
// while a session runs, so that a host with a log callback gets them there
// and nothing reaches its standard error. Called by the service thread
// only: StartEngineLog after gst_init, StopEngineLog at the session's end.
#ifndef PARLEY_MEDIA_ENGINE_LOG_H_
#define PARLEY_MEDIA_ENGINE_LOG_H_

#include "platform/log.h"

namespace parley {

// Installs the routing: GStreamer's default (standard error) log function
// is taken out and the library's put in; GStreamer's threshold follows
// `level` unless the environment sets GST_DEBUG; GLib handlers for the
// engine's log domains. A second call without a StopEngineLog between
// does nothing.
void StartEngineLog(Severity level);
// Puts back what StartEngineLog changed: GStreamer's default log function
// (when it was there before), its threshold and the GLib handlers.
void StopEngineLog();

}  // namespace parley

#endif  // PARLEY_MEDIA_ENGINE_LOG_H_
