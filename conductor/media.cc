// The Conductor's media operations: peer connections, the local audio
// track and its switch, the candidate trickle and the service-thread
// callbacks. Everything that touches webrtcbin runs on the service thread,
// except the local audio switch (any thread; it only flips the volume
// element's mute) and ReleasePeerConnections, which may also come from the
// gateway I/O thread (OnDisconnected): connections close safely from any
// thread.
#include <json/json.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "conductor/conductor.h"
#include "janus/janus_text.h"
#include "media/peer_connection.h"
#include "media/webrtc_connection.h"
#include "platform/log.h"

namespace parley {

namespace {

MediaOptions OptionsFrom(const Settings& settings, HostCallbacks* callbacks) {
  MediaOptions options;
  options.audio_source = settings.audio_source;
  options.audio_sink = settings.audio_sink;
  options.ice_addresses = settings.ice_addresses;
  options.send.echo_cancellation = settings.echo_cancellation;
  options.send.noise_suppression = settings.noise_suppression;
  options.send.gain_control = settings.gain_control;
  options.send.level_interval_ms = settings.local_level_interval_ms;
  options.send.talk_window_packets = settings.audio_active_packets;
  options.capture_device = settings.capture_device;
  options.playback_device = settings.playback_device;
  if (callbacks != nullptr) {
    // The slot is read at each report, so the host may set or clear the
    // callback during a call. The table lives as long as the process.
    options.send.level_sink = [callbacks](int level_dbov) {
      callbacks->Call(callbacks->local_level, level_dbov);
    };
  }
  return options;
}

// The engine's reports reach the service thread as MEDIA_TASK service
// callbacks. The pump outlives every Conductor, so the poster never
// dangles; a task that arrives after its connection closed does nothing.
ServiceTaskPoster PosterFor(MainWindow* main_wnd) {
  return [main_wnd](std::function<void()> task) {
    if (main_wnd == nullptr) return;
    PostServiceMessage<MEDIA_TASK>(
        main_wnd, std::make_unique<MediaTask>(MediaTask{std::move(task)}));
  };
}

}  // namespace

void Conductor::ReleaseServiceData(int msg_id, void* data) {
  ReleaseServiceMessage(msg_id, data);
}

void Conductor::OnServiceThreadCallback(int msg_id, void* data) {
  switch (msg_id) {
    case PEER_CONNECTION_CLOSED:
      PARLEY_LOG(kInfo) << "PEER_CONNECTION_CLOSED";
      ReleasePeerConnections();
      break;
    case REMOTE_TRACK_ADDED:
      // Playback of the room's audio is the engine's own.
      TakeServiceMessage<REMOTE_TRACK_ADDED>(msg_id, data);
      break;
    case REMOTE_TRACK_REMOVED:
      TakeServiceMessage<REMOTE_TRACK_REMOVED>(msg_id, data);
      break;
    case BRIDGE_JOINED: {
      std::unique_ptr<int64_t> handle =
          TakeServiceMessage<BRIDGE_JOINED>(msg_id, data);
      if (handle) MakeOffer(*handle);
      break;
    }
    case REMOTE_ANSWER: {
      std::unique_ptr<RemoteDescription> answer =
          TakeServiceMessage<REMOTE_ANSWER>(msg_id, data);
      if (!answer) break;
      scoped_refptr<PeerConnection> peer = Peer(answer->handle_id);
      scoped_refptr<WebRtcConnection> connection =
          peer ? peer->peer_connection() : nullptr;
      // An answer after a release finds no connection: nothing to do.
      if (!connection) break;
      connection->SetRemoteDescription(
          DummySetSessionDescriptionObserver::Create(),
          std::unique_ptr<SessionDescription>(
              new SessionDescription{SdpType::kAnswer, answer->sdp}));
      break;
    }
    case REMOTE_OFFER: {
      std::unique_ptr<RemoteDescription> offer =
          TakeServiceMessage<REMOTE_OFFER>(msg_id, data);
      if (!offer) break;
      const int64_t handle = handle_id();
      if (!EnsurePeerConnection(handle, false)) break;
      scoped_refptr<PeerConnection> peer = Peer(handle);
      scoped_refptr<WebRtcConnection> connection =
          peer ? peer->peer_connection() : nullptr;
      if (!connection) break;
      connection->SetRemoteDescription(
          DummySetSessionDescriptionObserver::Create(),
          std::unique_ptr<SessionDescription>(
              new SessionDescription{SdpType::kOffer, offer->sdp}));
      connection->CreateAnswer(
          scoped_refptr<CreateSessionDescriptionObserver>(peer.get()));
      break;
    }
    case MEDIA_TASK: {
      std::unique_ptr<MediaTask> task =
          TakeServiceMessage<MEDIA_TASK>(msg_id, data);
      if (task && task->run) task->run();
      break;
    }
    case ROOM_REQUEST_REFUSED: {
      std::unique_ptr<int32_t> result =
          TakeServiceMessage<ROOM_REQUEST_REFUSED>(msg_id, data);
      if (result) ReportEnterRefused(*result);
      break;
    }
    default:
      ReleaseServiceMessage(msg_id, data);
      break;
  }
}

void Conductor::ReleasePeerConnections() {
  // The entries stay; only their connections go. They are closed outside
  // the lock: closing stops a pipeline and waits for its threads.
  std::vector<scoped_refptr<WebRtcConnection>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : peer_connections_) {
      if (!entry.second) continue;
      scoped_refptr<WebRtcConnection> connection =
          entry.second->TakePeerConnection();
      if (connection) dropped.push_back(std::move(connection));
    }
  }
  for (auto& connection : dropped) connection->Close();
}

void Conductor::OnLocalDescription(int64_t handle_id, const std::string& type,
                                   const std::string& sdp) {
  if (type != "offer") return;
  Json::Value jsep(Json::objectValue);
  jsep["type"] = type;
  jsep["sdp"] = sdp;
  if (SendJoinAwaitingOffer(handle_id, &jsep)) return;
  BridgeConfigure(handle_id, type, sdp);
}

void Conductor::OnLocalDescriptionFailed(int64_t handle_id) {
  // A "join" that waited for this offer goes without it: the entry is
  // answered, and "joined" tries the offer once more in "configure".
  SendJoinAwaitingOffer(handle_id, nullptr);
}

void Conductor::OfferForJoin(int64_t handle_id) {
  {
    // Left before this ran: nothing to make.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!join_awaiting_offer_ || join_awaiting_offer_->handle_id != handle_id) {
      return;
    }
  }
  // Without a call to be made now, the "join" goes alone, and "joined"
  // tries the connection again as without the offer in the join.
  if (!MakeOffer(handle_id)) SendJoinAwaitingOffer(handle_id, nullptr);
}

bool Conductor::MakeOffer(int64_t handle_id) {
  if (!EnsurePeerConnection(handle_id, true)) return false;
  scoped_refptr<PeerConnection> peer = Peer(handle_id);
  scoped_refptr<WebRtcConnection> connection =
      peer ? peer->peer_connection() : nullptr;
  if (!connection) return false;
  connection->CreateOffer(
      scoped_refptr<CreateSessionDescriptionObserver>(peer.get()));
  return true;
}

void Conductor::OnLocalCandidate(int64_t handle_id,
                                 const IceCandidate& candidate) {
  BridgeTrickle(handle_id, candidate);
}

void Conductor::OnLocalCandidatesDone(int64_t handle_id) {
  BridgeTrickleCompleted(handle_id);
}

void Conductor::ReleasePeerConnection(int64_t handle_id) {
  scoped_refptr<WebRtcConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peer_connections_.find(handle_id);
    if (it != peer_connections_.end() && it->second) {
      connection = it->second->TakePeerConnection();
    }
  }
  // Outside the lock: closing stops a pipeline and waits for its threads.
  if (connection) connection->Close();
}

bool Conductor::EnsurePeerConnection(int64_t handle_id, bool add_local_audio) {
  bool have_factory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    have_factory = peer_connection_factory_ != nullptr;
  }
  if (!have_factory) {
    std::shared_ptr<PeerConnectionFactory> factory = media_->CreateFactory(
        OptionsFrom(settings_,
                    room_handle_ != nullptr ? &callbacks() : nullptr),
        PosterFor(main_wnd_));
    if (!factory) {
      ReleasePeerConnection(handle_id);
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!chosen_source_.empty()) {
      factory->set_source_description(chosen_source_);
    }
    if (!chosen_sink_.empty()) factory->set_sink_description(chosen_sink_);
    peer_connection_factory_ = std::move(factory);
  }
  if (!OpenPeerConnection(handle_id)) {
    ReleasePeerConnection(handle_id);
    return false;
  }
  if (add_local_audio) AddLocalAudio(handle_id);
  return true;
}

bool Conductor::OpenPeerConnection(int64_t handle_id) {
  std::shared_ptr<PeerConnectionFactory> factory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    factory = peer_connection_factory_;
  }
  if (!factory) return false;
  scoped_refptr<PeerConnection> peer(
      new RefCountedObject<PeerConnection>(this, handle_id));
  scoped_refptr<WebRtcConnection> connection =
      factory->CreatePeerConnection(PeerConnectionConfig(), peer.get());
  const bool opened = static_cast<bool>(connection);
  peer->set_peer_connection(std::move(connection));
  scoped_refptr<PeerConnection> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    scoped_refptr<PeerConnection>& slot = peer_connections_[handle_id];
    previous = std::move(slot);
    slot = peer;
  }
  // The replaced entry's connection goes now (the second "joined" of a
  // handle tears down the first connection).
  if (previous) {
    scoped_refptr<WebRtcConnection> old = previous->TakePeerConnection();
    if (old) old->Close();
  }
  return opened;
}

void Conductor::AddLocalAudio(int64_t handle_id) {
  scoped_refptr<PeerConnection> peer;
  std::shared_ptr<PeerConnectionFactory> factory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peer_connections_.find(handle_id);
    if (it != peer_connections_.end()) peer = it->second;
    factory = peer_connection_factory_;
  }
  scoped_refptr<WebRtcConnection> connection =
      peer ? peer->peer_connection() : nullptr;
  if (!connection || !factory) return;
  if (!connection->GetSenders().empty()) return;
  RtcError error = connection->AddTrack(
      factory->CreateAudioTrack("audio_label"), {"stream_id"});
  if (!error.ok()) {
    PARLEY_LOG(kError) << "The microphone could not be added to the call ("
                       << error.message
                       << "): the others will not hear this user; leave the "
                          "room and enter it again";
  }
}

void Conductor::EnableLocalAudio() {
  // Without a call the engine is handed no senders: the switch is its to
  // note (the microphone of a later call starts as the settings say).
  std::vector<RtpSender> senders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    local_audio_on_ = true;
    auto it = peer_connections_.find(handle_id_);
    if (it != peer_connections_.end() && it->second) {
      senders = it->second->LocalSenders();
    }
  }
  media_->SwitchLocalAudio(senders, true);
}

void Conductor::DisableLocalAudio() {
  std::vector<RtpSender> senders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    local_audio_on_ = false;
    auto it = peer_connections_.find(handle_id_);
    if (it != peer_connections_.end() && it->second) {
      senders = it->second->LocalSenders();
    }
  }
  media_->SwitchLocalAudio(senders, false);
}

void Conductor::BridgeTrickle(int64_t handle_id,
                              const IceCandidate& candidate) {
  // webrtcbin hands over the attribute text itself; one that is not a
  // candidate attribute cannot be sent.
  if (candidate.candidate.rfind("candidate:", 0) != 0) {
    PARLEY_LOG(kError) << "An ICE candidate could not be written out and is "
                          "not sent; if no audio flows, check the "
                          "ice_addresses option";
    return;
  }
  ws_client_->Send(TrickleText(RandomTransactionId(), session_id(), handle_id,
                               candidate.sdp_mid, candidate.sdp_mline_index,
                               candidate.candidate));
}

void Conductor::BridgeTrickleCompleted(int64_t handle_id) {
  ws_client_->Send(
      TrickleCompletedText(RandomTransactionId(), session_id(), handle_id));
}

void Conductor::RequestStats(int interval_ms) {
  // Counted as a call in progress, so that Detach does not shut the timer
  // queue down under it.
  CallScope scope(this);
  if (!scope.entered()) return;
  auto post_collect = [this] {
    PostServiceMessage<MEDIA_TASK>(
        main_wnd_,
        std::make_unique<MediaTask>(MediaTask{[this] { CollectStats(); }}));
  };
  TimerQueue::TimerId replaced = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  std::swap(replaced, stats_timer_);
  if (interval_ms > 0) {
    if (!timers_) timers_ = TimerQueue::Create();
    if (timers_) {
      stats_timer_ = timers_->CreateTimer(
          [this, post_collect] {
            CallScope scope(this);
            if (scope.entered()) post_collect();
          },
          std::chrono::milliseconds(interval_ms),
          std::chrono::milliseconds(interval_ms));
    }
  }
  TimerQueue* timers = timers_.get();
  lock.unlock();
  // Deleting waits for a running tick, which takes no lock of ours; the
  // queue itself stays until Detach, which runs on the service thread
  // after every host call into it has returned.
  if (replaced != 0 && timers != nullptr) timers->DeleteTimer(replaced);
  if (interval_ms == 0) post_collect();
}

void Conductor::CollectStats() {
  // Service thread (a MEDIA_TASK): runs only while the Conductor is the
  // pump's callback.
  scoped_refptr<WebRtcConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = ConnectionLocked(handle_id_);
  }
  if (!connection || room_handle_ == nullptr) return;
  HostCallbacks* table = &callbacks();
  connection->GetStats([table](const std::string& json) {
    if (json.empty()) return;
    table->Call(table->stats, json.c_str());
  });
}

void Conductor::SwitchCaptureSource(const std::string& description) {
  SwitchDevice(description, &Conductor::chosen_source_,
               &PeerConnectionFactory::set_source_description,
               &WebRtcConnection::SwitchSource, "Capture");
}

void Conductor::SwitchPlaybackSink(const std::string& description) {
  SwitchDevice(description, &Conductor::chosen_sink_,
               &PeerConnectionFactory::set_sink_description,
               &WebRtcConnection::SwitchSink, "Playback");
}

void Conductor::SwitchDevice(
    const std::string& description, std::string Conductor::*chosen,
    void (PeerConnectionFactory::*set_for_later)(const std::string&),
    RtcError (WebRtcConnection::*switch_now)(const std::string&),
    const char* what) {
  CallScope scope(this);
  if (!scope.entered()) return;
  PostServiceMessage<MEDIA_TASK>(
      main_wnd_, std::make_unique<MediaTask>(MediaTask{[=] {
        // Service thread, while the Conductor is the pump's callback.
        std::shared_ptr<PeerConnectionFactory> factory;
        scoped_refptr<WebRtcConnection> connection;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          this->*chosen = description;
          factory = peer_connection_factory_;
          connection = ConnectionLocked(handle_id_);
        }
        if (factory) ((*factory).*set_for_later)(description);
        if (!connection) return;
        RtcError error = ((*connection).*switch_now)(description);
        if (!error.ok()) {
          PARLEY_LOG(kError)
              << what << " device not switched: " << error.message;
        }
      }}));
}

scoped_refptr<PeerConnection> Conductor::Peer(int64_t handle_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peer_connections_.find(handle_id);
  return it != peer_connections_.end() ? it->second : nullptr;
}

scoped_refptr<WebRtcConnection> Conductor::ConnectionLocked(
    int64_t handle_id) const {
  auto it = peer_connections_.find(handle_id);
  if (it == peer_connections_.end() || !it->second) return nullptr;
  return it->second->peer_connection();
}

int64_t Conductor::MillisSinceRemoteMedia(int64_t handle_id) const {
  scoped_refptr<WebRtcConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = ConnectionLocked(handle_id);
  }
  return connection ? connection->MillisSinceRemoteMedia() : -1;
}

void Conductor::StopMedia() {
  // Service thread, from Detach: every connection stops before the
  // Conductor goes, so no engine report can reach it afterwards.
  ReleasePeerConnections();
}

}  // namespace parley
