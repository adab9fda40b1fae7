// Random texts for ids (room ids, gateway transaction ids). No state
// shared between threads: each thread draws from a generator of its own.
#ifndef PARLEY_PLATFORM_RANDOM_TEXT_H_
#define PARLEY_PLATFORM_RANDOM_TEXT_H_

#include <cstddef>
#include <string>

namespace parley {

// `length` characters drawn uniformly from `alphabet` (not empty). The
// generator is per thread and seeded once from std::random_device, so calls
// in quick succession never repeat each other. Any thread.
std::string RandomText(const std::string& alphabet, size_t length);

}  // namespace parley

#endif  // PARLEY_PLATFORM_RANDOM_TEXT_H_
