// How fast the library recovers from a fault, and what is lost on the way.
// One table of fault kinds; each kind runs its trials and reports, over
// the trials, the time from the moment the peer is reachable again to the
// link state "up" and to the visit being whole again, median/min/max, and
// the room events lost or delivered twice.
//
//   room-link cut: the library's room link goes through the tests' TCP
//   proxy to a local parley-roomd. Each trial resets the link and refuses
//   new connections for --outage-ms (as a service that is down), while
//   the administrator (a plain client of the service) sends --events
//   mute/unmute events; then the proxy forwards again. "up" is the room
//   link's state callback, "whole" the resume's answer (the library's log
//   line "room visit resumed"). Lost/doubled count the events the host got
//   against those sent.
//
// Other fault kinds (the gateway link, the media) join kFaults below with a
// function of the same form.
//
// Run from the build folder (no network namespace needed, loopback only):
//   PARLEY_BINARY_DIR=$PWD bench/faults/faults_bench [--trials=10]
//   [--outage-ms=300] [--events=5]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/parley.h"
#include "tests/fault/fault_peers.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/roomd_process.h"
#include "tests/fixtures/tcp_proxy.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using parley::testing::CreateContent;
using parley::testing::EnterContent;
using parley::testing::RoomContent;
using parley::testing::RoomdClient;

struct Options {
  int trials = 10;
  int outage_ms = 300;
  int events = 5;
};

// What the host's callbacks saw; guarded by g_mutex.
std::mutex g_mutex;
std::condition_variable g_changed;
struct Seen {
  int conn_ok = 0;
  std::vector<Clock::time_point> room_up;  // room link "up" reports
  std::vector<Clock::time_point> resumed;  // "room visit resumed" lines
  bool entered = false;                    // the service's entry answer
  std::vector<std::string> events;         // "m" / "u" per mute / unmute
  bool visit_lost = false;
} g_seen;

template <typename F>
void Update(F change) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    change(g_seen);
  }
  g_changed.notify_all();
}

bool WaitFor(std::function<bool(const Seen&)> done, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, timeout, [&] { return done(g_seen); });
}

void OnConn(int status) {
  if (status == 0) Update([](Seen& s) { ++s.conn_ok; });
}
void OnLinkState(int link, int state, const char*) {
  if (link != PARLEY_LINK_ROOM_SERVICE) return;
  const Clock::time_point now = Clock::now();
  if (state == PARLEY_LINK_STATE_UP) {
    Update([now](Seen& s) { s.room_up.push_back(now); });
  } else if (state == PARLEY_LINK_STATE_DOWN) {
    Update([](Seen& s) { s.visit_lost = true; });
  }
}
void OnLog(int, const char*, int, const char* line) {
  if (line == nullptr) return;
  const Clock::time_point now = Clock::now();
  if (std::strstr(line, "room visit resumed") != nullptr) {
    Update([now](Seen& s) { s.resumed.push_back(now); });
  }
}
void OnMuted(const char*) {
  Update([](Seen& s) { s.events.push_back("m"); });
}
void OnUnMuted(const char*) {
  Update([](Seen& s) { s.events.push_back("u"); });
}

struct Figures {
  std::vector<double> up_ms;
  std::vector<double> whole_ms;
  int lost = 0;
  int doubled = 0;
  int failed = 0;  // trials that did not recover in time
};

std::string Summary(std::vector<double> values) {
  if (values.empty()) return "            -";
  std::sort(values.begin(), values.end());
  const double median =
      values.size() % 2 == 1
          ? values[values.size() / 2]
          : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  char text[96];
  std::snprintf(text, sizeof(text), "%7.1f %7.1f %7.1f", median, values.front(),
                values.back());
  return text;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// ---- room-link cut.
bool RoomLinkCut(const Options& options, Figures* figures) {
  parley::testing::RoomdProcess roomd;
  parley::testing::RoomdProcessOptions roomd_options;
  roomd_options.grace_s = 60;
  if (!roomd.Start(roomd_options)) {
    std::fprintf(stderr, "parley-roomd: %s\n", roomd.error().c_str());
    return false;
  }
  parley::testing::TcpProxy proxy(roomd.port());
  parley::testing::FakeGateway gateway;
  gateway.set_responder(parley::fault::AudiobridgeResponder(false));
  RoomdClient admin, carol;
  if (!admin.Connect(roomd.port()) || !carol.Connect(roomd.port())) {
    return false;
  }
  const std::string room = "700001";
  admin.Send(2100, CreateContent(room, "k", "bench"));
  admin.NextResult();
  admin.Send(2101, EnterContent(room, "k", "admin"));
  carol.Send(2101, EnterContent(room, "k", "carol"));
  if (admin.NextResult() != 2202 || carol.NextResult() != 2202) return false;

  SetOption("room_service_port", std::to_string(proxy.port()).c_str());
  SetOption("gateway_port", std::to_string(gateway.port()).c_str());
  Start(nullptr);
  if (!WaitFor([](const Seen& s) { return s.conn_ok > 0; },
               milliseconds(10000))) {
    return false;
  }
  gateway.WaitForTexts(4);  // session and handle
  EnterRoom("alice", room.c_str(), "k", false);
  if (!roomd.WaitForLog("uid alice entered room " + room)) return false;

  bool muted = false;
  int sent = 0;
  for (int trial = 0; trial < options.trials; ++trial) {
    size_t ups, resumes;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      ups = g_seen.room_up.size();
      resumes = g_seen.resumed.size();
    }
    const Clock::time_point cut = Clock::now();
    proxy.Refuse();
    proxy.Cut();
    for (int i = 0; i < options.events; ++i) {
      muted = !muted;
      admin.Send(muted ? 2107 : 2108, RoomContent(room, "carol"));
      ++sent;
      // In order: each reaches carol before the next is sent.
      carol.NextResult();
    }
    std::this_thread::sleep_for(milliseconds(options.outage_ms) -
                                (Clock::now() - cut));
    const Clock::time_point reachable = Clock::now();
    proxy.Restore();
    const bool whole = WaitFor(
        [&](const Seen& s) {
          return s.resumed.size() > resumes &&
                 static_cast<int>(s.events.size()) >= sent;
        },
        milliseconds(15000));
    std::this_thread::sleep_for(milliseconds(100));  // doubles show up
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!whole || g_seen.room_up.size() <= ups) ++figures->failed;
    if (g_seen.room_up.size() > ups) {
      figures->up_ms.push_back(Ms(g_seen.room_up[ups] - reachable));
    }
    if (g_seen.resumed.size() > resumes) {
      figures->whole_ms.push_back(Ms(g_seen.resumed[resumes] - reachable));
    }
  }
  Close();
  // Lost and doubled over all trials: the host's sequence against the one
  // sent (alternating, starting with a mute).
  std::lock_guard<std::mutex> lock(g_mutex);
  const int got = static_cast<int>(g_seen.events.size());
  figures->lost = std::max(0, sent - got);
  figures->doubled = std::max(0, got - sent);
  for (int i = 0; i < std::min(sent, got); ++i) {
    if (g_seen.events[i] != (i % 2 == 0 ? "m" : "u")) {
      // Out of place: one lost and one doubled at least.
      figures->lost = std::max(figures->lost, 1);
      figures->doubled = std::max(figures->doubled, 1);
      break;
    }
  }
  return true;
}

struct FaultKind {
  const char* name;
  const char* goal;
  std::function<bool(const Options&, Figures*)> run;
};

const FaultKind kFaults[] = {
    {"room-link cut", "whole <= 500 ms after reachable, 0 lost", RoomLinkCut},
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&arg](const char* name, int* out) {
      const std::string prefix = std::string(name) + "=";
      if (arg.compare(0, prefix.size(), prefix) != 0) return false;
      *out = std::atoi(arg.c_str() + prefix.size());
      return true;
    };
    if (!value("--trials", &options.trials) &&
        !value("--outage-ms", &options.outage_ms) &&
        !value("--events", &options.events)) {
      std::fprintf(stderr,
                   "usage: faults_bench [--trials=N] [--outage-ms=MS] "
                   "[--events=N]\n");
      return 2;
    }
  }
  SetLogCallback(OnLog);
  SetConnCallback(OnConn);
  SetLinkStateCallback(OnLinkState);
  SetMutedByAdminEventCallback(OnMuted);
  SetUnMutedByAdminEventCallback(OnUnMuted);
  SetOption("room_service_host", "127.0.0.1");
  SetOption("gateway_host", "127.0.0.1");
  SetOption("log_level", "info");
  SetOption("audio_source", "audiotestsrc is-live=true wave=silence");
  SetOption("audio_sink", "fakesink");

  std::printf(
      "%d trials, outage %d ms, %d events per outage; times in ms "
      "from the peer reachable again: median min max\n",
      options.trials, options.outage_ms, options.events);
  std::printf("%-16s %-25s %-25s %5s %7s %6s  %s\n", "fault", "link up",
              "whole again", "lost", "doubled", "failed", "goal");
  int status = 0;
  for (const FaultKind& fault : kFaults) {
    Figures figures;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_seen = Seen();
    }
    if (!fault.run(options, &figures)) {
      std::printf("%-16s could not be set up\n", fault.name);
      status = 1;
      continue;
    }
    std::printf("%-16s %-25s %-25s %5d %7d %6d  %s\n", fault.name,
                Summary(figures.up_ms).c_str(),
                Summary(figures.whole_ms).c_str(), figures.lost,
                figures.doubled, figures.failed, fault.goal);
  }
  return status;
}
