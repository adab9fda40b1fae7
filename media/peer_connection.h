// PeerConnection: the observer object of one handle's WebRTC peer
// connection (GStreamer webrtcbin underneath, media/webrtc_connection.h),
// reference counted, and the PeerConnectionCallback interface through which
// it reports to the Conductor. webrtcbin's signals arrive on GStreamer
// threads and are posted to the service thread before anything touches the
// Conductor, so every observer operation here runs on the service thread.
#ifndef PARLEY_MEDIA_PEER_CONNECTION_H_
#define PARLEY_MEDIA_PEER_CONNECTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/service_messages.h"
#include "media/webrtc_connection.h"
#include "platform/ref_counted.h"

namespace parley {

// Implemented by the Conductor.
class PeerConnectionCallback {
 public:
  virtual void OnLocalDescription(int64_t handle_id, const std::string& type,
                                  const std::string& sdp) = 0;
  virtual void PostToServiceThread(int msg_id, void* data) = 0;
  virtual void OnLocalCandidate(int64_t handle_id,
                                const IceCandidate& candidate) = 0;
  virtual void OnLocalCandidatesDone(int64_t handle_id) = 0;
  // The offer or answer of `handle_id`'s connection could not be made
  // (after the error is logged).
  virtual void OnLocalDescriptionFailed(int64_t /*handle_id*/) {}
  // webrtcbin's connection state of `handle_id`'s connection ("new",
  // "connecting", "connected", "disconnected", "failed", "closed").
  virtual void OnConnectionState(int64_t /*handle_id*/,
                                 const std::string& /*state*/) {}
  virtual ~PeerConnectionCallback() = default;
};

// One handle's peer connection and the observer of its webrtcbin, created
// as RefCountedObject<PeerConnection> and shared by the Conductor's map and
// the offer or answer being made.
class PeerConnection : public PeerConnectionObserver,
                       public CreateSessionDescriptionObserver {
 public:
  PeerConnection(PeerConnectionCallback* callback, int64_t handle_id)
      : callback_(callback), handle_id_(handle_id) {}

  // PeerConnectionObserver (service thread).
  void OnIceCandidate(const IceCandidate* candidate) override;
  void OnAddTrack(const std::string& receiver_id,
                  scoped_refptr<MediaTrack> track) override;
  void OnRemoveTrack(const std::string& receiver_id,
                     scoped_refptr<MediaTrack> track) override;
  void OnConnectionChange(const std::string& state) override;
  void OnFirstRemoteAudio() override;

  // CreateSessionDescriptionObserver (service thread): the local offer (or
  // answer) is set as local description, then handed to the callback.
  void OnSuccess(std::unique_ptr<SessionDescription> desc) override;
  void OnFailure(RtcError error) override;

  // Any thread.
  scoped_refptr<WebRtcConnection> peer_connection() const;
  void set_peer_connection(scoped_refptr<WebRtcConnection> connection);
  // Leaves the entry without a connection and hands the old one over, so
  // that the caller drops it outside its own locks.
  scoped_refptr<WebRtcConnection> TakePeerConnection();
  int64_t handle_id() const { return handle_id_; }
  // The senders of the live connection (none without one). Any thread.
  std::vector<RtpSender> LocalSenders() const;

  // Called once, on the service thread, when the first decoded buffer of
  // the room's audio arrived (measurements).
  void set_first_audio_listener(std::function<void()> listener) {
    first_audio_listener_ = std::move(listener);
  }

 protected:
  ~PeerConnection() override;

 private:
  // Guarded by mutex_: replaced and dropped on the service thread, read by
  // the local audio switch on any thread.
  mutable std::mutex mutex_;
  scoped_refptr<WebRtcConnection> peer_connection_;
  PeerConnectionCallback* const callback_;  // not owned: the Conductor
  const int64_t handle_id_;
  std::function<void()> first_audio_listener_;  // service thread
};

// Made anew for every set-description call; it only logs the outcome.
class DummySetSessionDescriptionObserver
    : public SetSessionDescriptionObserver {
 public:
  static scoped_refptr<SetSessionDescriptionObserver> Create();
  void OnSuccess() override;
  void OnFailure(RtcError error) override;
};

}  // namespace parley

#endif  // PARLEY_MEDIA_PEER_CONNECTION_H_
