// MediaParticipant: one side of a call for the media tests and benchmarks.
// It plays the Conductor's media part against a real Janus audiobridge:
// its own service thread (TaskThread), a PeerConnectionFactory, one
// PeerConnection per join, and a JanusTestClient that carries "configure"
// with the offer and the trickle messages. Public operations are called
// from the test's main thread; the engine runs on the service thread.
#ifndef PARLEY_TESTS_MEDIA_MEDIA_PARTICIPANT_H_
#define PARLEY_TESTS_MEDIA_MEDIA_PARTICIPANT_H_

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/peer_connection.h"
#include "media/webrtc_connection.h"
#include "tests/media/janus_test_client.h"

namespace parley {
namespace testing {

// A thread that runs posted closures in order: the service thread of a
// participant.
class TaskThread {
 public:
  TaskThread();
  ~TaskThread();  // runs what is queued, then ends
  bool Post(std::function<void()> task);
  // Runs `task` on the thread and waits for it.
  void RunSync(std::function<void()> task);
  bool IsCurrent() const { return std::this_thread::get_id() == id_; }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread thread_;
  std::thread::id id_;
};

using Clock = std::chrono::steady_clock;

class MediaParticipant : public PeerConnectionCallback {
 public:
  explicit MediaParticipant(MediaOptions options);
  ~MediaParticipant() override;

  // Connects to the gateway, makes a session and the audiobridge handle,
  // and makes the factory (with pre-warming) on the service thread.
  bool Start(const std::string& url);
  // "create" of an audiobridge room with text ids.
  bool CreateRoom(const std::string& room);
  // "join" (with the room's pin, if it has one); true once the bridge
  // reports "joined".
  bool Join(const std::string& room, const std::string& id,
            const std::string& pin = std::string());
  // The bridge's "prebuffer" for the next Join; 0: not sent. Test thread.
  void set_join_prebuffer(int packets) { join_prebuffer_ = packets; }
  bool Leave();
  // Opens a new peer connection with local audio and sends the offer
  // (the BRIDGE_JOINED path). Returns at once.
  void Negotiate();
  // Waits for the answer of the last "configure" and applies it (the
  // REMOTE_ANSWER path); `sdp_override` replaces its SDP when set.
  bool ApplyAnswer(const std::string* sdp_override = nullptr);
  // Waits for Janus's "webrtcup" on this handle.
  bool WaitWebrtcUp(std::chrono::milliseconds timeout);
  bool WaitHangup(std::chrono::milliseconds timeout);
  bool WaitFirstAudio(std::chrono::milliseconds timeout);
  // The local audio switch (the track's enabled flag); any thread.
  void SetMicrophone(bool enabled);
  // Releases the peer connection (its recording gets its end of stream).
  void Close();

  // What went out: the offer and the candidates, as sent.
  std::string offer() const;
  std::vector<IceCandidate> candidates() const;
  int candidates_done() const { return candidates_done_.load(); }
  int remote_tracks() const { return remote_tracks_.load(); }
  // When the offer was asked for (the connection made, its track added)
  // and when the first buffer of the room's audio was decoded.
  Clock::time_point offer_time() const;
  Clock::time_point first_audio_time() const;
  JanusTestClient& janus() { return janus_; }
  // Runs `task` on the participant's service thread and waits for it.
  void RunOnServiceThread(std::function<void()> task) {
    service_.RunSync(std::move(task));
  }
  PeerConnectionFactory* factory() const { return factory_.get(); }
  scoped_refptr<PeerConnection> peer() const;

  // PeerConnectionCallback (service thread).
  void OnLocalDescription(int64_t handle_id, const std::string& type,
                          const std::string& sdp) override;
  void PostToServiceThread(int msg_id, void* data) override;
  void OnLocalCandidate(int64_t handle_id,
                        const IceCandidate& candidate) override;
  void OnLocalCandidatesDone(int64_t handle_id) override;

 private:
  void HandleServiceCallback(int msg_id, void* data);

  const MediaOptions options_;
  int join_prebuffer_ = 0;  // test thread only
  JanusTestClient janus_;
  TaskThread service_;
  std::shared_ptr<PeerConnectionFactory> factory_;  // service thread

  mutable std::mutex mutex_;
  scoped_refptr<PeerConnection> peer_;    // guarded by mutex_
  std::string offer_;                     // guarded by mutex_
  std::string configure_transaction_;     // guarded by mutex_
  std::vector<IceCandidate> candidates_;  // guarded by mutex_
  Clock::time_point offer_time_{};        // guarded by mutex_
  Clock::time_point first_audio_time_{};  // guarded by mutex_
  std::condition_variable changed_;
  std::atomic<int> candidates_done_{0};
  std::atomic<int> remote_tracks_{0};
  std::atomic<bool> first_audio_{false};
};

}  // namespace testing
}  // namespace parley

#endif  // PARLEY_TESTS_MEDIA_MEDIA_PARTICIPANT_H_
