// The engine's messages in the library's log: which GStreamer levels each
// log_level passes and with which severity, GLib warnings of the engine's
// domains, and that stopping gives back what was there before (the
// threshold, a host's own GLib handler).
#include "media/engine_log.h"

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "media/webrtc_connection.h"
#include "platform/log.h"

namespace parley {
namespace {

GST_DEBUG_CATEGORY_STATIC(test_category);

struct Line {
  int severity;
  std::string file;
  std::string message;
};

std::mutex g_mutex;
std::vector<Line> g_lines;  // guarded by g_mutex

void Record(int severity, const char* file, int, const char* message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back({severity, file, message});
}

std::vector<Line> TakeLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Line> out;
  out.swap(g_lines);
  return out;
}

class EngineLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitializeGStreamer());
    GST_DEBUG_CATEGORY_INIT(test_category, "parley-test", 0, "engine log");
  }
  void SetUp() override {
    SetLogSink(Record);
    SetLogThreshold(Severity::kInfo);
    TakeLines();
  }
  void TearDown() override {
    StopEngineLog();
    SetLogSink(nullptr);
    SetLogThreshold(Severity::kWarning);
  }
};

// Each log_level against GStreamer's levels: errors pass from `error` on,
// warnings only at `info`, GStreamer's FIXME and info levels never.
TEST_F(EngineLogTest, GstreamerLevelsFollowLogLevel) {
  struct Case {
    Severity level;
    GstDebugLevel gst_level;
    int expected;  // severity of the line, -1 for none
  };
  const Case cases[] = {
      {Severity::kWarning, GST_LEVEL_ERROR, 2},
      {Severity::kWarning, GST_LEVEL_WARNING, -1},
      {Severity::kInfo, GST_LEVEL_WARNING, 1},
      {Severity::kInfo, GST_LEVEL_FIXME, -1},
      {Severity::kInfo, GST_LEVEL_INFO, -1},
      {Severity::kError, GST_LEVEL_ERROR, 2},
      {Severity::kNone, GST_LEVEL_ERROR, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(c.level)
                                    << " gst " << c.gst_level);
    StartEngineLog(c.level);
    GST_CAT_LEVEL_LOG(test_category, c.gst_level, nullptr, "probe %d", 7);
    StopEngineLog();
    std::vector<Line> lines = TakeLines();
    if (c.expected < 0) {
      EXPECT_TRUE(lines.empty()) << lines.front().message;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, c.expected);
    EXPECT_EQ(lines[0].file, "engine_log_test.cc");
    EXPECT_EQ(lines[0].message, "GStreamer parley-test: probe 7");
  }
}

// The element that logs is named, and stopping puts the threshold back.
TEST_F(EngineLogTest, NamesTheObjectAndRestoresTheThreshold) {
  gst_debug_set_default_threshold(GST_LEVEL_NONE);
  GstElement* element = gst_element_factory_make("identity", "probe-element");
  ASSERT_NE(element, nullptr);
  StartEngineLog(Severity::kInfo);
  EXPECT_EQ(gst_debug_get_default_threshold(), GST_LEVEL_WARNING);
  GST_CAT_WARNING_OBJECT(test_category, element, "odd caps");
  StopEngineLog();
  EXPECT_EQ(gst_debug_get_default_threshold(), GST_LEVEL_NONE);
  gst_object_unref(element);
  std::vector<Line> lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "GStreamer parley-test <probe-element>: odd caps");
}

// A developer's GST_DEBUG decides GStreamer's threshold; the lines still
// come through the library's log.
TEST_F(EngineLogTest, GstDebugInTheEnvironmentKeepsItsThreshold) {
  SetLogThreshold(Severity::kWarning);
  gst_debug_set_default_threshold(GST_LEVEL_WARNING);
  ASSERT_EQ(0, setenv("GST_DEBUG", "2", 1));
  StartEngineLog(Severity::kWarning);
  EXPECT_EQ(gst_debug_get_default_threshold(), GST_LEVEL_WARNING);
  GST_CAT_ERROR(test_category, "kept");
  StopEngineLog();
  unsetenv("GST_DEBUG");
  gst_debug_set_default_threshold(GST_LEVEL_NONE);
  std::vector<Line> lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "GStreamer parley-test: kept");
}

int g_host_handler_calls = 0;  // written and read on the test's thread

void HostHandler(const gchar*, GLogLevelFlags, const gchar*, gpointer) {
  ++g_host_handler_calls;
}

// GLib warnings of an engine domain reach the log while the routing is in
// place, ahead of a handler the host set for that domain; afterwards the
// host's handler has the domain again. Debug messages stay with the host's
// handler throughout.
TEST_F(EngineLogTest, GlibDomainsAreRoutedAndGivenBack) {
  const guint host = g_log_set_handler(
      "GLib-GObject", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
      HostHandler, nullptr);
  g_host_handler_calls = 0;
  StartEngineLog(Severity::kInfo);
  g_log("GLib-GObject", G_LOG_LEVEL_WARNING, "no property %s", "x");
  g_log("GLib-GObject", G_LOG_LEVEL_CRITICAL, "assertion failed");
  g_log(nullptr, G_LOG_LEVEL_CRITICAL, "no domain");  // plugins without one
  EXPECT_EQ(g_host_handler_calls, 0);
  g_log("GLib-GObject", G_LOG_LEVEL_DEBUG, "chatter");
  EXPECT_EQ(g_host_handler_calls, 1);
  StopEngineLog();
  g_log("GLib-GObject", G_LOG_LEVEL_WARNING, "after");
  EXPECT_EQ(g_host_handler_calls, 2);
  g_log_remove_handler("GLib-GObject", host);

  std::vector<Line> lines = TakeLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].severity, 1);
  EXPECT_EQ(lines[0].message, "GLib-GObject: no property x");
  EXPECT_EQ(lines[1].severity, 2);
  EXPECT_EQ(lines[1].message, "GLib-GObject: assertion failed");
  EXPECT_EQ(lines[2].severity, 2);
  EXPECT_EQ(lines[2].message, "GLib: no domain");
}

}  // namespace
}  // namespace parley
