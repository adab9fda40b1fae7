// The bridge's buffer of this participant's audio: what a path's reported
// jitter needs, and when a change is asked for.
#include "conductor/bridge_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace parley {
namespace {

TEST(PrebufferForJitterTest, CoversFourTimesTheEstimateInWholePackets) {
  struct Case {
    double jitter_ms;
    int packets;
  };
  const Case cases[] = {
      {0, 2},   {2.5, 2},              // within one mixing period's slack
      {2.6, 3}, {7.5, 3},              // 20 ms uncovered: one packet more
      {7.6, 4}, {12.5, 4}, {13, 5},    // 20 +- 20 ms of delay: 9-13 ms
      {25, 7},  {45, 10},  {500, 10},  // at most 10
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrebufferForJitter(c.jitter_ms), c.packets) << c.jitter_ms;
  }
}

BridgeReceptionReport Report(uint32_t seq, double jitter_ms) {
  BridgeReceptionReport r;
  r.valid = true;
  r.highest_seq = seq;
  r.jitter_ms = jitter_ms;
  return r;
}

// One report after another, each with the quiet time beside it; what each
// asked for (0: nothing).
struct Step {
  uint32_t seq;
  double jitter_ms;
  int64_t quiet_ms;
  int asked;
};

void Feed(BridgeBufferPolicy* policy, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(policy->Next(Report(s.seq, s.jitter_ms), s.quiet_ms), s.asked)
        << "step " << i;
  }
}

TEST(BridgeBufferPolicyTest, ShortensAfterThreeNewReportsAndOnlyInQuiet) {
  BridgeBufferPolicy policy;
  EXPECT_EQ(policy.current(), 6);
  Feed(&policy, {
                    {100, 0.5, 1000, 0},
                    {100, 0.5, 1000, 0},  // the same report again
                    {150, 0.5, 1000, 0},
                    {200, 0.5, 100, 0},   // third, but sound 100 ms ago
                    {250, 0.5, 250, 0},   // still too recent
                    {300, 0.5, 300, 2},   // quiet long enough
                    {350, 0.5, 5000, 0},  // already there
                });
  EXPECT_EQ(policy.current(), 2);
  // Audio that never had sound counts as quiet.
  BridgeBufferPolicy silent;
  Feed(&silent, {{1, 0, -1, 0}, {2, 0, -1, 0}, {3, 0, -1, 2}});
}

TEST(BridgeBufferPolicyTest, LengthensAfterTwoReportsThatNeedItWhileSpeaking) {
  BridgeBufferPolicy policy;
  Feed(&policy, {{1, 0, -1, 0}, {2, 0, -1, 0}, {3, 0, -1, 2}});
  Feed(&policy, {
                    {4, 80, 0, 0},  // one report lifted by a talkspurt
                    {5, 0.5, 0, 0},
                    {6, 25, 0, 0},
                    {7, 25, 0, 7},  // two in a row, sound or not
                });
  EXPECT_EQ(policy.current(), 7);
  // A count toward shorter starts again after a report that needs what
  // the bridge has; the third in a row asks for what the latest needs.
  Feed(&policy, {{8, 3, -1, 0},
                 {9, 25, -1, 0},
                 {10, 3, -1, 0},
                 {11, 3, -1, 0},
                 {12, 12, -1, 4}});
}

TEST(BridgeBufferPolicyTest, NoReportAndAJoinStartAfresh) {
  BridgeBufferPolicy policy;
  EXPECT_EQ(policy.Next(BridgeReceptionReport{}, -1), 0);
  Feed(&policy, {{1, 0, -1, 0}, {2, 0, -1, 0}});
  // A new participant on the bridge: the room's own again, and its
  // reports count from the start (even one with an old number).
  policy.Reset(0);
  EXPECT_EQ(policy.current(), 6);
  Feed(&policy, {{2, 0, -1, 0}, {3, 0, -1, 0}, {4, 0, -1, 2}});
  policy.Reset(3);  // joined with "prebuffer": 3
  EXPECT_EQ(policy.current(), 3);
}

}  // namespace
}  // namespace parley
