// The counting and formatting behind parley-roomd's metrics and JSON log,
// without a process: which refusal reason each refused request counts
// under, the room and member gauges through every way a member or room
// goes, histogram buckets at their bounds, and the two log line forms.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/metrics.h"
#include "server/metrics_http.h"
#include "server/room_service.h"
#include "server/roomd_log.h"
#include "tests/server/http_client.h"
#include "tests/server/prometheus_text.h"

namespace parley {
namespace roomd {
namespace {

using std::chrono::seconds;
// Create sends this key and Enter sends it by default, so an entry meets a wrong key only where a
// test passes another one, such as "bad".
constexpr char kKey[] = "key";

// Drops each frame the service sends: the tests using it look at the counters and gauges in
// metrics_, not at replies.
class NullOutput : public RoomServiceOutput {
 public:
  void Send(ConnectionId, const Frame&) override {}
};

// Drives a RoomService by direct calls, with no sockets and a clock the test controls. GoogleTest
// builds a new fixture for each test, so counters and gauges start afresh and no room carries
// over.
class MetricsUnitTest : public ::testing::Test {
 protected:
  // sink_ is declared before logger_, so it is already open when the logger receives it.
  MetricsUnitTest()
      : sink_(std::fopen("/dev/null", "w")), logger_(LogLevel::kNone, sink_) {
    RoomServiceOptions options;
    // Small enough to fill by hand: f1, f2 and f3 fill room "full", and the next entry there is
    // refused.
    options.max_members = 3;
    // The gauge test steps past this by expiring at now_ plus 11 seconds.
    options.grace = seconds(10);
    service_ =
        std::make_unique<RoomService>(options, &output_, &logger_, &metrics_);
  }
  ~MetricsUnitTest() override {
    // Members are destroyed only after this body has run, so without the reset the service would
    // outlive the open sink its logger points to.
    service_.reset();
    std::fclose(sink_);
  }

  // content is taken by value, so adding cmd changes only this copy. The call is synchronous: once
  // it returns, metrics_ can be read without waiting.
  void Request(ConnectionId connection, int cmd, Json::Value content) {
    content["cmd"] = cmd;
    service_->OnContent(connection, content, now_);
  }
  // Creating a room does not enter it; the creator needs an Enter of its own to count as a member.
  // Joining during a meeting is turned off here so that the "meeting" room can refuse a late
  // entry.
  void Create(ConnectionId connection, const std::string& room) {
    Json::Value content(Json::objectValue);
    content["room_id"] = room;
    content["room_key"] = kKey;
    content["room_theme"] = "t";
    content["allow_join_in_meeting"] = false;
    Request(connection, 2100, content);
  }
  void Enter(ConnectionId connection, const std::string& room,
             const std::string& uid, const std::string& key = kKey) {
    Json::Value content(Json::objectValue);
    content["room_id"] = room;
    content["room_key"] = key;
    content["uid"] = uid;
    Request(connection, 2101, content);
  }
  // Sends the requests that need only a room and perhaps a uid. An empty uid is left out of the
  // JSON altogether, as for pausing or destroying a room.
  void Named(ConnectionId connection, int cmd, const std::string& room,
             const std::string& uid = "") {
    Json::Value content(Json::objectValue);
    content["room_id"] = room;
    if (!uid.empty()) content["uid"] = uid;
    Request(connection, cmd, content);
  }

  // The refusal series that are not zero, as "code/reason" -> count.
  std::map<std::string, uint64_t> Refusals() {
    std::map<std::string, uint64_t> found;
    // The series form a flat table, row by row: labels[0] holds the codes and labels[1] the
    // reasons. With 5 reasons, series 7 would be code 7 / 5 = 1 and reason 7 % 5 = 2, both counted
    // from zero.
    const auto& labels = metrics_.refusals.labels();
    const size_t columns = labels[1].values.size();
    for (size_t i = 0; i < metrics_.refusals.size(); ++i) {
      if (const uint64_t value = metrics_.refusals.series(i).value()) {
        found[labels[0].values[i / columns] + "/" +
              labels[1].values[i % columns]] = value;
      }
    }
    return found;
  }

  // The declaration order matters: the service is given pointers to the output, logger and
  // metrics, so these come before service_ and are built first.
  std::FILE* sink_;
  Logger logger_;
  NullOutput output_;
  RoomdMetrics metrics_;
  std::unique_ptr<RoomService> service_;
  // Stays fixed during a test; time passes only where a test hands the service a later value.
  Clock::time_point now_ = Clock::time_point() + seconds(1000);
};

// Room "r": administrator "admin" on connection 1, "bob" on 2; room "full"
// with three members; connection 9 is nobody.
TEST_F(MetricsUnitTest, EachRefusalCountsUnderItsCodeAndReason) {
  // The request is a function so that it runs inside the loop, after the rooms below have been set
  // up, and not while the table is being built.
  struct Case {
    const char* name;
    std::function<void()> request;
    const char* expected;  // "code/reason"
  };
  // The cases share one set of rooms and run in order, so each relies on the earlier refusals
  // having changed nothing. Room "r" holds two of three members, so the wrong key there is not
  // mixed up with a full room.
  const Case cases[] = {
      {"entry without uid",
       [&] {
         Json::Value content(Json::objectValue);
         content["room_id"] = "r";
         content["room_key"] = kKey;
         Request(9, 2101, content);
       },
       "2101/malformed"},
      {"creation by a member", [&] { Create(2, "new"); },
       "2100/already_member"},
      {"creation of an id in use", [&] { Create(9, "r"); },
       "2100/room_id_in_use"},
      {"entry into no room", [&] { Enter(9, "none", "eve"); },
       "2101/no_such_room"},
      {"wrong key", [&] { Enter(9, "r", "eve", "bad"); }, "2101/wrong_key"},
      {"entry during a meeting", [&] { Enter(9, "meeting", "eve"); },
       "2101/meeting_running"},
      {"uid on another connection", [&] { Enter(9, "r", "bob"); },
       "2101/uid_in_use"},
      {"room full", [&] { Enter(9, "full", "eve"); }, "2101/room_full"},
      // An outsider naming a member who is connected names another's uid.
      {"speak from an outsider", [&] { Named(9, 2110, "r", "bob"); },
       "2110/not_own_uid"},
      {"speak naming another", [&] { Named(2, 2110, "r", "admin"); },
       "2110/not_own_uid"},
      {"mute by a member", [&] { Named(2, 2107, "r", "admin"); },
       "2107/not_admin"},
      {"kick of nobody", [&] { Named(1, 2106, "r", "ghost"); },
       "2106/no_such_member"},
      {"pause while idle", [&] { Named(1, 2114, "r"); }, "2114/meeting_state"},
      {"destroy by a member", [&] { Named(2, 2103, "r"); }, "2103/not_admin"},
  };
  Create(1, "r");
  Enter(1, "r", "admin");
  Enter(2, "r", "bob");
  Create(3, "full");
  Enter(3, "full", "f1");
  Enter(4, "full", "f2");
  Enter(5, "full", "f3");
  // Request 2113 from m1, the creator, starts the meeting, which is what makes the later entry by
  // "eve" fail.
  Create(6, "meeting");
  Enter(6, "meeting", "m1");
  Named(6, 2113, "meeting");
  // A setup request that was refused would show up here, rather than as a puzzling result in a
  // later case.
  ASSERT_TRUE(Refusals().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Refusals();
    c.request();
    auto after = Refusals();
    // Exactly one series moved, by one.
    std::map<std::string, uint64_t> moved;
    // Walking only the later snapshot is enough because counters never go down. A series missing
    // from the earlier one stood at zero, as Refusals leaves zeros out.
    for (const auto& [series, value] : after) {
      const auto it = before.find(series);
      const uint64_t old = it == before.end() ? 0 : it->second;
      if (value != old) moved[series] = value - old;
    }
    // Comparing whole maps catches a wrong reason, a second series that moved and a double count
    // in one check.
    EXPECT_EQ(moved, (std::map<std::string, uint64_t>{{c.expected, 1}}));
  }
}

TEST_F(MetricsUnitTest, RoomAndMemberGaugesFollowEveryWayOut) {
  // rooms and members are the gauge values expected after act, not the change it makes.
  struct Step {
    const char* name;
    std::function<void()> act;
    int64_t rooms;
    int64_t members;
  };
  // Each step starts from the state the one before it left. A member in its grace period still
  // counts, so the admin's drop and the takeover by connection 5 both keep 1 room and 1 member.
  // After the second drop, the expiry at 11 seconds passes the 10 second grace and the last member
  // takes room "a" along. Room "c" never has a member, yet goes when its creator's connection
  // closes, leaving "b" with its three.
  const Step steps[] = {
      {"created, not entered", [&] { Create(1, "a"); }, 1, 0},
      {"creator enters", [&] { Enter(1, "a", "admin"); }, 1, 1},
      {"two more enter",
       [&] {
         Enter(2, "a", "bob");
         Enter(3, "a", "carol");
       },
       1, 3},
      {"entering again on the same connection", [&] { Enter(2, "a", "bob"); },
       1, 3},
      {"a refused entry", [&] { Enter(4, "a", "dave", "bad"); }, 1, 3},
      {"bob leaves", [&] { Named(2, 2102, "a", "bob"); }, 1, 2},
      {"carol is kicked", [&] { Named(1, 2106, "a", "carol"); }, 1, 1},
      {"the admin drops: in its grace period",
       [&] { service_->OnConnectionClosed(1, now_); }, 1, 1},
      {"taken over within the grace period",
       [&] { Named(5, 2110, "a", "admin"); }, 1, 1},
      {"dropped again and the grace period ends",
       [&] {
         service_->OnConnectionClosed(5, now_);
         service_->ExpireGrace(now_ + seconds(11));
       },
       0, 0},
      {"a second room with three members",
       [&] {
         Create(6, "b");
         Enter(6, "b", "x");
         Enter(7, "b", "y");
         Enter(8, "b", "z");
       },
       1, 3},
      {"created and abandoned by its creator",
       [&] {
         Create(9, "c");
         service_->OnConnectionClosed(9, now_);
       },
       1, 3},
      {"destroyed with its members", [&] { Named(6, 2103, "b"); }, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(metrics_.rooms.value(), step.rooms);
    EXPECT_EQ(metrics_.members.value(), step.members);
  }
}

TEST(MetricsRegistryTest, HistogramBucketsIncludeTheirUpperBound) {
  MetricsRegistry registry;
  Histogram& histogram =
      registry.AddHistogram("lag_seconds", "Lag.", {0.001, 0.01, 10});
  // Buckets are cumulative: 0 and 0.001 fall within the first bound, making 2; 0.0010001 and 0.01
  // bring the second to 4; 10 makes 5; and 10.5 is above every finite bound, so only +Inf reaches
  // 6.
  for (const double value : {0.0, 0.001, 0.0010001, 0.01, 10.0, 10.5}) {
    histogram.Observe(value);
  }
  testing::Exposition exposition;
  std::string error;
  // The checks go through the rendered text, so they also pin how a bound is written: the label is
  // "10", not "10.0".
  const std::string text = registry.Render();
  ASSERT_TRUE(testing::ParseExposition(text, &exposition, &error))
      << error << "\n"
      << text;
  EXPECT_EQ(exposition.Value("lag_seconds_bucket{le=\"0.001\"}"), 2);
  EXPECT_EQ(exposition.Value("lag_seconds_bucket{le=\"0.01\"}"), 4);
  EXPECT_EQ(exposition.Value("lag_seconds_bucket{le=\"10\"}"), 5);
  EXPECT_EQ(exposition.Value("lag_seconds_bucket{le=\"+Inf\"}"), 6);
  EXPECT_EQ(exposition.Value("lag_seconds_count"), 6);
  // The sum is built from values with no exact binary form, so it is compared with a tolerance of
  // a few units in the last place.
  EXPECT_DOUBLE_EQ(exposition.Value("lag_seconds_sum"), 20.5120001);
}

// /healthz from the listener alone, with the loop's last turn and a
// dependency set by the test: the stall bound and the dependency seam, in
// the order they are checked.
TEST(MetricsHttpServerTest, HealthzReportsAStalledLoopOrADependencyDown) {
  using SteadyClock = std::chrono::steady_clock;
  // The server's callbacks read these two while the test's thread waits in HttpRequest, hence the
  // atomics.
  std::atomic<int64_t> loop_age_ms{0};
  std::atomic<bool> store_up{true};
  MetricsOptions options;
  options.enabled = true;
  // Port 0 lets the system pick a free port; the requests below ask server.port() for the one
  // chosen.
  options.port = 0;
  options.max_stall = std::chrono::seconds(2);
  MetricsHttpServer server(
      options, [] { return std::string("# TYPE x gauge\nx 1\n"); },
      [&] {
        // Worked out anew at each call, so the age the server sees is close to the case's value
        // however long the test has been running.
        return SteadyClock::now() - std::chrono::milliseconds(loop_age_ms);
      });
  // The reason is filled in even when the check passes; the "ok" cases show that it then stays out
  // of the reply.
  server.AddHealthCheck("store", [&](std::string* reason) {
    *reason = "no answer";
    return store_up.load();
  });
  std::string error;
  ASSERT_TRUE(server.Listen(&error)) << error;
  server.Start();

  // Only the start of the body is compared, because the digits after "2.1" depend on the moment
  // the server reads the clock.
  struct Case {
    int64_t loop_age_ms;
    bool store_up;
    int status;
    std::string body;  // its start
  };
  // 1900 and 2100 ms lie on either side of the 2 second bound. With both faults present, at 5000
  // ms, the stall is the one reported. Healthy cases follow failing ones to show that a 503 does
  // not stick.
  const Case cases[] = {
      {100, true, 200, "ok\n"},
      {1900, true, 200, "ok\n"},
      {2100, true, 503, "event loop has not turned for 2.1"},
      {100, false, 503, "store is down: no answer\n"},
      {5000, false, 503, "event loop has not turned for 5.0"},
      {0, true, 200, "ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.loop_age_ms) + " ms, store " +
                 (c.store_up ? "up" : "down"));
    loop_age_ms = c.loop_age_ms;
    store_up = c.store_up;
    testing::HttpResponse response;
    ASSERT_TRUE(
        testing::HttpRequest(server.port(), "GET", "/healthz", &response));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body.compare(0, c.body.size(), c.body), 0)
        << response.body;
  }
  testing::HttpResponse metrics;
  ASSERT_TRUE(testing::HttpRequest(server.port(), "GET", "/metrics", &metrics));
  EXPECT_EQ(metrics.body, "# TYPE x gauge\nx 1\n");
  server.Stop();
}

// The strict reader is the oracle of the metrics tests: it must refuse what
// a scraper refuses.
TEST(PrometheusTextTest, StrictReaderRefusesMalformedText) {
  // A well-formed text must pass first, or a reader that refused everything would pass the loop
  // below.
  const std::string ok =
      "# HELP a_total A.\n# TYPE a_total counter\na_total{code=\"1\"} 2\n";
  testing::Exposition exposition;
  std::string error;
  ASSERT_TRUE(testing::ParseExposition(ok, &exposition, &error)) << error;
  // Each entry breaks one rule. In the bucket case that falls from 2 to 1, for example, the +Inf
  // bucket still equals the count, so only the drop can be the cause. In the last entry the +Inf
  // bucket holds 2 but the count says 1.
  const char* const bad[] = {
      "a_total 1\n",                                    // no TYPE
      "# TYPE a_total counter\na_total 1",              // no final line feed
      "# TYPE a_total counter\na_total -1\n",           // negative counter
      "# TYPE a_total counter\na_total{code=\"1} 1\n",  // open value
      "# TYPE a_total counter\na_total{code=\"\\t\"} 1\n",  // bad escape
      "# TYPE a_total counter\na_total{1code=\"x\"} 1\n",   // bad label
      "# TYPE a_total counter\na_total 1\na_total 2\n",     // twice
      "# TYPE a_total counter\na_total one\n",              // not a number
      "# TYPE a gauge\n# TYPE b gauge\na 1\nb 1\na{x=\"y\"} 1\n",  // split
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n"
      "h_sum 1\nh_count 1\n",  // not cumulative
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",  // +Inf
      "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(testing::ParseExposition(text, &exposition, &error)) << text;
  }
}

TEST(RoomdLogFormatTest, TextFormStaysAndJsonFormCarriesTheFields) {
  // 2026-12-21T16:51:35.123Z
  const auto time = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(1797871895123LL));
  // With no fields set, the text line is just time, level letter and message. The line feed inside
  // the message becomes the characters \x0a, so one entry stays on one line.
  LogFields none;
  EXPECT_EQ(FormatLogLine(LogFormat::kText, LogLevel::kWarning, time, none,
                          "uid a\nb left"),
            "2026-12-21T16:51:35.123Z W uid a\\x0ab left\n");

  LogFields fields;
  fields.event = "member_left";
  fields.room = "r1";
  fields.uid = "a\nb";
  fields.code = 2102;
  fields.connection = 7;
  // Comparing the whole string pins the order of the fields, and that code and connection are
  // written as numbers, not strings.
  EXPECT_EQ(FormatLogLine(LogFormat::kJson, LogLevel::kInfo, time, fields,
                          "uid a\nb left"),
            "{\"time\":\"2026-12-21T16:51:35.123Z\",\"level\":\"info\","
            "\"event\":\"member_left\",\"room\":\"r1\",\"uid\":\"a\\nb\","
            "\"code\":2102,\"connection\":7,\"message\":\"uid a\\nb left\"}\n");

  // Whatever bytes a uid holds, the line is one JSON object that reads back
  // with the uid intact, except bytes that are not UTF-8, which read as the
  // text \xNN.
  struct Case {
    std::string uid;
    std::string reads_back;
  };
  // The NUL case gives its length because a plain literal would end at the NUL. The last four are
  // not valid UTF-8: a lone byte, the first two bytes of a three-byte character, a two-byte form
  // of "/", and an encoded surrogate. Each bad byte reads back as four characters, such as \xff.
  const Case cases[] = {
      {"plain", "plain"},
      {"quote\" backslash\\", "quote\" backslash\\"},
      {std::string("nul\0x", 5), std::string("nul\0x", 5)},
      {"tab\tdel\x7f", "tab\tdel\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4"},
      {"stray \xff", "stray \\xff"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  Json::CharReaderBuilder builder;
  // Strict mode also refuses anything after the first value, so a successful parse means the line
  // holds a single JSON object.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reads_back);
    LogFields odd;
    odd.event = "member_entered";
    odd.uid = c.uid;
    // The same bytes go in as uid and as message, so both ways into the line are checked for
    // escaping.
    const std::string line =
        FormatLogLine(LogFormat::kJson, LogLevel::kInfo, time, odd, c.uid);
    // The first line feed must also be the last character. The parse below relies on this when it
    // leaves off the final byte.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    Json::Value value;
    std::string errors;
    ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size() - 1,
                              &value, &errors))
        << errors << line;
    EXPECT_EQ(value["uid"].asString(), c.reads_back);
    EXPECT_EQ(value["message"].asString(), c.reads_back);
  }
}

}  // namespace
}  // namespace roomd
}  // namespace parley
