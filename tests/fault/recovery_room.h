// RecoveryRoom: a two-member room for the gateway and media recovery tests
// and their benchmark, inside the test's network namespace. The real Janus
// (sessions reclaimable) and parley-roomd, and two parley-cli members,
// Alice (administrator, 440 Hz) and Bob (880 Hz), whose gateway link runs
// through a TcpFaultProxy. What each member plays goes, as 16 kHz mono
// PCM, into a FIFO that a ToneTap reads as it arrives, so that what is
// heard is known in wall-clock time, across peer connections. Used from
// the test's main thread.
#ifndef PARLEY_TESTS_FAULT_RECOVERY_ROOM_H_
#define PARLEY_TESTS_FAULT_RECOVERY_ROOM_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/cli_process.h"
#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/roomd_process.h"
#include "tests/fixtures/tcp_fault_proxy.h"

namespace parley {
namespace testing {

using Clock = std::chrono::steady_clock;

// Reads a FIFO of 16-bit mono PCM at 16 kHz and decides for every 20 ms
// block whether `tone` is heard (at least -45 dBFS and 15 dB above
// `other`). One reader thread; the queries may run on any thread.
class ToneTap {
 public:
  ToneTap(const std::string& fifo, double tone, double other);
  ~ToneTap();
  bool ok() const { return fd_ >= 0; }
  const std::string& fifo() const { return fifo_; }

  // The first block at or after `from` in which the tone is heard.
  bool HeardAfter(Clock::time_point from, Clock::time_point* when) const;
  // The longest stretch in [from, to) between blocks in which the tone is
  // heard, in wall-clock time (0 when no block was heard).
  std::chrono::milliseconds LongestSilence(Clock::time_point from,
                                           Clock::time_point to) const;
  // The share of 20 ms blocks (by arrival, expected at 50 a second) in
  // [from, to) in which the tone is heard.
  double HeardShare(Clock::time_point from, Clock::time_point to) const;

 private:
  void Run();

  const std::string fifo_;
  const double tone_;
  const double other_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> heard_;  // guarded by mutex_
  std::thread thread_;
};

class RecoveryRoom {
 public:
  static constexpr double kAlice = 440.0;
  static constexpr double kBob = 880.0;
  static constexpr int kLinkGateway = 1;
  static constexpr int kLinkMedia = 2;
  static constexpr int kStateUp = 1;
  static constexpr int kStateReconnecting = 2;

  // `scratch` holds the configuration, FIFOs and logs.
  explicit RecoveryRoom(std::string scratch);
  ~RecoveryRoom();

  // Starts the peers and the two members, makes the room, enters both and
  // starts the meeting; false with the reason in error().
  bool Start(const std::vector<std::string>& extra_options = {});
  const std::string& error() const { return error_; }

  CliProcess& alice() { return *alice_; }
  CliProcess& bob() { return *bob_; }
  TcpFaultProxy& proxy() { return *proxy_; }
  JanusProcess& janus() { return janus_; }
  const ToneTap& alice_hears() const { return *alice_tap_; }  // Bob's tone
  const ToneTap& bob_hears() const { return *bob_tap_; }      // Alice's

  // Waits until `member` has reported `link` in `state` more often than
  // `before` times (a count taken before the fault); the line, or empty.
  std::string WaitForLinkState(CliProcess& member, int link, int state,
                               size_t before,
                               std::chrono::milliseconds timeout);
  static size_t CountLinkState(const CliProcess& member, int link, int state);
  // The link-state lines of `member`, "link/state" each, in order.
  static std::vector<std::string> LinkStates(const CliProcess& member);

  // Janus: killed (SIGKILL) and started again on the same port.
  void KillJanus() { janus_.Kill(); }
  bool RestartJanus();
  // Every UDP packet in the namespace dropped (nftables), and let through
  // again; false when nft cannot be run.
  static bool BlockMedia();
  static bool UnblockMedia();

  // Ends both members (their sessions close) and the peers.
  void Finish();

 private:
  std::string Sink(const std::string& fifo) const;
  std::vector<std::string> Args(const std::string& fifo, double tone,
                                const std::vector<std::string>& extra) const;

  const std::string dir_;
  JanusOptions janus_options_;
  JanusProcess janus_;
  RoomdProcess roomd_;
  std::unique_ptr<TcpFaultProxy> proxy_;
  std::unique_ptr<ToneTap> alice_tap_;
  std::unique_ptr<ToneTap> bob_tap_;
  std::unique_ptr<CliProcess> alice_;
  std::unique_ptr<CliProcess> bob_;
  std::string error_;
};

}  // namespace testing
}  // namespace parley

#endif  // PARLEY_TESTS_FAULT_RECOVERY_ROOM_H_
