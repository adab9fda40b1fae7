// The room service's own logger: one line per event on standard error, with
// a UTC time stamp and a severity letter. Lines are made on the service's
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

// One whole log line, final line feed included: time stamp, severity letter
// and `text` with its control bytes written as \xNN, so that no client can
// end a line early or forge one. The one place that gives a line its form.
std::string FormatLogLine(LogLevel level,
                          std::chrono::system_clock::time_point time,
                          const std::string& text);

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
  // Bytes of formatted lines the asynchronous queue holds at most.
  static constexpr size_t kDefaultQueueBytes = 1 << 20;

  // `sink` defaults to standard error; tests pass a temporary file. A
  // synchronous logger writes each line before Write returns; an
  // asynchronous one hands it to its writer thread.
  explicit Logger(LogLevel level, std::FILE* sink = stderr,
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
  void Write(LogLevel level, const std::string& text);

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

  const LogLevel level_;
  std::FILE* const sink_;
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
