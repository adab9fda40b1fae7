/*
 * Checks, before a call is tried, that GStreamer initialises, that the elements a call needs are
 * registered and that there is a local address for ICE. The first failure ends the check and
 * becomes the returned text, so a host with several problems learns of them one at a time.
 */
#include "media/media_preflight.h"

#include <gst/gst.h>

#include "media/webrtc_connection.h"

namespace parley {
namespace {

// The elements a call cannot do without, with the Debian 12 package that
// has each.
struct RequiredElement {
  const char* element;
  const char* package;
};
// Table order decides which missing element is reported first.
constexpr RequiredElement kCallElements[] = {
    {"webrtcbin", "gstreamer1.0-plugins-bad"},
    {"dtlssrtpenc", "gstreamer1.0-plugins-bad"},
    {"dtlssrtpdec", "gstreamer1.0-plugins-bad"},
    {"srtpenc", "gstreamer1.0-plugins-bad"},
    {"srtpdec", "gstreamer1.0-plugins-bad"},
    {"nicesrc", "gstreamer1.0-nice"},
    {"nicesink", "gstreamer1.0-nice"},
    {"opusenc", "gstreamer1.0-plugins-base"},
    {"opusdec", "gstreamer1.0-plugins-base"},
    {"audioconvert", "gstreamer1.0-plugins-base"},
    {"audioresample", "gstreamer1.0-plugins-base"},
    {"volume", "gstreamer1.0-plugins-base"},
    {"rtpopuspay", "gstreamer1.0-plugins-good"},
    {"rtpopusdepay", "gstreamer1.0-plugins-good"},
    {"rtpbin", "gstreamer1.0-plugins-good"},
};

// Looks only in the registry and creates no element; the find returns a reference that must be
// released.
bool ElementExists(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (factory == nullptr) return false;
  gst_object_unref(factory);
  return true;
}

}  // namespace

std::string MediaSetupProblem(const std::string& ice_addresses) {
  // Must come first: the registry lookups below need an initialised GStreamer.
  if (!InitializeGStreamer()) return "GStreamer cannot be initialised";
  for (const RequiredElement& required : kCallElements) {
    if (!ElementExists(required.element)) {
      return std::string("GStreamer element ") + required.element +
             " missing: install the Debian package " + required.package;
    }
  }
  if (IceLocalAddresses(ice_addresses).empty()) {
    return ice_addresses.empty()
               ? "no non-loopback IPv4 address: set ice_addresses"
               : "no usable address in ice_addresses";
  }
  return std::string();
}

}  // namespace parley
