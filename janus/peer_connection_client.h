// PeerConnectionWsClient: the WebSocket transport to the Janus gateway. Owns
// the websocketpp client endpoint, its one I/O thread and the keepalive
// timer (each tick also sends a WebSocket ping). Threads: the service thread
// constructs, connects, closes and destroys it; any thread may Send; the I/O
// thread runs the handlers and so the observer's
// OnGatewayOpen/OnGatewayConnectFailed/OnGatewayMessage; a timer thread calls
// OnKeepaliveTimer.
#ifndef PARLEY_JANUS_PEER_CONNECTION_CLIENT_H_
#define PARLEY_JANUS_PEER_CONNECTION_CLIENT_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace websocketpp {
class uri;
}

namespace parley {

class TimerQueue;

class PeerConnectionWsClientObserver {
 public:
  virtual void OnSignedIn() = 0;
  virtual void OnDisconnected() = 0;
  virtual void OnPeerConnected() = 0;
  virtual void OnGatewayMessage(const std::string& message) = 0;
  virtual void OnGatewayReserved4() {}
  virtual void OnGatewayReserved5() {}
  virtual void OnGatewayOpen() = 0;
  virtual void OnGatewayConnectFailed() = 0;
  virtual void OnKeepaliveTimer() = 0;
  // The open connection was closed by the gateway, failed, or left a
  // WebSocket ping unanswered for four fifths of a keepalive period (not
  // after Close); I/O thread.
  virtual void OnGatewayClosed(const std::string& /*reason*/) {}
  virtual ~PeerConnectionWsClientObserver() = default;
};

enum ConnectionState : int32_t {
  kNotConnected = 0,
  kConnected = 3,
  kClosed = 5,
};

class PeerConnectionWsClient {
 public:
  // Starts the I/O thread. The keepalive periods are the first tick and
  // the period after it. The keepalive timer runs on `timers` (the
  // session's queue, shared with its other timers) or, when null, on a
  // queue of the client's own.
  explicit PeerConnectionWsClient(
      std::chrono::milliseconds keepalive_first = std::chrono::seconds(10),
      std::chrono::milliseconds keepalive_period = std::chrono::seconds(25),
      std::shared_ptr<TimerQueue> timers = nullptr);
  // Closes, ends the I/O thread, releases the endpoint. Must not run on the
  // I/O thread.
  ~PeerConnectionWsClient();
  PeerConnectionWsClient(const PeerConnectionWsClient&) = delete;
  PeerConnectionWsClient& operator=(const PeerConnectionWsClient&) = delete;

  // Written by the observer's constructor; read on the I/O and timer
  // threads.
  void set_observer(PeerConnectionWsClientObserver* observer);
  PeerConnectionWsClientObserver* observer() const;

  // The CA file that wss:// connections verify the gateway's certificate
  // against (empty, the default: the system's store); the name or address
  // of the URL must be in the certificate. Takes effect at the next Connect.
  void set_tls_ca_file(const std::string& ca_file);
  // One connection attempt to a ws:// or wss:// URL; the outcome arrives
  // through the observer (a refused certificate is logged with its cause,
  // then reported as a failed connect). Arms the keepalive timer on the
  // first attempt that starts.
  void Connect(const std::string& url);
  // One text frame if connected; otherwise nothing.
  void Send(const std::string& text);
  // Closes the connection (1001) if open and deletes the keepalive timer.
  void Close();
  ConnectionState state() const;

 private:
  struct Impl;
  template <typename Endpoint>
  static void ConnectOn(Impl* impl, Endpoint* endpoint,
                        std::shared_ptr<websocketpp::uri> uri);
  // Shared with the I/O thread, so that the endpoint outlives the loop even
  // when the client is (wrongly) destroyed on that thread.
  std::shared_ptr<Impl> impl_;
};

}  // namespace parley

#endif  // PARLEY_JANUS_PEER_CONNECTION_CLIENT_H_
