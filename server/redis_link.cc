/*
 * Talks to Redis in two ways: a blocking one-shot run of a few commands, and a long-lived
 * asynchronous link on the Asio event loop. The link hands hiredis a set of hooks that turn its
 * wishes to read or write into Asio waits, and each completed wait drives hiredis, which then
 * calls back with connect, disconnect and reply events. A failed or lost connection leads to a
 * timed reconnect until the link is stopped. Commands are accepted only while connected; nothing
 * is queued for later.
 */
#include "server/redis_link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <utility>

namespace parley {
namespace roomd {

namespace asio = boost::asio;

// Splits at the last colon, so "redis:6379" gives host "redis" and port 6379, and a host may
// itself contain colons. The outputs are written only on success.
bool ParseRedisAddress(const std::string& text, std::string* host,
                       uint16_t* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) {
    return false;
  }
  const std::string digits = text.substr(colon + 1);
  // The five-digit cap keeps std::stol from overflowing; a value such as 99999 passes here and
  // fails the range check below.
  if (digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const long number = std::stol(digits);
  if (number < 1 || number > 65535) return false;
  *host = text.substr(0, colon);
  *port = static_cast<uint16_t>(number);
  return true;
}

// Pipelines the commands: all are queued first, then the replies are read in the same order. It
// stops at the first failure, but later commands may have run by then, since they were sent
// together. `integers` is appended to, not cleared, and may be partly filled on failure.
bool RedisRunBlocking(const std::string& host, uint16_t port,
                      const std::vector<std::vector<std::string>>& commands,
                      std::chrono::milliseconds timeout,
                      std::vector<long long>* integers, std::string* error) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. The limit applies to the connect and then to each socket
  // operation, not to the run as a whole.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  redisContext* context = redisConnectWithTimeout(host.c_str(), port, tv);
  const std::string where = host + ":" + std::to_string(port);
  if (context == nullptr || context->err != 0) {
    *error = "cannot reach Redis at " + where + ": " +
             (context != nullptr ? context->errstr : "out of memory");
    if (context != nullptr) redisFree(context);
    return false;
  }
  redisSetTimeout(context, tv);
  for (const std::vector<std::string>& command : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& arg : command) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    // hiredis formats the command into its own output buffer here, so the borrowed pointers need
    // not outlive this iteration. Explicit lengths let arguments contain null bytes.
    redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(),
                           lengths.data());
  }
  bool ok = true;
  for (size_t i = 0; i < commands.size() && ok; ++i) {
    void* answer = nullptr;
    if (redisGetReply(context, &answer) != REDIS_OK || answer == nullptr) {
      *error = "Redis at " + where + " did not answer: " + context->errstr;
      ok = false;
      break;
    }
    auto* reply = static_cast<redisReply*>(answer);
    if (reply->type == REDIS_REPLY_ERROR) {
      *error = "Redis at " + where + " refused " + commands[i][0] + ": " +
               std::string(reply->str, reply->len);
      ok = false;
    } else if (integers != nullptr) {
      // A reply that is not an integer is stored as 0, so that positions in `integers` still match
      // positions in `commands`.
      integers->push_back(reply->type == REDIS_REPLY_INTEGER ? reply->integer
                                                             : 0);
    }
    freeReplyObject(reply);
  }
  redisFree(context);
  return ok;
}

// The Asio side of one hiredis context: waits for readiness of its
// descriptor when hiredis asks, and hands it back to hiredis. Held by the
// waits in flight, so a wait that completes after the context is gone
// finds `context` null and does nothing.
struct RedisLink::Watcher : std::enable_shared_from_this<Watcher> {
  Watcher(asio::io_context& io, redisAsyncContext* ac)
      : descriptor(io, ac->c.fd), context(ac) {}

  asio::posix::stream_descriptor descriptor;
  redisAsyncContext* context;  // null once hiredis cleaned up
  // What hiredis currently wants, as opposed to what is in flight below: withdrawing a wish does
  // not cancel its wait, the handler just finds the flag false and returns.
  bool want_read = false, want_write = false;
  bool reading = false, writing = false;  // a wait is in flight

  void ArmRead() {
    reading = true;
    descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read,
        [self = shared_from_this()](const boost::system::error_code& e) {
          // Cleared before hiredis runs, because the read may call AddRead, which arms a new wait
          // only if none is in flight.
          self->reading = false;
          if (e || self->context == nullptr || !self->want_read) return;
          redisAsyncHandleRead(self->context);
          // The read may have freed the context or already armed the next wait, so all three
          // conditions are tested again. `self` keeps this object alive even if Cleanup ran
          // meanwhile.
          if (self->context != nullptr && self->want_read && !self->reading) {
            self->ArmRead();
          }
        });
  }
  void ArmWrite() {
    writing = true;
    descriptor.async_wait(
        asio::posix::stream_descriptor::wait_write,
        [self = shared_from_this()](const boost::system::error_code& e) {
          self->writing = false;
          if (e || self->context == nullptr || !self->want_write) return;
          redisAsyncHandleWrite(self->context);
          if (self->context != nullptr && self->want_write && !self->writing) {
            self->ArmWrite();
          }
        });
  }

  // The hooks hiredis calls; `data` is a heap-held shared_ptr<Watcher>.
  static Watcher* Of(void* data) {
    return static_cast<std::shared_ptr<Watcher>*>(data)->get();
  }
  static void AddRead(void* data) {
    Watcher* w = Of(data);
    w->want_read = true;
    if (!w->reading) w->ArmRead();
  }
  static void DelRead(void* data) { Of(data)->want_read = false; }
  static void AddWrite(void* data) {
    Watcher* w = Of(data);
    w->want_write = true;
    if (!w->writing) w->ArmWrite();
  }
  static void DelWrite(void* data) { Of(data)->want_write = false; }
  // Called by hiredis when it tears the context down. Deleting the holder drops only its own
  // reference; cancelled waits still own theirs until their handlers have run.
  static void Cleanup(void* data) {
    auto* holder = static_cast<std::shared_ptr<Watcher>*>(data);
    Watcher* w = holder->get();
    w->context = nullptr;
    w->want_read = w->want_write = false;
    boost::system::error_code ignored;
    w->descriptor.cancel(ignored);
    // hiredis closes the descriptor itself.
    w->descriptor.release();
    delete holder;
  }
};

RedisLink::RedisLink(asio::io_context* io, std::string host, uint16_t port,
                     std::string name, Logger* logger)
    : io_(io),
      host_(std::move(host)),
      port_(port),
      name_(std::move(name)),
      logger_(logger),
      reconnect_timer_(*io) {}

RedisLink::~RedisLink() { Stop(); }

void RedisLink::Start(std::function<void()> on_connected) {
  on_connected_ = std::move(on_connected);
  stopping_ = false;
  Connect();
}

// The members are reset before the context is freed, because freeing it runs the handlers of
// outstanding commands with a null reply, and a Command issued from one of them must be turned
// down.
void RedisLink::Stop() {
  stopping_ = true;
  reconnect_timer_.cancel();
  connected_ = false;
  if (context_ != nullptr) {
    redisAsyncContext* context = context_;
    context_ = nullptr;
    context->data = nullptr;  // no callbacks into this link any more
    redisAsyncFree(context);
  }
}

void RedisLink::Connect() {
  if (stopping_) return;
  redisAsyncContext* context = redisAsyncConnect(host_.c_str(), port_);
  if (context == nullptr || context->err != 0) {
    // Logged once per outage: the flag stays set through the retries until a connect succeeds.
    if (!reported_down_) {
      logger_->Warning().Event("redis_down")
          << "redis " << name_ << " link to " << host_ << ":" << port_ << ": "
          << (context != nullptr ? context->errstr : "out of memory");
      reported_down_ = true;
    }
    if (context != nullptr) redisAsyncFree(context);
    ScheduleReconnect();
    return;
  }
  context->data = this;
  // The context owns this heap-held reference through ev.data, and Cleanup deletes it.
  auto* holder =
      new std::shared_ptr<Watcher>(std::make_shared<Watcher>(*io_, context));
  context->ev.data = holder;
  // The hooks must be in place before the connect callback is set below, since that call asks for
  // the write wait through addWrite.
  context->ev.addRead = &Watcher::AddRead;
  context->ev.delRead = &Watcher::DelRead;
  context->ev.addWrite = &Watcher::AddWrite;
  context->ev.delWrite = &Watcher::DelWrite;
  context->ev.cleanup = &Watcher::Cleanup;
  context_ = context;
  // Setting the callback waits for the first write readiness: the end of
  // the non-blocking connect.
  redisAsyncSetDisconnectCallback(context, &RedisLink::DisconnectCallback);
  redisAsyncSetConnectCallback(context, &RedisLink::ConnectCallback);
}

void RedisLink::ScheduleReconnect() {
  if (stopping_) return;
  reconnect_timer_.expires_after(backoff_);
  // Doubles up to a cap: after a successful connect the waits run 100, 200, 400, 800, 1600 and
  // then 2000 ms.
  backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2,
                                                 std::chrono::seconds(2));
  reconnect_timer_.async_wait([this](const boost::system::error_code& e) {
    if (!e) Connect();
  });
}

void RedisLink::ConnectCallback(const redisAsyncContext* context, int status) {
  auto* link = static_cast<RedisLink*>(context->data);
  if (link != nullptr) link->OnConnect(status);
}

void RedisLink::DisconnectCallback(const redisAsyncContext* context,
                                   int status) {
  auto* link = static_cast<RedisLink*>(context->data);
  if (link != nullptr) link->OnDisconnect(status);
}

void RedisLink::OnConnect(int status) {
  if (status != REDIS_OK) {
    // hiredis frees the context after this callback.
    if (!reported_down_) {
      logger_->Warning().Event("redis_down")
          << "redis " << name_ << " link to " << host_ << ":" << port_ << ": "
          << (context_ != nullptr ? context_->errstr : "failed");
      reported_down_ = true;
    }
    context_ = nullptr;
    ScheduleReconnect();
    return;
  }
  connected_ = true;
  backoff_ = std::chrono::milliseconds(100);
  logger_->Info().Event("redis_connected")
      << "redis " << name_ << " link to " << host_ << ":" << port_
      << (reported_down_ ? " is back" : " connected");
  reported_down_ = false;
  // Runs after every successful connect, reconnects included, so the caller can restore whatever
  // state belonged to the old connection. Commands are already accepted at this point.
  if (on_connected_) on_connected_();
}

void RedisLink::OnDisconnect(int status) {
  (void)status;
  // hiredis frees the context after this callback.
  context_ = nullptr;
  connected_ = false;
  if (stopping_) return;
  logger_->Warning().Event("redis_down")
      << "redis " << name_ << " link to " << host_ << ":" << port_
      << " lost; reconnecting";
  reported_down_ = true;
  ScheduleReconnect();
}

// False means nothing was sent and `done` will not run. After true, `done` gets the reply, or null
// if the connection ends first.
bool RedisLink::Command(const std::vector<std::string>& args,
                        ReplyHandler done) {
  if (!connected_ || context_ == nullptr) return false;
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  // Ownership passes to hiredis as the private data and comes back in ReplyCallback; if the
  // command is turned down, no callback follows and it is freed here.
  auto* handler = new ReplyHandler(std::move(done));
  if (redisAsyncCommandArgv(context_, &RedisLink::ReplyCallback, handler,
                            static_cast<int>(args.size()), argv.data(),
                            lengths.data()) != REDIS_OK) {
    delete handler;
    return false;
  }
  return true;
}

// Does not go through the link, so handlers still run while Stop frees the context. The reply
// belongs to hiredis, so a handler must copy what it wants to keep.
void RedisLink::ReplyCallback(redisAsyncContext*, void* reply, void* privdata) {
  std::unique_ptr<ReplyHandler> handler(static_cast<ReplyHandler*>(privdata));
  if (*handler) (*handler)(static_cast<redisReply*>(reply));
}

}  // namespace roomd
}  // namespace parley
