#include "server/roomd_log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

namespace parley {
namespace roomd {
namespace {

// A pipe takes a write of at most this many bytes whole once poll says it
// is writable, so the writer thread never sits inside write() for long.
constexpr size_t kSinkChunk = 4096;
// How often a writer waiting for its sink looks whether it is to stop.
constexpr int kSinkPollMs = 100;
// How long a stopping logger waits for a sink that takes nothing.
constexpr auto kStopGrace = std::chrono::seconds(2);

}  // namespace

bool ParseLogLevel(const std::string& text, LogLevel* level) {
  static const struct {
    const char* name;
    LogLevel level;
  } kLevels[] = {{"debug", LogLevel::kDebug},
                 {"info", LogLevel::kInfo},
                 {"warning", LogLevel::kWarning},
                 {"error", LogLevel::kError},
                 {"none", LogLevel::kNone}};
  for (const auto& entry : kLevels) {
    if (text == entry.name) {
      *level = entry.level;
      return true;
    }
  }
  return false;
}

std::string Clip(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  return text.substr(0, max) + "...[" + std::to_string(text.size()) + " bytes]";
}

std::string FormatLogLine(LogLevel level,
                          std::chrono::system_clock::time_point time,
                          const std::string& text) {
  static const char kLetters[] = "DIWE";
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const long millis =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                            time.time_since_epoch())
                            .count() %
                        1000);
  std::tm utc;
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &utc);
  char prefix[48];
  std::snprintf(prefix, sizeof(prefix), "%s.%03ldZ %c ", stamp, millis,
                kLetters[static_cast<int>(level)]);
  std::string line = prefix;
  line.reserve(line.size() + text.size() + 1);
  // Lines carry ids that clients chose: control bytes are written as \xNN,
  // so that no client can end a line early or forge one.
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

LogLine::LogLine(Logger* logger, LogLevel level)
    : logger_(logger->Enabled(level) ? logger : nullptr), level_(level) {}

LogLine::LogLine(LogLine&& other) noexcept
    : logger_(other.logger_),
      level_(other.level_),
      stream_(std::move(other.stream_)) {
  other.logger_ = nullptr;
}

LogLine::~LogLine() {
  if (logger_ != nullptr) logger_->Write(level_, stream_.str());
}

Logger::Logger(LogLevel level, std::FILE* sink, bool asynchronous,
               size_t queue_bytes)
    : level_(level),
      sink_(sink),
      sink_fd_(sink != nullptr ? fileno(sink) : -1),
      asynchronous_(asynchronous),
      queue_bytes_(queue_bytes) {
  if (asynchronous_) writer_ = std::thread([this] { WriterLoop(); });
}

Logger::~Logger() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stop_deadline_ = std::chrono::steady_clock::now() + kStopGrace;
  }
  wake_.notify_one();
  writer_.join();
}

uint64_t Logger::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void Logger::Write(LogLevel level, const std::string& text) {
  if (!Enabled(level)) return;
  Emit(FormatLogLine(level, std::chrono::system_clock::now(), text));
}

void Logger::Emit(const std::string& line) {
  if (!asynchronous_) {
    std::fwrite(line.data(), 1, line.size(), sink_);
    std::fflush(sink_);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string report;
    if (dropped_unreported_ > 0) {
      report =
          FormatLogLine(LogLevel::kWarning, std::chrono::system_clock::now(),
                        std::to_string(dropped_unreported_) +
                            " log lines dropped (standard error is not "
                            "read fast enough)");
    }
    if (queued_bytes_ + report.size() + line.size() > queue_bytes_) {
      ++dropped_;
      ++dropped_unreported_;
      return;
    }
    if (!report.empty()) {
      queued_bytes_ += report.size();
      queue_.push_back(std::move(report));
      dropped_unreported_ = 0;
    }
    queued_bytes_ += line.size();
    queue_.push_back(line);
  }
  wake_.notify_one();
}

void Logger::WriterLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    std::string batch;
    if (queue_.empty()) {
      // Stopping with everything written: say what was lost, if anything.
      if (dropped_unreported_ > 0) {
        batch =
            FormatLogLine(LogLevel::kWarning, std::chrono::system_clock::now(),
                          std::to_string(dropped_unreported_) +
                              " log lines dropped (standard error is "
                              "not read fast enough)");
        dropped_unreported_ = 0;
        lock.unlock();
        WriteToSink(batch);
      }
      return;
    }
    batch.reserve(queued_bytes_);
    for (const std::string& line : queue_) batch += line;
    queue_.clear();
    queued_bytes_ = 0;
    lock.unlock();
    const bool written = WriteToSink(batch);
    lock.lock();
    if (!written) return;  // stopping, and the sink takes nothing
  }
}

bool Logger::WriteToSink(const std::string& data) {
  if (sink_fd_ < 0) {
    std::fwrite(data.data(), 1, data.size(), sink_);
    std::fflush(sink_);
    return true;
  }
  size_t done = 0;
  while (done < data.size()) {
    pollfd p{sink_fd_, POLLOUT, 0};
    const int ready = poll(&p, 1, kSinkPollMs);
    if (ready < 0 && errno != EINTR) return true;  // nowhere to write to
    if (ready <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ && std::chrono::steady_clock::now() >= stop_deadline_) {
        return false;
      }
      continue;
    }
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return true;
    const size_t size = std::min(kSinkChunk, data.size() - done);
    const ssize_t n = write(sink_fd_, data.data() + done, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;  // a closed or broken sink: the lines are lost
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace roomd
}  // namespace parley
