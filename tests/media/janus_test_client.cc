/*
 * Runs one WebSocket connection to Janus on an I/O thread of its own and lets test threads talk to
 * it in blocking style. Outgoing requests get a random transaction id, are recorded and then
 * written to the socket. Incoming messages are parsed on the I/O thread and queued in an inbox,
 * where a waiting caller picks out the one it wants by predicate. One mutex guards the state both
 * sides share, and one condition variable signals each change to it. Connect has to succeed first,
 * then CreateSessionAndAttach, since messages and trickles carry the ids it stores.
 */
#include "tests/media/janus_test_client.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <random>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

namespace parley {
namespace testing {

using WsClient = websocketpp::client<websocketpp::config::asio_client>;
using Clock = std::chrono::steady_clock;

struct JanusTestClient::Impl {
  WsClient client;
  websocketpp::connection_hdl hdl;
  std::thread io;
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;                         // guarded by mutex
  bool failed = false;                       // guarded by mutex
  std::deque<Json::Value> inbox;             // guarded by mutex
  std::vector<Json::Value> sent;             // guarded by mutex
  std::mt19937 rng{std::random_device{}()};  // guarded by mutex

  // Takes the mutex itself, so a caller must not already hold it. The remainder of 62 matches the
  // 26 + 26 + 10 characters of the table, giving indexes 0 to 61.
  std::string NewTransaction() {
    static const char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::lock_guard<std::mutex> lock(mutex);
    std::string id;
    for (int i = 0; i < 12; ++i) id += kChars[rng() % 62];
    return id;
  }
};

JanusTestClient::JanusTestClient() : impl_(new Impl) {
  impl_->client.clear_access_channels(websocketpp::log::alevel::all);
  impl_->client.clear_error_channels(websocketpp::log::elevel::all);
  impl_->client.init_asio();
  // Keeps run() from returning while there is no connection yet; the destructor lifts this again.
  impl_->client.start_perpetual();
  impl_->client.set_open_handler([this](websocketpp::connection_hdl) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->open = true;
    impl_->changed.notify_all();
  });
  // Serves both a failed attempt and a later close, so `failed` can also become true after a
  // successful Connect.
  auto fail = [this](websocketpp::connection_hdl) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->open = false;
    impl_->failed = true;
    impl_->changed.notify_all();
  };
  impl_->client.set_fail_handler(fail);
  impl_->client.set_close_handler(fail);
  impl_->client.set_message_handler(
      [this](websocketpp::connection_hdl, WsClient::message_ptr msg) {
        Json::Value value;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const std::string& text = msg->get_payload();
        if (!reader->parse(text.data(), text.data() + text.size(), &value,
                           nullptr)) {
          return;
        }
        // Locked only after parsing, so a waiting thread is not held up by it. Text that is not
        // valid JSON never reaches the inbox.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->inbox.push_back(value);
        impl_->changed.notify_all();
      });
  // Started last, so that the handlers are in place before the I/O thread can call them.
  impl_->io = std::thread([this] { impl_->client.run(); });
}

JanusTestClient::~JanusTestClient() {
  bool open;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    open = impl_->open;
  }
  // Closed and stopped on the I/O thread: websocketpp's read handler reads
  // the connection's state there without its lock.
  boost::asio::post(impl_->client.get_io_service(), [this, open] {
    if (open) {
      websocketpp::lib::error_code ec;
      impl_->client.close(impl_->hdl, websocketpp::close::status::going_away,
                          "", ec);
    }
    impl_->client.stop();
  });
  impl_->client.stop_perpetual();
  // The posted task uses `this`, so the thread must end before impl_ is destroyed.
  if (impl_->io.joinable()) impl_->io.join();
}

bool JanusTestClient::Connect(const std::string& url,
                              std::chrono::milliseconds timeout) {
  websocketpp::lib::error_code ec;
  WsClient::connection_ptr con = impl_->client.get_connection(url, ec);
  if (ec) return false;
  con->add_subprotocol("janus-protocol");
  impl_->hdl = con->get_handle();
  impl_->client.connect(con);
  // The handlers need this mutex to report the outcome; wait_for releases it while sleeping and
  // checks the flags first, so an early result is not missed.
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [this] {
    return impl_->open || impl_->failed;
  }) && impl_->open;
}

// Sends the text as it stands: no transaction is added and Sent() does not list it. A send error
// is dropped, so a caller notices it only when no reply arrives.
void JanusTestClient::SendRaw(const std::string& text) {
  websocketpp::lib::error_code ec;
  impl_->client.send(impl_->hdl, text, websocketpp::frame::opcode::text, ec);
}

std::string JanusTestClient::Send(Json::Value request) {
  const std::string transaction = impl_->NewTransaction();
  request["transaction"] = transaction;
  // A session_id set by the caller wins. While session_id_ is 0 none is added, which is how
  // "create" goes out without one.
  if (session_id_ != 0 && !request.isMember("session_id")) {
    request["session_id"] = Json::Int64(session_id_);
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Recorded before the write, so Sent() also lists a request whose write failed.
    impl_->sent.push_back(request);
  }
  // Janus 1.1.2 reads a frame that ends in a line feed as a second, empty
  // request and answers it with error 454; the styled writer ends with one.
  std::string text = Json::StyledWriter().write(request);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  SendRaw(text);
  return transaction;
}

// Takes the oldest match and leaves other messages queued for later waits. `match` runs with the
// mutex held, so it must not call Send, Sent or another wait on this client.
bool JanusTestClient::WaitFor(
    const std::function<bool(const Json::Value&)>& match,
    std::chrono::milliseconds timeout, Json::Value* out) {
  // A fixed deadline, so unrelated messages that wake the loop do not prolong the wait.
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  while (true) {
    for (auto it = impl_->inbox.begin(); it != impl_->inbox.end(); ++it) {
      if (match(*it)) {
        if (out != nullptr) *out = *it;
        impl_->inbox.erase(it);
        return true;
      }
    }
    if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: a message may have arrived with the time-out.
      for (auto it = impl_->inbox.begin(); it != impl_->inbox.end(); ++it) {
        if (match(*it)) {
          if (out != nullptr) *out = *it;
          impl_->inbox.erase(it);
          return true;
        }
      }
      return false;
    }
  }
}

bool JanusTestClient::WaitForReply(const std::string& transaction,
                                   const std::string& janus,
                                   std::chrono::milliseconds timeout,
                                   Json::Value* out) {
  // An "error" reply also ends the wait: when "success" is wanted, it is removed from the inbox,
  // left in `out`, and the result is false without waiting for the time-out. Other kinds with the
  // same transaction, such as "ack", stay queued. `out` must not be null, as it is read
  // afterwards.
  return WaitFor(
             [&](const Json::Value& m) {
               return m.get("transaction", "").asString() == transaction &&
                      (m.get("janus", "").asString() == janus ||
                       m.get("janus", "").asString() == "error");
             },
             timeout, out) &&
         out->get("janus", "").asString() == janus;
}

bool JanusTestClient::CreateSessionAndAttach(
    std::chrono::milliseconds timeout) {
  Json::Value create;
  create["janus"] = "create";
  Json::Value reply;
  if (!WaitForReply(Send(create), "success", timeout, &reply)) return false;
  // Stored before the attach is sent, because Send takes the session id from here. The time-out
  // applies to each reply, so 5 s can mean up to 10 s in all.
  session_id_ = reply["data"]["id"].asInt64();
  Json::Value attach;
  attach["janus"] = "attach";
  attach["plugin"] = "janus.plugin.audiobridge";
  if (!WaitForReply(Send(attach), "success", timeout, &reply)) return false;
  handle_id_ = reply["data"]["id"].asInt64();
  return true;
}

std::string JanusTestClient::SendMessage(const Json::Value& body,
                                         const Json::Value& jsep) {
  Json::Value m;
  m["janus"] = "message";
  m["handle_id"] = Json::Int64(handle_id_);
  m["body"] = body;
  // Left out entirely when null, so a plain plugin request carries no "jsep" member.
  if (!jsep.isNull()) m["jsep"] = jsep;
  return Send(m);
}

void JanusTestClient::Trickle(const std::string& mid, int mline,
                              const std::string& candidate) {
  Json::Value m;
  m["janus"] = "trickle";
  m["handle_id"] = Json::Int64(handle_id_);
  m["candidate"]["sdpMid"] = mid;
  m["candidate"]["sdpMLineIndex"] = mline;
  m["candidate"]["candidate"] = candidate;
  // The transaction is discarded, so nothing waits for an answer; one that arrives stays in the
  // inbox unless a predicate accepts it.
  Send(m);
}

void JanusTestClient::TrickleCompleted() {
  Json::Value m;
  m["janus"] = "trickle";
  m["handle_id"] = Json::Int64(handle_id_);
  m["candidate"]["completed"] = true;
  Send(m);
}

void JanusTestClient::KeepAlive() {
  Json::Value m;
  m["janus"] = "keepalive";
  Send(m);
}

// Returns a copy made under the mutex, so the caller can walk it while other threads go on
// sending.
std::vector<Json::Value> JanusTestClient::Sent() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->sent;
}

}  // namespace testing
}  // namespace parley
