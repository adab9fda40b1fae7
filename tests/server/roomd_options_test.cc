/*
 * Pins down how argument lists turn into a RoomdOptions, how log lines are escaped, cut and
 * queued, and where a secret is read from. The option tests hand argument vectors straight to
 * ParseRoomdOptions, then look at the filled struct on success, or at the return value and usually
 * the error text on refusal. The logger tests write through a real temporary file or pipe and
 * judge the bytes that come out. No service is started, so limits are checked here as parsed
 * values, not as behaviour on a connection.
 */
#include "server/roomd_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/bridge_admin.h"
#include "server/roomd_log.h"

namespace parley {
namespace roomd {
namespace {

using std::chrono::milliseconds;

// An empty argument list has to parse, so no option is mandatory. The values are spelled out as
// literals, so a changed default fails here until this list is changed with it.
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
  EXPECT_EQ(options.server.max_request_bytes, 4096u);
  EXPECT_EQ(options.server.frame_timeout, std::chrono::seconds(10));
  // 16u << 20 is 16 * 1,048,576 = 16,777,216 bytes.
  EXPECT_EQ(options.server.max_pending_bytes, 16u << 20);
  EXPECT_EQ(options.server.max_connections_per_address, 256u);
}

// The read-side limits: their values and the ends of their ranges.
TEST(RoomdOptionsTest, ReadLimitsTakeTheirValuesWithinRange) {
  RoomdOptions options;
  std::string error;
  // The last argument uses the --name=value spelling and the others take their value as the next
  // argument; both forms must work in one list.
  ASSERT_TRUE(ParseRoomdOptions(
      {"--max-request-size", "1024", "--frame-timeout", "0.5",
       "--max-pending-bytes", "65536", "--max-connections-per-address=1"},
      &options, &error))
      << error;
  EXPECT_EQ(options.server.max_request_bytes, 1024u);
  // The cast gives a fixed unit to compare in, whatever tick the field uses: "0.5" seconds must
  // come out as 500 ms.
  EXPECT_EQ(
      std::chrono::duration_cast<milliseconds>(options.server.frame_timeout),
      milliseconds(500));
  EXPECT_EQ(options.server.max_pending_bytes, 65536u);
  EXPECT_EQ(options.server.max_connections_per_address, 1u);
  // The upper end is inclusive: 65536 is taken here and 65537 is refused below, just as 1024 is
  // taken above and 1023 is refused.
  ASSERT_TRUE(
      ParseRoomdOptions({"--max-request-size", "65536"}, &options, &error));
  EXPECT_EQ(options.server.max_request_bytes, 65536u);
  // Several rows lie one step outside an accepted value, such as 65535 pending bytes against the
  // 65536 taken above. "1.5e5x" covers trailing text: reading only as far as the x would give
  // 150,000, which is above the minimum, so the value has to be refused as a whole.
  const std::vector<std::string> refused[] = {
      {"--max-request-size", "1023"},
      {"--max-request-size", "65537"},
      {"--frame-timeout", "0"},
      {"--frame-timeout", "-1"},
      {"--max-pending-bytes", "65535"},
      {"--max-pending-bytes", "1.5e5x"},
      {"--max-connections-per-address", "0"},
      {"--max-connections-per-address", "2.5"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    EXPECT_FALSE(ParseRoomdOptions(args, &options, &error));
    // The message must name the option at fault, so that a user who passed several can tell which
    // one to correct.
    EXPECT_NE(error.find(args[0]), std::string::npos) << error;
  }
}

TEST(RoomdOptionsTest, AcceptsValidAndRefusesInvalidArguments) {
  // host and port are compared only when ok is true; in refused rows they are placeholders.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string host;
    int port;
  };
  // The port range is tried at both ends: 0 and 65535 pass, -1 and 65536 do not. An IPv6 host
  // needs brackets, which are stripped from the stored host; without them "::1:80" does not show
  // where the address ends and the port begins. "nan" has its own row because comparisons with NaN
  // are false, so a plain "less than zero" test would let it through.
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
    // Fresh for each row, so an address set by one case cannot satisfy the next. The
    // --write-threads 0 row relies on this: it expects the default host and port.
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

// TLS takes a certificate and its key together, and writes on the loop
// thread alone: the write helpers would bypass the TLS stream.
TEST(RoomdOptionsTest, TlsNeedsCertificateAndKeyAndNoWriteHelpers) {
  // error_part is looked for only in refused rows, and tells apart the different reasons for
  // refusal.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string error_part;
  };
  // The refused combination names --write-threads before the TLS files, so the conflict must be
  // found even though no certificate has been seen when that option is read. An empty
  // "--tls-cert=" gets its own message about a PEM file, not the one about a missing partner.
  const Case cases[] = {
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem"}, true, ""},
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem", "--write-threads", "0"},
       true,
       ""},
      {{"--write-threads", "2", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
       false,
       "--write-threads cannot be combined with --tls-cert"},
      {{"--tls-cert", "c.pem"}, false, "go together"},
      {{"--tls-key", "k.pem"}, false, "go together"},
      {{"--tls-cert=", "--tls-key", "k.pem"}, false, "a PEM file"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    RoomdOptions options;
    std::string error;
    EXPECT_EQ(ParseRoomdOptions(c.args, &options, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(options.server.tls_cert, "c.pem");
      EXPECT_EQ(options.server.tls_key, "k.pem");
      // The first row never mentions --write-threads, so TLS alone must end up with 0 helpers.
      EXPECT_EQ(options.server.write_threads, 0u);
    } else {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
  // Without TLS the write helpers stay as they were asked for.
  RoomdOptions plain;
  std::string error;
  ASSERT_TRUE(ParseRoomdOptions({"--write-threads", "2"}, &plain, &error));
  EXPECT_EQ(plain.server.write_threads, 2u);
  EXPECT_TRUE(plain.server.tls_cert.empty());
}

// The two periods differ at zero: a grace of 0 is valid, while an idle time-out of 0 is refused in
// the table of invalid arguments. --help does not make the parse fail or discard the options given
// before it; it only sets a flag beside them.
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

TEST(RoomdOptionsTest, MetricsAndLogFormatOptions) {
  RoomdOptions defaults;
  std::string error;
  ASSERT_TRUE(ParseRoomdOptions({}, &defaults, &error));
  EXPECT_FALSE(defaults.metrics.enabled);  // off unless asked for
  EXPECT_EQ(defaults.metrics.test_stall, Clock::duration::zero());
  EXPECT_EQ(defaults.log_format, LogFormat::kText);

  RoomdOptions options;
  // Giving an address is what turns metrics on; there is no separate switch. The address follows
  // the bracket rule of --listen, so "[::1]:9100" is stored as host "::1" and port 9100.
  ASSERT_TRUE(
      ParseRoomdOptions({"--metrics", "[::1]:9100", "--log-format", "json",
                         "--health-stall", "0.5", "--test-stall", "2"},
                        &options, &error))
      << error;
  EXPECT_TRUE(options.metrics.enabled);
  EXPECT_EQ(options.metrics.host, "::1");
  EXPECT_EQ(options.metrics.port, 9100);
  EXPECT_EQ(options.log_format, LogFormat::kJson);
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(options.metrics.max_stall),
            milliseconds(500));
  EXPECT_EQ(
      std::chrono::duration_cast<milliseconds>(options.metrics.test_stall),
      milliseconds(2000));
  // The room listener is not moved by the metrics one.
  EXPECT_EQ(options.server.port, 8151);

  // "9100" alone is refused because the host is required too. One row has no value at all, which
  // is why the trace below checks the size before it reads args[1].
  const std::vector<std::string> refused[] = {
      {"--metrics", "9100"},   {"--metrics", "127.0.0.1:70000"},
      {"--metrics"},           {"--log-format", "xml"},
      {"--health-stall", "0"}, {"--test-stall", "-1"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    RoomdOptions bad;
    EXPECT_FALSE(ParseRoomdOptions(args, &bad, &error));
  }
  // The test hook stays out of the usage text.
  EXPECT_EQ(RoomdUsage().find("--test-stall"), std::string::npos);
  EXPECT_NE(RoomdUsage().find("--metrics HOST:PORT"), std::string::npos);
}

// Every rate-limit option: its documented default, a value it takes, and
// the values it refuses (a count below 1; a negative period, while 0 turns
// a budget off). Each option is named in the usage text with its default.
TEST(RoomdOptionsTest, RateLimitOptionsTakeTheirValues) {
  using seconds_d = std::chrono::duration<double>;
  // Built directly and not by the parser, so the documented numbers are checked against the
  // struct's own initial values.
  const RateLimitOptions defaults;
  // Pointers to members let one table cover fields of two types. Exactly one of count and period
  // is set in a row, and the null one selects the branch in the loop; a row for a new option must
  // keep to that.
  struct Case {
    const char* name;
    size_t RateLimitOptions::*count;
    Clock::duration RateLimitOptions::*period;
    double documented;  // the default, seconds or a count
  };
  const Case cases[] = {
      {"--failed-entries-per-address",
       &RateLimitOptions::failed_entries_per_address, nullptr, 500},
      {"--failed-entry-interval", nullptr,
       &RateLimitOptions::failed_entry_interval, 0.2},
      {"--wrong-keys-per-address", &RateLimitOptions::wrong_keys_per_address,
       nullptr, 30},
      {"--wrong-key-interval", nullptr, &RateLimitOptions::wrong_key_interval,
       150},
      {"--failed-entries-per-connection",
       &RateLimitOptions::failed_entries_per_connection, nullptr, 20},
      {"--wrong-keys-per-room", &RateLimitOptions::wrong_keys_per_room, nullptr,
       20},
      {"--room-failure-interval", nullptr,
       &RateLimitOptions::room_failure_interval, 30},
      {"--failure-delay", nullptr, &RateLimitOptions::failure_delay, 1},
      {"--creations-per-address", &RateLimitOptions::creations_per_address,
       nullptr, 100},
      {"--creation-interval", nullptr, &RateLimitOptions::creation_interval, 1},
      {"--creations-per-connection",
       &RateLimitOptions::creations_per_connection, nullptr, 10},
      {"--connection-creation-interval", nullptr,
       &RateLimitOptions::connection_creation_interval, 10},
      {"--rate-limit-table", &RateLimitOptions::max_tracked, nullptr, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(RoomdUsage().find(c.name), std::string::npos);
    RoomdOptions options;
    std::string error;
    // A reference into options, so it shows what each later parse stores without being fetched
    // again.
    RateLimitOptions& limits = options.server.rate_limits;
    if (c.count != nullptr) {
      EXPECT_EQ(defaults.*c.count, static_cast<size_t>(c.documented));
      // 7 is the default of none of these counts, so a parse that accepted the option but stored
      // nothing would fail the next check. The 0.25 used for periods is chosen by the same rule.
      ASSERT_TRUE(ParseRoomdOptions({c.name, "7"}, &options, &error)) << error;
      EXPECT_EQ(limits.*c.count, 7u);
      for (const char* bad : {"0", "-3", "1.5", "many"}) {
        EXPECT_FALSE(ParseRoomdOptions({c.name, bad}, &options, &error)) << bad;
        EXPECT_NE(error.find(c.name), std::string::npos) << error;
      }
    } else {
      // Compared within rounding, since a value such as 0.2 has no exact binary form.
      EXPECT_DOUBLE_EQ(seconds_d(defaults.*c.period).count(), c.documented);
      ASSERT_TRUE(
          ParseRoomdOptions({std::string(c.name) + "=0.25"}, &options, &error))
          << error;
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(limits.*c.period),
                milliseconds(250));
      // The field holds 250 ms from the parse before, so reading zero afterwards proves that 0 was
      // stored.
      ASSERT_TRUE(ParseRoomdOptions({c.name, "0"}, &options, &error));
      EXPECT_EQ(limits.*c.period, Clock::duration::zero());
      // "inf" is a spelling that common number parsers accept, yet no finite count of clock ticks
      // can hold it.
      for (const char* bad : {"-1", "soon", "inf"}) {
        EXPECT_FALSE(ParseRoomdOptions({c.name, bad}, &options, &error)) << bad;
      }
    }
  }
  // The test time scale: a fraction of 1, out of the usage text.
  RoomdOptions options;
  std::string error;
  EXPECT_DOUBLE_EQ(options.server.rate_limits.time_scale, 1);
  ASSERT_TRUE(
      ParseRoomdOptions({"--test-time-scale", "0.001"}, &options, &error));
  EXPECT_DOUBLE_EQ(options.server.rate_limits.time_scale, 0.001);
  // The scale must lie above 0 and may not reach 2, so it can shorten the test's waiting times but
  // not double them.
  for (const char* bad : {"0", "2", "-0.5"}) {
    EXPECT_FALSE(
        ParseRoomdOptions({"--test-time-scale", bad}, &options, &error))
        << bad;
  }
  EXPECT_EQ(RoomdUsage().find("--test-time-scale"), std::string::npos);
}

// Log lines carry ids that clients chose: none of them may end the line
// or forge another, and other bytes stay as they are.
TEST(RoomdLogTest, ControlBytesOfClientTextsAreEscaped) {
  // tmpfile opens the stream for both writing and reading and removes the file when it is closed.
  // The rewind further down is required between the last write and the first read.
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  Logger logger(LogLevel::kInfo, sink);
  // What follows the newline has the shape of a log line of its own, with a time stamp and a level
  // letter. Written raw, it would read as a second, genuine entry.
  logger.Info() << "uid "
                << std::string(
                       "eve\n2026-01-01T00:00:00.000Z E "
                       "forged\r\x01\x7f\xc3\xa9\\")
                << " entered";
  // Below the logger's level, so it must leave no bytes; if it did, the check for a single newline
  // would fail.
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
  // The first newline is also the last byte, so the whole output is exactly one line.
  EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
  // Control bytes become four visible characters, for example a newline becomes \x0a. The two
  // bytes of the UTF-8 letter and the backslash pass through unchanged.
  const std::string expected =
      " I uid eve\\x0a2026-01-01T00:00:00.000Z E forged\\x0d\\x01\\x7f"
      "\xc3\xa9\\ entered\n";
  // Only the tail is compared, because the text before it differs from run to run. The size check
  // keeps the subtraction on the next line from wrapping around.
  ASSERT_GE(written.size(), expected.size());
  EXPECT_EQ(written.substr(written.size() - expected.size()), expected);
}

// The default limit is 64 bytes and is inclusive: 64 pass untouched, 65 are cut to 64. The mark
// gives the original size and comes on top of the limit, so "abcdef" cut at 3 yields 15
// characters.
TEST(RoomdLogTest, ClientTextsAreCutWithTheirSize) {
  EXPECT_EQ(Clip(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(Clip(std::string(65, 'x')), std::string(64, 'x') + "...[65 bytes]");
  EXPECT_EQ(Clip("abcdef", 3), "abc...[6 bytes]");
  EXPECT_EQ(Clip(""), "");
}

// A sink nobody reads: Write never blocks, what does not fit the queue is
// dropped, and every dropped line is counted in the log once the sink takes
// lines again. Every line is either written whole, in order, or counted.
TEST(RoomdLogTest, AsynchronousLoggerDropsWhatDoesNotFitAndCountsIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The stream takes over fds[1], so closing sink closes the write end; the descriptor must not be
  // closed a second time.
  std::FILE* sink = fdopen(fds[1], "w");
  ASSERT_NE(sink, nullptr);
  constexpr int kLines = 20000;
  // The lines carry at least 67 bytes of text each, so 20,000 of them come to over 1.3 million
  // bytes. That is far more than the 8,192-byte queue and a pipe's usual buffer hold together, so
  // drops are certain.
  auto logger =
      std::make_unique<Logger>(LogLevel::kInfo, sink, LogFormat::kText,
                               /*asynchronous=*/true,
                               /*queue_bytes=*/8192);
  // Nobody reads the pipe yet; if logging waited for the sink, the test would hang in this loop.
  for (int i = 0; i < kLines; ++i) {
    logger->Info() << "line " << i << " " << std::string(60, '.');
  }
  EXPECT_GT(logger->dropped(), 0u);
  // Taken after the last line was logged, so the number is final and can be compared with what the
  // log itself reports.
  const uint64_t dropped = logger->dropped();
  std::string written;
  // The reader has to run before the logger is destroyed: the pipe is full, and the queued lines
  // could not be written out otherwise.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
      written.append(buffer, static_cast<size_t>(n));
    }
  });
  logger.reset();  // writes what is queued, then the final count
  // The order matters. The logger must be gone before its sink is closed, and closing the sink
  // ends the reader's loop, since read returns 0 once no write end is open. Only after the join
  // may written be used here.
  std::fclose(sink);
  reader.join();
  close(fds[0]);

  uint64_t reported = 0;
  int lines = 0;
  int last = -1;
  std::istringstream text(written);
  std::string line;
  while (std::getline(text, line)) {
    const size_t count = line.find(" W ");
    if (count != std::string::npos &&
        line.find(" log lines dropped") != std::string::npos) {
      // The count may be reported in several lines, so the numbers are added up. Skipping the 3
      // characters of " W " lands on the digits, and stoull stops at the first character after
      // them.
      reported += std::stoull(line.substr(count + 3));
      continue;
    }
    const size_t at = line.find(" I line ");
    ASSERT_NE(at, std::string::npos) << line;
    const int number = std::stoi(line.substr(at + 8));
    EXPECT_GT(number, last);
    last = number;
    ++lines;
  }
  EXPECT_EQ(reported, dropped);
  // If 1,500 lines arrived, for example, the counts in the log must add up to 18,500; a line lost
  // without being counted breaks the sum.
  EXPECT_EQ(static_cast<uint64_t>(lines) + reported,
            static_cast<uint64_t>(kLines));
}

// --bridge takes a ws:// URL; the secrets come from files (their first
// line) or the environment, never from the command line.
TEST(RoomdOptionsTest, BridgeTakesAWebSocketUrlAndSecretFiles) {
  // The port is required and a path is optional. An accepted URL is stored exactly as given, path
  // included, which is why the loop compares it with the argument itself.
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"--bridge", "ws://127.0.0.1:8188"}, true},
      {{"--bridge", "ws://[::1]:8188/janus"}, true},
      {{"--bridge", "ws://gateway.example:8188"}, true},
      {{"--bridge", "wss://127.0.0.1:8188"}, false},
      {{"--bridge", "http://127.0.0.1:8188"}, false},
      {{"--bridge", "ws://127.0.0.1"}, false},
      {{"--bridge", "ws://127.0.0.1:65536"}, false},
      {{"--bridge", "ws://:8188"}, false},
      {{"--bridge", "ws://::1:8188"}, false},
      {{"--bridge"}, false},
  };
  for (const Case& c : cases) {
    RoomdOptions options;
    std::string error;
    EXPECT_EQ(ParseRoomdOptions(c.args, &options, &error), c.ok)
        << c.args.back() << ": " << error;
    if (c.ok) {
      EXPECT_EQ(options.bridge_url, c.args.back());
    }
  }
  RoomdOptions defaults;
  std::string error;
  ASSERT_TRUE(ParseRoomdOptions({}, &defaults, &error));
  EXPECT_TRUE(defaults.bridge_url.empty());

  // An array and not a pointer to a literal, because mkstemp writes the name it chose over the X
  // characters.
  char path[] = "/tmp/parley-secret-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only "from-the-file" may come back: the trailing space and carriage return are stripped and
  // the second line is ignored.
  const std::string text = "from-the-file \r\nsecond line\n";
  ASSERT_EQ(write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  close(fd);
  setenv("PARLEY_TEST_SECRET", "from-the-environment", 1);
  // In the first row both sources hold a secret, which settles that the file takes precedence. A
  // named file that cannot be opened is a failure, whereas an unset variable is not.
  struct SecretCase {
    const char* name;
    std::string file;
    const char* env;
    bool ok;
    const char* secret;
  } secrets[] = {
      {"the file wins", path, "PARLEY_TEST_SECRET", true, "from-the-file"},
      {"the environment", "", "PARLEY_TEST_SECRET", true,
       "from-the-environment"},
      {"neither", "", "PARLEY_TEST_UNSET_SECRET", true, ""},
      {"a missing file", "/nonexistent/secret", nullptr, false, ""},
  };
  for (const SecretCase& c : secrets) {
    // Filled beforehand so that a successful call has to overwrite the old value, even when
    // neither source supplies one.
    std::string secret = "stale", why;
    EXPECT_EQ(ReadSecret(c.file, c.env, &secret, &why), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(secret, c.secret) << c.name;
    }
  }
  // An empty first line is an error, not an empty secret.
  FILE* empty = std::fopen(path, "w");
  std::fputs("\nsecret on the second line\n", empty);
  std::fclose(empty);
  std::string secret, why;
  EXPECT_FALSE(ReadSecret(path, nullptr, &secret, &why));
  EXPECT_NE(why.find("no secret"), std::string::npos) << why;
  // mkstemp's file stays on disk until it is unlinked, and setenv changes the whole process, which
  // later tests in the same run share.
  unlink(path);
  unsetenv("PARLEY_TEST_SECRET");
}

}  // namespace
}  // namespace roomd
}  // namespace parley
