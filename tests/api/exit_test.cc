// Exiting the process right after Close, and right after the last awaited
// callback (a C host without Close, its exit handler ending the session; a
// Python host with Close in Python's exit hooks, which run before its
// interpreter is finalised), many times: every run must exit normally. A
// library thread left inside host code, or a session torn down under one, ends
// such a process with "terminate called without an active exception" (SIGABRT),
// or worse. A Python host whose exit guard is released (as the interpreter
// releases it while clearing its modules) gets no callback after that: a
// library thread that first calls into Python once the interpreter is gone
// crashes the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/roomd_process.h"

extern char** environ;

namespace parley {
namespace {

constexpr char kPython[] = "/usr/bin/python3";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The exit status of one run as text: "exit N", "signal N" or "hung".
std::string RunHost(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return "not started";
  }
  int status = -1;
  pid_t done = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return "hung";
  }
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

struct ExitCase {
  const char* host;  // "c" or "python"
  const char* mode;  // "close", "exit", "atexit" and "guard" (Python only)
  bool gateway_up;   // false: the gateway link fails (more log lines)
  int runs;
};

TEST(Exit, RightAfterCloseOrTheLastCallbackNeverAborts) {
  const ExitCase kCases[] = {
      {"c", "close", true, 8},        {"c", "exit", true, 8},
      {"c", "exit", false, 8},        {"python", "close", true, 6},
      {"python", "atexit", false, 6}, {"python", "exit", true, 6},
      {"python", "exit", false, 20},  {"python", "guard", true, 2},
  };
  // The real room service: it answers the heartbeats, so the room link's
  // receive thread is at work too.
  testing::RoomdProcess service;
  ASSERT_TRUE(service.Start()) << service.error();
  testing::FakeGateway gateway;
  const std::string room_port = std::to_string(service.port());
  // Port 1 on loopback: nothing listens, the gateway link fails.
  const std::string gateway_up_port = std::to_string(gateway.port());
  for (const ExitCase& row : kCases) {
    SCOPED_TRACE(std::string(row.host) + " " + row.mode +
                 (row.gateway_up ? "" : ", gateway down"));
    const std::string gateway_port = row.gateway_up ? gateway_up_port : "1";
    std::vector<std::string> args;
    if (std::string(row.host) == "python") {
      if (kSanitized) {
        // An uninstrumented interpreter cannot load a sanitized library.
        std::printf("sanitizer build: the ctypes host is not run\n");
        continue;
      }
      if (access(kPython, X_OK) != 0) {
        std::printf("%s missing: the ctypes host is not run\n", kPython);
        continue;
      }
      args = {kPython, PARLEY_CTYPES_HOST, PARLEY_LIBRARY};
    } else {
      args = {PARLEY_EXIT_HOST};
    }
    args.insert(args.end(), {room_port, gateway_port, row.mode});
    std::vector<std::string> bad;
    for (int run = 0; run < row.runs; ++run) {
      const std::string outcome = RunHost(args);
      if (outcome != "exit 0") bad.push_back(outcome);
    }
    EXPECT_TRUE(bad.empty()) << bad.size() << " of " << row.runs
                             << " runs ended badly, the first: " << bad[0];
  }
}

}  // namespace
}  // namespace parley
