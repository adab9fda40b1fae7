// The Conductor follows the room's gateway: a room service that spreads its
// rooms over several gateways names the room's one in its entry answers
// (2201, 2202, 2231) and, when it moves the room off a lost gateway, in a
// room event (2232). When that is not the gateway this session is connected
// to, the gateway link switches: the old session is ended, the transport
// connects to the named URL, and the recovery path for a new session
// (gateway_recovery.cc) does the rest: attach, and, during a visit, the
// bridge room made again by whoever finds it missing and joined with a new
// peer connection. Without the member the configured gateway stays.
//
// Threads: the room link's receive thread (the answers and the event).
// mutex_ is released before the link or a host callback is called.
#include <string>

#include "conductor/conductor.h"
#include "janus/janus_text.h"
#include "platform/log.h"
#include "room/host_text.h"
#include "room/room_frame.h"

namespace parley {
namespace {

// Longer than any gateway URL a deployment names.
constexpr size_t kMaxGatewayUrlBytes = 512;

bool HasPrefix(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

void Conductor::FollowRoomGateway(const Json::Value& data) {
  const Json::Value gateway = Member(data, "gateway");
  if (gateway.isNull()) return;  // a service without a pool
  std::string url;
  if (!gateway.isString() || (url = gateway.asString()).empty() ||
      !FitsHostBuffer(url, kMaxGatewayUrlBytes + 1) ||
      !(HasPrefix(url, "ws://") || HasPrefix(url, "wss://"))) {
    PARLEY_LOG(kWarning) << "The room service named a gateway that is not a "
                            "ws:// or wss:// URL ("
                         << (gateway.isString() ? gateway.asString().size() : 0)
                         << " bytes); the current gateway stays";
    return;
  }
  // With gateway_tls the room key the join carries never goes out in clear.
  if (settings_.gateway_tls && !HasPrefix(url, "wss://")) {
    PARLEY_LOG(kWarning) << "The room service named the gateway " << url
                         << ", which is not wss://, while gateway_tls is 1; "
                            "the current gateway stays. Give the room "
                            "service's --gateways wss:// URLs";
    return;
  }
  SwitchGateway(url);
}

void Conductor::SwitchGateway(const std::string& url) {
  std::string previous;
  int64_t old_session;
  bool link_up;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before the first connection is made, the configured gateway is the
    // one it will go to.
    previous = !gateway_url_.empty()
                   ? gateway_url_
                   : (settings_.gateway_tls ? "wss://" : "ws://") +
                         settings_.gateway_host + ":" +
                         std::to_string(settings_.gateway_port);
    if (url == previous) return;
    gateway_url_ = url;
    server_ = url;
    gateway_switching_ = true;
    // A new gateway is tried at once, whatever the old one's back-off.
    gateway_attempts_ = 0;
    gateway_up_at_ = {};
    old_session = session_id_;
    link_up = !gateway_down_;
  }
  PARLEY_LOG(kInfo) << "The room's audio is on the gateway " << url
                    << "; switching from " << previous;
  if (old_session != 0 && link_up) {
    // The old session ends now, and with it this user's participant there,
    // rather than when the gateway times it out.
    Json::Value request(Json::objectValue);
    request["janus"] = "destroy";
    request["session_id"] = Json::Value(Json::Int64(old_session));
    request["transaction"] = RandomTransactionId();
    ws_client_->Send(JanusRequestText(request));
  }
  BeginGatewayRecovery("switching to the room's gateway " + url);
}

}  // namespace parley
