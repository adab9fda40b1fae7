#include "platform/random_text.h"

#include <random>

namespace parley {
namespace {

// One generator per thread, seeded once: a generator seeded from the clock
// on every call gives equal ids to calls within one clock tick.
std::mt19937& Generator() {
  thread_local std::mt19937 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937(seed);
  }();
  return generator;
}

}  // namespace

std::string RandomText(const std::string& alphabet, size_t length) {
  std::uniform_int_distribution<size_t> index(0, alphabet.size() - 1);
  std::mt19937& generator = Generator();
  std::string text(length, '\0');
  for (char& c : text) c = alphabet[index(generator)];
  return text;
}

}  // namespace parley
