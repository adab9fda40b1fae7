// Replays a fuzz target's committed inputs: every file of the folders named
// by PARLEY_FUZZ_INPUT_DIRS ('|' between them: the seed corpus and the crash
// reproducers) is fed to the target's LLVMFuzzerTestOneInput. A target signals
// a fault by aborting or by a sanitizer report, so a regression ends this
// program; the handler below names the input that did it first.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// The input being replayed, for the fatal-signal handler.
char g_current[4096];

void NameCurrentInput(int signal_number) {
  const char prefix[] = "\nfuzz replay: fatal signal while running ";
  ssize_t ignored = write(STDERR_FILENO, prefix, sizeof(prefix) - 1);
  ignored = write(STDERR_FILENO, g_current, std::strlen(g_current));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

std::vector<fs::path> InputFiles(bool* any_folder) {
  std::vector<fs::path> files;
  std::stringstream dirs(PARLEY_FUZZ_INPUT_DIRS);
  std::string dir;
  *any_folder = false;
  while (std::getline(dirs, dir, '|')) {
    if (!fs::is_directory(dir)) continue;
    *any_folder = true;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  // PARLEY_FUZZ_ONLY=TEXT keeps the inputs whose path contains TEXT, to
  // look at one reproducer.
  if (const char* only = std::getenv("PARLEY_FUZZ_ONLY")) {
    files.erase(std::remove_if(files.begin(), files.end(),
                               [only](const fs::path& f) {
                                 return f.string().find(only) ==
                                        std::string::npos;
                               }),
                files.end());
  }
  return files;
}

TEST(FuzzReplayTest, EveryCommittedInputRunsWithoutFault) {
  bool any_folder = false;
  const std::vector<fs::path> files = InputFiles(&any_folder);
  ASSERT_TRUE(any_folder) << "no input folder among " << PARLEY_FUZZ_INPUT_DIRS;
  // A corpus that went missing would make this test pass without running.
  ASSERT_FALSE(files.empty()) << "no inputs in " << PARLEY_FUZZ_INPUT_DIRS;

  for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    signal(s, NameCurrentInput);
  }
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::string bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    std::strncpy(g_current, file.c_str(), sizeof(g_current) - 1);
    SCOPED_TRACE(file.string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(
                  reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              0);
  }
  for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(s, SIG_DFL);
}

}  // namespace
