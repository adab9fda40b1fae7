/*
 * Turns log events into single text or JSON lines and gets them to a sink, either at once on the
 * calling thread or through a bounded queue and a writer thread. A LogLine gathers text and
 * fields, and its destructor hands them to Logger::Write, which formats them with FormatLogLine
 * and passes the result to Emit. In the asynchronous case Emit and WriterLoop share the queue and
 * its counters under one mutex, which the writer releases while it writes. Shutdown sets a stop
 * flag and a deadline under that mutex before it wakes and joins the writer.
 */
#include "server/roomd_log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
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

// The match is exact, case included, so "Info" is refused; on false *level keeps the value it had.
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

// With max 64, a text of 70 bytes becomes its first 64 bytes and "...[70 bytes]". The cut counts
// bytes, so it can split a UTF-8 character; AppendJsonString then escapes the bytes left over.
std::string Clip(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  return text.substr(0, max) + "...[" + std::to_string(text.size()) + " bytes]";
}

bool ParseLogFormat(const std::string& text, LogFormat* format) {
  if (text == "text") {
    *format = LogFormat::kText;
  } else if (text == "json") {
    *format = LogFormat::kJson;
  } else {
    return false;
  }
  return true;
}

namespace {

// "2026-12-21T16:51:35.123Z"
std::string TimeStamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const long millis =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                            time.time_since_epoch())
                            .count() %
                        1000);
  std::tm utc;
  // gmtime_r fills the caller's struct, not a shared static one: the writer thread also makes time
  // stamps, through DroppedLine, while another thread may be formatting a line.
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &utc);
  char text[40];
  // Padding to three digits keeps the fraction right: 45 ms must read ".045", not ".45".
  std::snprintf(text, sizeof(text), "%s.%03ldZ", stamp, millis);
  return text;
}

// The parameter is unsigned so that a byte of 0x80 or more isn't sign-extended into more than two
// digits. The buffer holds the backslash, the x, two digits and the terminator: 0x0a gives \x0a.
void AppendHexEscape(unsigned char byte, std::string* out) {
  char escaped[5];
  std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
  *out += escaped;
}

// Length of the well-formed UTF-8 sequence at `text[at]`, or 0.
size_t Utf8SequenceLength(const std::string& text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  // 0xc0 and 0xc1 could only begin overlong forms, and leads above 0xf4 only code points past
  // U+10FFFF, so neither range is accepted.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac starts with 2, becomes 0x82, then 0x20ac, and
    // the length returned is 3.
    code = (code << 6) | (next & 0x3f);
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
      (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) {
    return 0;
  }
  return length;
}

// A JSON string: control characters as \u00NN, bytes that are not UTF-8 as
// the text \xNN (as the text form writes control bytes), so every line is
// valid JSON in UTF-8 whatever a client put in its ids.
void AppendJsonString(const std::string& text, std::string* out) {
  *out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      *out += '\\';
      *out += static_cast<char>(byte);
      ++i;
    } else if (byte == '\n') {
      *out += "\\n";
      ++i;
    } else if (byte == '\t') {
      *out += "\\t";
      ++i;
    } else if (byte == '\r') {
      *out += "\\r";
      ++i;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
      *out += escaped;
      ++i;
    } else if (const size_t length = Utf8SequenceLength(text, i)) {
      out->append(text, i, length);
      i += length;
    } else {
      *out += '\\';  // the JSON escape of the backslash of \xNN
      // Only this one byte is escaped and the scan resumes at the next, so a broken sequence loses
      // nothing after it: e2 82 followed by "A" comes out as two escapes and a plain A.
      AppendHexEscape(byte, out);
      ++i;
    }
  }
  *out += '"';
}

}  // namespace

std::string FormatLogLine(LogFormat format, LogLevel level,
                          std::chrono::system_clock::time_point time,
                          const LogFields& fields, const std::string& text) {
  std::string line;
  line.reserve(text.size() + 64);
  if (format == LogFormat::kJson) {
    // Indexed by the numeric value of LogLevel, as is kLetters below, so both must follow the
    // order of the enum. kLetters has no letter for kNone; Logger::Write never gets here with that
    // level, because Enabled refuses it.
    static const char* const kLevels[] = {"debug", "info", "warning", "error",
                                          "none"};
    line += "{\"time\":\"" + TimeStamp(time) + "\",\"level\":\"" +
            kLevels[static_cast<int>(level)] + '"';
    if (fields.event != nullptr) {
      line += ",\"event\":";
      AppendJsonString(fields.event, &line);
    }
    if (fields.room) {
      line += ",\"room\":";
      AppendJsonString(*fields.room, &line);
    }
    if (fields.uid) {
      line += ",\"uid\":";
      AppendJsonString(*fields.uid, &line);
    }
    if (fields.code) line += ",\"code\":" + std::to_string(*fields.code);
    if (fields.connection) {
      line += ",\"connection\":" + std::to_string(*fields.connection);
    }
    line += ",\"message\":";
    AppendJsonString(text, &line);
    line += "}\n";
    return line;
  }
  static const char kLetters[] = "DIWE";
  line += TimeStamp(time) + ' ' + kLetters[static_cast<int>(level)] + ' ';
  // Lines carry ids that clients chose: control bytes are written as \xNN,
  // so that no client can end a line early or forge one.
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      AppendHexEscape(byte, &line);
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

// A filtered level leaves logger_ null, which makes operator<< skip its formatting and the
// destructor write nothing. The logger itself is dereferenced here and must not be null.
LogLine::LogLine(Logger* logger, LogLevel level)
    : logger_(logger->Enabled(level) ? logger : nullptr), level_(level) {}

LogLine::LogLine(LogLine&& other) noexcept
    : logger_(other.logger_),
      level_(other.level_),
      stream_(std::move(other.stream_)),
      fields_(std::move(other.fields_)) {
  // Without this, both objects would write the line when they are destroyed.
  other.logger_ = nullptr;
}

LogLine::~LogLine() {
  if (logger_ != nullptr) logger_->Write(level_, fields_, stream_.str());
}

// Lets Room and Uid skip copying their strings when the text form would not show them.
bool LogLine::KeepsFields() const {
  return logger_ != nullptr && logger_->format() == LogFormat::kJson;
}

LogLine& LogLine::Room(const std::string& room_id) {
  if (KeepsFields()) fields_.room = room_id;
  return *this;
}

LogLine& LogLine::Uid(const std::string& uid) {
  if (KeepsFields()) fields_.uid = uid;
  return *this;
}

Logger::Logger(LogLevel level, std::FILE* sink, LogFormat format,
               bool asynchronous, size_t queue_bytes)
    : level_(level),
      sink_(sink),
      format_(format),
      sink_fd_(sink != nullptr ? fileno(sink) : -1),
      asynchronous_(asynchronous),
      queue_bytes_(queue_bytes) {
  // Started in the body, after all members are initialized, since WriterLoop uses the mutex, the
  // queue and the counters at once.
  if (asynchronous_) writer_ = std::thread([this] { WriterLoop(); });
}

Logger::~Logger() {
  // A synchronous logger has no thread and has nothing queued.
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that the writer can't miss it between testing its wait condition and
    // going to sleep.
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

void Logger::Write(LogLevel level, const LogFields& fields,
                   const std::string& text) {
  if (!Enabled(level)) return;
  Emit(FormatLogLine(format_, level, std::chrono::system_clock::now(), fields,
                     text));
}

std::string Logger::DroppedLine(uint64_t count) const {
  LogFields fields;
  fields.event = "log_lines_dropped";
  return FormatLogLine(format_, LogLevel::kWarning,
                       std::chrono::system_clock::now(), fields,
                       std::to_string(count) +
                           " log lines dropped (standard error is not read "
                           "fast enough)");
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
      report = DroppedLine(dropped_unreported_);
    }
    // The report and the line go in together or not at all. With a limit of 1000, 800 bytes
    // queued, a report of 150 and a line of 100, the sum is 1050: the line is dropped, and the
    // next report counts it too.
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
    // Stopping alone doesn't end the loop: lines still queued are written first, and only the next
    // pass finds the queue empty and returns.
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    std::string batch;
    if (queue_.empty()) {
      // Stopping with everything written: say what was lost, if anything.
      if (dropped_unreported_ > 0) {
        batch = DroppedLine(dropped_unreported_);
        dropped_unreported_ = 0;
        // WriteToSink takes mutex_ itself when the sink isn't ready, so calling it with the lock
        // held would deadlock.
        lock.unlock();
        WriteToSink(batch);
      }
      return;
    }
    batch.reserve(queued_bytes_);
    for (const std::string& line : queue_) batch += line;
    // The queue is emptied before the write, so Emit can fill it again meanwhile. The batch being
    // written no longer counts against queue_bytes_.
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
    // True tells WriterLoop to go on, not that the bytes arrived; false is kept for a stop that
    // ran out of time.
    if (ready < 0 && errno != EINTR) return true;  // nowhere to write to
    if (ready <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Looked at only when poll reports no readiness, so a sink that keeps taking data is not cut
      // off at the deadline.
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
    // write may take fewer bytes than offered; the next turn polls again and continues from there.
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace roomd
}  // namespace parley
