// The service context and the service thread of a session.
#include "runtime/service_context.h"

#include <dlfcn.h>
#include <json/json.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <websocketpp/error.hpp>
#include <websocketpp/processors/base.hpp>
#include <websocketpp/transport/asio/base.hpp>
#include <websocketpp/transport/asio/security/base.hpp>
#include <websocketpp/transport/base/connection.hpp>

#include "janus/peer_connection_client.h"
#include "media/media_engine.h"
#include "platform/log.h"
#include "platform/message_queue.h"
#include "platform/settings.h"
#include "platform/tcp_socket.h"
#include "platform/timer_queue.h"

namespace parley {

namespace {

// How long Start waits for a closed session to finish its tear-down, and
// unloading waits for a running session.
constexpr std::chrono::seconds kSessionEndWait{10};
// How long a room message that arrives during start-up waits for the
// Conductor; start-up takes milliseconds unless something is badly wrong.
constexpr std::chrono::seconds kConductorWait{5};

// Owns the context for the life of the library. At unload it ends a running
// session and waits for its thread; if the thread does not end in time the
// context is left allocated, since that thread still uses it.
class ServiceContextKeeper {
 public:
  ServiceContextKeeper() : context_(new ServiceContext) {}
  ~ServiceContextKeeper() {
    CloseSession(*context_);
    if (WaitForSessionEnd(*context_, kSessionEndWait)) {
      delete context_;
    } else {
      PARLEY_LOG(kError) << "The library is unloaded while its session has not "
                            "ended within 10 s, so its memory is left in "
                            "place: call Close and let the session end "
                            "before unloading";
    }
  }
  ServiceContext* context() const { return context_; }

 private:
  ServiceContext* const context_;
};

// The gateway transport of a session that no suite replaced: the
// WebSocket client, owned by the link the Conductor is handed.
class WebSocketGateway final : public GatewayLink {
 public:
  WebSocketGateway(const Settings& settings, std::shared_ptr<TimerQueue> timers)
      : client_(std::chrono::milliseconds(settings.keepalive_first_ms),
                std::chrono::milliseconds(settings.keepalive_period_ms),
                std::move(timers)),
        link_(&client_) {
    client_.set_tls_ca_file(settings.gateway_ca);
  }
  void SetObserver(PeerConnectionWsClientObserver* observer) override {
    link_.SetObserver(observer);
  }
  void Connect(const std::string& url) override { link_.Connect(url); }
  void Send(const std::string& text) override { link_.Send(text); }
  void Close() override { link_.Close(); }

 private:
  PeerConnectionWsClient client_;
  WsClientLink link_;
};

std::unique_ptr<GatewayLink> MakeWebSocketGateway(
    const Settings& settings, std::shared_ptr<TimerQueue> timers) {
  return std::make_unique<WebSocketGateway>(settings, std::move(timers));
}

// Ends the start-up window of the relay, with or without a Conductor.
void SetConductor(ServiceContext& context,
                  RefCountedObject<Conductor>* conductor) {
  {
    std::lock_guard<std::mutex> lock(context.conductor_mutex);
    context.conductor = conductor;
    context.conductor_pending = false;
  }
  context.conductor_ready.notify_all();
}

// Statics built on first use that the session's threads touch: jsoncpp's
// null value, the table Boost keeps for its error categories as standard
// ones, websocketpp's error categories. At exit, statics are destroyed in
// the reverse order of their making, so these are made before the exit
// handler is registered: they then outlive it, and it ends the session
// while they still exist.
void MakeSessionStatics() {
  (void)Json::Value::nullSingleton();
  const boost::system::error_code codes[] = {
      boost::asio::error::eof, boost::asio::error::host_not_found,
      boost::asio::error::service_not_found,
      boost::asio::error::operation_aborted};
  for (const boost::system::error_code& code : codes) {
    std::error_code converted = code;
    (void)converted;
  }
  (void)websocketpp::error::get_category();
  (void)websocketpp::processor::error::get_processor_category();
  (void)websocketpp::transport::error::get_category();
  (void)websocketpp::transport::asio::error::get_category();
  (void)websocketpp::transport::asio::socket::get_socket_category();
}

// Runs at process exit (or when the library is unloaded) before the statics
// above go: a session still running is ended and waited for. The host's
// code may be torn down by now (a Python host finalises its interpreter
// before the C exit handlers run, and a thread that calls into it then is
// ended), so no callback starts any more and the log lines of the
// tear-down go to standard error instead of the host's sink.
// A Python host (ctypes) finalises its interpreter before the C exit
// handlers run; a callback into an interpreter that has finished crashes
// the process, so a host that exits without Close would be hit by the next
// log line or event of a session still running. Inside a Python process the
// host-call gate is closed during the finalisation, while the interpreter
// is still there (see RegisterInterpreterExitHook; callbacks made during the
// finalisation end their thread by a forced unwind, which the library
// survives). Not waiting: the calls under way end on their own.
void CloseHostCallsAtInterpreterExit() {
  TheServiceContext().room_handle.callbacks().gate.Close();
  SetLogSink(nullptr);
}

// The few parts of Python's stable C API the guard below needs, found in
// the process at run time: the library does not link Python.
struct PythonApi {
  int (*is_initialized)() = nullptr;
  int (*gil_ensure)() = nullptr;
  void (*gil_release)(int) = nullptr;
  void* (*import_module)(const char*) = nullptr;
  void* (*new_capsule)(void*, const char*, void (*)(void*)) = nullptr;
  int (*set_attribute)(void*, const char*, void*) = nullptr;
  void (*decref)(void*) = nullptr;
  void (*clear_error)() = nullptr;

  bool Find() {
    Bind(&is_initialized, "Py_IsInitialized");
    Bind(&gil_ensure, "PyGILState_Ensure");
    Bind(&gil_release, "PyGILState_Release");
    Bind(&import_module, "PyImport_ImportModule");
    Bind(&new_capsule, "PyCapsule_New");
    Bind(&set_attribute, "PyObject_SetAttrString");
    Bind(&decref, "Py_DecRef");
    Bind(&clear_error, "PyErr_Clear");
    return is_initialized && gil_ensure && gil_release && import_module &&
           new_capsule && set_attribute && decref && clear_error;
  }
  template <typename F>
  static void Bind(F* f, const char* name) {
    *f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
  }
};

// Inside a Python process the host's callbacks are closed twice over. The
// first is an object left in the `sys` module, freed as the interpreter
// clears its modules: after the host's own exit hooks (a Close registered
// with `atexit` still gets its callbacks), and while the interpreter is
// still there, so that a call under way ends as Python ends such threads.
// A library thread that never ran Python code before (its first log line,
// say) crashes the process if it calls in after the interpreter is gone,
// and Python's last exit hook, Py_AtExit, comes only after that: it is the
// second, for a Python that would not take the first.
void RegisterInterpreterExitHook() {
  using AtExit = int (*)(void (*)());
  auto at_exit = reinterpret_cast<AtExit>(dlsym(RTLD_DEFAULT, "Py_AtExit"));
  if (at_exit == nullptr) return;
  at_exit(&CloseHostCallsAtInterpreterExit);
  PythonApi py;
  if (!py.Find() || !py.is_initialized()) return;
  static int guard_marker = 0;  // a capsule needs a pointer
  const int gil = py.gil_ensure();
  void* sys = py.import_module("sys");
  void* guard =
      sys == nullptr
          ? nullptr
          : py.new_capsule(&guard_marker, "parley.exit_guard",
                           [](void*) { CloseHostCallsAtInterpreterExit(); });
  const bool kept = guard != nullptr &&
                    py.set_attribute(sys, "_parley_exit_guard", guard) == 0;
  if (!kept) py.clear_error();
  if (guard != nullptr) py.decref(guard);
  if (sys != nullptr) py.decref(sys);
  py.gil_release(gil);
  if (!kept) {
    PARLEY_LOG(kInfo) << "Python took no exit guard from the library: the "
                         "host's callbacks close only when the interpreter "
                         "has finished";
  }
}

void EndSessionAtExit() {
  ServiceContext& context = TheServiceContext();
  context.room_handle.callbacks().gate.CloseAndWait();
  SetLogSink(nullptr);
  CloseSession(context);
  if (!HostCallGate::InHostCall()) WaitForSessionEnd(context, kSessionEndWait);
}

}  // namespace

ServiceContext::ServiceContext() {
  Settings settings = GetSettings();
  main_wnd.SetGateway(settings.gateway_host, settings.gateway_port);
  main_wnd.set_service_data_releaser(&Conductor::ReleaseServiceData);
  room_handle.SetObserver(&room_relay);
  // The room link gets its address at each Start; until the first one a
  // request has nowhere to go.
}

ServiceContext::~ServiceContext() { room_handle.Stop(); }

ServiceContext& TheServiceContext() {
  static ServiceContextKeeper keeper;
  return *keeper.context();
}

bool StartSession(ServiceContext& context) {
  static std::once_flag exit_handler;
  std::call_once(exit_handler, [] {
    MakeSessionStatics();
    RegisterInterpreterExitHook();
    if (std::atexit(EndSessionAtExit) != 0) {
      PARLEY_LOG(kWarning) << "No exit handler could be registered: call "
                              "Close before the program exits, or a session "
                              "still running is cut off at exit";
    }
  });
  std::unique_lock<std::mutex> lock(context.session_mutex);
  if (context.session_active) {
    if (!context.close_requested.load()) {
      PARLEY_LOG(kWarning) << "Start refused: a session is running already; "
                              "call Close first (one session serves one room "
                              "visit)";
      return false;
    }
    // A Start from the service thread itself (inside a callback it runs)
    // would wait for its own end.
    if (CurrentThreadId() == context.main_wnd.thread_id() ||
        !context.session_ended.wait_for(
            lock, kSessionEndWait, [&] { return !context.session_active; })) {
      PARLEY_LOG(kWarning) << "Start refused: the last session is still ending "
                              "(Start was called from one of its callbacks, or "
                              "its end took longer than 10 s); call Start "
                              "again from a thread of your own";
      return false;
    }
  }
  context.session_active = true;
  context.close_requested.store(false);
  context.room_handle.callbacks().gate.Open();
  context.room_stops_at_start = context.room_handle.stop_count();
  {
    std::lock_guard<std::mutex> conductor_lock(context.conductor_mutex);
    context.conductor_pending = true;
  }
  try {
    std::thread(ServiceThreadMain, std::ref(context), context.session_parts)
        .detach();
  } catch (const std::system_error& e) {
    context.session_active = false;
    SetConductor(context, nullptr);
    PARLEY_LOG(kError) << "Start failed: no thread could be created for the "
                          "session ("
                       << e.what()
                       << "); the process is out of threads or memory. "
                          "Nothing was started; call Start again later";
    return false;
  }
  return true;
}

void CloseSession(ServiceContext& context) {
  {
    std::lock_guard<std::mutex> lock(context.session_mutex);
    if (context.session_active) context.close_requested.store(true);
  }
  // A room message waiting for the Conductor of a closed session gives up.
  { std::lock_guard<std::mutex> lock(context.conductor_mutex); }
  context.conductor_ready.notify_all();
  // Stop first, then wake the loop, so the woken loop finds the link
  // stopped. A Close during start-up posts to no thread; the thread sees
  // close_requested before it waits for a message.
  context.room_handle.Stop();
  context.main_wnd.Post(MSG_CLOSE);
}

void CloseSessionAndWait(ServiceContext& context) {
  // First no callback may start, and those under way on other threads
  // have returned; then the session is told to end.
  context.room_handle.callbacks().gate.CloseAndWait();
  CloseSession(context);
  // Inside a callback (or on the service thread) the session's end would
  // wait for this very thread.
  if (HostCallGate::InHostCall() ||
      CurrentThreadId() == context.main_wnd.thread_id()) {
    return;
  }
  if (!WaitForSessionEnd(context, kSessionEndWait)) {
    PARLEY_LOG(kError) << "Close: the session's threads have not ended within "
                       << kSessionEndWait.count() << " s";
  }
}

void RoomEventRelay::OnRoomLinkRestored() {
  scoped_refptr<Conductor> conductor = LiveConductor(*context_);
  if (conductor) conductor->OnRoomLinkRestored();
}

void RoomEventRelay::OnRoomMessage(const Json::Value& content) {
  ServiceContext& context = *context_;
  scoped_refptr<Conductor> conductor;
  {
    std::unique_lock<std::mutex> lock(context.conductor_mutex);
    context.conductor_ready.wait_for(lock, kConductorWait, [&context] {
      return !context.conductor_pending || context.close_requested.load();
    });
    conductor = scoped_refptr<Conductor>(context.conductor);
  }
  if (conductor) conductor->OnRoomMessage(content);
}

void SetSessionParts(ServiceContext& context, SessionParts parts) {
  std::lock_guard<std::mutex> lock(context.session_mutex);
  context.session_parts = std::move(parts);
}

scoped_refptr<Conductor> LiveConductor(ServiceContext& context) {
  std::lock_guard<std::mutex> lock(context.conductor_mutex);
  return scoped_refptr<Conductor>(context.conductor);
}

bool WaitForSessionEnd(ServiceContext& context,
                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(context.session_mutex);
  return context.session_ended.wait_for(
      lock, timeout, [&] { return !context.session_active; });
}

void ServiceThreadMain(ServiceContext& context, SessionParts parts) {
  MediaEngine& media =
      parts.media != nullptr ? *parts.media : WebRtcMediaEngine();
  if (!parts.make_gateway) parts.make_gateway = MakeWebSocketGateway;
  // The settings of this session: later SetOption calls wait for the next
  // Start.
  const Settings settings = GetSettings();
  SetLogThreshold(settings.log_level);

  // 1. Network start-up.
  const bool network_started = NetworkStartup();
  // 2. The media engine for this session, and this thread's message queue.
  media.StartRuntime(settings);
  {
    MessageQueueScope queue;
    // 3. Make the thread reachable.
    context.main_wnd.SetGateway(settings.gateway_host, settings.gateway_port);
    context.main_wnd.set_thread_id(CurrentThreadId());

    // The session's one timer queue: the room link's heartbeat and
    // end-of-meeting timers and the gateway keepalive. Without a thread
    // for it each falls back to a queue of its own.
    std::shared_ptr<TimerQueue> timers(TimerQueue::Create());
    context.room_handle.SetTimerQueue(timers);

    // 4. The room link; its result is ignored. A Close that came during
    // start-up has stopped the link already, and it stays stopped: the
    // closed session neither connects nor calls the host back.
    uint64_t room_stops_at_start;
    {
      std::lock_guard<std::mutex> lock(context.session_mutex);
      room_stops_at_start = context.room_stops_at_start;
    }
    context.room_handle.SetConfig(RoomHandle::Config::FromSettings(settings));
    context.room_handle.StartUnlessStoppedSince(room_stops_at_start);

    // 5. Secure-transport state of the media engine.
    media.StartSecurity();

    // 6. The gateway transport; its I/O thread starts now.
    std::unique_ptr<GatewayLink> link = parts.make_gateway(settings, timers);

    // 7. The Conductor; this thread holds its one reference.
    auto* conductor = new RefCountedObject<Conductor>(
        link.get(), &context.main_wnd, &context.room_handle, settings, &media);
    conductor->AddRef();
    context.room_handle.SetObserver(&context.room_relay);
    SetConductor(context, conductor);

    // 8. Open the gateway from the loop.
    context.main_wnd.Post(MSG_CONNECT_GATEWAY);

    // 9. Main loop, until the room link is stopped.
    auto stopping = [&context] {
      return context.room_handle.stopping() || context.close_requested.load();
    };
    ThreadMessage message;
    bool queue_ended = false;
    while (!stopping()) {
      if (GetMessage(&message) <= 0) {
        queue_ended = true;
        break;
      }
      // Messages the pump does not consume have no other receiver here.
      context.main_wnd.HandleThreadMessage(message);
    }
    // 10. Drain: let live peer connections finish their work.
    if (!queue_ended && !stopping()) {
      while (conductor->HasPeerConnections()) {
        if (GetMessage(&message) <= 0) break;
        context.main_wnd.HandleThreadMessage(message);
        if (stopping()) break;
      }
    }

    // 11. Secure-transport clean-up.
    media.StopSecurity();

    // 12, 13. Clear the context's pointer, unregister the Conductor and
    // close the gateway, destroy the transport (its I/O thread has ended
    // after that, so no gateway handler still runs), then drop the
    // reference.
    SetConductor(context, nullptr);
    conductor->Detach();
    link.reset();
    conductor->Release();

    // The room link's timers leave the session's queue (the link is
    // stopped by now; a later session brings its own), then the queue
    // ends, waiting for a callback still running on it.
    context.room_handle.SetTimerQueue(nullptr);
    if (timers) timers->Shutdown();
    timers.reset();

    context.main_wnd.set_thread_id(0);
    // The queue ends here: messages still pending are dropped and the data
    // they carry released.
  }
  media.StopRuntime();
  // 14. Network clean-up.
  if (network_started) NetworkCleanup();

  std::lock_guard<std::mutex> lock(context.session_mutex);
  context.session_active = false;
  context.session_ended.notify_all();
}

}  // namespace parley
