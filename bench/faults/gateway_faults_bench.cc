// Recovery of the gateway link and the media, measured: two parley-cli
// members (Alice 440 Hz, Bob 880 Hz) in a room of the real Janus and
// parley-roomd (tests/fault/recovery_room.h), in the benchmark's own
// network namespace:
//   scripts/netns-run build/bench/faults/gateway_faults_bench
//       [--trials=N] [--restart-trials=N] [--block-trials=N]
//
// Faults, one room per kind, trials one after another with the audio
// flowing in between:
//   cut      the WebSocket reset by the proxy (the link returns at once);
//   restart  Janus killed, and started again on its port after 1 s (the
//            link returns when Janus listens);
//   block    every UDP packet dropped by nftables for 5 s (the link
//            returns at the unblock).
// For each trial, from the link's return: (a) the link-state "up" of the
// link that recovers (the gateway for cut and restart, the media for block
// and restart), as Alice's host is told; (b) the first 20 ms block in
// which each member hears the other's tone again (the later of the two);
// and the audio gap, the longest stretch around the fault in which either
// member heard nothing of the other, beside the same measure over the 2 s
// before the fault (the anchor: blocks arrive unevenly even without a
// fault). Median, minimum and maximum are printed per fault.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault/recovery_room.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Trial {
  double up_ms = -1;     // (a)
  double audio_ms = -1;  // (b)
  double gap_ms = -1;
  // The same measure over the 2 s before the fault: the anchor that the
  // gap is read against (20 ms blocks arrive unevenly even without one).
  double anchor_gap_ms = -1;
};

enum class Fault { kCut, kRestart, kBlock };

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void Summary(const char* name, const std::vector<Trial>& trials) {
  auto stats = [](std::vector<double> v, const char* label) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }),
            v.end());
    if (v.empty()) {
      std::printf("  %-28s no value\n", label);
      return;
    }
    std::sort(v.begin(), v.end());
    std::printf("  %-28s median %7.0f  min %7.0f  max %7.0f  (n=%zu)\n", label,
                v[v.size() / 2], v.front(), v.back(), v.size());
  };
  std::vector<double> up, audio, gap, anchor;
  for (const Trial& t : trials) {
    up.push_back(t.up_ms);
    audio.push_back(t.audio_ms);
    gap.push_back(t.gap_ms);
    anchor.push_back(t.anchor_gap_ms);
  }
  std::printf("%s (%zu trials)\n", name, trials.size());
  stats(up, "link up after return (ms)");
  stats(audio, "audio back after return (ms)");
  stats(gap, "audio gap (ms)");
  stats(anchor, "anchor: same, no fault (ms)");
  std::fflush(stdout);
}

std::vector<Trial> Run(Fault fault, int trials, const std::string& dir) {
  std::vector<Trial> out;
  RecoveryRoom room(dir);
  if (!room.Start({"ice_restart_after_ms=1000"})) {
    std::fprintf(stderr, "room: %s\n", room.error().c_str());
    return out;
  }
  const int link = fault == Fault::kCut ? RecoveryRoom::kLinkGateway
                                        : RecoveryRoom::kLinkMedia;
  for (int i = 0; i < trials; ++i) {
    std::this_thread::sleep_for(seconds(2));
    const size_t before = RecoveryRoom::CountLinkState(room.alice(), link,
                                                       RecoveryRoom::kStateUp);
    const Clock::time_point start = Clock::now();
    double anchor = 0;
    for (const ToneTap* tap : {&room.alice_hears(), &room.bob_hears()}) {
      anchor = std::max(
          anchor, static_cast<double>(
                      tap->LongestSilence(start - seconds(2), start).count()));
    }
    switch (fault) {
      case Fault::kCut:
        room.proxy().Cut();
        break;
      case Fault::kRestart:
        room.KillJanus();
        std::this_thread::sleep_for(seconds(1));
        if (!room.RestartJanus()) {
          std::fprintf(stderr, "janus: %s\n", room.error().c_str());
          return out;
        }
        break;
      case Fault::kBlock:
        if (!RecoveryRoom::BlockMedia()) {
          std::fprintf(stderr, "nft cannot run\n");
          return out;
        }
        std::this_thread::sleep_for(seconds(5));
        RecoveryRoom::UnblockMedia();
        break;
    }
    const Clock::time_point back = Clock::now();
    Trial trial;
    if (!room.WaitForLinkState(room.alice(), link, RecoveryRoom::kStateUp,
                               before, seconds(30))
             .empty()) {
      trial.up_ms = Ms(Clock::now() - back);
    }
    // Heard again: the first heard block after the return, once the tone
    // has gone (or at the return when it never went, as after a cut).
    std::this_thread::sleep_for(seconds(4));
    double audio = 0;
    double gap = 0;
    for (const ToneTap* tap : {&room.alice_hears(), &room.bob_hears()}) {
      Clock::time_point heard;
      if (fault == Fault::kCut) {
        audio = std::max(audio, 0.0);
      } else if (tap->HeardAfter(back, &heard)) {
        audio = std::max(audio, Ms(heard - back));
      } else {
        audio = -1e9;
      }
      gap = std::max(
          gap,
          static_cast<double>(
              tap->LongestSilence(start - seconds(1), Clock::now()).count()));
    }
    trial.audio_ms = audio < 0 ? -1 : audio;
    trial.gap_ms = gap;
    trial.anchor_gap_ms = anchor;
    std::printf(
        "  trial %d: up %.0f ms, audio %.0f ms, gap %.0f ms (anchor %.0f ms)\n",
        i + 1, trial.up_ms, trial.audio_ms, trial.gap_ms, trial.anchor_gap_ms);
    std::fflush(stdout);
    out.push_back(trial);
  }
  return out;
}

int Main(int argc, char** argv) {
  int trials = 10, restart_trials = 10, block_trials = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--trials=", 9) == 0) {
      trials = std::atoi(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--restart-trials=", 17) == 0) {
      restart_trials = std::atoi(argv[i] + 17);
    } else if (std::strncmp(argv[i], "--block-trials=", 15) == 0) {
      block_trials = std::atoi(argv[i] + 15);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  setenv("PARLEY_BINARY_DIR", PARLEY_BENCH_BINARY_DIR, 0);
  char pattern[] = "/tmp/parley-faults-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::vector<Trial> cut = Run(Fault::kCut, trials, dir);
  Summary("WebSocket cut", cut);
  std::vector<Trial> restart = Run(Fault::kRestart, restart_trials, dir);
  Summary("Janus restart (from Janus listening)", restart);
  std::vector<Trial> block = Run(Fault::kBlock, block_trials, dir);
  Summary("Media blocked 5 s (from the unblock)", block);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return cut.empty() || restart.empty() || block.empty() ? 1 : 0;
}

}  // namespace
}  // namespace testing
}  // namespace parley

int main(int argc, char** argv) { return parley::testing::Main(argc, argv); }
