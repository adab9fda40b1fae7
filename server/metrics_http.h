// The operator's view of parley-roomd: an HTTP listener (Boost.Beast) on a
// thread of its own that serves /metrics (Prometheus text) and /healthz,
// and the probe on the event loop that measures its lag and notes when it
// last turned. The listener never enters the event loop: it reads the
// metrics' atomics and the probe's time stamp, so a scrape costs the loop
// nothing and /healthz still answers while the loop is stalled.
#ifndef PARLEY_SERVER_METRICS_HTTP_H_
#define PARLEY_SERVER_METRICS_HTTP_H_

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/metrics.h"

namespace parley {
namespace roomd {

struct MetricsOptions {
  bool enabled = false;  // --metrics given
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // /healthz answers 503 when the event loop has not turned for this long.
  std::chrono::steady_clock::duration max_stall = std::chrono::seconds(2);
  // Test only: SIGUSR1 blocks the event loop this long (zero: no handler).
  std::chrono::steady_clock::duration test_stall{0};
};

// A periodic timer on the event loop: each run records how late it ran in
// the lag histogram and the time it ran. Created, started and destroyed on
// the event-loop thread; last_turn() may be read on any thread.
class EventLoopProbe {
 public:
  EventLoopProbe(boost::asio::io_context* loop, Histogram* lag,
                 std::chrono::steady_clock::duration period);
  void Start();
  std::chrono::steady_clock::time_point last_turn() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(
            last_turn_.load(std::memory_order_relaxed)));
  }

 private:
  void Arm();

  boost::asio::steady_timer timer_;  // event-loop thread
  Histogram* const lag_;
  const std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point due_;  // event-loop thread
  // steady_clock ticks; written on the event-loop thread, read on any.
  std::atomic<std::chrono::steady_clock::rep> last_turn_;
};

// A dependency /healthz reports on (none yet; a store or a cluster link
// later). Called on the metrics thread: it must be safe there and quick.
// Returns false with a reason when the dependency is down.
using HealthCheck = std::function<bool(std::string* reason)>;

// The HTTP side. Listen, AddHealthCheck and Start are called on the thread
// that sets the process up; after Start everything of the listener runs on
// its own thread, which Stop (or the destructor) joins. It never logs: the
// logger belongs to the event-loop thread.
class MetricsHttpServer {
 public:
  // `render` makes the /metrics text and `last_turn` tells when the event
  // loop last turned; both are called on the metrics thread.
  MetricsHttpServer(
      MetricsOptions options, std::function<std::string()> render,
      std::function<std::chrono::steady_clock::time_point()> last_turn);
  ~MetricsHttpServer();
  MetricsHttpServer(const MetricsHttpServer&) = delete;
  MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

  // Binds and listens; false with a reason when that fails.
  bool Listen(std::string* error);
  uint16_t port() const { return port_; }
  void AddHealthCheck(std::string name, HealthCheck check);
  void Start();
  void Stop();

 private:
  class Session;
  void Accept();
  // Status and body of /healthz.
  bool Healthy(std::string* body) const;

  // Declared before io_: sessions still queued in it when it is destroyed
  // use them.
  const MetricsOptions options_;
  const std::function<std::string()> render_;
  const std::function<std::chrono::steady_clock::time_point()> last_turn_;
  // Set before Start, then only read on the metrics thread.
  std::vector<std::pair<std::string, HealthCheck>> checks_;
  int sessions_ = 0;  // open HTTP connections; metrics thread only
  // Used by Listen on the setting-up thread, then by the metrics thread.
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;   // set by Listen, read-only after
  std::thread thread_;  // the metrics thread; started and joined by the owner
};

// Everything --metrics (and the test-only stall) adds to the service, made
// on the event-loop thread before it runs: the probe, the listener with the
// descriptor gauges, the stall hook. Null when neither is asked for.
class Observability {
 public:
  Observability(boost::asio::io_context* loop, RoomdMetrics* metrics,
                const MetricsOptions& options);
  // Starts the probe and the listener thread; false with a reason when the
  // listener cannot bind.
  bool Start(std::string* error);
  uint16_t port() const { return http_ ? http_->port() : 0; }

 private:
  void ArmStall();

  const MetricsOptions options_;
  EventLoopProbe probe_;                     // event-loop thread
  std::unique_ptr<MetricsHttpServer> http_;  // runs its own thread
  boost::asio::signal_set stall_signal_;     // event-loop thread
};

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_METRICS_HTTP_H_
