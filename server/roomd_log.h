// The room service's own logger: one line per event on standard error, with
// a UTC time stamp and a severity letter, or (--log-format json) one JSON
// object per line with the line's fields. Used only on the service's event
// loop thread; a line is written with one call so lines never interleave.
#ifndef PARLEY_SERVER_ROOMD_LOG_H_
#define PARLEY_SERVER_ROOMD_LOG_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

namespace parley {
namespace roomd {

enum class LogLevel { kDebug, kInfo, kWarning, kError, kNone };

// "debug", "info", "warning", "error", "none"; false for anything else.
bool ParseLogLevel(const std::string& text, LogLevel* level);

enum class LogFormat { kText, kJson };

// "text", "json"; false for anything else.
bool ParseLogFormat(const std::string& text, LogFormat* format);

// What a line is about, beyond its text. The JSON form writes each field
// that is set; the text form writes only the text, which names them too.
struct LogFields {
  const char* event = nullptr;  // a fixed name: "room_created", ...
  std::optional<std::string> room;
  std::optional<std::string> uid;
  std::optional<int> code;  // a request or result code
  std::optional<uint64_t> connection;
};

// The one place a log line is made, in either form, with its final line
// feed. Control bytes of the text (and, in JSON, bytes that are not UTF-8)
// are escaped so that no client-chosen id can end a line early or forge one.
std::string FormatLogLine(LogFormat format, LogLevel level,
                          std::chrono::system_clock::time_point time,
                          const LogFields& fields, const std::string& text);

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

  // Fields of the JSON form; `name` must outlive the line (a literal).
  LogLine& Event(const char* name) {
    fields_.event = name;
    return *this;
  }
  LogLine& Room(const std::string& room_id);
  LogLine& Uid(const std::string& uid);
  LogLine& Code(int code) {
    fields_.code = code;
    return *this;
  }
  LogLine& Connection(uint64_t connection) {
    fields_.connection = connection;
    return *this;
  }

 private:
  // True when the line is written in a form that shows the fields.
  bool KeepsFields() const;

  Logger* logger_;  // null when the level is filtered out
  LogLevel level_;
  std::ostringstream stream_;
  LogFields fields_;
};

class Logger {
 public:
  // `sink` defaults to standard error; tests pass a temporary file.
  explicit Logger(LogLevel level, std::FILE* sink = stderr,
                  LogFormat format = LogFormat::kText);

  bool Enabled(LogLevel level) const {
    return level != LogLevel::kNone && level >= level_;
  }
  void Write(LogLevel level, const std::string& text) {
    Write(level, LogFields(), text);
  }
  void Write(LogLevel level, const LogFields& fields, const std::string& text);
  LogFormat format() const { return format_; }

  LogLine Debug() { return LogLine(this, LogLevel::kDebug); }
  LogLine Info() { return LogLine(this, LogLevel::kInfo); }
  LogLine Warning() { return LogLine(this, LogLevel::kWarning); }
  LogLine Error() { return LogLine(this, LogLevel::kError); }

 private:
  LogLevel level_;
  std::FILE* sink_;
  LogFormat format_;
};

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_ROOMD_LOG_H_
