// Which texts may be handed to the host or named in a request: the sizes of
// the host's buffers and record fields, and the check that a text fits one
// whole. A text that does not fit is never cut (a uid cut at its 31st byte,
// or at a NUL inside it, would name somebody else). Used by the room link
// (requests) and the Conductor (texts from the room service and the
// gateway). No state; any thread.
#ifndef PARLEY_ROOM_HOST_TEXT_H_
#define PARLEY_ROOM_HOST_TEXT_H_

#include <cstddef>
#include <string>

namespace parley {

// Buffer and field sizes of the C interface, each with its final NUL.
constexpr size_t kUidBuffer = 32;
constexpr size_t kRoomIdBuffer = 10;
constexpr size_t kRoomKeyField = 16;
constexpr size_t kRoomThemeBuffer = 64;

// A byte below 0x20 (NUL included) or 0x7f.
inline bool IsControlByte(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f;
}

// True when `text` fits a buffer of `buffer_size` bytes whole, with room
// for its NUL, and holds no control byte. Bytes of 0x80 and above are
// allowed: texts are byte strings without a character set.
inline bool FitsHostBuffer(const std::string& text, size_t buffer_size) {
  if (text.size() >= buffer_size) return false;
  for (char c : text) {
    if (IsControlByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace parley

#endif  // PARLEY_ROOM_HOST_TEXT_H_
