// FuzzInput: takes typed values off the front of a fuzzer's input, so that
// one byte string drives both the shape of a run (how reads are cut, which
// connection acts) and its payload. Plain C++ so that the corpus replay
// builds with any compiler. One input belongs to one thread.
#ifndef PARLEY_TESTS_FUZZ_FUZZ_INPUT_H_
#define PARLEY_TESTS_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace parley {
namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }
  size_t remaining() const { return size_; }

  // The next byte, or 0 once the input is used up.
  uint8_t Byte() {
    if (size_ == 0) return 0;
    const uint8_t b = *data_;
    ++data_;
    --size_;
    return b;
  }

  // Up to `n` bytes (fewer at the end of the input).
  std::string Bytes(size_t n) {
    if (n > size_) n = size_;
    std::string out(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    size_ -= n;
    return out;
  }

  // The bytes up to the next `delimiter` (which is consumed) or to the end.
  std::string Until(char delimiter) {
    size_t n = 0;
    while (n < size_ && data_[n] != static_cast<uint8_t>(delimiter)) ++n;
    std::string out = Bytes(n);
    if (size_ > 0) Byte();
    return out;
  }

  std::string Rest() { return Bytes(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace fuzz
}  // namespace parley

#endif  // PARLEY_TESTS_FUZZ_FUZZ_INPUT_H_
