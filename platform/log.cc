/*
 * Filters log lines and delivers them to one destination. LogMessage checks the severity against
 * an atomic threshold, shortens the path to its last component and hands the line to the installed
 * sink, or to standard error when there is none. LogSafeText stands apart from that path: a caller
 * applies it to foreign text before building the message.
 */
#include "platform/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace parley {
namespace {

std::atomic<Severity> g_threshold{Severity::kWarning};
// Null means the default sink.
std::atomic<LogSink> g_sink{nullptr};

const char* BaseName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

char SeverityLetter(Severity severity) {
  switch (severity) {
    case Severity::kInfo:
      return 'I';
    case Severity::kWarning:
      return 'W';
    default:
      return 'E';
  }
}

}  // namespace

std::string LogSafeText(const std::string& text, size_t max_bytes) {
  std::string out;
  const size_t shown = text.size() < max_bytes ? text.size() : max_bytes;
  for (size_t i = 0; i < shown; ++i) {
    // Unsigned, so bytes from 0x80 up, as in UTF-8 text, pass unchanged instead of comparing as
    // negative and being escaped.
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f || byte == '\\') {
      // Holds a backslash, x, two hex digits and the terminating null: a newline becomes \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      out += escaped;
    } else {
      out += static_cast<char>(byte);
    }
  }
  if (shown < text.size()) {
    out += "... (" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}

void SetLogThreshold(Severity threshold) { g_threshold.store(threshold); }

Severity LogThreshold() { return g_threshold.load(); }

bool LogEnabled(Severity severity) {
  // A threshold of kNone (3) stops even kError (2); a message of severity kNone is never logged.
  return severity != Severity::kNone &&
         static_cast<int>(severity) >= static_cast<int>(g_threshold.load());
}

void SetLogSink(LogSink sink) { g_sink.store(sink); }

void LogMessage(Severity severity, const char* file, int line,
                const std::string& message) {
  if (!LogEnabled(severity)) return;
  const char* base = BaseName(file);
  // The sink is read once, so a concurrent SetLogSink never splits a line
  // between two sinks.
  LogSink sink = g_sink.load();
  if (sink != nullptr) {
    sink(static_cast<int>(severity), base, line, message.c_str());
    return;
  }
  // One fprintf call per line keeps lines of concurrent threads apart.
  std::fprintf(stderr, "%c %s:%d %s\n", SeverityLetter(severity), base, line,
               message.c_str());
}

}  // namespace parley
