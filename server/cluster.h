// Cluster: what a parley-roomd node does beside its own rules when it shares
// rooms with other nodes through Redis (--redis). Each room has one owner
// node, held as a lease in Redis (taken with NX at creation, which keeps ids
// unique over the nodes, and renewed while the room lives); the owner runs
// the rules of that room unchanged. A request of a connection whose room is
// owned elsewhere is forwarded to the owner's inbox channel, and the
// owner's answers and events for that connection come back through this
// node's inbox. An inbox is a Redis list (kept through a Redis restart
// with its append-only file), so nothing is lost while a node's link is
// away. Everything runs on the event-loop thread.
#ifndef PARLEY_SERVER_CLUSTER_H_
#define PARLEY_SERVER_CLUSTER_H_

#include <json/json.h>

#include <boost/asio.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/redis_link.h"
#include "server/room_service.h"
#include "server/roomd_log.h"

namespace parley {
namespace roomd {

// Connection ids carry their node in the bits above kNodeShift, so an id is
// unique over the cluster and names the node that holds the socket.
constexpr int kNodeShift = 40;
inline uint32_t NodeOf(ConnectionId connection) {
  return static_cast<uint32_t>(connection >> kNodeShift);
}

struct ClusterOptions {
  std::string redis_host;  // empty: a single node without Redis
  uint16_t redis_port = 0;
  // How long a room's owner lease lasts without renewal; renewed every
  // third of it.
  Clock::duration lease = std::chrono::seconds(2);
  // How long a node's liveness key lasts without renewal; renewed, and the
  // other nodes' keys checked, every sixth of it. A node whose key is gone
  // counts as dead: its members' grace periods start where their rooms are,
  // and its rooms are taken over at once, without waiting for their leases
  // to run out. Short, so that members of a node that died resume within a
  // second; a node whose loop stalls this long loses its rooms to another.
  Clock::duration node_timeout = std::chrono::milliseconds(600);
};

class Cluster {
 public:
  // Delivers a frame to a connection of this node.
  using LocalSend = std::function<void(ConnectionId, const Frame&)>;
  // Closes a connection of this node (its room's node is gone); for
  // ForgetRemote, a connection of another node is gone (what this node
  // kept of it, beside the rules, may go).
  using LocalClose = std::function<void(ConnectionId)>;

  Cluster(boost::asio::io_context* io, ClusterOptions options, uint32_t node,
          RoomService* service, LocalSend local_send, LocalClose local_close,
          LocalClose forget_remote, std::string version, Logger* logger);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  void Start();
  void Stop();
  uint32_t node() const { return node_; }

  // A request of one of this node's connections: handled here, or sent to
  // the node that owns its room, in the order the connection sent them.
  void OnLocalContent(ConnectionId connection, const Json::Value& content,
                      Clock::time_point now);
  // One of this node's connections is gone (before the service is told).
  void OnLocalClosed(ConnectionId connection);
  // A frame for a connection of another node.
  void SendRemote(ConnectionId connection, const Frame& frame);
  // The service removed a room this node owned: its lease is given back.
  void OnRoomRemoved(const std::string& room_id);
  // Publishes what this turn of the loop collected for other nodes, after
  // the records of the rooms that changed in it. `recorded` runs once Redis
  // has answered those records (or their link is lost); false when there
  // was none to write, and `recorded` is not kept.
  bool Flush(std::function<void()> recorded);

 private:
  // A connection of this node with requests waiting, or bound at another
  // node (then every request goes there).
  struct Front {
    std::deque<Json::Value> queue;
    bool busy = false;   // a request is being routed or answered elsewhere
    uint32_t owner = 0;  // the node it is bound at; 0: none
    bool closed = false;
    // When the first "not here" of the request being routed came: the
    // lease holder had not taken the room in yet (or held a stale lease).
    std::optional<Clock::time_point> not_here_since;
  };

  void Pump(ConnectionId connection);
  // The node a request went to does not have its room: asks Redis again a
  // little later, until the lease that named that node has had its time.
  void RetryNotHere(ConnectionId connection, Json::Value content);
  // Whether the rules of this node answer the request without asking
  // Redis: it needs no room, the room is here, or it is an entry of a
  // member here.
  bool Here(ConnectionId connection, const Json::Value& content) const;
  void Resolve(ConnectionId connection, Json::Value content);
  void ResolveCreate(ConnectionId connection, Json::Value content,
                     int attempts);
  void Forward(ConnectionId connection, uint32_t owner,
               const Json::Value& content);
  void HandleHere(ConnectionId connection, const Json::Value& content);
  // The step of the head request is done: the pump goes on.
  void StepDone(ConnectionId connection);

  // Adds a record to what goes to `node` at the end of the turn, after
  // the frames grouped for it so far.
  void Append(uint32_t node, char type, ConnectionId connection,
              const std::string& payload);
  void AppendRecord(uint32_t node, char type, ConnectionId connection,
                    const std::string& payload);
  // Turns the frame grouped for `node` into its record.
  void AppendGroup(uint32_t node);
  void OnMessage(const char* data, size_t size);
  // Takes the next messages of this node's inbox (a blocking pop on the
  // inbox link), and again after each answer.
  void ReadInbox();
  // Messages sent but not yet confirmed go out again on a new link.
  void Resend();
  void OnRemoteContent(ConnectionId connection, const std::string& payload);
  void OnAck(ConnectionId connection, bool bound);
  // A connection of another node is gone: the rules here are told.
  void OnRemoteClosed(ConnectionId connection);
  void RenewLeases();
  // Sets this node's liveness key and checks the other nodes' keys.
  void KeepAlive();
  // Ends, as closed, the connections of nodes that stopped renewing their
  // liveness key (their members' grace periods start), and closes this
  // node's connections bound at such a node.
  void CheckNodes();
  void OnNodeLost(uint32_t node);
  // Restores a room from its record (an array reply: state, then the kept
  // events) whose lease this node has just taken. False when it was broken
  // (its record is then removed) or the room is here already.
  bool TakeOverRoom(const redisReply* record);
  // Another node holds the lease of a room here (this node could not renew
  // it in time, and the room was taken over): the room goes, and its
  // members' connections are closed so that they resume at the new owner.
  void OnLeaseLost(const std::string& room_id);
  // Once a lease: takes over some recorded rooms that have no owner.
  void Sweep();
  // The records of the rooms that changed this turn, written through the
  // commands link ahead of the turn's messages.
  bool WriteRecords(std::function<void()> recorded);
  std::string LeaseKey(const std::string& room_id) const;
  static std::string StateKey(const std::string& room_id);
  static std::string EventsKey(const std::string& room_id);
  static std::string InboxOf(uint32_t node);
  // Set by each node every sixth of node_timeout, lasting node_timeout.
  static std::string AliveKey(uint32_t node);

  boost::asio::io_context* const io_;
  const ClusterOptions options_;
  const uint32_t node_;
  const std::string node_text_;
  const std::string record_sha_;  // EVALSHA's name of the record script
  RoomService* const service_;
  const LocalSend local_send_;
  const LocalClose local_close_;
  const LocalClose forget_remote_;
  const std::string version_;
  Logger* const logger_;
  // Commands and messages to other nodes, and this node's inbox reader.
  RedisLink commands_;
  RedisLink inbox_;
  bool reading_inbox_ = false;  // a pop is waiting on inbox_
  boost::asio::steady_timer renew_timer_;
  uint64_t renewals_ = 0;  // turns of RenewLeases, for the sweep
  boost::asio::steady_timer alive_timer_;
  // When the commands link last came up again after it was lost: Redis may
  // have lost the liveness keys then (a restart without them), so until
  // every node had time to set its own again a missing key means nothing.
  bool commands_came_up_ = false;
  Clock::time_point commands_up_again_at_;
  bool stopping_ = false;
  std::unordered_map<ConnectionId, Front> fronts_;
  // Rooms whose lease this node holds.
  std::unordered_set<std::string> owned_;
  // Connections of other nodes bound to rooms here, by their node.
  std::map<uint32_t, std::unordered_set<ConnectionId>> remote_;
  // What this turn collected for each other node, sent by Flush, and the
  // messages sent but not confirmed yet, oldest first.
  std::map<uint32_t, std::string> outbox_;
  std::map<uint32_t, std::deque<std::string>> unconfirmed_;
  // One frame for connections of another node, collected while the same
  // frame goes to each of them (a room's event to its members there).
  struct Group {
    Frame frame;
    std::vector<ConnectionId> connections;
  };
  std::map<uint32_t, Group> groups_;
  // Nodes that read grouped frames (they said so), and the owners this
  // node told that it does.
  std::unordered_set<uint32_t> reads_groups_;
  std::unordered_set<uint32_t> announced_;
  // When this node last set the lifetime of each other node's inbox.
  std::map<uint32_t, Clock::time_point> inbox_expiry_set_;
};

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_CLUSTER_H_
