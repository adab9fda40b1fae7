// Unloading the library while a session runs: a host process returns from
// main without Close. The library's unload must end the session properly
// (the gateway link gets its WebSocket close, not just the kernel's reset)
// and the process must exit normally.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/scripted_room_service.h"

extern char** environ;

namespace parley {
namespace {

TEST(Unload, EndsTheRunningSessionAndExitsNormally) {
  testing::ScriptedRoomService service;
  testing::FakeGateway gateway;
  const std::string room_port = std::to_string(service.port());
  const std::string gateway_port = std::to_string(gateway.port());

  int in[2];
  ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  const char* argv[] = {PARLEY_UNLOAD_HOST, room_port.c_str(),
                        gateway_port.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawn(&pid, PARLEY_UNLOAD_HOST, &actions, nullptr,
                           const_cast<char* const*>(argv), environ));
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);

  EXPECT_TRUE(service.WaitForConnections(1));
  EXPECT_TRUE(gateway.WaitForConnections(1));
  close(in[1]);  // the host returns from main now

  int status = -1;
  pid_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the host did not exit";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(service.WaitForClientClose(0));
  EXPECT_TRUE(gateway.WaitForClosed());
  EXPECT_EQ(1001, gateway.close_code());
}

}  // namespace
}  // namespace parley
