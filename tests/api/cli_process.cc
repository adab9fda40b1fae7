/*
 * Spawns a child process with pipes on its standard input and output and shares what it prints
 * between two threads. Start launches the reader thread, which cuts the output into lines and
 * appends them to lines_ under mutex_; the waiting and counting methods scan that list from the
 * caller's thread. Send needs a successful Start, since it fails while stdin_fd_ is -1. Finish
 * closes the input, reaps the child and only then joins the reader.
 */
#include "tests/api/cli_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace parley {
namespace testing {

CliProcess::~CliProcess() { Finish(std::chrono::seconds(5)); }

bool CliProcess::Start(const std::vector<std::string>& args,
                       const std::vector<std::string>& wrapper) {
  const char* dir = std::getenv("PARLEY_BINARY_DIR");
  std::string path = std::string(dir ? dir : ".") + "/tools/parley-cli";
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of the child, while the dup2 copies on 0 and 1
  // survive. If the child inherited in[1], it would hold its own input open and never see end of
  // file.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& w : wrapper)
    argv.push_back(const_cast<char*>(w.c_str()));
  // posix_spawn does not search PATH, so wrapper[0] must be a usable path. Wrapper {"/w", "-x"}
  // with args {"a"} runs /w with argv "/w", "-x", path, "a".
  const std::string program = wrapper.empty() ? path : wrapper[0];
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(),
                       environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While the parent held this write end, the reader could never get end of file and the join in
  // Finish would hang.
  close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    close(in[1]);
    close(out[0]);
    return false;
  }
  stdin_fd_ = in[1];
  reader_ = std::thread(&CliProcess::ReadLoop, this, out[0]);
  return true;
}

void CliProcess::ReadLoop(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t nl;
    // A read may stop mid-line: "ab\ncd" stores "ab" and keeps "cd" for the next read. Text
    // without a final newline is dropped at end of file.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      changed_.notify_all();
    }
  }
  close(fd);
}

std::string CliProcess::Field(const std::string& line,
                              const std::string& name) {
  const std::string key = name + "=\"";
  size_t at = line.find(key);
  if (at == std::string::npos) return std::string();
  at += key.size();
  std::string out;
  for (size_t i = at; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      if (line[i] == 'n') {
        out += '\n';
        continue;
      }
    }
    out += line[i];
  }
  return out;
}

bool CliProcess::Send(const std::string& line) {
  if (stdin_fd_ < 0) return false;
  std::string text = line + "\n";
  return write(stdin_fd_, text.data(), text.size()) ==
         static_cast<ssize_t>(text.size());
}

std::optional<std::string> CliProcess::WaitForLine(
    const std::string& prefix, size_t nth, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const std::string& line : lines_) {
      // seen advances only on a prefix match, so nth 1 picks the second match. Each wake rescans
      // from the first line.
      if (line.compare(0, prefix.size(), prefix) == 0 && seen++ == nth) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t CliProcess::CountLines(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const std::string& line : lines_) {
    n += line.compare(0, prefix.size(), prefix) == 0;
  }
  return n;
}

std::vector<std::string> CliProcess::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int CliProcess::Finish(std::chrono::milliseconds timeout) {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  int result = -1;
  if (pid_ > 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    } else if (done == pid_ && WIFEXITED(status)) {
      result = WEXITSTATUS(status);
    }
    // Makes a repeated call, such as the destructor's, skip the wait and return -1.
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return result;
}

}  // namespace testing
}  // namespace parley
