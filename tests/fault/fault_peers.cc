/*
 * Provides the scripted and the silent peer for the fault cases. AudiobridgeResponder wraps
 * Answer, which turns one JSON request into the list of replies for a fake gateway, and
 * RunFirstSession uses it to drive a session from Start to Close through the host helpers.
 * SilentListener does its socket work on one thread in Run, which updates the state under mutex_
 * and signals changed_ for the waiting test threads. Its destructor ends that thread through a
 * pipe and joins it before closing descriptors.
 */
#include "tests/fault/fault_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "api/parley.h"
#include "tests/fault/fault_host.h"

namespace parley {
namespace fault {
namespace {

std::string Write(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::vector<std::string> Answer(const std::string& text, bool answer_join) {
  // Shared by all responders in the process, so session and handle ids don't repeat across
  // gateways: 5000, then 5001 and so on.
  static std::atomic<int64_t> next_id{5000};
  Json::Value request;
  Json::CharReaderBuilder reader_builder;
  std::unique_ptr<Json::CharReader> reader(reader_builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &request,
                     nullptr) ||
      !request.isObject()) {
    // Text that isn't a JSON object gets no reply at all.
    return {};
  }
  const std::string kind = request["janus"].asString();
  Json::Value reply;
  // Echoed so that the client can match a reply to its request; the ack and the later event both
  // carry it.
  reply["transaction"] = request["transaction"];
  if (kind == "create" || kind == "attach") {
    reply["janus"] = "success";
    reply["data"]["id"] = Json::Int64(next_id++);
    return {Write(reply)};
  }
  if (kind == "claim") {
    // Janus keeps every session here: a claim always succeeds.
    reply["janus"] = "success";
    reply["session_id"] = request["session_id"];
    return {Write(reply)};
  }
  reply["janus"] = "ack";
  // Serialized now because reply is reused and its "janus" field overwritten for the second
  // message.
  const std::string ack = Write(reply);
  if (kind != "message") return {ack};

  const Json::Value& body = request["body"];
  const std::string what = body["request"].asString();
  // These requests stop at the ack, so the client sees them received but gets no result.
  if (what == "configure" || (what == "join" && !answer_join)) return {ack};
  Json::Value& data = reply["plugindata"]["data"];
  reply["plugindata"]["plugin"] = "janus.plugin.audiobridge";
  // Join and leave are answered in two steps, the ack first and then the event. Other requests get
  // a single "success" without an ack.
  if (what == "join" || what == "leave") {
    reply["janus"] = "event";
    data["audiobridge"] = what == "join" ? "joined" : "left";
    data["room"] = body["room"];
    if (what == "join") {
      data["id"] = body["id"];
      data["participants"] = Json::Value(Json::arrayValue);
    }
    return {ack, Write(reply)};
  }
  reply["janus"] = "success";
  data["audiobridge"] = what == "create" ? "created" : "success";
  if (body.isMember("room")) data["room"] = body["room"];
  return {Write(reply)};
}

}  // namespace

testing::FakeGateway::Responder AudiobridgeResponder(bool answer_join) {
  // The flag is captured by value, so the responder stays valid after this function returns.
  return [answer_join](const std::string& text) {
    return Answer(text, answer_join);
  };
}

bool RunFirstSession(int room_service_port) {
  testing::FakeGateway gateway;
  gateway.set_responder(AudiobridgeResponder(false));
  SetSessionOptions(room_service_port, gateway.port());
  Start(nullptr);
  WaitForEvent("conn");
  gateway.WaitForTexts(2);
  // No process reaches the limit of 1 << 30 threads, so in effect this waits for the sockets only;
  // threads the library keeps for later sessions don't fail it.
  return CloseWithin() &&
         WaitForSessionGone(1 << 30, {room_service_port, gateway.port()});
}

SilentListener::SilentListener() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  // The steps run in order and stop at the first failure, leaving port_ at 0 and no thread
  // running. The pipe comes last, so an open pipe means that Run is about to start.
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) !=
          0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread(&SilentListener::Run, this);
}

SilentListener::~SilentListener() {
  if (wake_[1] >= 0) {
    const char byte = 0;
    ssize_t ignored = write(wake_[1], &byte, 1);
    (void)ignored;
  }
  if (thread_.joinable()) thread_.join();
  // No lock is needed once Run has been joined. Connections stay open until here, so a peer
  // doesn't see this side close earlier.
  for (int fd : connections_) close(fd);
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void SilentListener::Run() {
  while (true) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    int latest = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A closed connection is left out of the poll: its end of file stays readable, so poll would
      // return at once, over and over.
      if (!connections_.empty() && !peer_closed_) latest = connections_.back();
    }
    if (latest >= 0) fds.push_back({latest, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(fd);
        // The bytes and the closed flag describe the latest connection only, so a new one starts
        // them afresh.
        received_.clear();
        peer_closed_ = false;
      }
      changed_.notify_all();
      // Goes round again because latest now names the previous connection.
      continue;
    }
    if (fds.size() > 2 && fds[2].revents != 0) {
      char buffer[4096];
      const ssize_t n = read(latest, buffer, sizeof(buffer));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (n > 0) {
          received_.append(buffer, static_cast<size_t>(n));
        } else {
          // End of file and a read error, such as a reset, both count as closed.
          peer_closed_ = true;
        }
      }
      changed_.notify_all();
    }
  }
}

bool SilentListener::WaitForConnections(size_t count,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Entries are not removed when a peer closes, so this counts all connections accepted so far.
  return changed_.wait_for(lock, timeout,
                           [&] { return connections_.size() >= count; });
}

bool SilentListener::WaitForBytes(size_t bytes,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return received_.size() >= bytes; });
}

bool SilentListener::WaitForPeerClose(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return peer_closed_; });
}

std::string SilentListener::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

}  // namespace fault
}  // namespace parley
