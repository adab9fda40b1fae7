// roomd_load: an open-loop load benchmark of parley-roomd with Redis pub/sub
// and a minimal Asio broadcast server (the floor) beside it, in one
// invocation.
//
// Clients sit in rooms; one request is a member's speak (or silence) event,
// which the server fans out to every member of the room, the sender
// included. Requests are paced evenly at an offered rate, whatever the
// server does (open loop), and the latency of a request runs from the time
// it was scheduled to be sent to the time its last member received it, so a
// server that falls behind is charged for the whole queue it builds. The
// clients run in several processes, each one epoll loop that sleeps between
// sends, far from their own limit.
//
// The same traffic goes to
//   parley-roomd  requests 2110/2109, events 2218/2217;
//   Redis         one channel per room, every client SUBSCRIBEs to its
//                 room's channel and PUBLISHes on the same connection
//                 (RESP3), payload as long as parley-roomd's event frame;
//   the floor     this program with --floor-server: a connection's first
//                 frame names its room, every later frame goes verbatim to
//                 the room's connections; no rules, no JSON, and the loop
//                 and write path of parley-roomd (each connection's output
//                 written once per loop turn).
// Each server runs in a process of its own, started and stopped by PID
// (Redis on a free loopback port with a configuration file of its own), and
// is started afresh for every run. Its CPU time and resident size are read
// from /proc.
//
// Modes:
//   roomd_load [--rates 3000,4000,...] [--members 10]   the rate table
//   roomd_load --sizes 2,10,50,200 [--events-per-s E] [--repeats R]
//              cost per event by room size, at E delivered events per
//              second for every size: R repeats (5) with the floor run
//              beside parley-roomd in each, the median and spread
//              reported (see RunSizes)
//   roomd_load --idle N                                 idle memory per
//              connection with N connections
//   roomd_load --small                                  a run of seconds
//   roomd_load --servers roomd,cluster                  one node against
//              three parley-roomd nodes on one Redis behind HAProxy
//              (round robin: the members of a room spread over the nodes);
//              direct: the same three nodes, the clients spread over them
//              by themselves (HAProxy out of the path); proxied: one node
//              behind HAProxy (HAProxy's own cost); each run reports the
//              cores of every process (--haproxy-threads N, 4)
//   roomd_load --node-kill N [--kill-rate R]            N trials of a node
//              of three killed (SIGKILL) under R req/s (5000): how long
//              until its members resumed through HAProxy, room events
//              lost; exits 1 when any was lost, a member did not resume or
//              its room was gone (ROOMD_LOAD_LOGDIR=DIR keeps every spawned
//              process's log there, as PID.log)
// Common options: --clients N (10000) --seconds S (3) --warmup S (1)
//   --drain S (5) --procs K (4) --servers roomd,redis,floor
//   --roomd PATH --roomd-args 'ARGS' (more arguments for parley-roomd,
//   e.g. '--write-threads 3') --redis PATH
//   --node-cores K: a core budget per node, as separate machines would
//   give: the single node and each cluster node pinned (sched_setaffinity)
//   to K cores of their own with K-1 write threads, the cluster's Redis to
//   one core, HAProxy to one per thread, the client processes to the rest;
//   the core sets are printed. Off (0), every process may use every core,
//   so one node takes the cores three nodes split. Exits 77 when the
//   machine has too few cores for the layout.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "room/room_frame.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void SleepUntilNs(int64_t when) {
  timespec t{};
  t.tv_sec = when / 1000000000;
  t.tv_nsec = when % 1000000000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) ==
         EINTR) {
  }
}

// Raises the open-file limit to `wanted` (the hard limit too when the
// process may, as root can); returns the soft limit it got.
rlim_t RaiseOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

uint32_t ReadPrefix(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::string Prefixed(const std::string& text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  std::string out(4, '\0');
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + text;
}

std::vector<double> ParseList(const std::string& text) {
  std::vector<double> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) values.push_back(std::atof(item.c_str()));
  }
  return values;
}

std::vector<std::string> ParseNames(const std::string& text) {
  std::vector<std::string> names;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) names.push_back(item);
  }
  return names;
}

// ---------------------------------------------------------------------------
// The floor: the minimal broadcast server. One thread; each connection's
// output is collected and written once per loop turn, like parley-roomd's.

class FloorServer {
 public:
  explicit FloorServer(asio::io_context* io)
      : io_(io),
        acceptor_(*io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void Start() { Accept(); }

 private:
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(FloorServer* s, tcp::socket sock)
        : server(s), socket(std::move(sock)) {}
    FloorServer* server;
    tcp::socket socket;
    std::array<uint8_t, 1024> buffer;
    std::string pending;
    std::string out;
    std::string in_flight;
    std::vector<Connection*>* room = nullptr;
    bool writing = false;
    bool dirty = false;
    bool closed = false;

    void Read() {
      socket.async_read_some(
          asio::buffer(buffer),
          [self = shared_from_this()](boost::system::error_code e, size_t n) {
            if (e) return self->Close();
            self->OnData(n);
          });
    }
    void OnData(size_t n) {
      pending.append(reinterpret_cast<const char*>(buffer.data()), n);
      size_t at = 0;
      while (pending.size() - at >= 4) {
        const uint32_t p =
            ReadPrefix(reinterpret_cast<const uint8_t*>(&pending[at]));
        if (p > 65536) return Close();
        if (pending.size() - at < 4 + p) break;
        const char* frame = &pending[at];
        if (room == nullptr) {
          room = &server->rooms_[std::string(frame + 4, p)];
          room->push_back(this);
          Append(Prefixed("ok"));
        } else {
          for (Connection* member : *room) member->Append(frame, 4 + p);
        }
        at += 4 + p;
      }
      pending.erase(0, at);
      Read();
    }
    void Append(const std::string& bytes) {
      Append(bytes.data(), bytes.size());
    }
    void Append(const char* data, size_t size) {
      if (closed) return;
      out.append(data, size);
      if (!dirty && !writing) {
        dirty = true;
        server->MarkDirty(shared_from_this());
      }
    }
    void Flush() {
      dirty = false;
      if (closed || writing || out.empty()) return;
      boost::system::error_code e;
      const size_t n = socket.write_some(asio::buffer(out), e);
      if (e && e != asio::error::would_block) return Close();
      if (n == out.size()) {
        out.clear();
        return;
      }
      in_flight.swap(out);
      out.clear();
      writing = true;
      asio::async_write(
          socket, asio::buffer(in_flight.data() + n, in_flight.size() - n),
          [self = shared_from_this()](boost::system::error_code e, size_t) {
            self->writing = false;
            self->in_flight.clear();
            if (e) return self->Close();
            self->Flush();
          });
    }
    void Close() {
      if (closed) return;
      closed = true;
      if (room != nullptr) {
        room->erase(std::remove(room->begin(), room->end(), this), room->end());
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      server->connections_.erase(this);
    }
  };

  void MarkDirty(std::shared_ptr<Connection> c) {
    dirty_.push_back(std::move(c));
  }

 public:
  // The loop of parley-roomd: a turn runs the handlers that are ready
  // (about one read per connection), then writes each connection's output.
  void Run(asio::io_context* io) {
    while (io->run_one() > 0) {
      const size_t bound = std::max<size_t>(256, connections_.size());
      for (size_t n = 1; n < bound && io->poll_one() > 0; ++n) {
      }
      flushing_.swap(dirty_);
      for (auto& c : flushing_) c->Flush();
      flushing_.clear();
    }
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code e, tcp::socket s) {
      if (!e) {
        s.set_option(tcp::no_delay(true));
        s.non_blocking(true);
        auto c = std::make_shared<Connection>(this, std::move(s));
        connections_[c.get()] = c;
        c->Read();
      }
      Accept();
    });
  }

  asio::io_context* io_;
  tcp::acceptor acceptor_;
  std::unordered_map<std::string, std::vector<Connection*>> rooms_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
  std::vector<std::shared_ptr<Connection>> dirty_;
  std::vector<std::shared_ptr<Connection>> flushing_;
};

int RunFloorServer() {
  RaiseOpenFileLimit(0);
  signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  FloorServer server(&io);
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) { io.stop(); });
  server.Start();
  server.Run(&io);
  return 0;
}

// ---------------------------------------------------------------------------
// Server processes, started and stopped by PID.

// kCluster: three parley-roomd nodes sharing rooms through one Redis, the
// clients reaching them through HAProxy; its wire form is parley-roomd's.
// kProxied: one parley-roomd node behind the same HAProxy, without Redis,
// which tells HAProxy's own cost from the cluster's. kDirect: the three
// nodes of kCluster with the clients spread over them by the clients
// themselves (member i of the run on node i mod 3, so a room's members
// still sit on every node), HAProxy out of the path.
enum class Kind { kRoomd, kRedis, kFloor, kCluster, kProxied, kDirect };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kRoomd:
      return "parley-roomd";
    case Kind::kRedis:
      return "redis";
    case Kind::kFloor:
      return "asio floor";
    case Kind::kCluster:
      return "3 nodes";
    case Kind::kProxied:
      return "1 node+proxy";
    case Kind::kDirect:
      return "3 direct";
  }
  return "?";
}

// Whether the clients speak parley-roomd's wire form to it.
bool IsRoomdWire(Kind kind) {
  return kind == Kind::kRoomd || kind == Kind::kCluster ||
         kind == Kind::kProxied || kind == Kind::kDirect;
}

struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
  std::string scratch;  // Redis's (or HAProxy's) folder, removed at the end
  // A cluster: Redis, the nodes; `pid` is HAProxy's.
  std::vector<ServerProcess> parts;
};

// Confines the calling process (and the threads it starts afterwards) to
// `cores`; an empty list leaves it on every core it has.
void PinToCores(const std::vector<int>& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : cores) CPU_SET(core, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) {
    std::fprintf(stderr, "sched_setaffinity: %s\n", std::strerror(errno));
  }
}

// The cores of this process's affinity mask, in order.
std::vector<int> OwnCores() {
  std::vector<int> cores;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &set)) cores.push_back(core);
  }
  return cores;
}

std::string CoresText(const std::vector<int>& cores) {
  std::string text;
  for (size_t i = 0; i < cores.size();) {
    size_t j = i;
    while (j + 1 < cores.size() && cores[j + 1] == cores[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(cores[i]);
    if (j > i) text += "-" + std::to_string(cores[j]);
    i = j + 1;
  }
  return text.empty() ? "all" : text;
}

// Disjoint cores per process with --node-cores K, as separate machines
// would give them: each node (the single node is node 0) K of its own, the
// cluster's Redis one, HAProxy one per thread, the client processes all the
// rest. Empty lists (the default) leave every process on every core.
struct CorePlan {
  std::vector<std::vector<int>> nodes;  // node 0, 1, 2
  std::vector<int> redis;
  std::vector<int> haproxy;
  std::vector<int> clients;
};

// Lays out `node_cores` per node from this process's cores; false (and
// `error` set) when they are too few to leave the clients at least two.
bool PlanCores(int node_cores, int haproxy_threads, CorePlan* plan,
               std::string* error) {
  const std::vector<int> own = OwnCores();
  const size_t needed =
      3 * static_cast<size_t>(node_cores) + 1 + haproxy_threads + 2;
  if (own.size() < needed) {
    *error = "--node-cores " + std::to_string(node_cores) + " with " +
             std::to_string(haproxy_threads) + " HAProxy threads needs " +
             std::to_string(needed) +
             " cores (3 nodes, Redis, HAProxy, two "
             "for the clients); this process has " +
             std::to_string(own.size());
    return false;
  }
  size_t at = 0;
  auto take = [&](size_t n) {
    std::vector<int> cores(own.begin() + at, own.begin() + at + n);
    at += n;
    return cores;
  };
  plan->nodes.clear();
  for (int i = 0; i < 3; ++i) plan->nodes.push_back(take(node_cores));
  plan->redis = take(1);
  plan->haproxy = take(haproxy_threads);
  plan->clients = take(own.size() - at);
  return true;
}

pid_t Spawn(const std::vector<std::string>& args, int stdout_fd,
            const std::vector<int>& cores = {}) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    PinToCores(cores);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(stdout_fd >= 0 ? stdout_fd : null_fd, STDOUT_FILENO);
    const char* logdir = getenv("ROOMD_LOAD_LOGDIR");
    int err_fd = null_fd;
    if (logdir != nullptr) {
      const std::string path =
          std::string(logdir) + "/" + std::to_string(getpid()) + ".log";
      err_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    dup2(err_fd, STDERR_FILENO);
    dup2(null_fd, STDIN_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// A free loopback port: bound to port 0, read, released.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

// Waits up to 5 s for the server just spawned to accept on its port; one
// that exits or never listens is killed and its pid set to -1 (the caller
// tries another port).
void WaitUntilListening(ServerProcess* server) {
  if (server->pid <= 0) return;
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    if (waitpid(server->pid, nullptr, WNOHANG) == server->pid) {
      server->pid = -1;
      return;
    }
    up = CanConnect(server->port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) {
    kill(server->pid, SIGKILL);
    waitpid(server->pid, nullptr, 0);
    server->pid = -1;
  }
}

void StopServer(ServerProcess* server) {
  if (server->pid > 0) {
    kill(server->pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(server->pid, nullptr, WNOHANG) == server->pid) {
        server->pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (server->pid > 0) {
      kill(server->pid, SIGKILL);
      waitpid(server->pid, nullptr, 0);
      server->pid = -1;
    }
  }
  while (!server->parts.empty()) {
    StopServer(&server->parts.back());
    server->parts.pop_back();
  }
  if (!server->scratch.empty()) {
    unlink((server->scratch + "/redis.conf").c_str());
    unlink((server->scratch + "/haproxy.cfg").c_str());
    rmdir(server->scratch.c_str());
    server->scratch.clear();
  }
}

// Starts a program that prints its port as the first line.
ServerProcess StartPortPrinter(const std::vector<std::string>& args,
                               const std::vector<int>& cores) {
  ServerProcess server;
  int out[2];
  if (pipe(out) != 0) return server;
  server.pid = Spawn(args, out[1], cores);
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  server.port = std::atoi(line.c_str());
  if (server.port <= 0) StopServer(&server);
  return server;
}

ServerProcess StartRedis(const std::string& redis, int max_clients,
                         const std::vector<int>& cores) {
  ServerProcess server;
  char folder[] = "/tmp/roomd_load_redis.XXXXXX";
  if (mkdtemp(folder) == nullptr) return server;
  server.scratch = folder;
  for (int attempt = 0; attempt < 3 && server.pid < 0; ++attempt) {
    server.port = FreePort();
    const std::string conf = server.scratch + "/redis.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (f == nullptr) break;
    // Memory only, loopback only, no client output limit for subscribers
    // (a slow subscriber must not be dropped: delivery is what is measured).
    std::fprintf(f,
                 "port %d\nbind 127.0.0.1\nprotected-mode no\n"
                 "daemonize no\nsave \"\"\nappendonly no\n"
                 "dir %s\nlogfile \"\"\ntcp-backlog 4096\n"
                 "maxclients %d\nclient-output-buffer-limit pubsub 0 0 0\n"
                 "io-threads 1\n",
                 server.port, server.scratch.c_str(), max_clients);
    std::fclose(f);
    server.pid = Spawn({redis, conf}, -1, cores);
    WaitUntilListening(&server);
  }
  if (server.pid < 0) StopServer(&server);
  return server;
}

// CPU seconds (user + system) and resident size of a process.
struct ProcSample {
  double cpu_s = 0;
  double rss_kb = 0;
};

// CPU seconds of every thread of a process from the scheduler's own
// account (/proc/PID/task/*/schedstat, nanoseconds), or -1 when it is not
// there. /proc/PID/stat counts whole clock ticks (10 ms), sampled at the
// tick: at a few tenths of a core over 3 s that alone moves a figure by
// several per cent. Threads that ended are not counted; the servers'
// threads live as long as the process.
double SchedCpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  double total_ns = 0;
  bool any = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    FILE* f =
        std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long run_ns = 0;
    if (std::fscanf(f, "%llu", &run_ns) == 1) {
      total_ns += static_cast<double>(run_ns);
      any = true;
    }
    std::fclose(f);
  }
  closedir(dir);
  return any ? total_ns / 1e9 : -1;
}

ProcSample SampleProc(pid_t pid) {
  ProcSample sample;
  const std::string base = "/proc/" + std::to_string(pid);
  FILE* f = std::fopen((base + "/stat").c_str(), "r");
  if (f != nullptr) {
    char text[4096];
    const size_t n = std::fread(text, 1, sizeof(text) - 1, f);
    text[n] = '\0';
    std::fclose(f);
    // Fields after the command name, which ends at the last ')'.
    const char* p = std::strrchr(text, ')');
    if (p != nullptr) {
      std::stringstream in(p + 2);
      std::string field;
      unsigned long long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && (in >> field); ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
      }
      sample.cpu_s = static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
    }
  }
  const double sched_s = SchedCpuSeconds(pid);
  if (sched_s >= 0) sample.cpu_s = sched_s;
  f = std::fopen((base + "/status").c_str(), "r");
  if (f != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
      if (std::strncmp(line, "VmRSS:", 6) == 0) {
        sample.rss_kb = std::atof(line + 6);
      }
    }
    std::fclose(f);
  }
  return sample;
}

// Redis's counters (INFO stats and commandstats) as "name" -> number:
// total_commands_processed, total_net_input_bytes, ..., and per command
// "calls:rpush" and the like; empty when Redis does not answer.
std::unordered_map<std::string, double> RedisCounters(int port) {
  std::unordered_map<std::string, double> counters;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  const std::string ask = "INFO stats\r\nINFO commandstats\r\n";
  std::string text;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
          0 &&
      send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(ask.size())) {
    // Two bulk strings: read until the second one is whole.
    char buffer[16384];
    for (int bulks = 0; bulks < 2;) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      bulks = 0;
      for (size_t at = 0; at < text.size() && text[at] == '$';) {
        const size_t eol = text.find("\r\n", at);
        if (eol == std::string::npos) break;
        const size_t end = eol + 2 + std::strtoull(&text[at + 1], nullptr, 10);
        if (end + 2 > text.size()) break;
        ++bulks;
        at = end + 2;
      }
    }
  }
  close(fd);
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    if (name.compare(0, 8, "cmdstat_") == 0) {
      const size_t calls = line.find("calls=", colon);
      if (calls != std::string::npos) {
        counters["calls:" + name.substr(8)] =
            std::atof(line.c_str() + calls + 6);
      }
    } else {
      counters[name] = std::atof(line.c_str() + colon + 1);
    }
  }
  return counters;
}

// The sum over a server's processes (a cluster's HAProxy, Redis and nodes).
ProcSample SampleServer(const ServerProcess& server) {
  ProcSample sum = SampleProc(server.pid);
  for (const ServerProcess& part : server.parts) {
    const ProcSample one = SampleServer(part);
    sum.cpu_s += one.cpu_s;
    sum.rss_kb += one.rss_kb;
  }
  return sum;
}

// HAProxy in TCP mode over `backends`, checked every 100 ms, a dead one out
// after two failed checks, a connection to it sent to another.
ServerProcess StartHaproxy(const std::vector<int>& backends, int clients,
                           int threads, const std::vector<int>& cores) {
  ServerProcess server;
  char folder[] = "/tmp/roomd_load_haproxy.XXXXXX";
  if (mkdtemp(folder) == nullptr) return server;
  server.scratch = folder;
  for (int attempt = 0; attempt < 3 && server.pid < 0; ++attempt) {
    server.port = FreePort();
    const std::string conf = server.scratch + "/haproxy.cfg";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (f == nullptr) break;
    std::fprintf(f,
                 "global\n  maxconn %d\n  nbthread %d\n"
                 "defaults\n  mode tcp\n  timeout connect 1s\n"
                 "  timeout client 300s\n  timeout server 300s\n"
                 "  retries 3\n  option redispatch\n"
                 "listen roomd\n  bind 127.0.0.1:%d\n  balance roundrobin\n",
                 clients + 200, threads, server.port);
    for (size_t i = 0; i < backends.size(); ++i) {
      std::fprintf(f,
                   "  server node%zu 127.0.0.1:%d check inter 100ms fall 2 "
                   "rise 1 on-marked-down shutdown-sessions\n",
                   i, backends[i]);
    }
    std::fclose(f);
    server.pid = Spawn({"/usr/sbin/haproxy", "-db", "-f", conf}, -1, cores);
    WaitUntilListening(&server);
  }
  if (server.pid < 0) StopServer(&server);
  return server;
}

// ---------------------------------------------------------------------------
// The wire forms of the three servers.

std::string RoomName(int room) {
  char name[16];
  std::snprintf(name, sizeof(name), "%06d", room);
  return name;
}

std::string RoomdFrame(int cmd, Json::Value content) {
  content["cmd"] = cmd;
  return parley::EncodeRoomFrame(parley::BuildRoomFrame("1.0.0", cmd, content));
}

std::string RoomdRequest(int cmd, int room, int global) {
  Json::Value content(Json::objectValue);
  content["room_id"] = RoomName(room);
  content["uid"] = "u" + std::to_string(global);
  return RoomdFrame(cmd, content);
}

// Size of parley-roomd's speak event for a uid, which Redis's payload
// matches.
size_t RoomdEventSize(int global) {
  Json::Value data(Json::objectValue);
  data["uid"] = "u" + std::to_string(global);
  Json::Value content(Json::objectValue);
  content["result"] = 2218;
  content["data"] = data;
  return parley::EncodeRoomFrame(parley::BuildRoomFrame("1.0.0", 2218, content))
      .size();
}

std::string RespCommand(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) {
    out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  }
  return out;
}

// One RESP value (RESP2 or RESP3) starting at `at`: returns the offset past
// it, or npos when the buffer does not hold it whole yet. The first
// `max_parts` scalar elements of a top-level aggregate are reported.
struct RespPart {
  const char* data;
  size_t size;
};
size_t RespValue(const std::string& buf, size_t at,
                 std::vector<RespPart>* parts, size_t max_parts, int depth) {
  if (at >= buf.size()) return std::string::npos;
  const size_t eol = buf.find("\r\n", at);
  if (eol == std::string::npos) return std::string::npos;
  const char type = buf[at];
  const long long n = std::atoll(buf.c_str() + at + 1);
  switch (type) {
    case '$':
    case '!':
    case '=': {
      if (n < 0) return eol + 2;
      const size_t end = eol + 2 + static_cast<size_t>(n);
      if (end + 2 > buf.size()) return std::string::npos;
      if (depth == 1 && parts->size() < max_parts) {
        parts->push_back({buf.data() + eol + 2, static_cast<size_t>(n)});
      }
      return end + 2;
    }
    case '*':
    case '~':
    case '>':
    case '%':
    case '|': {
      const long long count = (type == '%' || type == '|') ? 2 * n : n;
      size_t next = eol + 2;
      for (long long i = 0; i < count; ++i) {
        next = RespValue(buf, next, parts, max_parts, depth + 1);
        if (next == std::string::npos) return next;
      }
      if (type == '|') return RespValue(buf, next, parts, max_parts, depth);
      return next;
    }
    default:  // + - : _ , # ( and the like: one line
      if (depth == 1 && parts->size() < max_parts) {
        parts->push_back({buf.data() + at + 1, eol - at - 1});
      }
      return eol + 2;
  }
}

// ---------------------------------------------------------------------------
// A client process: its share of the rooms, one epoll loop.

struct Pending {
  int64_t scheduled_ns;
  int32_t remaining;
  bool in_window;
};

// kResuming: connected again after a drop, the resume (2120) sent; kGone:
// its resume was refused (the room ended with its node).
enum class State {
  kConnecting,
  kCreating,
  kWaitingForRoom,
  kJoining,
  kReady,
  kResuming,
  kGone
};

struct BenchRoom;

struct BenchClient {
  int fd = -1;
  BenchRoom* room = nullptr;
  int local = 0;   // index in its room
  int global = 0;  // uid "u<global>"
  State state = State::kConnecting;
  std::string in;
  std::string out;
  bool want_out = false;
  int toggle = 0;
  std::string requests[2];
  // For resuming (node-kill trials): the token of the entry answer, the
  // number of the last room event received, when the connection dropped.
  std::string token;
  uint64_t last_seq = 0;
  int64_t dropped_ns = 0;
  // Numbers skipped between two it received, as [first, last]: lost only
  // where another member of the room had them (a room taken over by another
  // node skips numbers that no event had).
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
};

struct BenchRoom {
  int id = 0;
  int first_global = 0;
  int size = 0;
  bool created = false;
  std::vector<BenchClient*> members;
  std::vector<std::deque<Pending>> outstanding;  // per sender
  std::vector<uint64_t> base;                    // per sender: first index
  std::vector<uint32_t> received;                // [receiver * size + sender]
  bool gone = false;           // a resume into it was refused no_such_room
  std::vector<bool> numbered;  // [seq]: some member received it
};

// What a client process reports.
struct ProcessReport {
  uint64_t offered = 0;           // requests scheduled in the window
  uint64_t completed = 0;         // of those, received by every member
  uint64_t unfinished = 0;        // requests of any time still open at the end
  uint64_t events_in_window = 0;  // deliveries received inside the window
  uint64_t late_sends = 0;        // sends more than 1 ms behind schedule
  // Node-kill trials: connections dropped, resumed (2231), refused
  // because the room ended with the killed node, refused otherwise, never
  // answered; room events missing (a gap in a member's numbers, or short
  // of the latest its room reached) and received twice, over the members
  // of rooms that survived, and how many members those rooms had.
  uint64_t dropped = 0, resumed = 0, refused_gone = 0, refused_other = 0;
  uint64_t not_resumed = 0, lost = 0, duplicates = 0, surviving_members = 0;
  uint64_t numbered = 0;       // room events received with their number
  uint64_t latency_count = 0;  // then that many uint32 microseconds
  uint64_t resume_count = 0;   // then that many int64 resume times (ns)
};

struct Plan {
  Kind kind = Kind::kRoomd;
  int port = 0;
  // Set: each client connects to ports[global % size] instead of `port`.
  std::vector<int> ports;
  int clients = 0;  // all processes together
  int members = 10;
  double rate = 0;  // requests per second, all processes together
  double warmup_s = 1;
  double seconds = 3;
  double drain_s = 5;
  bool idle = false;  // connect and wait, send nothing
  // A node is killed during the run: dropped members connect again to
  // `port` and resume; sends of members away are skipped.
  bool kill_mode = false;
};

class ClientProcess {
 public:
  ClientProcess(const Plan& plan, int first_room, int rooms, int index)
      : plan_(plan), index_(index) {
    for (int r = first_room; r < first_room + rooms; ++r) {
      auto room = std::make_unique<BenchRoom>();
      room->id = r;
      room->size = plan.members;
      room->first_global = r * plan.members;
      room->outstanding.resize(plan.members);
      room->base.assign(plan.members, 0);
      room->received.assign(static_cast<size_t>(plan.members) * plan.members,
                            0);
      for (int i = 0; i < plan.members; ++i) {
        auto c = std::make_unique<BenchClient>();
        c->room = room.get();
        c->local = i;
        c->global = room->first_global + i;
        room->members.push_back(c.get());
        clients_.push_back(std::move(c));
      }
      rooms_.push_back(std::move(room));
    }
  }

  // Connects and joins every client; false on any failure.
  bool SetUp(std::string* error) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    size_t next = 0;
    int connecting = 0;
    size_t ready = 0;
    const int64_t deadline = NowNs() + 120LL * 1000000000;
    // Members other than the first of a room connect once it exists.
    std::vector<BenchClient*> order;
    for (auto& room : rooms_) order.push_back(room->members[0]);
    for (auto& room : rooms_) {
      for (int i = 1; i < room->size; ++i) order.push_back(room->members[i]);
    }
    while (ready < clients_.size()) {
      while (next < order.size() && connecting < 256) {
        if (!Connect(order[next], error)) return false;
        ++next;
        ++connecting;
      }
      epoll_event events[256];
      const int n = epoll_wait(epoll_, events, 256, 1000);
      if (NowNs() > deadline) {
        *error = "set-up timed out";
        return false;
      }
      for (int i = 0; i < n; ++i) {
        BenchClient* c = static_cast<BenchClient*>(events[i].data.ptr);
        if (c->state == State::kConnecting) {
          if ((events[i].events & EPOLLOUT) == 0) continue;
          int so_error = 0;
          socklen_t len = sizeof(so_error);
          getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
          if (so_error != 0) {
            *error = std::string("connect: ") + std::strerror(so_error);
            return false;
          }
          WatchWrites(c, false);
          StartJoin(c);
        }
        if (events[i].events & EPOLLOUT) FlushOut(c);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          const State before = c->state;
          if (!Receive(c, 0)) {
            *error = "connection closed during set-up (client " +
                     std::to_string(c->global) + ")";
            return false;
          }
          if (before != State::kReady && c->state == State::kReady) {
            ++ready;
            --connecting;
          }
        }
      }
    }
    return true;
  }

  // The paced run: sends from t0 to the end of the window, then drains.
  ProcessReport Run(int64_t t0, std::vector<uint32_t>* latencies) {
    ProcessReport report;
    window_start_ = t0 + static_cast<int64_t>(plan_.warmup_s * 1e9);
    window_end_ = window_start_ + static_cast<int64_t>(plan_.seconds * 1e9);
    latencies_ = latencies;
    report_ = &report;
    const double share = static_cast<double>(clients_.size()) / plan_.clients;
    const double rate = plan_.rate * share;
    const double interval_ns = rate > 0 ? 1e9 / rate : 1e18;
    // Senders in a fixed shuffled order, so that consecutive requests come
    // from different rooms.
    std::vector<BenchClient*> senders;
    for (auto& c : clients_) senders.push_back(c.get());
    std::mt19937 random(1234 + index_);
    std::shuffle(senders.begin(), senders.end(), random);
    // Processes start at different phases of the interval.
    const double phase = interval_ns * index_ / 16.0;
    uint64_t sent = 0;
    const int64_t drain_end =
        window_end_ + static_cast<int64_t>(plan_.drain_s * 1e9);
    for (;;) {
      const int64_t now = NowNs();
      int64_t next_send = 0;
      for (;;) {
        next_send = t0 + static_cast<int64_t>(phase + sent * interval_ns);
        if (next_send >= window_end_ || next_send > now) break;
        if (now - next_send > 1000000) ++report.late_sends;
        Send(senders[sent % senders.size()], next_send);
        ++sent;
      }
      const bool sending = next_send < window_end_;
      if (!sending && open_ == 0 && !plan_.kill_mode) break;
      if (!sending && now >= drain_end) break;
      const int64_t wake = sending ? next_send : drain_end;
      const int64_t wait = std::max<int64_t>(0, wake - now);
      timespec timeout{static_cast<time_t>(wait / 1000000000),
                       static_cast<long>(wait % 1000000000)};
      epoll_event events[512];
      const int n = epoll_pwait2(epoll_, events, 512, &timeout, nullptr);
      for (int i = 0; i < n; ++i) {
        BenchClient* c = static_cast<BenchClient*>(events[i].data.ptr);
        if (c->state == State::kConnecting) {
          if ((events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
            Reconnected(c);
          }
          continue;
        }
        if (events[i].events & EPOLLOUT) FlushOut(c);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          if (!Receive(c, NowNs())) Dropped(c);
        }
      }
    }
    if (plan_.kill_mode) Tally(&report);
    for (auto& room : rooms_) {
      if (plan_.kill_mode) break;  // requests of a drop are never answered
      for (auto& queue : room->outstanding) {
        for (const Pending& p : queue) {
          if (p.remaining > 0) ++report.unfinished;
        }
      }
    }
    report.latency_count = latencies->size();
    report.resume_count = resume_times_.size();
    return report;
  }

  // When each member resumed (CLOCK_MONOTONIC ns), for the report.
  const std::vector<int64_t>& resume_times() const { return resume_times_; }

  // Idle mode: keep the connections open until told to end.
  void Close() {
    for (auto& c : clients_) {
      if (c->fd >= 0) close(c->fd);
      c->fd = -1;
    }
    if (epoll_ >= 0) close(epoll_);
    epoll_ = -1;
  }

 private:
  bool Connect(BenchClient* c, std::string* error) {
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    const int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Each process its own source address, so that 50,000 connections do
    // not run out of ephemeral ports of one address pair.
    setsockopt(c->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7f000002 + index_);
    if (bind(c->fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) !=
        0) {
      *error = std::string("bind: ") + std::strerror(errno);
      return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int port =
        plan_.ports.empty()
            ? plan_.port
            : plan_.ports[static_cast<size_t>(c->global) % plan_.ports.size()];
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(c->fd, reinterpret_cast<sockaddr*>(&address),
                sizeof(address)) != 0 &&
        errno != EINPROGRESS) {
      *error = std::string("connect: ") + std::strerror(errno);
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.ptr = c;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &event);
    c->want_out = true;
    return true;
  }

  void WatchWrites(BenchClient* c, bool on) {
    if (c->want_out == on) return;
    c->want_out = on;
    epoll_event event{};
    event.events = on ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    event.data.ptr = c;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &event);
  }

  void Write(BenchClient* c, const std::string& bytes) {
    if (c->fd < 0) return;
    if (!c->out.empty()) {
      c->out += bytes;
      return;
    }
    const ssize_t n =
        send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    const size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    if (done < bytes.size()) {
      c->out.assign(bytes, done, std::string::npos);
      WatchWrites(c, true);
    }
  }

  void FlushOut(BenchClient* c) {
    if (c->fd < 0 || c->state == State::kConnecting) return;
    if (!c->out.empty()) {
      const ssize_t n = send(c->fd, c->out.data(), c->out.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) c->out.erase(0, static_cast<size_t>(n));
    }
    WatchWrites(c, !c->out.empty());
  }

  void StartJoin(BenchClient* c) {
    BenchRoom* room = c->room;
    switch (plan_.kind) {
      case Kind::kCluster:  // never: a cluster's plan is parley-roomd's
      case Kind::kProxied:
      case Kind::kDirect:
      case Kind::kRoomd:
        c->requests[0] = RoomdRequest(2110, room->id, c->global);
        c->requests[1] = RoomdRequest(2109, room->id, c->global);
        if (c->local == 0) {
          Json::Value create(Json::objectValue);
          create["room_id"] = RoomName(room->id);
          create["room_key"] = "load";
          create["room_theme"] = "load test";
          create["allow_join_in_meeting"] = true;
          c->state = State::kCreating;
          Write(c, RoomdFrame(2100, create));
        } else if (room->created) {
          Enter(c);
        } else {
          c->state = State::kWaitingForRoom;
        }
        break;
      case Kind::kRedis: {
        std::string payload = "u" + std::to_string(c->global) + "|";
        payload.resize(std::max(payload.size(), RoomdEventSize(c->global)),
                       'x');
        const std::string channel = "room" + RoomName(room->id);
        c->requests[0] = c->requests[1] =
            RespCommand({"PUBLISH", channel, payload});
        c->state = State::kJoining;
        Write(c, RespCommand({"HELLO", "3"}) +
                     RespCommand({"SUBSCRIBE", channel}));
        break;
      }
      case Kind::kFloor:
        // The floor echoes frames verbatim: parley-roomd's request frame
        // serves, and carries the sender's uid the same way.
        c->requests[0] = RoomdRequest(2110, room->id, c->global);
        c->requests[1] = RoomdRequest(2109, room->id, c->global);
        c->state = State::kJoining;
        Write(c, Prefixed("room-" + RoomName(room->id)));
        break;
    }
  }

  void Enter(BenchClient* c) {
    Json::Value enter(Json::objectValue);
    enter["room_id"] = RoomName(c->room->id);
    enter["room_key"] = "load";
    enter["uid"] = "u" + std::to_string(c->global);
    enter["muted"] = false;
    c->state = State::kJoining;
    Write(c, RoomdFrame(2101, enter));
  }

  void Send(BenchClient* c, int64_t scheduled) {
    BenchRoom* room = c->room;
    // A member away (or resuming) sends nothing, as a client would not.
    if (plan_.kill_mode && c->state != State::kReady) return;
    const bool in_window =
        scheduled >= window_start_ && scheduled < window_end_;
    if (in_window) ++report_->offered;
    if (c->fd < 0) return;  // closed by the server: counts as not delivered
    room->outstanding[c->local].push_back(
        {scheduled, static_cast<int32_t>(room->size), in_window});
    ++open_;
    Write(c, c->requests[c->toggle]);
    c->toggle ^= 1;
  }

  void CloseClient(BenchClient* c) {
    if (c->fd < 0) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    c->fd = -1;
  }

  // The connection ended: in a node-kill trial the member connects again
  // through HAProxy at once and resumes.
  void Dropped(BenchClient* c) {
    CloseClient(c);
    if (!plan_.kill_mode || c->state == State::kGone) return;
    if (c->state == State::kReady) {
      ++report_->dropped;
      c->dropped_ns = NowNs();
    }
    std::string error;
    c->in.clear();
    c->out.clear();
    c->state = State::kConnecting;
    if (!Connect(c, &error)) {
      ++report_->not_resumed;
      c->state = State::kGone;
    }
  }

  void Reconnected(BenchClient* c) {
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return Dropped(c);  // again, until HAProxy takes it
    WatchWrites(c, false);
    Json::Value resume(Json::objectValue);
    resume["room_id"] = RoomName(c->room->id);
    resume["uid"] = "u" + std::to_string(c->global);
    resume["token"] = c->token;
    resume["last_seq"] = static_cast<Json::UInt64>(c->last_seq);
    c->state = State::kResuming;
    Write(c, RoomdFrame(2120, resume));
  }

  // A room event numbered `seq` reached `c`: numbers come in order, so a
  // number already seen is a duplicate, and a jump a loss of the numbers in
  // it that other members of the room received (counted by Tally).
  void OnSeq(BenchClient* c, uint64_t seq) {
    ++report_->numbered;
    if (seq <= c->last_seq) {
      ++report_->duplicates;
      return;
    }
    std::vector<bool>& numbered = c->room->numbered;
    if (numbered.size() <= seq) numbered.resize(seq + 1024);
    numbered[seq] = true;
    if (c->last_seq != 0 && seq > c->last_seq + 1) {
      c->gaps.emplace_back(c->last_seq + 1, seq - 1);
    }
    c->last_seq = seq;
  }

  static uint64_t NumberedIn(const BenchRoom& room, uint64_t first,
                             uint64_t last) {
    uint64_t count = 0;
    for (uint64_t seq = first; seq <= last && seq < room.numbered.size();
         ++seq) {
      count += room.numbered[seq] ? 1 : 0;
    }
    return count;
  }

  // At the end of a node-kill trial: the members of surviving rooms short
  // of their room's latest event lost the rest.
  void Tally(ProcessReport* report) {
    for (auto& room : rooms_) {
      if (room->gone) continue;
      uint64_t latest = 0;
      for (BenchClient* m : room->members) {
        latest = std::max(latest, m->last_seq);
      }
      for (BenchClient* m : room->members) {
        ++report->surviving_members;
        if (m->state == State::kResuming || m->state == State::kConnecting) {
          ++report->not_resumed;
        }
        for (const auto& [first, last] : m->gaps) {
          report->lost += NumberedIn(*room, first, last);
        }
        report->lost += NumberedIn(*room, m->last_seq + 1, latest);
      }
    }
  }

  // An event of `sender_global` reached `receiver`.
  void OnEvent(BenchClient* receiver, int sender_global, int64_t now) {
    BenchRoom* room = receiver->room;
    const int sender = sender_global - room->first_global;
    if (sender < 0 || sender >= room->size) return;
    if (now >= window_start_ && now < window_end_) {
      ++report_->events_in_window;
    }
    const uint64_t index =
        room->received[static_cast<size_t>(receiver->local) * room->size +
                       sender]++;
    std::deque<Pending>& queue = room->outstanding[sender];
    if (index < room->base[sender] ||
        index - room->base[sender] >= queue.size()) {
      return;  // more events than requests: not ours
    }
    Pending& entry = queue[index - room->base[sender]];
    if (--entry.remaining == 0) {
      --open_;
      if (entry.in_window) {
        ++report_->completed;
        latencies_->push_back(static_cast<uint32_t>(
            std::min<int64_t>((now - entry.scheduled_ns) / 1000, UINT32_MAX)));
      }
      while (!queue.empty() && queue.front().remaining == 0) {
        queue.pop_front();
        ++room->base[sender];
      }
    }
  }

  // Reads what is there and handles every whole message; false when the
  // connection ended.
  bool Receive(BenchClient* c, int64_t now) {
    for (;;) {
      const ssize_t n = recv(c->fd, buffer_, sizeof(buffer_), MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        return false;
      }
      c->in.append(buffer_, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof(buffer_)) break;
    }
    size_t at = 0;
    if (plan_.kind == Kind::kRedis) {
      std::vector<RespPart> parts;
      for (;;) {
        parts.clear();
        const size_t end = RespValue(c->in, at, &parts, 3, 0);
        if (end == std::string::npos) break;
        const char type = c->in[at];
        at = end;
        if (type != '>' || parts.size() < 3) continue;
        const std::string kind(parts[0].data, parts[0].size);
        if (kind == "message") {
          OnEvent(c, std::atoi(parts[2].data + 1), now);
        } else if (kind == "subscribe" && c->state != State::kReady) {
          c->state = State::kReady;
        }
      }
    } else {
      while (c->in.size() - at >= 4) {
        const uint32_t p =
            ReadPrefix(reinterpret_cast<const uint8_t*>(&c->in[at]));
        if (c->in.size() - at < 4 + p) break;
        HandleFrame(c, reinterpret_cast<const uint8_t*>(&c->in[at + 4]), p,
                    now);
        at += 4 + p;
      }
    }
    c->in.erase(0, at);
    return true;
  }

  // A frame's clear text (its body unscrambled).
  static std::string Clear(const uint8_t* text, uint32_t p) {
    std::string body(reinterpret_cast<const char*>(text), p);
    if (p > 16) {
      parley::ScrambleRoomFrame(reinterpret_cast<uint8_t*>(&body[0]), p);
    }
    return body;
  }
  static std::string TextAfter(const std::string& body, const char* needle) {
    const size_t at = body.find(needle);
    if (at == std::string::npos) return std::string();
    const size_t from = at + std::strlen(needle);
    const size_t end = body.find('"', from);
    return end == std::string::npos ? std::string()
                                    : body.substr(from, end - from);
  }
  static uint64_t NumberAfter(const std::string& body, const char* needle) {
    const size_t at = body.find(needle);
    if (at == std::string::npos) return 0;
    return std::strtoull(body.c_str() + at + std::strlen(needle), nullptr, 10);
  }

  // A node-kill trial's frames of a member resuming or in the room: the
  // answer to the resume, and the numbers of room events.
  void HandleKillFrame(BenchClient* c, const uint8_t* text, uint32_t p) {
    if (p < 10) return;
    const std::string code(reinterpret_cast<const char*>(text) + 6, 4);
    const std::string body = Clear(text, p);
    if (code == "2231") {
      if (c->state == State::kResuming) {
        c->state = State::kReady;
        ++report_->resumed;
        resume_times_.push_back(NowNs());
      }
      return;
    }
    if (code == "2230") {
      if (c->state != State::kResuming) return;
      c->state = State::kGone;
      if (body.find("no_such_room") != std::string::npos) {
        ++report_->refused_gone;
        c->room->gone = true;
      } else {
        ++report_->refused_other;
      }
      return;
    }
    const size_t at = body.find("\"seq\":", 16);
    if (at != std::string::npos) {
      OnSeq(c, std::strtoull(body.c_str() + at + 6, nullptr, 10));
    }
  }

  void HandleFrame(BenchClient* c, const uint8_t* text, uint32_t p,
                   int64_t now) {
    if (plan_.kill_mode &&
        (c->state == State::kReady || c->state == State::kResuming)) {
      HandleKillFrame(c, text, p);
      if (c->state != State::kReady) return;
    }
    if (c->state != State::kReady) {
      const std::string code(reinterpret_cast<const char*>(text),
                             std::min<uint32_t>(p, 10));
      if (plan_.kind == Kind::kFloor) {
        if (code == "ok") c->state = State::kReady;
        return;
      }
      if (code.size() == 10 && code.compare(6, 4, "2201") == 0) {
        BenchRoom* room = c->room;
        room->created = true;
        Enter(c);
        for (BenchClient* m : room->members) {
          if (m->state == State::kWaitingForRoom) Enter(m);
        }
      } else if (code.size() == 10 && code.compare(6, 4, "2202") == 0) {
        c->state = State::kReady;
        const std::string body = Clear(text, p);
        c->token = TextAfter(body, "\"resume_token\":\"");
        c->last_seq = NumberAfter(body, "\"seq\":");
      }
      return;
    }
    // The sender's uid number: unscramble the body, find "uid":"u<n>".
    char body[1024];
    const uint32_t n = std::min<uint32_t>(p, sizeof(body));
    if (n <= 16) return;
    std::memcpy(body, text, n);
    parley::ScrambleRoomFrame(reinterpret_cast<uint8_t*>(body), n);
    static const char kNeedle[] = "\"uid\":\"u";
    const char* found = static_cast<const char*>(
        memmem(body + 16, n - 16, kNeedle, sizeof(kNeedle) - 1));
    if (found != nullptr) {
      OnEvent(c, std::atoi(found + sizeof(kNeedle) - 1), now);
    }
  }

  const Plan plan_;
  const int index_;
  int epoll_ = -1;
  std::vector<std::unique_ptr<BenchRoom>> rooms_;
  std::vector<std::unique_ptr<BenchClient>> clients_;
  int64_t window_start_ = 0;
  int64_t window_end_ = 0;
  uint64_t open_ = 0;  // requests sent and not yet received by everyone
  ProcessReport* report_ = nullptr;
  std::vector<uint32_t>* latencies_ = nullptr;
  std::vector<int64_t> resume_times_;
  char buffer_[65536];
};

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct Child {
  pid_t pid = -1;
  int to = -1;    // parent -> child: the start time (0: end)
  int from = -1;  // child -> parent: readiness, then the report
};

// Forks a client process for rooms [first_room, first_room + rooms).
Child ForkClient(const Plan& plan, int first_room, int rooms, int index,
                 const std::vector<int>& cores) {
  Child child;
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return child;
  child.pid = fork();
  if (child.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    PinToCores(cores);
    close(down[1]);
    close(up[0]);
    ClientProcess process(plan, first_room, rooms, index);
    std::string error;
    const bool ok = process.SetUp(&error);
    const char status = ok ? 'R' : 'F';
    WriteAll(up[1], &status, 1);
    if (!ok) {
      std::fprintf(stderr, "client process %d: %s\n", index, error.c_str());
      _exit(1);
    }
    int64_t t0 = 0;
    if (!ReadAll(down[0], &t0, sizeof(t0)) || t0 == 0) {
      process.Close();
      _exit(0);
    }
    std::vector<uint32_t> latencies;
    const ProcessReport report = process.Run(t0, &latencies);
    WriteAll(up[1], &report, sizeof(report));
    WriteAll(up[1], latencies.data(), latencies.size() * sizeof(uint32_t));
    WriteAll(up[1], process.resume_times().data(),
             process.resume_times().size() * sizeof(int64_t));
    process.Close();
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  child.to = down[1];
  child.from = up[0];
  return child;
}

void EndChild(Child* child) {
  if (child->to >= 0) close(child->to);
  if (child->from >= 0) close(child->from);
  if (child->pid > 0) waitpid(child->pid, nullptr, 0);
  child->pid = -1;
  child->to = child->from = -1;
}

// Forks the client processes, waits until all have joined.
// The client processes share `cores` (empty: every core).
bool StartClients(const Plan& plan, int procs, const std::vector<int>& cores,
                  std::vector<Child>* children) {
  const int rooms = plan.clients / plan.members;
  procs = std::max(1, std::min(procs, rooms));
  int first = 0;
  for (int i = 0; i < procs; ++i) {
    const int count = rooms / procs + (i < rooms % procs ? 1 : 0);
    children->push_back(ForkClient(plan, first, count, i, cores));
    first += count;
  }
  bool ok = true;
  for (Child& child : *children) {
    char status = 0;
    if (child.pid <= 0 || !ReadAll(child.from, &status, 1) || status != 'R') {
      ok = false;
    }
  }
  return ok;
}

// ---------------------------------------------------------------------------
// The coordinator.

struct RunResult {
  bool ok = false;
  double offered_per_s = 0;
  uint64_t offered = 0;
  uint64_t completed = 0;
  uint64_t unfinished = 0;
  uint64_t late_sends = 0;
  double p50_ms = 0, p99_ms = 0, p999_ms = 0;
  double server_cpu = 0;        // cores busy during the window
  double cpu_us_per_event = 0;  // server CPU per delivered event
  double rss_mb = 0;
  uint64_t events = 0;
  // Cores busy during the window by process: a cluster's HAProxy, Redis,
  // nodes; the client processes last (all of them together).
  std::vector<std::pair<std::string, double>> cores;
  // A cluster's Redis over the window, per second: commands, bytes in and
  // out, and the commands called most.
  double redis_ops = 0, redis_in = 0, redis_out = 0;
  std::vector<std::pair<std::string, double>> redis_calls;
};

struct Settings {
  int clients = 10000;
  int members = 10;
  double warmup_s = 1;
  double seconds = 3;
  double drain_s = 5;
  int procs = 4;
  std::string roomd;
  std::string redis = "/usr/bin/redis-server";
  std::string self;
  std::vector<std::string> roomd_args;  // more arguments for parley-roomd
  int haproxy_threads = 4;
  // --node-cores K: every node's K cores and the others' (empty: off).
  int node_cores = 0;
  CorePlan cores;
  int node_slot = 0;  // which of cores.nodes the next node started takes
};

// The cores a node in `slot` runs on, none when the budget is off.
std::vector<int> NodeCores(const Settings& settings, int slot) {
  if (settings.cores.nodes.empty()) return {};
  return settings.cores
      .nodes[static_cast<size_t>(slot) % settings.cores.nodes.size()];
}

ServerProcess StartKind(Kind kind, const Settings& settings, int clients,
                        int members) {
  switch (kind) {
    case Kind::kCluster:
    case Kind::kDirect: {
      ServerProcess redis =
          StartRedis(settings.redis, 1000, settings.cores.redis);
      if (redis.pid <= 0) return ServerProcess();
      Settings node_settings = settings;
      node_settings.roomd_args.push_back("--redis");
      node_settings.roomd_args.push_back("127.0.0.1:" +
                                         std::to_string(redis.port));
      std::vector<ServerProcess> parts;
      parts.push_back(std::move(redis));
      std::vector<int> ports;
      for (int i = 0; i < 3; ++i) {
        node_settings.node_slot = i;
        ServerProcess node =
            StartKind(Kind::kRoomd, node_settings, clients, members);
        const bool up = node.pid > 0;
        ports.push_back(node.port);
        parts.push_back(std::move(node));
        if (!up) {
          ServerProcess failed;
          failed.parts = std::move(parts);
          StopServer(&failed);
          return ServerProcess();
        }
      }
      ServerProcess haproxy = StartHaproxy(
          ports, clients, settings.haproxy_threads, settings.cores.haproxy);
      haproxy.parts = std::move(parts);
      if (haproxy.pid <= 0) {
        StopServer(&haproxy);
        return ServerProcess();
      }
      return haproxy;
    }
    case Kind::kProxied: {
      ServerProcess node = StartKind(Kind::kRoomd, settings, clients, members);
      if (node.pid <= 0) return ServerProcess();
      ServerProcess haproxy =
          StartHaproxy({node.port}, clients, settings.haproxy_threads,
                       settings.cores.haproxy);
      haproxy.parts.push_back(std::move(node));
      if (haproxy.pid <= 0) {
        StopServer(&haproxy);
        return ServerProcess();
      }
      return haproxy;
    }
    case Kind::kRoomd: {
      // Rooms of any size the run asks for.
      std::vector<std::string> args = {
          settings.roomd, "--listen", "127.0.0.1:0", "--log-level", "error",
          "--max-members", std::to_string(std::max(members, 50)),
          // every client comes from 127.0.0.1
          "--max-connections-per-address", "1000000",
          // and each client process creates its rooms from one address
          "--creation-interval", "0",
          // and after a node kill a resume into a room that did not
          // survive it (refused no_such_room, counted) from one address too
          "--failed-entry-interval", "0"};
      if (settings.node_cores > 0) {
        // Helpers to fill the node's own cores beside its loop thread (the
        // default counts every core of the machine). --roomd-args, later
        // on the line, still wins.
        args.push_back("--write-threads");
        args.push_back(std::to_string(settings.node_cores - 1));
      }
      args.insert(args.end(), settings.roomd_args.begin(),
                  settings.roomd_args.end());
      return StartPortPrinter(args, NodeCores(settings, settings.node_slot));
    }
    case Kind::kRedis:
      // Redis pub/sub and the floor stand in for one node: its cores.
      return StartRedis(settings.redis, clients + 1000, NodeCores(settings, 0));
    case Kind::kFloor:
      return StartPortPrinter({settings.self, "--floor-server"},
                              NodeCores(settings, 0));
  }
  return ServerProcess();
}

// The q-quantile of the latencies of `offered` requests, of which
// `sorted` completed: requests that never completed count as slower than
// any that did (infinite).
double Percentile(const std::vector<uint32_t>& sorted, uint64_t offered,
                  double q) {
  if (offered == 0) return 0;
  const size_t i = static_cast<size_t>(q * static_cast<double>(offered - 1));
  if (i >= sorted.size()) return INFINITY;
  return sorted[i] / 1000.0;
}

RunResult RunOnce(Kind kind, const Settings& settings, int members,
                  double rate) {
  RunResult result;
  result.offered_per_s = rate;
  ServerProcess server = StartKind(kind, settings, settings.clients, members);
  if (server.pid <= 0) {
    std::fprintf(stderr, "cannot start %s\n", KindName(kind));
    return result;
  }
  Plan plan;
  plan.kind = IsRoomdWire(kind) ? Kind::kRoomd : kind;
  plan.port = server.port;
  if (kind == Kind::kDirect) {
    for (size_t i = 1; i < server.parts.size(); ++i) {
      plan.ports.push_back(server.parts[i].port);
    }
  }
  plan.clients = settings.clients / members * members;
  plan.members = members;
  plan.rate = rate;
  plan.warmup_s = settings.warmup_s;
  plan.seconds = settings.seconds;
  plan.drain_s = settings.drain_s;
  std::vector<Child> children;
  if (!StartClients(plan, settings.procs, settings.cores.clients, &children)) {
    std::fprintf(stderr, "%s: clients did not join\n", KindName(kind));
    for (Child& c : children) EndChild(&c);
    StopServer(&server);
    return result;
  }
  const int64_t t0 = NowNs() + 200000000;
  for (Child& c : children) WriteAll(c.to, &t0, sizeof(t0));
  const int64_t window_start =
      t0 + static_cast<int64_t>(settings.warmup_s * 1e9);
  const int64_t window_end =
      window_start + static_cast<int64_t>(settings.seconds * 1e9);
  SleepUntilNs(window_start);
  // Every process on its own, so that the report says where the cores go.
  std::vector<std::pair<std::string, pid_t>> watched;
  watched.push_back({server.parts.empty() ? "server" : "haproxy", server.pid});
  for (size_t i = 0; i < server.parts.size(); ++i) {
    const bool cluster = kind == Kind::kCluster || kind == Kind::kDirect;
    watched.push_back({cluster && i == 0
                           ? "redis"
                           : "node" + std::to_string(cluster ? i : i + 1),
                       server.parts[i].pid});
  }
  std::vector<double> watched_before;
  for (const auto& w : watched)
    watched_before.push_back(SampleProc(w.second).cpu_s);
  double clients_before = 0;
  for (const Child& c : children) clients_before += SampleProc(c.pid).cpu_s;
  const bool has_redis = kind == Kind::kCluster || kind == Kind::kDirect;
  const auto redis_before = has_redis
                                ? RedisCounters(server.parts[0].port)
                                : std::unordered_map<std::string, double>();
  const ProcSample before = SampleServer(server);
  double rss_max = before.rss_kb;
  for (int64_t t = window_start + 250000000; t < window_end; t += 250000000) {
    SleepUntilNs(t);
    rss_max = std::max(rss_max, SampleServer(server).rss_kb);
  }
  SleepUntilNs(window_end);
  const ProcSample after = SampleServer(server);
  rss_max = std::max(rss_max, after.rss_kb);
  for (size_t i = 0; i < watched.size(); ++i) {
    result.cores.push_back(
        {watched[i].first,
         (SampleProc(watched[i].second).cpu_s - watched_before[i]) /
             settings.seconds});
  }
  if (has_redis) {
    auto redis_after = RedisCounters(server.parts[0].port);
    if (!redis_before.empty() && !redis_after.empty()) {
      auto rate = [&](const std::string& name) {
        auto was = redis_before.find(name);
        return (redis_after[name] -
                (was != redis_before.end() ? was->second : 0)) /
               settings.seconds;
      };
      result.redis_ops = rate("total_commands_processed");
      result.redis_in = rate("total_net_input_bytes");
      result.redis_out = rate("total_net_output_bytes");
      for (const auto& counter : redis_after) {
        if (counter.first.compare(0, 6, "calls:") != 0) continue;
        const double calls = rate(counter.first);
        if (calls >= 1) {
          result.redis_calls.push_back({counter.first.substr(6), calls});
        }
      }
      std::sort(
          result.redis_calls.begin(), result.redis_calls.end(),
          [](const auto& a, const auto& b) { return a.second > b.second; });
    }
  }
  double clients_after = 0;
  for (const Child& c : children) clients_after += SampleProc(c.pid).cpu_s;
  result.cores.push_back(
      {"clients", (clients_after - clients_before) / settings.seconds});

  std::vector<uint32_t> latencies;
  bool ok = true;
  for (Child& c : children) {
    ProcessReport report;
    if (!ReadAll(c.from, &report, sizeof(report))) {
      ok = false;
      continue;
    }
    const size_t at = latencies.size();
    latencies.resize(at + report.latency_count);
    if (!ReadAll(c.from, latencies.data() + at,
                 report.latency_count * sizeof(uint32_t))) {
      ok = false;
    }
    result.offered += report.offered;
    result.completed += report.completed;
    result.unfinished += report.unfinished;
    result.events += report.events_in_window;
    result.late_sends += report.late_sends;
  }
  for (Child& c : children) EndChild(&c);
  StopServer(&server);
  std::sort(latencies.begin(), latencies.end());
  result.ok = ok && result.offered > 0;
  result.p50_ms = Percentile(latencies, result.offered, 0.50);
  result.p99_ms = Percentile(latencies, result.offered, 0.99);
  result.p999_ms = Percentile(latencies, result.offered, 0.999);
  result.server_cpu = (after.cpu_s - before.cpu_s) / settings.seconds;
  result.cpu_us_per_event =
      result.events > 0 ? (after.cpu_s - before.cpu_s) * 1e6 / result.events
                        : 0;
  result.rss_mb = rss_max / 1024.0;
  return result;
}

std::string Ms(double ms) {
  char text[32];
  if (std::isinf(ms)) return "never";
  if (ms >= 1000) {
    std::snprintf(text, sizeof(text), "%.2f s", ms / 1000);
  } else {
    std::snprintf(text, sizeof(text), "%.1f ms", ms);
  }
  return text;
}

void PrintRun(Kind kind, int members, const RunResult& r) {
  std::printf(
      "  %-12s rooms of %-3d offered %7.0f/s  p50 %9s  p99 %9s  p999 %9s  "
      "delivered %7llu/%-7llu unfinished %-6llu late sends %-6llu "
      "server %4.2f cores %6.2f us/event  rss %6.1f MB\n",
      KindName(kind), members, r.offered_per_s, Ms(r.p50_ms).c_str(),
      Ms(r.p99_ms).c_str(), Ms(r.p999_ms).c_str(),
      static_cast<unsigned long long>(r.completed),
      static_cast<unsigned long long>(r.offered),
      static_cast<unsigned long long>(r.unfinished),
      static_cast<unsigned long long>(r.late_sends), r.server_cpu,
      r.cpu_us_per_event, r.rss_mb);
  std::printf("               cores:");
  for (const auto& c : r.cores)
    std::printf(" %s %.2f", c.first.c_str(), c.second);
  std::printf("\n");
  if (r.redis_ops > 0) {
    std::printf(
        "               redis: %.0f commands/s, in %.1f MB/s, out %.1f MB/s:",
        r.redis_ops, r.redis_in / 1e6, r.redis_out / 1e6);
    for (const auto& c : r.redis_calls)
      std::printf(" %s %.0f/s", c.first.c_str(), c.second);
    std::printf("\n");
  }
  std::fflush(stdout);
}

// Node-kill trials: each a fresh cluster behind HAProxy under load at
// `rate`, one node (in turn) killed with SIGKILL a second into the window.
// Its members come back through HAProxy and resume; reported: how long
// after the kill each trial's members had all resumed (and the median
// member), and the room events the members of surviving rooms lost. The
// rooms the killed node owned end with it here (their resumes are
// refused no_such_room) and are left out.
int RunNodeKill(const Settings& settings, int trials, double rate) {
  std::printf(
      "node kill: %d trials, %d clients in rooms of %d, %.0f req/s through "
      "HAProxy, SIGKILL 1 s into a %.1f s window\n",
      trials, settings.clients, settings.members, rate, settings.seconds);
  std::vector<double> all_ms, trial_max_ms;
  uint64_t lost = 0, duplicates = 0, not_resumed = 0, refused_other = 0;
  uint64_t refused_gone = 0;  // a room that did not outlive its node
  bool failed = false;
  for (int t = 0; t < trials; ++t) {
    ServerProcess server =
        StartKind(Kind::kCluster, settings, settings.clients, settings.members);
    if (server.pid <= 0) {
      std::fprintf(stderr, "cannot start the cluster\n");
      return 1;
    }
    Plan plan;
    plan.kind = Kind::kRoomd;
    plan.port = server.port;
    plan.clients = settings.clients / settings.members * settings.members;
    plan.members = settings.members;
    plan.rate = rate;
    plan.warmup_s = settings.warmup_s;
    plan.seconds = settings.seconds;
    plan.drain_s = settings.drain_s;
    plan.kill_mode = true;
    std::vector<Child> children;
    if (!StartClients(plan, settings.procs, settings.cores.clients,
                      &children)) {
      std::fprintf(stderr, "node kill: clients did not join\n");
      for (Child& c : children) EndChild(&c);
      StopServer(&server);
      return 1;
    }
    const int64_t t0 = NowNs() + 200000000;
    for (Child& c : children) WriteAll(c.to, &t0, sizeof(t0));
    const int64_t kill_at =
        t0 + static_cast<int64_t>((settings.warmup_s + 1) * 1e9);
    SleepUntilNs(kill_at);
    ServerProcess& victim = server.parts[1 + t % 3];  // parts[0]: Redis
    const int64_t killed_ns = NowNs();
    kill(victim.pid, SIGKILL);
    waitpid(victim.pid, nullptr, 0);
    victim.pid = -1;
    ProcessReport sum;
    std::vector<double> ms;
    for (Child& c : children) {
      ProcessReport report;
      std::vector<uint32_t> latencies;
      std::vector<int64_t> resumes;
      bool ok = ReadAll(c.from, &report, sizeof(report));
      if (ok) {
        latencies.resize(report.latency_count);
        resumes.resize(report.resume_count);
        ok = ReadAll(c.from, latencies.data(),
                     latencies.size() * sizeof(uint32_t)) &&
             ReadAll(c.from, resumes.data(), resumes.size() * sizeof(int64_t));
      }
      if (!ok) {
        failed = true;
        continue;
      }
      for (int64_t when : resumes) ms.push_back((when - killed_ns) / 1e6);
      sum.dropped += report.dropped;
      sum.resumed += report.resumed;
      sum.refused_gone += report.refused_gone;
      sum.refused_other += report.refused_other;
      sum.not_resumed += report.not_resumed;
      sum.lost += report.lost;
      sum.duplicates += report.duplicates;
      sum.surviving_members += report.surviving_members;
      sum.numbered += report.numbered;
    }
    for (Child& c : children) EndChild(&c);
    StopServer(&server);
    std::sort(ms.begin(), ms.end());
    const double median = ms.empty() ? 0 : ms[ms.size() / 2];
    const double max = ms.empty() ? 0 : ms.back();
    std::printf(
        "  trial %2d: node %d killed; %llu connections dropped, %llu resumed "
        "(median %.0f ms, all by %.0f ms after the kill), %llu refused with "
        "their room's node, %llu refused otherwise, %llu not resumed; "
        "surviving rooms' members %llu: %llu events lost, %llu twice (of "
        "%llu numbered events received)\n",
        t + 1, 1 + t % 3, static_cast<unsigned long long>(sum.dropped),
        static_cast<unsigned long long>(sum.resumed), median, max,
        static_cast<unsigned long long>(sum.refused_gone),
        static_cast<unsigned long long>(sum.refused_other),
        static_cast<unsigned long long>(sum.not_resumed),
        static_cast<unsigned long long>(sum.surviving_members),
        static_cast<unsigned long long>(sum.lost),
        static_cast<unsigned long long>(sum.duplicates),
        static_cast<unsigned long long>(sum.numbered));
    std::fflush(stdout);
    all_ms.insert(all_ms.end(), ms.begin(), ms.end());
    if (!ms.empty()) trial_max_ms.push_back(max);
    lost += sum.lost;
    duplicates += sum.duplicates;
    not_resumed += sum.not_resumed;
    refused_other += sum.refused_other;
    refused_gone += sum.refused_gone;
    if (sum.resumed == 0 || sum.numbered == 0) failed = true;
  }
  std::sort(all_ms.begin(), all_ms.end());
  std::sort(trial_max_ms.begin(), trial_max_ms.end());
  if (!all_ms.empty()) {
    std::printf(
        "node kill over %d trials: resumed after the kill median %.0f ms "
        "(all members), a trial's last median %.0f ms, max %.0f ms; %llu "
        "events lost, %llu received twice, %llu members not resumed, %llu "
        "resumes refused as their room was gone, %llu refused for another "
        "reason\n",
        trials, all_ms[all_ms.size() / 2],
        trial_max_ms[trial_max_ms.size() / 2], trial_max_ms.back(),
        static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(duplicates),
        static_cast<unsigned long long>(not_resumed),
        static_cast<unsigned long long>(refused_gone),
        static_cast<unsigned long long>(refused_other));
  }
  return failed || lost != 0 || not_resumed != 0 || refused_gone != 0 ? 1 : 0;
}

// Idle memory: resident growth per joined connection.
int RunIdle(const Settings& settings, const std::vector<Kind>& kinds,
            int connections) {
  const rlim_t files =
      RaiseOpenFileLimit(static_cast<rlim_t>(connections) + 4096);
  std::printf("idle connections: %d (open-file limit here %llu)\n", connections,
              static_cast<unsigned long long>(files));
  for (Kind kind : kinds) {
    if (kind == Kind::kFloor) continue;
    ServerProcess server =
        StartKind(kind, settings, connections, settings.members);
    if (server.pid <= 0) {
      std::printf("  %-12s cannot start\n", KindName(kind));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ProcSample empty = SampleServer(server);
    Plan plan;
    plan.kind = IsRoomdWire(kind) ? Kind::kRoomd : kind;
    plan.port = server.port;
    plan.members = settings.members;
    plan.clients = connections / plan.members * plan.members;
    plan.idle = true;
    std::vector<Child> children;
    const bool ok =
        StartClients(plan, settings.procs, settings.cores.clients, &children);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const ProcSample full = SampleServer(server);
    const int64_t end = 0;
    for (Child& c : children) WriteAll(c.to, &end, sizeof(end));
    for (Child& c : children) EndChild(&c);
    StopServer(&server);
    if (!ok) {
      std::printf("  %-12s not all %d connections joined\n", KindName(kind),
                  plan.clients);
      continue;
    }
    std::printf(
        "  %-12s rss empty %7.1f MB, with %d idle members %7.1f MB: %.2f KB "
        "per connection\n",
        KindName(kind), empty.rss_kb / 1024, plan.clients, full.rss_kb / 1024,
        (full.rss_kb - empty.rss_kb) / plan.clients);
  }
  return 0;
}

// Highest offered rate with p99 <= 50 ms (0 when none), and the lowest
// rate that missed it (0 when none did): with a noisy machine the two tell
// a blip from a limit.
std::pair<double, double> Knee(const std::vector<RunResult>& runs) {
  double knee = 0, first_miss = 0;
  for (const RunResult& r : runs) {
    if (r.ok && r.p99_ms <= 50) {
      knee = std::max(knee, r.offered_per_s);
    } else if (first_miss == 0) {
      first_miss = r.offered_per_s;
    }
  }
  return {knee, first_miss};
}

// The load average over the last minute, for the report of a run.
std::string LoadAverage() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  char text[64] = {};
  const bool ok = std::fgets(text, sizeof(text), f) != nullptr;
  std::fclose(f);
  if (!ok) return "?";
  return std::string(text, std::strcspn(text, " "));
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.min = values.front();
  s.max = values.back();
  return s;
}

std::string SpreadText(const Spread& s, const char* format) {
  char median[32], low[32], high[32];
  std::snprintf(median, sizeof(median), format, s.median);
  std::snprintf(low, sizeof(low), format, s.min);
  std::snprintf(high, sizeof(high), format, s.max);
  return std::string(median) + " [" + low + "-" + high + "]";
}

// Cost per delivered event by room size: server CPU time (all threads,
// user and system) over the measured window divided by the events members
// received in it, for parley-roomd and the floor at the same connection
// count and delivered events per second. Each repeat runs every size, and
// at each size the servers back to back, the order swapped every repeat,
// so a change in the machine's load meets both alike. A repeat's ratio is
// parley-roomd's cost over the floor's of the same repeat and size; the
// figure is the median of those ratios, with their lowest and highest.
int RunSizes(const Settings& settings, std::vector<Kind> kinds,
             const std::vector<double>& sizes, double events_per_s,
             int repeats) {
  if (std::find(kinds.begin(), kinds.end(), Kind::kFloor) == kinds.end()) {
    kinds.push_back(Kind::kFloor);  // every ratio needs the floor
  }
  std::printf(
      "roomd_load --sizes: %d clients, %d client processes, %.1f s warm-up "
      "+ %.1f s measured per run, %.0f delivered events/s, %d repeats, "
      "servers interleaved; load average %s at the start\n",
      settings.clients, settings.procs, settings.warmup_s, settings.seconds,
      events_per_s, repeats, LoadAverage().c_str());
  // cost[size][kind][repeat], us per delivered event
  std::vector<std::vector<std::vector<double>>> cost(
      sizes.size(), std::vector<std::vector<double>>(kinds.size()));
  bool failed = false;
  for (int r = 0; r < repeats; ++r) {
    for (size_t z = 0; z < sizes.size(); ++z) {
      const int members = static_cast<int>(sizes[z]);
      for (size_t i = 0; i < kinds.size(); ++i) {
        const size_t k = r % 2 ? kinds.size() - 1 - i : i;
        const RunResult result =
            RunOnce(kinds[k], settings, members, events_per_s / members);
        if (!result.ok || result.completed < result.offered) failed = true;
        std::printf("  repeat %d", r + 1);
        PrintRun(kinds[k], members, result);
        cost[z][k].push_back(result.ok ? result.cpu_us_per_event : NAN);
      }
    }
  }
  const size_t floor_at =
      std::find(kinds.begin(), kinds.end(), Kind::kFloor) - kinds.begin();
  std::printf(
      "\nserver CPU per delivered event (us), median [lowest-highest] of %d "
      "repeats, and the ratio to the floor (median of the repeats' ratios):\n"
      "| members | req/s |",
      repeats);
  for (Kind kind : kinds) std::printf(" %s us/event |", KindName(kind));
  for (Kind kind : kinds) {
    if (kind != Kind::kFloor) std::printf(" %s / floor |", KindName(kind));
  }
  std::printf("\n|---|---|");
  for (size_t k = 0; k < 2 * kinds.size() - 1; ++k) std::printf("---|");
  std::printf("\n");
  for (size_t z = 0; z < sizes.size(); ++z) {
    std::printf("| %.0f | %.0f |", sizes[z], events_per_s / sizes[z]);
    for (size_t k = 0; k < kinds.size(); ++k) {
      std::printf(" %s |", SpreadText(SpreadOf(cost[z][k]), "%.2f").c_str());
    }
    for (size_t k = 0; k < kinds.size(); ++k) {
      if (k == floor_at) continue;
      std::vector<double> ratios;
      for (int r = 0; r < repeats; ++r) {
        const double floor_cost = cost[z][floor_at][r];
        if (floor_cost > 0 && cost[z][k][r] > 0) {
          ratios.push_back(cost[z][k][r] / floor_cost);
        }
      }
      std::printf(" %sx |", SpreadText(SpreadOf(ratios), "%.2f").c_str());
    }
    std::printf("\n");
  }
  std::printf("load average %s at the end\n", LoadAverage().c_str());
  return failed ? 1 : 0;
}

std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "roomd_load";
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  settings.self = SelfPath();
  settings.roomd = settings.self.substr(0, settings.self.rfind('/')) +
                   "/../../server/parley-roomd";
  std::string rates_text = "2000,3000,4000,6000,10000,20000,30000";
  std::string sizes_text;
  std::string servers_text = "roomd,redis,floor";
  double events_per_s = 60000;
  int repeats = 5;  // --sizes only
  int node_kill = 0;
  double kill_rate = 5000;
  int idle = 0;
  bool small = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--floor-server") return RunFloorServer();
    if (arg == "--clients") {
      settings.clients = std::atoi(value());
    } else if (arg == "--members") {
      settings.members = std::atoi(value());
    } else if (arg == "--rates") {
      rates_text = value();
    } else if (arg == "--sizes") {
      sizes_text = value();
    } else if (arg == "--repeats") {
      repeats = std::atoi(value());
    } else if (arg == "--events-per-s") {
      events_per_s = std::atof(value());
    } else if (arg == "--seconds") {
      settings.seconds = std::atof(value());
    } else if (arg == "--warmup") {
      settings.warmup_s = std::atof(value());
    } else if (arg == "--drain") {
      settings.drain_s = std::atof(value());
    } else if (arg == "--procs") {
      settings.procs = std::atoi(value());
    } else if (arg == "--servers") {
      servers_text = value();
    } else if (arg == "--roomd") {
      settings.roomd = value();
    } else if (arg == "--redis") {
      settings.redis = value();
    } else if (arg == "--roomd-args") {
      std::stringstream words(value());
      std::string word;
      while (words >> word) settings.roomd_args.push_back(word);
    } else if (arg == "--node-kill") {
      node_kill = std::atoi(value());
    } else if (arg == "--kill-rate") {
      kill_rate = std::atof(value());
    } else if (arg == "--haproxy-threads") {
      settings.haproxy_threads = std::max(1, std::atoi(value()));
    } else if (arg == "--node-cores") {
      settings.node_cores = std::max(0, std::atoi(value()));
    } else if (arg == "--idle") {
      idle = std::atoi(value());
    } else if (arg == "--small") {
      small = true;
    } else {
      std::fprintf(
          stderr,
          "usage: roomd_load [--rates R,R,...] [--members N] "
          "[--sizes N,N,... [--events-per-s E] [--repeats R]]\n"
          "  [--idle N] [--small] [--clients N] [--seconds S] "
          "[--warmup S] [--drain S] "
          "[--procs K] [--servers roomd,redis,floor,cluster,direct,proxied]\n"
          "  [--haproxy-threads N] [--node-cores K] "
          "[--node-kill N [--kill-rate R]]\n"
          "  [--roomd PATH] [--roomd-args 'ARGS'] [--redis PATH]\n");
      return 2;
    }
  }
  if (small) {
    settings.clients = 200;
    settings.members = 10;
    settings.warmup_s = 0.2;
    settings.seconds = 0.5;
    settings.drain_s = 2;
    settings.procs = 2;
    rates_text = "200,1000";
  }
  std::vector<Kind> kinds;
  for (const std::string& name : ParseNames(servers_text)) {
    if (name == "roomd") {
      kinds.push_back(Kind::kRoomd);
    } else if (name == "redis") {
      if (access(settings.redis.c_str(), X_OK) == 0) {
        kinds.push_back(Kind::kRedis);
      } else {
        std::printf("redis: %s not found; left out\n", settings.redis.c_str());
      }
    } else if (name == "floor") {
      kinds.push_back(Kind::kFloor);
    } else if (name == "cluster") {
      kinds.push_back(Kind::kCluster);
    } else if (name == "direct") {
      kinds.push_back(Kind::kDirect);
    } else if (name == "proxied") {
      kinds.push_back(Kind::kProxied);
    } else {
      std::fprintf(stderr, "unknown server %s\n", name.c_str());
      return 2;
    }
  }
  if (settings.clients < settings.members || settings.members <= 0 ||
      settings.seconds <= 0 || settings.procs <= 0 || kinds.empty()) {
    std::fprintf(stderr, "need clients >= members > 0, seconds, procs > 0\n");
    return 2;
  }
  if (settings.node_cores > 0) {
    std::string error;
    if (!PlanCores(settings.node_cores, settings.haproxy_threads,
                   &settings.cores, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 77;
    }
    std::printf(
        "cores: node0 %s, node1 %s, node2 %s (%d write threads "
        "each), redis %s, haproxy %s (%d threads), clients %s\n",
        CoresText(settings.cores.nodes[0]).c_str(),
        CoresText(settings.cores.nodes[1]).c_str(),
        CoresText(settings.cores.nodes[2]).c_str(), settings.node_cores - 1,
        CoresText(settings.cores.redis).c_str(),
        CoresText(settings.cores.haproxy).c_str(), settings.haproxy_threads,
        CoresText(settings.cores.clients).c_str());
    std::fflush(stdout);
  }
  signal(SIGPIPE, SIG_IGN);
  if (idle > 0) return RunIdle(settings, kinds, idle);

  const rlim_t files =
      RaiseOpenFileLimit(static_cast<rlim_t>(settings.clients) + 4096);
  if (files < static_cast<rlim_t>(settings.clients) + 100) {
    std::fprintf(stderr, "open-file limit %llu is too low for %d clients\n",
                 static_cast<unsigned long long>(files), settings.clients);
    return 1;
  }

  if (node_kill > 0) return RunNodeKill(settings, node_kill, kill_rate);
  if (!sizes_text.empty()) {
    return RunSizes(settings, kinds, ParseList(sizes_text), events_per_s,
                    std::max(1, repeats));
  }

  // Cases: (members, rate). The rate table at one room size, or one rate
  // per room size that gives the same delivered events per second.
  std::vector<std::pair<int, double>> cases;
  if (!sizes_text.empty()) {
    for (double size : ParseList(sizes_text)) {
      cases.push_back({static_cast<int>(size), events_per_s / size});
    }
  } else {
    for (double rate : ParseList(rates_text)) {
      cases.push_back({settings.members, rate});
    }
  }
  std::printf(
      "roomd_load: %d clients, %d client processes, %.1f s warm-up + %.1f s "
      "measured + up to %.1f s drain per run; a fresh server per run\n",
      settings.clients, settings.procs, settings.warmup_s, settings.seconds,
      settings.drain_s);
  // results[case][kind]
  std::vector<std::vector<RunResult>> results(cases.size());
  bool failed = false;
  for (size_t c = 0; c < cases.size(); ++c) {
    for (Kind kind : kinds) {
      RunResult r = RunOnce(kind, settings, cases[c].first, cases[c].second);
      if (!r.ok) failed = true;
      PrintRun(kind, cases[c].first, r);
      results[c].push_back(r);
    }
  }

  std::printf("\n| offered req/s | members |");
  for (Kind kind : kinds) std::printf(" %s p99 |", KindName(kind));
  std::printf("\n|---|---|");
  for (size_t k = 0; k < kinds.size(); ++k) std::printf("---|");
  std::printf("\n");
  for (size_t c = 0; c < cases.size(); ++c) {
    std::printf("| %.0f | %d |", cases[c].second, cases[c].first);
    for (const RunResult& r : results[c]) {
      std::string cell = Ms(r.p99_ms);
      if (r.completed < r.offered || r.unfinished > 0) {
        cell += ", " + std::to_string(r.offered - r.completed) +
                " not delivered, " + std::to_string(r.unfinished) +
                " unfinished";
      } else {
        cell += ", all delivered";
      }
      std::printf(" %s |", cell.c_str());
    }
    std::printf("\n");
  }
  std::printf("\nserver CPU per delivered event (us), ratio to the floor:\n");
  const auto floor_at =
      std::find(kinds.begin(), kinds.end(), Kind::kFloor) - kinds.begin();
  for (size_t c = 0; c < cases.size(); ++c) {
    std::printf("  %.0f req/s, rooms of %d:", cases[c].second, cases[c].first);
    for (size_t k = 0; k < kinds.size(); ++k) {
      std::printf("  %s %.2f", KindName(kinds[k]),
                  results[c][k].cpu_us_per_event);
      if (static_cast<size_t>(floor_at) < kinds.size() &&
          results[c][floor_at].cpu_us_per_event > 0 &&
          kinds[k] != Kind::kFloor) {
        std::printf(" (%.2fx)", results[c][k].cpu_us_per_event /
                                    results[c][floor_at].cpu_us_per_event);
      }
    }
    std::printf("\n");
  }
  if (sizes_text.empty()) {
    std::printf("\nknee (highest offered rate with p99 <= 50 ms):");
    double roomd_knee = -1, redis_knee = -1, cluster_knee = -1,
           direct_knee = -1;
    for (size_t k = 0; k < kinds.size(); ++k) {
      std::vector<RunResult> runs;
      for (size_t c = 0; c < cases.size(); ++c) runs.push_back(results[c][k]);
      const auto [knee, first_miss] = Knee(runs);
      std::printf("  %s %.0f (first miss %.0f)", KindName(kinds[k]), knee,
                  first_miss);
      if (kinds[k] == Kind::kRoomd) roomd_knee = knee;
      if (kinds[k] == Kind::kRedis) redis_knee = knee;
      if (kinds[k] == Kind::kCluster) cluster_knee = knee;
      if (kinds[k] == Kind::kDirect) direct_knee = knee;
    }
    if (roomd_knee >= 0 && redis_knee > 0) {
      std::printf("  roomd/redis %.2fx", roomd_knee / redis_knee);
    }
    if (roomd_knee > 0 && cluster_knee >= 0) {
      std::printf("  3 nodes/1 node %.2fx", cluster_knee / roomd_knee);
    }
    if (roomd_knee > 0 && direct_knee >= 0) {
      std::printf("  3 direct/1 node %.2fx", direct_knee / roomd_knee);
    }
    std::printf("\n");
  }
  if (small) {
    // The smoke run: at these rates every server must deliver everything.
    for (const auto& row : results) {
      for (const RunResult& r : row) {
        if (!r.ok || r.completed != r.offered || r.unfinished != 0 ||
            r.offered == 0) {
          failed = true;
        }
      }
    }
  }
  return failed ? 1 : 0;
}
