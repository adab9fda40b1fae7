// The room service's own logger: one line per event on standard error, with
// a UTC time stamp and a severity letter, or (--log-format json) one JSON
// object per line with the line's fields. Lines are made on the service's
// event-loop thread; a line is written with one call so lines never
// interleave. With an asynchronous logger (what parley-roomd runs) the lines
// go through a bounded queue to a writer thread, so a slow reader of the
// sink never stalls the event loop: when the queue is full a line is
// dropped, and the count of dropped lines is logged before the next line
// that fits.
#ifndef PARLEY_SERVER_ROOMD_LOG_H_
#define PARLEY_SERVER_ROOMD_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace parley {
namespace roomd {

enum class LogLevel { kDebug, kInfo, kWarning, kError, kNone };

// "debug", "info", "warning", "error", "none"; false for anything else.
bool ParseLogLevel(const std::string& text, LogLevel* level);

// Bytes of one client-chosen text that go into a log line.
constexpr size_t kMaxLoggedText = 64;

// A client-chosen text as it goes into a log line: its first `max` bytes,
// and when it is longer a marker with its whole size ("...[40000 bytes]").
// Control bytes are escaped later, by the line formatting.
std::string Clip(const std::string& text, size_t max = kMaxLoggedText);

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
  // Bytes of formatted lines the asynchronous queue holds at most.
  static constexpr size_t kDefaultQueueBytes = 1 << 20;

  // `sink` defaults to standard error; tests pass a temporary file. A
  // synchronous logger writes each line before Write returns; an
  // asynchronous one hands it to its writer thread.
  explicit Logger(LogLevel level, std::FILE* sink = stderr,
                  LogFormat format = LogFormat::kText,
                  bool asynchronous = false,
                  size_t queue_bytes = kDefaultQueueBytes);
  // Writes what is queued (waiting at most about two seconds for a sink
  // that does not take it) and stops the writer thread.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(LogLevel level) const {
    return level != LogLevel::kNone && level >= level_;
  }
  // Called on one thread at a time (the event loop's).
  void Write(LogLevel level, const std::string& text) {
    Write(level, LogFields(), text);
  }
  void Write(LogLevel level, const LogFields& fields, const std::string& text);
  LogFormat format() const { return format_; }

  LogLine Debug() { return LogLine(this, LogLevel::kDebug); }
  LogLine Info() { return LogLine(this, LogLevel::kInfo); }
  LogLine Warning() { return LogLine(this, LogLevel::kWarning); }
  LogLine Error() { return LogLine(this, LogLevel::kError); }

  // Lines dropped so far because the queue was full.
  uint64_t dropped() const;

 private:
  void Emit(const std::string& line);
  void WriterLoop();
  // Writes all of `data` to the sink; false when the logger is stopping and
  // the sink took nothing for the time it had. Writer thread only.
  bool WriteToSink(const std::string& data);
  // The line that reports `count` dropped lines.
  std::string DroppedLine(uint64_t count) const;

  const LogLevel level_;
  std::FILE* const sink_;
  const LogFormat format_;
  const int sink_fd_;  // -1 when the sink has no descriptor (memory stream)
  const bool asynchronous_;
  const size_t queue_bytes_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // guarded by mutex_: work or stopping
  std::deque<std::string> queue_;    // guarded by mutex_
  size_t queued_bytes_ = 0;          // guarded by mutex_
  uint64_t dropped_ = 0;             // guarded by mutex_: all drops
  uint64_t dropped_unreported_ = 0;  // guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  std::chrono::steady_clock::time_point stop_deadline_;  // guarded by mutex_
  std::thread writer_;  // started in the constructor, joined in ~Logger
};

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_ROOMD_LOG_H_
