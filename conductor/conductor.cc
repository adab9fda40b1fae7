// Conductor core: construction and registration, teardown, the observer
// operations that only log, and the JSON path readers.
#include "conductor/conductor.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/log.h"
#include "room/room_frame.h"

namespace parley {

namespace {

// Parses `text` as one JSON document and walks `path`. Returns the value
// reached, or null when the text does not parse (warning logged) or a
// member of the path is missing (no log).
const Json::Value* FindByPath(const std::string& text,
                              const std::vector<std::string>& path,
                              Json::Value* root) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), root, &errors)) {
    PARLEY_LOG(kWarning) << "Received unknown message. " << text;
    return nullptr;
  }
  const Json::Value* current = root;
  for (const std::string& name : path) {
    if (!current->isObject() || !current->isMember(name)) return nullptr;
    current = &(*current)[name];
  }
  return current;
}

std::string NumberToText(const Json::Value& value) {
  char buffer[32];
  if (value.isInt()) {
    std::snprintf(buffer, sizeof(buffer), "%d", value.asInt());
  } else if (value.isUInt()) {
    std::snprintf(buffer, sizeof(buffer), "%u", value.asUInt());
  } else if (value.isIntegral() && value.isInt64()) {
    // Integers wider than 32 bits keep every digit (ids), rather than the
    // rounded "%g" form.
    std::snprintf(buffer, sizeof(buffer), "%" PRId64,
                  static_cast<int64_t>(value.asInt64()));
  } else if (value.isIntegral() && value.isUInt64()) {
    std::snprintf(buffer, sizeof(buffer), "%" PRIu64,
                  static_cast<uint64_t>(value.asUInt64()));
  } else {
    std::snprintf(buffer, sizeof(buffer), "%g", value.asDouble());
  }
  return buffer;
}

}  // namespace

std::string GetJsonStringByPath(std::string text,
                                std::vector<std::string> path) {
  Json::Value root;
  const Json::Value* value = FindByPath(text, path, &root);
  if (value == nullptr) return std::string();
  switch (value->type()) {
    case Json::stringValue:
      return value->asString();
    case Json::booleanValue:
      return value->asBool() ? "true" : "false";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return NumberToText(*value);
    default:
      return std::string();
  }
}

int64_t GetJsonInt64ByPath(std::string text, std::vector<std::string> path) {
  Json::Value root;
  const Json::Value* value = FindByPath(text, path, &root);
  if (value == nullptr) return 0;
  std::string compact = JsonToText(*value);
  if (!compact.empty() && compact.back() == '\n') compact.pop_back();
  const char* begin = compact.c_str();
  char* end = nullptr;
  errno = 0;
  long long number = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) {
    // Ids come as JSON numbers; anything else is a peer fault that the
    // callers treat like a missing member.
    PARLEY_LOG(kWarning) << "Expected a 64-bit integer at a JSON path";
    return 0;
  }
  return static_cast<int64_t>(number);
}

Json::Value GetJsonValueByPath(std::string text,
                               std::vector<std::string> path) {
  Json::Value root;
  const Json::Value* value = FindByPath(text, path, &root);
  if (value == nullptr) return Json::Value();
  return *value;
}

Conductor::Conductor(GatewayLink* ws_client, MainWindow* main_wnd,
                     RoomHandle* room_handle, Settings settings)
    : ws_client_(ws_client),
      main_wnd_(main_wnd),
      room_handle_(room_handle),
      settings_(std::move(settings)) {
  if (ws_client_ != nullptr) ws_client_->SetObserver(this);
  if (main_wnd_ != nullptr) main_wnd_->SetCallback(this);
  if (room_handle_ != nullptr) room_handle_->SetObserver(this);
}

Conductor::~Conductor() {
  Detach();
  // Nothing else runs now (Detach waited), so no lock is taken. Members go
  // in this order: room data, the Janus registry with the callbacks it
  // holds, then media.
  last_data_ = Json::Value();
  room_id_.clear();
  room_key_.clear();
  user_id_.clear();
  admin_id_.clear();
  handles_.clear();
  transactions_.clear();
  server_.clear();
  peer_connection_factory_.reset();
  peer_connections_.clear();
}

void Conductor::Detach() {
  {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    if (detached_) return;
    detached_ = true;
  }
  // Close the gateway first: no new gateway message or keepalive tick is
  // started after this, and the link stops sending.
  if (ws_client_ != nullptr) {
    ws_client_->Close();
    ws_client_->SetObserver(nullptr);
  }
  if (main_wnd_ != nullptr) main_wnd_->SetCallback(nullptr);
  if (room_handle_ != nullptr && room_handle_->observer() == this) {
    room_handle_->SetObserver(nullptr);
  }
  {
    std::unique_lock<std::mutex> lock(calls_mutex_);
    calls_done_.wait(lock, [this] { return calls_in_progress_ == 0; });
  }
  StopMedia();
}

Conductor::CallScope::CallScope(const Conductor* conductor)
    : conductor_(conductor) {
  std::lock_guard<std::mutex> lock(conductor_->calls_mutex_);
  entered_ = !conductor_->detached_;
  if (entered_) ++conductor_->calls_in_progress_;
}

Conductor::CallScope::~CallScope() {
  if (!entered_) return;
  std::lock_guard<std::mutex> lock(conductor_->calls_mutex_);
  if (--conductor_->calls_in_progress_ == 0) {
    conductor_->calls_done_.notify_all();
  }
}

void Conductor::OnSignedIn() { PARLEY_LOG(kInfo) << "Conductor::OnSignedIn"; }

void Conductor::OnDisconnected() {
  PARLEY_LOG(kInfo) << "Conductor::OnDisconnected";
  ReleasePeerConnections();
}

void Conductor::OnPeerConnected() {
  PARLEY_LOG(kInfo) << "Conductor::OnPeerConnected";
}

void Conductor::DisconnectFromCurrentPeer() {
  PARLEY_LOG(kInfo) << "Conductor::DisconnectFromCurrentPeer";
  ReleasePeerConnections();
}

void Conductor::PostToServiceThread(int msg_id, void* data) {
  main_wnd_->PostToServiceThread(msg_id, data);
}

bool Conductor::HasPeerConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !peer_connections_.empty();
}

int64_t Conductor::session_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_id_;
}

int64_t Conductor::handle_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handle_id_;
}

}  // namespace parley
