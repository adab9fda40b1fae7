// The Conductor's media operations: peer connections, the local audio
// track and its switch, the candidate trickle and the service-thread
// callbacks. Until the media side is built these operations do nothing.
#include "conductor/conductor.h"

namespace parley {

void Conductor::OnServiceThreadCallback(int /*msg_id*/, void* /*data*/) {}
void Conductor::ReleasePeerConnections() {}

void Conductor::OnLocalDescription(int64_t /*handle_id*/,
                                   const std::string& /*type*/,
                                   const std::string& /*sdp*/) {}
void Conductor::OnLocalCandidate(int64_t /*handle_id*/,
                                 const IceCandidate& /*candidate*/) {}
void Conductor::OnLocalCandidatesDone(int64_t /*handle_id*/) {}

bool Conductor::EnsurePeerConnection(int64_t /*handle_id*/,
                                     bool /*add_local_audio*/) {
  return false;
}
bool Conductor::OpenPeerConnection(int64_t /*handle_id*/) { return false; }
void Conductor::AddLocalAudio(int64_t /*handle_id*/) {}
void Conductor::EnableLocalAudio() {}
void Conductor::DisableLocalAudio() {}
void Conductor::BridgeTrickle(int64_t /*handle_id*/,
                              const IceCandidate& /*candidate*/) {}
void Conductor::BridgeTrickleCompleted(int64_t /*handle_id*/) {}

void Conductor::ReleaseServiceData(int /*msg_id*/, void* /*data*/) {}
void Conductor::StopMedia() {}

}  // namespace parley
