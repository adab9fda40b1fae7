// roomd_load: C clients in R rooms toggling speak/silence against
// parley-roomd, then the same traffic against a minimal Asio broadcast
// server (the floor: same I/O design, no room rules, no JSON). Reports
// requests per second and the fan-out latency, request sent -> last member
// received, and the ratios to the floor.
//
// Usage: roomd_load [--clients N] [--rooms N] [--seconds S] [--warmup S]
//                   [--threads N] [--rounds N] [--pause-ms MS] [--roomd PATH]
// Without a pause every client sends its next request as soon as its own
// event returns (saturation: the latency is mostly queueing); --pause-ms
// makes each client wait that long first, for latency below saturation.
// The program also serves as the floor server (--floor-server), started as
// a child process so that both servers run in a process of their own.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "room/room_frame.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

uint32_t ReadPrefix(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// ---------------------------------------------------------------------------
// The floor: a minimal Asio broadcast server. A connection's first frame
// names its room (the frame text is the room name) and is acknowledged
// with a frame "ok"; every later frame goes verbatim to all connections of
// the room, the sender included. One thread, one write queue per
// connection with gathered writes, TCP_NODELAY: the same I/O design as
// parley-roomd.

class FloorServer {
 public:
  explicit FloorServer(asio::io_context* io)
      : acceptor_(*io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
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
    std::array<uint8_t, 4096> buffer;
    std::vector<uint8_t> pending;
    std::deque<std::shared_ptr<const std::string>> queue;
    std::vector<asio::const_buffer> gather;
    std::vector<Connection*>* room = nullptr;
    bool writing = false;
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
      pending.insert(pending.end(), buffer.begin(), buffer.begin() + n);
      size_t at = 0;
      while (pending.size() - at >= 4) {
        const uint32_t p = ReadPrefix(&pending[at]);
        if (p > 65536) return Close();
        if (pending.size() - at < 4 + p) break;
        auto frame = std::make_shared<const std::string>(
            reinterpret_cast<const char*>(&pending[at]), 4 + p);
        at += 4 + p;
        if (room == nullptr) {
          room = &server->rooms_[frame->substr(4)];
          room->push_back(this);
          Enqueue(std::make_shared<const std::string>(
              std::string("\0\0\0\2ok", 6)));
        } else {
          for (Connection* member : *room) member->Enqueue(frame);
        }
      }
      pending.erase(pending.begin(), pending.begin() + at);
      Read();
    }
    void Enqueue(std::shared_ptr<const std::string> frame) {
      if (closed) return;
      queue.push_back(std::move(frame));
      if (!writing) Write();
    }
    void Write() {
      writing = true;
      const size_t count = std::min<size_t>(queue.size(), 64);
      gather.clear();
      for (size_t i = 0; i < count; ++i) {
        gather.push_back(asio::buffer(*queue[i]));
      }
      asio::async_write(socket, gather,
                        [self = shared_from_this(), count](
                            boost::system::error_code e, size_t) {
                          self->writing = false;
                          if (e) return self->Close();
                          self->queue.erase(self->queue.begin(),
                                            self->queue.begin() + count);
                          if (!self->queue.empty()) self->Write();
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

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code e, tcp::socket s) {
      if (!e) {
        s.set_option(tcp::no_delay(true));
        auto c = std::make_shared<Connection>(this, std::move(s));
        connections_[c.get()] = c;
        c->Read();
      }
      Accept();
    });
  }

  tcp::acceptor acceptor_;
  std::unordered_map<std::string, std::vector<Connection*>> rooms_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
};

int RunFloorServer() {
  RaiseOpenFileLimit();
  signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  FloorServer server(&io);
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) { io.stop(); });
  server.Start();
  io.run();
  return 0;
}

// ---------------------------------------------------------------------------
// Server processes, started and ended by PID.

struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
};

ServerProcess StartServer(const std::vector<std::string>& args) {
  ServerProcess server;
  int out[2];
  if (pipe(out) != 0) return server;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    close(out[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  server.pid = pid;
  server.port = std::atoi(line.c_str());
  return server;
}

void StopServer(ServerProcess* server) {
  if (server->pid <= 0) return;
  kill(server->pid, SIGTERM);
  waitpid(server->pid, nullptr, 0);
  server->pid = -1;
}

// ---------------------------------------------------------------------------
// Load clients. Rooms are spread over worker threads; all members of a room
// live on one worker, so the per-room bookkeeping needs no lock.

struct Pending {
  Clock::time_point sent;
  int remaining;
};

struct Room;

struct Client {
  explicit Client(asio::io_context& io) : socket(io), pause_timer(io) {}
  tcp::socket socket;
  asio::steady_timer pause_timer;
  Room* room = nullptr;
  int local = 0;          // index in its room
  int global = 0;         // uid "u<global>"
  std::string frames[2];  // speak, silence
  int next_frame = 0;
  bool writing = false;
  bool send_wanted = false;
  std::array<uint8_t, 8192> buffer;
  std::vector<uint8_t> pending;
};

struct Worker;

struct Room {
  Worker* worker = nullptr;
  std::vector<Client*> members;
  std::vector<std::deque<Pending>> outstanding;  // per sender
  std::vector<uint64_t> base;                    // per sender: first index
  std::vector<std::vector<uint64_t>> received;   // [receiver][sender]
};

struct Worker {
  asio::io_context io{1};
  std::vector<std::unique_ptr<Room>> rooms;
  std::vector<uint32_t> latencies_us;
  uint64_t completed = 0;
  Clock::time_point window_start, window_end;
  Clock::duration pause{};
  std::mt19937 random{42};
  std::atomic<bool>* sending = nullptr;
};

// Sender's uid number from a frame text: unscrambles the body and finds
// "uid":"u<n>". Cheap on purpose so that the clients are not the limit;
// the same for both servers.
int SenderOf(const uint8_t* text, uint32_t p) {
  char body[1024];
  const uint32_t n = std::min<uint32_t>(p, sizeof(body));
  if (n <= 16) return -1;
  std::memcpy(body, text, n);
  parley::ScrambleRoomFrame(reinterpret_cast<uint8_t*>(body), n);
  static const char kNeedle[] = "\"uid\":\"u";
  const char* found = static_cast<const char*>(
      memmem(body + 16, n - 16, kNeedle, sizeof(kNeedle) - 1));
  if (found == nullptr) return -1;
  return std::atoi(found + sizeof(kNeedle) - 1);
}

void StartWrite(Client* c) {
  Room* room = c->room;
  c->writing = true;
  c->send_wanted = false;
  room->outstanding[c->local].push_back(
      {Clock::now(), static_cast<int>(room->members.size())});
  const std::string& frame = c->frames[c->next_frame];
  c->next_frame ^= 1;
  asio::async_write(c->socket, asio::buffer(frame),
                    [c](boost::system::error_code e, size_t) {
                      c->writing = false;
                      if (!e && c->send_wanted) StartWrite(c);
                    });
}

void SendNext(Client* c) {
  if (!c->room->worker->sending->load(std::memory_order_relaxed)) return;
  if (c->writing) {
    c->send_wanted = true;
  } else {
    StartWrite(c);
  }
}

void OnEvent(Client* receiver, int sender_global) {
  Room* room = receiver->room;
  Worker* worker = room->worker;
  const int sender = sender_global - room->members.front()->global;
  if (sender < 0 || sender >= static_cast<int>(room->members.size())) return;
  const uint64_t index = room->received[receiver->local][sender]++;
  std::deque<Pending>& queue = room->outstanding[sender];
  Pending& entry = queue[index - room->base[sender]];
  if (--entry.remaining == 0) {
    if (entry.sent >= worker->window_start && entry.sent < worker->window_end) {
      ++worker->completed;
      worker->latencies_us.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                entry.sent)
              .count()));
    }
    while (!queue.empty() && queue.front().remaining == 0) {
      queue.pop_front();
      ++room->base[sender];
    }
  }
  // Closed loop: a client sends again when its own event comes back,
  // after the pause when one is set.
  if (sender == receiver->local) {
    if (worker->pause == Clock::duration::zero()) {
      SendNext(receiver);
    } else {
      // Jittered, so that the clients do not fall into step.
      std::uniform_real_distribution<double> jitter(0.5, 1.5);
      receiver->pause_timer.expires_after(
          std::chrono::duration_cast<Clock::duration>(worker->pause *
                                                      jitter(worker->random)));
      receiver->pause_timer.async_wait([receiver](boost::system::error_code e) {
        if (!e) SendNext(receiver);
      });
    }
  }
}

void Read(Client* c) {
  c->socket.async_read_some(
      asio::buffer(c->buffer), [c](boost::system::error_code e, size_t n) {
        if (e) return;
        c->pending.insert(c->pending.end(), c->buffer.begin(),
                          c->buffer.begin() + n);
        size_t at = 0;
        while (c->pending.size() - at >= 4) {
          const uint32_t p = ReadPrefix(&c->pending[at]);
          if (c->pending.size() - at < 4 + p) break;
          const int sender = SenderOf(&c->pending[at + 4], p);
          if (sender >= 0) OnEvent(c, sender);
          at += 4 + p;
        }
        c->pending.erase(c->pending.begin(), c->pending.begin() + at);
        Read(c);
      });
}

// Blocking read of one frame text during set-up.
bool ReadFrameText(tcp::socket& socket, std::string* text) {
  uint8_t prefix[4];
  boost::system::error_code e;
  asio::read(socket, asio::buffer(prefix), e);
  if (e) return false;
  text->resize(ReadPrefix(prefix));
  asio::read(socket, asio::buffer(&(*text)[0], text->size()), e);
  return !e;
}

std::string Frame(int cmd, Json::Value content) {
  content["cmd"] = cmd;
  return parley::EncodeRoomFrame(parley::BuildRoomFrame("1.0.0", cmd, content));
}

std::string Request(int cmd, const std::string& room_id, int uid) {
  Json::Value content(Json::objectValue);
  content["room_id"] = room_id;
  content["uid"] = "u" + std::to_string(uid);
  return Frame(cmd, content);
}

struct Result {
  bool ok = false;
  double requests_per_s = 0;
  double events_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

std::string RoomName(int r) {
  char name[16];
  std::snprintf(name, sizeof(name), "%06d", r);
  return name;
}

// Connects a client and puts it in its room: on the floor by naming the
// room; on parley-roomd with 2100 (first member) and 2101.
bool Join(bool floor, const tcp::endpoint& endpoint, Client* c,
          const std::string& room_id) {
  boost::system::error_code e;
  c->socket.connect(endpoint, e);
  if (e) {
    std::fprintf(stderr, "connect %d failed: %s\n", c->global,
                 e.message().c_str());
    return false;
  }
  c->socket.set_option(tcp::no_delay(true));
  std::string text;
  if (floor) {
    const std::string join = "room-" + room_id;
    const char prefix[4] = {0, 0, 0, static_cast<char>(join.size())};
    asio::write(c->socket, asio::buffer(std::string(prefix, 4) + join));
    return ReadFrameText(c->socket, &text) && text == "ok";
  }
  if (c->local == 0) {
    Json::Value create(Json::objectValue);
    create["room_id"] = room_id;
    create["room_key"] = "load";
    create["room_theme"] = "load test";
    create["allow_join_in_meeting"] = true;
    asio::write(c->socket, asio::buffer(Frame(2100, create)));
    if (!ReadFrameText(c->socket, &text) || text.compare(6, 4, "2201") != 0) {
      std::fprintf(stderr, "room %s not created\n", room_id.c_str());
      return false;
    }
  }
  Json::Value enter(Json::objectValue);
  enter["room_id"] = room_id;
  enter["room_key"] = "load";
  enter["uid"] = "u" + std::to_string(c->global);
  enter["muted"] = false;
  asio::write(c->socket, asio::buffer(Frame(2101, enter)));
  if (!ReadFrameText(c->socket, &text) || text.compare(6, 4, "2202") != 0) {
    std::fprintf(stderr, "client %d not entered\n", c->global);
    return false;
  }
  return true;
}

Result RunLoad(bool floor, int port, int clients, int rooms, int threads,
               double warmup_s, double seconds, double pause_ms) {
  Result result;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<bool> sending{true};
  for (int t = 0; t < threads; ++t) {
    workers.push_back(std::make_unique<Worker>());
    workers.back()->sending = &sending;
    workers.back()->pause = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(pause_ms));
  }
  std::vector<std::unique_ptr<Client>> all;
  const int per_room = clients / rooms;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<uint16_t>(port));
  for (int r = 0; r < rooms; ++r) {
    Worker* worker = workers[r % threads].get();
    auto room = std::make_unique<Room>();
    room->worker = worker;
    room->outstanding.resize(per_room);
    room->base.assign(per_room, 0);
    room->received.assign(per_room, std::vector<uint64_t>(per_room, 0));
    const std::string room_id = RoomName(r);
    for (int i = 0; i < per_room; ++i) {
      auto c = std::make_unique<Client>(worker->io);
      c->room = room.get();
      c->local = i;
      c->global = r * per_room + i;
      if (!Join(floor, endpoint, c.get(), room_id)) return result;
      c->frames[0] = Request(2110, room_id, c->global);
      c->frames[1] = Request(2109, room_id, c->global);
      room->members.push_back(c.get());
      all.push_back(std::move(c));
    }
    worker->rooms.push_back(std::move(room));
  }

  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(50);
  const auto window_start =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(warmup_s));
  const auto window_end =
      window_start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  for (auto& worker : workers) {
    worker->window_start = window_start;
    worker->window_end = window_end;
    for (auto& room : worker->rooms) {
      for (Client* c : room->members) {
        Read(c);
        if (worker->pause == Clock::duration::zero()) {
          asio::post(worker->io, [c] { SendNext(c); });
        } else {
          // Spread the first requests over one pause.
          std::uniform_real_distribution<double> offset(0.0, 1.0);
          c->pause_timer.expires_after(
              std::chrono::duration_cast<Clock::duration>(
                  worker->pause * offset(worker->random)));
          c->pause_timer.async_wait([c](boost::system::error_code e) {
            if (!e) SendNext(c);
          });
        }
      }
    }
  }
  std::vector<std::thread> running;
  for (auto& worker : workers) {
    running.emplace_back([w = worker.get()] { w->io.run(); });
  }
  std::this_thread::sleep_until(window_end);
  sending = false;
  // Let the requests of the window finish their fan-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (auto& worker : workers) worker->io.stop();
  for (auto& t : running) t.join();

  std::vector<uint32_t> latencies;
  uint64_t completed = 0;
  for (auto& worker : workers) {
    completed += worker->completed;
    latencies.insert(latencies.end(), worker->latencies_us.begin(),
                     worker->latencies_us.end());
  }
  if (latencies.empty()) return result;
  std::sort(latencies.begin(), latencies.end());
  result.ok = true;
  result.requests_per_s = static_cast<double>(completed) / seconds;
  result.events_per_s = result.requests_per_s * per_room;
  result.p50_ms = latencies[latencies.size() / 2] / 1000.0;
  result.p99_ms = latencies[latencies.size() * 99 / 100] / 1000.0;
  return result;
}

// Median of each figure on its own.
Result Median(const std::vector<Result>& results) {
  auto median = [&results](double Result::*field) {
    std::vector<double> values;
    for (const Result& r : results) values.push_back(r.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  Result m;
  m.ok = true;
  m.requests_per_s = median(&Result::requests_per_s);
  m.events_per_s = median(&Result::events_per_s);
  m.p50_ms = median(&Result::p50_ms);
  m.p99_ms = median(&Result::p99_ms);
  return m;
}

std::string SelfDir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  std::string dir(path, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 10000, rooms = 1000, threads = 8, rounds = 3;
  double seconds = 4, warmup = 1, pause_ms = 0;
  std::string roomd = SelfDir() + "/../../server/parley-roomd";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--floor-server") return RunFloorServer();
    if (arg == "--clients") {
      clients = std::atoi(value("--clients"));
    } else if (arg == "--rooms") {
      rooms = std::atoi(value("--rooms"));
    } else if (arg == "--threads") {
      threads = std::atoi(value("--threads"));
    } else if (arg == "--rounds") {
      rounds = std::atoi(value("--rounds"));
    } else if (arg == "--seconds") {
      seconds = std::atof(value("--seconds"));
    } else if (arg == "--pause-ms") {
      pause_ms = std::atof(value("--pause-ms"));
    } else if (arg == "--warmup") {
      warmup = std::atof(value("--warmup"));
    } else if (arg == "--roomd") {
      roomd = value("--roomd");
    } else {
      std::fprintf(stderr,
                   "usage: roomd_load [--clients N] [--rooms N] [--seconds S] "
                   "[--warmup S] [--threads N] [--rounds N] [--pause-ms MS] "
                   "[--roomd PATH]\n");
      return 2;
    }
  }
  if (rooms <= 0 || clients < rooms || threads <= 0 || seconds <= 0 ||
      rounds <= 0) {
    std::fprintf(stderr, "need clients >= rooms > 0, threads, rounds > 0\n");
    return 2;
  }
  RaiseOpenFileLimit();
  signal(SIGPIPE, SIG_IGN);
  std::printf(
      "roomd_load: %d clients in %d rooms (%d each), %d client threads, "
      "%d rounds of %.1f s warm-up + %.1f s measured, pause %.0f ms\n",
      clients, rooms, clients / rooms, threads, rounds, warmup, seconds,
      pause_ms);

  // Rounds alternate between the two servers so that a change in the
  // machine's load hits both alike; the medians are compared.
  std::vector<Result> roomd_results, floor_results;
  for (int round = 0; round < rounds; ++round) {
    for (bool floor : {false, true}) {
      ServerProcess server =
          floor ? StartServer({SelfDir() + "/roomd_load", "--floor-server"})
                : StartServer({roomd, "--listen", "127.0.0.1:0",
                               // every client comes from 127.0.0.1
                               "--max-connections-per-address", "1000000"});
      if (server.port <= 0) {
        std::fprintf(stderr, "cannot start %s\n",
                     floor ? "the floor server" : roomd.c_str());
        return 1;
      }
      const Result r = RunLoad(floor, server.port, clients, rooms, threads,
                               warmup, seconds, pause_ms);
      StopServer(&server);
      if (!r.ok) {
        std::fprintf(stderr, "round %d against %s failed\n", round + 1,
                     floor ? "the floor" : "parley-roomd");
        return 1;
      }
      std::printf(
          "round %d %-13s %10.0f requests/s  p50 %8.3f ms  p99 %8.3f ms\n",
          round + 1, floor ? "asio floor" : "parley-roomd", r.requests_per_s,
          r.p50_ms, r.p99_ms);
      std::fflush(stdout);
      (floor ? floor_results : roomd_results).push_back(r);
    }
  }
  const Result roomd_result = Median(roomd_results);
  const Result floor_result = Median(floor_results);
  std::printf("median of %d rounds:\n", rounds);
  std::printf("%-14s %12s %12s %9s %9s\n", "server", "requests/s", "events/s",
              "p50 ms", "p99 ms");
  const std::pair<const char*, Result> rows[] = {{"parley-roomd", roomd_result},
                                                 {"asio floor", floor_result}};
  for (const auto& [name, r] : rows) {
    std::printf("%-14s %12.0f %12.0f %9.3f %9.3f\n", name, r.requests_per_s,
                r.events_per_s, r.p50_ms, r.p99_ms);
  }
  std::printf(
      "roomd/floor: throughput %.2f (goal >= 0.80), p99 %.2f (goal <= 2.00), "
      "p50 %.2f\n",
      roomd_result.requests_per_s / floor_result.requests_per_s,
      roomd_result.p99_ms / floor_result.p99_ms,
      roomd_result.p50_ms / floor_result.p50_ms);
  return 0;
}
