// JSON path readers of the Conductor: read one member of a gateway reply by
// a path of member names. No state; any thread.
#ifndef PARLEY_CONDUCTOR_JSON_PATH_H_
#define PARLEY_CONDUCTOR_JSON_PATH_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace parley {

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
