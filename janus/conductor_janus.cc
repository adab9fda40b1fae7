// The Conductor's side of the Janus gateway: session, handle and
// transaction registry, incoming message dispatch and the audiobridge
// requests with their reply handlers. Until the gateway side is built these
// operations do nothing.
#include "conductor/conductor.h"

namespace parley {

// Gateway transport observer.
void Conductor::OnGatewayMessage(const std::string& /*message*/) {}
void Conductor::OnGatewayOpen() {}
void Conductor::OnGatewayConnectFailed() {}
void Conductor::OnKeepaliveTimer() {}

// Pump operations that reach the gateway.
void Conductor::ConnectGateway(const std::string& /*server*/, int /*port*/) {}
void Conductor::RequestLeave() {}
void Conductor::RequestKick(const std::string& /*user_id*/) {}
void Conductor::RequestKickAll() {}
void Conductor::RequestMute(const std::string& /*user_id*/) {}
void Conductor::RequestMuteRoom() {}
void Conductor::RequestUnmute(const std::string& /*user_id*/) {}
void Conductor::RequestUnmuteRoom() {}
void Conductor::RequestDestroy() {}

// Session and transactions.
void Conductor::RegisterTransaction(
    const std::string& /*transaction*/,
    std::function<void(const std::string&)> /*success*/,
    std::function<void(const std::string&, const std::string&)> /*error*/,
    std::function<void(const std::string&)> /*event*/) {}
void Conductor::CreateSession() {}
void Conductor::OnSessionCreated(const std::string& /*reply*/) {}
void Conductor::AttachPlugin(const std::string& /*plugin*/) {}
void Conductor::OnPluginAttached(const std::string& /*reply*/,
                                 int32_t /*attach_tag*/) {}
void Conductor::SendKeepAlive() {}

// Audiobridge requests.
void Conductor::BridgeCreate(int64_t /*handle_id*/, const std::string& /*room*/,
                             const std::string& /*pin*/) {}
void Conductor::BridgeJoin(int64_t /*handle_id*/, const std::string& /*room*/,
                           const std::string& /*pin*/,
                           const std::string& /*user_id*/) {}
void Conductor::BridgeLeave(int64_t /*handle_id*/) {}
void Conductor::BridgeKick(int64_t /*handle_id*/,
                           const std::string& /*user_id*/) {}
void Conductor::BridgeKickAll(int64_t /*handle_id*/) {}
void Conductor::BridgeMute(int64_t /*handle_id*/,
                           const std::string& /*user_id*/) {}
void Conductor::BridgeMuteRoom(int64_t /*handle_id*/) {}
void Conductor::BridgeUnmute(int64_t /*handle_id*/,
                             const std::string& /*user_id*/) {}
void Conductor::BridgeUnmuteRoom(int64_t /*handle_id*/) {}
void Conductor::BridgeDestroy(int64_t /*handle_id*/) {}
void Conductor::BridgeConfigure(int64_t /*handle_id*/,
                                const std::string& /*type*/,
                                const std::string& /*sdp*/) {}

// Reply handlers.
void Conductor::OnBridgeRoomCreated(const std::string& /*reply*/) {}
void Conductor::OnBridgeJoinEvent(int64_t /*handle_id*/,
                                  const std::string& /*reply*/) {}
void Conductor::OnBridgeLeft(const std::string& /*reply*/) {}
void Conductor::OnBridgeKicked(const std::string& /*user_id*/,
                               const std::string& /*reply*/) {}
void Conductor::OnBridgeDestroyed(const std::string& /*reply*/) {}
void Conductor::OnBridgeConfigureEvent(int64_t /*handle_id*/,
                                       const std::string& /*reply*/) {}

}  // namespace parley
