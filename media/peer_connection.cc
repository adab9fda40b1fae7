#include "media/peer_connection.h"

#include <utility>

#include "platform/log.h"

namespace parley {

void ReleaseMediaServiceData(int msg_id, void* data) {
  switch (msg_id) {
    case REMOTE_TRACK_ADDED:
      delete static_cast<RemoteTrackRecord*>(data);
      break;
    case REMOTE_TRACK_REMOVED:
      delete static_cast<RemoteTrackRef*>(data);
      break;
    case BRIDGE_JOINED:
      delete static_cast<int64_t*>(data);
      break;
    case REMOTE_ANSWER:
    case REMOTE_OFFER:
      delete static_cast<RemoteDescription*>(data);
      break;
    case MEDIA_TASK:
      delete static_cast<MediaTask*>(data);
      break;
    case ROOM_REQUEST_REFUSED:
      delete static_cast<int32_t*>(data);
      break;
    default:
      break;
  }
}

PeerConnection::~PeerConnection() {
  // The connection's observer is this object: close it before going.
  scoped_refptr<WebRtcConnection> connection = TakePeerConnection();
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
  return peer_connection_->GetSenders();
}

void PeerConnection::OnIceCandidate(const IceCandidate* candidate) {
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
  callback_->PostToServiceThread(
      REMOTE_TRACK_ADDED, new RemoteTrackRecord{handle_id_, std::move(track)});
}

void PeerConnection::OnRemoveTrack(const std::string& receiver_id,
                                   scoped_refptr<MediaTrack> track) {
  PARLEY_LOG(kInfo) << "PeerConnection::OnRemoveTrack " << receiver_id;
  callback_->PostToServiceThread(REMOTE_TRACK_REMOVED,
                                 new RemoteTrackRef{std::move(track)});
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
  scoped_refptr<WebRtcConnection> connection = peer_connection();
  if (!connection || !desc) return;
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
