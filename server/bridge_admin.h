// Administration of the Janus audiobridge by parley-roomd itself, so that
// no secret of the bridge rooms ever reaches a client: the service creates
// each bridge room (private, with a random secret it keeps and the room key
// as pin), performs the administrator's kicks, mutes and destroys there and
// ends the bridge room with its room.
//
// Threads: the RoomService calls BridgeControl on its event-loop thread;
// JanusBridgeAdmin does every gateway exchange on a thread of its own (its
// own io_context), so the event loop never waits for the gateway. A
// creation's outcome comes back through the `post` function given to it,
// which runs it on the event-loop thread.
#ifndef PARLEY_SERVER_BRIDGE_ADMIN_H_
#define PARLEY_SERVER_BRIDGE_ADMIN_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/roomd_log.h"

namespace parley {
namespace roomd {

// The administrator's mutes of one room as the room service holds them.
// A bridge participant is kept muted when `members` says so, or, when it is
// no member (a browser or another raw participant), while `all_muted` is in
// force and it is not the administrator.
struct BridgeMutes {
  bool all_muted = false;
  bool has_admin = false;
  std::string admin;
  std::map<std::string, bool> members;  // uid -> muted by the administrator
  // One-shot unmutes of this change: these uids, or, with `unmute_others`,
  // every participant the state above no longer keeps muted.
  std::vector<std::string> unmute;
  bool unmute_others = false;
};

// What the room service asks of the bridge. Called on the event-loop
// thread; nothing blocks.
class BridgeControl {
 public:
  virtual ~BridgeControl() = default;
  // Creates the bridge room `room` with `pin`; `done(true)` once it exists,
  // `done(false)` when the bridge refused or cannot be reached. `done` runs
  // on the event-loop thread, possibly after the room is gone.
  virtual void CreateRoom(const std::string& room, const std::string& pin,
                          std::function<void(bool ok)> done) = 0;
  virtual void Kick(const std::string& room, const std::string& uid) = 0;
  // The room's mutes changed (or its members did): the bridge is brought in
  // line now and kept there, so that a participant that joins or rejoins
  // the bridge later is muted too.
  virtual void SetMutes(const std::string& room, const BridgeMutes& mutes) = 0;
  // The room key changed: members who enter from now on join with it.
  virtual void SetPin(const std::string& room, const std::string& pin) = 0;
  // The room is gone: its bridge room is destroyed.
  virtual void DestroyRoom(const std::string& room) = 0;
};

struct BridgeAdminOptions {
  // ws://HOST:PORT[/PATH] of the gateway's WebSocket transport.
  std::string url;
  // The audiobridge's admin_key (needed to create rooms once the gateway
  // sets one) and the gateway's api_secret; empty when it has none. Never
  // logged.
  std::string admin_key;
  std::string api_secret;
  // Sent with each creation, as the library does for the rooms it creates.
  int audio_active_packets = 100;
  int audio_level_average = 25;
  // How often rooms with mutes in force are compared with the bridge.
  std::chrono::milliseconds mute_check_period{1000};
  // A request the gateway leaves unanswered this long fails.
  std::chrono::milliseconds request_timeout{5000};
};

// Splits "ws://HOST:PORT[/PATH]" (IPv6 hosts in brackets); false for
// anything else (wss:// is not supported here).
bool ParseBridgeUrl(const std::string& url, std::string* host,
                    std::string* port, std::string* path);

class JanusBridgeAdmin : public BridgeControl {
 public:
  // `post` runs a function on the event-loop thread (any thread calls it).
  JanusBridgeAdmin(BridgeAdminOptions options, Logger* logger,
                   std::function<void(std::function<void()>)> post);
  // Stops the thread; creations still waiting are not answered.
  ~JanusBridgeAdmin() override;
  JanusBridgeAdmin(const JanusBridgeAdmin&) = delete;
  JanusBridgeAdmin& operator=(const JanusBridgeAdmin&) = delete;

  // Starts the thread and the first connection (later ones follow a lost
  // link); requests made before it is up wait for it.
  void Start();
  // Ends the thread, after a last try to destroy every bridge room still
  // held (so that a restarted service can create them again).
  void Stop();

  void CreateRoom(const std::string& room, const std::string& pin,
                  std::function<void(bool ok)> done) override;
  void Kick(const std::string& room, const std::string& uid) override;
  void SetMutes(const std::string& room, const BridgeMutes& mutes) override;
  void SetPin(const std::string& room, const std::string& pin) override;
  void DestroyRoom(const std::string& room) override;

 private:
  class Link;
  // Only the bridge thread touches it.
  std::shared_ptr<Link> link_;
};

// The secret read from a file (its first line) or an environment variable.
// `file` wins when both are given; "" with neither. False with a reason
// when the file cannot be read or is empty.
bool ReadSecret(const std::string& file, const char* env_name,
                std::string* secret, std::string* error);

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_BRIDGE_ADMIN_H_
