// The bridge's buffer of this participant's audio (see bridge_buffer.h).
//
// A shorter queue is asked for ("configure" with "prebuffer") once several
// reports in a row allow it and the audio sent has been quiet for a while:
// the bridge shortens the queue by dropping its oldest packets, which are
// then silence. A longer one is asked for after two reports: the bridge
// then fills the queue again before mixing (one gap of that length,
// instead of one at every late packet).
#include "conductor/bridge_buffer.h"

#include <algorithm>
#include <cmath>

namespace parley {

// The RFC 3550 estimate is about a third of the spread of the packets'
// delays when they vary evenly; four times it, less one mixing period's
// slack, is covered in whole packets on top of the fewest. A link with
// 20 +- 20 ms of delay (an estimate of 9-13 ms) gets 4 or 5; a steady one 2.
int PrebufferForJitter(double jitter_ms) {
  const double uncovered = std::max(0.0, 4 * jitter_ms - 10);
  const int extra = static_cast<int>(std::ceil(uncovered / 20));
  return std::min(BridgeBufferPolicy::kMost,
                  BridgeBufferPolicy::kFewest + extra);
}

void BridgeBufferPolicy::Reset(int asked) {
  asked_ = asked;
  short_reports_ = 0;
  long_reports_ = 0;
  report_seq_ = 0;
}

int BridgeBufferPolicy::Next(const BridgeReceptionReport& report,
                             int64_t quiet_ms) {
  if (!report.valid || report.highest_seq == report_seq_) return 0;
  report_seq_ = report.highest_seq;
  const int now = current();
  const int need = PrebufferForJitter(report.jitter_ms);
  if (need > now) {
    short_reports_ = 0;
    // Two in a row: a talkspurt after a pause can lift one report's
    // estimate far above the path's (it takes a second to settle again).
    if (++long_reports_ < kReportsBeforeLonger) return 0;
    long_reports_ = 0;
    asked_ = need;
    return need;
  }
  long_reports_ = 0;
  if (need == now) {
    short_reports_ = 0;
    return 0;
  }
  if (++short_reports_ < kReportsBeforeShorter) return 0;
  // Sound in the queue would be cut: wait for quiet (reports keep counting).
  if (quiet_ms >= 0 && quiet_ms < kQuietBeforeShorterMs) return 0;
  short_reports_ = 0;
  asked_ = need;
  return need;
}

}  // namespace parley
