// Peers that misbehave on purpose, for the fault-injection suites:
// an audiobridge stand-in for the scripted fake gateway (answers at once,
// optionally leaving "join" unanswered so that no media starts), and a TCP
// listener that accepts connections and never says a word. Every operation
// may be called from any thread.
#ifndef PARLEY_TESTS_FAULT_FAULT_PEERS_H_
#define PARLEY_TESTS_FAULT_FAULT_PEERS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fake_gateway.h"

namespace parley {
namespace fault {

// Answers sessions, handles, claims and audiobridge requests the way Janus
// does.
// With `answer_join` false a "join" gets its ack only, so the room is never
// joined on the bridge and no peer connection is made.
testing::FakeGateway::Responder AudiobridgeResponder(bool answer_join);

// Runs one session against the room service on `room_service_port` and a
// fake gateway that answers like the audiobridge, and closes it: what the
// library keeps for the life of the process (logging, media runtime) is
// made here, so that every later session can be held to leaving nothing
// behind. False when Close does not return in time or the session leaves
// a thread or a socket.
bool RunFirstSession(int room_service_port);

// Listens on 127.0.0.1 (port chosen by the system), accepts every
// connection, reads and keeps what arrives, and never sends anything.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Waits until `count` connections were accepted.
  bool WaitForConnections(size_t count, std::chrono::milliseconds timeout);
  // Waits until the latest connection has sent at least `bytes` bytes.
  bool WaitForBytes(size_t bytes, std::chrono::milliseconds timeout);
  // Waits until the peer of the latest connection has closed it.
  bool WaitForPeerClose(std::chrono::milliseconds timeout);
  std::string received() const;

 private:
  void Run();

  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends Run

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> connections_;  // guarded by mutex_
  std::string received_;          // guarded by mutex_; latest connection
  bool peer_closed_ = false;      // guarded by mutex_; latest connection

  std::thread thread_;
};

}  // namespace fault
}  // namespace parley

#endif  // PARLEY_TESTS_FAULT_FAULT_PEERS_H_
