// Who heard whom: the analysis behind the demo's closing table. Each
// participant sends a tone of its own under its voice and records what the
// bridge mixes for it; the demo cuts the run into phases and notes, at each
// phase boundary, how far each recording had grown. This file reads that
// plan, measures each sender's tone in each receiver's share of a phase and
// judges it against what the phase expects. Plain functions; any thread.
//
// The plan is text, one record a line, fields separated by tabs; empty
// lines and lines starting with # are skipped:
//   participant NAME TONE_HZ RECORDING.wav
//   settle SECONDS          (optional; default 1.0) skipped at each phase
//                           start, while a change travels to the ears
//   phase LABEL HEARD RECEIVER=START:END ...
// HEARD is the comma-separated list of senders every listed receiver should
// hear in that phase ("-" for nobody); a receiver never hears itself, so it
// may appear in the list. START and END are sizes of the receiver's WAV
// file in bytes at the phase's start and end. Receivers missing from a
// phase are not judged in it.
#ifndef PARLEY_TOOLS_DEMO_WHO_HEARD_WHOM_H_
#define PARLEY_TOOLS_DEMO_WHO_HEARD_WHOM_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/audio_analysis.h"

namespace parley {
namespace demo {

struct PlanParticipant {
  std::string name;
  double tone_hz = 0;
  std::string recording;
};

struct PlanWindow {
  std::string receiver;
  int64_t start_byte = 0;
  int64_t end_byte = 0;
};

struct PlanPhase {
  std::string label;
  std::vector<std::string> heard;
  std::vector<PlanWindow> windows;
};

struct Plan {
  std::vector<PlanParticipant> participants;
  std::vector<PlanPhase> phases;
  double settle_s = 1.0;
};

// False, with the line and reason in *error, for a malformed line, an
// unknown or repeated participant, or a window that ends before it starts.
bool ParsePlan(const std::string& text, Plan* plan, std::string* error);

enum class Verdict {
  kHeard,    // the tone stands well above the noise floor
  kSilent,   // the tone is not there
  kUnclear,  // in between: neither clearly heard nor clearly absent
  kNoAudio,  // the receiver recorded too little of this phase to judge
};

// Levels in dBFS of one sender's tone and of the noise floor around it.
// The floor is the loudest probe between the tones, so with voices in the
// mix it is the voices' level. The demo sends its tones at -20 dBFS and
// they arrive near -21. Heard: -35 dBFS or louder and at least 6 dB above
// the floor (a loud noise that lifts every frequency is not a tone).
// Silent: below -45 dBFS, whatever the floor: voices of the others leave
// up to about -54 dBFS at a silent sender's frequency. In between, or
// loud but not above the floor: unclear.
Verdict Judge(double tone_db, double noise_db);

struct Cell {
  std::string sender;
  double tone_db = -200;
  bool expected_heard = false;
  Verdict verdict = Verdict::kNoAudio;
  bool as_expected = false;
};

struct ReceiverRow {
  std::string receiver;
  double seconds = 0;  // length of the judged window
  double noise_db = -200;
  std::vector<Cell> cells;  // one per other participant, in plan order
};

struct PhaseResult {
  std::vector<ReceiverRow> rows;
};

struct PlanResult {
  std::vector<PhaseResult> phases;
  bool all_as_expected = true;
};

// Byte offset of the samples in a WAV file (past the "data" chunk header),
// or -1 when the file has none.
int64_t WavDataOffset(const std::string& path);

// Measures every window of the plan. `recordings` holds each participant's
// recording by name, `data_offsets` the WavDataOffset of each (a missing
// entry counts as the canonical 44). A recording missing from `recordings`
// gives kNoAudio cells.
PlanResult AnalysePlan(
    const Plan& plan,
    const std::map<std::string, testing::WavAudio>& recordings,
    const std::map<std::string, int64_t>& data_offsets = {});

// The table: one block a phase, one row a receiver, one column a sender.
std::string FormatTable(const Plan& plan, const PlanResult& result);

}  // namespace demo
}  // namespace parley

#endif  // PARLEY_TOOLS_DEMO_WHO_HEARD_WHOM_H_
