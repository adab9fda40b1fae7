#include "media/peer_connection.h"

#include <memory>
#include <utility>

#include "platform/log.h"

namespace parley {

PeerConnection::~PeerConnection() {
  // The connection's observer is this object: close it before going.
  scoped_refptr<WebRtcConnection> connection = TakePeerConnection();
  // Other holders may keep the connection alive, so dropping this reference is not enough: after
  // Close its queued tasks return without calling the observer.
  if (connection) connection->Close();
}

scoped_refptr<WebRtcConnection> PeerConnection::peer_connection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_connection_;
}

void PeerConnection::set_peer_connection(
    scoped_refptr<WebRtcConnection> connection) {
  scoped_refptr<WebRtcConnection> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(peer_connection_);
    peer_connection_ = std::move(connection);
  }
  // Close waits for the connection's own mutex, which a running task holds while it calls this
  // object. OnSuccess then takes mutex_, so closing under mutex_ could deadlock.
  if (old) old->Close();
}

scoped_refptr<WebRtcConnection> PeerConnection::TakePeerConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  scoped_refptr<WebRtcConnection> old = std::move(peer_connection_);
  return old;
}

std::vector<RtpSender> PeerConnection::LocalSenders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!peer_connection_) return {};
  // GetSenders takes only the connection's senders lock and returns a copy, so it does not wait
  // for a running task while mutex_ is held.
  return peer_connection_->GetSenders();
}

void PeerConnection::OnIceCandidate(const IceCandidate* candidate) {
  // Null marks the end of gathering; the connection reports it once.
  if (candidate == nullptr) {
    callback_->OnLocalCandidatesDone(handle_id_);
    return;
  }
  PARLEY_LOG(kInfo) << "PeerConnection::OnIceCandidate "
                    << candidate->sdp_mline_index;
  callback_->OnLocalCandidate(handle_id_, *candidate);
}

void PeerConnection::OnAddTrack(const std::string& receiver_id,
                                scoped_refptr<MediaTrack> track) {
  PARLEY_LOG(kInfo) << "PeerConnection::OnAddTrack " << receiver_id;
  PostServiceMessage<REMOTE_TRACK_ADDED>(
      callback_, std::make_unique<RemoteTrackRecord>(
                     RemoteTrackRecord{handle_id_, std::move(track)}));
}

void PeerConnection::OnRemoveTrack(const std::string& receiver_id,
                                   scoped_refptr<MediaTrack> track) {
  PARLEY_LOG(kInfo) << "PeerConnection::OnRemoveTrack " << receiver_id;
  PostServiceMessage<REMOTE_TRACK_REMOVED>(
      callback_,
      std::make_unique<RemoteTrackRef>(RemoteTrackRef{std::move(track)}));
}

void PeerConnection::OnConnectionChange(const std::string& state) {
  PARLEY_LOG(kInfo) << "PeerConnection::OnConnectionChange " << state;
  callback_->OnConnectionState(handle_id_, state);
}

void PeerConnection::OnFirstRemoteAudio() {
  PARLEY_LOG(kInfo) << "PeerConnection::OnFirstRemoteAudio";
  if (first_audio_listener_) first_audio_listener_();
}

void PeerConnection::OnSuccess(std::unique_ptr<SessionDescription> desc) {
  // This reference keeps the connection alive through the call even if the member is replaced
  // meanwhile. Without a connection the description is dropped and the callback hears nothing.
  scoped_refptr<WebRtcConnection> connection = peer_connection();
  if (!connection || !desc) return;
  // Copied now because desc is moved away before the callback needs them.
  const std::string type = SdpTypeName(desc->type);
  const std::string sdp = desc->sdp;
  connection->SetLocalDescription(DummySetSessionDescriptionObserver::Create(),
                                  std::move(desc));
  callback_->OnLocalDescription(handle_id_, type, sdp);
}

void PeerConnection::OnFailure(RtcError error) {
  PARLEY_LOG(kError) << "The session description could not be made ("
                     << RtcErrorTypeName(error.type) << ": " << error.message
                     << "): the room's audio will not flow; leave the room "
                        "and enter it again";
  callback_->OnLocalDescriptionFailed(handle_id_);
}

scoped_refptr<SetSessionDescriptionObserver>
DummySetSessionDescriptionObserver::Create() {
  return scoped_refptr<SetSessionDescriptionObserver>(
      new RefCountedObject<DummySetSessionDescriptionObserver>());
}

void DummySetSessionDescriptionObserver::OnSuccess() {
  PARLEY_LOG(kInfo) << "DummySetSessionDescriptionObserver::OnSuccess";
}

void DummySetSessionDescriptionObserver::OnFailure(RtcError error) {
  PARLEY_LOG(kInfo) << "DummySetSessionDescriptionObserver::OnFailure "
                    << RtcErrorTypeName(error.type) << ": " << error.message;
}

}  // namespace parley
