// The room's participant list as the host's entry record carries it: the
// room service's list written as compact JSON with its final line feed,
// shortened by whole elements when it does not fit the record's field, so
// the field always holds valid JSON. Pure functions; any thread.
#ifndef PARLEY_CONDUCTOR_ROSTER_H_
#define PARLEY_CONDUCTOR_ROSTER_H_

#include <json/json.h>

#include <cstddef>
#include <string>

namespace parley {

// `participants` as compact JSON followed by one line feed, in at most
// `field_size` - 1 bytes (room for the NUL). An array that does not fit
// keeps as many of its first elements as fit; any other value that does
// not fit, and an array whose brackets alone do not fit, gives "null\n"
// (or nothing when even that does not fit).
std::string FitParticipants(const Json::Value& participants, size_t field_size);

}  // namespace parley

#endif  // PARLEY_CONDUCTOR_ROSTER_H_
