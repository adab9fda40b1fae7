// The room service's side of a pool of gateways: the gateway a room is on,
// and the move of the rooms of a gateway that is lost. The members of a
// moved room are told with a numbered room event (2232), so that a member
// that resumes after a drop gets it too; their libraries then join the
// room's audio on the new gateway, where the administrator's library (or
// the first member to find it missing) makes the bridge room again.
#include <string>

#include "server/room_service.h"

namespace parley {
namespace roomd {

std::string RoomService::GatewayOf(const std::string& room_id) const {
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? std::string() : it->second.gateway;
}

void RoomService::AddGateway(const Room& room, Json::Value* data) {
  if (!room.gateway.empty()) (*data)["gateway"] = room.gateway;
}

void RoomService::OnGatewayHealth(const std::string& url, bool up) {
  GatewayPool* pool = options_.gateways;
  if (pool == nullptr) return;
  pool->SetUp(url, up);
  // Every room on a gateway that is down, not only on this one: rooms that
  // found no gateway up when theirs was lost move once one is back.
  size_t stranded = 0;
  for (auto& [id, room] : rooms_) {
    if (room.gateway.empty() || pool->IsUp(room.gateway)) continue;
    const std::string target = pool->Place(id);
    if (target.empty() || !pool->IsUp(target)) {
      ++stranded;
      continue;
    }
    logger_->Info().Event("room_gateway_moved").Room(id)
        << "room " << id << " moves from gateway " << room.gateway
        << " (down) to " << target;
    room.gateway = target;
    Json::Value data(Json::objectValue);
    data["gateway"] = target;
    Broadcast(room, kGatewayMovedEvent, data);
  }
  if (stranded != 0) {
    logger_->Warning().Event("rooms_without_gateway")
        << stranded << " rooms are on gateways that are down, and no gateway "
        << "is up to move them to";
  }
}

}  // namespace roomd
}  // namespace parley
