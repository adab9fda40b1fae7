/*
 * Limits failed entries, wrong keys and creations with token budgets kept per connection, address
 * and room, and sends held-back answers late. An entry first goes through HoldsBackEntry, which
 * spends nothing; a failure is charged afterwards by OnEntryFailed or OnRoomNotFound, while
 * HoldsBackCreation checks and charges in one call. A budget is one time stamp compared with the
 * clock, so no timer refills it. Address and room records live in bounded tables that forget the
 * least recently used, and connection records last until OnConnectionClosed. DelayedAnswers holds
 * one timer per waiting answer.
 */
#include "server/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

namespace parley {
namespace roomd {
namespace {

// Far beyond any budget a deployment sets, near enough to stay clear of
// overflow when added to a time point.
constexpr Clock::duration kLongest = std::chrono::hours(24 * 365 * 100);

// `period` times `n`, saturated at kLongest.
Clock::duration Times(Clock::duration period, size_t n) {
  // Also keeps a zero period out of the division below.
  if (period <= Clock::duration::zero() || n == 0) {
    return Clock::duration::zero();
  }
  // Dividing the limit avoids the overflow that multiplying first could cause. With a period of
  // one hour the quotient is 876000, so n = 876000 is still multiplied and n = 876001 saturates.
  if (static_cast<uint64_t>(n) >
      static_cast<uint64_t>(kLongest.count() / period.count())) {
    return kLongest;
  }
  return period * static_cast<Clock::rep>(n);
}

// The precision counts significant digits, not decimals: 1.2345 s becomes "1.23 s" and 3600 s
// becomes "3.6e+03 s".
std::string SecondsText(Clock::duration period) {
  std::ostringstream text;
  text.precision(3);
  text << std::chrono::duration<double>(period).count() << " s";
  return text.str();
}

}  // namespace

// The names must stand in the order of the enum, because the kind is the index; the assertion
// checks their number, not their order.
const char* RateLimitKindName(RateLimitKind kind) {
  static const char* const kNames[] = {
      "address_failed_entries", "address_wrong_keys", "connection_pending",
      "connection_delay",       "room_delay",         "address_creations",
      "connection_creations"};
  static_assert(sizeof(kNames) / sizeof(*kNames) ==
                    static_cast<size_t>(RateLimitKind::kCount),
                "a name for every kind");
  const size_t index = static_cast<size_t>(kind);
  return index < static_cast<size_t>(RateLimitKind::kCount) ? kNames[index]
                                                            : "other";
}

// Position i holds the name of kind i, which lets Count use the kind itself as the index into the
// metric's series.
MetricLabel RateLimitKindLabel() {
  MetricLabel label{"kind", {}};
  for (int i = 0; i < static_cast<int>(RateLimitKind::kCount); ++i) {
    label.values.push_back(RateLimitKindName(static_cast<RateLimitKind>(i)));
  }
  return label;
}

// full_at_ is when the budget would be full again, so its distance from now is the debt. One token
// is left while the debt is at most capacity - 1 intervals. With capacity 3 and 10 s, three takes
// at once leave a debt of 30 s, above 20 s, so the next check fails until 10 s have passed. An
// interval of zero or less means no limit, even with capacity 0.
bool RateBudget::HasToken(Clock::time_point now, size_t capacity,
                          Clock::duration interval) const {
  if (interval <= Clock::duration::zero()) return true;
  if (capacity == 0) return false;
  return full_at_ - now <= Times(interval, capacity - 1);
}

// Adds one interval to the debt, counting from now if the budget is already full, so idle time
// earns no extra credit. The cap keeps the debt at capacity intervals: with capacity 3 and 10 s, a
// fourth take at once leaves it at 30 s.
void RateBudget::Take(Clock::time_point now, size_t capacity,
                      Clock::duration interval) {
  if (interval <= Clock::duration::zero()) return;
  full_at_ = std::min(std::max(full_at_, now) + interval,
                      now + Times(interval, capacity));
}

// The wait is the debt beyond what HasToken allows: 30 s owed with capacity 3 and 10 s gives 10 s.
// Zero also comes back for capacity 0, where HasToken can stay false, so ask HasToken whether a
// token is there.
Clock::duration RateBudget::UntilToken(Clock::time_point now, size_t capacity,
                                       Clock::duration interval) const {
  if (interval <= Clock::duration::zero() || capacity == 0) {
    return Clock::duration::zero();
  }
  return std::max(Clock::duration::zero(),
                  full_at_ - now - Times(interval, capacity - 1));
}

// Unlike Touch, a lookup here neither creates a record nor moves it away from the cold end.
template <typename Record>
Record* RateLimiter::Table<Record>::Find(const std::string& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

// Returns the record for the key, made if needed, and puts it at the warm end of order_. The
// reference holds until that record is dropped, which a later Touch of another key may do.
// `dropped_owing` is only ever set to true, so the caller must start it at false.
template <typename Record>
template <typename Idle>
Record& RateLimiter::Table<Record>::Touch(const std::string& key,
                                          const Idle& idle,
                                          bool* dropped_owing) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    // splice relinks the node without moving it, so the iterator stored in index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  // A record whose budgets are full again says nothing a new one would not:
  // drop a few from the cold end with each new one, so that the tables
  // shrink back after an attack without a sweep of their own.
  for (int i = 0; i < 2 && !order_.empty() && idle(order_.back().second); ++i) {
    // The index entry goes first, since its key is read from the list node that pop_back destroys.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  // Reaching the bound here means the loop above dropped nothing, as one drop already makes room;
  // the coldest record therefore still owes.
  if (!order_.empty() && index_.size() >= max_) {
    // Beyond the bound the coldest goes even if it still owes: its address
    // starts afresh, which an attacker must pay for with `max_` others.
    *dropped_owing = true;
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(key, Record());
  index_[key] = order_.begin();
  return order_.front().second;
}

// Scaled reads options_.time_scale, so options_ must be declared in the class ahead of the
// intervals computed from it. The tables get a bound of at least 1 because Touch always inserts
// the record it returns.
RateLimiter::RateLimiter(RateLimitOptions options, RoomdMetrics* metrics,
                         Logger* logger, NowFunction now)
    : options_(std::move(options)),
      metrics_(metrics),
      logger_(logger),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      failed_entry_interval_(Scaled(options_.failed_entry_interval)),
      wrong_key_interval_(Scaled(options_.wrong_key_interval)),
      room_failure_interval_(Scaled(options_.room_failure_interval)),
      failure_delay_(Scaled(options_.failure_delay)),
      creation_interval_(Scaled(options_.creation_interval)),
      connection_creation_interval_(
          Scaled(options_.connection_creation_interval)),
      addresses_(std::max<size_t>(1, options_.max_tracked)),
      rooms_(std::max<size_t>(1, options_.max_tracked)) {}

// Goes through seconds as a double, so fractional scales work: 60 s at a scale of 0.5 becomes 30
// s. A scale of zero makes every interval zero, which the budgets take as no limit.
Clock::duration RateLimiter::Scaled(Clock::duration period) const {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(period) * options_.time_scale);
}

// The key is a family digit and raw bytes: 5 characters for IPv4, 9 for an IPv6 /64.
// AddressKeyText depends on exactly this layout.
std::string RateLimiter::AddressKey(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    // A v4-mapped address gets the key of its IPv4 form, so a client shares one set of budgets
    // whichever way its address is presented.
    if (!v6.is_v4_mapped()) {
      // One end site gets a /64 at least: its addresses are one address.
      const auto bytes = v6.to_bytes();
      return std::string("6") + std::string(bytes.begin(), bytes.begin() + 8);
    }
    return AddressKey(
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  }
  const auto bytes = address.to_v4().to_bytes();
  return std::string("4") + std::string(bytes.begin(), bytes.end());
}

std::string RateLimiter::AddressKeyText(const std::string& key) {
  if (key.size() == 5 && key[0] == '4') {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::copy(key.begin() + 1, key.end(), bytes.begin());
    return boost::asio::ip::address_v4(bytes).to_string();
  }
  if (key.size() == 9 && key[0] == '6') {
    // Zeroed because the key fills only the first 8 of the 16 bytes; the rest must read as the
    // empty host part of the /64.
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::copy(key.begin() + 1, key.end(), bytes.begin());
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return "?";
}

void RateLimiter::OnConnectionOpened(ConnectionId connection,
                                     const boost::asio::ip::address& address) {
  connections_[connection].address_key = AddressKey(address);
}

// Only the connection's own counts end here. The address record stays, so reconnecting does not
// refill the address budgets.
void RateLimiter::OnConnectionClosed(ConnectionId connection) {
  connections_.erase(connection);
}

RateLimiter::AddressRecord& RateLimiter::TouchAddress(const std::string& key) {
  const Clock::time_point now = now_();
  bool dropped_owing = false;
  AddressRecord& record = addresses_.Touch(
      key, [now](const AddressRecord& r) { return OwesNothing(r, now); },
      &dropped_owing);
  // Nothing here clears the flag again, so a table that stays full logs one warning rather than
  // one for each address forgotten.
  if (dropped_owing && !table_full_warned_) {
    table_full_warned_ = true;
    logger_->Warning().Event("rate_limit_table_full")
        << "rate limits: " << options_.max_tracked
        << " addresses owe at once; the least recently seen are forgotten";
  }
  return record;
}

// Null for a connection whose record was made without OnConnectionOpened; callers then skip the
// address budgets. Otherwise the address counts as just seen, and the pointer is good until
// another address is touched.
RateLimiter::AddressRecord* RateLimiter::AddressOf(
    const ConnectionRecord& connection) {
  if (connection.address_key.empty()) return nullptr;
  return &TouchAddress(connection.address_key);
}

void RateLimiter::Count(RateLimitKind kind) {
  metrics_->rate_limited.At(static_cast<size_t>(kind)).Add();
}

// Returns the limit that refuses the entry, or nullopt to let it be checked; `detail` is written
// only on refusal. No token is taken, so entries that succeed cost nothing.
std::optional<RateLimitKind> RateLimiter::HoldsBackEntry(
    ConnectionId connection, std::string* detail) {
  const Clock::time_point now = now_();
  ConnectionRecord& record = connections_[connection];
  // Without this a client could send further entries during the delay and so escape the slowdown
  // it is meant to impose.
  if (now < record.answer_held_until) {
    *detail =
        "an entry while the answer to this connection's last failed "
        "entry is held back";
    Count(RateLimitKind::kConnectionPending);
    return RateLimitKind::kConnectionPending;
  }
  AddressRecord* address = AddressOf(record);
  if (address == nullptr) return std::nullopt;
  std::optional<RateLimitKind> kind;
  Clock::duration wait{};
  const char* what = nullptr;
  // Wrong keys are tested first: a wrong key takes from both budgets, and when both are empty this
  // one is reported.
  if (!address->wrong_keys.HasToken(now, options_.wrong_keys_per_address,
                                    wrong_key_interval_)) {
    kind = RateLimitKind::kAddressWrongKeys;
    what = "wrong keys";
    wait = address->wrong_keys.UntilToken(now, options_.wrong_keys_per_address,
                                          wrong_key_interval_);
  } else if (!address->failed_entries.HasToken(
                 now, options_.failed_entries_per_address,
                 failed_entry_interval_)) {
    kind = RateLimitKind::kAddressFailedEntries;
    what = "failed entries";
    wait = address->failed_entries.UntilToken(
        now, options_.failed_entries_per_address, failed_entry_interval_);
  }
  if (!kind) {
    // The flag waits until the address owes nothing, not just until one token returns; otherwise
    // an address hovering at the limit would log again with each token. Creations share the same
    // flag.
    if (OwesNothing(*address, now)) address->warned = false;
    return std::nullopt;
  }
  const std::string from = AddressKeyText(record.address_key);
  *detail = std::string(what) + " from " + from +
            " over the limit; entries are checked again in " +
            SecondsText(wait);
  if (!address->warned) {
    address->warned = true;
    logger_->Warning().Event("rate_limited").Connection(connection)
        << "rate limits: " << what << " from " << from
        << " over the limit; its entries are refused unchecked for "
        << SecondsText(wait);
  }
  Count(*kind);
  return kind;
}

// Charges a failed entry and returns how long to hold its answer, zero meaning at once. A wrong
// key takes from the address's two budgets and the room's.
Clock::duration RateLimiter::OnEntryFailed(ConnectionId connection,
                                           const std::string& room_id,
                                           bool wrong_key) {
  const Clock::time_point now = now_();
  ConnectionRecord& record = connections_[connection];
  ++record.failures;
  if (AddressRecord* address = AddressOf(record)) {
    address->failed_entries.Take(now, options_.failed_entries_per_address,
                                 failed_entry_interval_);
    if (wrong_key) {
      address->wrong_keys.Take(now, options_.wrong_keys_per_address,
                               wrong_key_interval_);
    }
  }
  Clock::duration delay{};
  // With a limit of 3, the fourth failure on the connection is the first one delayed.
  if (record.failures > options_.failed_entries_per_connection) {
    delay = failure_delay_;
    Count(RateLimitKind::kConnectionDelay);
  }
  if (wrong_key) {
    // Only rooms that exist: a room id that names nothing has nobody to
    // protect, and would only fill the table.
    bool dropped_owing = false;
    RoomRecord& room = rooms_.Touch(
        room_id, [now](const RoomRecord& r) { return r.wrong_keys.Full(now); },
        &dropped_owing);
    if (room.wrong_keys.Full(now)) room.warned = false;
    // Tested before this failure is charged: with 5 wrong keys allowed, five in quick succession
    // pass and the sixth is delayed.
    if (!room.wrong_keys.HasToken(now, options_.wrong_keys_per_room,
                                  room_failure_interval_)) {
      // Assigned, not added, so a failure over both limits waits one delay, though both kinds are
      // counted.
      delay = failure_delay_;
      Count(RateLimitKind::kRoomDelay);
      if (!room.warned) {
        room.warned = true;
        logger_->Warning().Event("rate_limited").Room(room_id)
            << "rate limits: room " << room_id << " past "
            << options_.wrong_keys_per_room
            << " wrong keys; wrong keys on it are answered after "
            << SecondsText(failure_delay_);
      }
    }
    room.wrong_keys.Take(now, options_.wrong_keys_per_room,
                         room_failure_interval_);
  }
  if (delay > Clock::duration::zero()) {
    record.answer_held_until = now + delay;
  }
  return delay;
}

// Charges only the address's failed entries; the connection's failure count and the answer's
// timing are untouched. The lookup uses find so that a connection already closed does not get a
// new record.
void RateLimiter::OnRoomNotFound(ConnectionId connection) {
  const Clock::time_point now = now_();
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  if (AddressRecord* address = AddressOf(it->second)) {
    address->failed_entries.Take(now, options_.failed_entries_per_address,
                                 failed_entry_interval_);
  }
}

// Both budgets are checked before either is charged, so a refused creation costs no token in the
// other budget, and retrying does not lengthen the wait.
std::optional<RateLimitKind> RateLimiter::HoldsBackCreation(
    ConnectionId connection, std::string* detail) {
  const Clock::time_point now = now_();
  ConnectionRecord& record = connections_[connection];
  if (!record.creations.HasToken(now, options_.creations_per_connection,
                                 connection_creation_interval_)) {
    *detail = "creations on this connection over the limit; the next in " +
              SecondsText(record.creations.UntilToken(
                  now, options_.creations_per_connection,
                  connection_creation_interval_));
    Count(RateLimitKind::kConnectionCreations);
    return RateLimitKind::kConnectionCreations;
  }
  AddressRecord* address = AddressOf(record);
  if (address != nullptr && OwesNothing(*address, now)) address->warned = false;
  if (address != nullptr &&
      !address->creations.HasToken(now, options_.creations_per_address,
                                   creation_interval_)) {
    const std::string from = AddressKeyText(record.address_key);
    const Clock::duration wait = address->creations.UntilToken(
        now, options_.creations_per_address, creation_interval_);
    *detail = "creations from " + from + " over the limit; the next in " +
              SecondsText(wait);
    if (!address->warned) {
      address->warned = true;
      logger_->Warning().Event("rate_limited").Connection(connection)
          << "rate limits: creations from " << from
          << " over the limit; refused for " << SecondsText(wait);
    }
    Count(RateLimitKind::kAddressCreations);
    return RateLimitKind::kAddressCreations;
  }
  record.creations.Take(now, options_.creations_per_connection,
                        connection_creation_interval_);
  if (address != nullptr) {
    address->creations.Take(now, options_.creations_per_address,
                            creation_interval_);
  }
  return std::nullopt;
}

DelayedAnswers::DelayedAnswers(boost::asio::io_context* io, SendFunction send)
    : io_(io), send_(std::move(send)) {}

// The handler carries its own copies of the frame and the connection id. Closing a connection does
// not cancel its timers here, so `send` must cope with an id that is no longer open.
void DelayedAnswers::Schedule(ConnectionId connection, const Frame& frame,
                              Clock::duration delay) {
  const uint64_t id = next_id_++;
  auto timer = std::make_shared<boost::asio::steady_timer>(*io_, delay);
  timers_.emplace(id, timer);
  timer->async_wait([this, id, connection, frame,
                     timer](const boost::system::error_code& error) {
    // Cancelled: this object may be gone. The timer itself is kept by
    // this handler until it has run.
    if (error) return;
    timers_.erase(id);
    send_(connection, frame);
  });
}

// Answers still waiting are dropped, not sent early. Clearing the map right after cancelling is
// possible because each handler shares ownership of its timer.
void DelayedAnswers::CancelAll() {
  for (auto& entry : timers_) entry.second->cancel();
  timers_.clear();
}

}  // namespace roomd
}  // namespace parley
