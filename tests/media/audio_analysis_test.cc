// The recording analysis the media tests rely on: a wrong level here would
// make every audio check meaningless.
#include "tests/fixtures/audio_analysis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace parley {
namespace testing {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct Tone {
  double frequency;
  double amplitude;  // 0..1
};

// Sums the sines and the noise sample by sample. The fixed seed makes the noise identical on each
// run, so measured levels don't vary between runs. The length is rate * seconds truncated, e.g.
// 48000 * 0.5 gives 24000 samples.
std::vector<int16_t> Synth(int rate, double seconds,
                           const std::vector<Tone>& tones, double noise = 0) {
  std::vector<int16_t> out(static_cast<size_t>(rate * seconds));
  uint32_t seed = 12345;
  for (size_t i = 0; i < out.size(); ++i) {
    double v = 0;
    for (const Tone& t : tones) {
      v += t.amplitude * std::sin(2 * kPi * t.frequency * i / rate);
    }
    // Unsigned arithmetic wraps, which the generator relies on. The upper 24 bits, divided by
    // 2^24, give [0, 1), stretched below to [-1, 1) before scaling by noise.
    seed = seed * 1664525u + 1013904223u;
    v += noise * ((seed >> 8) / double(1 << 24) * 2 - 1);
    // Clamping comes before the scaling, so a sum of tones beyond full scale saturates instead of
    // overflowing int16_t: the extremes become -32767 and 32766.
    out[i] = static_cast<int16_t>(
        std::lround(std::max(-1.0, std::min(v, 0.99997)) * 32767));
  }
  return out;
}

// Writes a 16-bit PCM WAV; `data_size` overrides the data chunk's size
// field (0 as wavenc leaves it when stopped before its end of stream).
std::string WriteWav(const std::vector<int16_t>& samples, int rate,
                     int channels, int64_t data_size = -1) {
  // The process id and this counter keep paths distinct across parallel runs and repeated calls.
  // The caller removes the file.
  static int n = 0;
  std::string path = "/tmp/parley-analysis-" + std::to_string(getpid()) + "-" +
                     std::to_string(++n) + ".wav";
  std::ofstream out(path, std::ios::binary);
  // Both helpers write host byte order, which matches WAV's little-endian fields on a
  // little-endian machine.
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<char*>(&v), 2); };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2 * channels);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data header make 36. It keeps the true length even when data_size is overridden.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * 2 * channels));
  u16(static_cast<uint16_t>(2 * channels));
  u16(16);
  out.write("data", 4);
  u32(data_size < 0 ? bytes : static_cast<uint32_t>(data_size));
  for (int16_t s : samples) {
    for (int c = 0; c < channels; ++c) {
      int16_t v = c == 0 ? s : 0;  // only the first channel carries audio
      out.write(reinterpret_cast<char*>(&v), 2);
    }
  }
  return path;
}

TEST(AudioAnalysisTest, ToneLevelsMatchTheSynthesisedSignal) {
  struct Case {
    const char* name;
    int rate;
    std::vector<Tone> tones;
    double noise;
    // Levels are relative to a full-scale sine, so amplitude 0.5 gives 20 * log10(0.5), about -6
    // dB, and 0.05 gives about -26 dB.
    double expect_440, expect_880;  // dBFS; -200 for absent
  };
  const Case cases[] = {
      {"full-scale 440", 48000, {{440, 0.999}}, 0, 0.0, -200},
      {"two tones", 48000, {{440, 0.5}, {880, 0.05}}, 0, -6.0, -26.0},
      {"16 kHz rate", 16000, {{880, 0.25}}, 0, -200, -12.0},
      {"tone in noise", 48000, {{440, 0.1}}, 0.01, -20.0, -200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path =
        WriteWav(Synth(c.rate, 1.0, c.tones, c.noise), c.rate, 1);
    WavAudio audio;
    std::string error;
    ASSERT_TRUE(ReadWav(path, &audio, &error)) << error;
    unlink(path.c_str());
    EXPECT_EQ(audio.sample_rate, c.rate);
    const size_t n = audio.samples.size();
    const double l440 = ToneLevelDb(audio, 440, 0, n);
    const double l880 = ToneLevelDb(audio, 880, 0, n);
    // -199 merely separates the -200 marker from real levels; an absent tone has to measure below
    // -60 dB.
    if (c.expect_440 > -199) {
      EXPECT_NEAR(l440, c.expect_440, 0.5);
    } else {
      EXPECT_LT(l440, -60);
    }
    if (c.expect_880 > -199) {
      EXPECT_NEAR(l880, c.expect_880, 0.5);
    } else {
      EXPECT_LT(l880, -60);
    }
    // The noise floor stays below every tone and does not pick up their
    // harmonics.
    const double floor = NoiseFloorDb(audio, {440, 880}, 0, n);
    // The margin counts from the louder tone: with tones at -6 and -26 dB, the floor must be under
    // about -26 dB.
    EXPECT_LT(floor, std::max(l440, l880) - 20);
  }
}

TEST(AudioAnalysisTest, SilenceAndWindows) {
  std::vector<int16_t> samples = Synth(48000, 1.0, {{440, 0.5}});
  std::vector<int16_t> silence(48000, 0);
  samples.insert(samples.end(), silence.begin(), silence.end());
  std::string path = WriteWav(samples, 48000, 1);
  WavAudio audio;
  std::string error;
  ASSERT_TRUE(ReadWav(path, &audio, &error)) << error;
  unlink(path.c_str());
  EXPECT_NEAR(audio.seconds(), 2.0, 1e-9);
  // The RMS level uses the same sine reference: a sine of amplitude 0.5 reads -6 dB here, not the
  // -9 dB of its plain RMS value.
  EXPECT_NEAR(RmsLevelDb(audio, 0, 48000), -6.0, 0.2);
  EXPECT_LE(RmsLevelDb(audio, 48000, 96000), -199);
  std::vector<ToneWindow> windows = AnalyseWindows(audio, {440}, 0.5);
  // Two seconds cut into 0.5 s windows make four: 0 and 1 hold the tone, 2 and 3 the silence, and
  // the last starts at 1.5 s.
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_NEAR(windows[0].tone_db[0], -6.0, 0.5);
  EXPECT_NEAR(windows[1].tone_db[0], -6.0, 0.5);
  EXPECT_LT(windows[2].tone_db[0], -150);
  EXPECT_NEAR(windows[3].start_s, 1.5, 1e-9);
}

// A recording cut off before its end of stream has a data size of 0 (or
// one past the end): the samples up to the end of the file still count.
// Only the first of several channels is read.
TEST(AudioAnalysisTest, ReadsUnfinishedAndMultiChannelFiles) {
  struct Case {
    const char* name;
    int channels;
    int64_t data_size;
  };
  const Case cases[] = {
      {"size zero", 1, 0},
      {"size past the end", 1, 0x7ffffff0},
      {"stereo", 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteWav(Synth(48000, 0.5, {{880, 0.5}}), 48000,
                                c.channels, c.data_size);
    WavAudio audio;
    std::string error;
    ASSERT_TRUE(ReadWav(path, &audio, &error)) << error;
    unlink(path.c_str());
    // Samples are counted per channel: reading both stereo channels would give 48000. The level
    // check below also rules out averaging with the silent channel, which would halve the
    // amplitude to about -12 dB.
    EXPECT_EQ(audio.samples.size(), 24000u);
    EXPECT_EQ(audio.channels, c.channels);
    EXPECT_NEAR(ToneLevelDb(audio, 880, 0, audio.samples.size()), -6.0, 0.5);
  }
}

TEST(AudioAnalysisTest, RefusesWhatIsNotPcmWav) {
  const std::string path =
      "/tmp/parley-analysis-bad-" + std::to_string(getpid());
  {
    // The inner scope closes the stream, so the text is on disk before ReadWav opens the file.
    std::ofstream out(path, std::ios::binary);
    out << "not a wave file at all";
  }
  WavAudio audio;
  std::string error;
  EXPECT_FALSE(ReadWav(path, &audio, &error));
  EXPECT_FALSE(error.empty());
  unlink(path.c_str());
  // Only the result is checked here, because error still holds the message from the previous call.
  EXPECT_FALSE(ReadWav("/nonexistent/parley.wav", &audio, &error));
}

}  // namespace
}  // namespace testing
}  // namespace parley
