// parley-roomd's rate limits over loopback: guessing a key and scanning
// room ids from one address over many connections, the attempt rate
// measured and the time to success computed from it; a right key entering
// during an attack; creations past their bound; and each limit's refill and
// threshold with small option values.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <regex>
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
using std::chrono::seconds;
using testing::CreateContent;
using testing::EnterContent;
using testing::Exposition;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::ParseExposition;
using testing::RoomdClient;
using testing::RoomdProcess;
using testing::RoomdProcessOptions;
using Client = std::unique_ptr<RoomdClient>;
using SteadyClock = std::chrono::steady_clock;

constexpr char kKey[] = "KEY-never-log";
constexpr double kDay = 24 * 3600;
constexpr double kWeek = 7 * kDay;

double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

bool RateLimited(const Json::Value& answer) {
  return answer["result"].asInt() == 2230 &&
         answer["data"]["reason"].asString() == "rate_limited";
}

// What an attack achieved. An attempt is "checked" when the service looked
// at it (answered 2202, 2203 or 2204), "limited" when it was refused
// rate_limited unchecked. Attempts are told apart by when they were sent,
// since an answer held back may come after later ones; the sustained pace
// is taken from a little after the first refusal on, so that attempts in
// flight when the burst ran out (which the service may take in any order)
// count to the burst.
// The longest an attack runs, whatever its burst took.
constexpr double kMaxAttackSeconds = 30;

struct AttackFigures {
  static constexpr double kSettle = 0.3;  // seconds
  size_t checked = 0;
  size_t limited = 0;
  size_t burst = 0;  // checked of those sent up to kSettle after the refusal
  double burst_seconds = -1;         // when the first refused attempt was sent
  double seconds = 0;                // the whole attack
  std::vector<std::string> hits;     // room ids answered 2204 (they exist)
  std::vector<double> checked_sent;  // when each checked attempt was sent

  // Checked attempts per second once the burst was spent.
  double SustainedRate() const {
    return burst_seconds < 0 ? 0
                             : static_cast<double>(checked - burst) /
                                   (seconds - burst_seconds - kSettle);
  }
  // How long `attempts` checked attempts take at the measured pace: the
  // burst as fast as it went, the rest at the sustained rate.
  double SecondsFor(double attempts) const {
    const double rate = SustainedRate();
    if (rate <= 0) return 1e300;
    return burst_seconds + std::max(0.0, attempts - burst) / rate;
  }
};

// The most the burst of a budget of `n` (one more each `interval` seconds)
// may count when 64 connections attack: the attempts in flight when it ran
// out, and the refills until it ran out and of the settling time.
size_t MostInBurst(const AttackFigures& f, size_t n, double interval) {
  return n + 64 +
         static_cast<size_t>((f.burst_seconds + AttackFigures::kSettle) /
                             interval) +
         1;
}

class RoomdRateLimitTest : public ::testing::Test {
 protected:
  void StartRoomd(std::vector<std::string> args = {}) {
    RoomdProcessOptions options;
    options.idle_timeout_s = 600;
    args.insert(args.begin(), {"--metrics", "127.0.0.1:0"});
    options.extra_args = args;
    ASSERT_TRUE(roomd_.Start(options)) << roomd_.error();
    ASSERT_TRUE(roomd_.WaitForLog("metrics listening on 127.0.0.1:"));
    std::smatch match;
    const std::string log = roomd_.Log();
    ASSERT_TRUE(std::regex_search(
        log, match, std::regex("metrics listening on 127\\.0\\.0\\.1:(\\d+)")));
    metrics_port_ = std::stoi(match[1]);
  }

  void TearDown() override {
    if (roomd_.running()) {
      EXPECT_EQ(roomd_.Log().find(kKey), std::string::npos)
          << "a room key was logged";
    }
  }

  Client Connect(const char* source = nullptr) {
    auto client = std::make_unique<RoomdClient>();
    EXPECT_TRUE(client->Connect(roomd_.port(), 0, source));
    return client;
  }

  // A room entered by its creator (from 127.0.0.1).
  Client CreateRoom(const std::string& room_id, const std::string& key) {
    Client admin = Connect();
    admin->Send(2100, CreateContent(room_id, key));
    EXPECT_EQ(admin->NextResult(), 2201) << room_id;
    admin->Send(2101, EnterContent(room_id, key, "admin"));
    EXPECT_EQ(admin->NextResult(), 2202) << room_id;
    return admin;
  }

  double Metric(const std::string& series) {
    HttpResponse response;
    Exposition exposition;
    std::string error;
    EXPECT_TRUE(HttpRequest(metrics_port_, "GET", "/metrics", &response));
    EXPECT_TRUE(ParseExposition(response.body, &exposition, &error)) << error;
    return exposition.Value(series);
  }

  // Entries from `source` over `connections` connections, each with one
  // entry in flight (so that every answer belongs to the entry before it),
  // until `duration` has passed after the burst was spent (its first
  // refusal and the settling time), so that the sustained pace is always
  // measured over that long however slowly the burst went (a sanitizer
  // build on a loaded machine takes seconds for it); at most kMaxAttack in
  // all. `next` makes each entry's content; `midway` runs once at half of
  // `duration` from the start.
  AttackFigures Attack(const char* source, int connections,
                       SteadyClock::duration duration,
                       const std::function<Json::Value()>& next,
                       const std::function<void()>& midway = nullptr) {
    AttackFigures figures;
    std::vector<Client> clients;
    std::vector<Json::Value> in_flight(connections);
    std::vector<double> sent_at(connections);
    std::vector<pollfd> fds;
    const SteadyClock::time_point start = SteadyClock::now();
    for (int i = 0; i < connections; ++i) {
      clients.push_back(Connect(source));
      in_flight[i] = next();
      sent_at[i] = SecondsSince(start);
      clients[i]->Send(2101, in_flight[i]);
      fds.push_back({clients[i]->fd(), POLLIN, 0});
    }
    bool midway_done = !midway;
    const double window = std::chrono::duration<double>(duration).count();
    auto over = [&] {
      const double now = SecondsSince(start);
      if (now >= kMaxAttackSeconds) return true;
      return figures.burst_seconds >= 0 &&
             now >= figures.burst_seconds + AttackFigures::kSettle + window;
    };
    while (!over()) {
      if (!midway_done && SteadyClock::now() - start >= duration / 2) {
        midway_done = true;
        midway();
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (int i = 0; i < connections; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        while (std::optional<Json::Value> answer =
                   clients[i]->Next(milliseconds(0))) {
          const int result = (*answer)["result"].asInt();
          if (RateLimited(*answer)) {
            if (figures.limited++ == 0 || sent_at[i] < figures.burst_seconds) {
              figures.burst_seconds = sent_at[i];
            }
          } else {
            EXPECT_TRUE(result >= 2202 && result <= 2204) << *answer;
            ++figures.checked;
            figures.checked_sent.push_back(sent_at[i]);
            if (result == 2204) {
              figures.hits.push_back(in_flight[i]["room_id"].asString());
            }
          }
          in_flight[i] = next();
          sent_at[i] = SecondsSince(start);
          clients[i]->Send(2101, in_flight[i]);
        }
      }
    }
    figures.seconds = SecondsSince(start);
    for (const double at : figures.checked_sent) {
      if (figures.burst_seconds < 0 ||
          at < figures.burst_seconds + AttackFigures::kSettle) {
        ++figures.burst;
      }
    }
    std::sort(figures.hits.begin(), figures.hits.end());
    return figures;
  }

  RoomdProcess roomd_;
  int metrics_port_ = -1;
};

// A random 4-digit key guessed from one address over 64 connections, every
// limit at its default and time running a thousand times faster (the test
// time scale), so that the refill the defaults allow is seen in seconds.
// The expected time to success is that of 5,000.5 checked guesses (the
// mean for a key among 10,000 tried without repetition) at the measured
// pace, scaled back to real time: it must exceed a week. Halfway through,
// a member with the right key from another address enters.
TEST_F(RoomdRateLimitTest, GuessingAKeyFromOneAddressTakesOverAWeek) {
  constexpr double kScale = 0.001;
  StartRoomd({"--test-time-scale", "0.001"});
  std::mt19937 random(20261221);
  std::vector<int> keys(10000);
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), random);
  char key[8];
  std::snprintf(key, sizeof(key), "%04d", keys.back());
  keys.pop_back();  // the attacker tries it last: no early end
  Client admin = CreateRoom("vault", key);
  size_t guess = 0;
  auto next = [&] {
    char text[8];
    std::snprintf(text, sizeof(text), "%04d", keys[guess++ % keys.size()]);
    return EnterContent("vault", text, "eve" + std::to_string(guess));
  };
  int member_result = -1;
  double member_seconds = -1;
  auto member_enters = [&] {
    Client bob = Connect();
    const SteadyClock::time_point sent = SteadyClock::now();
    bob->Send(2101, EnterContent("vault", key, "bob"));
    member_result = bob->NextResult();
    member_seconds = SecondsSince(sent);
  };
  const AttackFigures f =
      Attack("127.0.0.7", 64, seconds(3), next, member_enters);
  const double expected = f.SecondsFor(5000.5) / kScale;
  std::printf(
      "key guessing: %zu checked (%zu in the burst, the first refused after "
      "%.3f "
      "s), %zu refused, %.2f checked/s after the burst (%.5f/s unscaled): "
      "expected time to the key %.1f days; right-key entry %.1f ms\n",
      f.checked, f.burst, f.burst_seconds, f.limited, f.SustainedRate(),
      f.SustainedRate() * kScale, expected / kDay, member_seconds * 1000);
  EXPECT_EQ(member_result, 2202);
  // The wrong keys an address has at once, and what the settling time and
  // the attempts in flight add.
  EXPECT_GE(f.burst, 30u);
  EXPECT_LE(f.burst, MostInBurst(f, 30, 150 * kScale));
  EXPECT_GT(f.limited, f.checked) << "the attacker did not outpace the limit";
  EXPECT_GT(f.checked, f.burst) << "no refill seen";
  EXPECT_GT(expected, kWeek);
}

// A scan of the library's 6-digit id space from one address over 64
// connections, at the defaults with time 50 times faster: the time to
// scan it all, scaled back, must exceed a day. The planted rooms at the
// start of the range are found: the answers are real.
TEST_F(RoomdRateLimitTest, ScanningTheIdSpaceFromOneAddressTakesOverADay) {
  constexpr double kScale = 0.02;
  StartRoomd({"--test-time-scale", "0.02"});
  std::vector<Client> planted;
  for (const char* id : {"000007", "000070", "000300"}) {
    planted.push_back(CreateRoom(id, kKey));
  }
  int id = 0;
  auto next = [&] {
    char text[8];
    std::snprintf(text, sizeof(text), "%06d", id++);
    return EnterContent(text, "0000", "scanner");
  };
  const AttackFigures f = Attack("127.0.0.8", 64, seconds(3), next);
  const double all = f.SecondsFor(1e6) / kScale;
  std::printf(
      "id scan: %zu checked (%zu in the burst, the first refused after %.3f "
      "s), "
      "%zu refused, %.1f checked/s after the burst (%.2f/s unscaled): the "
      "whole 6-digit space in %.1f hours, half of it in %.1f hours; %zu "
      "rooms found\n",
      f.checked, f.burst, f.burst_seconds, f.limited, f.SustainedRate(),
      f.SustainedRate() * kScale, all / 3600, f.SecondsFor(5e5) / kScale / 3600,
      f.hits.size());
  EXPECT_EQ(f.hits, (std::vector<std::string>{"000007", "000070", "000300"}));
  EXPECT_GE(f.burst, 500u);
  EXPECT_LE(f.burst, MostInBurst(f, 500, 0.2 * kScale));
  EXPECT_GT(f.limited, 0u) << "the attacker did not outpace the limit";
  EXPECT_GT(f.checked, f.burst) << "no refill seen";
  EXPECT_GT(all, kDay);
}

// At the real defaults: 40 wrong keys from one address on 40 connections.
// The room's first 20 are answered at once, the next 10 (still within the
// address's 30) a second late, the last 10 refused unchecked. A right key
// from another address, sent after them, enters before any held-back
// answer arrives, and those arrive no sooner than the second.
TEST_F(RoomdRateLimitTest, ARightKeyEntersAtOnceWhileFailuresAreHeldBack) {
  StartRoomd();
  Client admin = CreateRoom("calm", kKey);
  std::vector<Client> attackers;
  const SteadyClock::time_point sent = SteadyClock::now();
  for (int i = 0; i < 40; ++i) {
    attackers.push_back(Connect("127.0.0.9"));
    attackers.back()->Send(
        2101, EnterContent("calm", "w" + std::to_string(i), "eve"));
  }
  Client bob = Connect();
  bob->Send(2101, EnterContent("calm", kKey, "bob"));
  ASSERT_EQ(bob->NextResult(), 2202);
  const SteadyClock::time_point bob_entered = SteadyClock::now();
  // What came well before the second is up was answered at once.
  int at_once = 0, limited = 0;
  std::vector<RoomdClient*> held;
  for (Client& attacker : attackers) {
    std::optional<Json::Value> answer = attacker->Next(std::max(
        milliseconds(0), std::chrono::duration_cast<milliseconds>(
                             sent + milliseconds(700) - SteadyClock::now())));
    if (!answer) {
      held.push_back(attacker.get());
    } else if (RateLimited(*answer)) {
      ++limited;
    } else {
      EXPECT_EQ((*answer)["result"].asInt(), 2204);
      ++at_once;
    }
  }
  EXPECT_EQ(at_once, 20);
  EXPECT_EQ(limited, 10);
  ASSERT_EQ(held.size(), 10u);
  for (RoomdClient* attacker : held) {
    EXPECT_EQ(attacker->NextResult(seconds(5)), 2204);
    // Not before the second, and after the right key's answer.
    EXPECT_GE(SteadyClock::now() - sent, seconds(1)) << "held back too short";
    EXPECT_LT(bob_entered, SteadyClock::now());
  }
  const double bob_seconds =
      std::chrono::duration<double>(bob_entered - sent).count();
  std::printf("right-key entry answered %.1f ms after the attack began\n",
              bob_seconds * 1000);
  EXPECT_EQ(Metric("parley_roomd_rate_limited_total{kind=\"room_delay\"}"), 10);
  EXPECT_EQ(
      Metric("parley_roomd_rate_limited_total{kind=\"address_wrong_keys\"}"),
      10);
  EXPECT_EQ(
      Metric("parley_roomd_refusals_total{code=\"2101\",reason=\"wrong_key\"}"),
      30);
  EXPECT_TRUE(roomd_.WaitForLog("wrong keys from 127.0.0.9 over the limit"));
}

// At the defaults: 10 creations on one connection, then a refusal; 100 from
// one address, then a refusal on a fresh connection; another address still
// creates. A refused creation does not look at the id (no 2203 for an id in
// use) and is counted.
TEST_F(RoomdRateLimitTest, CreationsPastTheirBoundAreRefused) {
  StartRoomd();
  Client admin = CreateRoom("taken", kKey);
  auto create = [](RoomdClient* client, const std::string& id) {
    client->Send(2100, CreateContent(id, kKey));
    std::optional<Json::Value> answer = client->Next();
    if (!answer) return std::string("nothing");
    if (RateLimited(*answer)) {
      EXPECT_EQ((*answer)["data"]["request"].asInt(), 2100);
      return std::string("rate_limited");
    }
    return std::to_string((*answer)["result"].asInt());
  };
  int n = 0;
  std::vector<Client> creators;
  for (int c = 0; c < 10; ++c) {
    creators.push_back(Connect("127.0.0.10"));
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(create(creators.back().get(), "c" + std::to_string(++n)),
                "2201")
          << n;
    }
  }
  EXPECT_EQ(create(creators.front().get(), "taken"), "rate_limited");
  Client fresh = Connect("127.0.0.10");
  EXPECT_EQ(create(fresh.get(), "taken"), "rate_limited");
  Client elsewhere = Connect("127.0.0.11");
  EXPECT_EQ(create(elsewhere.get(), "taken"), "2203");
  EXPECT_EQ(create(elsewhere.get(), "mine"), "2201");
  EXPECT_EQ(
      Metric("parley_roomd_rate_limited_total{kind=\"connection_creations\"}"),
      1);
  EXPECT_EQ(
      Metric("parley_roomd_rate_limited_total{kind=\"address_creations\"}"), 1);
}

// Each budget with small values: N go ahead, the next is refused, still at
// half the interval, one more after it, then refused again.
TEST_F(RoomdRateLimitTest, BudgetsRefillAsDocumented) {
  enum class Attempt { kWrongKey, kNoSuchRoom, kCreation };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Attempt attempt;
    bool same_connection;
    int count;
  };
  const Case cases[] = {
      {"wrong keys of an address",
       {"--wrong-keys-per-address", "3", "--wrong-key-interval", "1"},
       Attempt::kWrongKey,
       false,
       3},
      {"failed entries of an address",
       {"--failed-entries-per-address", "4", "--failed-entry-interval", "1"},
       Attempt::kNoSuchRoom,
       false,
       4},
      {"creations of an address",
       {"--creations-per-address", "3", "--creation-interval", "1"},
       Attempt::kCreation,
       false,
       2},  // the room the test enters is the address's first creation
      {"creations of a connection",
       {"--creations-per-connection", "2", "--connection-creation-interval",
        "1"},
       Attempt::kCreation,
       true,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRoomd(c.args);
    Client admin = CreateRoom("calm", kKey);
    Client same = Connect();
    int n = 0;
    // The answer to one attempt: true when it went ahead.
    auto attempt = [&] {
      Client fresh;
      RoomdClient* client = same.get();
      if (!c.same_connection) {
        fresh = Connect();
        client = fresh.get();
      }
      const std::string id = "n" + std::to_string(++n);
      switch (c.attempt) {
        case Attempt::kWrongKey:
          client->Send(2101, EnterContent("calm", "wrong", "eve"));
          break;
        case Attempt::kNoSuchRoom:
          client->Send(2101, EnterContent(id, kKey, "eve"));
          break;
        case Attempt::kCreation:
          client->Send(2100, CreateContent(id, kKey));
          break;
      }
      std::optional<Json::Value> answer = client->Next();
      EXPECT_TRUE(answer);
      return answer && !RateLimited(*answer);
    };
    for (int i = 0; i < c.count; ++i) ASSERT_TRUE(attempt()) << i;
    const SteadyClock::time_point spent = SteadyClock::now();
    EXPECT_FALSE(attempt());
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_FALSE(attempt()) << "refilled before its interval";
    std::this_thread::sleep_until(spent + milliseconds(1100));
    EXPECT_TRUE(attempt()) << "not refilled after its interval";
    EXPECT_FALSE(attempt());
    roomd_.Stop();
  }
}

// Past a connection's threshold its failure answer waits the failure delay
// and an entry meanwhile is refused at once; past a room's threshold a wrong
// key from anywhere waits, while a right key sent after it enters first.
TEST_F(RoomdRateLimitTest, ThresholdsHoldBackFailuresNeverSuccesses) {
  StartRoomd({"--failed-entries-per-connection", "2", "--wrong-keys-per-room",
              "3", "--failure-delay", "0.5"});
  Client admin = CreateRoom("calm", kKey);

  Client one = Connect();
  for (int i = 0; i < 2; ++i) {
    one->Send(2101, EnterContent("none", kKey, "eve"));
    ASSERT_EQ(one->NextResult(milliseconds(300)), 2203) << i;
  }
  SteadyClock::time_point sent = SteadyClock::now();
  one->Send(2101, EnterContent("none", kKey, "eve"));
  one->Send(2101, EnterContent("calm", kKey, "eve"));
  std::optional<Json::Value> first = one->Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(RateLimited(*first)) << *first;
  EXPECT_EQ(one->NextResult(), 2203);
  EXPECT_GE(SteadyClock::now() - sent, milliseconds(500));
  // Once the held-back answer is out, the connection enters.
  one->Send(2101, EnterContent("calm", kKey, "eve"));
  EXPECT_EQ(one->NextResult(), 2202);

  const char* const sources[] = {"127.0.0.21", "127.0.0.22", "127.0.0.23"};
  for (const char* source : sources) {
    Client guesser = Connect(source);
    guesser->Send(2101, EnterContent("calm", "wrong", "mallory"));
    ASSERT_EQ(guesser->NextResult(milliseconds(300)), 2204) << source;
  }
  Client late = Connect("127.0.0.24");
  Client bob = Connect("127.0.0.25");
  sent = SteadyClock::now();
  late->Send(2101, EnterContent("calm", "wrong", "mallory"));
  bob->Send(2101, EnterContent("calm", kKey, "bob"));
  EXPECT_EQ(bob->NextResult(), 2202);
  EXPECT_EQ(late->NextResult(milliseconds(0)), -1) << "not held back";
  EXPECT_EQ(late->NextResult(), 2204);
  EXPECT_GE(SteadyClock::now() - sent, milliseconds(500));
  EXPECT_TRUE(roomd_.WaitForLog("room calm past 3 wrong keys"));
}

}  // namespace
}  // namespace parley
