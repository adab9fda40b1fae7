/*
 * Parses a metrics text in one pass, line by line, and stops at the first fault. HELP and TYPE
 * lines fill a per-family record, and each sample line is read left to right with a shared cursor,
 * assigned to a family, checked against that family's record and stored under a rebuilt series
 * name. Order in the text matters, because a sample needs its TYPE line before it and a family's
 * samples must stay together. Whether a histogram is complete can be judged only after the last
 * line, so that check runs over all families at the end.
 */
#include "tests/server/prometheus_text.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <vector>

namespace parley {
namespace testing {
namespace {

bool IsNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (colon && c == ':');
}

bool IsNameChar(char c, bool colon) {
  return IsNameStart(c, colon) || (c >= '0' && c <= '9');
}

// Reads a metric name (colon allowed) or label name at `*at`.
bool ReadName(const std::string& line, size_t* at, bool colon,
              std::string* name) {
  const size_t start = *at;
  if (start >= line.size() || !IsNameStart(line[start], colon)) return false;
  size_t end = start + 1;
  while (end < line.size() && IsNameChar(line[end], colon)) ++end;
  *name = line.substr(start, end - start);
  *at = end;
  return true;
}

// Go's ParseFloat as Prometheus uses it, minus hexadecimal forms.
bool ReadValue(const std::string& text, double* value) {
  if (text == "+Inf" || text == "Inf") {
    *value = HUGE_VAL;
    return true;
  }
  if (text == "-Inf") {
    *value = -HUGE_VAL;
    return true;
  }
  if (text == "NaN") {
    *value = NAN;
    return true;
  }
  // strtod would accept hexadecimal, "infinity" and other spellings of nan, so their letters are
  // refused first. Empty text needs its own test: strtod would consume nothing, and the end
  // comparison below would then hold.
  if (text.empty() || text.find_first_of("xXiInN") != std::string::npos) {
    return false;
  }
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// What has been seen of one family so far. An empty `type` means no TYPE line yet, as when only
// HELP has come.
struct Family {
  std::string type;
  bool help = false;
  bool closed = false;  // another family's sample came after its samples
  bool has_samples = false;
  // Histogram state: the last bound and cumulative count of its buckets.
  double last_bound = -HUGE_VAL;
  double last_bucket = 0;
  bool inf_bucket = false;
  bool sum = false;
  bool count = false;
  double count_value = 0;
};

}  // namespace

// `out` is cleared first and filled along the way, so after a false return it may hold the samples
// read before the fault. `error` is written only on failure.
bool ParseExposition(const std::string& text, Exposition* out,
                     std::string* error) {
  *out = Exposition();
  std::map<std::string, Family> families;
  std::string current;  // family of the latest sample
  // getline would return an unterminated last line like any other, so a text cut off mid-line has
  // to be caught here.
  if (!text.empty() && text.back() != '\n') {
    *error = "text does not end with a line feed";
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  // Captures by reference, so the message carries the line number and text current at the time of
  // the call.
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(number) + ": " + why + ": " + line;
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, keyword, name;
      words >> hash >> keyword >> name;
      // Any other line starting with # is a plain comment, including "#HELP" without the space,
      // since the first word must be # alone.
      if (hash != "#" || (keyword != "HELP" && keyword != "TYPE")) continue;
      size_t at = 0;
      std::string checked;
      // The whole word must be a name: for "a-b" the reader stops at 1 of 3 characters, and the
      // line is refused.
      if (!ReadName(name, &at, true, &checked) || at != name.size()) {
        return fail("bad metric name");
      }
      Family& family = families[name];
      if (keyword == "HELP") {
        if (family.help) return fail("second HELP");
        family.help = true;
        continue;
      }
      std::string type, extra;
      words >> type >> extra;
      static const std::set<std::string> kTypes = {
          "counter", "gauge", "histogram", "summary", "untyped"};
      if (kTypes.count(type) == 0 || !extra.empty()) return fail("bad TYPE");
      if (!family.type.empty()) return fail("second TYPE");
      if (family.has_samples) return fail("TYPE after samples");
      family.type = type;
      out->types[name] = type;
      continue;
    }

    // name{label="value",...} value [timestamp]
    size_t at = 0;
    std::string name;
    if (!ReadName(line, &at, true, &name)) return fail("bad sample name");
    std::map<std::string, std::string> labels;
    if (at < line.size() && line[at] == '{') {
      ++at;
      // Each pass begins by reading a name, so both "{}" and a comma before the closing brace are
      // refused as a bad label name.
      while (true) {
        std::string label;
        if (!ReadName(line, &at, false, &label)) return fail("bad label name");
        if (label.rfind("__", 0) == 0) return fail("reserved label name");
        if (at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"') {
          return fail("label without =\"");
        }
        at += 2;
        std::string value;
        while (at < line.size() && line[at] != '"') {
          // Both characters of an escape are consumed together, so an escaped quote does not end
          // the value.
          if (line[at] == '\\') {
            if (at + 1 >= line.size()) return fail("escape at end");
            const char escaped = line[at + 1];
            if (escaped == 'n') {
              value += '\n';
            } else if (escaped == '\\' || escaped == '"') {
              value += escaped;
            } else {
              return fail("bad escape in label value");
            }
            at += 2;
          } else {
            value += line[at++];
          }
        }
        if (at >= line.size()) return fail("label value not closed");
        ++at;
        if (!labels.emplace(label, value).second) {
          return fail("label given twice");
        }
        if (at < line.size() && line[at] == ',') {
          ++at;
          continue;
        }
        if (at < line.size() && line[at] == '}') {
          ++at;
          break;
        }
        return fail("labels not closed");
      }
    }
    if (at >= line.size() || line[at] != ' ')
      return fail("no space before value");
    std::istringstream rest(line.substr(at + 1));
    std::string value_text, timestamp, extra;
    rest >> value_text >> timestamp >> extra;
    double value = 0;
    if (!ReadValue(value_text, &value)) return fail("bad value");
    if (!timestamp.empty() &&
        timestamp.find_first_not_of("-0123456789") != std::string::npos) {
      return fail("bad timestamp");
    }
    if (!extra.empty()) return fail("text after the timestamp");

    // Which family the sample belongs to.
    std::string family_name = name;
    std::string suffix;
    // A name with its own TYPE keeps it; only otherwise is a suffix tried. With "lat" typed as
    // histogram, "lat_count" goes to family "lat" with suffix "_count", but a "lat_count" typed as
    // counter stays separate. A non-empty suffix therefore implies a histogram below.
    if (families.count(name) == 0 || families[name].type.empty()) {
      for (const char* s : {"_bucket", "_sum", "_count"}) {
        const std::string end(s);
        if (name.size() > end.size() &&
            name.compare(name.size() - end.size(), end.size(), end) == 0) {
          const std::string base = name.substr(0, name.size() - end.size());
          auto it = families.find(base);
          if (it != families.end() && it->second.type == "histogram") {
            family_name = base;
            suffix = end;
          }
        }
      }
    }
    auto found = families.find(family_name);
    if (found == families.end() || found->second.type.empty()) {
      return fail("sample without a TYPE");
    }
    Family& family = found->second;
    if (family.closed) return fail("family split by another family");
    // A change of family closes the previous one, so samples in the order a, b, a fail at the
    // third.
    if (current != family_name && !current.empty()) {
      families[current].closed = true;
    }
    current = family_name;
    family.has_samples = true;
    if (family.type == "histogram" && suffix.empty()) {
      return fail("histogram sample without _bucket, _sum or _count");
    }
    if (family.type == "counter" && value < 0) return fail("negative counter");

    if (suffix == "_bucket") {
      auto le = labels.find("le");
      double bound = 0;
      if (le == labels.end() || !ReadValue(le->second, &bound)) {
        return fail("bucket without a valid le");
      }
      // Bounds must rise strictly, and nothing may follow the +Inf bucket. As `last_bound` starts
      // at minus infinity, a first bucket of -Inf is refused too.
      if (family.inf_bucket || bound <= family.last_bound) {
        return fail("buckets not in increasing order");
      }
      // Equal counts are fine, as a bucket may add nothing: 3, 5, 5 passes and 3, 5, 4 does not.
      if (value < family.last_bucket) return fail("buckets not cumulative");
      family.last_bound = bound;
      family.last_bucket = value;
      family.inf_bucket = std::isinf(bound);
    } else if (suffix == "_sum") {
      family.sum = true;
    } else if (suffix == "_count") {
      family.count = true;
      family.count_value = value;
    }

    // The map yields labels in name order, so x{b="2",a="1"} is stored as x{a="1",b="2"} and the
    // two spellings count as one series. Values go in unescaped, so lookups must use the unescaped
    // text.
    std::string series = name;
    if (!labels.empty()) {
      series += '{';
      bool first = true;
      for (const auto& [label, label_value] : labels) {
        if (!first) series += ',';
        first = false;
        series += label + "=\"" + label_value + '"';
      }
      series += '}';
    }
    if (!out->samples.emplace(series, value).second) {
      return fail("series given twice");
    }
  }
  // A histogram with a TYPE but no samples passes. Otherwise `last_bucket` holds the +Inf count by
  // now, since no bucket is accepted after it: buckets of 3, 5 and 7 need a _count of 7.
  for (const auto& [name, family] : families) {
    if (family.type != "histogram" || !family.has_samples) continue;
    if (!family.inf_bucket || !family.sum || !family.count) {
      *error = name + ": histogram without +Inf bucket, _sum or _count";
      return false;
    }
    if (family.count_value != family.last_bucket) {
      *error = name + ": +Inf bucket differs from _count";
      return false;
    }
  }
  return true;
}

}  // namespace testing
}  // namespace parley
