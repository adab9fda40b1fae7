// The JSON path readers that the gateway-side code uses to read replies.
#include "conductor/json_path.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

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
  if (!ParseOutsideJson(text.data(), text.data() + text.size(), root)) {
    PARLEY_LOG(kWarning) << "Received unknown message. (" << text.size()
                         << " bytes, not JSON)";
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
  // The compact text without comments: the reader keeps a comment that
  // stands before a value ({"id": /* x */ 42}), and a writer that wrote it
  // would hide the number behind it.
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["commentStyle"] = "None";
  const std::string compact = Json::writeString(writer, *value);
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

}  // namespace parley
