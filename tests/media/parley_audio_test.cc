// Audio through the whole system: the real parley-roomd, the real Janus
// audiobridge and two parley-cli processes (each one library instance)
// inside the test's network namespace. Each participant sends its own tone
// and records what it plays; the recordings are checked with a Goertzel
// filter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/audio_analysis.h"
#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/roomd_process.h"

namespace parley {
namespace testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr double kAlice = 440.0;  // the administrator's tone
constexpr double kBob = 880.0;
constexpr double kWindow = 0.25;  // seconds per analysis window

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One parley-cli run with its output in a file.
class Cli {
 public:
  Cli(std::vector<std::string> args, std::string out) : out_(std::move(out)) {
    const char* bin = getenv("PARLEY_BINARY_DIR");
    const std::string cli = std::string(bin ? bin : ".") + "/tools/parley-cli";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(cli.c_str()));
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(cli.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Cli() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when it is still running after `timeout` (it
  // is then killed).
  int Wait(seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string Output() const { return ReadAll(out_); }
  // Waits until the output matches `pattern`; returns the first group.
  std::string WaitFor(const std::string& pattern, seconds timeout) const {
    const std::regex re(pattern);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      std::smatch m;
      const std::string text = Output();
      if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1] : m[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string();
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// Which windows of a recording carry `tone`: at least -45 dBFS and 20 dB
// above the other tone and the noise floor.
std::vector<bool> Heard(const WavAudio& audio, double tone, double other) {
  std::vector<bool> out;
  for (const ToneWindow& w : AnalyseWindows(audio, {tone, other}, kWindow)) {
    out.push_back(w.tone_db[0] > -45 && w.tone_db[0] - w.tone_db[1] >= 20 &&
                  w.tone_db[0] - w.noise_db >= 20);
  }
  return out;
}

int FirstHeard(const std::vector<bool>& heard) {
  for (size_t i = 0; i < heard.size(); ++i) {
    if (heard[i]) return static_cast<int>(i);
  }
  return -1;
}

// Fraction of the windows in [from_s, to_s) after `origin` that carry the
// tone.
double HeardShare(const std::vector<bool>& heard, int origin, double from_s,
                  double to_s) {
  int n = 0, yes = 0;
  for (int i = origin + static_cast<int>(from_s / kWindow);
       i < origin + static_cast<int>(to_s / kWindow); ++i) {
    if (i < 0 || i >= static_cast<int>(heard.size())) continue;
    ++n;
    yes += heard[i];
  }
  return n ? static_cast<double>(yes) / n : 0.0;
}

double HeardSeconds(const std::vector<bool>& heard) {
  double s = 0;
  for (bool h : heard) s += h ? kWindow : 0;
  return s;
}

class ParleyAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    janus_ = new JanusProcess();
    JanusOptions options;
    if (!janus_->Start(options)) FAIL() << janus_->error();
    roomd_ = new RoomdProcess();
    if (!roomd_->Start()) FAIL() << roomd_->error();
  }
  static void TearDownTestSuite() {
    delete janus_;
    delete roomd_;
    janus_ = nullptr;
    roomd_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(janus_ && janus_->running() && roomd_ && roomd_->running());
    char pattern[] = "/tmp/parley-audio-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (HasFailure() || getenv("PARLEY_KEEP_SCRATCH")) {
      std::cerr << "outputs kept in " << dir_ << "\n";
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::vector<std::string> Args(const std::string& name, double tone) {
    std::ostringstream source;
    source << "audiotestsrc is-live=true wave=sine volume=0.3 freq=" << tone;
    return {"--room-service", "127.0.0.1:" + std::to_string(roomd_->port()),
            "--gateway",      "127.0.0.1:" + std::to_string(janus_->port()),
            "--option",       "ice_addresses=127.0.0.2",
            "--log-level",    "info",
            "--audio-source", source.str(),
            "--audio-sink",   "wavenc ! filesink location=" + Wav(name),
            "--option",       option_};
  }
  std::string Wav(const std::string& name) {
    return dir_ + "/" + name + ".wav";
  }
  std::string Out(const std::string& name) {
    return dir_ + "/" + name + ".txt";
  }

  // Alice creates a room and runs `alice_commands`; once the room exists,
  // Bob enters it (muted if asked) and runs `bob_commands`. Both
  // recordings are loaded.
  void Run(std::vector<std::string> alice_commands,
           std::vector<std::string> bob_commands, bool bob_muted,
           WavAudio* alice_rec, WavAudio* bob_rec) {
    // Fresh user ids and files for every run: the room service keeps a
    // member who went away for a grace period.
    ++run_;
    const std::string alice_name = "alice" + std::to_string(run_);
    const std::string bob_name = "bob" + std::to_string(run_);
    for (std::string& c : alice_commands) {
      if (c == "mute bob") c = "mute " + bob_name;
    }
    std::vector<std::string> a = Args(alice_name, kAlice);
    a.push_back("create " + alice_name + " theme key1 --allow-join");
    a.push_back("wait EnterRoomCallback");
    a.insert(a.end(), alice_commands.begin(), alice_commands.end());
    Cli alice(a, Out(alice_name));
    const std::string room =
        alice.WaitFor(R"re(CreateRoomCallback room_id="(\d+)")re", seconds(15));
    ASSERT_FALSE(room.empty()) << alice.Output();
    // Bob enters after Alice's own set-up is through.
    ASSERT_FALSE(alice.WaitFor("EnterRoomCallback", seconds(15)).empty());
    std::vector<std::string> b = Args(bob_name, kBob);
    b.push_back("enter " + bob_name + " " + room + " key1" +
                (bob_muted ? " --muted" : ""));
    b.push_back("wait EnterRoomCallback");
    b.insert(b.end(), bob_commands.begin(), bob_commands.end());
    Cli bob(b, Out(bob_name));
    EXPECT_EQ(bob.Wait(seconds(60)), 0) << bob.Output();
    EXPECT_EQ(alice.Wait(seconds(60)), 0) << alice.Output();
    std::string error;
    ASSERT_TRUE(ReadWav(Wav(alice_name), alice_rec, &error)) << error;
    ASSERT_TRUE(ReadWav(Wav(bob_name), bob_rec, &error)) << error;
  }

  // Both clients' output of the latest Run.
  std::string Outputs() {
    return ReadAll(Out("alice" + std::to_string(run_))) +
           ReadAll(Out("bob" + std::to_string(run_)));
  }

  static JanusProcess* janus_;
  static RoomdProcess* roomd_;
  std::string dir_;
  int run_ = 0;
  // One more option for both clients.
  std::string option_ = "bridge_join_offer=off";
};

JanusProcess* ParleyAudioTest::janus_ = nullptr;
RoomdProcess* ParleyAudioTest::roomd_ = nullptr;

// In a running meeting each side hears the other's tone, well above its
// own and the noise. Bob's Silence gives Alice silence within a second;
// Speak brings his tone back.
TEST_F(ParleyAudioTest, TonesCrossAndSilenceThenSpeakSwitchTheMicrophone) {
  WavAudio alice_rec, bob_rec;
  Run({"start-meeting", "sleep 13"},
      {"sleep 3", "silence", "sleep 3", "speak", "sleep 3"}, false, &alice_rec,
      &bob_rec);
  if (HasFatalFailure()) return;
  std::cerr << "alice: " << DescribeRecording(alice_rec, {kAlice, kBob}, 1)
            << "\nbob:   " << DescribeRecording(bob_rec, {kAlice, kBob}, 1)
            << "\n";
  const std::vector<bool> bob_in_alice = Heard(alice_rec, kBob, kAlice);
  const int on = FirstHeard(bob_in_alice);
  ASSERT_GE(on, 0) << "Alice never hears Bob";
  EXPECT_GE(HeardShare(bob_in_alice, on, 0.5, 2.5), 0.9) << "before silence";
  // Up to half a second before Speak: Bob's library shortens the bridge's
  // buffer of his audio while he is silent, so his tone comes back up to
  // 100 ms sooner after "on" than it first took to arrive.
  EXPECT_LE(HeardShare(bob_in_alice, on, 4.0, 5.5), 0.0) << "after silence";
  EXPECT_GE(HeardShare(bob_in_alice, on, 7.0, 8.5), 0.9) << "after speak";
  // Silence is silence, not a quieter tone.
  const size_t from =
      static_cast<size_t>((on * kWindow + 4.0) * alice_rec.sample_rate);
  const size_t to =
      static_cast<size_t>((on * kWindow + 5.5) * alice_rec.sample_rate);
  EXPECT_LT(RmsLevelDb(alice_rec, from, to), -50.0);

  // Bob hears Alice's tone, not his own, from his start to his end.
  const std::vector<bool> alice_in_bob = Heard(bob_rec, kAlice, kBob);
  const int bob_on = FirstHeard(alice_in_bob);
  ASSERT_GE(bob_on, 0) << "Bob never hears Alice";
  EXPECT_GE(HeardShare(alice_in_bob, bob_on, 0.5, 8.0), 0.9);
  EXPECT_LE(HeardSeconds(Heard(bob_rec, kBob, kAlice)), 0.0);
}

// The microphone after "webrtcup", as Bob's tone reaches Alice: no meeting
// → off; a meeting and Bob not muted → on; a meeting and Bob entered
// muted → off. (The track starts enabled, so a first moment of sound
// before the decision is allowed.)
TEST_F(ParleyAudioTest, MicrophoneRulesAfterWebrtcup) {
  struct Case {
    const char* name;
    bool meeting;
    bool bob_muted;
    bool heard;
  };
  const Case cases[] = {
      {"no meeting", false, false, false},
      {"meeting, not muted", true, false, true},
      {"meeting, entered muted", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> alice;
    if (c.meeting) alice.push_back("start-meeting");
    alice.push_back("sleep 7");
    WavAudio alice_rec, bob_rec;
    Run(alice, {"sleep 4"}, c.bob_muted, &alice_rec, &bob_rec);
    if (HasFatalFailure()) return;
    const double heard = HeardSeconds(Heard(alice_rec, kBob, kAlice));
    if (c.heard) {
      EXPECT_GE(heard, 3.0) << DescribeRecording(alice_rec, {kAlice, kBob});
    } else {
      EXPECT_LE(heard, 0.75) << DescribeRecording(alice_rec, {kAlice, kBob});
    }
  }
}

// The administrator's MuteOne silences Bob; MuteAll silences Bob while
// Alice, the administrator, keeps speaking.
TEST_F(ParleyAudioTest, AdministratorMuteOneAndMuteAll) {
  struct Case {
    const char* name;
    const char* command;
  };
  const Case cases[] = {{"mute one", "mute bob"}, {"mute all", "mute-all"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WavAudio alice_rec, bob_rec;
    Run({"start-meeting", "wait EnterEventCallback 15", "sleep 3", c.command,
         "sleep 5"},
        {"sleep 9"}, false, &alice_rec, &bob_rec);
    if (HasFatalFailure()) return;
    const std::vector<bool> bob_in_alice = Heard(alice_rec, kBob, kAlice);
    const int on = FirstHeard(bob_in_alice);
    ASSERT_GE(on, 0) << "Alice never hears Bob";
    EXPECT_GE(HeardShare(bob_in_alice, on, 0.5, 2.0), 0.9) << "before";
    EXPECT_LE(HeardShare(bob_in_alice, on, 4.5, 7.0), 0.0) << "after";
    // Alice is heard by Bob all along.
    const std::vector<bool> alice_in_bob = Heard(bob_rec, kAlice, kBob);
    const int bob_on = FirstHeard(alice_in_bob);
    ASSERT_GE(bob_on, 0);
    EXPECT_GE(HeardShare(alice_in_bob, bob_on, 0.5, 7.0), 0.9);
  }
}

// With the offer in the bridge's "join" (and its answer in "joined"),
// both clients' joins still make a call that carries both tones.
TEST_F(ParleyAudioTest, WithTheOfferInTheJoinTonesCross) {
  option_ = "bridge_join_offer=on";
  WavAudio alice_rec, bob_rec;
  Run({"start-meeting", "sleep 7"}, {"sleep 4"}, false, &alice_rec, &bob_rec);
  if (HasFatalFailure()) return;
  const std::string out = Outputs();
  size_t offers = 0;
  for (size_t at = out.find("The offer goes with the audio bridge's");
       at != std::string::npos;
       at = out.find("The offer goes with the audio bridge's", at + 1)) {
    ++offers;
  }
  EXPECT_EQ(offers, 2u) << out;
  EXPECT_EQ(out.find("did not answer the offer"), std::string::npos) << out;
  const std::vector<bool> bob_in_alice = Heard(alice_rec, kBob, kAlice);
  const int on = FirstHeard(bob_in_alice);
  ASSERT_GE(on, 0) << "Alice never hears Bob";
  EXPECT_GE(HeardShare(bob_in_alice, on, 0.5, 2.5), 0.9);
  const std::vector<bool> alice_in_bob = Heard(bob_rec, kAlice, kBob);
  const int bob_on = FirstHeard(alice_in_bob);
  ASSERT_GE(bob_on, 0) << "Bob never hears Alice";
  EXPECT_GE(HeardShare(alice_in_bob, bob_on, 0.5, 2.5), 0.9);
}

}  // namespace
}  // namespace testing
}  // namespace parley
