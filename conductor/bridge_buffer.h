// BridgeBufferPolicy: how many packets the audio bridge should buffer of
// this participant's audio before mixing it, from the bridge's RTCP
// reception reports on it. The audiobridge fills each participant's queue
// to its prebuffer count (the room's own, 6 by default: 120 ms) before it
// mixes any, then takes one packet a mixing period, so everybody hears the
// participant that much later; the queue only has to cover how unevenly
// the packets reach the bridge. Pure logic: the Conductor holds one under
// its mutex_ and feeds it from the media poll (a timer thread).
#ifndef PARLEY_CONDUCTOR_BRIDGE_BUFFER_H_
#define PARLEY_CONDUCTOR_BRIDGE_BUFFER_H_

#include <cstdint>

#include "media/webrtc_connection.h"

namespace parley {

// Packets to buffer for a path whose reported jitter is `jitter_ms`.
int PrebufferForJitter(double jitter_ms);

class BridgeBufferPolicy {
 public:
  // The room's buffer when "join" names none: the audiobridge's default.
  static constexpr int kRoomPrebuffer = 6;
  static constexpr int kFewest = 2;
  static constexpr int kMost = 10;
  // Reports in a row that must allow a shorter buffer before it is asked,
  // and that must need a longer one.
  static constexpr int kReportsBeforeShorter = 3;
  static constexpr int kReportsBeforeLonger = 2;
  // How long the audio sent must have been quiet before the buffer is
  // shortened: longer than the queue at the room's buffer, (6 + 1) x 20 ms.
  static constexpr int64_t kQuietBeforeShorterMs = 300;

  // A participant joined with `asked` packets in its "join" (0: the
  // room's own).
  void Reset(int asked);
  // The buffer to ask the bridge for after `report`, or 0 to leave it as
  // it is. `quiet_ms`: since the audio sent last had sound (-1: never).
  int Next(const BridgeReceptionReport& report, int64_t quiet_ms);
  // What the bridge buffers now, as far as this policy knows.
  int current() const { return asked_ > 0 ? asked_ : kRoomPrebuffer; }

 private:
  int asked_ = 0;  // 0: the room's own
  int short_reports_ = 0;
  int long_reports_ = 0;
  uint32_t report_seq_ = 0;  // the latest report read; a new one differs
};

}  // namespace parley

#endif  // PARLEY_CONDUCTOR_BRIDGE_BUFFER_H_
