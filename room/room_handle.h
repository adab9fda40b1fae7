// RoomHandle: the client end of the room-service link. Owns the TCP
// connection, its receive thread, the heartbeat and end-of-meeting timers,
// the room state the requests share, and the host callback table.
// Threads that enter it: the service thread (Start), the receive thread
// (ReceiveLoop and the observer), timer threads (heartbeat, end-of-meeting
// destroy), host threads (requests, Stop) and the gateway I/O thread
// (requests from gateway replies). Every public operation may be called on
// any of them.
#ifndef PARLEY_ROOM_ROOM_HANDLE_H_
#define PARLEY_ROOM_ROOM_HANDLE_H_

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/settings.h"
#include "platform/tcp_socket.h"
#include "platform/timer_queue.h"
#include "room/host_callbacks.h"

namespace parley {

// Implemented by the Conductor. OnRoomMessage runs on the receive thread,
// once per delivered frame, in arrival order; the next frame is decoded
// only after it returns.
class RoomHandleObserver {
 public:
  virtual void OnRoomReserved0() {}
  virtual void OnRoomReserved1() {}
  virtual void OnRoomMessage(const Json::Value& content) = 0;
  virtual void OnRoomReserved3() {}
  // The link came back after a drop (not at Start): a new connection is
  // up and the room service knows nothing of this client on it. Runs on
  // the reconnecting thread, before the connection callback and before the
  // new connection's frames are read;
  // the Conductor resumes the visit from here (RoomHandle::Resume).
  virtual void OnRoomLinkRestored() {}
  virtual ~RoomHandleObserver() = default;
};

class RoomHandle {
 public:
  struct Config {
    std::string host;
    int port = 0;
    // TLS over the connection, the certificate verified against `ca_file`
    // (empty: the system's store) and `host`.
    bool tls = false;
    std::string ca_file;
    std::string version;
    std::chrono::milliseconds heartbeat{0};
    std::chrono::milliseconds destroy_delay{0};

    // The built-in defaults of this build (DefaultSettings).
    Config();
    static Config FromSettings(const Settings& settings);

   private:
    explicit Config(const Settings& settings);
  };

  // Built-in defaults until SetConfig.
  RoomHandle();
  explicit RoomHandle(Config config);
  // Stops the link and waits until no receive thread can touch the object
  // any more (a receive thread inside the observer is waited for). Not to
  // be called from a receive thread or a timer callback of this object.
  ~RoomHandle();
  RoomHandle(const RoomHandle&) = delete;
  RoomHandle& operator=(const RoomHandle&) = delete;

  // Takes effect at the next Start.
  void SetConfig(const Config& config);

  // Opens the link: 0, or -1 if the first connection attempt failed (then
  // no receive thread and no heartbeat run). Clears `stopping`.
  int Start();
  // Start for a session whose owner read stop_count() when the session
  // began: if Stop has been called since, the session was closed before
  // its link came up, so nothing is opened (-1, no connection attempt, no
  // connection callback) and the link stays stopped.
  int StartUnlessStoppedSince(uint64_t stop_count);
  uint64_t stop_count() const;
  // Ends the link for good (until the next Start): no reconnection, timers
  // deleted, socket shut down. Once it returns the connection callback is
  // not called any more (one already running on another thread is waited
  // for). Safe from inside OnRoomMessage and the connection callback.
  void Stop();
  bool stopping() const { return stopping_.load(); }
  bool connected() const { return connected_.load(); }

  // The end-of-meeting timer: after destroy_delay it sends DestroyRoom
  // once. Arming twice arms one timer.
  void ArmDestroyTimer();
  void CancelDestroyTimer();

  // Sends one clear frame text (as BuildRoomFrame makes it). 0 if the send
  // call succeeded; -1 if it failed (the link is marked down and one
  // reconnection attempt is made, unless this thread is already inside a
  // reconnection) or the frame is too long (error log, no reconnection).
  int SendFrame(const std::string& frame_text);

  // Returned by CreateRoom and EnterRoom, instead of SendFrame's result,
  // when a text they name would not fit the host's records whole or holds
  // a control byte (uid over 31 bytes, room id over 9, key over 15, theme
  // over 63): nothing is stored and nothing sent, with a warning that
  // gives the field and its size.
  static constexpr int kRequestRefused = -2;

  // The requests; each returns SendFrame's result.
  int CreateRoom(const std::string& uid, const std::string& room_theme,
                 const std::string& room_key, bool muted,
                 bool allow_join_in_meeting);  // 2100
  int EnterCreatedRoom();                      // 2101
  int EnterRoom(const std::string& uid, const std::string& room_id,
                const std::string& room_key, bool muted);  // 2101
  int LeaveRoom();                                         // 2102
  int DestroyRoom();                                       // 2103
  int KickOne(const std::string& uid);                     // 2106
  int MuteOne(const std::string& uid);                     // 2107
  int UnMuteOne(const std::string& uid);                   // 2108
  int Silence();                                           // 2109
  int Speak();                                             // 2110
  int MuteAll();                                           // 2111
  int UnMuteAll();                                         // 2112
  int StartMeeting();                                      // 2113
  int PauseMeeting();                                      // 2114
  int ContinueMeeting();                                   // 2115
  int EndMeeting();                                        // 2116
  int ChangeAdmin(const std::string& uid);                 // 2117
  int ChangeRoomSettings(const std::string& room_theme,
                         const std::string& room_key,
                         bool allow_join_in_meeting);  // 2118
  void SendHeartbeat();                                // 2119
  // 2120: resumes the visit on a new connection with the resume token of
  // the entry answer and the number of the last room event delivered.
  // Returns 1 without sending when there is no visit to resume (no entry
  // answer with a token since Start or the last CreateRoom/EnterRoom).
  int Resume();
  bool HasResumeToken() const;
  // The visit cannot be resumed: the host is told through the link-state
  // callback (down, `reason`). The caller then ends the visit.
  void ReportVisitLost(const std::string& reason);

  // The remembered entry, copied under the state lock.
  struct RoomState {
    std::string room_id;
    std::string room_key;
    std::string uid;
    bool muted = false;
    // From the entry answer (2202) and the resume answer (2231): the token
    // a resume names (never logged), and the number of the latest room
    // event delivered ("seq"); an event numbered at or below it is a
    // repeat and is not delivered again.
    std::string resume_token;
    uint64_t last_seq = 0;
  };
  RoomState room_state() const;

  // The queue the heartbeat and end-of-meeting timers run on from now on:
  // the session's, shared with its other timers. Null: a queue of the
  // link's own, made when a timer is first needed. Timers on the queue
  // being replaced are deleted (waiting for a running callback, so call it
  // neither on that queue's thread nor with a lock the callbacks take);
  // the heartbeat of a link still up is armed again on the new one, a
  // pending end of meeting is dropped. Service thread.
  void SetTimerQueue(std::shared_ptr<TimerQueue> timers);

  // Registered by the Conductor's constructor; null drops frames.
  void SetObserver(RoomHandleObserver* observer);
  RoomHandleObserver* observer() const { return observer_.load(); }

  HostCallbacks& callbacks() { return callbacks_; }

 private:
  // Counts the receive threads (and timer-disposal helpers) that may still
  // touch this object, so that the destructor can wait for them. Shared
  // with the threads themselves, which signal their end after their last
  // use of `this`.
  struct ReceiveThreads {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;  // guarded by mutex
  };

  // One attempt. On success the new socket is installed as the current one
  // and returned through `socket`. Calls the connection callback when the
  // TCP connect itself was tried; a `restored` link (a reconnection) tells
  // the observer before that callback, so that the visit's resume goes out
  // before any request the host makes from inside it.
  int Connect(const Config& config, std::shared_ptr<TcpSocket>* socket,
              bool restored = false);
  int Reconnect();
  void ReceiveLoop(std::shared_ptr<TcpSocket> socket);
  bool StartReceiveThread(std::shared_ptr<TcpSocket> socket);
  // Takes the current socket out of service (shut down; the last holder
  // closes it) and marks the link down.
  void CloseConnection();
  // The same for one socket, only if it is still the current one. Returns
  // whether it was; a socket another connection has replaced is shut down
  // all the same.
  bool DropSocket(const std::shared_ptr<TcpSocket>& socket);
  std::shared_ptr<TcpSocket> CurrentSocket() const;
  // Calls the host's connection callback unless the link is stopped.
  void InvokeConnCallback(int status);
  // Marks the link stopped and waits for a connection callback running on
  // another thread.
  void MarkStopped();
  // Builds the content's frame ("cmd" added) and sends it.
  int SendRequest(int cmd, Json::Value content);
  // Deletes a timer and its queue, waiting for a running callback; from
  // that callback itself the queue is handed to a helper thread instead.
  // A queue of the session's (`shared`) is left running for its other
  // timers.
  void DisposeTimer(std::shared_ptr<TimerQueue> queue,
                    TimerQueue::TimerId timer, bool shared);
  // The queue a new timer goes on (timer_mutex_ held): the session's, or
  // a new one of the link's own (null when no thread can be had).
  std::shared_ptr<TimerQueue> QueueForTimerLocked();
  // Arms the heartbeat of the running link unless it is armed or the link
  // is stopped; false when no timer could be made.
  bool ArmHeartbeat();
  void DeleteTimers();
  // Lets threads waiting for a reconnection see `stopping_`.
  void WakeReconnectWaiters();
  // After a drop: attempts until the link is up again or stopped, the
  // first at once unless the dropped connection was short-lived, then
  // with back-off (0.1 s doubling to 5 s, jittered). Runs on the thread
  // of the dropped connection or on a helper thread; one at a time.
  void ReconnectWithBackoff();
  // Starts ReconnectWithBackoff on a helper thread unless one runs.
  void StartBackoffThread();
  // Reports a change of the link's state to the host (repeats of the same
  // state are not reported).
  void ReportLinkState(int state, const std::string& reason);
  // A connection ended: resets the back-off when it had proved itself
  // (delivered a frame, or stayed up for the longest back-off).
  void NoteConnectionEnded();
  // Receive thread, before a frame is delivered: keeps the resume token and
  // the latest event number. False for an event already delivered.
  bool NoteSequence(const Json::Value& content);

  // Guarded by config_mutex_.
  mutable std::mutex config_mutex_;
  Config config_;
  Config active_config_;  // the config of the running link

  // The current connection. The pointer is swapped under socket_mutex_;
  // senders and the receive thread hold their own shared_ptr, so a
  // reconnection never closes a socket under a running call: it shuts the
  // old one down and the last holder closes it.
  mutable std::mutex socket_mutex_;
  std::shared_ptr<TcpSocket> socket_;

  // Written under socket_mutex_ together with socket_; read freely.
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  // Guarded by socket_mutex_: the number of Stop calls.
  uint64_t stop_count_ = 0;

  // Connection callbacks under way, so that Stop can wait for them: a
  // callback starts only while `stopping_` is clear, checked under
  // conn_callback_mutex_.
  std::mutex conn_callback_mutex_;
  std::condition_variable conn_callback_done_;
  int conn_callbacks_running_ = 0;  // guarded by conn_callback_mutex_

  // Serialises reconnection attempts: one thread at a time sets
  // reconnecting_, the others wait for it to clear. A wait, not a lock held
  // across the attempt, so that Stop (which may wait for a timer callback
  // that is itself waiting here) wakes the waiters, and so that no lock is
  // held while the connection callback runs.
  std::mutex reconnect_mutex_;
  std::condition_variable reconnect_done_;
  bool reconnecting_ = false;  // guarded by reconnect_mutex_
  // Guarded by reconnect_mutex_: the wait before the next attempt of the
  // back-off loop, whether such a loop runs, and when the current
  // connection came up.
  std::chrono::milliseconds next_delay_{0};
  bool backoff_running_ = false;
  std::chrono::steady_clock::time_point connected_at_;
  // The current connection delivered a frame; receive thread writes,
  // reconnecting thread reads.
  std::atomic<bool> delivered_{false};
  // The last state reported through the link-state callback, or -1.
  std::atomic<int> link_state_{-1};

  // Serialises the send calls, so that the bytes of two frames sent on
  // two threads never interleave on the stream.
  std::mutex send_mutex_;

  // Guarded by timer_mutex_, which is never held while a timer or queue is
  // deleted (a deletion waits for a callback that may itself need it).
  std::mutex timer_mutex_;
  // Each timer's queue is session_timers_ or one of the link's own.
  std::shared_ptr<TimerQueue> session_timers_;
  std::shared_ptr<TimerQueue> heartbeat_queue_;
  TimerQueue::TimerId heartbeat_timer_ = 0;
  std::shared_ptr<TimerQueue> destroy_queue_;
  TimerQueue::TimerId destroy_timer_ = 0;

  // Guarded by state_mutex_: written by host threads, read everywhere.
  mutable std::mutex state_mutex_;
  RoomState state_{" ", "", "", false, "", 0};

  std::atomic<RoomHandleObserver*> observer_{nullptr};
  HostCallbacks callbacks_;

  const std::shared_ptr<ReceiveThreads> receive_threads_ =
      std::make_shared<ReceiveThreads>();
};

}  // namespace parley

#endif  // PARLEY_ROOM_ROOM_HANDLE_H_
