/*
 * Runs a two-member audio call against real server processes and records when each member's tone
 * is heard, so that a test can measure how long a fault silences it. Start brings up the servers,
 * the proxy and the taps before the members, because the members' arguments contain the proxy's
 * port and the FIFO paths. From then on each tap's reader thread turns PCM into a list of arrival
 * times, and the query methods search that list under the same mutex. Faults are made from outside
 * the members, by restarting Janus behind the proxy or by dropping UDP, while their printed
 * callback lines show how they react.
 */
#include "tests/fault/recovery_room.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "tests/fixtures/audio_analysis.h"

namespace parley {
namespace testing {

namespace {

constexpr int kRate = 16000;
// 16000 / 50 = 320 samples, which is 640 bytes of 16-bit mono.
constexpr size_t kBlock = kRate / 50;  // 20 ms

}  // namespace

ToneTap::ToneTap(const std::string& fifo, double tone, double other)
    : fifo_(fifo), tone_(tone), other_(other) {
  unlink(fifo_.c_str());
  if (mkfifo(fifo_.c_str(), 0600) != 0 || pipe(wake_) != 0) return;
  // Read and write: the FIFO never reports an end while the members'
  // pipelines come and go.
  fd_ = open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // The thread starts last, once both descriptors it polls exist. After an earlier failure fd_
  // stays -1, ok() is false and no thread runs.
  if (fd_ >= 0) thread_ = std::thread([this] { Run(); });
}

ToneTap::~ToneTap() {
  // Wakes the reader from poll. It must be joined before the descriptors are closed, or it could
  // poll a closed or reused number.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
  unlink(fifo_.c_str());
}

void ToneTap::Run() {
  WavAudio block;
  block.sample_rate = kRate;
  block.channels = 1;
  std::string pending;
  char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) continue;
    // Checked before the audio, so that a steadily filled FIFO cannot delay the exit.
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t n = read(fd_, buffer, sizeof(buffer));
    if (n <= 0) continue;
    // One arrival time serves all blocks completed by this read: 1500 bytes with nothing pending
    // give two blocks with the same time, and 220 bytes wait for the next read.
    const Clock::time_point now = Clock::now();
    pending.append(buffer, static_cast<size_t>(n));
    while (pending.size() >= kBlock * 2) {
      block.samples.clear();
      for (size_t i = 0; i < kBlock; ++i) {
        // Little-endian. The low byte goes through uint8_t because a signed char would spread its
        // sign over the high byte. Bytes 00 80 give -32768, which scales to -1.0.
        const int16_t sample = static_cast<int16_t>(
            static_cast<uint8_t>(pending[2 * i]) |
            (static_cast<uint8_t>(pending[2 * i + 1]) << 8));
        block.samples.push_back(sample / 32768.0);
      }
      pending.erase(0, kBlock * 2);
      const double tone = ToneLevelDb(block, tone_, 0, kBlock);
      const double other = ToneLevelDb(block, other_, 0, kBlock);
      // With the tone at -20 dB, the other at -40 counts as heard (20 dB apart) and the other at
      // -30 does not (10 dB).
      if (tone > -45 && tone - other >= 15) {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back(now);
      }
    }
  }
}

bool ToneTap::HeardAfter(Clock::time_point from,
                         Clock::time_point* when) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Binary search works because Run appends times of a steady clock, so heard_ is in ascending
  // order. `when` is written only on success.
  auto it = std::lower_bound(heard_.begin(), heard_.end(), from);
  if (it == heard_.end()) return false;
  *when = *it;
  return true;
}

std::chrono::milliseconds ToneTap::LongestSilence(Clock::time_point from,
                                                  Clock::time_point to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto begin = std::lower_bound(heard_.begin(), heard_.end(), from);
  auto end = std::lower_bound(heard_.begin(), heard_.end(), to);
  // With no block heard, the whole window counts as silence.
  if (begin == end) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
  }
  Clock::duration longest{0};
  // Gaps between neighbouring heard blocks: times 100, 120 and 400 ms give 280 ms. A single block
  // gives 0, and the stretches before the first and after the last block are not counted.
  for (auto it = begin; it + 1 < end; ++it) {
    longest = std::max(longest, *(it + 1) - *it);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

double ToneTap::HeardShare(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto begin = std::lower_bound(heard_.begin(), heard_.end(), from);
  auto end = std::lower_bound(heard_.begin(), heard_.end(), to);
  const double expected =
      std::chrono::duration<double>(to - from).count() * 50.0;
  // A 2 s window expects 100 blocks, so 95 heard give 0.95. The cap is for audio that arrives in a
  // burst, and an empty or reversed window gives 0.
  return expected > 0 ? std::min(1.0, (end - begin) / expected) : 0.0;
}

RecoveryRoom::RecoveryRoom(std::string scratch) : dir_(std::move(scratch)) {
  janus_options_.reclaim_session_timeout_s = 30;
}

RecoveryRoom::~RecoveryRoom() { Finish(); }

// The caps must match what Run decodes. Unbuffered writes keep arrival times close to the moment
// of playing.
std::string RecoveryRoom::Sink(const std::string& fifo) const {
  return "audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,"
         "rate=16000 ! filesink buffer-mode=unbuffered location=" +
         fifo;
}

std::vector<std::string> RecoveryRoom::Args(
    const std::string& fifo, double tone,
    const std::vector<std::string>& extra) const {
  std::ostringstream source;
  source << "audiotestsrc is-live=true wave=sine volume=0.3 freq=" << tone;
  // Only the gateway address points at the proxy, so a fault made there leaves the room service
  // connection alone.
  std::vector<std::string> args = {
      "--room-service", "127.0.0.1:" + std::to_string(roomd_.port()),
      "--gateway",      "127.0.0.1:" + std::to_string(proxy_->port()),
      "--option",       "ice_addresses=127.0.0.2",
      "--option",       "keepalive_first_ms=300",
      "--option",       "keepalive_period_ms=500",
      "--option",       "gateway_timeout_ms=1500",
      "--log-level",    "info",
      "--audio-source", source.str(),
      "--audio-sink",   Sink(fifo)};
  for (const std::string& option : extra) {
    args.push_back("--option");
    args.push_back(option);
  }
  return args;
}

bool RecoveryRoom::Start(const std::vector<std::string>& extra_options) {
  if (!janus_.Start(janus_options_)) {
    error_ = janus_.error();
    return false;
  }
  if (!roomd_.Start()) {
    error_ = roomd_.error();
    return false;
  }
  proxy_.reset(new TcpFaultProxy("127.0.0.1", janus_.port()));
  // Each tap listens for the other member's tone and takes the member's own as the one to reject.
  alice_tap_.reset(new ToneTap(dir_ + "/alice.pcm", kBob, kAlice));
  bob_tap_.reset(new ToneTap(dir_ + "/bob.pcm", kAlice, kBob));
  if (!proxy_->ok() || !alice_tap_->ok() || !bob_tap_->ok()) {
    error_ = "proxy or FIFOs could not be made in " + dir_;
    return false;
  }
  alice_.reset(new CliProcess);
  bob_.reset(new CliProcess);
  if (!alice_->Start(Args(alice_tap_->fifo(), kAlice, extra_options)) ||
      !alice_->WaitForLine("ConnCallback status=0")) {
    error_ = "alice did not start";
    return false;
  }
  alice_->Send("create alice theme key1 --allow-join");
  auto created = alice_->WaitForLine("CreateRoomCallback");
  std::smatch m;
  // The match holds iterators into *created, so that string must live unchanged until m[1] is used
  // for Bob's entry.
  if (!created ||
      !std::regex_search(*created, m, std::regex(R"re(room_id="(\d+)")re")) ||
      !alice_->WaitForLine("EnterRoomCallback result=0")) {
    error_ = "alice made no room";
    return false;
  }
  alice_->Send("start-meeting");
  if (!alice_->WaitForLine("MeetingStartEventCallback")) {
    error_ = "no meeting";
    return false;
  }
  if (!bob_->Start(Args(bob_tap_->fifo(), kBob, extra_options)) ||
      !bob_->WaitForLine("ConnCallback status=0")) {
    error_ = "bob did not start";
    return false;
  }
  bob_->Send("enter bob " + std::string(m[1]) + " key1");
  if (!bob_->WaitForLine("EnterRoomCallback result=0", 0,
                         std::chrono::seconds(20))) {
    error_ = "bob did not enter";
    return false;
  }
  // Both hear each other before a fault is made.
  Clock::time_point when;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  const auto from = Clock::now();
  while (Clock::now() < deadline && !(alice_tap_->HeardAfter(from, &when) &&
                                      bob_tap_->HeardAfter(from, &when))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Asked again because the loop also ends at the deadline.
  if (!alice_tap_->HeardAfter(from, &when) ||
      !bob_tap_->HeardAfter(from, &when)) {
    error_ = "the members do not hear each other";
    return false;
  }
  return true;
}

size_t RecoveryRoom::CountLinkState(const CliProcess& member, int link,
                                    int state) {
  return member.CountLines("LinkStateCallback link=" + std::to_string(link) +
                           " state=" + std::to_string(state));
}

// Take `before` with CountLinkState ahead of the fault: with a count of 1, the second such line is
// awaited and the old one does not satisfy the wait.
std::string RecoveryRoom::WaitForLinkState(CliProcess& member, int link,
                                           int state, size_t before,
                                           std::chrono::milliseconds timeout) {
  auto line =
      member.WaitForLine("LinkStateCallback link=" + std::to_string(link) +
                             " state=" + std::to_string(state),
                         before, timeout);
  return line ? *line : std::string();
}

std::vector<std::string> RecoveryRoom::LinkStates(const CliProcess& member) {
  std::vector<std::string> states;
  const std::regex re(R"re(^LinkStateCallback link=(\d) state=(\d))re");
  for (const std::string& line : member.Lines()) {
    std::smatch m;
    if (std::regex_search(line, m, re))
      states.push_back(m[1].str() + "/" + m[2].str());
  }
  return states;
}

bool RecoveryRoom::RestartJanus() {
  if (!janus_.Restart(janus_options_)) {
    error_ = janus_.error();
    return false;
  }
  // The members keep connecting to the same proxy port, whichever port Janus now has. Start must
  // have made the proxy first.
  proxy_->SetTargetPort(janus_.port());
  return true;
}

// TCP still passes, so signalling goes on while media stops. The rule sits in a table of its own,
// which UnblockMedia deletes whole. Finish does not remove it, so the caller must.
bool RecoveryRoom::BlockMedia() {
  return std::system(
             "nft add table inet parley_block && "
             "nft add chain inet parley_block out '{ type filter hook output "
             "priority 0; }' && "
             "nft add rule inet parley_block out meta l4proto udp drop") == 0;
}

bool RecoveryRoom::UnblockMedia() {
  return std::system("nft delete table inet parley_block") == 0;
}

// Members end before the servers, so that their sessions close against live peers. The taps are
// kept, and what was heard can still be queried afterwards.
void RecoveryRoom::Finish() {
  if (alice_) alice_->Finish();
  if (bob_) bob_->Finish();
  alice_.reset();
  bob_.reset();
  janus_.Stop();
  roomd_.Stop();
}

}  // namespace testing
}  // namespace parley
