#include "conductor/json_path.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

const Json::Value& Member(const Json::Value& object, const char* name) {
  if (!object.isObject()) return Json::Value::nullSingleton();
  const Json::Value* member = object.find(name, name + std::strlen(name));
  return member != nullptr ? *member : Json::Value::nullSingleton();
}

const Json::Value& ValueAt(const Json::Value& root,
                           std::initializer_list<const char*> path) {
  const Json::Value* current = &root;
  for (const char* name : path) current = &Member(*current, name);
  return *current;
}

std::string ValueText(const Json::Value& value) {
  char buffer[32];
  switch (value.type()) {
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    case Json::intValue:
      std::snprintf(buffer, sizeof(buffer), "%" PRId64,
                    static_cast<int64_t>(value.asInt64()));
      return buffer;
    case Json::uintValue:
      std::snprintf(buffer, sizeof(buffer), "%" PRIu64,
                    static_cast<uint64_t>(value.asUInt64()));
      return buffer;
    case Json::realValue:
      std::snprintf(buffer, sizeof(buffer), "%g", value.asDouble());
      return buffer;
    default:
      return std::string();
  }
}

bool ReadText(const Json::Value& data, const char* name, std::string* out) {
  out->clear();
  if (data.isNull()) return true;
  if (!data.isObject()) return false;
  const Json::Value& member = Member(data, name);
  if (member.isNull()) return true;
  if (member.isArray() || member.isObject()) return false;
  *out = member.asString();
  return true;
}

void CopyText(char* buffer, size_t size, const std::string& text) {
  std::memset(buffer, 0, size);
  std::memcpy(buffer, text.data(), std::min(text.size(), size - 1));
}

std::string GetJsonStringByPath(std::string text,
                                std::vector<std::string> path) {
  Json::Value root;
  const Json::Value* value = FindByPath(text, path, &root);
  if (value == nullptr) return std::string();
  return ValueText(*value);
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
