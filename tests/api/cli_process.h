// CliProcess: one parley-cli participant for a test. Started with pipes on
// its standard input and output; a reader thread collects its output
// lines; the test sends command lines and waits for callback lines. Stopped
// by closing its input (it then closes its session and exits) or, after a
// grace period, by SIGKILL to its PID.
#ifndef PARLEY_TESTS_API_CLI_PROCESS_H_
#define PARLEY_TESTS_API_CLI_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace parley {
namespace testing {

class CliProcess {
 public:
  CliProcess() = default;
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // Runs $PARLEY_BINARY_DIR/tools/parley-cli with `args`; with a
  // `wrapper`, runs the wrapper's command line with parley-cli and its
  // arguments appended (e.g. a program that runs it in another network
  // namespace).
  bool Start(const std::vector<std::string>& args,
             const std::vector<std::string>& wrapper = {});
  bool Send(const std::string& line);
  // The text of `name="..."` in an output line, with its \" \\ and \n
  // unescaped; empty when the line has none.
  static std::string Field(const std::string& line, const std::string& name);
  // The `nth` (0-based) output line that starts with `prefix`, once it has
  // arrived.
  std::optional<std::string> WaitForLine(
      const std::string& prefix, size_t nth = 0,
      std::chrono::milliseconds timeout = std::chrono::seconds(15));
  size_t CountLines(const std::string& prefix) const;
  pid_t pid() const { return pid_; }
  std::vector<std::string> Lines() const;
  // Closes standard input and waits for the exit; returns the exit status,
  // or -1 if it had to be killed.
  int Finish(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  void ReadLoop(int fd);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace testing
}  // namespace parley

#endif  // PARLEY_TESTS_API_CLI_PROCESS_H_
