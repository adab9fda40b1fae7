#include "janus/peer_connection_client.h"

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "platform/log.h"
#include "platform/timer_queue.h"
#include "platform/tls_session.h"

namespace parley {
namespace {

using WsEndpoint = websocketpp::client<websocketpp::config::asio_client>;
// wss://: the same client over TLS, on the same I/O thread.
using WssEndpoint = websocketpp::client<websocketpp::config::asio_tls_client>;
using SslContext = websocketpp::lib::asio::ssl::context;
using websocketpp::connection_hdl;

constexpr char kSubprotocol[] = "janus-protocol";

// Binary payloads reach the observer as text: two upper-case hex digits and
// a space per byte.
std::string HexText(const std::string& payload) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(payload.size() * 3);
  for (unsigned char byte : payload) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
    text.push_back(' ');
  }
  return text;
}

std::chrono::milliseconds PongTimeout(std::chrono::milliseconds period) {
  return std::max(std::chrono::milliseconds(1), period * 4 / 5);
}

bool SameConnection(const connection_hdl& a, const connection_hdl& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

struct PeerConnectionWsClient::Impl {
  Impl(std::chrono::milliseconds first, std::chrono::milliseconds period,
       std::shared_ptr<TimerQueue> timers)
      : keepalive_first(first),
        keepalive_period(period),
        session_timers(std::move(timers)) {}

  // Handlers; all run on the I/O thread.
  void OnOpen(connection_hdl hdl);
  void OnFail(connection_hdl hdl);
  void OnClose(connection_hdl hdl);
  void OnMessage(connection_hdl hdl, WsEndpoint::message_ptr message);
  // The TLS context of a wss:// connection: the chain verified against
  // ca_file (empty: the system's store) and the name or address connected
  // to, as the room link does.
  std::shared_ptr<SslContext> OnTlsInit(connection_hdl hdl);

  // True when `hdl` is a wss:// connection. websocketpp does not check a
  // handle's type (get_con_from_hdl casts statically), so the TLS ones are
  // remembered.
  bool IsTls(const connection_hdl& hdl) const {
    std::lock_guard<std::mutex> lock(mutex);
    return tls_connections.count(hdl) > 0;
  }
  // Runs `f` with the endpoint `hdl` belongs to (the plain one or the TLS
  // one) and its connection, if it still exists.
  template <typename F>
  void WithEndpoint(const connection_hdl& hdl, F f) {
    websocketpp::lib::error_code ec;
    if (IsTls(hdl)) {
      if (WssEndpoint::connection_ptr con =
              tls_endpoint.get_con_from_hdl(hdl, ec)) {
        f(tls_endpoint, con);
      }
    } else if (WsEndpoint::connection_ptr con =
                   endpoint.get_con_from_hdl(hdl, ec)) {
      f(endpoint, con);
    }
  }
  // websocketpp reads a connection's state on the I/O thread without the
  // lock its close takes: a close asked for on another thread (Close, a
  // Connect that replaces the connection) is made on the I/O thread.
  void CloseConnection(const connection_hdl& hdl) {
    auto close = [this, hdl] {
      WithEndpoint(hdl, [&hdl](auto& endpoint, auto&) {
        websocketpp::lib::error_code ignored;
        endpoint.close(hdl, websocketpp::close::status::going_away, "",
                       ignored);
      });
    };
    if (std::this_thread::get_id() == io_thread_id) {
      close();
    } else {
      io.post(close);
    }
  }

  // A ping of the current connection got no pong in time: the connection
  // is given up as broken.
  void OnPongTimeout(connection_hdl hdl, std::string payload);
  // A WebSocket ping on the current connection (keepalive timer thread).
  void Ping();

  // True when `hdl` is the connection Connect remembered last. Handlers of
  // an earlier connection (replaced by a later Connect or forgotten by
  // Close) must not change the state or reach an observer that may be gone.
  bool IsCurrent(const connection_hdl& hdl) const {
    return !current.expired() && SameConnection(hdl, current);
  }

  // Brackets an observer call from the I/O thread, so that Close can wait
  // until a call in progress has returned before the observer goes away.
  // Returns the observer to call, or null when it must not be called.
  PeerConnectionWsClientObserver* BeginObserverCall(const connection_hdl& hdl,
                                                    ConnectionState required);
  void EndObserverCall();

  const std::chrono::milliseconds keepalive_first;
  const std::chrono::milliseconds keepalive_period;
  // The session's timer queue, or null; set at construction.
  const std::shared_ptr<TimerQueue> session_timers;

  std::atomic<PeerConnectionWsClientObserver*> observer{nullptr};

  // The loop of both endpoints, run by the I/O thread; before them, so that
  // it outlives them.
  websocketpp::lib::asio::io_service io;
  // Set up by the constructor, then used from every thread; websocketpp's
  // asio configuration serialises the work of one connection on a strand.
  WsEndpoint endpoint;
  WssEndpoint tls_endpoint;
  // Owned by the thread that constructed the client; joined by destruction.
  std::thread io_thread;
  std::thread::id io_thread_id;  // written before the thread runs user code

  // Guarded by mutex: written by the handlers (I/O thread) and by Connect
  // and Close (service thread), read by every sending thread.
  mutable std::mutex mutex;
  ConnectionState state = kNotConnected;
  connection_hdl current;
  int observer_calls = 0;  // observer calls running on the I/O thread
  std::condition_variable observer_calls_done;
  // Guarded by mutex: the CA file of wss:// connections, the host the one
  // being made must be certified for, why the current one's certificate was
  // refused (empty: it was not), and the wss:// connections (expired ones
  // are dropped at each Connect).
  std::string ca_file;
  std::string tls_host;
  std::string verify_failure;
  std::set<connection_hdl, std::owner_less<connection_hdl>> tls_connections;

  // Guarded by timer_mutex: the keepalive timer, made by Connect (service
  // thread) and deleted by Close and destruction.
  std::mutex timer_mutex;
  std::shared_ptr<TimerQueue> keepalive_queue;
  TimerQueue::TimerId keepalive_timer = 0;
};

PeerConnectionWsClientObserver* PeerConnectionWsClient::Impl::BeginObserverCall(
    const connection_hdl& hdl, ConnectionState required) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!IsCurrent(hdl) || state != required) return nullptr;
  PeerConnectionWsClientObserver* target = observer.load();
  if (target != nullptr) ++observer_calls;
  return target;
}

void PeerConnectionWsClient::Impl::EndObserverCall() {
  std::lock_guard<std::mutex> lock(mutex);
  if (--observer_calls == 0) observer_calls_done.notify_all();
}

void PeerConnectionWsClient::Impl::OnOpen(connection_hdl hdl) {
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stale = !IsCurrent(hdl);
    if (!stale && state != kNotConnected) return;
    if (!stale) state = kConnected;
  }
  if (stale) {
    // A connection that Close or a later Connect gave up on while it was
    // still opening: nobody will use it, and an open connection would keep
    // the I/O loop alive for ever.
    CloseConnection(hdl);
    return;
  }
  const bool secure = IsTls(hdl);
  // Routine at every Start: said at info level, not as a warning.
  PARLEY_LOG(kInfo) << "Client established a remote connection over "
                    << (secure ? "SSL" : "non-SSL");
  if (PeerConnectionWsClientObserver* target =
          BeginObserverCall(hdl, kConnected)) {
    target->OnGatewayOpen();
    EndObserverCall();
  }
}

void PeerConnectionWsClient::Impl::OnFail(connection_hdl hdl) {
  std::string refused;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!IsCurrent(hdl)) return;
    state = kNotConnected;
    refused.swap(verify_failure);
  }
  websocketpp::lib::error_code ec;
  WssEndpoint::connection_ptr con =
      IsTls(hdl) ? tls_endpoint.get_con_from_hdl(hdl, ec) : nullptr;
  if (con) {
    // Nothing but the handshake went out to a gateway that could not prove
    // who it is.
    PARLEY_LOG(kWarning) << "TLS with the gateway at " << con->get_host() << ":"
                         << con->get_port() << " failed: "
                         << (refused.empty()
                                 ? con->get_ec().message() +
                                       ": is the gateway serving wss on this "
                                       "port?"
                                 : refused)
                         << " (gateway_tls is 1)";
  }
  if (PeerConnectionWsClientObserver* target =
          BeginObserverCall(hdl, kNotConnected)) {
    target->OnGatewayConnectFailed();
    EndObserverCall();
  }
}

void PeerConnectionWsClient::Impl::OnClose(connection_hdl hdl) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!IsCurrent(hdl)) return;
    state = kClosed;
  }
  // Not after Close (which forgets the connection first): the gateway
  // closed it, or the connection broke. The observer is told why.
  std::string reason = "the gateway closed the WebSocket";
  WithEndpoint(hdl, [&reason](auto&, auto& con) {
    const auto code = con->get_remote_close_code();
    if (code == websocketpp::close::status::abnormal_close ||
        code == websocketpp::close::status::no_status) {
      reason = "the WebSocket to the gateway broke";
      if (con->get_ec()) reason += " (" + con->get_ec().message() + ")";
    } else {
      reason += " (code " + std::to_string(code) + ")";
    }
  });
  if (PeerConnectionWsClientObserver* target =
          BeginObserverCall(hdl, kClosed)) {
    target->OnGatewayClosed(reason);
    EndObserverCall();
  }
}

void PeerConnectionWsClient::Impl::OnMessage(connection_hdl hdl,
                                             WsEndpoint::message_ptr message) {
  PeerConnectionWsClientObserver* target = BeginObserverCall(hdl, kConnected);
  if (target == nullptr) return;
  try {
    if (message->get_opcode() == websocketpp::frame::opcode::binary) {
      target->OnGatewayMessage(HexText(message->get_payload()));
    } else {
      target->OnGatewayMessage(message->get_payload());
    }
  } catch (const std::exception& e) {
    // An exception would leave the I/O loop, end this thread and with it
    // the process: a message that cannot be handled is dropped instead.
    PARLEY_LOG(kError) << "Gateway message of " << message->get_payload().size()
                       << " bytes could not be handled: " << e.what();
  }
  EndObserverCall();
}

std::shared_ptr<SslContext> PeerConnectionWsClient::Impl::OnTlsInit(
    connection_hdl hdl) {
  namespace ssl = websocketpp::lib::asio::ssl;
  // Called while the connection is made, before it knows its URL.
  std::string ca, host;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ca = ca_file;
    host = tls_host;
  }
  auto context = std::make_shared<SslContext>(SslContext::tls_client);
  boost::system::error_code error;
  context->set_options(SslContext::default_workarounds | SslContext::no_sslv2 |
                           SslContext::no_sslv3 | SslContext::no_tlsv1 |
                           SslContext::no_tlsv1_1,
                       error);
  context->set_verify_mode(ssl::verify_peer, error);
  if (ca.empty()) {
    context->set_default_verify_paths(error);
  } else {
    context->load_verify_file(ca, error);
  }
  if (error) {
    // Nothing to trust: the handshake fails its verification, and this is
    // why.
    PARLEY_LOG(kWarning) << "the CA file \"" << ca << "\" could not be read ("
                         << error.message() << "): check gateway_ca";
  }
  boost::system::error_code not_address;
  boost::asio::ip::make_address(host, not_address);
  const long mismatch = not_address ? X509_V_ERR_HOSTNAME_MISMATCH
                                    : X509_V_ERR_IP_ADDRESS_MISMATCH;
  ssl::host_name_verification check(host);
  context->set_verify_callback(
      [this, check, hdl, mismatch](bool preverified,
                                   ssl::verify_context& verify) {
        const bool ok = check(preverified, verify);
        if (!ok) {
          long result = X509_STORE_CTX_get_error(verify.native_handle());
          // A good chain refused by the check: not the name asked for.
          if (preverified || result == X509_V_OK) result = mismatch;
          std::lock_guard<std::mutex> lock(mutex);
          if (IsCurrent(hdl)) {
            verify_failure =
                TlsVerifyFailureText(result, "gateway_ca", "gateway_host");
          }
        }
        return ok;
      },
      error);
  return context;
}

void PeerConnectionWsClient::Impl::OnPongTimeout(connection_hdl hdl,
                                                 std::string) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!IsCurrent(hdl) || state != kConnected) return;
    state = kClosed;
  }
  const std::string reason =
      "no answer to a WebSocket ping within " +
      std::to_string(PongTimeout(keepalive_period).count()) + " ms";
  PARLEY_LOG(kWarning) << "Gateway WebSocket: " << reason;
  if (PeerConnectionWsClientObserver* target =
          BeginObserverCall(hdl, kClosed)) {
    target->OnGatewayClosed(reason);
    EndObserverCall();
  }
  // Forgotten before it is closed, so that its close handler (which may
  // come only after the close handshake has timed out on a silent link)
  // does not report it a second time.
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (IsCurrent(hdl)) current.reset();
  }
  CloseConnection(hdl);
}

void PeerConnectionWsClient::Impl::Ping() {
  connection_hdl hdl;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (state != kConnected) return;
    hdl = current;
  }
  WithEndpoint(hdl, [&hdl](auto& endpoint, auto&) {
    websocketpp::lib::error_code ignored;
    endpoint.ping(hdl, "", ignored);
  });
}

PeerConnectionWsClient::PeerConnectionWsClient(
    std::chrono::milliseconds keepalive_first,
    std::chrono::milliseconds keepalive_period,
    std::shared_ptr<TimerQueue> timers)
    : impl_(std::make_shared<Impl>(keepalive_first, keepalive_period,
                                   std::move(timers))) {
  WsEndpoint& endpoint = impl_->endpoint;
  endpoint.clear_access_channels(websocketpp::log::alevel::all);
  endpoint.clear_error_channels(websocketpp::log::elevel::all);
  endpoint.init_asio(&impl_->io);
  WssEndpoint& tls_endpoint = impl_->tls_endpoint;
  tls_endpoint.clear_access_channels(websocketpp::log::alevel::all);
  tls_endpoint.clear_error_channels(websocketpp::log::elevel::all);
  tls_endpoint.init_asio(&impl_->io);
  Impl* raw = impl_.get();
  tls_endpoint.set_tls_init_handler(
      [raw](connection_hdl hdl) { return raw->OnTlsInit(hdl); });
  endpoint.start_perpetual();
  // The thread holds its own reference: if the client is destroyed on this
  // very thread, the endpoint must live until run() has returned.
  std::shared_ptr<Impl> impl = impl_;
  std::mutex started_mutex;
  std::condition_variable started;
  bool id_set = false;
  impl_->io_thread = std::thread([impl, &started_mutex, &started, &id_set] {
    {
      // Notified under the lock: the constructor's stack, which holds the
      // condition variable, may be gone as soon as the lock is released.
      std::lock_guard<std::mutex> lock(started_mutex);
      impl->io_thread_id = std::this_thread::get_id();
      id_set = true;
      started.notify_all();
    }
    impl->endpoint.run();
  });
  std::unique_lock<std::mutex> lock(started_mutex);
  started.wait(lock, [&id_set] { return id_set; });
}

PeerConnectionWsClient::~PeerConnectionWsClient() {
  Close();
  impl_->endpoint.stop_perpetual();
  if (std::this_thread::get_id() == impl_->io_thread_id) {
    // Joining would wait for this very thread. The loop ends by itself once
    // the current handler returns and no work is left; its reference keeps
    // the endpoint alive until then.
    PARLEY_LOG(kError) << "The gateway transport was destroyed on its own "
                          "I/O thread, which is left to end by itself (a "
                          "library fault: please report it)";
    impl_->io_thread.detach();
    return;
  }
  impl_->io_thread.join();
}

void PeerConnectionWsClient::set_observer(
    PeerConnectionWsClientObserver* observer) {
  impl_->observer.store(observer);
}

PeerConnectionWsClientObserver* PeerConnectionWsClient::observer() const {
  return impl_->observer.load();
}

void PeerConnectionWsClient::set_tls_ca_file(const std::string& ca_file) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->ca_file = ca_file;
}

void PeerConnectionWsClient::Connect(const std::string& url) {
  // websocketpp would also take http:// and https://; only ws:// and wss://
  // name a gateway here.
  auto uri = std::make_shared<websocketpp::uri>(url);
  if (!uri->get_valid()) return;
  if (uri->get_scheme() == "ws") {
    ConnectOn(impl_.get(), &impl_->endpoint, uri);
  } else if (uri->get_scheme() == "wss") {
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->tls_host = uri->get_host();
    }
    ConnectOn(impl_.get(), &impl_->tls_endpoint, uri);
  }
}

template <typename Endpoint>
void PeerConnectionWsClient::ConnectOn(Impl* impl, Endpoint* endpoint,
                                       std::shared_ptr<websocketpp::uri> uri) {
  websocketpp::lib::error_code ec;
  typename Endpoint::connection_ptr con = endpoint->get_connection(uri, ec);
  if (ec || !con) return;

  using websocketpp::lib::placeholders::_1;
  using websocketpp::lib::placeholders::_2;
  con->set_open_handler(websocketpp::lib::bind(&Impl::OnOpen, impl, _1));
  con->set_fail_handler(websocketpp::lib::bind(&Impl::OnFail, impl, _1));
  con->set_close_handler(websocketpp::lib::bind(&Impl::OnClose, impl, _1));
  con->set_message_handler(
      websocketpp::lib::bind(&Impl::OnMessage, impl, _1, _2));
  // Every keepalive tick also pings; a pong that has not come within four
  // fifths of the period means the link is silent (a peer gone without a
  // reset). Shorter than the period: the next ping restarts the wait.
  con->set_pong_timeout(PongTimeout(impl->keepalive_period).count());
  con->set_pong_timeout_handler(
      websocketpp::lib::bind(&Impl::OnPongTimeout, impl, _1, _2));
  con->add_subprotocol(kSubprotocol, ec);
  if (ec) return;
  connection_hdl previous;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    previous = impl->current;
    impl->current = con->get_handle();
    // The new attempt replaces the old connection: its open is reported
    // afresh, and the old one's handlers no longer reach the observer.
    impl->state = kNotConnected;
    impl->verify_failure.clear();
    for (auto it = impl->tls_connections.begin();
         it != impl->tls_connections.end();) {
      it = it->expired() ? impl->tls_connections.erase(it) : std::next(it);
    }
    if (endpoint->is_secure()) {
      impl->tls_connections.insert(impl->current);
    }
  }
  // An old connection that already opened would otherwise stay open with
  // nobody to close it, and keep the I/O loop (and so destruction) waiting
  // for ever. One still opening is closed by its own open handler.
  if (!previous.expired()) impl->CloseConnection(previous);
  endpoint->connect(con);

  std::lock_guard<std::mutex> lock(impl->timer_mutex);
  if (impl->keepalive_queue || impl->keepalive_timer != 0) return;
  impl->keepalive_queue =
      impl->session_timers ? impl->session_timers
                           : std::shared_ptr<TimerQueue>(TimerQueue::Create());
  if (impl->keepalive_queue) {
    impl->keepalive_timer = impl->keepalive_queue->CreateTimer(
        [impl] {
          impl->Ping();
          if (PeerConnectionWsClientObserver* target = impl->observer.load()) {
            target->OnKeepaliveTimer();
          }
        },
        impl->keepalive_first, impl->keepalive_period);
  }
  if (impl->keepalive_timer == 0) impl->keepalive_queue.reset();
}

void PeerConnectionWsClient::Send(const std::string& text) {
  connection_hdl hdl;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->state != kConnected) return;
    hdl = impl_->current;
  }
  impl_->WithEndpoint(hdl, [&hdl, &text](auto& endpoint, auto&) {
    websocketpp::lib::error_code ignored;
    endpoint.send(hdl, text, websocketpp::frame::opcode::text, ignored);
  });
}

void PeerConnectionWsClient::Close() {
  Impl* impl = impl_.get();
  connection_hdl open_connection;
  {
    std::unique_lock<std::mutex> lock(impl->mutex);
    if (impl->state == kConnected) open_connection = impl->current;
    impl->state = kNotConnected;
    // Forget the connection: its later handlers (close, a late open) no
    // longer reach the observer.
    impl->current.reset();
    // The observer may be destroyed right after Close returns, so wait for
    // a call into it that is running on the I/O thread. On the I/O thread
    // itself that call is our caller.
    if (std::this_thread::get_id() != impl->io_thread_id) {
      impl->observer_calls_done.wait(
          lock, [impl] { return impl->observer_calls == 0; });
    }
  }
  if (!open_connection.expired()) impl->CloseConnection(open_connection);

  std::shared_ptr<TimerQueue> queue;
  TimerQueue::TimerId timer = 0;
  {
    std::lock_guard<std::mutex> lock(impl->timer_mutex);
    queue = std::move(impl->keepalive_queue);
    timer = impl->keepalive_timer;
    impl->keepalive_timer = 0;
  }
  // Deleted outside timer_mutex: both waits for a running tick, which may
  // itself be sending through this client. A queue of the session's lives
  // on with its other timers.
  if (queue && timer != 0) queue->DeleteTimer(timer);
  queue.reset();
}

ConnectionState PeerConnectionWsClient::state() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->state;
}

}  // namespace parley
