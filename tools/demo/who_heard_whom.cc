/*
 * Decides from recordings whether each receiver heard the senders a plan expects, and renders the
 * answer as a text table. ParsePlan turns tab-separated text into participants, a settle time and
 * phases whose windows are byte ranges of the recordings. AnalysePlan converts those bytes to
 * samples with the offsets WavDataOffset finds, measures every other participant's tone in each
 * window, and has Judge turn level and noise into a verdict. FormatTable then pairs plan and
 * result phases by index, so it must be given the plan that produced the result.
 */
#include "tools/demo/who_heard_whom.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>

namespace parley {
namespace demo {
namespace {

// Heard needs both the margin over the noise and the minimum level. The 10 dB between kHeardMinDb
// and kSilentMaxDb keeps a borderline tone from counting either way: -40 dBFS is unclear whatever
// the noise.
constexpr double kHeardMarginDb = 6.0;
constexpr double kHeardMinDb = -35.0;
constexpr double kSilentMaxDb = -45.0;
// Less than this much audio after settling is too little to judge.
constexpr double kMinWindowS = 0.5;
// Used when no offset is known: 12 bytes of RIFF header, 24 of a plain fmt chunk and 8 of the data
// chunk's header.
constexpr int64_t kCanonicalDataOffset = 44;
// A received tone is not one coherent sine over a whole phase: the jitter
// buffer drops and repeats packets and concealment shifts the phase, and a
// Goertzel filter over seconds then adds up pieces that cancel (a steady
// -21 dBFS tone read -28 dB over 3 s). Levels are measured in short slices
// and the median slice stands for the phase, which also keeps a short
// drop-out from deciding it.
constexpr double kSliceS = 0.5;

// Median over the slices of [begin, end) of measure(slice_begin, slice_end).
template <typename Measure>
double MedianOverSlices(size_t begin, size_t end, int rate, Measure measure) {
  // At least one sample, or a rate of 1 would give a length of 0 and the loop would never advance.
  const size_t len = std::max<size_t>(1, static_cast<size_t>(kSliceS * rate));
  std::vector<double> levels;
  // A tail shorter than a slice is left out: 1.3 s at 8000 Hz gives two slices of 4000 samples and
  // skips the last 2400.
  for (size_t at = begin; at + len <= end; at += len) {
    levels.push_back(measure(at, at + len));
  }
  // A range shorter than one slice, even an empty one, is measured whole, so there is always a
  // value to return.
  if (levels.empty()) return measure(begin, end);
  std::sort(levels.begin(), levels.end());
  const size_t mid = levels.size() / 2;
  return levels.size() % 2 ? levels[mid] : (levels[mid - 1] + levels[mid]) / 2;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, separator)) out.push_back(field);
  // getline reports no empty field after a final separator; adding it keeps the field count
  // honest, so "a," gives "a" and "". Empty text gives no fields at all.
  if (!text.empty() && text.back() == separator) out.push_back("");
  return out;
}

bool ParseDouble(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // Rejects out-of-range values, trailing characters, and the "inf" and "nan" that strtod accepts.
  // The caller's value is untouched on failure.
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool ParseBytes(const std::string& text, int64_t* value) {
  // Digits only, because strtoll would also take a sign or leading spaces. Overflow is left to the
  // errno check below.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0) return false;
  *value = v;
  return true;
}

std::string Db(double db) {
  if (db <= -199.0) return "-inf";
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << db;
  return s.str();
}

const char* Mark(const Cell& cell) {
  // An unclear verdict is never as expected, so it shows as "!" whether or not the sender should
  // have been heard.
  if (!cell.as_expected) return "!";
  return cell.expected_heard ? "+" : ".";
}

}  // namespace

// Stops at the first bad line; the plan then holds the records read before it and must not be
// used. Participants must precede the phases that name them, since names are checked as each phase
// is read. A settle record applies to the whole plan wherever it stands, and the last one wins.
bool ParsePlan(const std::string& text, Plan* plan, std::string* error) {
  *plan = Plan();
  std::set<std::string> names;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    // Counted before blank lines and comments are skipped, so error messages give the line's true
    // position in the text.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = Split(line, '\t');
    if (f[0] == "participant") {
      PlanParticipant p;
      if (f.size() != 4 || f[1].empty() || f[3].empty() ||
          !ParseDouble(f[2], &p.tone_hz) || p.tone_hz <= 0) {
        return fail("expected: participant NAME TONE_HZ RECORDING");
      }
      // Names must be unique because recordings, offsets and table cells are all looked up by
      // name.
      if (!names.insert(f[1]).second) return fail("repeated " + f[1]);
      p.name = f[1];
      p.recording = f[3];
      plan->participants.push_back(p);
    } else if (f[0] == "settle") {
      if (f.size() != 2 || !ParseDouble(f[1], &plan->settle_s) ||
          plan->settle_s < 0) {
        return fail("expected: settle SECONDS");
      }
    } else if (f[0] == "phase") {
      if (f.size() < 3) return fail("expected: phase LABEL HEARD WINDOW...");
      PlanPhase phase;
      phase.label = f[1];
      // A lone "-" means that nobody should be heard in this phase.
      if (f[2] != "-") {
        for (const std::string& name : Split(f[2], ',')) {
          if (!names.count(name)) return fail("unknown sender " + name);
          phase.heard.push_back(name);
        }
      }
      std::set<std::string> seen;
      for (size_t i = 3; i < f.size(); ++i) {
        PlanWindow w;
        const size_t eq = f[i].find('=');
        // The search starts at the equals sign, so a receiver's name may itself contain a colon:
        // "a:b=10:20" is receiver "a:b" from byte 10 to 20.
        const size_t colon = f[i].find(':', eq == std::string::npos ? 0 : eq);
        if (eq == std::string::npos || colon == std::string::npos ||
            !ParseBytes(f[i].substr(eq + 1, colon - eq - 1), &w.start_byte) ||
            !ParseBytes(f[i].substr(colon + 1), &w.end_byte)) {
          return fail("expected RECEIVER=START:END, got \"" + f[i] + "\"");
        }
        w.receiver = f[i].substr(0, eq);
        if (!names.count(w.receiver))
          return fail("unknown receiver " + w.receiver);
        if (!seen.insert(w.receiver).second) {
          return fail("receiver " + w.receiver + " twice in one phase");
        }
        // Equal ends are accepted; such a window has no audio to judge.
        if (w.end_byte < w.start_byte) {
          return fail("window of " + w.receiver + " ends before it starts");
        }
        phase.windows.push_back(w);
      }
      plan->phases.push_back(phase);
    } else {
      return fail("unknown record \"" + f[0] + "\"");
    }
  }
  return true;
}

// With noise at -40, a tone at -30 is heard; with noise at -33 the same tone has only 3 dB of
// margin and is unclear. Below -45 it is silent.
Verdict Judge(double tone_db, double noise_db) {
  if (tone_db >= noise_db + kHeardMarginDb && tone_db >= kHeardMinDb) {
    return Verdict::kHeard;
  }
  if (tone_db < kSilentMaxDb) return Verdict::kSilent;
  return Verdict::kUnclear;
}

// Walks the RIFF chunks and returns the byte position just after the data chunk's header, or -1
// when the header is not RIFF/WAVE or no data chunk is found. With a 16-byte fmt chunk, the
// position goes from 12 to 36 and the result is 44.
int64_t WavDataOffset(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), sizeof(head)) ||
      std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4)) {
    return -1;
  }
  int64_t pos = 12;
  unsigned char chunk[8];
  while (in.read(reinterpret_cast<char*>(chunk), sizeof(chunk))) {
    const uint32_t size = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) |
                          (static_cast<uint32_t>(chunk[7]) << 24);
    if (std::memcmp(chunk, "data", 4) == 0) return pos + 8;
    // RIFF pads a chunk of odd size with one byte: a size of 5 moves the position by 14.
    pos += 8 + size + (size & 1);
    in.seekg(pos);
  }
  return -1;
}

PlanResult AnalysePlan(
    const Plan& plan,
    const std::map<std::string, testing::WavAudio>& recordings,
    const std::map<std::string, int64_t>& data_offsets) {
  std::vector<double> tones;
  for (const auto& p : plan.participants) tones.push_back(p.tone_hz);

  PlanResult result;
  for (const PlanPhase& phase : plan.phases) {
    PhaseResult out;
    for (const PlanWindow& w : phase.windows) {
      ReceiverRow row;
      row.receiver = w.receiver;
      auto rec = recordings.find(w.receiver);
      size_t begin = 0, end = 0;
      if (rec != recordings.end() && rec->second.sample_rate > 0) {
        const testing::WavAudio& audio = rec->second;
        auto off = data_offsets.find(w.receiver);
        const int64_t data = off != data_offsets.end() && off->second >= 0
                                 ? off->second
                                 : kCanonicalDataOffset;
        // Two bytes per sample for each channel; the maximum keeps a channel count of 0 from
        // causing a division by zero.
        const int64_t frame = 2 * std::max(1, audio.channels);
        // Plan windows are file positions, so the header is subtracted first: in a mono file with
        // data at 44, byte 16044 is sample 8000. Positions inside the header become 0 and those
        // past the end become the sample count.
        auto to_sample = [&](int64_t bytes) {
          int64_t s = std::max<int64_t>(0, bytes - data) / frame;
          return std::min<size_t>(static_cast<size_t>(s), audio.samples.size());
        };
        const size_t settle =
            static_cast<size_t>(plan.settle_s * audio.sample_rate);
        // Capped at the window's end so that the unsigned end - begin cannot wrap. At 8000 Hz, a 1
        // s settle on a 0.6 s window from sample 0 gives begin = end = 4800.
        begin =
            std::min(to_sample(w.start_byte) + settle, to_sample(w.end_byte));
        end = to_sample(w.end_byte);
        row.seconds = static_cast<double>(end - begin) / audio.sample_rate;
        row.noise_db = MedianOverSlices(
            begin, end, audio.sample_rate, [&](size_t b, size_t e) {
              return testing::NoiseFloorDb(audio, tones, b, e);
            });
      }
      // This also guards the use of rec below: without a recording the seconds are never set here,
      // so their initial value must stay under kMinWindowS.
      const bool enough = row.seconds >= kMinWindowS;
      for (const auto& sender : plan.participants) {
        if (sender.name == w.receiver) continue;
        Cell cell;
        cell.sender = sender.name;
        cell.expected_heard = std::find(phase.heard.begin(), phase.heard.end(),
                                        sender.name) != phase.heard.end();
        if (enough) {
          const testing::WavAudio& audio = rec->second;
          cell.tone_db = MedianOverSlices(
              begin, end, audio.sample_rate, [&](size_t b, size_t e) {
                return testing::ToneLevelDb(audio, sender.tone_hz, b, e);
              });
          cell.verdict = Judge(cell.tone_db, row.noise_db);
        }
        // Too little audio to judge counts as nothing heard.
        const bool heard = cell.verdict == Verdict::kHeard;
        const bool silent = cell.verdict == Verdict::kSilent ||
                            cell.verdict == Verdict::kNoAudio;
        // An unclear verdict is neither heard nor silent, so it fails both expectations. One
        // failed cell fails the whole plan, and nothing sets the flag back.
        cell.as_expected = cell.expected_heard ? heard : silent;
        if (!cell.as_expected) result.all_as_expected = false;
        row.cells.push_back(cell);
      }
      out.rows.push_back(row);
    }
    result.phases.push_back(out);
  }
  return result;
}

std::string FormatTable(const Plan& plan, const PlanResult& result) {
  // The starting widths, 5 here and 8 for names, are the lengths of the headings "phase" and
  // "receiver".
  size_t label_width = 5;
  for (const auto& phase : plan.phases) {
    label_width = std::max(label_width, phase.label.size());
  }
  size_t name_width = 8;
  for (const auto& p : plan.participants) {
    name_width = std::max(name_width, p.name.size());
  }
  // The 5 extra characters make room for "from " before the longest name.
  const int cell_width = static_cast<int>(std::max<size_t>(name_width + 5, 12));

  std::ostringstream s;
  s << "Who heard whom: level of each sender's tone in each receiver's "
       "recording, in dBFS\n(Goertzel in half-second slices, the median "
       "slice; the first "
    << Db(plan.settle_s) << " s of each phase skipped).\nTones:";
  for (size_t i = 0; i < plan.participants.size(); ++i) {
    s << (i ? ", " : " ") << plan.participants[i].name << " "
      << plan.participants[i].tone_hz << " Hz";
  }
  s << ".\n+ heard as expected   . silent as expected   ! not as expected\n\n";

  s << std::left << std::setw(static_cast<int>(label_width) + 2) << "phase"
    << std::setw(static_cast<int>(name_width) + 2) << "receiver";
  for (const auto& p : plan.participants) {
    s << std::right << std::setw(cell_width) << ("from " + p.name);
  }
  s << std::right << std::setw(8) << "noise" << std::setw(7) << "secs"
    << "\n";

  for (size_t i = 0; i < plan.phases.size() && i < result.phases.size(); ++i) {
    bool first = true;
    for (const ReceiverRow& row : result.phases[i].rows) {
      s << std::left << std::setw(static_cast<int>(label_width) + 2)
        << (first ? plan.phases[i].label : "")
        << std::setw(static_cast<int>(name_width) + 2) << row.receiver;
      first = false;
      // Columns follow the plan's participants and cells are matched by sender name, because a row
      // has no cell for its own receiver.
      for (const auto& p : plan.participants) {
        std::string text = "-";
        for (const Cell& c : row.cells) {
          if (c.sender != p.name) continue;
          text = (c.verdict == Verdict::kNoAudio ? std::string("no audio")
                                                 : Db(c.tone_db)) +
                 " " + Mark(c);
        }
        if (p.name == row.receiver) text = "self";
        s << std::right << std::setw(cell_width) << text;
      }
      s << std::right << std::setw(8) << Db(row.noise_db) << std::setw(7)
        << std::fixed << std::setprecision(1) << row.seconds << "\n";
      s.unsetf(std::ios::fixed);
    }
  }
  s << "\n"
    << (result.all_as_expected
            ? "Audio flowed as the timeline says."
            : "Audio did NOT flow as the timeline says (cells marked !).")
    << "\n";
  return s.str();
}

}  // namespace demo
}  // namespace parley
