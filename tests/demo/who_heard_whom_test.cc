#include "tools/demo/who_heard_whom.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace parley {
namespace demo {
namespace {

using testing::WavAudio;

constexpr int kRate = 8000;
constexpr double kPi = 3.14159265358979323846;

// One second of each tone in `tones` (amplitude 0.1 each) per entry of
// `seconds`, mono at 8 kHz.
WavAudio Recording(const std::vector<std::vector<double>>& seconds,
                   int channels = 1) {
  WavAudio audio;
  audio.sample_rate = kRate;
  audio.channels = channels;
  size_t n = 0;
  for (const auto& tones : seconds) {
    for (int i = 0; i < kRate; ++i, ++n) {
      double v = 0;
      for (double f : tones) v += 0.1 * std::sin(2 * kPi * f * n / kRate);
      audio.samples.push_back(v);
    }
  }
  return audio;
}

// Bytes of a 16-bit WAV with `channels` after `seconds` of audio.
int64_t Bytes(double seconds, int channels = 1) {
  return 44 + static_cast<int64_t>(seconds * kRate) * 2 * channels;
}

std::string Window(const std::string& who, double from, double to,
                   int channels = 1) {
  return who + "=" + std::to_string(Bytes(from, channels)) + ":" +
         std::to_string(Bytes(to, channels));
}

const char kParticipants[] =
    "participant\ta\t440\ta.wav\n"
    "participant\tb\t660\tb.wav\n"
    "participant\tc\t990\tc.wav\n";

TEST(WhoHeardWhomPlanTest, ReadsParticipantsSettleAndPhases) {
  Plan plan;
  std::string error;
  ASSERT_TRUE(ParsePlan(std::string("# the demo's plan\n\nsettle\t0.5\n") +
                            kParticipants +
                            "phase\tb speaks\ta,b\ta=44:1044\tc=100:200\n"
                            "phase\tnobody\t-\tb=0:0\n",
                        &plan, &error))
      << error;
  EXPECT_EQ(0.5, plan.settle_s);
  ASSERT_EQ(3u, plan.participants.size());
  EXPECT_EQ("b", plan.participants[1].name);
  EXPECT_EQ(660, plan.participants[1].tone_hz);
  EXPECT_EQ("b.wav", plan.participants[1].recording);
  ASSERT_EQ(2u, plan.phases.size());
  EXPECT_EQ("b speaks", plan.phases[0].label);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), plan.phases[0].heard);
  ASSERT_EQ(2u, plan.phases[0].windows.size());
  EXPECT_EQ("c", plan.phases[0].windows[1].receiver);
  EXPECT_EQ(100, plan.phases[0].windows[1].start_byte);
  EXPECT_EQ(200, plan.phases[0].windows[1].end_byte);
  EXPECT_TRUE(plan.phases[1].heard.empty());
}

TEST(WhoHeardWhomPlanTest, RefusesMalformedLinesNamingTheLine) {
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"unknown record", "phases\tx\t-\ta=0:1"},
      {"participant without recording", "participant\td\t500"},
      {"tone not a number", "participant\td\tloud\td.wav"},
      {"tone zero", "participant\td\t0\td.wav"},
      {"participant twice", "participant\ta\t500\tx.wav"},
      {"negative settle", "settle\t-1"},
      {"phase without heard list", "phase\tx"},
      {"unknown sender", "phase\tx\ta,z\ta=0:1"},
      {"unknown receiver", "phase\tx\ta\tz=0:1"},
      {"window without colon", "phase\tx\ta\ta=10"},
      {"window not numbers", "phase\tx\ta\ta=1:two"},
      {"negative offset", "phase\tx\ta\ta=-1:5"},
      {"window backwards", "phase\tx\ta\ta=9:5"},
      {"receiver twice", "phase\tx\ta\tb=0:1\tb=1:2"},
  };
  for (const Case& c : cases) {
    Plan plan;
    std::string error;
    EXPECT_FALSE(ParsePlan(kParticipants + c.line + "\n", &plan, &error))
        << c.what;
    EXPECT_EQ(0u, error.find("line 4: ")) << c.what << ": " << error;
  }
}

TEST(WhoHeardWhomJudgeTest, HeardSilentAndUnclearBands) {
  struct Case {
    double tone, noise;
    Verdict want;
  };
  const Case cases[] = {
      {-20, -80, Verdict::kHeard},
      {-35, -41, Verdict::kHeard},    // exactly at both limits
      {-25, -29, Verdict::kUnclear},  // loud, but only 4 dB over the floor
      {-36, -80, Verdict::kUnclear},  // far over the floor but too quiet
      {-44, -80, Verdict::kUnclear},
      {-46, -80, Verdict::kSilent},    // below -45 dBFS
      {-50, -30, Verdict::kSilent},    // whatever the floor
      {-200, -200, Verdict::kSilent},  // digital silence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, Judge(c.tone, c.noise))
        << "tone " << c.tone << " noise " << c.noise;
  }
}

// Receiver a hears b in its first second, b and c in its second second;
// receiver b hears a throughout. Plans expect various things of that.
class WhoHeardWhomAnalyseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recordings_["a"] = Recording({{660}, {660, 990}});
    recordings_["b"] = Recording({{440}, {440}});
  }
  PlanResult Analyse(const std::string& phases) {
    Plan plan;
    std::string error;
    EXPECT_TRUE(ParsePlan(std::string("settle\t0.1\n") + kParticipants + phases,
                          &plan, &error))
        << error;
    return AnalysePlan(plan, recordings_);
  }
  static const Cell& CellOf(const ReceiverRow& row, const std::string& s) {
    for (const Cell& c : row.cells) {
      if (c.sender == s) return c;
    }
    static Cell none;
    ADD_FAILURE() << "no cell for " << s;
    return none;
  }
  std::map<std::string, WavAudio> recordings_;
};

TEST_F(WhoHeardWhomAnalyseTest, EachPhaseJudgesItsOwnShareOfTheRecording) {
  PlanResult r = Analyse("phase\tone\tb\t" + Window("a", 0, 1) + "\n" +
                         "phase\ttwo\tb,c\t" + Window("a", 1, 2) + "\n");
  ASSERT_EQ(2u, r.phases.size());
  const ReceiverRow& one = r.phases[0].rows.at(0);
  EXPECT_EQ(Verdict::kHeard, CellOf(one, "b").verdict);
  EXPECT_NEAR(-20.0, CellOf(one, "b").tone_db, 1.0);
  EXPECT_EQ(Verdict::kSilent, CellOf(one, "c").verdict);
  EXPECT_NEAR(0.9, one.seconds, 0.01);  // one second less the settling
  EXPECT_EQ(2u, one.cells.size()) << "a receiver has no cell for itself";
  const ReceiverRow& two = r.phases[1].rows.at(0);
  EXPECT_EQ(Verdict::kHeard, CellOf(two, "c").verdict);
  EXPECT_TRUE(r.all_as_expected);
}

TEST_F(WhoHeardWhomAnalyseTest, AnyCellAgainstThePlanFailsTheRun) {
  struct Case {
    const char* what;
    std::string phases;
  };
  const Case cases[] = {
      {"expected c, who was silent", "phase\tp\tb,c\t" + Window("a", 0, 1)},
      {"expected silence from b, who was heard",
       "phase\tp\t-\t" + Window("a", 0, 1)},
      {"a good receiver after a bad one does not hide it (b hears no c)",
       "phase\tp\ta,b,c\t" + Window("b", 0, 2) + "\t" + Window("a", 1, 2)},
      {"expected a, no audio recorded (window too short)",
       "phase\tp\ta\t" + Window("b", 0, 0.3)},
      {"expected b, recording missing", "phase\tp\tb\t" + Window("c", 0, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Analyse(c.phases + "\n").all_as_expected) << c.what;
  }
}

TEST_F(WhoHeardWhomAnalyseTest, NoAudioCountsAsNothingHeard) {
  PlanResult r = Analyse("phase\tp\t-\t" + Window("b", 0, 0.3) + "\t" +
                         Window("c", 0, 1) + "\n");
  ASSERT_EQ(2u, r.phases[0].rows.size());
  for (const ReceiverRow& row : r.phases[0].rows) {
    for (const Cell& c : row.cells) {
      EXPECT_EQ(Verdict::kNoAudio, c.verdict) << row.receiver << c.sender;
    }
  }
  EXPECT_TRUE(r.all_as_expected);
}

// What the bridge delivers is no single coherent sine: packets dropped or
// repeated by a jitter buffer shift the phase, and a filter over the whole
// phase adds pieces that cancel. Here the phase jumps by half a turn every
// 0.8 s (over all 3 s the tone reads near -57 dB) and half a second is
// missing altogether; the tone is still heard.
TEST_F(WhoHeardWhomAnalyseTest, ToneWithPhaseJumpsAndAGapIsHeard) {
  WavAudio audio;
  audio.sample_rate = kRate;
  audio.channels = 1;
  for (int n = 0; n < 3 * kRate; ++n) {
    const double t = static_cast<double>(n) / kRate;
    const bool gap = t >= 1.2 && t < 1.7;
    const double phase = static_cast<int>(t / 0.8) % 2 ? kPi : 0.0;
    audio.samples.push_back(gap ? 0.0
                                : 0.1 * std::sin(2 * kPi * 660 * t + phase));
  }
  recordings_["a"] = audio;
  PlanResult r = Analyse("phase\tp\tb\t" + Window("a", 0, 3) + "\n");
  const ReceiverRow& row = r.phases[0].rows.at(0);
  EXPECT_EQ(Verdict::kHeard, CellOf(row, "b").verdict)
      << CellOf(row, "b").tone_db;
  EXPECT_GT(CellOf(row, "b").tone_db, -30.0);
  EXPECT_EQ(Verdict::kSilent, CellOf(row, "c").verdict);
  EXPECT_TRUE(r.all_as_expected);
}

TEST_F(WhoHeardWhomAnalyseTest, ByteOffsetsFollowChannelsAndDataOffset) {
  // Stereo: a byte offset covers half as many frames; a longer header moves
  // every window. Either mistake puts the window in the wrong second.
  recordings_["a"] = Recording({{660}, {990}}, 2);
  Plan plan;
  std::string error;
  ASSERT_TRUE(ParsePlan(std::string("settle\t0.1\n") + kParticipants +
                            "phase\tsecond\tc\t" + Window("a", 1, 2, 2) + "\n",
                        &plan, &error));
  PlanResult stereo = AnalysePlan(plan, recordings_);
  EXPECT_TRUE(stereo.all_as_expected);

  // The same byte positions in a file whose samples start 1 s of stereo
  // later than the canonical 44 bytes: the window is the first second.
  PlanResult shifted =
      AnalysePlan(plan, recordings_, {{"a", 44 + Bytes(1, 2) - Bytes(0, 2)}});
  const ReceiverRow& row = shifted.phases[0].rows.at(0);
  EXPECT_EQ(Verdict::kHeard, CellOf(row, "b").verdict);
  EXPECT_EQ(Verdict::kSilent, CellOf(row, "c").verdict);
}

TEST_F(WhoHeardWhomAnalyseTest, TableMarksEveryCell) {
  Plan plan;
  std::string error;
  ASSERT_TRUE(ParsePlan(std::string("settle\t0.1\n") + kParticipants +
                            "phase\tlong label of phase one\tc\t" +
                            Window("a", 0, 1) + "\n",
                        &plan, &error));
  const std::string table = FormatTable(plan, AnalysePlan(plan, recordings_));
  EXPECT_NE(std::string::npos, table.find("long label of phase one")) << table;
  EXPECT_NE(std::string::npos, table.find("self")) << table;
  // b heard but not expected, c expected but silent: both marked.
  const size_t row = table.find("long label of phase one");
  const std::string line = table.substr(row, table.find('\n', row) - row);
  EXPECT_EQ(2, std::count(line.begin(), line.end(), '!')) << table;
  EXPECT_NE(std::string::npos, table.find("did NOT flow")) << table;
}

TEST(WhoHeardWhomWavTest, FindsTheDataChunkPastOtherChunks) {
  char path[] = "/tmp/parley-wav-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                       static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  struct Case {
    const char* what;
    std::string bytes;
    int64_t want;
  };
  const std::string fmt = "fmt " + le32(16) + std::string(16, '\0');
  const Case cases[] = {
      {"canonical", "RIFF" + le32(0) + "WAVE" + fmt + "data" + le32(0), 44},
      {"odd-sized LIST chunk first (padded)",
       "RIFF" + le32(0) + "WAVE" + "LIST" + le32(3) + "abc" + '\0' + fmt +
           "data" + le32(0),
       56},
      {"no data chunk", "RIFF" + le32(0) + "WAVE" + fmt, -1},
      {"not RIFF", "RIFX" + le32(0) + "WAVE" + fmt + "data", -1},
      {"empty", "", -1},
  };
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(c.want, WavDataOffset(path)) << c.what;
  }
  std::remove(path);
}

}  // namespace
}  // namespace demo
}  // namespace parley
