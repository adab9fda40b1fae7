/*
 * Runs the client side of TLS on a connected socket that stays the caller's. Handshake loads the
 * trusted certificates, ties an SSL object to the descriptor, sets the identity to verify, makes
 * the descriptor non-blocking and drives SSL_connect against one deadline; the identity has to be
 * set first because the check happens inside SSL_connect. Write and Read then share the loop in
 * Transfer, which polls whenever OpenSSL has to wait for the socket.
 */
#include "platform/tls_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace parley {
namespace {

// The socket BIO writes with write(2), which raises SIGPIPE in the host when
// the peer has gone; this one sends with MSG_NOSIGNAL like TcpSocket does
// and takes everything else from the socket BIO.
int SendNoSignal(BIO* bio, const char* data, int size) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // The retry flag tells a full socket buffer from a failure. Without it SSL_get_error would not
  // report SSL_ERROR_WANT_WRITE, and Transfer would give up with -1.
  BIO_clear_retry_flags(bio);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

const BIO_METHOD* NoSignalSocketMethod() {
  // Built on first use and shared by the sessions; C++ makes the initialisation of a local static
  // thread-safe.
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    BIO_meth_set_write(m, SendNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(socket));
    BIO_meth_set_puts(m, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(m, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
    return m;
  }();
  return method;
}

bool IsAddress(const std::string& host) {
  // The 16 bytes of an in6_addr also hold the 4 of an IPv4 address, so one buffer serves both
  // attempts.
  in6_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// Waits until `fd` is ready for `events`, at most `timeout_ms` (-1: no
// limit). False on time-out or a descriptor that is no more.
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd waiter{fd, events, 0};
  int rc;
  while ((rc = ::poll(&waiter, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  // POLLERR and POLLHUP count as ready: the next OpenSSL call then meets the error or the end of
  // the stream itself.
  return rc == 1 && (waiter.revents & POLLNVAL) == 0;
}

// The reason of the first queued OpenSSL error, or "" when there is none.
std::string QueuedErrorReason() {
  const unsigned long code = ERR_get_error();
  // Later entries are dropped too, since a leftover one would mislead the next SSL_get_error on
  // this thread.
  ERR_clear_error();
  if (code == 0) return std::string();
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

}  // namespace

std::string TlsVerifyFailureText(long verify_result,
                                 const std::string& ca_option,
                                 const std::string& host_option) {
  std::string text = "certificate verify failed: ";
  text += X509_verify_cert_error_string(verify_result);
  // The hint follows the cause: a wrong name points to the host option, a date problem to the
  // service's certificate, anything else to the CA option. An expired certificate, for instance,
  // names no option, as neither would help.
  switch (verify_result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      text += "; the certificate does not name this host: set " + host_option +
              " to a name the certificate carries";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      text += "; the service needs a certificate valid now";
      break;
    default:
      text += "; set " + ca_option +
              " to the CA file that signed the service's certificate (empty: "
              "the system's store)";
      break;
  }
  return text;
}

TlsSession::TlsSession(int fd, SSL_CTX* context, SSL* ssl)
    : fd_(fd), context_(context), ssl_(ssl) {}

TlsSession::~TlsSession() {
  // This also frees the BIO attached to the connection; BIO_NOCLOSE keeps that from closing the
  // descriptor.
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

std::unique_ptr<TlsSession> TlsSession::Handshake(
    int fd, const TlsClientOptions& options, std::string* error) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    *error = "no TLS context could be made: " + QueuedErrorReason();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // On a client this makes a failed verification abort the handshake; the null callback leaves
  // OpenSSL's verdict unchanged.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // A peer that closes without a close notify ends the stream as a close
  // does; the frames carry their own lengths, so a cut is seen anyway.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Lifts the check that a retried SSL_write gets the same buffer address; the contents must still
  // be the same. Partial writes stay disabled, so a successful SSL_write has taken its whole
  // chunk.
  SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const bool loaded = options.ca_file.empty()
                          ? SSL_CTX_set_default_verify_paths(context) == 1
                          : SSL_CTX_load_verify_locations(
                                context, options.ca_file.c_str(), nullptr) == 1;
  if (!loaded) {
    *error =
        (options.ca_file.empty() ? std::string("the system's certificate store")
                                 : "the CA file \"" + options.ca_file + "\"") +
        " could not be read (" + QueuedErrorReason() + "): check " +
        options.ca_option;
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL* ssl = SSL_new(context);
  BIO* bio = ssl != nullptr ? BIO_new(NoSignalSocketMethod()) : nullptr;
  if (bio == nullptr) {
    *error = "no TLS connection could be made: " + QueuedErrorReason();
    SSL_free(ssl);
    SSL_CTX_free(context);
    return nullptr;
  }
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  // The session owns context and ssl from here on, so the later error returns free both through
  // it.
  std::unique_ptr<TlsSession> session(new TlsSession(fd, context, ssl));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the certificate's IP entries and is not sent as the server name,
  // which may only be a DNS name.
  if (IsAddress(options.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str());
  } else {
    SSL_set1_host(ssl, options.host.c_str());
    SSL_set_tlsext_host_name(ssl, options.host.c_str());
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    *error = "the socket could not be made non-blocking";
    return nullptr;
  }
  // One deadline covers all the round trips: with 10000 ms allowed and 3000 used, the next wait
  // gets at most 7000.
  const auto deadline =
      std::chrono::steady_clock::now() + options.handshake_timeout;
  while (true) {
    const int rc = SSL_connect(ssl);
    if (rc == 1) return session;
    const int reason = SSL_get_error(ssl, rc);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      const short events = reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      // A negative time-out would make poll wait without limit, so a spent deadline has to be
      // caught before the call.
      if (left.count() > 0 &&
          WaitFor(fd, events, static_cast<int>(left.count()))) {
        continue;
      }
      *error = "no TLS handshake within " +
               std::to_string(options.handshake_timeout.count()) +
               " ms: is the service serving TLS on this port?";
      return nullptr;
    }
    // Asked before the error queue because it names the exact cause, where the queue has only a
    // general verification failure. It is also X509_V_OK when the handshake broke before any
    // certificate was checked.
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      ERR_clear_error();
      *error = TlsVerifyFailureText(verified, options.ca_option,
                                    options.host_option);
    } else {
      const std::string queued = QueuedErrorReason();
      if (queued.empty()) {
        *error =
            "the connection closed during the TLS handshake: is the service "
            "serving TLS on this port?";
      } else {
        *error = "TLS handshake failed (" + queued +
                 "): is the service serving TLS on this port?";
      }
    }
    return nullptr;
  }
}

template <typename Call>
ssize_t TlsSession::Transfer(size_t size, Call call, ssize_t end_of_stream) {
  // OpenSSL signals success by a positive count, so a zero-length call could not be told from a
  // failure.
  if (size == 0) return 0;
  // OpenSSL takes an int length; the cap of 1073741824 bytes keeps a huge size from turning
  // negative in the cast.
  const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
  while (true) {
    int rc, reason;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Clearing, calling and asking for the reason form one locked step: SSL_get_error reads this
      // thread's error queue and the connection's state, which a call from the other thread could
      // change in between.
      ERR_clear_error();
      rc = call(chunk);
      reason = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    }
    if (rc > 0) return rc;
    switch (reason) {
      // Either direction may need the other: a renegotiation or a key
      // update reads while writing, and a read may have to write.
      case SSL_ERROR_WANT_READ:
        // No time limit: data, a close by the peer or a shutdown of the descriptor ends the wait.
        // The loop then repeats the call with the same arguments, as OpenSSL requires.
        if (!WaitFor(fd_, POLLIN, -1)) return -1;
        break;
      case SSL_ERROR_WANT_WRITE:
        if (!WaitFor(fd_, POLLOUT, -1)) return -1;
        break;
      case SSL_ERROR_ZERO_RETURN:
        return end_of_stream;
      default:
        return -1;
    }
  }
}

// A close notify from the peer counts as an error here, since the bytes were not taken.
ssize_t TlsSession::Write(const void* data, size_t size) {
  return Transfer(
      size, [&](int chunk) { return SSL_write(ssl_, data, chunk); },
      /*end_of_stream=*/-1);
}

// May return fewer bytes than asked for, so a caller that needs a fixed amount has to repeat the
// call.
ssize_t TlsSession::Read(void* data, size_t size) {
  return Transfer(
      size, [&](int chunk) { return SSL_read(ssl_, data, chunk); },
      /*end_of_stream=*/0);
}

}  // namespace parley
