// Fuzzes the header check of a decoded frame text. The plain form and the
// form with reasons must agree on the result and on the text they leave; a
// text they keep is never longer than the header plus the announced body,
// and a dropped text is reported with a reason.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "room/room_frame.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A decoded frame text is a NUL-terminated text, as the decoder hands it.
  std::string original(reinterpret_cast<const char*>(data), size);
  original.resize(std::strlen(original.c_str()));

  std::string loud = original;
  const int loud_result = parley::ParseRoomFrameHeader(&loud);

  std::string quiet = original;
  std::string reason;
  bool resized = false;
  const int quiet_result =
      parley::ParseRoomFrameHeaderQuietly(&quiet, &reason, &resized);

  Check(loud_result == quiet_result);
  Check(loud == quiet);
  Check(quiet_result >= -1);
  Check((quiet_result <= 0) == !reason.empty());
  if (quiet_result >= 0) {
    const size_t limit =
        parley::kRoomFrameHeaderSize + static_cast<size_t>(quiet_result);
    Check(quiet.size() == std::min(original.size(), limit));
  } else {
    Check(quiet == original);
  }
  Check(resized == (quiet.size() < original.size()));
  // Only cutting is allowed: what is left is a prefix of the input.
  Check(original.compare(0, quiet.size(), quiet) == 0);
  return 0;
}
