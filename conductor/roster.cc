/*
 * Serialises the whole list first and rebuilds it element by element only when that text is too
 * long.
 */
#include "conductor/roster.h"

#include "room/room_frame.h"

namespace parley {

std::string FitParticipants(const Json::Value& participants,
                            size_t field_size) {
  // Checked first, since 0 - 1 would wrap to a huge unsigned room.
  if (field_size == 0) return std::string();
  const size_t room = field_size - 1;
  std::string whole = JsonToText(participants);
  if (whole.size() <= room) return whole;
  const std::string fallback = "null\n";
  if (!participants.isArray()) {
    return fallback.size() <= room ? fallback : std::string();
  }
  // "[" + elements joined by "," + "]\n": add elements while they fit.
  std::string text = "[";
  for (const Json::Value& element : participants) {
    std::string item = JsonToText(element);
    item.pop_back();  // the line feed
    const size_t comma = text.size() > 1 ? 1 : 0;
    // The 2 is the closing "]\n". With room 10 and 3-byte items, 1+0+3+2 and 4+1+3+2 fit; a third
    // needs 14.
    if (text.size() + comma + item.size() + 2 > room) break;
    if (comma) text += ',';
    text += item;
  }
  text += "]\n";
  if (text.size() > room) {
    return fallback.size() <= room ? fallback : std::string();
  }
  return text;
}

}  // namespace parley
