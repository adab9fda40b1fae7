// One log for the host: a host with a log callback enters a room whose
// audio source the media engine cannot make. GStreamer's own complaint
// must reach the callback, and the library must write nothing on the
// host's standard output or standard error, from Start to the unload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/fixtures/janus_process.h"
#include "tests/fixtures/roomd_process.h"

extern char** environ;

namespace parley {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HostLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    roomd_ = new testing::RoomdProcess;
    ASSERT_TRUE(roomd_->Start()) << roomd_->error();
    janus_ = new testing::JanusProcess;
    ASSERT_TRUE(janus_->Start()) << janus_->error();
  }
  static void TearDownTestSuite() {
    delete janus_;
    janus_ = nullptr;
    delete roomd_;
    roomd_ = nullptr;
  }

  // Runs the host with its standard output and error in files; returns
  // its exit status (-1 when it had to be killed).
  int RunHost(const std::string& level, const std::string& source,
              const std::string& mark, const std::string& expect) {
    char dir_template[] = "/tmp/parley-host-log-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return -1;
    dir_ = dir;
    const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    const std::string log = dir_ + "/log";
    const std::string room_port = std::to_string(roomd_->port());
    const std::string gateway_port = std::to_string(janus_->port());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {
        PARLEY_LOG_HOST, room_port.c_str(), gateway_port.c_str(),
        log.c_str(),     level.c_str(),     source.c_str(),
        mark.c_str(),    expect.c_str(),    nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, PARLEY_LOG_HOST, &actions, nullptr,
                                    const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = -1;
    pid_t done = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    stdout_ = ReadFile(out);
    stderr_ = ReadFile(err);
    log_ = ReadFile(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void TearDown() override {
    if (!dir_.empty()) {
      for (const char* name : {"/stdout", "/stderr", "/log"}) {
        std::remove((dir_ + name).c_str());
      }
      rmdir(dir_.c_str());
    }
  }

  static testing::RoomdProcess* roomd_;
  static testing::JanusProcess* janus_;
  std::string dir_, stdout_, stderr_, log_;
};

testing::RoomdProcess* HostLogTest::roomd_ = nullptr;
testing::JanusProcess* HostLogTest::janus_ = nullptr;

// At the default level GStreamer's error about the unknown element comes
// through the callback; at info its warnings do too (a file source that
// cannot open its file). Neither level lets a byte reach the host's
// streams, though GStreamer writes both to standard error on its own.
TEST_F(HostLogTest, EngineMessagesReachTheCallbackAndNothingElse) {
  struct Case {
    const char* level;
    const char* source;
    const char* mark;  // in GStreamer's own line
  };
  const Case cases[] = {
      {"warning", "nosuchelement-parley",
       "no element \"nosuchelement-parley\""},
      {"info", "filesrc location=/nonexistent/parley-log.wav",
       "/nonexistent/parley-log.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    TearDown();
    EXPECT_EQ(0, RunHost(c.level, c.source, c.mark, "gst")) << log_;
    EXPECT_EQ(stdout_, "");
    EXPECT_EQ(stderr_, "");
    EXPECT_NE(log_.find("GStreamer "), std::string::npos) << log_;
  }
}

}  // namespace
}  // namespace parley
