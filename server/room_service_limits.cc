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
  SendRateLimited(connection, kEnterRoom, detail);
  return false;
}

bool RoomService::CreationAllowed(ConnectionId connection) {
  std::string detail;
  if (limiter_ == nullptr ||
      !limiter_->HoldsBackCreation(connection, &detail)) {
    return true;
  }
  SendRateLimited(connection, kCreateRoom, detail);
  return false;
}

bool RoomService::RoomRequestAllowed(ConnectionId connection, int cmd,
                                     const Json::Value& content) {
  if (limiter_ == nullptr || cmd == kCreateRoom || cmd == kEnterRoom ||
      cmd == kHeartbeat) {
    return true;
  }
  const Json::Value* room = content.find("room_id", "room_id" + 7);
  if (room == nullptr || !room->isString()) return true;  // refused later
  auto bound = bindings_.find(connection);
  if (bound != bindings_.end() && bound->second.member &&
      bound->second.room_id == room->asString()) {
    return true;  // its own room: nothing to learn
  }
  std::string detail;
  if (!limiter_->HoldsBackEntry(connection, &detail)) return true;
  SendRateLimited(connection, cmd, detail);
  return false;
}

void RoomService::NoteRoomNotFound(ConnectionId connection) {
  if (limiter_ != nullptr) limiter_->OnRoomNotFound(connection);
}

void RoomService::SendRateLimited(ConnectionId connection, int cmd,
                                  const std::string& detail) {
  // An attack is refused tens of thousands of times a second: one line each
  // only at debug level. The limiter warns once for each episode.
  metrics_->CountRefusal(cmd, static_cast<int>(RefusalReason::kRateLimited));
  logger_->Debug().Event("request_refused").Code(cmd).Connection(connection)
      << "connection " << connection << ": request " << cmd
      << " refused: " << detail << " (answer " << kRefused << " "
      << kRateLimited << ")";
  Json::Value data(Json::objectValue);
  data["request"] = cmd;
  data["reason"] = kRateLimited;
  SendTo(connection, kRefused, data);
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
