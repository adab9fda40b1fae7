#include "server/roomd_log.h"

#include <chrono>
#include <ctime>

namespace parley {
namespace roomd {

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

Logger::Logger(LogLevel level, std::FILE* sink) : level_(level), sink_(sink) {}

void Logger::Write(LogLevel level, const std::string& text) {
  if (!Enabled(level)) return;
  static const char kLetters[] = "DIWE";
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch())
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
  std::fwrite(line.data(), 1, line.size(), sink_);
  std::fflush(sink_);
}

}  // namespace roomd
}  // namespace parley
