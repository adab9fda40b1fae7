/*
 * Runs audio rooms on a Janus audiobridge over one WebSocket, driven by a single thread of its
 * own. Public calls are posted to that thread, where a request is sent at once if the gateway
 * session and plugin handle exist and is queued otherwise. Replies find their callbacks by
 * transaction number. A link failure passes through one teardown step, which fails outstanding
 * requests and arms a reconnection with growing back-off. A periodic tick expires requests, keeps
 * the session alive and re-applies the administrator's mutes. Start comes before use; Stop joins
 * the thread.
 */
#include "server/bridge_admin.h"

#include <json/json.h>
#include <sys/random.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

namespace parley {
namespace roomd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr char kPlugin[] = "janus.plugin.audiobridge";
// The audiobridge's "no such user": a kick or mute of a member that is not
// on the bridge (it never joined it, or left it already).
constexpr int64_t kNoSuchUser = 492;
// The gateway's own errors for a session or handle it does not know.
constexpr int64_t kNoSuchSession = 458;
constexpr int64_t kNoSuchHandle = 459;
// Janus ends a session after 60 s without a request by default.
constexpr auto kKeepalivePeriod = std::chrono::seconds(25);
// Each drop doubles the wait before the next attempt: 500 ms, 1 s, 2 s, 4 s, 8 s, then 10 s,
// because 16 s is capped.
constexpr auto kReconnectFirst = std::chrono::milliseconds(500);
constexpr auto kReconnectMax = std::chrono::seconds(10);

// 128 bits from the kernel's CSPRNG, in hex. getrandom() blocks only until
// the pool is first initialised.
std::string RandomSecret() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom() may return fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all 16 are filled.
  while (got < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secret is better than a guessable one
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    // The high half of the byte comes first: 0xa7 becomes "a7". Sixteen bytes give 32 characters.
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

// Janus reads a frame as a sequence of JSON texts: no trailing line break.
std::string RequestText(const Json::Value& request) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, request);
}

// The audiobridge reports its errors inside a gateway "success", so callers check both `ok` and
// this code. Zero means no error was reported, which a null reply gives too; `ok` must therefore
// be tested first. An error_code that is not an integer gives -1, so it still counts as a failure.
int64_t ErrorCode(const Json::Value& reply) {
  const Json::Value& data = reply["plugindata"]["data"];
  if (!data.isObject() || !data.isMember("error_code")) return 0;
  return data["error_code"].isInt64() ? data["error_code"].asInt64() : -1;
}

// Prefers the plugin's own text, then the gateway's reason. The last text covers the null reply
// that callbacks get when a request expires or the link drops.
std::string ErrorText(const Json::Value& reply) {
  const Json::Value& data = reply["plugindata"]["data"];
  if (data.isObject() && data["error"].isString()) {
    return data["error"].asString();
  }
  if (reply["error"]["reason"].isString()) {
    return reply["error"]["reason"].asString();
  }
  return "no answer";
}

// Whether the administrator's mutes keep participant `id` muted.
bool KeptMuted(const BridgeMutes& mutes, const std::string& id) {
  // A member's own entry wins over the room-wide mute, in both directions: with all_muted set and
  // an entry of false for "u7", u7 is not kept muted. The administrator is exempt from the
  // room-wide mute but not from an entry of its own.
  auto it = mutes.members.find(id);
  if (it != mutes.members.end()) return it->second;
  return mutes.all_muted && !(mutes.has_admin && mutes.admin == id);
}

// An entry of false is no mute in force. Tick uses this to leave rooms without mutes out of its
// polling.
bool AnyMuted(const BridgeMutes& mutes) {
  if (mutes.all_muted) return true;
  for (const auto& member : mutes.members) {
    if (member.second) return true;
  }
  return false;
}

}  // namespace

bool ParseBridgeUrl(const std::string& url, std::string* host,
                    std::string* port, std::string* path) {
  const std::string scheme = "ws://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  *path = slash == std::string::npos ? "/" : rest.substr(slash);
  rest = rest.substr(0, slash);
  size_t colon;
  // An IPv6 literal holds colons itself, so it must be in brackets with the port's colon straight
  // after the closing one. The brackets are not part of the host given back.
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() ||
        rest[close + 1] != ':') {
      return false;
    }
    *host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    *host = rest.substr(0, colon);
    // A second colon without brackets means a bare IPv6 address, where the last group could not be
    // told from a port.
    if (host->find(':') != std::string::npos) return false;
  }
  *port = rest.substr(colon + 1);
  // The limit of five digits is checked before atoi runs, so the number fits an int; 70000 passes
  // the length test and is refused by the range test.
  if (host->empty() || port->empty() || port->size() > 5 ||
      port->find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(port->c_str()) > 65535) {
    return false;
  }
  return true;
}

// A named file takes precedence and must yield a secret. Without a file the environment variable
// is used, and an unset one leaves the secret empty and still returns true, so the caller sees "no
// secret" as a valid outcome.
bool ReadSecret(const std::string& file, const char* env_name,
                std::string* secret, std::string* error) {
  secret->clear();
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) {
      *error = "cannot read " + file + ": " + std::strerror(errno);
      return false;
    }
    std::getline(in, *secret);
    // getline removes the line feed only; a carriage return from a CRLF file, or trailing spaces,
    // would otherwise become part of the secret. Leading spaces are kept.
    while (!secret->empty() &&
           (secret->back() == '\r' || secret->back() == ' ')) {
      secret->pop_back();
    }
    if (secret->empty()) {
      *error = file + " holds no secret on its first line";
      return false;
    }
    return true;
  }
  const char* value = env_name != nullptr ? std::getenv(env_name) : nullptr;
  if (value != nullptr) *secret = value;
  return true;
}

// The gateway link and every bridge room the service holds. All members
// are touched on the bridge thread only (the one running io_), except
// io_ and thread_ themselves.
class JanusBridgeAdmin::Link : public std::enable_shared_from_this<Link> {
 public:
  using Reply = std::function<void(bool ok, const Json::Value& reply)>;

  Link(BridgeAdminOptions options, Logger* logger,
       std::function<void(std::function<void()>)> post)
      : options_(std::move(options)),
        logger_(logger),
        post_(std::move(post)),
        work_(asio::make_work_guard(io_)),
        tick_(io_),
        retry_(io_) {}

  void Start() {
    if (!ParseBridgeUrl(options_.url, &host_, &port_, &path_)) {
      logger_->Error().Event("bridge_url")
          << "--bridge " << options_.url << " is not ws://HOST:PORT[/PATH]";
    }
    // The host, port and path are written before the thread exists, so it reads them without a
    // lock. The captured reference keeps the link alive until run() returns.
    thread_ = std::thread([self = shared_from_this()] { self->io_.run(); });
    Post([this] {
      Connect();
      Tick();
    });
  }

  void Stop() {
    // Makes a second Stop, or a Stop without a Start, do nothing; the destructor relies on this.
    // Since the thread is joined below, Stop must not be called on the bridge thread itself.
    if (!thread_.joinable()) return;
    Post([this] { DestroyAllThenStop(); });
    thread_.join();
    // The thread is gone: what is left in io_ is cancelled and run here, so
    // that no handler keeps this object alive.
    closed_ = true;
    // Without releasing the work guard, the run() below would wait for ever instead of returning
    // once the leftover handlers are done.
    work_.reset();
    tick_.cancel();
    retry_.cancel();
    if (ws_) {
      beast::error_code ignored;
      ws_->next_layer().close(ignored);
      ws_.reset();
    }
    // A stopped io_context returns from run() at once until it is restarted. The handlers then run
    // on the calling thread, find closed_ set and do nothing more.
    io_.restart();
    io_.run();
  }

  // Runs `f` on the bridge thread, unless the link is closed.
  template <typename F>
  void Post(F f) {
    // The captured reference keeps the link alive until `f` has run, which is why the callers may
    // capture a bare pointer to it.
    asio::post(io_, [self = shared_from_this(), f = std::move(f)] {
      if (!self->closed_) f();
    });
  }

  void CreateRoom(const std::string& room, const std::string& pin,
                  std::function<void(bool)> done) {
    RoomState& state = rooms_[room];
    // A reused id starts from empty state, so the mutes and pending unmutes of an earlier room do
    // not carry over. The entry exists before the gateway answers: a kick or mute that follows
    // straight away finds the secret and is sent or queued behind the creation.
    state = RoomState();
    state.secret = RandomSecret();
    state.creation = ++creations_;
    const uint64_t creation = state.creation;
    Json::Value body(Json::objectValue);
    body["request"] = "create";
    body["room"] = room;
    body["is_private"] = true;
    body["secret"] = state.secret;
    body["pin"] = pin;
    body["audiolevel_event"] = true;
    body["audio_active_packets"] = options_.audio_active_packets;
    body["audio_level_average"] = options_.audio_level_average;
    if (!options_.admin_key.empty()) body["admin_key"] = options_.admin_key;
    SendPlugin(
        body, [this, room, creation, done](bool ok, const Json::Value& reply) {
          const int64_t code = ok ? ErrorCode(reply) : 0;
          const bool made = ok && code == 0;
          if (!made) {
            logger_->Error().Event("bridge_failed").Room(room)
                << "the audio bridge did not create room " << room << ": "
                << ErrorText(reply)
                << (code == 486 ? " (a room of that id is left from an earlier "
                                  "run of the service: restart the gateway)"
                                : "");
            // Only this creation's state: the room may be held again since.
            auto held = rooms_.find(room);
            // Example: creation 3 is still unanswered when the room is destroyed and made again as
            // creation 4. If 3 then fails, erasing by name alone would throw away the secret of 4.
            if (held != rooms_.end() && held->second.creation == creation) {
              rooms_.erase(held);
            }
          } else {
            logger_->Info().Event("bridge_room_created").Room(room)
                << "bridge room " << room << " created";
          }
          // The result goes through post_, so the caller's code runs where post_ puts it and not
          // in the middle of this link's own handlers.
          post_([done, made] { done(made); });
        });
  }

  void Kick(const std::string& room, const std::string& uid) {
    Json::Value body = AdminBody("kick", room);
    if (body.isNull()) return;
    body["id"] = uid;
    SendPlugin(body, [this, room, uid](bool ok, const Json::Value& reply) {
      const int64_t code = ok ? ErrorCode(reply) : 0;
      // A member who is not on the bridge is already where a kick would put it, so that error
      // counts as done.
      if (ok && (code == 0 || code == kNoSuchUser)) return;
      Failed("kick", room, reply);
    });
  }

  void SetMutes(const std::string& room, const BridgeMutes& mutes) {
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return;
    RoomState& state = it->second;
    // One-time unmutes add up until a comparison has used them: a call naming "a" followed by one
    // naming "b" before the list arrives leaves both to be unmuted. The standing mutes, by
    // contrast, are replaced by each call.
    for (const std::string& uid : mutes.unmute) state.unmute.insert(uid);
    state.unmute_others = state.unmute_others || mutes.unmute_others;
    state.mutes = mutes;
    // The one-time parts now live in `unmute` and `unmute_others` of the room state; the stored
    // mutes keep just what stays in force.
    state.mutes.unmute.clear();
    state.mutes.unmute_others = false;
    // Nothing to bring in line: no request for a room without mutes.
    if (AnyMuted(state.mutes) || !state.unmute.empty() || state.unmute_others) {
      CheckMutes(room);
    }
  }

  void SetPin(const std::string& room, const std::string& pin) {
    Json::Value body = AdminBody("edit", room);
    if (body.isNull()) return;
    body["new_pin"] = pin;
    SendPlugin(body, [this, room](bool ok, const Json::Value& reply) {
      if (!ok || ErrorCode(reply) != 0) Failed("edit", room, reply);
    });
  }

  void DestroyRoom(const std::string& room) {
    Json::Value body = AdminBody("destroy", room);
    if (body.isNull()) return;
    // The request body is built first because it needs the secret held in this entry. Once the
    // entry is gone, later kicks, mutes and PIN changes for the room are ignored, whatever the
    // gateway answers.
    rooms_.erase(room);
    SendPlugin(body, [this, room](bool ok, const Json::Value& reply) {
      if (!ok || ErrorCode(reply) != 0) Failed("destroy", room, reply);
    });
  }

 private:
  // An entry lasts from the creation request until that creation fails or the room is destroyed.
  struct RoomState {
    std::string secret;     // never logged
    uint64_t creation = 0;  // tells this room from a later one of its id
    BridgeMutes mutes;
    // Unmutes still to be made at the next comparison.
    std::set<std::string> unmute;
    bool unmute_others = false;
    // A comparison is in flight; `again` asks for another after it.
    bool checking = false;
    bool again = false;
  };
  // A request sent and not yet answered. The deadline runs from the moment it is queued for
  // writing, and Tick enforces it.
  struct Pending {
    Reply reply;
    SteadyClock::time_point deadline;
  };
  // kConnecting covers everything from name resolution to the attached plugin handle. Plugin
  // requests are sent in kReady alone; the two set-up requests bypass that check by calling Send
  // directly.
  enum class State { kDown, kConnecting, kReady };

  // Body of an administrative request on a room the service holds; null
  // for a room it does not (its creation failed, or it is gone).
  Json::Value AdminBody(const char* request, const std::string& room) {
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return Json::Value();
    Json::Value body(Json::objectValue);
    body["request"] = request;
    body["room"] = room;
    body["secret"] = it->second.secret;
    return body;
  }

  void Failed(const char* request, const std::string& room,
              const Json::Value& reply) {
    logger_->Warning().Event("bridge_failed").Room(room)
        << "the audio bridge did not do \"" << request << "\" in room " << room
        << ": " << ErrorText(reply) << "; the room service goes on";
  }

  // Compares the bridge room's participants with the administrator's mutes
  // and mutes (or unmutes) those that differ.
  void CheckMutes(const std::string& room) {
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return;
    // At most one participant list per room is in flight. Any number of calls in the meantime
    // merge into one further comparison, which sees the newest mutes.
    if (it->second.checking) {
      it->second.again = true;
      return;
    }
    it->second.checking = true;
    Json::Value body(Json::objectValue);
    body["request"] = "listparticipants";
    body["room"] = room;
    SendPlugin(body, [this, room](bool ok, const Json::Value& reply) {
      // The room is looked up again because it may have been destroyed while the list was on its
      // way.
      auto found = rooms_.find(room);
      if (found == rooms_.end()) return;
      RoomState& state = found->second;
      // Cleared on failure as well, or the room would never be compared again.
      state.checking = false;
      const Json::Value& participants =
          reply["plugindata"]["data"]["participants"];
      if (ok && participants.isArray()) {
        for (const Json::Value& participant : participants) {
          if (!participant["id"].isString()) continue;
          const std::string id = participant["id"].asString();
          const bool muted = participant["muted"].asBool();
          const bool keep = KeptMuted(state.mutes, id);
          if (keep && !muted) {
            // Mutes are imposed on every comparison, but a participant found muted without a
            // standing mute is left alone unless an unmute was asked for, by name or for the
            // others.
            SendMute(room, state.secret, id, true);
          } else if (!keep && muted &&
                     (state.unmute_others || state.unmute.count(id) != 0)) {
            SendMute(room, state.secret, id, false);
          }
        }
        // An unmute applies to one successful list. Kept longer, it would undo later mutes on each
        // comparison. A failed list leaves it in place for the next one.
        state.unmute.clear();
        state.unmute_others = false;
      }
      if (state.again) {
        state.again = false;
        CheckMutes(room);
      }
    });
  }

  void SendMute(const std::string& room, const std::string& secret,
                const std::string& id, bool mute) {
    Json::Value body(Json::objectValue);
    body["request"] = mute ? "mute" : "unmute";
    body["room"] = room;
    body["secret"] = secret;
    body["id"] = id;
    SendPlugin(body, [this, room, mute](bool ok, const Json::Value& reply) {
      const int64_t code = ok ? ErrorCode(reply) : 0;
      // The participant may leave between the list and this request, which leaves nothing to mute.
      if (ok && (code == 0 || code == kNoSuchUser)) return;
      Failed(mute ? "mute" : "unmute", room, reply);
    });
  }

  // One tick: requests past their deadline fail, the session is kept
  // alive, and rooms with mutes in force are compared with the bridge.
  void Tick() {
    const auto now = SteadyClock::now();
    // A gateway that neither accepts nor refuses (packets dropped) fails
    // the attempt, so that waiting creations are answered.
    if (state_ == State::kConnecting &&
        now - connect_started_ >= options_.request_timeout) {
      Drop("no connection within the request time-out");
    }
    // The callbacks are collected before any is run: one may send a new request or drop the link,
    // and either would change pending_ under the iterator.
    std::vector<Reply> expired;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second.reply));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    for (Reply& reply : expired) {
      if (reply) reply(false, Json::Value());
    }
    // The state is read afresh, since a callback above may have dropped the link. With no callback
    // given, nothing is recorded as pending and the gateway's acknowledgement is ignored.
    if (state_ == State::kReady && now - last_keepalive_ >= kKeepalivePeriod) {
      last_keepalive_ = now;
      Json::Value request(Json::objectValue);
      request["janus"] = "keepalive";
      Send(request, nullptr);
    }
    if (state_ == State::kReady) {
      // Repeating the comparison catches participants who joined, or became unmuted, since the
      // last one. CheckMutes starts asynchronous work and adds or removes no rooms, so the
      // iteration stays valid.
      for (const auto& room : rooms_) {
        if (AnyMuted(room.second.mutes)) CheckMutes(room.first);
      }
    }
    tick_.expires_after(options_.mute_check_period);
    tick_.async_wait([self = shared_from_this()](beast::error_code error) {
      if (!error && !self->closed_) self->Tick();
    });
  }

  // A plugin request: sent at once when the link is up, else when it is.
  void SendPlugin(const Json::Value& body, Reply reply) {
    if (state_ != State::kReady) {
      // Queued before Connect is called, because Connect can fail the whole queue at once when
      // there is no host. While a retry is armed the request waits for it, so the back-off is
      // respected.
      waiting_.emplace_back(body, std::move(reply));
      if (state_ == State::kDown && !retry_armed_) Connect();
      return;
    }
    Json::Value request(Json::objectValue);
    request["janus"] = "message";
    request["handle_id"] = Json::Int64(handle_);
    request["body"] = body;
    Send(request, std::move(reply));
  }

  void Send(Json::Value request, Reply reply) {
    const std::string transaction = std::to_string(next_transaction_++);
    request["transaction"] = transaction;
    // The request that creates the session goes out while session_ is 0 and so carries no session
    // id; later ones get it here.
    if (session_ != 0 && !request.isMember("session_id")) {
      request["session_id"] = Json::Int64(session_);
    }
    if (!options_.api_secret.empty())
      request["apisecret"] = options_.api_secret;
    if (reply) {
      pending_[transaction] = Pending{
          std::move(reply), SteadyClock::now() + options_.request_timeout};
    }
    out_.push_back(RequestText(request));
    Write();
  }

  void Write() {
    // A WebSocket stream allows one write at a time. The text being sent stays at the front of the
    // queue until its handler runs; adding to the back of a deque does not move it.
    if (writing_ || out_.empty() || !ws_) return;
    writing_ = true;
    ws_->text(true);
    ws_->async_write(
        asio::buffer(out_.front()),
        [self = shared_from_this(), ws = ws_](beast::error_code error, size_t) {
          // After a drop, out_ has been cleared and may hold texts for a new link, so a late
          // handler must not pop from it.
          if (ws != self->ws_ || self->closed_) return;  // dropped already
          self->writing_ = false;
          self->out_.pop_front();
          if (error) return self->Drop("write: " + error.message());
          self->Write();
        });
  }

  void Connect() {
    // With no host to dial, waiting requests are answered with failure straight away and the state
    // stays kDown.
    if (host_.empty()) return FailWaiting();
    state_ = State::kConnecting;
    connect_started_ = SteadyClock::now();
    // During name resolution there is no stream to compare yet, so a number tells a stale attempt
    // from the current one. From the TCP connection on, the handlers compare the stream pointer
    // instead.
    const uint64_t attempt = ++attempt_;
    auto resolver = std::make_shared<tcp::resolver>(io_);
    resolver->async_resolve(
        host_, port_,
        [self = shared_from_this(), resolver, attempt](
            beast::error_code error, const tcp::resolver::results_type& ends) {
          if (self->closed_ || attempt != self->attempt_) return;
          if (error) return self->Drop("resolve: " + error.message());
          self->ws_ =
              std::make_shared<websocket::stream<tcp::socket>>(self->io_);
          auto ws = self->ws_;
          asio::async_connect(
              ws->next_layer(), ends,
              [self, ws](beast::error_code error, const tcp::endpoint&) {
                if (ws != self->ws_ || self->closed_) return;
                if (error) return self->Drop("connect: " + error.message());
                // Janus accepts WebSocket clients that offer this subprotocol in the handshake.
                ws->set_option(websocket::stream_base::decorator(
                    [](websocket::request_type& request) {
                      request.set(beast::http::field::sec_websocket_protocol,
                                  "janus-protocol");
                    }));
                ws->async_handshake(
                    self->host_ + ":" + self->port_, self->path_,
                    [self, ws](beast::error_code error) {
                      if (ws != self->ws_ || self->closed_) return;
                      if (error) {
                        return self->Drop("handshake: " + error.message());
                      }
                      self->Read();
                      self->CreateSession();
                    });
              });
        });
  }

  void CreateSession() {
    // Set-up takes two requests in turn: create a session, then attach to the audiobridge within
    // it. The state remains kConnecting throughout, so Tick's connection time-out covers this part
    // too.
    session_ = 0;
    Json::Value create(Json::objectValue);
    create["janus"] = "create";
    Send(create, [this](bool ok, const Json::Value& reply) {
      if (!ok || !reply["data"]["id"].isInt64()) {
        return Drop("no session: " + ErrorText(reply));
      }
      session_ = reply["data"]["id"].asInt64();
      Json::Value attach(Json::objectValue);
      attach["janus"] = "attach";
      attach["plugin"] = kPlugin;
      Send(attach, [this](bool ok, const Json::Value& reply) {
        if (!ok || !reply["data"]["id"].isInt64()) {
          return Drop("no audiobridge handle: " + ErrorText(reply));
        }
        handle_ = reply["data"]["id"].asInt64();
        state_ = State::kReady;
        // The back-off is reset only after the handle is attached. A gateway that accepts
        // connections but refuses sessions is therefore tried less and less often.
        backoff_ = kReconnectFirst;
        last_keepalive_ = SteadyClock::now();
        logger_->Info().Event("bridge_connected")
            << "connected to the audio bridge at " << options_.url;
        std::deque<std::pair<Json::Value, Reply>> waiting;
        // The queue is emptied into a local first, then sent in its original order; a request
        // queued again meanwhile goes into the fresh member queue.
        waiting.swap(waiting_);
        for (auto& request : waiting) {
          SendPlugin(request.first, std::move(request.second));
        }
      });
    });
  }

  void Read() {
    auto ws = ws_;
    ws->async_read(buffer_, [self = shared_from_this(), ws](
                                beast::error_code error, size_t) {
      if (ws != self->ws_ || self->closed_) return;
      if (error) return self->Drop("read: " + error.message());
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->Dispatch(text);
      // Dispatch may have dropped the link. The old stream is then not read again, as a new link
      // starts its own reading.
      if (ws == self->ws_) self->Read();
    });
  }

  void Dispatch(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value message;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &message,
                       &errors) ||
        !message.isObject()) {
      return;
    }
    if (message["janus"] == "timeout" && state_ == State::kReady) {
      return Drop("the gateway ended the session (no keepalive in time)");
    }
    if (!message["transaction"].isString()) return;  // events of the session
    const std::string janus = message["janus"].asString();
    // An "ack" merely confirms receipt, so the request stays pending until its result arrives or
    // its deadline passes.
    if (janus != "success" && janus != "error") return;
    auto it = pending_.find(message["transaction"].asString());
    if (it == pending_.end()) return;
    Reply reply = std::move(it->second.reply);
    // Removed before the callback runs, because the callback may send requests or drop the link
    // and so change the map.
    pending_.erase(it);
    if (reply) reply(janus == "success", message);
    // The gateway no longer knows the session or the handle (it ended the
    // session, say): a new link makes new ones.
    const int64_t code = message["error"]["code"].asInt64();
    // Outside kReady no second drop is made: the set-up callbacks drop the link themselves, and
    // the callback above may just have done so.
    if (janus == "error" && (code == kNoSuchSession || code == kNoSuchHandle) &&
        state_ == State::kReady) {
      Drop("the gateway " + ErrorText(message));
    }
  }

  // The link is gone: requests in flight fail, waiting ones too unless a
  // reconnection is near, and a new link is tried after a back-off.
  void Drop(const std::string& why) {
    const bool was_up = state_ == State::kReady;
    logger_->Warning().Event("bridge_link")
        << "link to the audio bridge at " << options_.url << " "
        << (was_up ? "lost" : "failed") << ": " << why;
    state_ = State::kDown;
    ++attempt_;  // a resolution still running is stale
    if (ws_) {
      // Closing the socket ends its outstanding operations. Their handlers hold their own
      // reference to the stream, see that it is no longer ws_ and return.
      beast::error_code ignored;
      ws_->next_layer().close(ignored);
    }
    ws_.reset();
    // Unsent texts carry the old session and handle ids, which mean nothing on a new link.
    out_.clear();
    writing_ = false;
    session_ = 0;
    handle_ = 0;
    // The next link is armed first: the replies below may send again, and
    // must wait for it rather than start a second one.
    if (!stopping_) {
      retry_armed_ = true;
      retry_.expires_after(backoff_);
      backoff_ = std::min<SteadyClock::duration>(backoff_ * 2, kReconnectMax);
      retry_.async_wait([self = shared_from_this()](beast::error_code error) {
        self->retry_armed_ = false;
        if (!error && !self->closed_ && self->state_ == State::kDown) {
          self->Connect();
        }
      });
    }
    // Moved to a local because a callback may start new requests while this loop runs.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& entry : pending) {
      if (entry.second.reply) entry.second.reply(false, Json::Value());
    }
    // This also fails what the callbacks above have just queued, such as a repeated mute
    // comparison.
    FailWaiting();
    // During shutdown a lost link ends the thread, as no reconnection is armed.
    if (stopping_) io_.stop();
  }

  void FailWaiting() {
    // A callback may queue another request; it lands in the member queue and not in the list being
    // walked.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& request : waiting) {
      if (request.second) request.second(false, Json::Value());
    }
  }

  // At shutdown: every bridge room still held is destroyed (within the
  // request time-out), then the thread ends.
  void DestroyAllThenStop() {
    stopping_ = true;
    if (state_ != State::kReady || rooms_.empty()) {
      io_.stop();
      return;
    }
    // All the callbacks share one count. A success, a refusal, a time-out and a dropped link each
    // lower it, so a silent gateway delays the end by no more than the time-out and a tick.
    auto left = std::make_shared<size_t>(rooms_.size());
    std::vector<std::string> rooms;
    for (const auto& room : rooms_) rooms.push_back(room.first);
    for (const std::string& room : rooms) {
      Json::Value body = AdminBody("destroy", room);
      SendPlugin(body, [this, left](bool, const Json::Value&) {
        if (--*left == 0) io_.stop();
      });
    }
    // Cleared after the loop because AdminBody takes the secrets from here. Tick then has no rooms
    // left to compare while the answers come in.
    rooms_.clear();
  }

  const BridgeAdminOptions options_;
  Logger* const logger_;
  const std::function<void(std::function<void()>)> post_;
  // Declared before the work guard and the timers, which are built on it and must be destroyed
  // first.
  asio::io_context io_;
  std::thread thread_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer tick_;
  asio::steady_timer retry_;
  std::string host_, port_, path_;
  State state_ = State::kDown;
  // Null while there is no stream. Handlers also use the pointer as the identity of the link they
  // belong to.
  std::shared_ptr<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> out_;
  bool writing_ = false;
  int64_t session_ = 0;
  int64_t handle_ = 0;
  // Not reset on reconnection, so numbers are not reused between links and an answer cannot reach
  // another request's callback.
  uint64_t next_transaction_ = 1;
  std::map<std::string, Pending> pending_;
  std::deque<std::pair<Json::Value, Reply>> waiting_;
  std::map<std::string, RoomState> rooms_;
  uint64_t creations_ = 0;
  SteadyClock::time_point last_keepalive_;
  SteadyClock::duration backoff_ = kReconnectFirst;
  bool retry_armed_ = false;
  // The connection attempt in progress, and when it started.
  uint64_t attempt_ = 0;
  SteadyClock::time_point connect_started_;
  bool stopping_ = false;
  // Set once the thread has ended (then only Stop's own cleanup runs).
  bool closed_ = false;
};

// The link is held by a shared pointer because its handlers take references to it. No thread runs
// until Start.
JanusBridgeAdmin::JanusBridgeAdmin(
    BridgeAdminOptions options, Logger* logger,
    std::function<void(std::function<void()>)> post)
    : link_(std::make_shared<Link>(std::move(options), logger,
                                   std::move(post))) {}

JanusBridgeAdmin::~JanusBridgeAdmin() { Stop(); }

void JanusBridgeAdmin::Start() { link_->Start(); }

void JanusBridgeAdmin::Stop() { link_->Stop(); }

void JanusBridgeAdmin::CreateRoom(const std::string& room,
                                  const std::string& pin,
                                  std::function<void(bool)> done) {
  // Calls made from one thread are carried out in the order they were made, so a PIN change or
  // kick issued after a creation reaches the link after it.
  link_->Post([link = link_.get(), room, pin, done] {
    link->CreateRoom(room, pin, done);
  });
}

void JanusBridgeAdmin::Kick(const std::string& room, const std::string& uid) {
  link_->Post([link = link_.get(), room, uid] { link->Kick(room, uid); });
}

void JanusBridgeAdmin::SetMutes(const std::string& room,
                                const BridgeMutes& mutes) {
  link_->Post(
      [link = link_.get(), room, mutes] { link->SetMutes(room, mutes); });
}

void JanusBridgeAdmin::SetPin(const std::string& room, const std::string& pin) {
  link_->Post([link = link_.get(), room, pin] { link->SetPin(room, pin); });
}

void JanusBridgeAdmin::DestroyRoom(const std::string& room) {
  link_->Post([link = link_.get(), room] { link->DestroyRoom(room); });
}

}  // namespace roomd
}  // namespace parley
