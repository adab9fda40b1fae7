// A strict reader of the Prometheus text exposition format (0.0.4) for the
// metrics tests: it refuses what a scraper would refuse or misread (bad
// names, escapes or numbers, samples without a TYPE, families split up,
// duplicate series, histograms whose buckets are not cumulative or do not
// end in +Inf equal to _count, negative counters) and gives the samples by
// series.
#ifndef PARLEY_TESTS_SERVER_PROMETHEUS_TEXT_H_
#define PARLEY_TESTS_SERVER_PROMETHEUS_TEXT_H_

#include <map>
#include <string>

namespace parley {
namespace testing {

struct Exposition {
  // Family name -> "counter", "gauge", "histogram", ...
  std::map<std::string, std::string> types;
  // Series as written with its labels in name order, e.g.
  // parley_roomd_requests_total{code="2101"} -> value.
  std::map<std::string, double> samples;

  // The value of a series, or -1 when it is absent.
  double Value(const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? -1 : it->second;
  }
};

// False with the first fault (and its line number) in `error`.
bool ParseExposition(const std::string& text, Exposition* out,
                     std::string* error);

}  // namespace testing
}  // namespace parley

#endif  // PARLEY_TESTS_SERVER_PROMETHEUS_TEXT_H_
