// Rate limits of parley-roomd: failed entries (no such room, wrong key) and
// creations, per connection, per source address and per room, so that keys
// cannot be guessed nor room ids scanned at network speed. Plain logic with
// an injectable clock; the room rules ask it before they check an entry or
// a creation and tell it of every failed entry. Everything runs on the one
// event-loop thread (or a test's thread), like the RoomService.
//
// The stages, and why each answers the way it does:
// - Per address (an IPv6 /64 counts as one address): each address has a
//   budget of failed entries and one of wrong keys, each N at once and then
//   one more every interval. While either is spent, the address's entries
//   are refused rate_limited without being checked at all, so that neither
//   pipelining nor fresh connections tell the attacker anything more. Any
//   other request naming a room the connection is not in is held back the
//   same way, and its "no such room" counts as a failed entry, since it
//   tells rooms apart as well. This stage carries the guarantee (a 4-digit
//   key takes over a week, a scan of the id space over a day).
// - Per connection: past N failures on one connection, each further failure
//   is answered only after the failure delay, and an entry sent while such
//   an answer is still held back is refused rate_limited unchecked.
// - Per room: past N wrong keys on one room (one forgiven each interval),
//   every further wrong key on it is answered after the failure delay. An
//   entry with the right key is checked and answered at once: the delay is
//   only ever put on failures.
// Creations have a budget per address and one per connection; a creation
// over either is refused rate_limited before the id is looked at.
//
// Memory: per-address and per-room records are kept in tables of at most
// `max_tracked` entries each; a record whose budgets are all full again is
// dropped, and beyond the bound the least recently used one goes.
#ifndef PARLEY_SERVER_RATE_LIMITER_H_
#define PARLEY_SERVER_RATE_LIMITER_H_

#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/metrics.h"
#include "server/room_service.h"
#include "server/roomd_log.h"

namespace parley {
namespace roomd {

struct RateLimitOptions {
  // Failed entries (either kind) of one address: this many at once, then one
  // more every interval. With the defaults a scan of the library's 6-digit
  // id space takes 55 hours (a given room is found after 28 on average).
  size_t failed_entries_per_address = 500;
  Clock::duration failed_entry_interval = std::chrono::milliseconds(200);
  // Wrong keys of one address: with the defaults a random 4-digit key is
  // found after 8.6 days on average.
  size_t wrong_keys_per_address = 30;
  Clock::duration wrong_key_interval = std::chrono::seconds(150);
  // Failures one connection may have before its failure answers wait.
  size_t failed_entries_per_connection = 20;
  // Wrong keys on one room, one forgiven every interval, before every
  // further wrong key on it waits.
  size_t wrong_keys_per_room = 20;
  Clock::duration room_failure_interval = std::chrono::seconds(30);
  // How long a failure answer waits past the connection or room threshold.
  Clock::duration failure_delay = std::chrono::seconds(1);
  // Creations of one address and of one connection: this many at once, then
  // one more every interval.
  size_t creations_per_address = 100;
  Clock::duration creation_interval = std::chrono::seconds(1);
  size_t creations_per_connection = 10;
  Clock::duration connection_creation_interval = std::chrono::seconds(10);
  // Addresses, and rooms, with a record each at most.
  size_t max_tracked = 65536;
  // Test only: every interval and delay above is multiplied by this, so
  // that a test sees in seconds what the defaults do in days.
  double time_scale = 1;
};

// What held a request back: the label values of the rate-limit metric.
enum class RateLimitKind {
  kAddressFailedEntries,  // entry refused: the address's failures are spent
  kAddressWrongKeys,      // entry refused: the address's wrong keys are spent
  kConnectionPending,     // entry refused: a failure answer is still held back
  kConnectionDelay,       // failure answered late: the connection's threshold
  kRoomDelay,             // failure answered late: the room's threshold
  kAddressCreations,      // creation refused: the address's budget is spent
  kConnectionCreations,   // creation refused: the connection's budget is spent
  kCount
};
const char* RateLimitKindName(RateLimitKind kind);

// A budget of N at once and one more every interval, kept as the time at
// which it is full again (so a record is one time point, and "full" is the
// test for dropping it). An interval of zero never runs out.
class RateBudget {
 public:
  bool HasToken(Clock::time_point now, size_t capacity,
                Clock::duration interval) const;
  // Takes a token (whether or not one was left; the debt never grows past
  // an empty budget).
  void Take(Clock::time_point now, size_t capacity, Clock::duration interval);
  bool Full(Clock::time_point now) const { return full_at_ <= now; }
  // How long until the next token.
  Clock::duration UntilToken(Clock::time_point now, size_t capacity,
                             Clock::duration interval) const;

 private:
  Clock::time_point full_at_{};
};

class RateLimiter {
 public:
  using NowFunction = std::function<Clock::time_point()>;

  // `metrics` and `logger` must outlive the limiter; `now` defaults to the
  // steady clock.
  RateLimiter(RateLimitOptions options, RoomdMetrics* metrics, Logger* logger,
              NowFunction now = NowFunction());
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // A connection from `address`. Connections never announced have no
  // address stage (the room rules driven without a network).
  void OnConnectionOpened(ConnectionId connection,
                          const boost::asio::ip::address& address);
  void OnConnectionClosed(ConnectionId connection);

  // Asked before an entry is checked: the reason it is refused unchecked,
  // with a detail for the log, or nothing when it may be checked.
  std::optional<RateLimitKind> HoldsBackEntry(ConnectionId connection,
                                              std::string* detail);
  // An entry that failed: `wrong_key` false for no such room. Returns how
  // long its answer is to wait (zero: at once).
  Clock::duration OnEntryFailed(ConnectionId connection,
                                const std::string& room_id, bool wrong_key);
  // Any other request that named a room that does not exist (answered
  // 2230 no_such_room): it tells rooms apart as a failed entry does, so it
  // takes from the address's failed entries. The room rules hold such
  // requests back with HoldsBackEntry.
  void OnRoomNotFound(ConnectionId connection);
  // Asked before a creation is looked at; when it may go ahead it is
  // counted against the budgets.
  std::optional<RateLimitKind> HoldsBackCreation(ConnectionId connection,
                                                 std::string* detail);

  // Records kept now, for tests of the memory bound.
  size_t tracked_addresses() const { return addresses_.size(); }
  size_t tracked_rooms() const { return rooms_.size(); }
  size_t tracked_connections() const { return connections_.size(); }

  // The table key of an address: IPv4 (also mapped into IPv6) as its four
  // bytes, IPv6 as its /64 prefix.
  static std::string AddressKey(const boost::asio::ip::address& address);
  // The key as the log writes it: "192.0.2.1" or "2001:db8:1:2::/64".
  static std::string AddressKeyText(const std::string& key);

 private:
  struct AddressRecord {
    RateBudget failed_entries;
    RateBudget wrong_keys;
    RateBudget creations;
    // This episode of refusals was logged; it ends when every budget is
    // full again.
    bool warned = false;
  };
  static bool OwesNothing(const AddressRecord& record, Clock::time_point now) {
    return record.failed_entries.Full(now) && record.wrong_keys.Full(now) &&
           record.creations.Full(now);
  }
  struct RoomRecord {
    RateBudget wrong_keys;
    bool warned = false;  // as for addresses
  };
  struct ConnectionRecord {
    std::string address_key;  // empty: no address stage
    size_t failures = 0;
    RateBudget creations;
    Clock::time_point answer_held_until{};
  };

  // A table with a bound, least recently used first out; records that are
  // full again are dropped from the cold end as it goes.
  template <typename Record>
  class Table {
   public:
    explicit Table(size_t max) : max_(max) {}
    Record* Find(const std::string& key);
    // The record of `key`, made when missing; `idle(record)` tells which
    // cold records may be dropped. Sets *dropped_owing when the bound
    // pushed out a record that was not idle.
    template <typename Idle>
    Record& Touch(const std::string& key, const Idle& idle,
                  bool* dropped_owing);
    size_t size() const { return index_.size(); }

   private:
    using Entry = std::pair<std::string, Record>;
    const size_t max_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
  };

  Clock::duration Scaled(Clock::duration period) const;
  AddressRecord* AddressOf(const ConnectionRecord& connection);
  AddressRecord& TouchAddress(const std::string& key);
  void Count(RateLimitKind kind);

  const RateLimitOptions options_;
  RoomdMetrics* const metrics_;
  Logger* const logger_;
  const NowFunction now_;
  // Periods with the time scale applied.
  const Clock::duration failed_entry_interval_;
  const Clock::duration wrong_key_interval_;
  const Clock::duration room_failure_interval_;
  const Clock::duration failure_delay_;
  const Clock::duration creation_interval_;
  const Clock::duration connection_creation_interval_;

  // All state below is used on the service's thread only.
  std::unordered_map<ConnectionId, ConnectionRecord> connections_;
  Table<AddressRecord> addresses_;
  Table<RoomRecord> rooms_;
  // A table at its bound dropped a record that still owed: logged once.
  bool table_full_warned_ = false;
};

// Failure answers the limits hold back, each on a timer of the event loop,
// where `send` runs when it is due. CancelAll drops those not yet sent (the
// service stops), so that no timer keeps the loop running; a cancelled
// timer's handler touches nothing of this object.
class DelayedAnswers {
 public:
  using SendFunction = std::function<void(ConnectionId, const Frame&)>;

  DelayedAnswers(boost::asio::io_context* io, SendFunction send);
  ~DelayedAnswers() { CancelAll(); }
  DelayedAnswers(const DelayedAnswers&) = delete;
  DelayedAnswers& operator=(const DelayedAnswers&) = delete;

  void Schedule(ConnectionId connection, const Frame& frame,
                Clock::duration delay);
  void CancelAll();
  size_t pending() const { return timers_.size(); }

 private:
  boost::asio::io_context* const io_;
  const SendFunction send_;
  // Event-loop thread only.
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<boost::asio::steady_timer>>
      timers_;
};

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_RATE_LIMITER_H_
