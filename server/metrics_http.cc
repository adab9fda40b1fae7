#include "server/metrics_http.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "server/tcp_listen.h"

namespace parley {
namespace roomd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A scraper needs one connection, an operator a few more; anything past
// this is closed at once so the listener cannot be used to eat descriptors.
constexpr int kMaxSessions = 16;
// A request that has not arrived whole by then is dropped.
constexpr std::chrono::seconds kRequestTimeout{10};
// Requests are a line and a few headers; no body is read.
constexpr size_t kMaxRequestBytes = 8192;

// Descriptors open in this process, or -1 when /proc cannot tell. Linux
// 6.2 and later give the count as the size of /proc/self/fd, from the
// descriptor table's bitmap; listing the folder instead makes the kernel
// build an entry for every descriptor, 15 ms a scrape with 10,000 clients
// against under 1 ms for the rest of the text. Older kernels give size 0
// and are listed.
double OpenDescriptors() {
  struct stat folder {};
  if (stat("/proc/self/fd", &folder) == 0 && folder.st_size > 0) {
    return static_cast<double>(folder.st_size);
  }
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory being read
}

double DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return -1;
  }
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

EventLoopProbe::EventLoopProbe(asio::io_context* loop, Histogram* lag,
                               SteadyClock::duration period)
    : timer_(*loop),
      lag_(lag),
      period_(period),
      last_turn_(SteadyClock::now().time_since_epoch().count()) {}

void EventLoopProbe::Start() {
  due_ = SteadyClock::now() + period_;
  Arm();
}

void EventLoopProbe::Arm() {
  timer_.expires_at(due_);
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    const SteadyClock::time_point now = SteadyClock::now();
    lag_->Observe(std::chrono::duration<double>(now - due_).count());
    last_turn_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    // From now, not from the missed time: a stall counts once, not once
    // per period it lasted.
    due_ = now + period_;
    Arm();
  });
}

class MetricsHttpServer::Session
    : public std::enable_shared_from_this<MetricsHttpServer::Session> {
 public:
  Session(MetricsHttpServer* server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {
    ++server_->sessions_;
  }
  ~Session() { --server_->sessions_; }

  void Read() {
    parser_.emplace();
    parser_->header_limit(kMaxRequestBytes);
    parser_->body_limit(0);
    stream_.expires_after(kRequestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, size_t) {
          self->OnRead(error);
        });
  }

 private:
  void OnRead(beast::error_code error) {
    if (error) return Close();
    const http::request<http::empty_body>& request = parser_->get();
    response_ = {};
    response_.version(request.version());
    response_.keep_alive(request.keep_alive());
    response_.set(http::field::server, "parley-roomd");
    const beast::string_view target = request.target();
    const beast::string_view path = target.substr(0, target.find('?'));
    std::string body;
    if (request.method() != http::verb::get &&
        request.method() != http::verb::head) {
      response_.result(http::status::method_not_allowed);
      response_.set(http::field::allow, "GET, HEAD");
      body = "only GET and HEAD\n";
    } else if (path == "/metrics") {
      response_.result(http::status::ok);
      response_.set(http::field::content_type,
                    "text/plain; version=0.0.4; charset=utf-8");
      body = server_->render_();
    } else if (path == "/healthz") {
      response_.result(server_->Healthy(&body)
                           ? http::status::ok
                           : http::status::service_unavailable);
    } else {
      response_.result(http::status::not_found);
      body = "/metrics or /healthz\n";
    }
    if (response_[http::field::content_type].empty()) {
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    response_.set(http::field::cache_control, "no-store");
    response_.content_length(body.size());
    if (request.method() != http::verb::head)
      response_.body() = std::move(body);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code e, size_t) {
                        if (e || !self->response_.keep_alive()) {
                          return self->Close();
                        }
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  MetricsHttpServer* const server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kMaxRequestBytes};
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> response_;
};

MetricsHttpServer::MetricsHttpServer(
    MetricsOptions options, std::function<std::string()> render,
    std::function<SteadyClock::time_point()> last_turn)
    : options_(std::move(options)),
      render_(std::move(render)),
      last_turn_(std::move(last_turn)) {}

MetricsHttpServer::~MetricsHttpServer() { Stop(); }

bool MetricsHttpServer::Listen(std::string* error) {
  return ListenOn(io_, &acceptor_, options_.host, options_.port, "metrics ",
                  &port_, error);
}

void MetricsHttpServer::AddHealthCheck(std::string name, HealthCheck check) {
  checks_.emplace_back(std::move(name), std::move(check));
}

void MetricsHttpServer::Start() {
  Accept();
  thread_ = std::thread([this] { io_.run(); });
}

void MetricsHttpServer::Stop() {
  if (!thread_.joinable()) return;
  io_.stop();
  thread_.join();
}

void MetricsHttpServer::Accept() {
  acceptor_.async_accept(
      [this](const boost::system::error_code& error, tcp::socket socket) {
        if (error == asio::error::operation_aborted) return;
        if (!error) {
          if (sessions_ >= kMaxSessions) {
            boost::system::error_code ignored;
            socket.close(ignored);
          } else {
            std::make_shared<Session>(this, std::move(socket))->Read();
          }
        }
        // An error (out of descriptors) is retried with the next connection.
        Accept();
      });
}

bool MetricsHttpServer::Healthy(std::string* body) const {
  const SteadyClock::duration since = SteadyClock::now() - last_turn_();
  if (since > options_.max_stall) {
    char text[96];
    std::snprintf(text, sizeof(text), "event loop has not turned for %.3f s\n",
                  std::chrono::duration<double>(since).count());
    *body = text;
    return false;
  }
  for (const auto& [name, check] : checks_) {
    std::string reason;
    if (!check(&reason)) {
      *body = name + " is down: " + reason + "\n";
      return false;
    }
  }
  *body = "ok\n";
  return true;
}

Observability::Observability(asio::io_context* loop, RoomdMetrics* metrics,
                             const MetricsOptions& options)
    : options_(options),
      // Several runs within the stall bound, so a healthy loop is never
      // reported stalled; at most ten a second, which costs nothing.
      probe_(loop, &metrics->event_loop_lag,
             std::min<SteadyClock::duration>(std::chrono::milliseconds(100),
                                             options.max_stall / 4)),
      stall_signal_(*loop) {
  if (!options_.enabled) return;
  metrics->registry.AddGaugeFunction("parley_roomd_open_fds",
                                     "File descriptors open in the process.",
                                     OpenDescriptors);
  metrics->registry.AddGaugeFunction(
      "parley_roomd_max_fds", "Limit on open file descriptors (soft limit).",
      DescriptorLimit);
  MetricsRegistry* registry = &metrics->registry;
  http_ = std::make_unique<MetricsHttpServer>(
      options_, [registry] { return registry->Render(); },
      [probe = &probe_] { return probe->last_turn(); });
}

bool Observability::Start(std::string* error) {
  if (options_.test_stall > SteadyClock::duration::zero()) {
    stall_signal_.add(SIGUSR1);
    ArmStall();
  }
  if (!http_) return true;
  if (!http_->Listen(error)) return false;
  probe_.Start();
  http_->Start();
  return true;
}

void Observability::ArmStall() {
  stall_signal_.async_wait([this](const boost::system::error_code& error, int) {
    if (error) return;
    // Blocks the event loop on purpose: what a stuck handler would do.
    std::this_thread::sleep_for(options_.test_stall);
    ArmStall();
  });
}

}  // namespace roomd
}  // namespace parley
