// A pool of Janus gateways that parley-roomd spreads its rooms over
// (--gateways): where a room goes, and which gateways are up. Placement is
// rendezvous (highest-random-weight) hashing of the room id over the
// gateways that are up, with a hash fixed by this file, so that every node
// of a cluster that sees the same health places a room on the same gateway
// without talking to the others, and a lost gateway moves only its own
// rooms.
//
// Threads: GatewayPool is plain state of the event-loop thread.
// GatewayProbe watches the gateways on a thread of its own (its own
// io_context) and reports each change through the `post` function given to
// it, which runs the report on the event-loop thread.
#ifndef PARLEY_SERVER_GATEWAY_POOL_H_
#define PARLEY_SERVER_GATEWAY_POOL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/roomd_log.h"

namespace parley {
namespace roomd {

// The weight of `gateway` for `room_id`: a 64-bit FNV-1a hash of both,
// mixed (SplitMix64's finaliser), the same on every machine and build.
uint64_t RendezvousWeight(const std::string& gateway,
                          const std::string& room_id);

// The gateway of `candidates` with the highest weight for `room_id` (ties,
// which a 64-bit hash makes all but impossible, go to the earlier one);
// "" when there is none.
std::string PlaceByRendezvous(const std::string& room_id,
                              const std::vector<std::string>& candidates);

// Splits the value of --gateways ("URL[,URL...]", each ws://HOST:PORT[/PATH]
// or wss://...) into its URLs; false with a reason for an empty list, a
// malformed or repeated URL.
bool ParseGatewayList(const std::string& value, std::vector<std::string>* urls,
                      std::string* error);

class GatewayPool {
 public:
  // Every gateway counts as up until its first check says otherwise, so
  // that rooms can be created as soon as the service starts.
  explicit GatewayPool(std::vector<std::string> urls);

  const std::vector<std::string>& urls() const { return urls_; }
  bool IsUp(const std::string& url) const;
  // Records a gateway's health; true when it changed. Unknown URLs are
  // ignored.
  bool SetUp(const std::string& url, bool up);
  // The gateway a room goes on: by rendezvous hashing over the gateways up
  // now, or over all of them when none is up (the room has to go somewhere;
  // it moves once one is back).
  std::string Place(const std::string& room_id) const;
  // The gateways up now, in the order given.
  std::vector<std::string> UpGateways() const;

 private:
  const std::vector<std::string> urls_;
  std::vector<bool> up_;  // by index of urls_
};

struct GatewayProbeOptions {
  std::vector<std::string> urls;
  // How often each gateway is asked for its "info", and how long a
  // connection or an answer may take before the gateway counts as down.
  std::chrono::milliseconds period{1000};
  std::chrono::milliseconds timeout{3000};
};

// Watches each gateway of the pool over one WebSocket that it keeps open: a
// Janus "info" request every period (Janus answers it without the
// api_secret or a session). A gateway is up once it answers, down
// when the connection fails, closes or an answer is late; each change is
// reported once. wss:// gateways are counted up without a probe (this
// probe speaks plain WebSocket only) and logged as such.
class GatewayProbe {
 public:
  using Report = std::function<void(const std::string& url, bool up)>;
  // `post` runs a function on the event-loop thread (any thread calls it);
  // `report` is what it runs for each change.
  GatewayProbe(GatewayProbeOptions options, Logger* logger,
               std::function<void(std::function<void()>)> post, Report report);
  ~GatewayProbe();
  GatewayProbe(const GatewayProbe&) = delete;
  GatewayProbe& operator=(const GatewayProbe&) = delete;

  void Start();
  // Ends the thread; no report is posted after it returns.
  void Stop();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_GATEWAY_POOL_H_
