// PeerConnection: the observer object of one handle's WebRTC peer
// connection (GStreamer webrtcbin underneath), reference counted, and the
// PeerConnectionCallback interface through which it reports to the
// Conductor. webrtcbin's signals arrive on GStreamer threads and are posted
// to the service thread before anything touches the Conductor.
#ifndef PARLEY_MEDIA_PEER_CONNECTION_H_
#define PARLEY_MEDIA_PEER_CONNECTION_H_

#include <cstdint>
#include <string>

#include "platform/ref_counted.h"

namespace parley {

// Service-callback ids posted with MSG_SERVICE_CALLBACK; the receiving case
// owns the data posted with an id.
enum ServiceCallbackId : int {
  PEER_CONNECTION_CLOSED = 2,
  REMOTE_TRACK_ADDED = 4,
  REMOTE_TRACK_REMOVED = 5,
  BRIDGE_JOINED = 6,
  REMOTE_ANSWER = 7,
  REMOTE_OFFER = 8,
};

// Data posted with BRIDGE_JOINED: `new int64_t(handle_id)`.
// Data posted with REMOTE_ANSWER (and REMOTE_OFFER): `new
// RemoteDescription`, the handle and the SDP text the gateway sent.
struct RemoteDescription {
  int64_t handle_id = 0;
  std::string sdp;
};

// One ICE candidate as the gateway's trickle message carries it.
struct IceCandidate {
  std::string sdp_mid;
  int sdp_mline_index = 0;
  std::string candidate;  // the "candidate:..." attribute text
};

// Implemented by the Conductor.
class PeerConnectionCallback {
 public:
  virtual void OnLocalDescription(int64_t handle_id, const std::string& type,
                                  const std::string& sdp) = 0;
  virtual void PostToServiceThread(int msg_id, void* data) = 0;
  virtual void OnLocalCandidate(int64_t handle_id,
                                const IceCandidate& candidate) = 0;
  virtual void OnLocalCandidatesDone(int64_t handle_id) = 0;
  virtual ~PeerConnectionCallback() = default;
};

// One handle's peer connection and the observer of its webrtcbin, created
// as RefCountedObject<PeerConnection> and shared by the Conductor's map and
// the work in flight. Its members and operations are the media
// component's.
class PeerConnection : public RefCountInterface {
 protected:
  ~PeerConnection() override = default;
};

}  // namespace parley

#endif  // PARLEY_MEDIA_PEER_CONNECTION_H_
