// The counters, gauges and histograms of parley-roomd and their text in the
// Prometheus exposition format. Each value has one writer, the event-loop
// thread (or the thread of a test that drives the service); any thread may
// read, so the metrics listener builds the text on its own thread from a
// snapshot of loads and never stops or walks anything on the loop. With one
// writer an update is a relaxed load and store, no read-modify-write, so
// counting costs what a plain member does.
#ifndef PARLEY_SERVER_METRICS_H_
#define PARLEY_SERVER_METRICS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace parley {
namespace roomd {

class Counter {
 public:
  // Event-loop thread only.
  void Add(uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n,
                 std::memory_order_relaxed);
  }
  // Any thread.
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};  // written on the event-loop thread only
};

class Gauge {
 public:
  // Event-loop thread only.
  void Set(int64_t value) { value_.store(value, std::memory_order_relaxed); }
  void Add(int64_t n) { Set(value() + n); }
  // Any thread.
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};  // written on the event-loop thread only
};

// A label and every value it can take. Values are fixed when the metric is
// made, so the number of series stays bounded whatever clients send.
struct MetricLabel {
  std::string name;
  std::vector<std::string> values;
};

// One counter per combination of label values (one or two labels).
class LabelledCounter {
 public:
  explicit LabelledCounter(std::vector<MetricLabel> labels);
  // Index of each value in its label's list; out-of-range indexes are a
  // programming error and land on the last value.
  Counter& At(size_t a) { return At(a, 0); }
  Counter& At(size_t a, size_t b);

  const std::vector<MetricLabel>& labels() const { return labels_; }
  size_t size() const { return size_; }
  const Counter& series(size_t index) const { return series_[index]; }

 private:
  const std::vector<MetricLabel> labels_;
  const size_t size_;
  std::unique_ptr<Counter[]> series_;  // row-major over the labels
};

// Observations sorted into buckets with upper bounds (seconds here). The
// buckets hold plain counts; the cumulative counts, the +Inf bucket and the
// count are summed when the text is made, so they always agree.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  // Event-loop thread only.
  void Observe(double value);

  const std::vector<double>& bounds() const { return bounds_; }
  // Any thread: bucket i counts observations in (bound i-1, bound i]; the
  // last one those above every bound.
  uint64_t bucket(size_t i) const { return buckets_[i].value(); }
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<Counter[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};          // written on the event-loop thread
};

// The metric families of a process in registration order. Families are
// added while the process sets up, before any other thread reads; after
// that the registry itself never changes and Render may run on any thread.
class MetricsRegistry {
 public:
  MetricsRegistry() = default;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  Counter& AddCounter(const std::string& name, const std::string& help);
  Gauge& AddGauge(const std::string& name, const std::string& help);
  // `render_zeros` false leaves out series that are still zero (for label
  // products that are mostly empty).
  LabelledCounter& AddLabelledCounter(const std::string& name,
                                      const std::string& help,
                                      std::vector<MetricLabel> labels,
                                      bool render_zeros);
  Histogram& AddHistogram(const std::string& name, const std::string& help,
                          std::vector<double> bounds);
  // A gauge read when the text is made, on the rendering thread; `read`
  // must be safe there. A negative value leaves the sample out.
  void AddGaugeFunction(const std::string& name, const std::string& help,
                        std::function<double()> read);

  // The text exposition format (version 0.0.4).
  std::string Render() const;

 private:
  struct Family {
    std::string name;
    std::string help;
    const char* type;
    std::function<void(const Family&, std::string*)> render;
  };
  Family& AddFamily(const std::string& name, const std::string& help,
                    const char* type);

  std::vector<Family> families_;
  std::vector<std::shared_ptr<void>> storage_;  // the metrics themselves
};

// Why a client connection was closed, as a label value; the texts are those
// the network layer logs (they carry no client bytes). Unknown texts count
// as "other".
size_t CloseReasonIndex(const std::string& log_text);

// Label value lists of parley-roomd's metrics.
MetricLabel RequestCodeLabel();    // "code": request codes, then "other"
MetricLabel RefusalReasonLabel();  // "reason": RefusalReason names
MetricLabel CloseReasonLabel();    // "reason": why a connection closed
MetricLabel RateLimitKindLabel();  // "kind": RateLimitKind names
std::vector<double> EventLoopLagBounds();

// Every metric of parley-roomd. Adding one is one declaration here (plus
// the place that counts it and its row in server/README.md).
struct RoomdMetrics {
  RoomdMetrics() = default;
  RoomdMetrics(const RoomdMetrics&) = delete;
  RoomdMetrics& operator=(const RoomdMetrics&) = delete;

  // A request with an integer "cmd"; unknown codes share one label value.
  void CountRequest(int cmd);
  // A refused request; `reason` is a RefusalReason.
  void CountRefusal(int cmd, int reason);
  // A closed connection, from the text the network layer logs.
  void CountClosed(const std::string& reason_text);

  MetricsRegistry registry;  // first: the members below register in it

  Gauge& connections = registry.AddGauge("parley_roomd_connections",
                                         "Client connections open now.");
  Counter& connections_accepted =
      registry.AddCounter("parley_roomd_connections_accepted_total",
                          "Client connections accepted.");
  Counter& tls_handshakes_failed = registry.AddCounter(
      "parley_roomd_tls_handshakes_failed_total",
      "TLS handshakes with clients that failed or did not end in time.");
  LabelledCounter& connections_closed = registry.AddLabelledCounter(
      "parley_roomd_connections_closed_total",
      "Client connections closed, by reason.", {CloseReasonLabel()},
      /*render_zeros=*/true);
  Gauge& rooms =
      registry.AddGauge("parley_roomd_rooms", "Rooms that exist now.");
  Gauge& members = registry.AddGauge(
      "parley_roomd_members",
      "Members of all rooms now, those in their grace period included.");
  LabelledCounter& requests = registry.AddLabelledCounter(
      "parley_roomd_requests_total",
      "Requests received with an integer command, by command code.",
      {RequestCodeLabel()}, /*render_zeros=*/true);
  LabelledCounter& refusals = registry.AddLabelledCounter(
      "parley_roomd_refusals_total",
      "Requests refused, by command code and reason.",
      {RequestCodeLabel(), RefusalReasonLabel()}, /*render_zeros=*/false);
  Counter& events_sent =
      registry.AddCounter("parley_roomd_events_sent_total",
                          "Frames (answers and events) written to clients.");
  Counter& received_bytes = registry.AddCounter(
      "parley_roomd_received_bytes_total", "Bytes read from clients.");
  Counter& sent_bytes = registry.AddCounter("parley_roomd_sent_bytes_total",
                                            "Bytes written to clients.");
  Counter& malformed_frames = registry.AddCounter(
      "parley_roomd_malformed_frames_total",
      "Frames dropped as malformed: failing the frame checks, not JSON, or "
      "without an object content with an integer command.");
  Histogram& event_loop_lag = registry.AddHistogram(
      "parley_roomd_event_loop_lag_seconds",
      "Delay between when a periodic event-loop timer was due and when it "
      "ran.",
      EventLoopLagBounds());
  LabelledCounter& rate_limited = registry.AddLabelledCounter(
      "parley_roomd_rate_limited_total",
      "Entries and creations held back by the rate limits, by kind.",
      {RateLimitKindLabel()}, /*render_zeros=*/true);
};

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_METRICS_H_
