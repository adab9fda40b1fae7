// parley-roomd's metrics listener, health check and JSON log, read the way
// an operator's tools read them: over HTTP from the running process, the
// metrics text parsed strictly, the log lines parsed as JSON.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "room/room_frame.h"
#include "tests/fixtures/roomd_process.h"
#include "tests/server/http_client.h"
#include "tests/server/prometheus_text.h"

namespace parley {
namespace {

using std::chrono::milliseconds;
using testing::CreateContent;
using testing::EnterContent;
using testing::Exposition;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::ParseExposition;
using testing::RoomContent;
using testing::RoomdClient;
using testing::RoomdProcess;
using testing::RoomdProcessOptions;
using Client = std::unique_ptr<RoomdClient>;
using SteadyClock = std::chrono::steady_clock;

constexpr char kKey[] = "KEY-never-log";  // within the 15-byte limit

// The port of the metrics listener, from the service's log.
int MetricsPort(const RoomdProcess& roomd) {
  if (!roomd.WaitForLog("metrics listening on 127.0.0.1:")) return -1;
  std::smatch match;
  const std::string log = roomd.Log();
  static const std::regex kLine("metrics listening on 127\\.0\\.0\\.1:(\\d+)");
  if (!std::regex_search(log, match, kLine)) return -1;
  return std::stoi(match[1]);
}

class MetricsTest : public ::testing::Test {
 protected:
  void StartRoomd(std::vector<std::string> extra_args,
                  RoomdProcessOptions options = RoomdProcessOptions()) {
    extra_args.insert(extra_args.begin(), {"--metrics", "127.0.0.1:0"});
    options.extra_args = extra_args;
    ASSERT_TRUE(roomd_.Start(options)) << roomd_.error();
    metrics_port_ = MetricsPort(roomd_);
    ASSERT_GT(metrics_port_, 0) << roomd_.Log();
  }

  void TearDown() override {
    if (roomd_.running()) {
      EXPECT_EQ(roomd_.Log().find(kKey), std::string::npos)
          << "a room key was logged";
    }
    // In a sanitizer build the service reports to its log: the listener's
    // thread and the event loop share the counters.
    EXPECT_EQ(roomd_.Log().find("Sanitizer"), std::string::npos)
        << roomd_.Log();
  }

  // /metrics, parsed strictly; fails the test when it is not valid.
  Exposition Scrape() {
    HttpResponse response;
    Exposition exposition;
    EXPECT_TRUE(HttpRequest(metrics_port_, "GET", "/metrics", &response));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers["content-type"],
              "text/plain; version=0.0.4; charset=utf-8");
    std::string error;
    EXPECT_TRUE(ParseExposition(response.body, &exposition, &error)) << error;
    return exposition;
  }

  Client Connect(int receive_buffer = 0) {
    auto client = std::make_unique<RoomdClient>();
    EXPECT_TRUE(client->Connect(roomd_.port(), receive_buffer));
    return client;
  }

  RoomdProcess roomd_;
  int metrics_port_ = -1;
};

// What the clients of a scenario did, kept independently of the service so
// that the request, byte and event counters can be checked exactly.
struct Traffic {
  std::map<int, int> requests;  // cmd -> count
  double bytes_in = 0;
  double events_out = 0;
  double bytes_out = 0;

  bool Send(RoomdClient* client, int cmd,
            Json::Value content = Json::Value(Json::objectValue)) {
    content["cmd"] = cmd;
    ++requests[cmd];
    bytes_in += EncodeRoomFrame(BuildRoomFrame("1.0.0", cmd, content)).size();
    return client->Send(cmd, content);
  }
  bool SendRaw(RoomdClient* client, const std::string& bytes) {
    bytes_in += bytes.size();
    return client->SendRaw(bytes);
  }
  // The next result received, its frame counted as the service wrote it.
  int Receive(RoomdClient* client) {
    std::optional<Json::Value> content = client->Next();
    if (!content) return -1;
    const int result = (*content)["result"].asInt();
    ++events_out;
    bytes_out +=
        EncodeRoomFrame(BuildRoomFrame("1.0.0", result, *content)).size();
    return result;
  }
};

// Series whose change the test does not pin.
bool Unpinned(const std::string& series) {
  return series.rfind("parley_roomd_event_loop_lag_seconds", 0) == 0 ||
         series == "parley_roomd_max_fds";
}

TEST_F(MetricsTest, ScenariosProduceTheirMetricDeltas) {
  RoomdProcessOptions options;
  options.idle_timeout_s = 600;  // the non-reading client must be cut first
  options.grace_s = 600;         // nobody's grace period ends during the test
  StartRoomd({"--max-output-queue", "4096"}, options);
  // The service opens the last of its own descriptors (its threads' event
  // and timer descriptors) a moment after it says it listens; under the
  // thread sanitizer on a loaded machine the first scrape can come before,
  // and the first scenario would count them. Wait until the count holds.
  for (int i = 0; i < 50; ++i) {
    const double first = Scrape().Value("parley_roomd_open_fds");
    std::this_thread::sleep_for(milliseconds(100));
    if (Scrape().Value("parley_roomd_open_fds") == first) break;
  }

  std::vector<Client> kept;  // connections that stay open between scenarios
  auto create_room = [&](Traffic* t, const std::string& room,
                         const std::string& uid) {
    Client admin = Connect();
    t->Send(admin.get(), 2100, CreateContent(room, kKey));
    EXPECT_EQ(t->Receive(admin.get()), 2201);
    t->Send(admin.get(), 2101, EnterContent(room, kKey, uid));
    EXPECT_EQ(t->Receive(admin.get()), 2202);
    return admin;
  };
  auto frame_with_body = [](const std::string& body) {
    return EncodeRoomFrame(BuildRoomFrameHeader(2110, body.size()) + body);
  };

  struct Scenario {
    const char* name;
    std::function<void(Traffic*)> run;
    std::map<std::string, double> deltas;  // beyond requests and traffic
    bool output_exact;  // events and bytes out follow from what was read
  };
  const Scenario scenarios[] = {
      {"a room is created and entered",
       [&](Traffic* t) { kept.push_back(create_room(t, "r1", "admin")); },
       {{"parley_roomd_connections", 1},
        {"parley_roomd_connections_accepted_total", 1},
        {"parley_roomd_rooms", 1},
        {"parley_roomd_members", 1},
        {"parley_roomd_open_fds", 1}},
       true},
      {"a member enters and leaves, then hangs up",
       [&](Traffic* t) {
         RoomdClient* admin = kept.back().get();
         Client bob = Connect();
         t->Send(bob.get(), 2101, EnterContent("r1", kKey, "bob"));
         EXPECT_EQ(t->Receive(bob.get()), 2202);
         t->Send(bob.get(), 2102, RoomContent("r1", "bob"));
         EXPECT_EQ(t->Receive(bob.get()), 2208);
         EXPECT_EQ(t->Receive(admin), 2216);
       },
       {{"parley_roomd_connections_accepted_total", 1},
        {"parley_roomd_connections_closed_total{reason=\"client_closed\"}", 1}},
       true},
      {"an entry with a wrong key is refused",
       [&](Traffic* t) {
         Client eve = Connect();
         t->Send(eve.get(), 2101, EnterContent("r1", "wrong", "eve"));
         EXPECT_EQ(t->Receive(eve.get()), 2204);
         kept.push_back(std::move(eve));
       },
       {{"parley_roomd_connections", 1},
        {"parley_roomd_connections_accepted_total", 1},
        {"parley_roomd_refusals_total{code=\"2101\",reason=\"wrong_key\"}", 1},
        {"parley_roomd_open_fds", 1}},
       true},
      {"a client that does not read is cut",
       [&](Traffic* t) {
         Client admin = create_room(t, "r2", "admin2");
         Client sleeper = Connect(/*receive_buffer=*/4096);
         t->Send(sleeper.get(), 2101, EnterContent("r2", kKey, "sleeper"));
         for (int i = 0; i < 100000; ++i) {
           const int cmd = i % 2 ? 2109 : 2110;
           t->Send(admin.get(), cmd, RoomContent("r2", "admin2"));
           ASSERT_EQ(t->Receive(admin.get()), cmd + 108);
           if (i % 64 == 0 && roomd_.CountInLog("output queue overflow") > 0) {
             break;
           }
         }
         ASSERT_TRUE(roomd_.WaitForLog("output queue overflow"));
         kept.push_back(std::move(admin));
         kept.push_back(std::move(sleeper));  // open, but no longer served
       },
       {{"parley_roomd_connections", 1},  // the administrator's
        {"parley_roomd_connections_accepted_total", 2},
        {"parley_roomd_connections_closed_total{reason=\"output_queue_full\"}",
         1},
        {"parley_roomd_rooms", 1},
        {"parley_roomd_members", 2},  // the sleeper is in its grace period
        {"parley_roomd_open_fds", 1}},
       false},
      {"malformed frames are dropped",
       [&](Traffic* t) {
         RoomdClient* admin = kept.front().get();
         t->SendRaw(admin, EncodeRoomFrame("KKKRRX2110000002{}"));
         t->SendRaw(admin, frame_with_body("{{{"));
         t->SendRaw(admin, frame_with_body(R"({"content":{"room_id":"r1"}})"));
         t->SendRaw(admin, frame_with_body(R"({"content":[2110]})"));
         // The connection is still served.
         t->Send(admin, 2110, RoomContent("r1", "admin"));
         EXPECT_EQ(t->Receive(admin), 2218);
         // A length prefix out of bounds closes its connection.
         Client huge = Connect();
         t->SendRaw(huge.get(), std::string("\xff\xff\xff\xf0", 4) + "KKKRRR");
         EXPECT_TRUE(huge->WaitForClose());
       },
       {{"parley_roomd_malformed_frames_total", 5},
        {"parley_roomd_connections_accepted_total", 1},
        {"parley_roomd_connections_closed_total{reason=\"malformed_frame\"}",
         1}},
       true},
  };

  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    const Exposition before = Scrape();
    Traffic traffic;
    scenario.run(&traffic);
    std::map<std::string, double> expected = scenario.deltas;
    for (const auto& [cmd, count] : traffic.requests) {
      expected["parley_roomd_requests_total{code=\"" + std::to_string(cmd) +
               "\"}"] += count;
    }
    expected["parley_roomd_received_bytes_total"] = traffic.bytes_in;
    if (scenario.output_exact) {
      expected["parley_roomd_events_sent_total"] = traffic.events_out;
      expected["parley_roomd_sent_bytes_total"] = traffic.bytes_out;
    }
    // Every other series must stay as it was. Writes and closes are counted
    // when the loop gets to them, a moment after a client sees them: read
    // until the deltas hold or time is up.
    std::map<std::string, double> deltas;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    do {
      const Exposition after = Scrape();
      deltas.clear();
      for (const auto& [series, value] : after.samples) {
        // A series that appears counts from zero.
        const auto old = before.samples.find(series);
        deltas[series] =
            value - (old == before.samples.end() ? 0 : old->second);
      }
      bool all = true;
      for (const auto& [series, value] : deltas) {
        if (Unpinned(series) || (!scenario.output_exact &&
                                 (series == "parley_roomd_events_sent_total" ||
                                  series == "parley_roomd_sent_bytes_total"))) {
          continue;
        }
        const auto it = expected.find(series);
        all = all && value == (it == expected.end() ? 0 : it->second);
      }
      if (all) break;
      std::this_thread::sleep_for(milliseconds(20));
    } while (SteadyClock::now() < deadline);
    for (const auto& [series, value] : expected) {
      ASSERT_TRUE(deltas.count(series)) << series << " missing";
    }
    for (const auto& [series, value] : deltas) {
      if (Unpinned(series)) continue;
      const auto it = expected.find(series);
      if (!scenario.output_exact &&
          (series == "parley_roomd_events_sent_total" ||
           series == "parley_roomd_sent_bytes_total")) {
        EXPECT_GT(value, 0) << series;
        continue;
      }
      EXPECT_EQ(value, it == expected.end() ? 0 : it->second) << series;
    }
  }
}

TEST_F(MetricsTest, HealthzFailsWhileTheEventLoopIsStalled) {
  StartRoomd({"--health-stall", "0.5", "--test-stall", "2"});
  HttpResponse response;
  ASSERT_TRUE(HttpRequest(metrics_port_, "GET", "/healthz", &response));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok\n");
  const double lagged_before =
      Scrape().Value("parley_roomd_event_loop_lag_seconds_count") -
      Scrape().Value("parley_roomd_event_loop_lag_seconds_bucket{le=\"1\"}");

  const auto stalled_at = SteadyClock::now();
  ASSERT_EQ(kill(roomd_.pid(), SIGUSR1), 0);
  // 503 once the loop has not turned for the bound, not before; /metrics
  // still answers meanwhile, as it never waits for the loop.
  SteadyClock::time_point unhealthy_at{};
  while (SteadyClock::now() < stalled_at + std::chrono::milliseconds(1800)) {
    ASSERT_TRUE(HttpRequest(metrics_port_, "GET", "/healthz", &response));
    if (response.status == 503) {
      unhealthy_at = SteadyClock::now();
      break;
    }
    EXPECT_EQ(response.status, 200);
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_NE(unhealthy_at, SteadyClock::time_point{}) << "never 503";
  EXPECT_GE(unhealthy_at - stalled_at, milliseconds(350));
  EXPECT_NE(response.body.find("event loop has not turned for"),
            std::string::npos)
      << response.body;
  Scrape();

  // Healthy again once the loop runs, and the stall shows in the lag
  // histogram as one run more than a second late.
  const auto deadline = stalled_at + std::chrono::seconds(6);
  do {
    ASSERT_TRUE(HttpRequest(metrics_port_, "GET", "/healthz", &response));
    if (response.status == 200) break;
    std::this_thread::sleep_for(milliseconds(50));
  } while (SteadyClock::now() < deadline);
  EXPECT_EQ(response.status, 200);
  EXPECT_GE(SteadyClock::now() - stalled_at, std::chrono::milliseconds(1900));
  const Exposition after = Scrape();
  EXPECT_EQ(after.Value("parley_roomd_event_loop_lag_seconds_count") -
                after.Value("parley_roomd_event_loop_lag_seconds_bucket{le="
                            "\"1\"}") -
                lagged_before,
            1);
  EXPECT_GE(after.Value("parley_roomd_event_loop_lag_seconds_sum"), 1.5);
}

TEST_F(MetricsTest, ListenerAnswersOnlyItsTwoPaths) {
  StartRoomd({});
  struct Case {
    const char* method;
    const char* path;
    int status;
    bool body;
  };
  const Case cases[] = {
      {"GET", "/metrics?x=1", 200, true}, {"HEAD", "/metrics", 200, false},
      {"HEAD", "/healthz", 200, false},   {"GET", "/", 404, true},
      {"GET", "/metrics/x", 404, true},   {"POST", "/metrics", 405, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpResponse response;
    // HEAD announces the length of the body it leaves out.
    const bool parsed = HttpRequest(metrics_port_, c.method, c.path, &response);
    EXPECT_EQ(response.status, c.status);
    if (c.body) {
      EXPECT_TRUE(parsed);
      EXPECT_FALSE(response.body.empty());
    } else {
      EXPECT_TRUE(response.body.empty());
      EXPECT_GT(std::stoul(response.headers["content-length"]), 0u);
    }
  }
  // The service's clients are unaffected by a rejected request.
  Client client = Connect();
  EXPECT_TRUE(client->NothingPending());
}

// True when `text` is well-formed UTF-8.
bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80                 ? 1
                          : c >= 0xc2 && c <= 0xdf ? 2
                          : c >= 0xe0 && c <= 0xef ? 3
                          : c >= 0xf0 && c <= 0xf4 ? 4
                                                   : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

TEST_F(MetricsTest, JsonLogLinesParseAndCarryTheirFields) {
  RoomdProcessOptions options;
  options.extra_args = {"--log-format", "json"};
  ASSERT_TRUE(roomd_.Start(options)) << roomd_.error();
  // The service refuses control bytes in uids, so the line feed reaches the
  // log only inside the refusal's message.
  const std::string odd_uid = "odd uid\xff\"\\";
  const std::string refused_uid = "odd\nuid";
  {
    Client admin = Connect();
    admin->Send(2100, CreateContent("json-room", kKey));
    ASSERT_EQ(admin->NextResult(), 2201);
    admin->Send(2101, EnterContent("json-room", kKey, "alice"));
    ASSERT_EQ(admin->NextResult(), 2202);
    Client odd = Connect();
    odd->Send(2101, EnterContent("json-room", kKey, odd_uid));
    ASSERT_EQ(odd->NextResult(), 2202);
    Client refused = Connect();
    refused->Send(2101, EnterContent("json-room", kKey, refused_uid));
    ASSERT_EQ(refused->NextResult(), 2230);
    Client eve = Connect();
    eve->Send(2101, EnterContent("json-room", "wrong", "eve"));
    ASSERT_EQ(eve->NextResult(), 2204);
    admin->Send(2102, RoomContent("json-room", "alice"));
    ASSERT_EQ(admin->NextResult(), 2208);
  }
  ASSERT_TRUE(roomd_.WaitForLog("lost its connection"));

  std::istringstream lines(roomd_.Log());
  std::string line;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::multimap<std::string, Json::Value> by_event;
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  static const std::set<std::string> kLevels = {"debug", "info", "warning",
                                                "error"};
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(IsUtf8(line));
    Json::Value value;
    std::string errors;
    ASSERT_TRUE(
        reader->parse(line.data(), line.data() + line.size(), &value, &errors))
        << errors;
    ASSERT_TRUE(value.isObject());
    EXPECT_TRUE(std::regex_match(value["time"].asString(), kTime));
    EXPECT_EQ(kLevels.count(value["level"].asString()), 1u);
    ASSERT_TRUE(value["event"].isString());
    EXPECT_TRUE(value["message"].isString());
    for (const char* name : {"room", "uid"}) {
      EXPECT_TRUE(!value.isMember(name) || value[name].isString()) << name;
    }
    for (const char* name : {"code", "connection"}) {
      EXPECT_TRUE(!value.isMember(name) || value[name].isUInt()) << name;
    }
    by_event.emplace(value["event"].asString(), value);
  }

  auto find = [&](const std::string& event,
                  const std::string& uid) -> const Json::Value* {
    auto range = by_event.equal_range(event);
    for (auto it = range.first; it != range.second; ++it) {
      if (uid.empty() || it->second["uid"].asString() == uid) {
        return &it->second;
      }
    }
    return nullptr;
  };
  const Json::Value* created = find("room_created", "");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ((*created)["room"], "json-room");
  EXPECT_TRUE((*created)["connection"].isUInt());
  for (const char* event : {"member_entered", "admin_changed", "member_left"}) {
    const Json::Value* line_of_alice = find(event, "alice");
    ASSERT_NE(line_of_alice, nullptr) << event;
    EXPECT_EQ((*line_of_alice)["room"], "json-room") << event;
  }
  // A uid with a quote, a backslash and a byte that is not UTF-8: the line
  // stays one valid line, and the uid reads back with the stray byte as the
  // text \xff.
  const Json::Value* odd_entry = find("member_entered", "odd uid\\xff\"\\");
  ASSERT_NE(odd_entry, nullptr);
  // A refused uid with a line feed stays inside its one line: the line
  // parsed, and its message reads back with the line feed in it.
  const Json::Value* wrong_key = nullptr;
  bool refused_uid_in_message = false;
  auto refusals = by_event.equal_range("request_refused");
  for (auto it = refusals.first; it != refusals.second; ++it) {
    const std::string message = it->second["message"].asString();
    if (message.find(refused_uid) != std::string::npos) {
      refused_uid_in_message = true;
    }
    if (message.find("wrong key") != std::string::npos) {
      wrong_key = &it->second;
    }
  }
  EXPECT_TRUE(refused_uid_in_message);
  ASSERT_NE(wrong_key, nullptr);
  EXPECT_EQ((*wrong_key)["code"], 2101);
  EXPECT_TRUE((*wrong_key)["connection"].isUInt());
  ASSERT_NE(find("member_disconnected", "odd uid\\xff\"\\"), nullptr);
  ASSERT_NE(find("connection_opened", ""), nullptr);
  ASSERT_NE(find("listening", ""), nullptr);
}

}  // namespace
}  // namespace parley
