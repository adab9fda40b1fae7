// Mouth-to-ear delay and join speed of Parley beside headless Chromium,
// through the real parley-roomd and Janus audiobridge, in the benchmark's
// own network namespace:
//   scripts/netns-run build/bench/latency/mouth_to_ear_bench [--rounds=N]
//       [--chirps=N] [--joins=N] [--no-joins] [--cpu-seconds=S]
//       [--cpu-period-ms=P] [--bridge-prebuffer=N] [--only=delay|joins|cpu]
//       [--kinds=PP,CC,PC,CP] [--loss-rounds=N] [--loss-seconds=S]
//       [--link-joins=N] [--only=loss|linkjoins]
//
// Delay. A sender emits a short chirp whenever the wall clock crosses a
// whole second; the receiver's recording, with the wall-clock time of its
// samples, is cross-correlated with the chirp, and each chirp's delay is
// where the correlation peaks after its second began. Each session is one
// room with one sender and one receiver (plus, for Chromium → Chromium, a
// silent parley-cli that made the room). Parley participants are parley-cli
// processes: their microphone is a udpsrc fed by this program with 10 ms
// packets of 16 kHz PCM, each sent when its last sample is due (as a sound
// card delivers a period), and their loudspeaker a udpsink (clock-synced,
// as a sound card plays) back to this program, which stamps each packet as
// it arrives. Chromium's microphone is an AudioWorklet writing the chirps
// into a MediaStream, its loudspeaker an AudioWorklet on the remote track
// (tests/browser/). The kinds are interleaved: each round runs Parley →
// Parley, Chromium → Chromium, Parley → Chromium and Chromium → Parley.
//
// Join speed. Chromium (one browser, one page, `--joins` visits one after
// another, the first cold) and Parley (the media engine as the library
// runs it, certificate and plugins made ahead) join a room where a tone is
// playing: offer → "webrtcup", join → "webrtcup", offer → first audio.
//
// --bridge-prebuffer=N has every Parley participant ask the audio bridge
// to buffer N packets of its audio before mixing it (the
// bridge_prebuffer_packets option; by default the bridge's own, 6).
//
// CPU. parley-cli and Chromium (the browser process and its children)
// stream in one room for S seconds (default 20; 0 skips it), each with its
// audio processing on, each sending a tone and hearing the other's; then
// both silence their track (Chromium disables it, parley-cli runs
// "silence") and are measured S seconds more, still hearing each other.
// Parley's tone comes in buffers of P ms (default 20, the period the
// library asks of a capture device; 10 is what a device at PulseAudio's
// default period delivers). Parley's CPU is also shown per thread
// (scheduler run time from /proc), with its wake-ups.
//
// Loss (--loss-rounds=N, default 0; 2 with --only=loss). One side sits in
// a network namespace of its own behind tests/media/impaired-link (every
// packet delayed by 20 ± 20 ms; 2 % of the UDP a listener there receives,
// or a speaker there sends, dropped), with Janus and parley-roomd on the
// link's near end; a speaker
// sends a steady 440 Hz tone, and the listener's recording is judged from
// two seconds after its first sound for S seconds (default 12) in 10 ms
// windows: silent ones (what the playback left out) and audible ones off
// the tone (concealment or splices a listener may hear). Each round has
// four sessions: a Parley speaker to a Parley and to a Chromium listener
// behind the link (each listener's own concealment of the loss it gets),
// and a Parley and a Chromium speaker behind the link to a Parley listener
// (the bridge's concealment of what each sender lost). Then each
// listener's own figures: packets lost on the way to it, 20 ms frames
// played as concealment, its jitter buffer's wait.
//
// Entry behind the link (--link-joins=N, default 0; 6 with
// --only=linkjoins). A parley-cli behind the link (20 ms each way, no
// jitter, no loss) enters a room with a tone: from its "enter" to its media
// link up, N entries with the offer in "configure" after "joined" and N
// with it in "join" (the bridge_join_offer option), alternating.
//
// --only=delay, --only=joins, --only=cpu, --only=loss or --only=linkjoins
// runs that phase alone;
// --kinds picks the delay sessions' pairings (sender then receiver, P for
// Parley, C for Chromium; all four by default).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/cli_process.h"
#include "tests/fixtures/audio_analysis.h"
#include "tests/fixtures/browser_process.h"
#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/roomd_process.h"
#include "tests/fixtures/test_json.h"
#include "tests/media/media_participant.h"

using namespace parley::testing;  // NOLINT: a benchmark program
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int kPeriodMs = 1000;  // one chirp per wall-clock second
constexpr int kMouthRate = 16000;
constexpr double kChirpMs = 8.0;

double WallMs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The chirp of tests/browser/worklets.js: 1 → 3 kHz in 8 ms, Hann window.
double Chirp(int i, int rate) {
  const int n = static_cast<int>(std::lround(kChirpMs * rate / 1000));
  if (i < 0 || i >= n) return 0;
  const double t = static_cast<double>(i) / rate;
  const double k = 2000 / (kChirpMs / 1000);
  const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
  return 0.5 * w * std::sin(2 * M_PI * (1000 * t + 0.5 * k * t * t));
}

// A recording with the wall-clock time of its first sample.
struct Timed {
  int rate = 0;
  std::vector<double> samples;
  double start_ms = 0;
};

// The delay of each chirp (ms) that the recording holds: the lag of the
// normalised cross-correlation's peak within [0, 700) ms after the second
// it was sent on. A peak below 0.5 is a chirp not found.
std::vector<double> ChirpDelays(const Timed& rec, int* missed) {
  std::vector<double> out;
  const int n = static_cast<int>(std::lround(kChirpMs * rec.rate / 1000));
  std::vector<double> tpl(n);
  double tpl_energy = 0;
  for (int i = 0; i < n; ++i) {
    tpl[i] = Chirp(i, rec.rate);
    tpl_energy += tpl[i] * tpl[i];
  }
  const double end_ms = rec.start_ms + 1000.0 * rec.samples.size() / rec.rate;
  // Skip the first second: the receiver's jitter buffer settles.
  for (double k = std::ceil((rec.start_ms + 1000) / kPeriodMs) * kPeriodMs;
       k + 800 < end_ms; k += kPeriodMs) {
    const long from = std::lround((k - rec.start_ms) * rec.rate / 1000);
    const long to = from + std::lround(0.7 * rec.rate);
    double best = 0;
    long best_at = -1;
    for (long s = std::max(0L, from); s < to; ++s) {
      if (s + n > static_cast<long>(rec.samples.size())) break;
      double dot = 0, energy = 0;
      for (int i = 0; i < n; ++i) {
        const double x = rec.samples[s + i];
        dot += x * tpl[i];
        energy += x * x;
      }
      if (energy <= 0) continue;
      const double c = dot / std::sqrt(energy * tpl_energy);
      if (c > best) {
        best = c;
        best_at = s;
      }
    }
    if (best >= 0.5 && best_at >= 0) {
      out.push_back(1000.0 * (best_at - from) / rec.rate);
    } else {
      ++*missed;
    }
  }
  return out;
}

// Parley's microphone: 10 ms packets of 16 kHz PCM with the chirps, each
// sent to 127.0.0.1:port when its last sample is due.
class Mouth {
 public:
  explicit Mouth(int port) : port_(port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~Mouth() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  void Run() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int per = kMouthRate / 100;
    // Packets start on a whole 10 ms of the wall clock.
    long long first = static_cast<long long>(WallMs() / 10) + 1;
    std::vector<int16_t> pcm(per);
    for (long long p = first; !stop_; ++p) {
      for (int i = 0; i < per; ++i) {
        // Sample time in units of 1/16000 s since the epoch.
        const long long sample = p * per + i;
        const long long in_period = sample % (kMouthRate * kPeriodMs / 1000);
        pcm[i] = static_cast<int16_t>(
            32767 * Chirp(static_cast<int>(in_period), kMouthRate));
      }
      // Due when the packet's last sample is: the start of the next one.
      const double due_ms = (p + 1) * 10.0;
      timespec t{};
      t.tv_sec = static_cast<time_t>(due_ms / 1000);
      t.tv_nsec = static_cast<long>((due_ms - t.tv_sec * 1000.0) * 1e6);
      clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr);
      sendto(fd_, pcm.data(), pcm.size() * 2, 0,
             reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
  }

  int port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Parley's loudspeaker: 16 kHz PCM packets from the udpsink, stamped on
// arrival.
class Ear {
 public:
  Ear() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Ear() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // What arrived between the two wall-clock times, with the first
  // sample's time from the median of (arrival - sample index / rate).
  Timed Between(double from_ms, double to_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    Timed t;
    t.rate = kMouthRate;
    std::vector<double> offsets;
    for (const Packet& p : packets_) {
      if (p.arrival_ms < from_ms || p.arrival_ms > to_ms) continue;
      offsets.push_back(p.arrival_ms - 1000.0 * t.samples.size() / t.rate);
      for (int16_t s : p.pcm) t.samples.push_back(s / 32768.0);
    }
    if (!offsets.empty()) {
      std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2,
                       offsets.end());
      t.start_ms = offsets[offsets.size() / 2];
    }
    return t;
  }

 private:
  struct Packet {
    double arrival_ms;
    std::vector<int16_t> pcm;
  };
  void Run() {
    std::vector<int16_t> buffer(8192);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd_, buffer.data(), buffer.size() * 2, 0);
      const double now = WallMs();
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back(
          {now, std::vector<int16_t>(buffer.begin(), buffer.begin() + n / 2)});
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Packet> packets_;  // guarded by mutex_
};

int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct Services {
  JanusProcess janus;
  RoomdProcess roomd;
  std::string host = "127.0.0.1";  // where Janus and parley-roomd listen
  int bridge_prebuffer = 0;        // 0: the bridge's own
};

// A parley-cli of the services, gathering ICE candidates on `ice`.
std::vector<std::string> CliArgs(const Services& s, const std::string& source,
                                 const std::string& sink,
                                 const std::string& ice = "127.0.0.2") {
  std::vector<std::string> args = {
      "--room-service", s.host + ":" + std::to_string(s.roomd.port()),
      "--gateway",      s.host + ":" + std::to_string(s.janus.port()),
      "--option",       "ice_addresses=" + ice,
      "--audio-source", source,
      "--audio-sink",   sink};
  if (s.bridge_prebuffer > 0) {
    args.push_back("--option");
    args.push_back("bridge_prebuffer_packets=" +
                   std::to_string(s.bridge_prebuffer));
  }
  return args;
}

// 10 ms a buffer, as a sound card's period (the default of 1024 samples
// would report 64 ms of source latency at 16 kHz).
const char kSilentSource[] =
    "audiotestsrc is-live=true wave=silence samplesperbuffer=160";

std::string UdpSource(int port) {
  return "udpsrc address=127.0.0.1 port=" + std::to_string(port) +
         " caps=\"audio/x-raw,format=S16LE,layout=interleaved,rate=16000,"
         "channels=1\"";
}

std::string UdpSink(int port) {
  return "audioconvert ! audioresample ! "
         "audio/x-raw,format=S16LE,rate=16000,channels=1 ! "
         "udpsink host=127.0.0.1 port=" +
         std::to_string(port);
}

// Creates a room through parley-roomd with `cli` and starts a meeting;
// the room id, or empty.
std::string CreateRoom(CliProcess& cli, const std::string& uid) {
  if (!cli.WaitForLine("ConnCallback status=0")) return "";
  cli.Send("create " + uid + " theme key1 --allow-join");
  auto created = cli.WaitForLine("CreateRoomCallback");
  if (!created) return "";
  std::smatch m;
  if (!std::regex_search(*created, m, std::regex(R"re(room_id="(\d+)")re"))) {
    return "";
  }
  if (!cli.WaitForLine("EnterRoomCallback result=0")) return "";
  cli.Send("start-meeting");
  if (!cli.WaitForLine("MeetingStartEventCallback")) return "";
  return m[1];
}

Json::Value BrowserConfig(const Services& s, const std::string& room,
                          const std::string& id, const std::string& source,
                          double seconds, const std::string& wav) {
  Json::Value c;
  c["url"] = s.janus.url();
  c["room"] = room;
  c["pin"] = "key1";
  c["id"] = id;
  c["source"] = source;
  c["period_ms"] = kPeriodMs;
  c["seconds"] = seconds;
  if (!wav.empty()) c["wav"] = wav;
  return c;
}

bool BrowserRecording(BrowserProcess& b, Timed* out) {
  auto done = b.WaitForEvent("done", 0, seconds(60));
  if (!done || (*done)["event"] != "done") {
    std::fprintf(stderr, "browser: %s\n",
                 done ? done->toStyledString().c_str() : "time-out");
    return false;
  }
  const Json::Value& v = (*done)["visits"][0];
  WavAudio wav;
  std::string error;
  if (!ReadWav(v["wav"].asString(), &wav, &error)) {
    std::fprintf(stderr, "browser recording: %s\n", error.c_str());
    return false;
  }
  out->rate = wav.sample_rate;
  out->samples = wav.samples;
  out->start_ms = v["start_ms"].asDouble();
  return true;
}

struct Kind {
  const char* name;
  bool parley_sends;
  bool parley_receives;
  std::vector<double> delays;
  int missed = 0;
  int failed = 0;
};

// One session: a room with a sender and a receiver; the delays found.
bool Session(Services& s, Kind& kind, int chirps, const std::string& dir,
             int serial) {
  const std::string tag = std::to_string(serial);
  const double record_s = chirps + 2.0;
  Ear ear;
  std::unique_ptr<Mouth> mouth;
  CliProcess host, guest;
  BrowserProcess b_send, b_recv;
  std::string room;
  Timed rec;

  // The room's maker: the Parley sender, else the Parley receiver, else a
  // silent Parley.
  if (kind.parley_sends) {
    const int port = FreeUdpPort();
    mouth.reset(new Mouth(port));
    if (!host.Start(CliArgs(s, UdpSource(port), "fakesink"))) return false;
  } else if (kind.parley_receives) {
    if (!host.Start(CliArgs(s, kSilentSource, UdpSink(ear.port()))))
      return false;
  } else {
    if (!host.Start(CliArgs(s, kSilentSource, "fakesink"))) return false;
  }
  room = CreateRoom(host, "host" + tag);
  if (room.empty()) return false;

  if (kind.parley_sends && kind.parley_receives) {
    if (!guest.Start(CliArgs(s, kSilentSource, UdpSink(ear.port()))))
      return false;
    guest.Send("enter guest" + tag + " " + room + " key1");
    if (!guest.WaitForLine("EnterRoomCallback result=0")) return false;
  }
  if (!kind.parley_sends) {
    b_send.Start(
        BrowserConfig(s, room, "bsend" + tag, "clicks", record_s + 3, ""));
    if (!b_send.WaitForEvent("webrtcup", 0, seconds(30))) return false;
  }
  if (!kind.parley_receives) {
    b_recv.Start(BrowserConfig(s, room, "brecv" + tag, "silence", record_s,
                               dir + "/recv" + tag + ".wav"));
    if (!BrowserRecording(b_recv, &rec)) return false;
  } else {
    // Parley hears the room from its "webrtcup" on; one second to settle.
    std::this_thread::sleep_for(seconds(1));
    const double from = WallMs();
    std::this_thread::sleep_for(
        milliseconds(static_cast<int>(record_s * 1000)));
    rec = ear.Between(from, WallMs());
  }
  std::vector<double> d = ChirpDelays(rec, &kind.missed);
  kind.delays.insert(kind.delays.end(), d.begin(), d.end());
  return true;
}

// Whether the comma-separated pairings (PP, CC, PC, CP: sender then
// receiver, P for Parley and C for Chromium) name `kind`.
bool Wanted(const std::string& pairings, const Kind& kind) {
  const std::string code = std::string(kind.parley_sends ? "P" : "C") +
                           (kind.parley_receives ? "P" : "C");
  std::stringstream in(pairings);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == code) return true;
  }
  return false;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * v.size()));
  return v[i];
}

void Row(const char* name, const std::vector<double>& v, const char* extra) {
  if (v.empty()) {
    std::printf("%-30s no samples %s\n", name, extra);
    return;
  }
  std::printf(
      "%-30s median %7.1f  p95 %7.1f  min %7.1f  max %7.1f ms (n=%zu)%s\n",
      name, Percentile(v, 0.5), Percentile(v, 0.95), Percentile(v, 0.0),
      Percentile(v, 1.0), v.size(), extra);
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// CPU seconds (user and system) used so far by `pid` and, with `tree`,
// by all its descendants.
double ProcessCpuSeconds(pid_t pid, bool tree) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)),
                     std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::atof(f.c_str());
      if (i == 15) stime = std::atof(f.c_str());
    }
    total += (utime + stime) / tick;
    if (!tree) continue;
    std::ifstream children("/proc/" + std::to_string(p) + "/task/" +
                           std::to_string(p) + "/children");
    pid_t c;
    while (children >> c) todo.push_back(c);
  }
  return total;
}

// Scheduler run time (ns) and wake-ups of each thread of `pid`, by
// thread id, with the thread's name.
struct ThreadTime {
  std::string name;
  double run_ns = 0;
  double switches = 0;
};
std::map<pid_t, ThreadTime> ThreadTimes(pid_t pid) {
  std::map<pid_t, ThreadTime> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(task.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    const pid_t tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    const std::string base = task + "/" + e->d_name;
    ThreadTime t;
    std::ifstream comm(base + "/comm");
    std::getline(comm, t.name);
    std::ifstream sched(base + "/schedstat");
    double waited = 0;
    if (!(sched >> t.run_ns >> waited >> t.switches)) continue;
    out[tid] = t;
  }
  closedir(dir);
  return out;
}

// CPU of Parley and Chromium over one measurement, with Parley's threads.
struct CpuSample {
  double parley = 0;    // s per minute
  double chromium = 0;  // s per minute
  double wall = 0;      // s
  std::map<pid_t, ThreadTime> threads0, threads1;
  double ratio() const { return chromium > 0 ? parley / chromium : 0; }
};

CpuSample MeasureCpu(pid_t parley, pid_t browser, int seconds_measured) {
  CpuSample out;
  out.threads0 = ThreadTimes(parley);
  const double p0 = ProcessCpuSeconds(parley, false);
  const double c0 = ProcessCpuSeconds(browser, true);
  const double t0 = WallMs();
  std::this_thread::sleep_for(seconds(seconds_measured));
  out.wall = (WallMs() - t0) / 1000;
  out.parley = (ProcessCpuSeconds(parley, false) - p0) * 60 / out.wall;
  out.chromium = (ProcessCpuSeconds(browser, true) - c0) * 60 / out.wall;
  out.threads1 = ThreadTimes(parley);
  return out;
}

// Parley per thread, busiest first; threads below 1 ms a minute left out.
void PrintThreads(const char* title, const CpuSample& sample) {
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [tid, t1] : sample.threads1) {
    auto before = sample.threads0.find(tid);
    if (before == sample.threads0.end()) continue;
    const double ms =
        (t1.run_ns - before->second.run_ns) / 1e6 * 60 / sample.wall;
    const double wakes = (t1.switches - before->second.switches) / sample.wall;
    if (ms < 1) continue;
    char row[128];
    std::snprintf(row, sizeof(row),
                  "  %-20s %7.0f ms per minute %6.0f wake-ups/s",
                  t1.name.c_str(), ms, wakes);
    rows.emplace_back(ms, row);
  }
  std::sort(rows.rbegin(), rows.rend());
  std::printf("%s\n", title);
  for (const auto& r : rows) std::printf("%s\n", r.second.c_str());
}

// Seconds from Silence to the silenced measurement: Parley's tail of two
// talking windows (the bridge's default 100 packets each: 4 s), and one
// more.
constexpr int kSilencedSettleS = 5;

// Both streaming in one room, each with its audio processing on (Parley's
// webrtcdsp: echo cancellation, noise suppression, gain control; Chromium's
// getUserMedia with the same three) and each hearing the other.
void CpuPhase(Services& s, int seconds_measured, int period_ms) {
  CliProcess parley;
  if (!parley.Start(
          CliArgs(s,
                  "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 "
                  "samplesperbuffer=" +
                      std::to_string(kMouthRate * period_ms / 1000),
                  "fakesink sync=true"))) {
    return;
  }
  const std::string room = CreateRoom(parley, "cpuhost");
  if (room.empty()) return;
  BrowserProcess b;
  // Streaming: 3 s to settle, then the measurement; silenced from half a
  // second after it, settled, measured again; then the end.
  const double streaming_s = 3.0 + seconds_measured + 0.5;
  Json::Value cfg = BrowserConfig(
      s, room, "bcpu", "mic",
      streaming_s + kSilencedSettleS + seconds_measured + 8.0, "");
  cfg["processing"] = true;
  cfg["silence_after_s"] = streaming_s;
  b.Start(cfg);
  if (!b.WaitForEvent("audio", 0, seconds(30))) {
    std::fprintf(stderr, "cpu phase: the browser hears nothing\n");
    return;
  }
  std::this_thread::sleep_for(seconds(3));
  const pid_t browser = b.browser_pid();
  const CpuSample streaming =
      MeasureCpu(parley.pid(), browser, seconds_measured);
  // Silenced: Chromium's track disabled (it goes on sending encoded
  // silence, 50 packets a second), Parley's Silence (two talking windows of
  // silence for the bridge, then nothing sent).
  if (!b.WaitForEvent("silenced", 0, seconds(30))) {
    std::fprintf(stderr, "cpu phase: the browser never silenced its track\n");
    return;
  }
  parley.Send("silence");
  std::this_thread::sleep_for(seconds(kSilencedSettleS));
  const CpuSample silenced =
      MeasureCpu(parley.pid(), browser, seconds_measured);
  std::printf(
      "\nCPU, processing on in both (Parley's source in %d ms buffers), %d s "
      "each:\n",
      period_ms, seconds_measured);
  std::printf("%-30s %9s %9s\n", "s per minute", "streaming", "silenced");
  std::printf("%-30s %9.2f %9.2f\n", "Parley (parley-cli)", streaming.parley,
              silenced.parley);
  std::printf("%-30s %9.2f %9.2f   (browser and its children)\n", "Chromium",
              streaming.chromium, silenced.chromium);
  std::printf("%-30s %9.2f %9.2f\n", "ratio Parley / Chromium",
              streaming.ratio(), silenced.ratio());
  PrintThreads("Parley per thread, streaming:", streaming);
  PrintThreads("Parley per thread, silenced:", silenced);
  b.Finish(seconds(30));
}

void JoinPhase(Services& s, int joins) {
  // A room with a tone in it, made and fed by a Parley host.
  CliProcess host;
  if (!host.Start(
          CliArgs(s, "audiotestsrc is-live=true wave=sine freq=440 volume=0.3",
                  "fakesink"))) {
    return;
  }
  const std::string room = CreateRoom(host, "tonehost");
  if (room.empty()) {
    std::fprintf(stderr, "join phase: no room\n");
    return;
  }
  std::vector<double> c_up, c_join_up, c_audio, p_up, p_join_up, p_audio;
  // Chromium: one browser, `joins` visits; the first is cold.
  BrowserProcess b;
  Json::Value cfg = BrowserConfig(s, room, "bjoin", "silence", 0.3, "");
  cfg["visits"] = joins + 1;
  b.Start(cfg);
  auto done = b.WaitForEvent("done", 0, seconds(120));
  if (done && (*done)["event"] == "done") {
    const Json::Value& v = (*done)["visits"];
    for (Json::ArrayIndex i = 1; i < v.size(); ++i) {
      c_up.push_back(v[i]["offer_to_webrtcup"].asDouble());
      c_join_up.push_back(v[i]["join_to_webrtcup"].asDouble());
      if (v[i]["offer_to_first_audio"].isNumeric()) {
        c_audio.push_back(v[i]["offer_to_first_audio"].asDouble());
      }
    }
  } else {
    std::fprintf(stderr, "browser joins: %s\n",
                 done ? done->toStyledString().c_str() : "time-out");
  }
  b.Finish();

  // Parley: the media engine on fresh gateway sessions.
  parley::MediaOptions o;
  o.audio_source = kSilentSource;
  o.audio_sink = "fakesink";
  o.ice_addresses = "127.0.0.2";
  for (int i = 0; i < joins; ++i) {
    MediaParticipant p(o);
    p.set_join_prebuffer(s.bridge_prebuffer);
    if (!p.Start(s.janus.url())) continue;
    const Clock::time_point join = Clock::now();
    // The bridge room has the room key as its pin.
    if (!p.Join(room, "pjoin" + std::to_string(i), "key1")) continue;
    p.Negotiate();
    if (!p.ApplyAnswer() || !p.WaitWebrtcUp(seconds(10))) continue;
    const Clock::time_point up = Clock::now();
    p_up.push_back(Ms(up - p.offer_time()));
    p_join_up.push_back(Ms(up - join));
    if (p.WaitFirstAudio(seconds(10))) {
      p_audio.push_back(Ms(p.first_audio_time() - p.offer_time()));
    }
    p.Close();
  }
  std::printf("\nJoins (Chromium warm: visits 2..%d of one page):\n",
              joins + 1);
  auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
    static char text[64];
    if (a.empty() || b.empty()) return "";
    std::snprintf(text, sizeof(text), "   ratio %.2f",
                  Percentile(a, 0.5) / Percentile(b, 0.5));
    return static_cast<const char*>(text);
  };
  Row("Parley offer -> webrtcup", p_up, "");
  Row("Chromium offer -> webrtcup", c_up, ratio(p_up, c_up));
  Row("Parley join -> webrtcup", p_join_up, "");
  Row("Chromium join -> webrtcup", c_join_up, ratio(p_join_up, c_join_up));
  Row("Parley offer -> first audio", p_audio, "");
  Row("Chromium offer -> first audio", c_audio, ratio(p_audio, c_audio));
}

// The loss phase's link: its near end (Janus, parley-roomd, the clean side's
// participants) and its far end (the impaired side's participant).
constexpr char kNear[] = "169.254.77.1";
constexpr char kFar[] = "169.254.77.2";
constexpr double kLossTone = 440.0;
constexpr int kLossPercent = 2;

std::string ImpairedLink() {
  return SourceDir() + "/tests/media/impaired-link";
}

struct LossKind {
  const char* name = "";
  bool speaker_far = false;  // else the listener is behind the link
  bool browser = false;      // the participant behind the link is Chromium
  ToneSteadiness sum;
  long dropped = 0;
  int failed = 0;
  // The listener's own figures: packets lost on the way to it, 20 ms
  // frames it played as concealment, its jitter buffer's wait.
  double lost = 0;
  double concealed = 0;
  std::vector<double> buffer_ms;
};

// The listener's figures from parley-cli's "stats".
void AddParleyFigures(CliProcess& listener, LossKind& k) {
  const size_t before = listener.CountLines("StatsCallback");
  listener.Send("stats");
  auto line = listener.WaitForLine("StatsCallback", before, seconds(5));
  if (!line) return;
  const Json::Value in =
      ParseJson(CliProcess::Field(*line, "stats"))["inbound"];
  k.lost += in["packets_lost"].asDouble();
  k.concealed += in["concealed_packets"].asDouble();
  k.buffer_ms.push_back(in["jitter_buffer_ms"].asDouble());
}

// The browser listener's figures from its getStats (48 kHz samples).
void AddBrowserFigures(const Json::Value& inbound, LossKind& k) {
  if (!inbound.isObject()) return;
  k.lost += inbound["packets_lost"].asDouble();
  k.concealed += inbound["concealed_samples"].asDouble() / 960.0;
  if (inbound["jitter_buffer_ms"].isNumeric()) {
    k.buffer_ms.push_back(inbound["jitter_buffer_ms"].asDouble());
  }
}

// The count the impaired-link script prints when its namespace ends.
long DroppedPackets(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    long n = 0;
    if (std::sscanf(line.c_str(), "impaired-link dropped %ld", &n) == 1) {
      return n;
    }
  }
  return -1;
}

// One session of the loss phase; adds its windows to `k`.
// The recordings go into the link's folder.
bool LossSession(Services& s, const std::string& link, LossKind& k,
                 int seconds_heard, int serial) {
  const std::string tag = std::to_string(serial);
  const std::string wav = link + "/loss" + tag + ".wav";
  // The loss falls on what the participant behind the link receives, or
  // on what it sends when it is the speaker.
  const std::vector<std::string> far = {
      "/usr/bin/env",
      std::string("IMPAIRED_LINK_DROP=") + (k.speaker_far ? "out" : "in"),
      ImpairedLink(),
      "run",
      link,
      std::to_string(kLossPercent)};
  const std::string tone =
      "audiotestsrc is-live=true wave=sine volume=0.3 freq=440 "
      "samplesperbuffer=320";
  // audiorate turns what the playback chain left out into digital silence.
  const std::string record = "audiorate ! wavenc ! filesink location=" + wav;
  const bool far_speaks = k.speaker_far;
  // The clean side's Parley participant makes the room.
  CliProcess maker;
  if (!maker.Start(CliArgs(s, far_speaks ? kSilentSource : tone,
                           far_speaks ? record : "fakesink", kNear))) {
    return false;
  }
  const std::string room = CreateRoom(maker, "lossmaker" + tag);
  if (room.empty()) return false;
  std::vector<std::string> lines;
  if (k.browser) {
    BrowserProcess b;
    Json::Value cfg =
        BrowserConfig(s, room, "bloss" + tag, far_speaks ? "tone" : "silence",
                      seconds_heard + 3.0, far_speaks ? "" : wav);
    cfg["freq"] = kLossTone;
    if (!b.Start(cfg, far)) return false;
    auto done = b.WaitForEvent("done", 0, seconds(seconds_heard + 60));
    if (!done || (*done)["event"] != "done") {
      std::fprintf(stderr, "loss phase browser: %s\n",
                   done ? done->toStyledString().c_str() : "time-out");
      return false;
    }
    if (!far_speaks) AddBrowserFigures((*done)["visits"][0]["inbound"], k);
    b.Finish();
    lines = b.Lines();
  } else {
    CliProcess guest;
    if (!guest.Start(CliArgs(s, far_speaks ? tone : kSilentSource,
                             far_speaks ? "fakesink" : record, kFar),
                     far)) {
      return false;
    }
    if (!guest.WaitForLine("ConnCallback status=0", 0, seconds(20))) {
      return false;
    }
    guest.Send("enter guest" + tag + " " + room + " key1");
    if (!guest.WaitForLine("EnterRoomCallback result=0", 0, seconds(20))) {
      return false;
    }
    // The listener's first sound comes up to a few seconds after the entry
    // (a link that drops what the speaker sends slows its set-up), and the
    // judged stretch starts 2 s later: the speaker stays well past its end.
    std::this_thread::sleep_for(seconds(seconds_heard + 6));
    if (!far_speaks) AddParleyFigures(guest, k);
    guest.Finish(seconds(20));
    lines = guest.Lines();
  }
  if (far_speaks) AddParleyFigures(maker, k);
  maker.Finish(seconds(20));
  WavAudio rec;
  std::string error;
  if (!ReadWav(wav, &rec, &error)) {
    std::fprintf(stderr, "loss phase recording: %s\n", error.c_str());
    return false;
  }
  const size_t from = FirstSound(rec) + 2 * rec.sample_rate;
  const size_t to =
      std::min(rec.samples.size(),
               from + static_cast<size_t>(seconds_heard) * rec.sample_rate);
  if (to < from + rec.sample_rate) {
    std::fprintf(stderr, "loss phase recording too short: %s\n", wav.c_str());
    return false;
  }
  const ToneSteadiness t = MeasureSteadiness(rec, kLossTone, from, to);
  const long dropped = DroppedPackets(lines);
  std::fprintf(stderr,
               "%s: %d windows, %d silent in %d stretches, %d off, "
               "%ld packets dropped\n",
               k.name, t.windows, t.silent, t.silent_runs, t.off, dropped);
  k.sum.windows += t.windows;
  k.sum.silent += t.silent;
  k.sum.silent_runs += t.silent_runs;
  k.sum.off += t.off;
  k.dropped += std::max(0L, dropped);
  return true;
}

// The impaired link, and Janus and parley-roomd on its near end.
struct LinkedServices {
  std::string link;  // the link's folder once it is up
  Services s;
  bool services_up = false;

  // False when the link cannot be had; the services may still have failed
  // (services_up).
  bool Up(const char* phase, int delay_ms, int jitter_ms) {
    const std::string check = ImpairedLink() + " check >/dev/null";
    if (std::system(check.c_str()) != 0) {
      std::fprintf(stderr, "%s: no vde2/nftables/tun for the link\n", phase);
      return false;
    }
    char pattern[] = "/tmp/parley-m2e-link-XXXXXX";
    link = mkdtemp(pattern);
    const std::string up = ImpairedLink() + " up " + link + " " +
                           std::to_string(delay_ms) + " " +
                           std::to_string(jitter_ms);
    if (std::system(up.c_str()) != 0) {
      std::fprintf(stderr, "%s: the link did not come up\n", phase);
      link.clear();
      return false;
    }
    s.host = kNear;
    JanusOptions jo;
    jo.debug_level = 2;
    jo.ws_host = kNear;
    jo.ice_address = kNear;
    RoomdProcessOptions ro;
    ro.extra_args = {"--listen", std::string(kNear) + ":0"};
    services_up = s.janus.Start(jo) && s.roomd.Start(ro);
    if (!services_up) {
      std::fprintf(stderr, "%s services: %s %s\n", phase,
                   s.janus.error().c_str(), s.roomd.error().c_str());
    }
    return true;
  }
  void Down() {
    s.janus.Stop();
    s.roomd.Stop();
    if (link.empty()) return;
    const std::string down = ImpairedLink() + " down " + link;
    if (std::system(down.c_str()) != 0) {
      std::fprintf(stderr, "the link did not go down\n");
    }
    if (!getenv("PARLEY_KEEP_SCRATCH")) {
      std::string cmd = "rm -rf " + link;
      if (std::system(cmd.c_str()) != 0) return;
    }
  }
};

void LossPhase(int rounds, int seconds_heard) {
  LinkedServices near;
  if (!near.Up("loss phase", 20, 20)) return;
  Services& s = near.s;
  const std::string& link = near.link;
  std::vector<LossKind> kinds(4);
  kinds[0].name = "Parley -> Parley behind the link";
  kinds[1].name = "Parley -> Chromium behind the link";
  kinds[1].browser = true;
  kinds[2].name = "Parley behind the link -> Parley";
  kinds[2].speaker_far = true;
  kinds[3].name = "Chromium behind the link -> Parley";
  kinds[3].speaker_far = kinds[3].browser = true;
  if (near.services_up) {
    int serial = 0;
    for (int r = 0; r < rounds; ++r) {
      for (LossKind& k : kinds) {
        if (!LossSession(s, link, k, seconds_heard, serial++)) {
          ++k.failed;
          std::fprintf(stderr, "loss session %s failed\n", k.name);
        }
      }
    }
  }
  near.Down();
  std::printf(
      "\nLoss: %d %% of the UDP to a listener, or from a speaker, behind the "
      "link dropped, 20 +- 20 ms each way; %d rounds of %d s heard, in 10 ms "
      "windows:\n",
      kLossPercent, rounds, seconds_heard);
  std::printf("%-36s %8s %8s %8s %8s %8s %7s %13s\n", "", "windows", "silent",
              "stretch", "off", "dropped", "failed", "heard amiss");
  auto bad = [](const LossKind& k) {
    return k.sum.windows > 0
               ? 100.0 * (k.sum.silent + k.sum.off) / k.sum.windows
               : NAN;
  };
  for (const LossKind& k : kinds) {
    std::printf("%-36s %8d %8d %8d %8d %8ld %7d %11.2f %%\n", k.name,
                k.sum.windows, k.sum.silent, k.sum.silent_runs, k.sum.off,
                k.dropped, k.failed, bad(k));
  }
  std::printf(
      "The listener's own figures (packets lost on the way to it, 20 ms "
      "frames played as concealment, median jitter buffer wait):\n");
  for (const LossKind& k : kinds) {
    std::printf("%-36s lost %6.0f  concealed %7.1f  buffer %6.1f ms\n", k.name,
                k.lost, k.concealed, Percentile(k.buffer_ms, 0.5));
  }
  auto ratio = [&bad](const LossKind& parley, const LossKind& chromium) {
    static char text[32];
    if (bad(parley) == 0 && bad(chromium) == 0) return "(both none)";
    std::snprintf(text, sizeof(text), "%.2f", bad(parley) / bad(chromium));
    return static_cast<const char*>(text);
  };
  std::printf(
      "ratio heard amiss Parley / Chromium: listening behind the link "
      "%s, ",
      ratio(kinds[0], kinds[1]));
  std::printf("speaking behind it %s\n", ratio(kinds[2], kinds[3]));
}

// Entries behind the link (20 ms each way, no jitter, no loss): from the
// "enter" command to the call's media link up, with the offer in a
// "configure" after "joined" (bridge_join_offer off) and in the "join"
// itself (on), alternating. Each entry is a fresh parley-cli whose links
// are up before it enters.
void LinkJoinPhase(int trials) {
  LinkedServices near;
  if (!near.Up("link join phase", 20, 0)) return;
  std::vector<double> took[2];
  int failed = 0;
  if (near.services_up) {
    Services& s = near.s;
    CliProcess host;
    const std::string tone =
        "audiotestsrc is-live=true wave=sine volume=0.3 freq=440";
    if (host.Start(CliArgs(s, tone, "fakesink", kNear))) {
      const std::string room = CreateRoom(host, "linkjoinhost");
      const std::vector<std::string> far = {ImpairedLink(), "run", near.link,
                                            "0"};
      for (int i = 0; !room.empty() && i < 2 * trials; ++i) {
        const int on = i % 2;
        std::vector<std::string> args =
            CliArgs(s, kSilentSource, "fakesink", kFar);
        args.push_back("--option");
        args.push_back(std::string("bridge_join_offer=") + (on ? "on" : "off"));
        CliProcess guest;
        if (!guest.Start(args, far) ||
            !guest.WaitForLine("ConnCallback status=0", 0, seconds(20)) ||
            !guest.WaitForLine("LinkStateCallback link=1 state=1", 0,
                               seconds(20))) {
          ++failed;
          continue;
        }
        // The gateway session and handle are made after the link is up.
        std::this_thread::sleep_for(seconds(1));
        const Clock::time_point enter = Clock::now();
        guest.Send("enter linkjoin" + std::to_string(i) + " " + room + " key1");
        if (guest.WaitForLine("LinkStateCallback link=2 state=1", 0,
                              seconds(20))) {
          took[on].push_back(Ms(Clock::now() - enter));
        } else {
          ++failed;
        }
        guest.Send("leave");
        guest.Finish(seconds(20));
      }
      host.Finish(seconds(20));
    }
  }
  near.Down();
  std::printf(
      "\nEntry behind a link of 20 ms each way (no jitter, no loss), "
      "\"enter\" -> media link up, %d trials each, %d failed:\n",
      trials, failed);
  Row("offer in \"configure\" (off)", took[0], "");
  Row("offer in \"join\" (on)", took[1], "");
  if (!took[0].empty() && !took[1].empty()) {
    std::printf("bridge_join_offer on / off (medians): %.2f, %.1f ms sooner\n",
                Percentile(took[1], 0.5) / Percentile(took[0], 0.5),
                Percentile(took[0], 0.5) - Percentile(took[1], 0.5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int chirps = 8;
  int joins = 10;
  int cpu_seconds = 20;
  int cpu_period_ms = 20;
  int bridge_prebuffer = 0;
  std::string only;
  std::string pairings = "PP,CC,PC,CP";
  int loss_rounds = -1;  // -1: 0, or 2 with --only=loss
  int loss_seconds = 12;
  int link_joins = -1;  // -1: 0, or 6 with --only=linkjoins
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0)
      rounds = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "--chirps=", 9) == 0)
      chirps = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "--joins=", 8) == 0)
      joins = std::atoi(argv[i] + 8);
    if (std::strcmp(argv[i], "--no-joins") == 0) joins = 0;
    if (std::strncmp(argv[i], "--cpu-seconds=", 14) == 0)
      cpu_seconds = std::atoi(argv[i] + 14);
    if (std::strncmp(argv[i], "--cpu-period-ms=", 16) == 0)
      cpu_period_ms = std::atoi(argv[i] + 16);
    if (std::strncmp(argv[i], "--bridge-prebuffer=", 19) == 0)
      bridge_prebuffer = std::atoi(argv[i] + 19);
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    if (std::strncmp(argv[i], "--kinds=", 8) == 0) pairings = argv[i] + 8;
    if (std::strncmp(argv[i], "--loss-rounds=", 14) == 0)
      loss_rounds = std::atoi(argv[i] + 14);
    if (std::strncmp(argv[i], "--loss-seconds=", 15) == 0)
      loss_seconds = std::atoi(argv[i] + 15);
    if (std::strncmp(argv[i], "--link-joins=", 13) == 0)
      link_joins = std::atoi(argv[i] + 13);
  }
  if (!only.empty() && only != "delay" && only != "joins" && only != "cpu" &&
      only != "loss" && only != "linkjoins") {
    std::fprintf(stderr, "--only takes delay, joins, cpu, loss or linkjoins\n");
    return 2;
  }
  if (loss_seconds < 1) {
    std::fprintf(stderr, "--loss-seconds takes a whole number above 0\n");
    return 2;
  }
  if (loss_rounds < 0) loss_rounds = only == "loss" ? 2 : 0;
  if (link_joins < 0) link_joins = only == "linkjoins" ? 6 : 0;
  if (cpu_period_ms < 1 || cpu_period_ms > 100) {
    std::fprintf(stderr, "--cpu-period-ms takes 1..100\n");
    return 2;
  }
  if (!only.empty()) {
    if (only != "delay") rounds = 0;
    if (only != "joins") joins = 0;
    if (only != "cpu") cpu_seconds = 0;
    if (only != "loss") loss_rounds = 0;
    if (only != "linkjoins") link_joins = 0;
  }
  // parley-cli and parley-roomd of this build.
  setenv("PARLEY_BINARY_DIR", PARLEY_BENCH_BINARY_DIR, 0);
  const std::string missing = BrowserProcess::Missing();
  if (!missing.empty()) {
    std::fprintf(stderr, "no browser participant: %s\n", missing.c_str());
    return 1;
  }
  Services s;
  s.bridge_prebuffer = bridge_prebuffer;
  JanusOptions jo;
  jo.debug_level = 2;
  if (!s.janus.Start(jo) || !s.roomd.Start()) {
    std::fprintf(stderr, "services: %s %s\n", s.janus.error().c_str(),
                 s.roomd.error().c_str());
    return 1;
  }
  char pattern[] = "/tmp/parley-m2e-XXXXXX";
  const std::string dir = mkdtemp(pattern);

  std::vector<Kind> kinds = {{"Parley -> Parley", true, true, {}, 0, 0},
                             {"Chromium -> Chromium", false, false, {}, 0, 0},
                             {"Parley -> Chromium", true, false, {}, 0, 0},
                             {"Chromium -> Parley", false, true, {}, 0, 0}};
  int serial = 0;
  for (int r = 0; r < rounds; ++r) {
    for (Kind& k : kinds) {
      if (!Wanted(pairings, k)) continue;
      if (!Session(s, k, chirps, dir, serial++)) {
        ++k.failed;
        std::fprintf(stderr, "session %s failed\n", k.name);
      }
    }
  }
  if (rounds > 0) {
    std::printf("Mouth-to-ear delay, %d rounds of %d chirps (one a second):\n",
                rounds, chirps);
    for (const Kind& k : kinds) {
      char extra[96];
      std::snprintf(extra, sizeof(extra), "  missed %d, failed sessions %d",
                    k.missed, k.failed);
      Row(k.name, k.delays, extra);
    }
    if (!kinds[0].delays.empty() && !kinds[1].delays.empty()) {
      std::printf(
          "ratio Parley->Parley / Chromium->Chromium (medians): %.2f\n",
          Percentile(kinds[0].delays, 0.5) / Percentile(kinds[1].delays, 0.5));
    }
  }
  if (joins > 0) JoinPhase(s, joins);
  if (cpu_seconds > 0) CpuPhase(s, cpu_seconds, cpu_period_ms);
  if (loss_rounds > 0) LossPhase(loss_rounds, loss_seconds);
  if (link_joins > 0) LinkJoinPhase(link_joins);
  if (!getenv("PARLEY_KEEP_SCRATCH")) {
    std::string cmd = "rm -rf " + dir;
    if (std::system(cmd.c_str()) != 0) return 0;
  }
  return 0;
}
