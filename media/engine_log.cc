// GStreamer's and GLib's messages into the library's log.
#include "media/engine_log.h"

#include <glib.h>
#include <gst/gst.h>

#include <mutex>
#include <string>
#include <vector>

#include "media/webrtc_connection.h"

namespace parley {
namespace {

// The GLib log domains of the engine: GLib itself, GStreamer's core and
// the libraries and plugins a session loads. Handlers are set per domain,
// never as GLib's default handler or writer function: those are
// process-wide, the writer can be set only once per process, and a host of
// its own may have set them; a per-domain handler takes precedence while it
// is installed and gives the domain back when it is removed.
// nullptr is the domain of code built without G_LOG_DOMAIN, which several
// GStreamer plugins are (the DTLS elements among them); a host's own
// messages without a domain come along while a session runs.
constexpr const char* kGlibDomains[] = {
    nullptr,           "GLib",
    "GLib-GObject",    "GLib-GIO",
    "GStreamer",       "GStreamer-Base",
    "GStreamer-Audio", "GStreamer-RTP",
    "GStreamer-SDP",   "GStreamer-WebRTC",
    "GStreamer-Net",   "GStreamer-Pbutils",
    "libnice",
};

// What StartEngineLog changed, so StopEngineLog can put it back. Guarded by
// g_mutex; the service thread is the only caller, the lock keeps a second
// session's start from overlapping an ending one's stop.
struct EngineLogState {
  bool active = false;
  bool gst_routed = false;
  bool removed_default = false;
  bool threshold_set = false;
  GstDebugLevel previous_threshold = GST_LEVEL_NONE;
  std::vector<std::pair<const char*, guint>> glib_handlers;
};

std::mutex g_mutex;
EngineLogState g_state;  // guarded by g_mutex

// GStreamer's warnings carry much that is routine for a working session
// (resampler taps, sticky events on pads still linking), so the default
// level passes on only its errors, and info its warnings too; GStreamer's
// info and debug levels (hundreds of lines a join) stay off.
GstDebugLevel GstThresholdFor(Severity level) {
  switch (level) {
    case Severity::kInfo:
      return GST_LEVEL_WARNING;
    case Severity::kWarning:
    case Severity::kError:
      return GST_LEVEL_ERROR;
    case Severity::kNone:
      break;
  }
  return GST_LEVEL_NONE;
}

Severity SeverityOfGst(GstDebugLevel level) {
  if (level == GST_LEVEL_ERROR) return Severity::kError;
  if (level == GST_LEVEL_WARNING || level == GST_LEVEL_FIXME) {
    return Severity::kWarning;
  }
  return Severity::kInfo;
}

// Runs on whichever GStreamer thread logs; LogMessage filters by the
// library's threshold before the host's sink sees the line.
void ForwardGstLog(GstDebugCategory* category, GstDebugLevel level,
                   const gchar* file, const gchar* /*function*/, gint line,
                   GObject* object, GstDebugMessage* message,
                   gpointer /*user_data*/) {
  const Severity severity = SeverityOfGst(level);
  if (!LogEnabled(severity)) return;
  const gchar* text = gst_debug_message_get(message);
  std::string out = "GStreamer ";
  out += category != nullptr ? gst_debug_category_get_name(category) : "";
  if (object != nullptr && GST_IS_OBJECT(object) &&
      GST_OBJECT_NAME(object) != nullptr) {
    out += " <";
    out += GST_OBJECT_NAME(object);
    out += ">";
  }
  out += ": ";
  out += text != nullptr ? text : "";
  LogMessage(severity, file, line, out);
}

void ForwardGlibLog(const gchar* domain, GLogLevelFlags flags,
                    const gchar* message, gpointer /*user_data*/) {
  Severity severity;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    severity = Severity::kError;
  } else if (flags & G_LOG_LEVEL_WARNING) {
    severity = Severity::kWarning;
  } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    severity = Severity::kInfo;
  } else {
    return;  // debug is not routed here
  }
  const char* name = domain != nullptr ? domain : "GLib";
  std::string out = name;
  out += ": ";
  out += message != nullptr ? message : "";
  LogMessage(severity, name, 0, out);
}

}  // namespace

void StartEngineLog(Severity level) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_state.active) return;
  g_state.active = true;
  // GLib first: gst_init itself may warn (a plugin that fails to load).
  // Debug messages are left to whatever handled them before (GLib's
  // default shows them only when G_MESSAGES_DEBUG asks for them).
  const auto flags =
      static_cast<GLogLevelFlags>((G_LOG_LEVEL_MASK & ~G_LOG_LEVEL_DEBUG) |
                                  G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
  for (const char* domain : kGlibDomains) {
    g_state.glib_handlers.emplace_back(
        domain, g_log_set_handler(domain, flags, ForwardGlibLog, nullptr));
  }
  if (!InitializeGStreamer()) return;
  // Ours in before the default goes out, so no line is lost between.
  gst_debug_add_log_function(ForwardGstLog, nullptr, nullptr);
  g_state.gst_routed = true;
  g_state.removed_default =
      gst_debug_remove_log_function(gst_debug_log_default) > 0;
  // A developer's GST_DEBUG asks GStreamer for more; it is left to decide.
  if (g_getenv("GST_DEBUG") == nullptr) {
    g_state.previous_threshold = gst_debug_get_default_threshold();
    gst_debug_set_default_threshold(GstThresholdFor(level));
    g_state.threshold_set = true;
  }
}

void StopEngineLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_state.active) return;
  if (g_state.threshold_set) {
    gst_debug_set_default_threshold(g_state.previous_threshold);
  }
  if (g_state.removed_default) {
    gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
  }
  if (g_state.gst_routed) gst_debug_remove_log_function(ForwardGstLog);
  for (const auto& handler : g_state.glib_handlers) {
    g_log_remove_handler(handler.first, handler.second);
  }
  g_state = EngineLogState();
}

}  // namespace parley
