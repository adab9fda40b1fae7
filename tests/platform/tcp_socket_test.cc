#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

// In a child process: a network namespace of its own with loopback up, so
// that the local port range can be narrowed to one port without touching
// the machine's. False when the namespace cannot be made here.
bool WriteFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) ==
                  static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool EnterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Without root: a user namespace in which this user is root.
    const std::string uid = std::to_string(::getuid());
    const std::string gid = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 ||
        !WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + uid + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + gid + " 1")) {
      return false;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
  const bool up =
      fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
      (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr)) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

// The only source port the system may pick for a connect.
bool OnlySourcePort(int port) {
  const std::string p = std::to_string(port);
  return WriteFile("/proc/sys/net/ipv4/ip_local_port_range", p + " " + p);
}

TEST(TcpSocketTest, ASocketJoinedToItselfIsNoConnection) {
  // Exit codes of the child.
  enum { kRefused = 0, kJoined = 1, kNoJoinToShow = 2, kNoNamespace = 77 };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!EnterOwnNetwork()) ::_exit(kNoNamespace);
    // The fault itself: a plain connect to the one free source port joins
    // the socket to itself.
    if (!OnlySourcePort(40000)) ::_exit(kNoNamespace);
    const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(40000);
    if (::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
      ::_exit(kNoJoinToShow);
    ::close(raw);
    // The same for the socket: it must not count as a connection.
    if (!OnlySourcePort(40001)) ::_exit(kNoNamespace);
    TcpSocket socket;
    const TcpSocket::ConnectResult result =
        socket.Connect("127.0.0.1", "40001");
    ::_exit(result == TcpSocket::ConnectResult::kConnectFailed &&
                    !socket.IsOpen()
                ? kRefused
                : kJoined);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
  EXPECT_NE(WEXITSTATUS(status), kNoJoinToShow)
      << "a plain connect did not join itself: the case shows nothing";
  EXPECT_EQ(WEXITSTATUS(status), kRefused)
      << "Connect took a socket joined to itself for a connection";
}

}  // namespace
}  // namespace parley
