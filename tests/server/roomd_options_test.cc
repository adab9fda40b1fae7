#include "server/roomd_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/roomd_log.h"

namespace parley {
namespace roomd {
namespace {

using std::chrono::milliseconds;

TEST(RoomdOptionsTest, DefaultsMatchTheDocumentedService) {
  RoomdOptions options;
  std::string error;
  ASSERT_TRUE(ParseRoomdOptions({}, &options, &error)) << error;
  EXPECT_EQ(options.server.host, "127.0.0.1");
  EXPECT_EQ(options.server.port, 8151);
  EXPECT_EQ(options.server.service.max_members, 50u);
  EXPECT_EQ(options.server.idle_timeout, std::chrono::seconds(75));
  EXPECT_EQ(options.server.service.grace, std::chrono::seconds(60));
  EXPECT_EQ(options.log_level, LogLevel::kInfo);
  EXPECT_FALSE(options.help);
}

TEST(RoomdOptionsTest, AcceptsValidAndRefusesInvalidArguments) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {{"--listen", "0.0.0.0:9000"}, true, "0.0.0.0", 9000},
      {{"--listen=127.0.0.1:0"}, true, "127.0.0.1", 0},
      {{"--listen", "[::1]:8151"}, true, "::1", 8151},
      {{"--listen", "localhost:65535"}, true, "localhost", 65535},
      {{"--listen", "127.0.0.1"}, false, "", 0},
      {{"--listen", "127.0.0.1:65536"}, false, "", 0},
      {{"--listen", "127.0.0.1:-1"}, false, "", 0},
      {{"--listen", "127.0.0.1:80x"}, false, "", 0},
      {{"--listen", ":80"}, false, "", 0},
      {{"--listen", "::1:80"}, false, "", 0},
      {{"--listen", "[::1]80"}, false, "", 0},
      {{"--listen"}, false, "", 0},
      {{"--max-members", "0"}, false, "", 0},
      {{"--max-members", "2.5"}, false, "", 0},
      {{"--idle-timeout", "0"}, false, "", 0},
      {{"--idle-timeout", "abc"}, false, "", 0},
      {{"--grace", "-1"}, false, "", 0},
      {{"--grace", "nan"}, false, "", 0},
      {{"--log-level", "loud"}, false, "", 0},
      {{"--max-output-queue", "10"}, false, "", 0},
      {{"--write-threads", "0"}, true, "127.0.0.1", 8151},
      {{"--write-threads", "-1"}, false, "", 0},
      {{"--write-threads", "65"}, false, "", 0},
      {{"--write-threads", "1.5"}, false, "", 0},
      {{"--frobnicate", "1"}, false, "", 0},
      {{"stray"}, false, "", 0},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    RoomdOptions options;
    std::string error;
    EXPECT_EQ(ParseRoomdOptions(c.args, &options, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(options.server.host, c.host);
      EXPECT_EQ(options.server.port, c.port);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(RoomdOptionsTest, PeriodsTakeFractionsOfSeconds) {
  RoomdOptions options;
  std::string error;
  ASSERT_TRUE(
      ParseRoomdOptions({"--idle-timeout", "0.25", "--grace", "0",
                         "--max-members", "3", "--log-level", "none", "--help"},
                        &options, &error))
      << error;
  EXPECT_EQ(
      std::chrono::duration_cast<milliseconds>(options.server.idle_timeout),
      milliseconds(250));
  EXPECT_EQ(options.server.service.grace, Clock::duration::zero());
  EXPECT_EQ(options.server.service.max_members, 3u);
  EXPECT_EQ(options.log_level, LogLevel::kNone);
  EXPECT_TRUE(options.help);
}

// Log lines carry ids that clients chose: none of them may end the line
// or forge another, and other bytes stay as they are.
TEST(RoomdLogTest, ControlBytesOfClientTextsAreEscaped) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  Logger logger(LogLevel::kInfo, sink);
  logger.Info() << "uid "
                << std::string(
                       "eve\n2026-01-01T00:00:00.000Z E "
                       "forged\r\x01\x7f\xc3\xa9\\")
                << " entered";
  logger.Debug() << "filtered out";
  std::rewind(sink);
  std::string written;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), sink)) > 0) {
    written.append(buffer, n);
  }
  std::fclose(sink);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
  const std::string expected =
      " I uid eve\\x0a2026-01-01T00:00:00.000Z E forged\\x0d\\x01\\x7f"
      "\xc3\xa9\\ entered\n";
  ASSERT_GE(written.size(), expected.size());
  EXPECT_EQ(written.substr(written.size() - expected.size()), expected);
}

}  // namespace
}  // namespace roomd
}  // namespace parley
