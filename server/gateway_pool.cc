/*
 * Places a room on a gateway by hashing the pair and taking the highest weight, keeps an up flag
 * for each gateway, and checks their health over WebSockets on a separate thread. Placement
 * depends only on the room id and the list passed in; GatewayPool picks that list from its flags.
 * The probe never touches the pool: a timer tick connects, sends or gives up, the asynchronous
 * handlers report through Fail or Note, and Note hands a change to the post function.
 */
#include "server/gateway_pool.h"

#include <json/json.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <set>
#include <thread>
#include <utility>

#include "server/bridge_admin.h"

namespace parley {
namespace roomd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// The running hash is a parameter so that calls can be chained over several strings; empty text
// returns it unchanged. Reading the bytes as unsigned char matters: a signed 0xE9 would be
// sign-extended and flip the upper bits, on some platforms only.
uint64_t Fnv1a(uint64_t hash, const std::string& text) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// SplitMix64's finaliser: FNV-1a alone leaves the high bits of similar
// inputs (ids that differ in their last digit) close together.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

uint64_t RendezvousWeight(const std::string& gateway,
                          const std::string& room_id) {
  uint64_t hash = Fnv1a(0xcbf29ce484222325ULL, gateway);
  hash = Fnv1a(hash, std::string(1, '\0'));  // "ab"+"c" is not "a"+"bc"
  return Mix(Fnv1a(hash, room_id));
}

// Dropping a candidate moves only the rooms it had won: with weights A 9, B 7, C 4 a room is on A,
// stays there without C, and goes to B without A.
std::string PlaceByRendezvous(const std::string& room_id,
                              const std::vector<std::string>& candidates) {
  std::string best;
  uint64_t best_weight = 0;
  bool any = false;
  for (const std::string& gateway : candidates) {
    const uint64_t weight = RendezvousWeight(gateway, room_id);
    // `any` lets the first candidate win even with weight 0.
    if (!any || weight > best_weight) {
      best = gateway;
      best_weight = weight;
      any = true;
    }
  }
  return best;
}

bool ParseGatewayList(const std::string& value, std::vector<std::string>* urls,
                      std::string* error) {
  urls->clear();
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= value.size()) {
    const size_t comma = value.find(',', start);
    const std::string url = value.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string host, port, path;
    // ParseBridgeUrl reads ws:// only; a wss:// URL has the same shape.
    const bool tls = url.compare(0, 6, "wss://") == 0;
    if (!ParseBridgeUrl(tls ? "ws://" + url.substr(6) : url, &host, &port,
                        &path)) {
      *error = "\"" + url + "\" is not ws://HOST:PORT[/PATH] or wss://...";
      return false;
    }
    // Compared as plain text. A repeated URL would leave its second flag stuck at up, since SetUp
    // and IsUp stop at the first match.
    if (!seen.insert(url).second) {
      *error = "\"" + url + "\" is given twice";
      return false;
    }
    urls->push_back(url);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (urls->empty()) {
    *error = "no gateway given";
    return false;
  }
  return true;
}

// up_ takes its size from the member, because the parameter is already moved from; urls_ must
// therefore stay declared before up_.
GatewayPool::GatewayPool(std::vector<std::string> urls)
    : urls_(std::move(urls)), up_(urls_.size(), true) {}

bool GatewayPool::IsUp(const std::string& url) const {
  for (size_t i = 0; i < urls_.size(); ++i) {
    if (urls_[i] == url) return up_[i];
  }
  return false;
}

bool GatewayPool::SetUp(const std::string& url, bool up) {
  for (size_t i = 0; i < urls_.size(); ++i) {
    if (urls_[i] != url) continue;
    if (up_[i] == up) return false;
    up_[i] = up;
    return true;
  }
  return false;
}

std::vector<std::string> GatewayPool::UpGateways() const {
  std::vector<std::string> up;
  for (size_t i = 0; i < urls_.size(); ++i) {
    if (up_[i]) up.push_back(urls_[i]);
  }
  return up;
}

std::string GatewayPool::Place(const std::string& room_id) const {
  const std::vector<std::string> up = UpGateways();
  return PlaceByRendezvous(room_id, up.empty() ? urls_ : up);
}

// ---------------------------------------------------------------------------
// The probe. Every member is touched on the probe thread only (the one
// running io_), except io_ and thread_ themselves.

class GatewayProbe::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(GatewayProbeOptions options, Logger* logger,
       std::function<void(std::function<void()>)> post,
       GatewayProbe::Report report)
      : options_(std::move(options)),
        logger_(logger),
        post_(std::move(post)),
        report_(std::move(report)),
        work_(asio::make_work_guard(io_)),
        tick_(io_) {}

  // Call once, on an object held by a shared_ptr. gateways_ is filled before the thread exists,
  // which is why no lock is needed.
  void Start() {
    for (const std::string& url : options_.urls) {
      auto gateway = std::make_shared<Gateway>();
      gateway->url = url;
      std::string path;
      if (url.compare(0, 6, "wss://") == 0) {
        logger_->Warning().Event("gateway_unchecked")
            << "gateway " << url
            << " is not watched (the health check speaks ws:// only); it "
               "counts as up";
        gateway->unchecked = true;
      } else {
        ParseBridgeUrl(url, &gateway->host, &gateway->port, &path);
        gateway->path = path;
      }
      gateways_.push_back(gateway);
    }
    thread_ = std::thread([self = shared_from_this()] { self->io_.run(); });
    asio::post(io_, [self = shared_from_this()] { self->Tick(); });
  }

  // Does nothing before Start or after an earlier Stop, so the destructor can repeat it. It must
  // not run on the probe thread, which cannot join itself.
  void Stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [self = shared_from_this()] {
      self->stopping_ = true;
      self->tick_.cancel();
      for (auto& gateway : self->gateways_) self->Close(*gateway);
      self->work_.reset();
      self->io_.stop();
    });
    thread_.join();
    // What is left in io_ (handlers of the closed sockets) runs here and
    // returns at once, so that none keeps this object alive.
    io_.restart();
    // run() on a stopped context returns at once, hence the restart. The handlers hold this object
    // and it owns io_, a cycle that running them breaks.
    io_.run();
  }

 private:
  struct Gateway {
    std::string url, host, port, path;
    bool unchecked = false;
    // Also the identity of an attempt: each I/O handler keeps its own copy and returns if this
    // field no longer matches. That copy keeps the stream alive, so a new one cannot reuse its
    // address.
    std::shared_ptr<websocket::stream<tcp::socket>> ws;
    beast::flat_buffer buffer;
    std::string out;  // the request being written
    bool open = false;
    bool connecting = false;
    // An "info" is unanswered since then (connecting: the attempt began).
    bool waiting = false;
    SteadyClock::time_point since;
    // -1 not yet known, 0 down, 1 up: the state last reported.
    int reported = -1;
    uint64_t next_transaction = 1;
  };

  // Takes at most one step per gateway: give up, connect or send. A gateway that failed is tried
  // again at the next tick. A timeout is noticed only at a tick, so with the defaults of 1000 and
  // 3000 ms an unanswered request fails after 3 to about 4 seconds.
  void Tick() {
    if (stopping_) return;
    const auto now = SteadyClock::now();
    for (auto& gateway : gateways_) {
      if (gateway->unchecked) continue;
      if ((gateway->connecting || gateway->waiting) &&
          now - gateway->since >= options_.timeout) {
        Fail(gateway, gateway->connecting ? "no connection in time"
                                          : "no answer to \"info\" in time");
      } else if (!gateway->open && !gateway->connecting) {
        Connect(gateway);
      } else if (gateway->open && !gateway->waiting) {
        SendInfo(gateway);
      }
    }
    tick_.expires_after(options_.period);
    tick_.async_wait([self = shared_from_this()](beast::error_code error) {
      if (!error) self->Tick();
    });
  }

  // Resolve, connect and handshake run as one chain under `connecting`, with `since` set once, so
  // the timeout covers all three together.
  void Connect(const std::shared_ptr<Gateway>& gateway) {
    gateway->connecting = true;
    gateway->since = SteadyClock::now();
    gateway->ws = std::make_shared<websocket::stream<tcp::socket>>(io_);
    auto ws = gateway->ws;
    auto resolver = std::make_shared<tcp::resolver>(io_);
    resolver->async_resolve(
        gateway->host, gateway->port,
        [self = shared_from_this(), gateway, ws, resolver](
            beast::error_code error, const tcp::resolver::results_type& ends) {
          // Without this check, the abort error of a stream already closed would go to Fail and
          // take down the attempt that replaced it.
          if (ws != gateway->ws || self->stopping_) return;
          if (error) return self->Fail(gateway, "resolve: " + error.message());
          asio::async_connect(
              ws->next_layer(), ends,
              [self, gateway, ws](beast::error_code error,
                                  const tcp::endpoint&) {
                if (ws != gateway->ws || self->stopping_) return;
                if (error) {
                  return self->Fail(gateway, "connect: " + error.message());
                }
                // Janus expects this subprotocol in the upgrade request, and the decorator acts
                // only on a handshake started after it is set.
                ws->set_option(websocket::stream_base::decorator(
                    [](websocket::request_type& request) {
                      request.set(beast::http::field::sec_websocket_protocol,
                                  "janus-protocol");
                    }));
                ws->async_handshake(
                    gateway->host + ":" + gateway->port, gateway->path,
                    [self, gateway, ws](beast::error_code error) {
                      if (ws != gateway->ws || self->stopping_) return;
                      if (error) {
                        return self->Fail(gateway,
                                          "handshake: " + error.message());
                      }
                      gateway->connecting = false;
                      gateway->open = true;
                      self->Read(gateway);
                      self->SendInfo(gateway);
                    });
              });
        });
  }

  void SendInfo(const std::shared_ptr<Gateway>& gateway) {
    Json::Value request(Json::objectValue);
    request["janus"] = "info";
    request["transaction"] =
        "probe-" + std::to_string(gateway->next_transaction++);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    gateway->out = Json::writeString(builder, request);
    gateway->waiting = true;
    gateway->since = SteadyClock::now();
    auto ws = gateway->ws;
    ws->text(true);
    // asio::buffer does not copy, so `out` must stay unchanged until the write ends; the handler
    // holds the gateway, and Tick sends nothing more while `waiting` is set.
    ws->async_write(asio::buffer(gateway->out),
                    [self = shared_from_this(), gateway, ws](
                        beast::error_code error, size_t) {
                      if (ws != gateway->ws || self->stopping_) return;
                      if (error)
                        self->Fail(gateway, "write: " + error.message());
                    });
  }

  // One read is pending at a time and each message starts the next. Anything other than
  // server_info leaves `waiting` set, so other traffic cannot hide a missing answer.
  void Read(const std::shared_ptr<Gateway>& gateway) {
    auto ws = gateway->ws;
    ws->async_read(gateway->buffer, [self = shared_from_this(), gateway, ws](
                                        beast::error_code error, size_t) {
      if (ws != gateway->ws || self->stopping_) return;
      if (error) return self->Fail(gateway, "read: " + error.message());
      const std::string text = beast::buffers_to_string(gateway->buffer.data());
      // async_read appends, so the next message would otherwise be parsed together with this one.
      gateway->buffer.consume(gateway->buffer.size());
      Json::Value message;
      std::string errors;
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      // isObject comes before the lookup because JsonCpp throws when a valid non-object such as
      // [1] is indexed by name.
      if (text.size() <= 65536 &&
          reader->parse(text.data(), text.data() + text.size(), &message,
                        &errors) &&
          message.isObject() && message["janus"] == "server_info") {
        gateway->waiting = false;
        self->Note(gateway, true, "answers");
      }
      self->Read(gateway);
    });
  }

  // Closing the socket ends pending operations with an error, and the reset makes their handlers
  // stale. `reported` is kept, so Note can still tell a change from a repeat.
  void Close(Gateway& gateway) {
    if (gateway.ws) {
      beast::error_code ignored;
      gateway.ws->next_layer().close(ignored);
    }
    gateway.ws.reset();
    gateway.buffer.consume(gateway.buffer.size());
    gateway.open = false;
    gateway.connecting = false;
    gateway.waiting = false;
  }

  void Fail(const std::shared_ptr<Gateway>& gateway, const std::string& why) {
    Close(*gateway);
    Note(gateway, false, why);
  }

  // A run through the states: first answer -1 to 1, logged but not posted; timeout 1 to 0, posted;
  // failed reconnect, ignored; next answer 0 to 1, posted. A first check that fails goes from -1
  // to 0 and is posted.
  void Note(const std::shared_ptr<Gateway>& gateway, bool up,
            const std::string& why) {
    if (gateway->reported == (up ? 1 : 0)) return;
    // A first check that finds the gateway up changes nothing: the pool
    // counts it up from the start.
    const bool first = gateway->reported == -1;
    gateway->reported = up ? 1 : 0;
    if (up) {
      logger_->Info().Event("gateway_up")
          << "gateway " << gateway->url << " is up (" << why << ")";
    } else {
      logger_->Warning().Event("gateway_down")
          << "gateway " << gateway->url << " is down: " << why;
    }
    if (first && up) return;
    post_([report = report_, url = gateway->url, up] { report(url, up); });
  }

  const GatewayProbeOptions options_;
  Logger* const logger_;
  const std::function<void(std::function<void()>)> post_;
  const GatewayProbe::Report report_;
  // Declared before work_, tick_ and gateways_, which refer to it, so it is built before them and
  // destroyed after them.
  asio::io_context io_;
  std::thread thread_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer tick_;
  std::vector<std::shared_ptr<Gateway>> gateways_;
  bool stopping_ = false;
};

GatewayProbe::GatewayProbe(GatewayProbeOptions options, Logger* logger,
                           std::function<void(std::function<void()>)> post,
                           Report report)
    : impl_(std::make_shared<Impl>(std::move(options), logger, std::move(post),
                                   std::move(report))) {}

// Needed even without an explicit Stop: the thread's lambda holds the Impl, so dropping impl_
// alone would leave it running.
GatewayProbe::~GatewayProbe() { Stop(); }

void GatewayProbe::Start() { impl_->Start(); }

void GatewayProbe::Stop() { impl_->Stop(); }

}  // namespace roomd
}  // namespace parley
