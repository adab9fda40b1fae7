/*
 * Keeps the service's counters, gauges and histograms and writes them as Prometheus text. The Add
 * methods that return an instrument keep it alive in storage_ and register a family whose render
 * closure points to it; the caller updates it through the returned reference. Render walks the
 * families in order of registration and lets each closure append its samples. Label values come
 * from fixed tables, and the index functions turn a request code or a log text into a position
 * there, with the last one for anything else, so the number of series stays bounded.
 */
#include "server/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "server/room_service.h"

namespace parley {
namespace roomd {
namespace {

// Label values in the exposition format: backslash, quote and line feed
// escaped.
void AppendLabelValue(const std::string& value, std::string* out) {
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      *out += '\\';
      *out += c;
    } else if (c == '\n') {
      *out += "\\n";
    } else {
      *out += c;
    }
  }
}

// Shortest text that reads back as the same number; integers without an
// exponent ("10", not "1e+01").
std::string NumberText(double value) {
  // Handled first because printf writes inf and nan, while the exposition format spells them +Inf,
  // -Inf and NaN; NaN would also never compare equal in the loop below.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  char text[32];
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof(text), "%.0f", value);
    return text;
  }
  // For 0.0025 one digit does not read back and two do, so the text is "0.0025". Seventeen digits
  // are enough for any double, so the last try succeeds.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof(text), "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

void AppendNumber(double value, std::string* out) { *out += NumberText(value); }

void AppendInteger(int64_t value, std::string* out) {
  *out += std::to_string(value);
}

// Unlike a label value, help text is not quoted, so a quote needs no escape.
void AppendEscapedHelp(const std::string& help, std::string* out) {
  for (const char c : help) {
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '\n') {
      *out += "\\n";
    } else {
      *out += c;
    }
  }
}

// Request codes as label values, in code order, then "other".
const std::vector<int>& RequestCodes() {
  // The position in this list is the row of a series: RequestCodeLabel and RequestCodeIndex both
  // read it, so they cannot drift apart. A code left out is counted as "other".
  static const std::vector<int> kCodes = {
      kCreateRoom,     kEnterRoom,       kLeaveRoom,  kDestroyRoom,
      kKickOne,        kMuteOne,         kUnMuteOne,  kSilence,
      kSpeak,          kMuteAll,         kUnMuteAll,  kStartMeeting,
      kPauseMeeting,   kContinueMeeting, kEndMeeting, kChangeAdmin,
      kChangeSettings, kHeartbeat,       kResume};
  return kCodes;
}

size_t RequestCodeIndex(int cmd) {
  const std::vector<int>& codes = RequestCodes();
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == cmd) return i;
  }
  return codes.size();
}

}  // namespace

MetricLabel RequestCodeLabel() {
  MetricLabel label{"code", {}};
  for (const int code : RequestCodes()) {
    label.values.push_back(std::to_string(code));
  }
  label.values.push_back("other");
  return label;
}

MetricLabel RefusalReasonLabel() {
  MetricLabel label{"reason", {}};
  // The label order is the enum order, because CountRefusal uses the enum's number as the column;
  // the values have to run from 0 to kCount without gaps.
  for (int i = 0; i < static_cast<int>(RefusalReason::kCount); ++i) {
    label.values.push_back(RefusalReasonName(static_cast<RefusalReason>(i)));
  }
  return label;
}

namespace {

// The texts RoomServer logs when it closes a connection (a prefix each) and
// their label values; the last value is for anything else.
const struct {
  const char* prefix;
  const char* label;
} kCloseReasons[] = {
    {"closed by the client", "client_closed"},
    {"read error", "read_error"},
    {"write error", "write_error"},
    {"idle timeout", "idle_timeout"},
    {"output queue overflow", "output_queue_full"},
    {"frame length prefix out of bounds", "malformed_frame"},
    {"frame not completed in time", "frame_timeout"},
    {"unfinished frames of all connections over", "pending_bytes_limit"},
    {"service stopping", "service_stopping"},
    {"tls handshake failed", "tls_handshake_failed"},
};
constexpr size_t kCloseReasonCount =
    sizeof(kCloseReasons) / sizeof(*kCloseReasons);

}  // namespace

MetricLabel CloseReasonLabel() {
  MetricLabel label{"reason", {}};
  for (const auto& reason : kCloseReasons) label.values.push_back(reason.label);
  label.values.push_back("other");
  return label;
}

// Event-loop lag from a few hundred microseconds (idle) to seconds (stalled).
std::vector<double> EventLoopLagBounds() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
          0.1,    0.25,  0.5,    1,     2.5,  5,     10};
}

// At most two labels enter the size. Without labels size_ is 0, but one counter is still
// allocated.
LabelledCounter::LabelledCounter(std::vector<MetricLabel> labels)
    : labels_(std::move(labels)),
      size_(labels_.empty() ? 0
            : labels_.size() == 1
                ? labels_[0].values.size()
                : labels_[0].values.size() * labels_[1].values.size()),
      series_(new Counter[size_ == 0 ? 1 : size_]) {}

// Row by row: with 4 columns, At(2, 1) is series 2 * 4 + 1 = 9. An index out of range lands on the
// last value, including a negative number cast to size_t, and with a single label b is brought to
// 0.
Counter& LabelledCounter::At(size_t a, size_t b) {
  const size_t rows = labels_[0].values.size();
  const size_t columns = labels_.size() > 1 ? labels_[1].values.size() : 1;
  if (a >= rows) a = rows - 1;
  if (b >= columns) b = columns - 1;
  return series_[a * columns + b];
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new Counter[bounds_.size() + 1]) {}

// Adds to a single bucket; summing up is left to rendering. The bounds must ascend. A value equal
// to a bound stays in its bucket: 0.001 goes under 0.001, as `le` (less or equal) demands.
void Histogram::Observe(double value) {
  size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  buckets_[i].Add();
  // A separate load and store, so only one thread at a time may observe; a reader on another
  // thread sees the old or the new sum.
  sum_.store(sum_.load(std::memory_order_relaxed) + value,
             std::memory_order_relaxed);
}

MetricsRegistry::Family& MetricsRegistry::AddFamily(const std::string& name,
                                                    const std::string& help,
                                                    const char* type) {
  // render is still empty here; each Add method fills it in the same statement, before Render
  // could call it.
  families_.push_back(Family{name, help, type, nullptr});
  return families_.back();
}

// The counter has its own heap allocation, so the returned reference and the raw pointer in the
// closure stay valid as more metrics are added. Neither may be used once the registry is gone.
Counter& MetricsRegistry::AddCounter(const std::string& name,
                                     const std::string& help) {
  auto counter = std::make_shared<Counter>();
  storage_.push_back(counter);
  AddFamily(name, help, "counter").render =
      [c = counter.get()](const Family& family, std::string* out) {
        *out += family.name + ' ';
        AppendInteger(static_cast<int64_t>(c->value()), out);
        *out += '\n';
      };
  return *counter;
}

Gauge& MetricsRegistry::AddGauge(const std::string& name,
                                 const std::string& help) {
  auto gauge = std::make_shared<Gauge>();
  storage_.push_back(gauge);
  AddFamily(name, help, "gauge").render =
      [g = gauge.get()](const Family& family, std::string* out) {
        *out += family.name + ' ';
        AppendInteger(g->value(), out);
        *out += '\n';
      };
  return *gauge;
}

LabelledCounter& MetricsRegistry::AddLabelledCounter(
    const std::string& name, const std::string& help,
    std::vector<MetricLabel> labels, bool render_zeros) {
  auto counter = std::make_shared<LabelledCounter>(std::move(labels));
  storage_.push_back(counter);
  AddFamily(name, help, "counter").render = [c = counter.get(), render_zeros](
                                                const Family& family,
                                                std::string* out) {
    const std::vector<MetricLabel>& labels = c->labels();
    const size_t columns = labels.size() > 1 ? labels[1].values.size() : 1;
    for (size_t i = 0; i < c->size(); ++i) {
      const uint64_t value = c->series(i).value();
      if (value == 0 && !render_zeros) continue;
      *out += family.name + '{';
      for (size_t l = 0; l < labels.size(); ++l) {
        // The reverse of At: with 4 columns, series 9 is row 9 / 4 = 2 and column 9 % 4 = 1.
        const size_t index = l == 0 ? i / columns : i % columns;
        if (l > 0) *out += ',';
        *out += labels[l].name + "=\"";
        AppendLabelValue(labels[l].values[index], out);
        *out += '"';
      }
      *out += "} ";
      AppendInteger(static_cast<int64_t>(value), out);
      *out += '\n';
    }
  };
  return *counter;
}

Histogram& MetricsRegistry::AddHistogram(const std::string& name,
                                         const std::string& help,
                                         std::vector<double> bounds) {
  auto histogram = std::make_shared<Histogram>(std::move(bounds));
  storage_.push_back(histogram);
  AddFamily(name, help, "histogram").render =
      [h = histogram.get()](const Family& family, std::string* out) {
        const std::vector<double>& bounds = h->bounds();
        uint64_t cumulative = 0;
        // Bucket contents of 2, 3 and 1 become 2, 5 and 6. The count reuses that last total, so it
        // equals the +Inf bucket even if values arrive during rendering.
        for (size_t i = 0; i <= bounds.size(); ++i) {
          cumulative += h->bucket(i);
          *out += family.name + "_bucket{le=\"" +
                  (i < bounds.size() ? NumberText(bounds[i]) : "+Inf") + "\"} ";
          AppendInteger(static_cast<int64_t>(cumulative), out);
          *out += '\n';
        }
        *out += family.name + "_sum ";
        AppendNumber(h->sum(), out);
        *out += '\n' + family.name + "_count ";
        AppendInteger(static_cast<int64_t>(cumulative), out);
        *out += '\n';
      };
  return *histogram;
}

// `read` is called at every Render, on the thread that renders. A negative reading means no value:
// the sample is left out while HELP and TYPE still appear.
void MetricsRegistry::AddGaugeFunction(const std::string& name,
                                       const std::string& help,
                                       std::function<double()> read) {
  AddFamily(name, help, "gauge").render =
      [read = std::move(read)](const Family& family, std::string* out) {
        const double value = read();
        if (value < 0) return;
        *out += family.name + ' ';
        AppendNumber(value, out);
        *out += '\n';
      };
}

std::string MetricsRegistry::Render() const {
  std::string out;
  out.reserve(8192);
  for (const Family& family : families_) {
    out += "# HELP " + family.name + ' ';
    AppendEscapedHelp(family.help, &out);
    out += "\n# TYPE " + family.name + ' ' + family.type + '\n';
    family.render(family, &out);
  }
  return out;
}

size_t CloseReasonIndex(const std::string& log_text) {
  for (size_t i = 0; i < kCloseReasonCount; ++i) {
    // rfind from position 0 matches at the start only, so text may follow the prefix: "read error:
    // eof" gives 1. The first match wins.
    if (log_text.rfind(kCloseReasons[i].prefix, 0) == 0) return i;
  }
  return kCloseReasonCount;
}

void RoomdMetrics::CountRequest(int cmd) {
  requests.At(RequestCodeIndex(cmd)).Add();
}

void RoomdMetrics::CountRefusal(int cmd, int reason) {
  refusals.At(RequestCodeIndex(cmd), static_cast<size_t>(reason)).Add();
}

void RoomdMetrics::CountClosed(const std::string& reason_text) {
  connections_closed.At(CloseReasonIndex(reason_text)).Add();
}

}  // namespace roomd
}  // namespace parley
