/*
 * Drives one audio call from a test's thread while the media work runs on a private task thread.
 * Start comes first, because Negotiate builds its connection with the factory made there.
 * Negotiate only queues the work; the resulting offer returns through OnLocalDescription, which
 * sends "configure" and stores its transaction. ApplyAnswer waits for that transaction, fetches
 * the matching reply and posts the answer back to the service thread, where HandleServiceCallback
 * applies it. Results shared by the two threads sit behind mutex_, and changed_ wakes the waiting
 * test.
 */
#include "tests/media/media_participant.h"

#include <future>
#include <utility>

#include "platform/settings.h"

namespace parley {
namespace testing {

namespace {
// Limit for one wait, not for a whole operation: ApplyAnswer can spend it twice, 10 s for the
// transaction and 10 s for the reply.
constexpr std::chrono::milliseconds kReply{10000};
}

// Blocks until the new thread has reported its id, so id_ is set before a caller can use IsCurrent
// or RunSync.
TaskThread::TaskThread() {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // An empty queue here means stopping_ is set, so the thread ends only after running what was
      // queued before the stop.
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs unlocked because it may call Post itself, which takes the same non-recursive
      // mutex.
      lock.unlock();
      task();
      lock.lock();
    }
  });
  id_ = id.get();
}

TaskThread::~TaskThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool TaskThread::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a refusal the task will never run, so whatever it was to free stays with the caller;
    // PostToServiceThread relies on this result.
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
  return true;
}

void TaskThread::RunSync(std::function<void()> task) {
  // Queuing and waiting here would block the very thread that has to run the task. An inline task
  // therefore runs ahead of those already queued.
  if (IsCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  Post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

MediaParticipant::MediaParticipant(MediaOptions options)
    : options_(std::move(options)) {}

MediaParticipant::~MediaParticipant() {
  Close();
  // The factory is released on the thread that created it, and after Close has shut the connection
  // made from it.
  service_.RunSync([this] { factory_.reset(); });
}

bool MediaParticipant::Start(const std::string& url) {
  if (!janus_.Connect(url, kReply)) return false;
  if (!janus_.CreateSessionAndAttach(kReply)) return false;
  service_.RunSync([this] {
    PrewarmMedia();
    // The factory hands its own work back as MEDIA_TASK messages, so it runs in turn with the
    // other service thread tasks.
    factory_ = PeerConnectionFactory::Create(
        options_, [this](std::function<void()> task) {
          PostServiceMessage<MEDIA_TASK>(
              this, std::make_unique<MediaTask>(MediaTask{std::move(task)}));
        });
  });
  return factory_ != nullptr;
}

bool MediaParticipant::CreateRoom(const std::string& room) {
  Json::Value body;
  body["request"] = "create";
  body["room"] = room;
  body["is_private"] = false;
  body["audiolevel_event"] = true;
  // The secret the library creates its rooms with.
  body["secret"] = DefaultSettings().room_secret;
  body["pin"] = "";
  Json::Value reply;
  // A "success" reply only shows that the request was handled; the plugin's own data must also say
  // "created", since it can carry an error instead.
  return janus_.WaitForReply(janus_.SendMessage(body), "success", kReply,
                             &reply) &&
         reply["plugindata"]["data"]["audiobridge"].asString() == "created";
}

bool MediaParticipant::Join(const std::string& room, const std::string& id,
                            const std::string& pin) {
  Json::Value body;
  body["request"] = "join";
  body["room"] = room;
  body["id"] = id;
  body["muted"] = false;
  body["pin"] = pin;
  if (join_prebuffer_ > 0) body["prebuffer"] = join_prebuffer_;
  Json::Value reply;
  return janus_.WaitForReply(janus_.SendMessage(body), "event", kReply,
                             &reply) &&
         reply["plugindata"]["data"]["audiobridge"].asString() == "joined";
}

bool MediaParticipant::Leave() {
  Json::Value body;
  body["request"] = "leave";
  Json::Value reply;
  // Any "event" reply to this transaction counts; unlike Join, the plugin's data is not examined.
  return janus_.WaitForReply(janus_.SendMessage(body), "event", kReply, &reply);
}

void MediaParticipant::Negotiate() {
  const int64_t handle = janus_.handle_id();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    offer_.clear();
    candidates_.clear();
  }
  candidates_done_ = 0;
  first_audio_ = false;
  service_.Post([this, handle] {
    scoped_refptr<PeerConnection> pc(
        new RefCountedObject<PeerConnection>(this, handle));
    PeerConnection* raw = pc.get();
    // The listener holds a raw pointer because a counted reference stored inside the object it
    // refers to would keep that object alive forever.
    pc->set_first_audio_listener([this, raw] {
      // The time the buffer was decoded, not the later one at which the
      // service thread hears of it (a browser stamps its first sample on
      // its audio thread too).
      scoped_refptr<WebRtcConnection> c = raw->peer_connection();
      const Clock::time_point decoded =
          c ? c->FirstRemoteAudioTime() : Clock::time_point();
      std::lock_guard<std::mutex> lock(mutex_);
      // The time is stored before the flag and under the same lock, so a test returning from
      // WaitFirstAudio reads the matching time. Without a recorded decoding time, the current time
      // stands in.
      first_audio_time_ =
          decoded != Clock::time_point() ? decoded : Clock::now();
      first_audio_ = true;
      changed_.notify_all();
    });
    scoped_refptr<WebRtcConnection> connection =
        factory_->CreatePeerConnection(PeerConnectionConfig(), pc.get());
    // Nothing has been published yet, so peer_ keeps the former connection and no offer is made.
    if (!connection) return;
    pc->set_peer_connection(connection);
    // Holds the former peer past the locked block, so that releasing it does not run under mutex_,
    // which the callbacks also take.
    scoped_refptr<PeerConnection> old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = peer_;
      peer_ = pc;
    }
    old = nullptr;  // closes the previous connection
    RtcError error = connection->AddTrack(
        factory_->CreateAudioTrack("audio_label"), {"stream_id"});
    (void)error;
    // The offer's clock starts where the browser page starts its own: with
    // the connection made and the track added (join -> "webrtcup" counts
    // both on either side).
    {
      std::lock_guard<std::mutex> lock(mutex_);
      offer_time_ = Clock::now();
    }
    connection->CreateOffer(
        scoped_refptr<CreateSessionDescriptionObserver>(pc.get()));
  });
}

void MediaParticipant::OnLocalDescription(int64_t handle_id,
                                          const std::string& type,
                                          const std::string& sdp) {
  if (type != "offer") return;
  (void)handle_id;
  Json::Value body;
  body["request"] = "configure";
  body["audio"] = true;
  Json::Value jsep;
  jsep["type"] = type;
  jsep["sdp"] = sdp;
  // Sent before locking, so mutex_ is not held during the send. The offer and its transaction are
  // then published together.
  std::string transaction = janus_.SendMessage(body, jsep);
  std::lock_guard<std::mutex> lock(mutex_);
  offer_ = sdp;
  configure_transaction_ = transaction;
  changed_.notify_all();
}

void MediaParticipant::OnLocalCandidate(int64_t /*handle_id*/,
                                        const IceCandidate& candidate) {
  janus_.Trickle(candidate.sdp_mid, candidate.sdp_mline_index,
                 candidate.candidate);
  std::lock_guard<std::mutex> lock(mutex_);
  candidates_.push_back(candidate);
}

void MediaParticipant::OnLocalCandidatesDone(int64_t /*handle_id*/) {
  janus_.TrickleCompleted();
  // Counted after the completion message is handed over, so a test that sees the count rise knows
  // that call has been made.
  ++candidates_done_;
}

void MediaParticipant::PostToServiceThread(int msg_id, void* data) {
  if (!service_.Post(
          [this, msg_id, data] { HandleServiceCallback(msg_id, data); })) {
    ReleaseServiceMessage(msg_id, data);
  }
}

// Each message is freed once: cases that take ownership return early, while the others break to
// the release at the end.
void MediaParticipant::HandleServiceCallback(int msg_id, void* data) {
  switch (msg_id) {
    case MEDIA_TASK: {
      std::unique_ptr<MediaTask> task =
          TakeServiceMessage<MEDIA_TASK>(msg_id, data);
      if (task->run) task->run();
      return;
    }
    case REMOTE_TRACK_ADDED:
      ++remote_tracks_;
      break;
    case REMOTE_ANSWER: {
      std::unique_ptr<RemoteDescription> answer =
          TakeServiceMessage<REMOTE_ANSWER>(msg_id, data);
      scoped_refptr<PeerConnection> pc = peer();
      // An answer that arrives after Close finds no peer and is dropped; the unique_ptr frees it.
      if (!pc) return;
      scoped_refptr<WebRtcConnection> connection = pc->peer_connection();
      if (!connection) return;
      connection->SetRemoteDescription(
          DummySetSessionDescriptionObserver::Create(),
          std::unique_ptr<SessionDescription>(
              new SessionDescription{SdpType::kAnswer, answer->sdp}));
      return;
    }
    default:
      break;
  }
  ReleaseServiceMessage(msg_id, data);
}

bool MediaParticipant::ApplyAnswer(const std::string* sdp_override) {
  std::string transaction;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kReply,
                           [this] { return !configure_transaction_.empty(); }))
      return false;
    transaction = configure_transaction_;
    // Taking the transaction uses it up, so a second call without a new offer waits the full 10 s
    // and returns false.
    configure_transaction_.clear();
  }
  Json::Value reply;
  if (!janus_.WaitForReply(transaction, "event", kReply, &reply)) return false;
  auto answer = std::make_unique<RemoteDescription>();
  answer->handle_id = janus_.handle_id();
  answer->sdp = sdp_override ? *sdp_override : reply["jsep"]["sdp"].asString();
  PostServiceMessage<REMOTE_ANSWER>(this, std::move(answer));
  // True means the answer was posted, not that the connection has accepted it.
  return true;
}

bool MediaParticipant::WaitWebrtcUp(std::chrono::milliseconds timeout) {
  return janus_.WaitFor(
      [](const Json::Value& m) { return m["janus"].asString() == "webrtcup"; },
      timeout, nullptr);
}

bool MediaParticipant::WaitHangup(std::chrono::milliseconds timeout) {
  return janus_.WaitFor(
      [](const Json::Value& m) { return m["janus"].asString() == "hangup"; },
      timeout, nullptr);
}

bool MediaParticipant::WaitFirstAudio(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag is tested before sleeping, so audio that has already arrived makes this return at
  // once.
  return changed_.wait_for(lock, timeout,
                           [this] { return first_audio_.load(); });
}

void MediaParticipant::SetMicrophone(bool enabled) {
  // The counted copy keeps the peer alive through this call even if Close clears peer_ on the
  // service thread meanwhile.
  scoped_refptr<PeerConnection> pc = peer();
  if (!pc) return;
  scoped_refptr<WebRtcConnection> connection = pc->peer_connection();
  if (!connection) return;
  for (const RtpSender& sender : connection->GetSenders()) {
    if (sender.media_type == "audio" && sender.track) {
      sender.track->set_enabled(enabled);
    }
  }
}

void MediaParticipant::Close() {
  service_.RunSync([this] {
    scoped_refptr<PeerConnection> pc;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pc = peer_;
      // Clearing peer_ first makes a repeated Close do nothing, which lets the destructor call it
      // after a test already has. The connection itself is closed outside the lock.
      peer_ = nullptr;
    }
    if (!pc) return;
    scoped_refptr<WebRtcConnection> connection = pc->TakePeerConnection();
    if (connection) connection->Close();
  });
}

std::string MediaParticipant::offer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offer_;
}

std::vector<IceCandidate> MediaParticipant::candidates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return candidates_;
}

Clock::time_point MediaParticipant::offer_time() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offer_time_;
}

Clock::time_point MediaParticipant::first_audio_time() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_audio_time_;
}

scoped_refptr<PeerConnection> MediaParticipant::peer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_;
}

}  // namespace testing
}  // namespace parley
