// A loopback port for tests that must refuse connections.
#ifndef PARLEY_TESTS_API_REFUSING_PORT_H_
#define PARLEY_TESTS_API_REFUSING_PORT_H_

#include <string>

namespace parley {
namespace testing {

// A loopback port that refuses connections while the object lives: bound,
// never listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string text() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing
}  // namespace parley

#endif  // PARLEY_TESTS_API_REFUSING_PORT_H_
