#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace parley {
namespace {

// A loopback socket bound to a free port; listening only when asked, so a
// bound but silent socket holds a port that refuses connections.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (listen) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  ~LoopbackPort() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }
  int Accept() { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TcpSocketTest, ConnectToAPortNobodyListensOnFails) {
  LoopbackPort closed(/*listen=*/false);
  TcpSocket socket;
  EXPECT_EQ(socket.Connect("127.0.0.1", closed.port()),
            TcpSocket::ConnectResult::kConnectFailed);
  EXPECT_FALSE(socket.IsOpen());
  char byte = 0;
  EXPECT_EQ(socket.Send(&byte, 1), -1);
  EXPECT_EQ(socket.Recv(&byte, 1), -1);
}

TEST(TcpSocketTest, ExchangesBytesAndSeesOrderlyClose) {
  LoopbackPort listener(/*listen=*/true);
  TcpSocket socket;
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.port()),
            TcpSocket::ConnectResult::kConnected);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(socket.Send("ping", 4), 4);
  char buffer[8] = {};
  ASSERT_EQ(::recv(peer, buffer, sizeof(buffer), 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
  EXPECT_EQ(socket.Recv(buffer, sizeof(buffer)), 4);
  EXPECT_EQ(std::string(buffer, 4), "pong");
  ::close(peer);
  EXPECT_EQ(socket.Recv(buffer, sizeof(buffer)), 0);
}

TEST(TcpSocketTest, SendAfterPeerClosedFailsWithoutSigpipe) {
  LoopbackPort listener(/*listen=*/true);
  TcpSocket socket;
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.port()),
            TcpSocket::ConnectResult::kConnected);
  ::close(listener.Accept());
  // The first sends may still be taken; once the peer's reset is back a
  // send fails. A SIGPIPE would end this process instead.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ssize_t rc = 0;
  while (rc >= 0 && std::chrono::steady_clock::now() < deadline) {
    rc = socket.Send("x", 1);
    if (rc >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rc, -1);
}

TEST(TcpSocketTest, ShutdownWakesABlockedRecv) {
  LoopbackPort listener(/*listen=*/true);
  TcpSocket socket;
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.port()),
            TcpSocket::ConnectResult::kConnected);
  const int peer = listener.Accept();
  std::atomic<bool> entered{false};
  auto reader = std::async(std::launch::async, [&] {
    char byte;
    entered = true;
    return socket.Recv(&byte, 1);
  });
  while (!entered.load()) std::this_thread::yield();
  // Give the reader a moment to block; the result is the same if it has not.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  socket.Shutdown();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  EXPECT_LE(reader.get(), 0);
  // The descriptor is still ours until Close, which closes once.
  EXPECT_TRUE(socket.IsOpen());
  socket.Close();
  socket.Close();
  EXPECT_FALSE(socket.IsOpen());
  ::close(peer);
}

TEST(TcpSocketTest, ConnectAgainReplacesTheEarlierConnection) {
  LoopbackPort listener(/*listen=*/true);
  TcpSocket socket;
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.port()),
            TcpSocket::ConnectResult::kConnected);
  const int first = listener.Accept();
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.port()),
            TcpSocket::ConnectResult::kConnected);
  char byte;
  // The first connection was closed by the second Connect.
  EXPECT_EQ(::recv(first, &byte, 1, 0), 0);
  ::close(first);
  ::close(listener.Accept());
}

}  // namespace
}  // namespace parley
