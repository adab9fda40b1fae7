// TlsSession: the client side of TLS over a connected TCP descriptor, with
// OpenSSL, for the blocking sockets of the library. It verifies the peer's
// certificate chain (against a CA file or the system store) and its name or
// address, then reads and writes records. One receive thread and one
// sending thread may use a session at once: every OpenSSL call is made
// under mutex_ on a non-blocking descriptor, and the waits for the socket
// happen outside it, so a blocked read never holds up a write. A shutdown of
// the descriptor (from any thread) wakes both.
#ifndef PARLEY_PLATFORM_TLS_SESSION_H_
#define PARLEY_PLATFORM_TLS_SESSION_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace parley {

struct TlsClientOptions {
  // PEM file of the certificate authorities to trust; empty: the system's.
  std::string ca_file;
  // The name (or IP address) the peer's certificate must carry; also sent
  // as the server name when it is a name.
  std::string host;
  // The option names a failure's log text points to, e.g. "room_service_ca".
  std::string ca_option;
  std::string host_option;
  // The whole handshake must end within this.
  std::chrono::milliseconds handshake_timeout{10000};
};

// The text OpenSSL gives a certificate verification result, with a hint of
// the option that fixes it ("certificate verify failed: self-signed
// certificate; set room_service_ca to ...").
std::string TlsVerifyFailureText(long verify_result,
                                 const std::string& ca_option,
                                 const std::string& host_option);

class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Makes `fd` non-blocking and runs the handshake on it. Null with the
  // cause in `error` when the CA file cannot be read, the peer does not
  // speak TLS, its certificate does not verify or the time runs out. The
  // descriptor stays the caller's.
  static std::unique_ptr<TlsSession> Handshake(int fd,
                                               const TlsClientOptions& options,
                                               std::string* error);

  // Blocking like the socket calls: bytes written (all of them) or -1.
  ssize_t Write(const void* data, size_t size);
  // Bytes read, 0 on close (with or without the peer's close notify: the
  // frames carry their own lengths), -1 on error.
  ssize_t Read(void* data, size_t size);

 private:
  TlsSession(int fd, SSL_CTX* context, SSL* ssl);
  // The blocking loop of both: `call(chunk)` is SSL_read or SSL_write of at
  // most `chunk` bytes, made under mutex_ and waited on while the
  // connection wants to read or write; the peer's close notify gives
  // `end_of_stream`.
  template <typename Call>
  ssize_t Transfer(size_t size, Call call, ssize_t end_of_stream);

  const int fd_;
  SSL_CTX* const context_;
  // The connection state; every call on it is made under mutex_.
  SSL* const ssl_;
  std::mutex mutex_;
};

}  // namespace parley

#endif  // PARLEY_PLATFORM_TLS_SESSION_H_
