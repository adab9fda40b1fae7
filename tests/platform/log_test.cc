/*
 * Checks the log macro from both ends: what a custom sink receives, and what goes to standard
 * error when there is none. The fixture installs a sink that copies lines into a global vector; a
 * test logs on its own thread, then reads the vector. Sink and threshold outlive a test, so the
 * fixture puts both back afterwards.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace parley {
namespace {

struct Captured {
  int severity;
  std::string file;
  int line;
  std::string message;
};

std::mutex g_mutex;
std::vector<Captured> g_lines;

void CaptureSink(int severity, const char* file, int line,
                 const char* message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back({severity, file, line, message});
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    SetLogSink(&CaptureSink);
  }
  void TearDown() override {
    SetLogSink(nullptr);
    // The standard error test sets no threshold itself: it needs warnings shown and info lines
    // dropped, which this reset gives it after tests that change the level.
    SetLogThreshold(Severity::kWarning);
  }
};

TEST_F(LogTest, SinkGetsSeverityBaseNameLineAndText) {
  SetLogThreshold(Severity::kInfo);
  // Nothing may come between this line and the log statement, as __LINE__ + 1 means the very next
  // line.
  const int line = __LINE__ + 1;
  PARLEY_LOG(kError) << "value " << 42;
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].severity, 2);
  EXPECT_EQ(g_lines[0].file, "log_test.cc");  // base name, no directories
  EXPECT_EQ(g_lines[0].line, line);
  EXPECT_EQ(g_lines[0].message, "value 42");
}

TEST_F(LogTest, ThresholdDropsLowerSeveritiesWithoutEvaluating) {
  struct Case {
    Severity threshold;
    std::vector<int> kept;  // severities that reach the sink
  };
  const Case cases[] = {
      {Severity::kInfo, {0, 1, 2}},
      {Severity::kWarning, {1, 2}},
      {Severity::kError, {2}},
      {Severity::kNone, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.threshold));
    g_lines.clear();
    SetLogThreshold(c.threshold);
    // Counts how often a streamed argument runs: at kWarning the info line is skipped, so it ends
    // at 2, the size of {1, 2}.
    int evaluated = 0;
    auto count = [&evaluated] { return ++evaluated; };
    PARLEY_LOG(kInfo) << count();
    PARLEY_LOG(kWarning) << count();
    PARLEY_LOG(kError) << count();
    std::vector<int> kept;
    for (const Captured& line : g_lines) kept.push_back(line.severity);
    EXPECT_EQ(kept, c.kept);
    // A filtered line never formats its arguments.
    EXPECT_EQ(evaluated, static_cast<int>(c.kept.size()));
  }
}

TEST_F(LogTest, NullSinkRestoresStandardErrorFormat) {
  SetLogSink(nullptr);
  ::testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  PARLEY_LOG(kWarning) << "disk full";
  PARLEY_LOG(kInfo) << "not shown";
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "W log_test.cc:" + std::to_string(line) + " disk full\n");
  EXPECT_TRUE(g_lines.empty());
}

}  // namespace
}  // namespace parley
