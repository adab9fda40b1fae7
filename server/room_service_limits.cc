// The rate-limit hooks of RoomService: the rules ask the RateLimiter before
// they check an entry or a creation, and tell it of every failed entry,
// whose answer it may hold back. Without a limiter every request goes
// ahead and every failure is answered at once.
#include <sstream>

#include "server/rate_limiter.h"
#include "server/room_service.h"

namespace parley {
namespace roomd {

bool RoomService::EntryAllowed(ConnectionId connection) {
  std::string detail;
  if (limiter_ == nullptr || !limiter_->HoldsBackEntry(connection, &detail)) {
    return true;
  }
  SendRefusal(connection, kEnterRoom, kRateLimited, detail);
  return false;
}

bool RoomService::CreationAllowed(ConnectionId connection) {
  std::string detail;
  if (limiter_ == nullptr ||
      !limiter_->HoldsBackCreation(connection, &detail)) {
    return true;
  }
  SendRefusal(connection, kCreateRoom, kRateLimited, detail);
  return false;
}

void RoomService::RefuseFailedEntry(ConnectionId connection, int result,
                                    RefusalReason why,
                                    const std::string& room_id,
                                    const std::string& detail) {
  const Clock::duration delay =
      limiter_ == nullptr
          ? Clock::duration::zero()
          : limiter_->OnEntryFailed(connection, room_id, result == kWrongKey);
  std::ostringstream answer;
  answer << " (answer " << result;
  if (delay > Clock::duration::zero()) {
    answer << ", held back " << std::chrono::duration<double>(delay).count()
           << " s";
  }
  answer << ")";
  Refuse(connection, kEnterRoom, why, detail + answer.str());
  if (delay <= Clock::duration::zero()) return SendTo(connection, result);
  output_->SendAfter(connection, MakeServiceFrame(options_.version, result),
                     delay);
}

}  // namespace roomd
}  // namespace parley
