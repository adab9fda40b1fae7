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

namespace parley {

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
  // the period after it.
  explicit PeerConnectionWsClient(
      std::chrono::milliseconds keepalive_first = std::chrono::seconds(10),
      std::chrono::milliseconds keepalive_period = std::chrono::seconds(25));
  // Closes, ends the I/O thread, releases the endpoint. Must not run on the
  // I/O thread.
  ~PeerConnectionWsClient();
  PeerConnectionWsClient(const PeerConnectionWsClient&) = delete;
  PeerConnectionWsClient& operator=(const PeerConnectionWsClient&) = delete;

  // Written by the observer's constructor; read on the I/O and timer
  // threads.
  void set_observer(PeerConnectionWsClientObserver* observer);
  PeerConnectionWsClientObserver* observer() const;

  // One connection attempt to a ws:// URL; the outcome arrives through the
  // observer. Arms the keepalive timer on the first attempt that starts.
  void Connect(const std::string& url);
  // One text frame if connected; otherwise nothing.
  void Send(const std::string& text);
  // Closes the connection (1001) if open and deletes the keepalive timer.
  void Close();
  ConnectionState state() const;

 private:
  struct Impl;
  // Shared with the I/O thread, so that the endpoint outlives the loop even
  // when the client is (wrongly) destroyed on that thread.
  std::shared_ptr<Impl> impl_;
};

}  // namespace parley

#endif  // PARLEY_JANUS_PEER_CONNECTION_CLIENT_H_
