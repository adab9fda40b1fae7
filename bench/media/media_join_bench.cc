// Join speed and running cost of one participant's media, against a real
// Janus audiobridge in the benchmark's own network namespace:
//   scripts/netns-run build/bench/media/media_join_bench [--joins=N]
//       [--stream-seconds=S]
// A peer process sends a tone into the room. The measured process makes
// its DTLS certificate and loads its plugins ahead (as a session start
// does), then joins N times on fresh gateway sessions, each time timing
// offer → "webrtcup" and offer → first decoded buffer of the room's audio;
// then it streams for S seconds and reports CPU seconds per minute and its
// private memory (USS). Figures: median, min, max.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/janus_process.h"
#include "tests/media/media_participant.h"

using parley::MediaOptions;
using parley::testing::Clock;
using parley::testing::JanusOptions;
using parley::testing::JanusProcess;
using parley::testing::MediaParticipant;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

MediaOptions Options(const char* source) {
  MediaOptions o;
  o.audio_source = source;
  o.audio_sink = "fakesink";
  o.ice_addresses = "127.0.0.2";
  return o;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

// Private (unshared) memory of this process in MB.
double UssMb() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  double kb = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Private_Clean:", 0) == 0 ||
        line.rfind("Private_Dirty:", 0) == 0) {
      std::istringstream s(line.substr(line.find(':') + 1));
      double v = 0;
      s >> v;
      kb += v;
    }
  }
  return kb / 1024.0;
}

void Summary(const char* name, std::vector<double> v, const char* unit) {
  if (v.empty()) {
    std::printf("%-28s no samples\n", name);
    return;
  }
  std::sort(v.begin(), v.end());
  double median = v.size() % 2 ? v[v.size() / 2]
                               : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("%-28s median %7.1f  min %7.1f  max %7.1f %s (n=%zu)\n", name,
              median, v.front(), v.back(), unit, v.size());
}

int RunPeer(const std::string& url, const std::string& room) {
  MediaParticipant peer(
      Options("audiotestsrc is-live=true wave=sine freq=440 volume=0.3"));
  if (!peer.Start(url) || !peer.Join(room, "peer")) return 1;
  peer.Negotiate();
  if (!peer.ApplyAnswer() || !peer.WaitWebrtcUp(seconds(10))) return 1;
  // Kept alive until the parent ends it.
  while (true) {
    std::this_thread::sleep_for(seconds(10));
    peer.janus().KeepAlive();
  }
}

}  // namespace

int main(int argc, char** argv) {
  int joins = 12;
  int stream_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--joins=", 8) == 0)
      joins = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--stream-seconds=", 17) == 0) {
      stream_seconds = std::atoi(argv[i] + 17);
    }
  }

  JanusProcess janus;
  JanusOptions janus_options;
  janus_options.debug_level = 2;
  if (!janus.Start(janus_options)) {
    std::fprintf(stderr, "janus: %s\n", janus.error().c_str());
    return 1;
  }
  const std::string room = "bench-" + std::to_string(getpid());
  {
    // The room is made before the peer forks, by a plain gateway session.
    parley::testing::JanusTestClient admin;
    if (!admin.Connect(janus.url(), seconds(5)) ||
        !admin.CreateSessionAndAttach(seconds(5))) {
      return 1;
    }
    Json::Value body;
    body["request"] = "create";
    body["room"] = room;
    Json::Value reply;
    if (!admin.WaitForReply(admin.SendMessage(body), "success", seconds(5),
                            &reply)) {
      return 1;
    }
  }

  // The peer runs in its own process, started before this one touches
  // GStreamer, so that its cost is not counted here.
  pid_t peer = fork();
  if (peer == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    _exit(RunPeer(janus.url(), room));
  }
  std::this_thread::sleep_for(seconds(1));

  const MediaOptions options =
      Options("audiotestsrc is-live=true wave=sine freq=880 volume=0.3");
  std::vector<double> to_webrtcup, to_first_audio;
  std::unique_ptr<MediaParticipant> streaming;
  for (int i = 0; i < joins; ++i) {
    auto p = std::make_unique<MediaParticipant>(options);
    // Start pre-warms (plugins, DTLS certificate) as a session start does.
    if (!p->Start(janus.url()) || !p->Join(room, "me" + std::to_string(i))) {
      std::fprintf(stderr, "join %d failed\n", i);
      continue;
    }
    p->Negotiate();
    if (!p->ApplyAnswer() || !p->WaitWebrtcUp(seconds(10))) {
      std::fprintf(stderr, "join %d: no webrtcup\n", i);
      continue;
    }
    const Clock::time_point up = Clock::now();
    to_webrtcup.push_back(Ms(up - p->offer_time()));
    if (p->WaitFirstAudio(seconds(10))) {
      to_first_audio.push_back(Ms(p->first_audio_time() - p->offer_time()));
    }
    if (i + 1 < joins) {
      p->Close();
    } else {
      streaming = std::move(p);
    }
  }

  std::printf("Joins against Janus on 127.0.0.2 (certificate made ahead):\n");
  Summary("offer -> webrtcup", to_webrtcup, "ms");
  Summary("offer -> first remote audio", to_first_audio, "ms");

  if (streaming && stream_seconds > 0) {
    std::this_thread::sleep_for(seconds(2));
    const double cpu0 = CpuSeconds();
    const Clock::time_point t0 = Clock::now();
    std::vector<double> uss;
    for (int s = 0; s < stream_seconds; ++s) {
      std::this_thread::sleep_for(seconds(1));
      if (s % 10 == 9) streaming->janus().KeepAlive();
      if (s % 5 == 4) uss.push_back(UssMb());
    }
    const double cpu = CpuSeconds() - cpu0;
    const double wall =
        std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("Streaming %d s, one participant, both directions:\n",
                stream_seconds);
    std::printf("%-28s %7.2f s per minute of streaming\n", "CPU",
                cpu * 60 / wall);
    Summary("USS", uss, "MB");
    streaming->Close();
  }

  kill(peer, SIGTERM);
  waitpid(peer, nullptr, 0);
  return 0;
}
