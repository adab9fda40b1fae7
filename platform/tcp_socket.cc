#include "platform/tcp_socket.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace parley {

namespace {

// A connect to a local port that nothing listens on can be answered by the
// socket itself: when the system picks that very port as the source port,
// TCP's simultaneous open joins the socket to itself, and everything sent
// comes back as if the service had said it. Such a connection has the same
// address at both ends.
bool ConnectedToItself(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_len = sizeof(local);
  socklen_t peer_len = sizeof(peer);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return false;
  }
  return local_len == peer_len && std::memcmp(&local, &peer, local_len) == 0;
}

}  // namespace

bool NetworkStartup() { return true; }

void NetworkCleanup() {}

TcpSocket::~TcpSocket() { Close(); }

TcpSocket::ConnectResult TcpSocket::Connect(const std::string& host,
                                            const std::string& port) {
  return Connect(host, port, nullptr, nullptr);
}

TcpSocket::ConnectResult TcpSocket::Connect(const std::string& host,
                                            const std::string& port,
                                            const TlsClientOptions* tls,
                                            std::string* tls_error) {
  Close();
  tls_.reset();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &result) != 0 ||
      result == nullptr) {
    return ConnectResult::kResolveFailed;
  }
  // The first result only, as the link was designed.
  const int fd = ::socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC,
                          result->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(result);
    return ConnectResult::kSocketFailed;
  }
  int rc = ::connect(fd, result->ai_addr, result->ai_addrlen);
  freeaddrinfo(result);
  if (rc != 0 && errno == EINTR) {
    // An interrupted connect goes on in the background; wait for it.
    pollfd waiter{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    while ((rc = ::poll(&waiter, 1, -1)) < 0 && errno == EINTR) {
    }
    rc = (rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
          err == 0)
             ? 0
             : -1;
  }
  if (rc != 0 || ConnectedToItself(fd)) {
    ::close(fd);
    return ConnectResult::kConnectFailed;
  }
  if (tls != nullptr) {
    std::string error;
    tls_ = TlsSession::Handshake(fd, *tls, &error);
    if (!tls_) {
      ::close(fd);
      if (tls_error != nullptr) *tls_error = error;
      return ConnectResult::kTlsFailed;
    }
  }
  fd_.store(fd);
  return ConnectResult::kConnected;
}

ssize_t TcpSocket::Send(const void* data, size_t size) {
  const int fd = fd_.load();
  if (fd < 0) return -1;
  // After a handshake the descriptor is non-blocking and carries TLS records, so bytes must not go
  // to it directly.
  if (tls_) return tls_->Write(data, size);
  ssize_t n;
  do {
    n = ::send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t TcpSocket::Recv(void* data, size_t size) {
  const int fd = fd_.load();
  if (fd < 0) return -1;
  if (tls_) return tls_->Read(data, size);
  ssize_t n;
  do {
    n = ::recv(fd, data, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

void TcpSocket::Shutdown() {
  const int fd = fd_.load();
  // The descriptor stays open and in fd_, so its number cannot be reused while another thread
  // still blocks on it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TcpSocket::Close() {
  // The exchange hands the descriptor to one caller; a second Close gets -1 and cannot close a
  // reused number.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace parley
