// The room service's own logger: one line per event on standard error, with
// a UTC time stamp and a severity letter. Used only on the service's event
// loop thread; a line is written with one call so lines never interleave.
#ifndef PARLEY_SERVER_ROOMD_LOG_H_
#define PARLEY_SERVER_ROOMD_LOG_H_

#include <cstdio>
#include <sstream>
#include <string>

namespace parley {
namespace roomd {

enum class LogLevel { kDebug, kInfo, kWarning, kError, kNone };

// "debug", "info", "warning", "error", "none"; false for anything else.
bool ParseLogLevel(const std::string& text, LogLevel* level);

class Logger;

// Collects one line and writes it when it goes out of scope.
class LogLine {
 public:
  LogLine(Logger* logger, LogLevel level);
  LogLine(LogLine&& other) noexcept;
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  ~LogLine();

  template <typename T>
  LogLine& operator<<(const T& value) {
    if (logger_ != nullptr) stream_ << value;
    return *this;
  }

 private:
  Logger* logger_;  // null when the level is filtered out
  LogLevel level_;
  std::ostringstream stream_;
};

class Logger {
 public:
  // `sink` defaults to standard error; tests pass a temporary file.
  explicit Logger(LogLevel level, std::FILE* sink = stderr);

  bool Enabled(LogLevel level) const {
    return level != LogLevel::kNone && level >= level_;
  }
  void Write(LogLevel level, const std::string& text);

  LogLine Debug() { return LogLine(this, LogLevel::kDebug); }
  LogLine Info() { return LogLine(this, LogLevel::kInfo); }
  LogLine Warning() { return LogLine(this, LogLevel::kWarning); }
  LogLine Error() { return LogLine(this, LogLevel::kError); }

 private:
  LogLevel level_;
  std::FILE* sink_;
};

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_ROOMD_LOG_H_
