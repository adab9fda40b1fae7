// Fuzzes the Conductor's JSON path readers. The first line of the input is
// the path, its member names separated by '/' (an empty line is the root);
// the rest is the text. The three readers must agree with each other: a
// string reached gives that string, an integer reached gives its value,
// and whatever the text, nothing but a value or the empty answer comes back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "conductor/json_path.h"
#include "platform/log.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> SplitPath(const std::string& line) {
  std::vector<std::string> path;
  if (line.empty()) return path;
  size_t start = 0;
  while (true) {
    const size_t slash = line.find('/', start);
    path.push_back(line.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Unparseable texts are logged; the fuzzer need not see them.
  parley::SetLogThreshold(parley::Severity::kNone);
  parley::fuzz::FuzzInput input(data, size);
  const std::vector<std::string> path = SplitPath(input.Until('\n'));
  const std::string text = input.Rest();

  const Json::Value value = parley::GetJsonValueByPath(text, path);
  const std::string as_text = parley::GetJsonStringByPath(text, path);
  const int64_t as_int = parley::GetJsonInt64ByPath(text, path);

  if (value.isNull()) {
    Check(as_text.empty());
    Check(as_int == 0);
  }
  if (value.isString()) Check(as_text == value.asString());
  if (value.isObject() || value.isArray()) Check(as_text.empty());
  if (value.type() == Json::intValue) {
    Check(as_int == value.asInt64());
    Check(as_text == std::to_string(value.asInt64()));
  }
  if (value.type() == Json::uintValue && value.isInt64()) {
    Check(as_int == value.asInt64());
  }
  if (value.isBool()) Check(as_text == (value.asBool() ? "true" : "false"));
  return 0;
}
