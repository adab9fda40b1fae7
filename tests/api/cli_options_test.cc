// The programs' own options: --version from the build's one version, the
// defaults and notes of parley-cli --help, the PARLEY_* environment that
// parley-cli shares with examples/enter_room.c (and that its options
// override), and the reason it gives for a command it can tell will be
// dropped or refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/build_settings.h"
#include "tests/api/refusing_port.h"
#include "tests/fixtures/roomd_process.h"

extern char** environ;

namespace parley {
namespace {

// The status stays -1 when the program could not be started, was ended by a signal or ran out of
// time, so a test that expects 0 fails in each of these cases.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string BinaryDir() {
  const char* dir = std::getenv("PARLEY_BINARY_DIR");
  return dir != nullptr ? dir : ".";
}

// Runs `program` with `args` in this process's environment without the
// variables parley-cli reads, plus `env`; standard output and error
// captured. (The rest stays, such as the sanitizer options of a sanitizer
// build.)
Outcome RunProgram(const std::string& program,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  Outcome run;
  // A writable array, because mkdtemp replaces the Xs in place. Each run gets its own directory,
  // so runs in parallel do not share output files.
  char dir_template[] = "/tmp/parley-cli-options-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return run;
  const std::string out = std::string(dir) + "/out";
  const std::string err = std::string(dir) + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is at its end from the first read, so the program cannot wait for typed
  // commands. Output goes to files rather than pipes: nobody reads while the loop below polls, and
  // a full pipe would block the child.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The vector holds bare pointers into `program` and `args`, which outlive the spawn. The casts
  // are there because posix_spawn takes non-const pointers.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Each name ends in '=' so that the prefix comparison matches the whole name: "PARLEY_GATEWAY=x"
  // is dropped, while a variable called PARLEY_GATEWAY_X would stay.
  static const char* const kRead[] = {
      "PARLEY_ROOM_SERVICE=", "PARLEY_GATEWAY=", "PARLEY_AUDIO_SOURCE=",
      "PARLEY_AUDIO_SINK=", "PARLEY_ICE_ADDRESSES="};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    bool read = false;
    for (const char* name : kRead) {
      read = read || std::strncmp(*e, name, std::strlen(name)) == 0;
    }
    if (!read) envp.push_back(*e);
  }
  // Added after the filter, so for the names above the caller's entry is the only one the child
  // sees.
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself. If it is not 0 there is no child to wait for, and
  // the result keeps status -1.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                  argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    int status = 0;
    pid_t done = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // With WNOHANG waitpid returns 0 as long as the child runs, so this polls every 10 ms for at
    // most 30 seconds and a hanging program cannot hang the test.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still 0 means the deadline passed. The second waitpid blocks until the killed child is
    // reaped, so no zombie is left and nothing writes to the files any more.
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
      run.status = WEXITSTATUS(status);
    }
  }
  // Read only once the child is gone, when the files are complete. Both must be removed before
  // rmdir, which takes only an empty directory.
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  rmdir(dir);
  return run;
}

std::string Cli() { return BinaryDir() + "/tools/parley-cli"; }

TEST(ProgramOptions, VersionComesFromTheBuild) {
  const std::string roomd = testing::RoomdProcess::BinaryPath();
  for (const auto& program : {std::make_pair(Cli(), "parley-cli"),
                              std::make_pair(roomd, "parley-roomd")}) {
    SCOPED_TRACE(program.second);
    const Outcome run = RunProgram(program.first, {"--version"}, {});
    EXPECT_EQ(run.status, 0);
    // The whole output is compared, so an extra line or a missing newline fails too.
    EXPECT_EQ(run.out, std::string(program.second) + " " PARLEY_VERSION "\n");
    EXPECT_EQ(run.err, "");
  }
  // Ties the string compared above to a second macro, so that changing one of them alone fails
  // here.
  EXPECT_STREQ(PARLEY_VERSION, PARLEY_PROJECT_VERSION);
}

TEST(ProgramOptions, CliHelpGivesDefaultsAndTheNotesAHostNeeds) {
  const Outcome run = RunProgram(Cli(), {"--help"}, {});
  EXPECT_EQ(run.status, 0);
  // Adjacent literals join at compile time, so the first two entries are the default addresses as
  // HOST:PORT.
  for (const char* text :
       {PARLEY_DEFAULT_ROOM_SERVICE_HOST ":" PARLEY_DEFAULT_ROOM_SERVICE_PORT,
        PARLEY_DEFAULT_GATEWAY_HOST ":" PARLEY_DEFAULT_GATEWAY_PORT,
        "scripts/netns-run", "not loopback", "silent until a meeting starts",
        "RequestRefusedCallback request=CODE", "PARLEY_ROOM_SERVICE", "PARLEY_ICE_ADDRESSES",
        "--version"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

// The room service address from the environment, overridden by the
// option; and what parley-cli says about a command that cannot succeed.
TEST(ProgramOptions, CliEnvironmentAndRefusalNotes) {
  // One address that answers and one that refuses. Both objects have to live until the last case
  // has run.
  testing::RoomdProcess roomd;
  ASSERT_TRUE(roomd.Start()) << roomd.error();
  testing::RefusingPort refusing;
  const std::string live = "127.0.0.1:" + std::to_string(roomd.port());
  const std::string dead = "127.0.0.1:" + refusing.text();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    const char* out;  // in standard output
    const char* err;  // in standard error; "" for nothing at all
  };
  // In the second case the environment names the live service and the option the dead one, so
  // status -1 shows that the option won; status 0 would mean the environment did.
  const Case cases[] = {
      {"environment",
       {"PARLEY_ROOM_SERVICE=" + live},
       {},
       "ConnCallback status=0",
       ""},
      {"option over environment",
       {"PARLEY_ROOM_SERVICE=" + live},
       {"--room-service", dead, "create alice t 1"},
       "ConnCallback status=-1",
       "create: not connected to the room service"},
      {"not in a room",
       {"PARLEY_ROOM_SERVICE=" + live},
       {"speak"},
       "ConnCallback status=0",
       "speak: not in a room"},
      {"bad environment",
       {"PARLEY_ROOM_SERVICE=nocolon"},
       {},
       "",
       "PARLEY_ROOM_SERVICE needs HOST:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    // Given to every case, so that none of them tries the default gateway.
    env.push_back("PARLEY_GATEWAY=" + dead);
    // Logging is off because a case with an empty `err` requires standard error to be empty.
    std::vector<std::string> args = {"--log-level", "none"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = RunProgram(Cli(), args, env);
    // An empty `out` is found in any text, so the "bad environment" case checks nothing here.
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    // Searching for "" would always succeed, so silence needs its own check.
    if (*c.err == '\0') {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace parley
