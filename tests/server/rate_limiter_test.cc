// The rate limits of parley-roomd on a clock the test moves: each budget's
// count and the moment it refills, the held-back failure answers, address
// grouping, the bounded tables, and the hooks in the room rules.
#include "server/rate_limiter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "room/room_frame.h"
#include "server/room_service.h"

namespace parley {
namespace roomd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace ip = boost::asio::ip;

class RateLimiterTest : public ::testing::Test {
 protected:
  RateLimiterTest()
      : log_(open_memstream(&log_text_, &log_size_)),
        logger_(LogLevel::kDebug, log_) {}
  ~RateLimiterTest() override {
    limiter_.reset();
    std::fclose(log_);
    std::free(log_text_);
  }

  void Make(const RateLimitOptions& options) {
    limiter_ = std::make_unique<RateLimiter>(options, &metrics_, &logger_,
                                             [this] { return now_; });
  }

  // A new connection from `address`.
  ConnectionId Open(const std::string& address) {
    const ConnectionId id = next_connection_++;
    limiter_->OnConnectionOpened(id, ip::make_address(address));
    return id;
  }

  std::string Log() {
    std::fflush(log_);
    return std::string(log_text_, log_size_);
  }

  uint64_t Hits(RateLimitKind kind) {
    return metrics_.rate_limited.At(static_cast<size_t>(kind)).value();
  }

  char* log_text_ = nullptr;
  size_t log_size_ = 0;
  std::FILE* log_;
  Logger logger_;
  RoomdMetrics metrics_;
  std::unique_ptr<RateLimiter> limiter_;
  Clock::time_point now_ = Clock::time_point() + seconds(1000);
  ConnectionId next_connection_ = 1;
};

// Limits generous enough to stay out of the way of the one under test.
RateLimitOptions Wide() {
  RateLimitOptions options;
  options.failed_entries_per_address = 1000000;
  options.wrong_keys_per_address = 1000000;
  options.failed_entries_per_connection = 1000000;
  options.wrong_keys_per_room = 1000000;
  options.creations_per_address = 1000000;
  options.creations_per_connection = 1000000;
  return options;
}

// Each budget: N go ahead, the next is held back under its kind, one more
// goes ahead when an interval has passed (not a millisecond before), then
// it is held back again; another address is not touched by it.
TEST_F(RateLimiterTest, BudgetsHoldBackPastTheirCountAndRefillEachInterval) {
  enum class Attempt { kNoSuchRoom, kWrongKey, kCreation };
  struct Case {
    const char* name;
    std::function<void(RateLimitOptions*)> set;
    Attempt attempt;
    bool same_connection;  // else a new connection (same address) each time
    size_t count;
    Clock::duration interval;
    RateLimitKind kind;
  };
  const Case cases[] = {
      {"failed entries of an address",
       [](RateLimitOptions* o) {
         o->failed_entries_per_address = 5;
         o->failed_entry_interval = seconds(10);
       },
       Attempt::kNoSuchRoom, false, 5, seconds(10),
       RateLimitKind::kAddressFailedEntries},
      {"wrong keys count as failed entries too",
       [](RateLimitOptions* o) {
         o->failed_entries_per_address = 4;
         o->failed_entry_interval = seconds(3);
       },
       Attempt::kWrongKey, false, 4, seconds(3),
       RateLimitKind::kAddressFailedEntries},
      {"wrong keys of an address",
       [](RateLimitOptions* o) {
         o->wrong_keys_per_address = 3;
         o->wrong_key_interval = seconds(150);
       },
       Attempt::kWrongKey, false, 3, seconds(150),
       RateLimitKind::kAddressWrongKeys},
      {"creations of an address",
       [](RateLimitOptions* o) {
         o->creations_per_address = 4;
         o->creation_interval = seconds(5);
       },
       Attempt::kCreation, false, 4, seconds(5),
       RateLimitKind::kAddressCreations},
      {"creations of a connection",
       [](RateLimitOptions* o) {
         o->creations_per_connection = 2;
         o->connection_creation_interval = seconds(7);
       },
       Attempt::kCreation, true, 2, seconds(7),
       RateLimitKind::kConnectionCreations},
      {"a time scale shortens the interval",
       [](RateLimitOptions* o) {
         o->wrong_keys_per_address = 2;
         o->wrong_key_interval = seconds(150);
         o->time_scale = 0.001;
       },
       Attempt::kWrongKey, false, 2, milliseconds(150),
       RateLimitKind::kAddressWrongKeys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimitOptions options = Wide();
    c.set(&options);
    Make(options);
    const ConnectionId first = Open("192.0.2.7");
    // Tries once; the kind that held it back, if any.
    auto attempt = [&](ConnectionId connection) {
      std::string detail;
      std::optional<RateLimitKind> held;
      if (c.attempt == Attempt::kCreation) {
        held = limiter_->HoldsBackCreation(connection, &detail);
      } else {
        held = limiter_->HoldsBackEntry(connection, &detail);
        if (!held) {
          limiter_->OnEntryFailed(connection, "r",
                                  c.attempt == Attempt::kWrongKey);
        }
      }
      EXPECT_EQ(held.has_value(), !detail.empty()) << detail;
      return held;
    };
    auto next = [&] {
      return attempt(c.same_connection ? first : Open("192.0.2.7"));
    };
    const uint64_t before = Hits(c.kind);
    for (size_t i = 0; i < c.count; ++i) {
      ASSERT_FALSE(next()) << "attempt " << i;
    }
    EXPECT_EQ(next(), c.kind);
    const uint64_t hits = Hits(c.kind);
    EXPECT_EQ(hits, before + 1);
    now_ += c.interval - milliseconds(1);
    EXPECT_EQ(next(), c.kind) << "refilled before its interval";
    now_ += milliseconds(1);
    EXPECT_FALSE(next()) << "not refilled after its interval";
    EXPECT_EQ(next(), c.kind);
    EXPECT_EQ(Hits(c.kind), hits + 2);
    // Another address has its own budget.
    EXPECT_FALSE(attempt(Open("192.0.2.8")));
    // A whole idle period refills the whole budget.
    now_ += c.interval * static_cast<int>(c.count);
    for (size_t i = 0; i < c.count; ++i) {
      ASSERT_FALSE(next()) << "after the wait, attempt " << i;
    }
    EXPECT_EQ(next(), c.kind);
  }
}

// One address is an IPv4 address (also when it reaches an IPv6 listener
// mapped) or an IPv6 /64: rotating the low 64 bits gains nothing.
TEST_F(RateLimiterTest, AnIpv6Slash64IsOneAddressAndMappedIpv4IsIpv4) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fff9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(RateLimiter::AddressKey(ip::make_address(c.a)) ==
                  RateLimiter::AddressKey(ip::make_address(c.b)),
              c.same);
  }
  EXPECT_EQ(RateLimiter::AddressKeyText(
                RateLimiter::AddressKey(ip::make_address("2001:db8:1:2::7"))),
            "2001:db8:1:2::/64");
  EXPECT_EQ(RateLimiter::AddressKeyText(
                RateLimiter::AddressKey(ip::make_address("::ffff:10.1.2.3"))),
            "10.1.2.3");

  RateLimitOptions options = Wide();
  options.wrong_keys_per_address = 2;
  Make(options);
  std::string detail;
  for (const char* host : {"2001:db8:1:2::1", "2001:db8:1:2::2"}) {
    const ConnectionId connection = Open(host);
    ASSERT_FALSE(limiter_->HoldsBackEntry(connection, &detail));
    limiter_->OnEntryFailed(connection, "r", true);
  }
  EXPECT_EQ(limiter_->HoldsBackEntry(Open("2001:db8:1:2::abcd"), &detail),
            RateLimitKind::kAddressWrongKeys);
  EXPECT_NE(detail.find("2001:db8:1:2::/64"), std::string::npos) << detail;
  EXPECT_FALSE(limiter_->HoldsBackEntry(Open("2001:db8:1:3::1"), &detail));
  EXPECT_EQ(limiter_->tracked_addresses(), 2u);
}

// Past a connection's threshold each failure waits, and an entry while it
// waits is refused unchecked; past a room's threshold every wrong key on
// that room waits, from any address, while other rooms and rooms that do
// not exist are untouched.
TEST_F(RateLimiterTest, ConnectionAndRoomThresholdsHoldBackFailureAnswers) {
  RateLimitOptions options = Wide();
  options.failed_entries_per_connection = 3;
  options.wrong_keys_per_room = 4;
  options.room_failure_interval = seconds(10);
  options.failure_delay = seconds(2);
  Make(options);
  std::string detail;

  const ConnectionId one = Open("192.0.2.1");
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(limiter_->HoldsBackEntry(one, &detail));
    EXPECT_EQ(limiter_->OnEntryFailed(one, "none", false),
              Clock::duration::zero());
  }
  ASSERT_FALSE(limiter_->HoldsBackEntry(one, &detail));
  EXPECT_EQ(limiter_->OnEntryFailed(one, "none", false), seconds(2));
  EXPECT_EQ(limiter_->HoldsBackEntry(one, &detail),
            RateLimitKind::kConnectionPending);
  now_ += seconds(2) - milliseconds(1);
  EXPECT_EQ(limiter_->HoldsBackEntry(one, &detail),
            RateLimitKind::kConnectionPending);
  now_ += milliseconds(1);
  ASSERT_FALSE(limiter_->HoldsBackEntry(one, &detail));
  EXPECT_EQ(limiter_->OnEntryFailed(one, "none", false), seconds(2));
  EXPECT_EQ(Hits(RateLimitKind::kConnectionDelay), 2u);
  // Failures naming no room leave the room table alone.
  EXPECT_EQ(limiter_->tracked_rooms(), 0u);

  // Wrong keys on "calm" from four addresses, then a fifth.
  auto wrong_key = [&](const std::string& room, int address) {
    const ConnectionId c = Open("198.51.100." + std::to_string(address));
    EXPECT_FALSE(limiter_->HoldsBackEntry(c, &detail));
    return limiter_->OnEntryFailed(c, room, true);
  };
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(wrong_key("calm", i), Clock::duration::zero()) << i;
  }
  EXPECT_EQ(wrong_key("calm", 5), seconds(2));
  EXPECT_EQ(wrong_key("other", 6), Clock::duration::zero());
  EXPECT_EQ(Hits(RateLimitKind::kRoomDelay), 1u);
  // One forgiven each interval.
  now_ += seconds(10);
  EXPECT_EQ(wrong_key("calm", 7), Clock::duration::zero());
  EXPECT_EQ(wrong_key("calm", 8), seconds(2));
  EXPECT_EQ(Log().find("room calm past 4 wrong keys"),
            Log().rfind("room calm past 4 wrong keys"))
      << "one warning an episode";
  EXPECT_NE(Log().find("room calm past 4 wrong keys"), std::string::npos);
}

// An attacker rotating addresses and room ids cannot grow the tables past
// their bound; once budgets are full again the records give way to new
// ones, and closed connections leave nothing behind.
TEST_F(RateLimiterTest, TablesStayBoundedWhileAddressesRotate) {
  RateLimitOptions options;
  options.max_tracked = 1000;
  Make(options);
  std::string detail;
  size_t largest = 0;
  for (uint32_t i = 0; i < 100000; ++i) {
    const ip::address_v4 address(0x0a000000u + i);  // 10.0.0.0/8
    const ConnectionId c = next_connection_++;
    limiter_->OnConnectionOpened(c, address);
    ASSERT_FALSE(limiter_->HoldsBackEntry(c, &detail)) << i;
    limiter_->OnEntryFailed(c, std::to_string(i), true);
    limiter_->OnConnectionClosed(c);
    largest = std::max(largest, std::max(limiter_->tracked_addresses(),
                                         limiter_->tracked_rooms()));
  }
  EXPECT_EQ(largest, 1000u);
  EXPECT_EQ(limiter_->tracked_connections(), 0u);
  const std::string warning = "1000 addresses owe at once";
  EXPECT_NE(Log().find(warning), std::string::npos);
  EXPECT_EQ(Log().find(warning), Log().rfind(warning));

  // The hosts of one /64 are one record.
  for (uint32_t i = 0; i < 1000; ++i) {
    ip::address_v6::bytes_type bytes{0x20, 0x01, 0x0d, 0xb8};
    bytes[12] = static_cast<uint8_t>(i >> 8);
    bytes[15] = static_cast<uint8_t>(i);
    const ConnectionId c = next_connection_++;
    limiter_->OnConnectionOpened(c, ip::address_v6(bytes));
    limiter_->HoldsBackEntry(c, &detail);
    limiter_->OnConnectionClosed(c);
  }
  EXPECT_EQ(limiter_->tracked_addresses(), 1000u);
  // Budgets full again (150 s a wrong key, 30 of them): each new address
  // makes two old records go.
  now_ += seconds(150 * 30);
  for (uint32_t i = 0; i < 400; ++i) {
    const ConnectionId c = next_connection_++;
    limiter_->OnConnectionOpened(c, ip::address_v4(0x0b000000u + i));
    limiter_->HoldsBackEntry(c, &detail);
    limiter_->OnConnectionClosed(c);
  }
  EXPECT_LE(limiter_->tracked_addresses(), 600u);
}

// The room rules with the limits: what is held back is refused unchecked
// (a right key too, and nothing changes), failure answers past a room's
// threshold go out late while a right key enters at once.
class RecordingOutput : public RoomServiceOutput {
 public:
  struct Sent {
    ConnectionId connection;
    int result;
    std::string reason;  // of a 2230
    Clock::duration delay;
  };
  void Send(ConnectionId connection, const Frame& frame) override {
    Record(connection, frame, Clock::duration::zero());
  }
  void SendAfter(ConnectionId connection, const Frame& frame,
                 Clock::duration delay) override {
    Record(connection, frame, delay);
  }
  // What was sent since the last call.
  std::vector<Sent> Take() { return std::move(sent_); }

 private:
  void Record(ConnectionId connection, const Frame& frame,
              Clock::duration delay) {
    decoder_.Feed(
        reinterpret_cast<const uint8_t*>(frame->data()), frame->size(),
        [&](const Json::Value& content) {
          sent_.push_back({connection, content["result"].asInt(),
                           content["data"]["reason"].asString(), delay});
        });
  }
  RoomFrameDecoder decoder_;
  std::vector<Sent> sent_;
};

TEST_F(RateLimiterTest, RoomRulesAskTheLimitsBeforeTheyCheck) {
  RateLimitOptions options = Wide();
  options.wrong_keys_per_address = 6;
  options.wrong_keys_per_room = 3;
  options.failure_delay = seconds(1);
  options.creations_per_address = 1;
  Make(options);
  RecordingOutput output;
  RoomService service(RoomServiceOptions(), &output, &logger_, &metrics_);
  service.SetRateLimiter(limiter_.get());
  auto request = [&](ConnectionId c, int cmd, const std::string& key,
                     const std::string& uid) {
    Json::Value content(Json::objectValue);
    content["cmd"] = cmd;
    content["room_id"] = "calm";
    content["room_key"] = key;
    content["uid"] = uid;
    content["room_theme"] = "t";
    content["allow_join_in_meeting"] = true;
    service.OnContent(c, content, now_);
    std::vector<RecordingOutput::Sent> sent = output.Take();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? RecordingOutput::Sent{} : sent.front();
  };

  const ConnectionId admin = Open("192.0.2.1");
  ASSERT_EQ(request(admin, 2100, "k", "").result, 2201);
  ASSERT_EQ(request(admin, 2101, "k", "admin").result, 2202);
  // A second creation from the same address is over its budget of one,
  // and the id is not looked at: no 2203 for an id in use.
  const RecordingOutput::Sent creation =
      request(Open("192.0.2.1"), 2100, "x", "");
  EXPECT_EQ(creation.result, 2230);
  EXPECT_EQ(creation.reason, "rate_limited");

  // Wrong keys from the attacker's address: three answered at once, the
  // next ones late (the room's threshold).
  for (int i = 0; i < 6; ++i) {
    const RecordingOutput::Sent answer =
        request(Open("203.0.113.9"), 2101, "guess", "eve");
    EXPECT_EQ(answer.result, 2204);
    EXPECT_EQ(answer.delay, i < 3 ? Clock::duration::zero() : seconds(1)) << i;
  }
  // The right key from another address enters at once.
  const RecordingOutput::Sent bob =
      request(Open("192.0.2.2"), 2101, "k", "bob");
  EXPECT_EQ(bob.result, 2202);
  EXPECT_EQ(bob.delay, Clock::duration::zero());
  // The attacker's address is spent: even the right key is refused
  // unchecked, and the room does not change.
  const RecordingOutput::Sent held =
      request(Open("203.0.113.9"), 2101, "k", "eve");
  EXPECT_EQ(held.result, 2230);
  EXPECT_EQ(held.reason, "rate_limited");
  EXPECT_EQ(service.MemberUids("calm"),
            (std::vector<std::string>{"admin", "bob"}));
  EXPECT_EQ(
      metrics_.refusals.At(1, static_cast<size_t>(RefusalReason::kRateLimited))
          .value(),
      1u);
}

// A speak, leave, destroy or administrative request naming a room the
// connection is not in tells rooms apart too ("no such room" against "not a
// member"): such refusals take from the address's failed entries, and once
// they are spent the requests are refused unchecked, so an existing room
// answers like a missing one. Requests in the connection's own room pass.
TEST_F(RateLimiterTest, OtherRequestsDoNotTellRoomsApartFaster) {
  RateLimitOptions options = Wide();
  options.failed_entries_per_address = 3;
  Make(options);
  RecordingOutput output;
  RoomService service(RoomServiceOptions(), &output, &logger_, &metrics_);
  service.SetRateLimiter(limiter_.get());
  auto request = [&](ConnectionId c, int cmd, const std::string& room,
                     const std::string& uid = "admin") {
    Json::Value content(Json::objectValue);
    content["cmd"] = cmd;
    content["room_id"] = room;
    content["room_key"] = "k";
    content["uid"] = uid;
    content["room_theme"] = "t";
    content["allow_join_in_meeting"] = true;
    service.OnContent(c, content, now_);
    std::vector<RecordingOutput::Sent> sent = output.Take();
    return sent.empty()                  ? std::string("nothing")
           : sent.front().result == 2230 ? sent.front().reason
                                         : std::to_string(sent.front().result);
  };
  // The prober's address is also the administrator's.
  const ConnectionId admin = Open("203.0.113.5");
  ASSERT_EQ(request(admin, 2100, "calm"), "2201");
  ASSERT_EQ(request(admin, 2101, "calm"), "2202");
  const ConnectionId prober = Open("203.0.113.5");
  EXPECT_EQ(request(prober, 2110, "calm", "eve"), "not_member");
  const int cmds[] = {2110, 2102, 2103};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(request(prober, cmds[i], "gone" + std::to_string(i), "eve"),
              "no_such_room")
        << cmds[i];
  }
  for (const char* room : {"calm", "gone9"}) {
    EXPECT_EQ(request(prober, 2113, room), "rate_limited") << room;
  }
  EXPECT_EQ(request(Open("203.0.113.5"), 2101, "calm"), "rate_limited");
  // The administrator's own room still answers it.
  EXPECT_EQ(request(admin, 2110, "calm"), "2218");
  // Another address is untouched.
  EXPECT_EQ(request(Open("192.0.2.99"), 2110, "calm", "eve"), "not_member");
}

}  // namespace
}  // namespace roomd
}  // namespace parley
