// Log facility: severity, source position, a threshold and one sink.
// Any thread may log; the sink is called on the logging thread.
#ifndef PARLEY_PLATFORM_LOG_H_
#define PARLEY_PLATFORM_LOG_H_

#include <cstddef>
#include <sstream>
#include <string>

namespace parley {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kNone = 3 };

// Receives one log line: severity 0 info, 1 warning, 2 error; `message` is
// the text alone. Same shape as the C API's LogCallback.
using LogSink = void (*)(int severity, const char* file, int line,
                         const char* message);

// Lines below the threshold are dropped before they are formatted.
// Default: kWarning.
void SetLogThreshold(Severity threshold);
Severity LogThreshold();
bool LogEnabled(Severity severity);

// Null restores the default sink: standard error, one line each, as
// "W file.cc:42 text".
void SetLogSink(LogSink sink);

void LogMessage(Severity severity, const char* file, int line,
                const std::string& message);

// A text from outside (a peer's reason or error text) made fit for a log
// line: control bytes and backslashes as \xNN, at most `max_bytes` bytes of
// it, and when it was longer its size after "...". A log line of it can
// neither end early nor carry a terminal escape.
std::string LogSafeText(const std::string& text, size_t max_bytes = 64);

// Collects one line with operator<< and hands it to LogMessage when it goes
// out of scope.
class LogLine {
 public:
  LogLine(Severity severity, const char* file, int line)
      : severity_(severity), file_(file), line_(line) {}
  // Not noexcept: a host may end the logging thread inside its log
  // callback (a Python host that is finalising does, with a forced
  // unwind), and an unwind through a noexcept destructor aborts the
  // process.
  ~LogLine() noexcept(false) {
    LogMessage(severity_, file_, line_, stream_.str());
  }
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  std::ostream& stream() { return stream_; }

 private:
  Severity severity_;
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

}  // namespace parley

// PARLEY_LOG(kWarning) << "text " << value;
// The stream expression is not evaluated when the severity is filtered out.
#define PARLEY_LOG(sev)                                   \
  !::parley::LogEnabled(::parley::Severity::sev)          \
      ? (void)0                                           \
      : ::parley::LogVoidify() &                          \
            ::parley::LogLine(::parley::Severity::sev, __FILE__, __LINE__) \
                .stream()

namespace parley {
struct LogVoidify {
  void operator&(std::ostream&) {}
};
}  // namespace parley

#endif  // PARLEY_PLATFORM_LOG_H_
