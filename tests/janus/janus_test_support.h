// Helpers shared by the gateway suites: a capture of the library's log
// lines and a loopback port that nothing listens on.
#ifndef PARLEY_TESTS_JANUS_JANUS_TEST_SUPPORT_H_
#define PARLEY_TESTS_JANUS_JANUS_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace parley {
namespace testing {

// Routes the library's log to memory while it lives, at the given
// threshold; restores the default sink and threshold afterwards. The sink
// is a plain function, so the lines live in one process-wide list that each
// capture clears when it starts.
class LogCapture {
 public:
  explicit LogCapture(Severity threshold = Severity::kInfo)
      : previous_(LogThreshold()) {
    Clear();
    SetLogThreshold(threshold);
    SetLogSink(&LogCapture::Sink);
  }
  ~LogCapture() {
    SetLogSink(nullptr);
    SetLogThreshold(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line as "<severity> <text>", severity 0 info, 1 warning, 2 error.
  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Store();
  }
  static bool Has(const std::string& line) {
    std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static size_t Count(const std::string& line) {
    std::vector<std::string> lines = Lines();
    return std::count(lines.begin(), lines.end(), line);
  }
  static bool AnyContains(const std::string& part) {
    for (const std::string& line : Lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Store().clear();
  }

 private:
  static void Sink(int severity, const char*, int, const char* message) {
    std::lock_guard<std::mutex> lock(Mutex());
    Store().push_back(std::to_string(severity) + " " + message);
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Store() {
    static std::vector<std::string> lines;
    return lines;
  }
  Severity previous_;
};

// A loopback port that nothing listens on: bound, then released.
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testing
}  // namespace parley

#endif  // PARLEY_TESTS_JANUS_JANUS_TEST_SUPPORT_H_
