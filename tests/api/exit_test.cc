// Exiting the process right after Close, and right after the last awaited
// callback without Close, from a C host and from a Python ctypes host,
// many times: every run must exit normally. A library thread left inside
// host code, or a session torn down under one, ends such a process with
// "terminate called without an active exception" (SIGABRT), or worse.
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
#include "tests/fixtures/scripted_room_service.h"

extern char** environ;

namespace parley {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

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
  const char* mode;  // "close" or "exit"
  int runs;
};

TEST(Exit, RightAfterCloseOrTheLastCallbackNeverAborts) {
  const ExitCase kCases[] = {
      {"c", "close", 15},
      {"c", "exit", 15},
      {"python", "close", 8},
      {"python", "exit", 8},
  };
  testing::ScriptedRoomService service;
  testing::FakeGateway gateway;
  const std::string room_port = std::to_string(service.port());
  const std::string gateway_port = std::to_string(gateway.port());
  for (const ExitCase& row : kCases) {
    SCOPED_TRACE(std::string(row.host) + " " + row.mode);
    std::vector<std::string> args;
    if (std::string(row.host) == "python") {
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
