// The service context and the service thread: the one record of the message
// pump, the room link and the live Conductor, which exists from library load
// to unload, and the body of the per-session service thread. Host threads
// enter through StartSession, CloseSession and LiveConductor; the service
// thread runs ServiceThreadMain; the room link's receive thread may stop the
// link (ending the loop) at any time.
#ifndef PARLEY_RUNTIME_SERVICE_CONTEXT_H_
#define PARLEY_RUNTIME_SERVICE_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "conductor/conductor.h"
#include "platform/ref_counted.h"
#include "room/room_handle.h"
#include "runtime/main_wnd.h"

namespace parley {

struct ServiceContext;
class TimerQueue;

// What a session is made of beyond the context: the media engine and the
// gateway transport. Sessions use the real ones unless a suite swaps them
// (SetSessionParts) before Start.
struct SessionParts {
  // Not owned; outlives every session. Null: the GStreamer engine.
  MediaEngine* media = nullptr;
  // Makes the session's gateway transport (its I/O starts now) on the
  // service thread; `timers` is the session's timer queue, which outlives
  // the transport. Empty: the WebSocket client.
  std::function<std::unique_ptr<GatewayLink>(
      const Settings& settings, std::shared_ptr<TimerQueue> timers)>
      make_gateway;
};

// Hands each room-link delivery to the live Conductor while holding a
// reference to it. The room link does not wait for a delivery in progress
// when its observer changes, so the session registers this relay in the
// Conductor's place: a delivery already under way when the session ends
// keeps its Conductor alive instead of reaching a deleted one. Receive
// thread.
class RoomEventRelay : public RoomHandleObserver {
 public:
  explicit RoomEventRelay(ServiceContext* context) : context_(context) {}
  void OnRoomMessage(const Json::Value& content) override;
  void OnRoomLinkRestored() override;

 private:
  ServiceContext* const context_;
};

struct ServiceContext {
  ServiceContext();
  // Stops the room link, then destroys it and the pump. The session must
  // have ended (see ServiceContextKeeper in service_context.cc).
  ~ServiceContext();
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;

  // Declared so that the room link goes first at destruction: its
  // destructor waits for receive threads that may still be delivering
  // through the relay, which reads the Conductor pointer.
  MainWnd main_wnd;

  // Guarded by conductor_mutex: the live Conductor, written by the service
  // thread, read (and a reference taken) by Speak, Silence and the relay.
  // `conductor_pending` is set from Start until the service thread has made
  // the Conductor (or given up), so that a room message that arrives in
  // between (the link is up before the Conductor exists) waits for it
  // instead of being lost; conductor_ready signals the change.
  std::mutex conductor_mutex;
  std::condition_variable conductor_ready;
  RefCountedObject<Conductor>* conductor = nullptr;
  bool conductor_pending = false;

  RoomEventRelay room_relay{this};
  RoomHandle room_handle{RoomHandle::Config()};

  // Guarded by session_mutex: a service thread exists (from StartSession
  // until the thread's last step), signalled through session_ended.
  std::mutex session_mutex;
  std::condition_variable session_ended;
  bool session_active = false;
  // The room link's stop count when the running session was started: a
  // Close that comes before the service thread opens the link keeps it
  // from opening (and from calling the host back). Guarded by
  // session_mutex.
  uint64_t room_stops_at_start = 0;
  // Close was called for the running session; read by the service thread's
  // start-up and loop, written by host threads.
  std::atomic<bool> close_requested{false};
  // Guarded by session_mutex: the parts the next session is made of, read
  // by StartSession.
  SessionParts session_parts;
};

// The process's service context, built on first use.
ServiceContext& TheServiceContext();

// Start: brings up a service thread unless one runs. A session that is being
// closed is waited for (bounded) first; a running one refuses with a
// warning. Returns whether a thread was started.
bool StartSession(ServiceContext& context);
// Close: stops the room link for good and wakes the loop. Harmless when no
// session runs.
void CloseSession(ServiceContext& context);
// The Close export: no host callback starts any more, those running on
// other threads are waited for, the session is closed, and (unless called
// from inside a callback or on the service thread) its end is waited for,
// bounded.
void CloseSessionAndWait(ServiceContext& context);
// A reference to the live Conductor, or null. Any thread.
scoped_refptr<Conductor> LiveConductor(ServiceContext& context);
// Waits until no service thread runs; false on time-out.
bool WaitForSessionEnd(ServiceContext& context,
                       std::chrono::milliseconds timeout);

// The parts later sessions are made of. Any thread; a running session
// keeps the parts it started with.
void SetSessionParts(ServiceContext& context, SessionParts parts);

// The service thread's body: one session made of `parts`.
void ServiceThreadMain(ServiceContext& context, SessionParts parts);

}  // namespace parley

#endif  // PARLEY_RUNTIME_SERVICE_CONTEXT_H_
