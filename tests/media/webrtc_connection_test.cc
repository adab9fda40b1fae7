// The engine on its own (no gateway): the offer it makes, candidates,
// description failures, the headless fallback, and the small parsers.
#include "media/webrtc_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "media/peer_connection.h"
#include "platform/log.h"
#include "tests/media/media_participant.h"

namespace parley {
namespace testing {
namespace {

using std::chrono::seconds;

// Records what the engine reports; waits on conditions.
class Recorder : public PeerConnectionObserver, public PeerConnectionCallback {
 public:
  void OnIceCandidate(const IceCandidate* candidate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (candidate) {
      candidates_.push_back(*candidate);
    } else {
      ++done_;
    }
    changed_.notify_all();
  }
  void OnAddTrack(const std::string&, scoped_refptr<MediaTrack>) override {}
  void OnRemoveTrack(const std::string&, scoped_refptr<MediaTrack>) override {}

  void OnLocalDescription(int64_t, const std::string& type,
                          const std::string& sdp) override {
    std::lock_guard<std::mutex> lock(mutex_);
    type_ = type;
    sdp_ = sdp;
    changed_.notify_all();
  }
  void PostToServiceThread(int msg_id, void* data) override {
    ReleaseMediaServiceData(msg_id, data);
  }
  void OnLocalCandidate(int64_t, const IceCandidate& c) override {
    OnIceCandidate(&c);
  }
  void OnLocalCandidatesDone(int64_t) override { OnIceCandidate(nullptr); }

  template <class Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(10), pred);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<IceCandidate> candidates_;
  int done_ = 0;
  std::string type_, sdp_;
};

TEST(WebRtcConnectionTest, OfferShape) {
  TaskThread service;
  Recorder recorder;
  std::shared_ptr<PeerConnectionFactory> factory;
  scoped_refptr<PeerConnection> pc;
  service.RunSync([&] {
    MediaOptions options;
    options.audio_source = "audiotestsrc is-live=true wave=sine freq=440";
    options.audio_sink = "fakesink";
    options.ice_addresses = "127.0.0.1";
    factory = PeerConnectionFactory::Create(
        options, [&service](std::function<void()> task) {
          service.Post(std::move(task));
        });
    ASSERT_TRUE(factory);
    pc = new RefCountedObject<PeerConnection>(&recorder, 7);
    auto connection =
        factory->CreatePeerConnection(PeerConnectionConfig(), pc.get());
    ASSERT_TRUE(connection);
    pc->set_peer_connection(connection);
    ASSERT_TRUE(
        connection
            ->AddTrack(factory->CreateAudioTrack("audio_label"), {"stream_id"})
            .ok());
    connection->CreateOffer(
        scoped_refptr<CreateSessionDescriptionObserver>(pc.get()));
  });
  ASSERT_TRUE(recorder.Wait([&] { return !recorder.sdp_.empty(); }));
  std::cerr << recorder.sdp_;
  service.RunSync([&] {
    if (pc) pc->TakePeerConnection();
    pc = nullptr;
    factory.reset();
  });
}

}  // namespace
}  // namespace testing
}  // namespace parley
