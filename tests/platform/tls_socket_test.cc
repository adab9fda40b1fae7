// TcpSocket over TLS against a small OpenSSL server on a thread of the
// test: the session's own threading (a receive blocked while another thread
// sends, a shutdown waking it), SIGPIPE, and the handshake's refusal of a
// certificate for another host and of a peer that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/tcp_socket.h"
#include "tests/fixtures/test_certificates.h"

namespace parley {
namespace {

using std::chrono::milliseconds;
using testing::CertificateFiles;
using testing::TestCertificates;

constexpr std::chrono::seconds kDeadline(10);

// One TLS connection accepted on a free loopback port, served by `serve`
// on its own thread with the accepted SSL (null when the handshake failed).
class TlsServer {
 public:
  TlsServer(const CertificateFiles& files, std::function<void(SSL*)> serve) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(context_, files.cert.c_str());
    SSL_CTX_use_PrivateKey_file(context_, files.key.c_str(), SSL_FILETYPE_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, serve] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      serve(SSL_accept(ssl) == 1 ? ssl : nullptr);
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~TlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class TlsSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs_.Create()) << certs_.error(); }

  TlsClientOptions Options(const std::string& host = "127.0.0.1") {
    TlsClientOptions options;
    options.ca_file = certs_.ca_file();
    options.host = host;
    options.ca_option = "room_service_ca";
    options.host_option = "room_service_host";
    options.handshake_timeout = milliseconds(2000);
    return options;
  }

  TestCertificates certs_;
};

// The receive thread blocks in Recv while the main thread sends more than
// the socket buffers hold: the send must not wait for the receive, and the
// echo comes back whole and in order.
TEST_F(TlsSocketTest, SendsWhileAnotherThreadIsBlockedInRecv) {
  constexpr size_t kBytes = 1 << 20;
  TlsServer server(certs_.server(), [](SSL* ssl) {
    if (ssl == nullptr) return;
    char buffer[4096];
    size_t echoed = 0;
    while (echoed < kBytes) {
      const int n = SSL_read(ssl, buffer, sizeof(buffer));
      if (n <= 0 || SSL_write(ssl, buffer, n) != n) return;
      echoed += static_cast<size_t>(n);
    }
  });
  TcpSocket socket;
  const TlsClientOptions options = Options();
  std::string error;
  ASSERT_EQ(socket.Connect("127.0.0.1", server.port(), &options, &error),
            TcpSocket::ConnectResult::kConnected)
      << error;
  auto reader = std::async(std::launch::async, [&socket] {
    std::string received;
    char buffer[4096];
    while (received.size() < kBytes) {
      const ssize_t n = socket.Recv(buffer, sizeof(buffer));
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    return received;
  });
  std::string sent(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i)
    sent[i] = static_cast<char>(i * 7 + i / 4096);
  auto writer = std::async(std::launch::async, [&socket, &sent] {
    size_t done = 0;
    while (done < sent.size()) {
      const ssize_t n = socket.Send(sent.data() + done, sent.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  });
  ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(reader.get() == sent);
}

TEST_F(TlsSocketTest, ShutdownWakesABlockedRecvAndPeerCloseEndsSends) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TlsServer server(certs_.server(), [released](SSL* ssl) {
    if (ssl != nullptr) released.wait();
  });
  TcpSocket socket;
  const TlsClientOptions options = Options();
  std::string error;
  ASSERT_EQ(socket.Connect("127.0.0.1", server.port(), &options, &error),
            TcpSocket::ConnectResult::kConnected)
      << error;
  std::atomic<bool> entered{false};
  auto reader = std::async(std::launch::async, [&] {
    char byte;
    entered = true;
    return socket.Recv(&byte, 1);
  });
  while (!entered.load()) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(20));
  socket.Shutdown();
  ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
  EXPECT_LE(reader.get(), 0);
  // Sends on the shut-down connection fail; a SIGPIPE would end the test.
  EXPECT_EQ(socket.Send("x", 1), -1);
  release.set_value();
}

// A peer that closes: sends fail once its reset is back, without SIGPIPE.
TEST_F(TlsSocketTest, SendAfterPeerClosedFailsWithoutSigpipe) {
  TlsServer server(certs_.server(), [](SSL*) {});
  TcpSocket socket;
  const TlsClientOptions options = Options();
  std::string error;
  ASSERT_EQ(socket.Connect("127.0.0.1", server.port(), &options, &error),
            TcpSocket::ConnectResult::kConnected)
      << error;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  ssize_t rc = 0;
  while (rc >= 0 && std::chrono::steady_clock::now() < deadline) {
    rc = socket.Send("x", 1);
    if (rc >= 0) std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(rc, -1);
}

TEST_F(TlsSocketTest, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::string host;  // what the client asks the certificate for
    bool silent_peer;  // a plain listener that never answers
    std::string error_part;
  };
  const Case cases[] = {
      {"name not in the certificate", "elsewhere.example", false,
       "certificate verify failed: hostname mismatch; the certificate does "
       "not name this host: set room_service_host"},
      {"address not in the certificate", "127.0.0.9", false,
       "certificate verify failed: IP address mismatch"},
      {"peer that never answers", "127.0.0.1", true,
       "no TLS handshake within 2000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TlsServer> server;
    int silent = -1;
    std::string port;
    if (c.silent_peer) {
      silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(
          ::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      socklen_t len = sizeof(addr);
      ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
      ASSERT_EQ(::listen(silent, 4), 0);
      port = std::to_string(ntohs(addr.sin_port));
    } else {
      server = std::make_unique<TlsServer>(certs_.server(), [](SSL*) {});
      port = server->port();
    }
    TcpSocket socket;
    const TlsClientOptions options = Options(c.host);
    std::string error;
    EXPECT_EQ(socket.Connect("127.0.0.1", port, &options, &error),
              TcpSocket::ConnectResult::kTlsFailed);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_FALSE(socket.IsOpen());
    server.reset();
    if (silent >= 0) ::close(silent);
  }
}

}  // namespace
}  // namespace parley
