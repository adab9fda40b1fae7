// What must hold on this machine before a call can be made: the GStreamer
// elements of a call exist and ICE has an address to gather on. Any thread
// (GStreamer's registry and the interface list are safe to read anywhere).
#ifndef PARLEY_MEDIA_MEDIA_PREFLIGHT_H_
#define PARLEY_MEDIA_MEDIA_PREFLIGHT_H_

#include <string>

namespace parley {

// Empty when a call can be set up with `ice_addresses` (the option's
// text); otherwise the cause and its fix, for the log text the host gets.
std::string MediaSetupProblem(const std::string& ice_addresses);

}  // namespace parley

#endif  // PARLEY_MEDIA_MEDIA_PREFLIGHT_H_
