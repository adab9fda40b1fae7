// Conductor: ties one session together. Owns the Janus session state, the
// transaction registry, the room state of the visit and the peer
// connections; observes the gateway link, the message pump and the room
// link. Threads that enter it: the service thread (pump operations, media),
// the gateway I/O thread (gateway messages and transaction replies), timer
// threads (keepalive), the room link's receive thread (room events) and
// host threads (EnableLocalAudio/DisableLocalAudio from Speak/Silence).
// One mutex, mutex_, guards every member that more than one thread uses; it
// is never held while a host callback runs or while calling out to the
// links.
//
// The operations are defined in the files of this folder: conductor.cc
// (core), room_events.cc and enforced_mutes.cc (OnRoomMessage, mutes by
// the administrator), gateway.cc, gateway_faults.cc and bridge_notices.cc
// (gateway session, messages, audiobridge requests, faults and notices),
// gateway_recovery.cc and gateway_switch.cc (reconnection, a new session,
// the move to the room's gateway), bridge_buffer.cc (the bridge's buffer
// of this participant's audio),
// media.cc and media_preflight.cc (peer connections, local audio, trickle,
// service callbacks). json_path.h holds the JSON and text helpers,
// main_window.h the pump's interfaces, roster.h the participant
// list of the entry record.
#ifndef PARLEY_CONDUCTOR_CONDUCTOR_H_
#define PARLEY_CONDUCTOR_CONDUCTOR_H_

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "conductor/bridge_buffer.h"
#include "conductor/json_path.h"
#include "conductor/main_window.h"
#include "janus/peer_connection_client.h"
#include "media/media_engine.h"
#include "media/peer_connection.h"
#include "platform/ref_counted.h"
#include "platform/settings.h"
#include "platform/timer_queue.h"
#include "room/room_handle.h"

namespace parley {

// The part of the gateway transport the Conductor uses. The service thread
// hands in its PeerConnectionWsClient through WsClientLink; tests hand in a
// fake that records what is sent. Connect and Close are called on the
// service thread, Send on any thread.
class GatewayLink {
 public:
  virtual ~GatewayLink() = default;
  virtual void SetObserver(PeerConnectionWsClientObserver* observer) = 0;
  virtual void Connect(const std::string& url) = 0;
  virtual void Send(const std::string& text) = 0;
  virtual void Close() = 0;
};

class WsClientLink final : public GatewayLink {
 public:
  explicit WsClientLink(PeerConnectionWsClient* client) : client_(client) {}
  void SetObserver(PeerConnectionWsClientObserver* observer) override {
    client_->set_observer(observer);
  }
  void Connect(const std::string& url) override { client_->Connect(url); }
  void Send(const std::string& text) override { client_->Send(text); }
  void Close() override { client_->Close(); }

 private:
  PeerConnectionWsClient* const client_;
};

// One gateway message, parsed once by OnGatewayMessage and handed to the
// transaction it answers: its text and its root, a JSON object. Converts to
// the root, which the reply handlers read. Valid during the call only.
struct GatewayReply {
  const std::string& text;
  const Json::Value& root;
  operator const Json::Value&() const { return root; }  // NOLINT
};

// One pending Janus request. Shared by the registry and, while a callback
// runs, the dispatcher.
struct JanusTransaction {
  std::string transaction;
  std::function<void(const GatewayReply& reply)> success;
  std::function<void(const std::string& first, const std::string& second)>
      error;
  std::function<void(const GatewayReply& message)> event;
  // When the error path runs if no answer has come ("timeout").
  std::chrono::steady_clock::time_point deadline;
  // An event has answered the request (its entry stays for further
  // events): it neither expires nor fails when the link goes. Guarded by
  // the Conductor's mutex_.
  bool answered = false;
  // The gateway's "ack" is the answer (a keepalive): it runs `success`.
  // Set before registration, then read-only.
  bool completes_on_ack = false;
};

// The `first` argument a transaction's error path is given when the
// gateway did not answer in time, when the gateway link is down or went
// down, and (followed by the code) when the gateway core answered "error".
extern const char kJanusTimedOut[];
extern const char kJanusLinkLost[];
extern const char kJanusCoreError[];

// One attached plugin handle.
struct JanusHandle {
  int32_t handle_id = 0;   // the low 32 bits; the registry key holds all 64
  int32_t attach_tag = 0;  // 0 for the audiobridge handle
  std::string label;
};

// Peer-connection factory state, defined by the media component; made on
// first use.
class PeerConnectionFactory;

class Conductor : public RefCountInterface,
                  public PeerConnectionWsClientObserver,
                  public MainWndCallback,
                  public PeerConnectionCallback,
                  public RoomHandleObserver {
 public:
  // None of the three links is owned; each must outlive the Conductor.
  // Registers the new object as the observer of `ws_client`, the callback
  // of `main_wnd` and (unless it has one, such as the session's relay) the
  // observer of `room_handle`, in that order.
  // `settings` is the session's snapshot (room secret, media options).
  // `media` (not owned, outlives the Conductor) makes the calls; null: the
  // GStreamer engine.
  Conductor(GatewayLink* ws_client, MainWindow* main_wnd,
            RoomHandle* room_handle, Settings settings,
            MediaEngine* media = nullptr);

  // Unregisters from the three links and waits until no operation entered
  // through them is still running, so that the last Release can delete the
  // object safely. Call on the service thread before dropping the last
  // reference; later calls do nothing.
  void Detach();

  // ---- PeerConnectionWsClientObserver (gateway I/O and timer threads).
  void OnSignedIn() override;
  void OnDisconnected() override;
  void OnPeerConnected() override;
  void OnGatewayMessage(const std::string& message) override;
  void OnGatewayOpen() override;
  void OnGatewayConnectFailed() override;
  void OnKeepaliveTimer() override;
  // The WebSocket was closed by the gateway or failed after it opened
  // (conductor/gateway_faults.cc).
  void OnGatewayClosed(const std::string& reason) override;

  // ---- MainWndCallback (service thread).
  void ConnectGateway(const std::string& server, int port) override;
  void RequestLeave() override;
  void RequestKick(const std::string& user_id) override;
  void RequestKickAll() override;
  void RequestMute(const std::string& user_id) override;
  void RequestMuteRoom() override;
  void RequestUnmute(const std::string& user_id) override;
  void RequestUnmuteRoom() override;
  void RequestDestroy() override;
  void DisconnectFromCurrentPeer() override;
  // Owns `data`: every case releases what it was given.
  void OnServiceThreadCallback(int msg_id, void* data) override;
  void ReleasePeerConnections() override;

  // ---- PeerConnectionCallback (service thread).
  void OnLocalDescription(int64_t handle_id, const std::string& type,
                          const std::string& sdp) override;
  void PostToServiceThread(int msg_id, void* data) override;
  void OnLocalCandidate(int64_t handle_id,
                        const IceCandidate& candidate) override;
  void OnLocalCandidatesDone(int64_t handle_id) override;
  void OnLocalDescriptionFailed(int64_t handle_id) override;
  void OnConnectionState(int64_t handle_id, const std::string& state) override {
    OnMediaConnectionState(handle_id, state);
  }

  // ---- RoomHandleObserver (room link receive thread).
  void OnRoomMessage(const Json::Value& content) override;
  // The reconnecting thread: a visit under way is resumed
  // (conductor/room_resume.cc).
  void OnRoomLinkRestored() override;

  // ---- Resuming the visit after a drop of the room link
  // (conductor/room_resume.cc); receive thread.
  // 2231: the room's state after the events the service sent again.
  void OnVisitResumed(const Json::Value& data);
  // The resume was refused (`token` the reason): the room service lost the
  // room or the member. The host is told (link state down with the
  // reason), the bridge is left, the media closed, the visit ended, and
  // LeaveRoomCallback made.
  void EndLostVisit(const std::string& token);

  // ---- Janus session (conductor/gateway.cc). Registration comes
  // before the request is built and sent, on the requesting thread.
  void RegisterTransaction(
      const std::string& transaction,
      std::function<void(const GatewayReply&)> success,
      std::function<void(const std::string&, const std::string&)> error,
      std::function<void(const GatewayReply&)> event);
  void CreateSession();
  void OnSessionCreated(const Json::Value& reply);
  void AttachPlugin(const std::string& plugin);
  void OnPluginAttached(const Json::Value& reply, int32_t attach_tag);
  void SendKeepAlive();

  // ---- Audiobridge requests and reply handlers (conductor/gateway.cc).
  void BridgeCreate(int64_t handle_id, const std::string& room,
                    const std::string& pin);
  // With bridge_join_offer the connection and its offer are made first
  // (on the service thread), and "join" carries the offer.
  void BridgeJoin(int64_t handle_id, const std::string& room,
                  const std::string& pin, const std::string& user_id);
  // Service thread: the connection and offer for a "join" that waits for
  // them; without a connection the "join" goes without an offer.
  void OfferForJoin(int64_t handle_id);
  // Sends the "join" waiting for `handle_id`'s offer, with `jsep` (null:
  // without one, as when bridge_join_offer is off). False when no "join"
  // waits for that handle.
  bool SendJoinAwaitingOffer(int64_t handle_id, const Json::Value* jsep);
  void SendBridgeJoin(int64_t handle_id, const std::string& room,
                      const std::string& pin, const std::string& user_id,
                      const Json::Value* jsep);
  // Whether `handle_id`'s "join" carried the offer and is not answered
  // yet; forgets it.
  bool TakeJoinOffer(int64_t handle_id);
  // The host leaves, or the visit ends, before the offer for its "join" is
  // made: the "join" is not sent, and the connection made for it goes.
  void DropJoinAwaitingOffer();
  void BridgeLeave(int64_t handle_id);
  void BridgeKick(int64_t handle_id, const std::string& user_id);
  void BridgeKickAll(int64_t handle_id);
  void BridgeMute(int64_t handle_id, const std::string& user_id);
  void BridgeMuteRoom(int64_t handle_id);
  void BridgeUnmute(int64_t handle_id, const std::string& user_id);
  void BridgeUnmuteRoom(int64_t handle_id);
  void BridgeDestroy(int64_t handle_id);
  void BridgeConfigure(int64_t handle_id, const std::string& type,
                       const std::string& sdp);
  // The host learns that the room could not be had on the audio side:
  // EnterRoomCallback with -6 and every other byte zero.
  void ReportGatewayRefused();
  // EnterRoomCallback with `result` and every other byte zero. On the
  // calling thread, with no lock held.
  void ReportEnterRefused(int32_t result);
  void OnBridgeRoomCreated(const Json::Value& reply);
  // The room exists on both sides: the host is told and the creator
  // enters it.
  void ReportRoomCreated();
  // Whether the room service administers the bridge room (see
  // bridge_managed_); `request` names a bridge request left out, for the
  // log.
  bool BridgeManaged(const char* request = nullptr) const;
  // "create" with the reply handler; `replace_stale` lets a refusal because
  // the bridge already has the room replace that room once.
  // The audiobridge "create" and "join" bodies, the same for a first entry
  // and for joining again after the gateway lost the session or the room.
  Json::Value BridgeCreateBody(const std::string& room,
                               const std::string& pin) const;
  Json::Value BridgeJoinBody(const std::string& room, const std::string& pin,
                             const std::string& user_id) const;
  void SendBridgeCreate(int64_t handle_id, const std::string& room,
                        const std::string& pin, bool replace_stale);
  void ReplaceStaleBridgeRoom(int64_t handle_id, const std::string& room,
                              const std::string& pin);
  void OnBridgeJoinEvent(int64_t handle_id, const Json::Value& reply);
  void OnBridgeLeft(int64_t handle_id, const Json::Value& reply);
  void OnBridgeKicked(const std::string& user_id, const Json::Value& reply);
  void OnBridgeDestroyed(const Json::Value& reply);
  void OnBridgeConfigureEvent(int64_t handle_id, const Json::Value& reply);

  // ---- Transactionless audiobridge notices beyond "joined"
  // (conductor/bridge_notices.cc); gateway I/O thread.
  // A participant's entry was announced to the host (EnterEventCallback).
  void NoteBridgeEntry(const std::string& uid);
  // "leaving" or "kicked": a participant left the bridge room. Its leaving
  // is announced with LeaveEventCallback after bridge_leave_grace_ms
  // unless the room service announces it first (a room member).
  void OnBridgeParticipantGone(const std::string& uid);
  // "talking" / "stopped-talking".
  void OnBridgeTalking(const std::string& uid, bool talking);
  // The bridge's "joined" answer to the local user's join lists who is
  // there; those it marks as talking are reported talking, since the
  // bridge sends no "talking" for a state that began before the join.
  void ReportTalkingOnJoin(const Json::Value& reply);
  // Dispatches a transactionless audiobridge notice ("plugindata"."data")
  // other than "joined"; false when it is not one of those handled here.
  bool OnBridgeNotice(const Json::Value& data);
  // Room link receive thread: the room service announced that `uid` left
  // or was kicked; a bridge leaving for it is not announced again.
  void NoteRoomMemberGone(const std::string& uid);

  // ---- Gateway faults (conductor/gateway_faults.cc): every pending
  // request ends in its error path, and a request made while the gateway
  // is down fails at once.
  // Sends a registered transaction's text; while the gateway link is down
  // its error path runs at once instead, on the calling thread.
  void SendTransaction(const std::string& transaction, const std::string& text);
  // Runs the error path of every transaction whose deadline has passed
  // (expiry timer thread).
  void ExpireTransactions();
  void StartTransactionExpiry();  // constructor
  void StopTransactionExpiry();   // Detach
  // The gateway link closed or failed: reported to the host, and every
  // pending request runs its error path.
  // `state` is the gateway link state reported (down, or reconnecting
  // when the link is being recovered).
  void MarkGatewayDown(const std::string& reason,
                       int state = PARLEY_LINK_STATE_DOWN);
  // Removes the entry of `transaction` and runs its error path.
  void FailTransaction(const std::string& transaction, const std::string& kind,
                       const std::string& reason);
  // The entry code an entry or creation that failed on the gateway with
  // `kind` reports.
  int32_t EnterFailureCode(const std::string& kind) const;
  bool gateway_down() const;
  // Leaving when the bridge cannot be left (gateway down, no handle, the
  // leave failed): straight to the room service, or, when that cannot be
  // reached either, the visit ends here and the host is told.
  void LeaveWithoutBridge();
  void CompleteLeaveLocally();
  // The local user is in no room: the leave completes at once.
  bool InRoom() const;
  // The room ended (destroyed, end of meeting): the administrator's library
  // destroys its bridge room, unless this library destroyed it already.
  void DestroyBridgeRoomAtRoomEnd();
  // Leaving: when the local user is the bridge room's last participant,
  // the bridge room is destroyed before the room service is told.
  void DestroyBridgeRoomIfLast(int64_t handle_id);
  // Checks, before the bridge is entered, that media can be set up here;
  // false (error log naming cause and fix) when it cannot.
  bool MediaPreflight();

  // ---- Gateway and media recovery (conductor/gateway_recovery.cc). A
  // lost WebSocket is reconnected with back-off and the old Janus session
  // claimed; a session that is gone is made anew, the audiobridge attached
  // and the bridge room joined again (created first when the gateway lost
  // it), with a new peer connection. A peer connection without media for
  // ice_restart_after_ms is replaced the same way on a new handle.
  // The WebSocket was lost (closed, failed, silent) after a session
  // existed: requests fail at once and pending ones run their error path
  // while the link is reconnecting; false when there was no session to
  // recover (the link is then down for good). Any thread.
  bool BeginGatewayRecovery(const std::string& reason);
  // The keepalive found the link silent: the connection is dropped and
  // recovery begins. Expiry timer thread.
  void DropSilentGateway(const std::string& reason);
  // Gateway I/O thread: a reconnection opened; the old session is claimed.
  // False when no recovery is in progress.
  bool OnGatewayReopened();
  // Gateway I/O thread: a reconnection attempt failed; the next one is
  // scheduled. False when no recovery is in progress.
  bool OnGatewayReconnectFailed();
  // Runs the success path of the transaction the gateway's "ack" answers,
  // when it waits for one. Gateway I/O thread.
  void CompleteOnAck(const std::string& transaction);
  // The bridge room was joined (or left, or the visit ended): whether a
  // recovery joins it again. Gateway I/O and receive threads.
  void NoteBridgeJoined(bool joined);
  // Service thread: webrtcbin's connection state of `handle_id`'s
  // connection; reported as the media link's state, and a connection that
  // stays disconnected or failed for ice_restart_after_ms is replaced.
  void OnMediaConnectionState(int64_t handle_id, const std::string& state);
  // Joins the bridge room again on the current handle (creating it when
  // the bridge lost it), then makes a new peer connection; steps that fail
  // are retried with back-off. `fresh` restarts the back-off.
  void RejoinBridge(const std::string& reason, bool fresh);
  // Timer thread: the connection has received no packet for
  // ice_restart_after_ms while up: it is replaced.
  void CheckRemoteMedia();
  // Timer thread, from CheckRemoteMedia: the bridge's buffer of this
  // participant's audio follows the jitter it reports (gateway.cc).
  void AdaptBridgePrebuffer(int64_t handle_id);
  // Detaches `old_handle` of `session` and joins again on a new handle.
  void ReplaceMediaHandle(int64_t session, int64_t old_handle,
                          const std::string& reason);

  // ---- Following the room's gateway (conductor/gateway_switch.cc); the
  // room link's receive thread.
  // Reads "gateway" of an entry answer (2201, 2202, 2231) or of the move
  // event (2232) and switches to it when this session is connected
  // elsewhere; a missing member keeps the current gateway, an invalid one
  // (or a ws:// one while gateway_tls is on) is logged and ignored.
  void FollowRoomGateway(const Json::Value& data);
  // Ends the session on the current gateway, connects to `url` and makes a
  // new session there through the recovery path (reported as the gateway
  // link reconnecting, then up). Nothing when `url` is the current one.
  void SwitchGateway(const std::string& url);

  // ---- Media (conductor/media.cc).
  bool EnsurePeerConnection(int64_t handle_id, bool add_local_audio);
  // A connection for `handle_id` (a new one), with the microphone, and its
  // offer asked for; false when no connection could be made. Service
  // thread.
  bool MakeOffer(int64_t handle_id);
  // Closes `handle_id`'s connection (its entry stays). Service thread.
  void ReleasePeerConnection(int64_t handle_id);
  // The same from any thread, posted to the service thread.
  void PostReleasePeerConnection(int64_t handle_id);
  bool OpenPeerConnection(int64_t handle_id);
  void AddLocalAudio(int64_t handle_id);
  // Any thread (host threads through Speak/Silence, the receive thread,
  // the gateway I/O thread).
  void EnableLocalAudio();
  void DisableLocalAudio();
  void BridgeTrickle(int64_t handle_id, const IceCandidate& candidate);
  void BridgeTrickleCompleted(int64_t handle_id);
  // Frees the data posted with `msg_id` when the message is never handled.
  // Any thread; installed into MainWnd by the service thread.
  static void ReleaseServiceData(int msg_id, void* data);
  // Statistics for StatsCallback: once (0), every interval_ms (> 0), or no
  // longer (< 0). Any thread; the figures are collected on the service
  // thread (CollectStats) and reported there.
  void RequestStats(int interval_ms);
  void CollectStats();
  // The microphone becomes the bin `description`, at once in a running
  // call and for later connections of the session. Any thread.
  void SwitchCaptureSource(const std::string& description);
  // The playback device becomes the bin `description`, at once in a
  // running call and for later connections of the session. Any thread.
  void SwitchPlaybackSink(const std::string& description);
  // Both switches: records the choice in `chosen` (for connections made
  // later, also through the factory) and switches the running connection;
  // `what` names the device in the log ("Capture", "Playback").
  void SwitchDevice(
      const std::string& description, std::string Conductor::*chosen,
      void (PeerConnectionFactory::*set_for_later)(const std::string&),
      RtcError (WebRtcConnection::*switch_now)(const std::string&),
      const char* what);
  // `handle_id`'s WebRTC connection, or null. Called with mutex_ held.
  scoped_refptr<WebRtcConnection> ConnectionLocked(int64_t handle_id) const;
  // `handle_id`'s entry (null when there is none); takes mutex_.
  scoped_refptr<PeerConnection> Peer(int64_t handle_id) const;
  // Milliseconds since `handle_id`'s connection last received the room's
  // audio; -1 without a connection or before its first packet. Any thread.
  int64_t MillisSinceRemoteMedia(int64_t handle_id) const;
  // Media teardown that must run on the service thread before the
  // Conductor goes (conductor/media.cc); called by Detach.
  void StopMedia();

  // ---- Enforced mutes (conductor/enforced_mutes.cc).
  // Whether the administrator has muted the local user (as the room
  // service last said) while it is not the administrator itself: its Speak
  // must not switch the microphone on. Any thread.
  bool MutedByAdmin() const;
  // A mute or unmute event of the room service (2219-2222; `uid` for the
  // one-member ones): keeps the local user's mute state, switches its
  // microphone off when it is muted, and, when the local user is the
  // administrator, mutes or unmutes the member on the audio bridge too.
  // Room-link receive thread.
  void OnMuteEvent(int result, const std::string& uid);
  // The room service's refusal (2230) of `request` for `reason`: reports
  // it to the host and switches the microphone back off when a Speak was
  // refused. Room-link receive thread.
  void OnRequestRefused(int request, const std::string& reason);
  // A participant joined the bridge room: the administrator's library mutes
  // it there if the room service has it muted. Gateway I/O thread.
  void KeepBridgeMute(const std::string& uid);
  // "listparticipants" on the bridge, then "mute" (or "unmute") of every
  // participant but the local user (conductor/gateway.cc).
  void BridgeMuteOthers(int64_t handle_id, bool mute);

  // ---- Read-only views for the service thread and tests.
  bool HasPeerConnections() const;
  // Whether `handle_id`'s entry holds a connection now.
  bool HasLiveConnection(int64_t handle_id) const;
  int64_t session_id() const;
  int64_t handle_id() const;
  const Settings& settings() const { return settings_; }

 protected:
  // Reached through Release only. Closes the gateway link first.
  ~Conductor() override;

 private:
  // Entry guard of the operations the links call on their own threads
  // (OnRoomMessage, OnGatewayMessage, OnGatewayOpen, OnGatewayConnectFailed,
  // OnKeepaliveTimer): open one at the top and return at once unless
  // entered(). It counts the call so that Detach can wait for it, and
  // refuses it once Detach has begun.
  class CallScope {
   public:
    explicit CallScope(const Conductor* conductor);
    ~CallScope();
    bool entered() const { return entered_; }

   private:
    const Conductor* conductor_;
    bool entered_;
  };

  // room_events.cc helpers. None holds mutex_ while a callback runs.
  void EndVisit();
  // Waits, bounded, until the audiobridge handle is attached (true) or the
  // Conductor is being detached or the wait times out (false).
  bool WaitForGatewayHandle();
  void CallBackWithUid(std::atomic<void (*)(const char*)>& slot,
                       const std::string& uid);
  // Leave timer thread: the grace of a bridge leaving ran out.
  void AnnounceBridgeLeave(const std::string& uid);
  HostCallbacks& callbacks() { return room_handle_->callbacks(); }

  // ---- Links, set by the constructor; the pointers themselves never
  // change (Detach unregisters, it does not clear them).
  GatewayLink* const ws_client_;
  MainWindow* const main_wnd_;
  RoomHandle* const room_handle_;
  MediaEngine* const media_;
  // The session's settings snapshot; read-only after construction.
  const Settings settings_;

  // The one lock of the Conductor; guards every member below unless its
  // comment says otherwise.
  mutable std::mutex mutex_;

  // Guarded by mutex_. Service thread writes; any thread reads.
  std::map<int64_t, scoped_refptr<PeerConnection>> peer_connections_;
  // Guarded by mutex_. Made on first use (service thread).
  std::shared_ptr<PeerConnectionFactory> peer_connection_factory_;
  // Guarded by mutex_. Written on the gateway I/O thread, read everywhere.
  int64_t handle_id_ = 0;
  // Guarded by mutex_. Written by ConnectGateway.
  std::string server_;
  // Guarded by mutex_. Added to on any requesting thread, looked up and
  // erased on the gateway I/O thread. Callbacks run without the lock.
  std::map<std::string, std::shared_ptr<JanusTransaction>> transactions_;
  // Guarded by mutex_. Gateway I/O thread.
  std::map<int64_t, std::shared_ptr<JanusHandle>> handles_;
  // Waits on mutex_: notified when a handle is attached, the gateway goes
  // down or Detach begins (WaitForGatewayHandle).
  std::condition_variable gateway_handle_changed_;
  // Guarded by mutex_. Detach has begun: no wait for a handle goes on.
  bool handle_wait_ended_ = false;
  // Guarded by mutex_. Written on the gateway I/O thread, read everywhere.
  int64_t session_id_ = 0;
  // Guarded by mutex_. The room state of the visit: written by room events
  // (receive thread) and the join reply (gateway I/O thread), read there.
  std::string room_id_;
  std::string room_key_;
  std::string user_id_;
  bool join_muted_ = false;
  std::string admin_id_;
  bool meeting_started_ = false;
  // Guarded by mutex_. The room service has been told whether the user
  // speaks since the meeting started (by the meeting start itself, or by
  // "webrtcup" during a meeting), so that the members hear of it once and
  // not again when the media comes up after the meeting started.
  bool meeting_announced_ = false;
  // Guarded by mutex_. The room service has the local user muted by the
  // administrator (mute one or mute-all, from the events and the entry
  // answer's "muted_by_admin").
  bool muted_by_admin_ = false;
  // Guarded by mutex_. The mutes the room service announced, as the
  // administrator's library keeps them on the bridge: mute-all in force,
  // and the one-by-one mutes and unmutes since the last mute-all or
  // unmute-all (uid -> muted).
  bool bridge_all_muted_ = false;
  std::map<std::string, bool> bridge_mutes_;
  // Guarded by mutex_. This Conductor armed the end-of-meeting timer.
  bool destroy_timer_armed_ = false;
  // Guarded by mutex_. The gateway link closed or failed: requests fail at
  // once. Written on the gateway I/O thread, read everywhere.
  bool gateway_down_ = false;
  std::string gateway_down_reason_;
  // Guarded by mutex_. This library destroyed the bridge room.
  bool bridge_room_destroyed_ = false;
  // Guarded by mutex_. The room service administers the bridge room of
  // this visit ("bridge_managed" in its 2201/2202): the library neither
  // creates nor administers it, and sends kicks and destroys straight to
  // the room service. Written on the room link's receive thread.
  bool bridge_managed_ = false;
  // Guarded by mutex_. The gateway URL ConnectGateway used (reconnection).
  std::string gateway_url_;
  // Guarded by mutex_. Gateway recovery (conductor/gateway_recovery.cc):
  // a lost link is being reconnected; the attempts since it was lost; the
  // number of the current loss, so that the steps of an earlier one stop.
  bool gateway_recovering_ = false;
  int gateway_attempts_ = 0;
  uint64_t gateway_epoch_ = 0;
  // Guarded by mutex_. The loss whose reconnection the transport was last
  // asked to make: an open that comes before it belongs to an older
  // connection.
  uint64_t connected_epoch_ = 0;
  // Guarded by mutex_. The link is moving to the gateway the room service
  // named (gateway_url_ is that one already): the recovery makes a new
  // session there instead of claiming the old one, and an entry waits for
  // its handle. Cleared once the new handle is attached, or when the link
  // is down for good.
  bool gateway_switching_ = false;
  // Guarded by mutex_. When the link last came back (claimed or a new
  // session): the back-off starts over only after it stayed up a while.
  std::chrono::steady_clock::time_point gateway_up_at_{};
  // Guarded by mutex_. The local user is in the bridge room (joined, not
  // left since): a new session joins it again.
  bool bridge_joined_ = false;
  // Guarded by mutex_. A "join" that waits for its offer
  // (bridge_join_offer); dropped when the host leaves first.
  struct JoinAwaitingOffer {
    int64_t handle_id = 0;
    std::string room;
    std::string pin;
    std::string user_id;
  };
  std::unique_ptr<JoinAwaitingOffer> join_awaiting_offer_;
  // Guarded by mutex_. The handle whose "join" carried its offer, until
  // the bridge answers it (0: none).
  int64_t join_offer_handle_ = 0;
  // Guarded by mutex_. The bridge room is being joined again (after a new
  // session or for a new peer connection); its number, as gateway_epoch_.
  bool rejoining_ = false;
  uint64_t rejoin_epoch_ = 0;
  int rejoin_attempts_ = 0;
  // Guarded by mutex_. Whether the microphone is switched on (the last
  // Enable/DisableLocalAudio), carried over to a new peer connection.
  bool local_audio_on_ = true;
  // Guarded by mutex_. The media link state last reported (-1: none), and
  // the timer that replaces a connection that stays without media.
  int media_state_ = -1;
  TimerQueue::TimerId media_watch_timer_ = 0;
  uint64_t media_watch_seq_ = 0;  // numbers the watches; the latest counts
  // Guarded by mutex_. The periodic check that the room's audio still
  // arrives (made once the media is first up).
  TimerQueue::TimerId media_poll_timer_ = 0;
  // Guarded by mutex_. What the bridge buffers of this participant's
  // audio, and what it should.
  BridgeBufferPolicy bridge_buffer_;
  // Guarded by mutex_. A replacement of the connection is under way (from
  // the detach of the old handle to the new join).
  bool media_replacing_ = false;
  // The expiry timer of pending gateway requests: made by the constructor,
  // deleted by Detach (both on the service thread); not guarded.
  std::unique_ptr<TimerQueue> expiry_queue_;
  TimerQueue::TimerId expiry_timer_ = 0;
  // Guarded by mutex_. "data" of the latest room-service message.
  Json::Value last_data_;
  // Guarded by mutex_. "data" of the latest entry answer (2202), kept up to
  // date with the administrator and meeting events that follow it: the
  // bridge's "joined" fills the host's entry record from it, and other
  // members' events may arrive between the answer and "joined".
  Json::Value entry_data_;
  // Guarded by mutex_. Participants whose entry into the bridge room was
  // announced to the host and who have not left it since.
  std::set<std::string> bridge_entered_;
  // Guarded by mutex_. Bridge leavings waiting out their grace, by uid.
  std::map<std::string, TimerQueue::TimerId> pending_bridge_leaves_;
  // Guarded by mutex_. Room members whose leaving or kick the room service
  // announced before the bridge reported it.
  std::set<std::string> room_members_gone_;
  // Guarded by mutex_ (the pointer; the queue is thread-safe). Made on the
  // first bridge leaving or periodic statistics, shut down by Detach.
  std::unique_ptr<TimerQueue> timers_;
  // Guarded by mutex_. The source SetCaptureDevice chose in this session,
  // for a factory made after the choice; empty: the settings' source.
  std::string chosen_source_;
  // Guarded by mutex_. The sink SetPlaybackDevice chose in this session,
  // likewise.
  std::string chosen_sink_;
  // Guarded by mutex_. The periodic statistics timer, 0 when none.
  TimerQueue::TimerId stats_timer_ = 0;

  // Guarded by calls_mutex_: operations in progress that came in through
  // the links, and whether Detach has begun. Separate from mutex_ because
  // it is held only around the count, never across an operation.
  mutable std::mutex calls_mutex_;
  mutable std::condition_variable calls_done_;
  mutable int calls_in_progress_ = 0;
  bool detached_ = false;
};

}  // namespace parley

#endif  // PARLEY_CONDUCTOR_CONDUCTOR_H_
