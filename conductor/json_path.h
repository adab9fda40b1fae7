// The library's JSON and text helpers: members and paths of parsed
// messages, a value as text, and the copy of a text into a host buffer.
// Also the path readers over a JSON text. No state; any thread.
#ifndef PARLEY_CONDUCTOR_JSON_PATH_H_
#define PARLEY_CONDUCTOR_JSON_PATH_H_

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace parley {

// Member `name` of `object`, or null when `object` is not an object or has
// no such member.
const Json::Value& Member(const Json::Value& object, const char* name);

// The value `path` leads to from `root` (member names, outermost first; an
// empty path is the root), or null when a member on the way is missing or
// not inside an object.
const Json::Value& ValueAt(const Json::Value& root,
                           std::initializer_list<const char*> path);

// A JSON value as text: a string unchanged, a boolean as true/false, an
// integer in decimal with every digit, another number in "%g" form; null,
// arrays and objects give "".
std::string ValueText(const Json::Value& value);

// Reads member `name` of `data` as text into `out`, numbers as jsoncpp's
// asString writes them (the room service's texts). Null data or a missing
// or null member reads as the empty text. False when
// `data` is not an object, or the member is an array or object.
bool ReadText(const Json::Value& data, const char* name, std::string* out);

// Copies `text` into a zero-filled buffer of `size` bytes, cut so that it
// stays NUL-terminated.
void CopyText(char* buffer, size_t size, const std::string& text);
template <size_t N>
void CopyText(char (&buffer)[N], const std::string& text) {
  CopyText(buffer, N, text);
}

// JSON path readers. `text` is parsed as one JSON document (comments
// accepted); `path` names members, outermost first; an empty path is the
// root. Text that does not parse logs "Received unknown message. " + text
// at warning level; an unparseable text or a missing member gives "", 0 or
// a JSON null. Any thread.
std::string GetJsonStringByPath(std::string text,
                                std::vector<std::string> path);
int64_t GetJsonInt64ByPath(std::string text, std::vector<std::string> path);
Json::Value GetJsonValueByPath(std::string text, std::vector<std::string> path);

}  // namespace parley

#endif  // PARLEY_CONDUCTOR_JSON_PATH_H_
