/*
 * Stands in for the Conductor's media methods with no real media behind them: most do nothing, and
 * opening a peer connection reports false. Enabling and disabling local audio only bump counters
 * in the process-wide MediaStub(), which also decides what MediaPreflight answers. Those values
 * outlive a single test, so call ResetMediaStub before relying on them. A local offer is still
 * passed on to BridgeConfigure; other description types are dropped.
 */
#include "tests/janus/media_stub.h"

#include <cstdint>

#include "conductor/conductor.h"

namespace parley {
namespace testing {

MediaStubCounts& MediaStub() {
  static MediaStubCounts counts;
  return counts;
}

void ResetMediaStub() {
  MediaStub().enable_local_audio = 0;
  MediaStub().media_usable = true;
  MediaStub().disable_local_audio = 0;
}

}  // namespace testing

void Conductor::OnServiceThreadCallback(int msg_id, void* data) {
  ReleaseServiceData(msg_id, data);
}
void Conductor::ReleasePeerConnections() {}
void Conductor::OnLocalDescription(int64_t handle_id, const std::string& type,
                                   const std::string& sdp) {
  if (type != "offer") return;
  BridgeConfigure(handle_id, type, sdp);
}
void Conductor::OnLocalCandidate(int64_t, const IceCandidate&) {}
void Conductor::OnLocalCandidatesDone(int64_t) {}
bool Conductor::EnsurePeerConnection(int64_t, bool) { return false; }
bool Conductor::OpenPeerConnection(int64_t) { return false; }
void Conductor::AddLocalAudio(int64_t) {}
void Conductor::EnableLocalAudio() {
  ++testing::MediaStub().enable_local_audio;
}
void Conductor::DisableLocalAudio() {
  ++testing::MediaStub().disable_local_audio;
}
void Conductor::BridgeTrickle(int64_t, const IceCandidate&) {}
void Conductor::BridgeTrickleCompleted(int64_t) {}
// The id decides the type that data is deleted as, since deleting through void* would be
// undefined. Other ids leave data untouched.
void Conductor::ReleaseServiceData(int msg_id, void* data) {
  if (msg_id == BRIDGE_JOINED) delete static_cast<int64_t*>(data);
  if (msg_id == REMOTE_ANSWER || msg_id == REMOTE_OFFER) {
    delete static_cast<RemoteDescription*>(data);
  }
}
void Conductor::StopMedia() {}
int64_t Conductor::MillisSinceRemoteMedia(int64_t) const { return -1; }
bool Conductor::MediaPreflight() { return testing::MediaStub().media_usable; }

}  // namespace parley
