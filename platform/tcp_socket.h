// Blocking TCP client socket: connect, send, receive, shutdown, close,
// optionally over TLS (platform/tls_session.h) with the same calls, so the
// frame code above it is the same either way. Sends use MSG_NOSIGNAL, so a
// peer that closed never raises SIGPIPE in the host. Shutdown may be called
// from any thread to wake a thread blocked in Recv; Close must not race
// with a Recv or Send on another thread.
#ifndef PARLEY_PLATFORM_TCP_SOCKET_H_
#define PARLEY_PLATFORM_TCP_SOCKET_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/tls_session.h"

namespace parley {

// Stand-ins for the network start-up and clean-up calls; nothing to do on
// POSIX, kept so the callers read as designed.
bool NetworkStartup();
void NetworkCleanup();

class TcpSocket {
 public:
  enum class ConnectResult {
    kConnected,
    kResolveFailed,  // name resolution failed
    kSocketFailed,   // the socket could not be created
    kConnectFailed,  // refused, timed out, or joined to itself (nothing
                     // listened on a local port)
    kTlsFailed,      // connected, but the TLS handshake failed
  };

  TcpSocket() = default;
  ~TcpSocket();  // closes
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves host and port (any family, stream, TCP), uses the first
  // result only, and connects with the system's own time-out. Closes any
  // earlier connection first.
  ConnectResult Connect(const std::string& host, const std::string& port);
  // Connect, then TLS over the connection when `tls` is given: kTlsFailed
  // with the cause in `tls_error` when the handshake or the verification of
  // the peer fails (the connection is closed again; nothing was sent on
  // it but the handshake).
  ConnectResult Connect(const std::string& host, const std::string& port,
                        const TlsClientOptions* tls, std::string* tls_error);

  // One send call; returns the bytes taken or -1.
  ssize_t Send(const void* data, size_t size);
  // One receive call; returns the bytes read, 0 on orderly close, -1.
  ssize_t Recv(void* data, size_t size);
  // shutdown(SHUT_RDWR): wakes a blocked Recv.
  void Shutdown();
  // Closes once; later calls find nothing to close.
  void Close();
  bool IsOpen() const { return fd_.load() >= 0; }

 private:
  std::atomic<int> fd_{-1};
  // Set by Connect before fd_ and kept until the next Connect or the
  // destructor, so that a Recv or Send racing with Shutdown still finds it.
  std::unique_ptr<TlsSession> tls_;
};

}  // namespace parley

#endif  // PARLEY_PLATFORM_TCP_SOCKET_H_
