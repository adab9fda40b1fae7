// Resource bounds over a long run: many room visits, each a whole session
// (Start, CreateRoom, which enters the creator, LeaveRoom, Close), against
// a local parley-roomd and the real Janus with media, then one long
// session in which the administrator sends many requests to the room
// service and to the gateway. Prints the library's resident memory, heap in
// use, threads and open descriptors at checkpoints; none of them may grow with
// the number of cycles or requests.
//
// Run inside a network namespace of its own (Janus gathers ICE on
// 127.0.0.2 there), from the build folder (one line):
//   PARLEY_BINARY_DIR=$PWD ../scripts/netns-run bench/soak/soak_bench
//   [--cycles=1000] [--requests=2000]
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "api/parley.h"
#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/roomd_process.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What the callbacks saw; the host waits on it.
std::mutex g_mutex;
std::condition_variable g_changed;
int g_conn_ok = 0;        // guarded by g_mutex
int g_entered = 0;        // guarded by g_mutex
int g_left = 0;           // guarded by g_mutex
int g_admin_answers = 0;  // guarded by g_mutex

void Bump(int* counter) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++*counter;
  }
  g_changed.notify_all();
}

void OnConn(int status) {
  if (status == 0) Bump(&g_conn_ok);
}
void OnEnterRoom(const EnterRoomResult* result) {
  if (result->result == 0) {
    Bump(&g_entered);
  } else {
    std::fprintf(stderr, "entry refused: %d\n", result->result);
  }
}
void OnLeaveRoom() { Bump(&g_left); }
void OnMuteAll() { Bump(&g_admin_answers); }
void OnUnMuteAll() { Bump(&g_admin_answers); }
// A kick of someone who is not in the room goes to the bridge, which
// answers with a refusal that the library logs: one answered gateway
// transaction each. Every other warning or error is shown, so that a cycle
// that does not complete is explained.
void OnLog(int severity, const char*, int, const char* message) {
  if (std::strstr(message, "refused \"kick\"") != nullptr) {
    Bump(&g_admin_answers);
  } else if (std::strstr(message, "over non-SSL") == nullptr) {
    std::fprintf(stderr, "library log %d: %s\n", severity, message);
  }
}

bool WaitFor(const int* counter, int value, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, timeout, [&] { return *counter >= value; });
}

int Count(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

struct Figures {
  long rss_kib = 0;
  size_t heap_kib = 0;
  int threads = 0;
  int descriptors = 0;
};

Figures Measure() {
  Figures f;
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  f.rss_kib = resident * (sysconf(_SC_PAGESIZE) / 1024);
  f.heap_kib = mallinfo2().uordblks / 1024;
  f.threads = Count("/proc/self/task");
  f.descriptors = Count("/proc/self/fd") - 1;
  return f;
}

void Print(const char* phase, long step, const Figures& f) {
  std::printf("%-9s %7ld  rss %8ld KiB  heap %8zu KiB  threads %3d  fds %3d\n",
              phase, step, f.rss_kib, f.heap_kib, f.threads, f.descriptors);
  std::fflush(stdout);
}

// Threads by name and descriptors by kind, to tell what was left behind.
void PrintInventory() {
  std::map<std::string, int> threads, descriptors;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      ++threads[name];
    }
    closedir(dir);
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      std::string kind = target;
      const size_t bracket = kind.find(":[");
      if (bracket != std::string::npos) kind.resize(bracket);
      ++descriptors[kind];
    }
    closedir(dir);
  }
  std::printf("threads by name:");
  for (const auto& t : threads)
    std::printf(" %s=%d", t.first.c_str(), t.second);
  std::printf("\ndescriptors by kind:");
  for (const auto& d : descriptors) {
    std::printf(" %s=%d", d.first.c_str(), d.second);
  }
  std::printf("\n");
}

bool IsCheckpoint(long i, long total) {
  return i == 1 || i == 10 || i == total ||
         (i % (total / 10 == 0 ? 1 : total / 10)) == 0;
}

RoomSettings Settings(const char* theme) {
  RoomSettings s;
  std::memset(&s, 0, sizeof(s));
  std::strncpy(s.room_theme, theme, sizeof(s.room_theme) - 1);
  std::strncpy(s.room_key, "key1", sizeof(s.room_key) - 1);
  s.allow_join_in_meeting = 1;
  return s;
}

long Flag(int argc, char** argv, const char* name, long fallback) {
  const size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
      return std::atol(argv[i] + n + 1);
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long cycles = Flag(argc, argv, "--cycles", 1000);
  const long requests = Flag(argc, argv, "--requests", 2000);
  const milliseconds timeout(20000);

  parley::testing::RoomdProcess roomd;
  parley::testing::RoomdProcessOptions roomd_options;
  roomd_options.log_level = "warning";
  // A thousand cycles create a room each from 127.0.0.1, faster than the
  // one a second an address has past its first hundred.
  roomd_options.extra_args = {"--creation-interval", "0"};
  if (!roomd.Start(roomd_options)) {
    std::fprintf(stderr, "parley-roomd: %s\n", roomd.error().c_str());
    return 1;
  }
  parley::testing::JanusProcess janus;
  parley::testing::JanusOptions janus_options;
  janus_options.debug_level = 2;
  if (!janus.Start(janus_options)) {
    std::fprintf(stderr, "janus: %s\n", janus.error().c_str());
    return 1;
  }

  SetLogCallback(OnLog);
  SetConnCallback(OnConn);
  SetEnterRoomCallback(OnEnterRoom);
  SetLeaveRoomCallback(OnLeaveRoom);
  SetMuteAllEventCallback(OnMuteAll);
  SetUnMuteAllEventCallback(OnUnMuteAll);
  SetOption("room_service_port", std::to_string(roomd.port()).c_str());
  SetOption("gateway_port", std::to_string(janus.port()).c_str());
  SetOption("ice_addresses", "127.0.0.2");
  SetOption("audio_source", "audiotestsrc is-live=true wave=silence");
  SetOption("audio_sink", "fakesink");
  SetOption("log_level", "warning");

  std::printf("phase        step  figures\n");
  Print("before", 0, Measure());
  const auto started = Clock::now();
  int failures = 0;
  for (long i = 1; i <= cycles; ++i) {
    int conn, entered, left;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      conn = g_conn_ok, entered = g_entered, left = g_left;
    }
    Start(nullptr);
    const char* step = "connection";
    bool ok = WaitFor(&g_conn_ok, conn + 1, timeout);
    const std::string uid = "soak" + std::to_string(i);
    RoomSettings settings = Settings("soak");
    if (ok) {
      step = "entry";
      CreateRoom(uid.c_str(), 0, &settings);
      ok = WaitFor(&g_entered, entered + 1, timeout);
    }
    if (ok) {
      step = "leave";
      LeaveRoom();
      ok = WaitFor(&g_left, left + 1, timeout);
    }
    Close();
    if (!ok) {
      ++failures;
      std::fprintf(stderr, "cycle %ld did not complete: no %s\n", i, step);
    }
    if (IsCheckpoint(i, cycles)) Print("cycles", i, Measure());
  }
  const double cycle_seconds =
      std::chrono::duration<double>(Clock::now() - started).count();

  // One long session: the creator stays in the room and, as its
  // administrator, mutes everyone (a room-service request) and kicks
  // someone absent (a gateway request, answered) by turns, while
  // keepalives tick fast. Every request has its answer before the next.
  SetOption("keepalive_first_ms", "50");
  SetOption("keepalive_period_ms", "50");
  int conn, entered;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    conn = g_conn_ok, entered = g_entered;
  }
  Start(nullptr);
  RoomSettings settings = Settings("long");
  bool ok = WaitFor(&g_conn_ok, conn + 1, timeout);
  if (ok) CreateRoom("longrun", 0, &settings);
  ok = ok && WaitFor(&g_entered, entered + 1, timeout);
  Print("session", 0, Measure());
  for (long i = 1; ok && i <= requests; ++i) {
    int answers;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      answers = g_admin_answers;
    }
    if (i % 2) {
      MuteAll();
    } else {
      KickOne("nobody");
    }
    ok = WaitFor(&g_admin_answers, answers + 1, timeout);
    if (IsCheckpoint(i, requests)) Print("requests", i, Measure());
  }
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "the long session did not complete\n");
  }
  Close();
  std::this_thread::sleep_for(milliseconds(500));
  Print("after", 0, Measure());
  PrintInventory();
  std::printf("%ld cycles in %.1f s (%.0f ms each), %d failed\n", cycles,
              cycle_seconds, 1000 * cycle_seconds / (cycles > 0 ? cycles : 1),
              failures);
  janus.Stop();
  roomd.Stop();
  return failures == 0 ? 0 : 1;
}
