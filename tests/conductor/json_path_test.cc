// The JSON helpers and path readers: how each kind of value reached by a
// path converts, what a missing member or unparseable text gives, and that
// only unparseable text is logged; the readers over a parsed message.
#include "conductor/json_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace parley {
namespace {

// The log sink is a plain function with no object to write to, so its state sits at namespace
// scope and outlives each test.
std::mutex g_log_mutex;
std::vector<std::string> g_warnings;  // guarded by g_log_mutex

// Severity 1 is the level at which the unparseable-text test expects its message; lines of other
// severities are dropped, so they cannot upset the emptiness checks.
void CaptureLog(int severity, const char*, int, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (severity == 1) g_warnings.push_back(message);
}

class JsonPathTest : public ::testing::Test {
 protected:
  // The sink goes in before the lock is taken, and the lock is held only for the clearing.
  // CaptureLog takes the same non-recursive mutex, so a line logged on this thread under the lock
  // would deadlock.
  void SetUp() override {
    SetLogThreshold(Severity::kInfo);
    SetLogSink(CaptureLog);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_warnings.clear();
  }
  // Sink and threshold belong to the whole process. The threshold is set to a fixed level, not to
  // whatever it was before SetUp.
  void TearDown() override {
    SetLogSink(nullptr);
    SetLogThreshold(Severity::kWarning);
  }
  // Returns a copy, so the caller compares it without holding the lock.
  std::vector<std::string> Warnings() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_warnings;
  }
};

using Path = std::vector<std::string>;

// The path lists member names from the root down; an empty path means the root itself.
struct StringCase {
  const char* text;
  Path path;
  const char* expected;
};

// Missing members, null and containers all read as the empty string, so a caller cannot tell them
// apart by the result.
TEST_F(JsonPathTest, StringReaderConvertsEachKind) {
  const StringCase cases[] = {
      {R"({"janus":"ack"})", {"janus"}, "ack"},
      {R"({"janus":"ack"})", {"janus", "below"}, ""},  // a string is no object
      {R"({"janus":"ack"})", {"missing"}, ""},
      {R"({"a":{"b":{"c":"deep"}}})", {"a", "b", "c"}, "deep"},
      {R"({"a":true})", {"a"}, "true"},
      {R"({"a":false})", {"a"}, "false"},
      {R"({"a":-2147483648})", {"a"}, "-2147483648"},
      {R"({"a":4294967295})", {"a"}, "4294967295"},
      // Wider integers keep every digit (Janus ids).
      {R"({"a":8238149472352})", {"a"}, "8238149472352"},
      {R"({"a":-8238149472352})", {"a"}, "-8238149472352"},
      {R"({"a":1.5})", {"a"}, "1.5"},
      {R"({"a":1e300})", {"a"}, "1e+300"},
      {R"({"a":null})", {"a"}, ""},
      {R"({"a":[1,2]})", {"a"}, ""},
      {R"({"a":{"b":1}})", {"a"}, ""},
      {R"(["x"])", {"0"}, ""},  // arrays are not walked
      {R"("root")", {}, "root"},
      {R"({"a":1})", {}, ""},
      {"{/* comment */ \"a\": \"b\" // tail\n}", {"a"}, "b"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, GetJsonStringByPath(c.text, c.path));
  }
  // Checked once after the loop: SetUp emptied the list, so a warning from any row above would
  // still be in it.
  EXPECT_TRUE(Warnings().empty());
}

struct Int64Case {
  const char* text;
  Path path;
  int64_t expected;
};

// 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through double would give
// ...992. A fraction is cut, 4.9 to 4, and an absent member reads as 0, just like a real zero.
TEST_F(JsonPathTest, Int64ReaderTakesNumbersOnly) {
  const Int64Case cases[] = {
      {R"({"data":{"id":42}})", {"data", "id"}, 42},
      {R"({"data":{"id":-12}})", {"data", "id"}, -12},
      {R"({"data":{"id":9007199254740993}})", {"data", "id"}, 9007199254740993},
      {R"({"data":{"id":9223372036854775807}})", {"data", "id"}, INT64_MAX},
      {R"({"data":{"id":4.9}})", {"data", "id"}, 4},
      {R"({"data":{}})", {"data", "id"}, 0},
      {R"({"data":5})", {"data", "id"}, 0},
      {"17", {}, 17},
  };
  for (const Int64Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, GetJsonInt64ByPath(c.text, c.path));
  }
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(JsonPathTest, Int64ReaderGivesZeroForValuesThatAreNotIntegers) {
  // A digit string is text, not a number: its compact form starts with a
  // quotation mark. Out-of-range numbers are refused rather than clamped.
  const Int64Case cases[] = {
      {R"({"id":"42"})", {"id"}, 0},
      {R"({"id":true})", {"id"}, 0},
      {R"({"id":null})", {"id"}, 0},
      {R"({"id":[1]})", {"id"}, 0},
      {R"({"id":18446744073709551615})", {"id"}, 0},
  };
  for (const Int64Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, GetJsonInt64ByPath(c.text, c.path));
  }
}

TEST_F(JsonPathTest, ValueReaderCopiesOrGivesNull) {
  // JsonCpp's equality compares the type as well as the value, so the expected member has to be an
  // integer, as the parsed 1 is.
  Json::Value expected;
  expected["b"] = 1;
  EXPECT_EQ(expected, GetJsonValueByPath(R"({"a":{"b":1}})", {"a"}));
  EXPECT_TRUE(GetJsonValueByPath(R"({"a":{"b":1}})", {"a", "c"}).isNull());
  EXPECT_TRUE(GetJsonValueByPath(R"({"a":{"b":1}})", {"a", "b", "c"}).isNull());
  EXPECT_EQ(Json::Value("x"), GetJsonValueByPath(R"("x")", {}));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(JsonPathTest, UnparseableTextLogsItOnceAndGivesTheFailureValue) {
  const std::string bad = "this is { not json";
  EXPECT_EQ("", GetJsonStringByPath(bad, {"janus"}));
  EXPECT_EQ(0, GetJsonInt64ByPath(bad, {"data", "id"}));
  EXPECT_TRUE(GetJsonValueByPath(bad, {}).isNull());
  // One warning from each of the three readers. The failure values equal those for a missing
  // member, so only the log tells the two apart. It gives the length of the text, here 18 bytes,
  // and not the text.
  const std::vector<std::string> expected(
      3, "Received unknown message. (18 bytes, not JSON)");
  EXPECT_EQ(expected, Warnings());
}

// The readers over a parsed message: a path stops at the first member that
// is missing or whose parent is no object, and never adds a member.
TEST(JsonHelpersTest, ValueAtFollowsObjectsOnly) {
  Json::Value root;
  root["plugindata"]["data"]["audiobridge"] = "joined";
  root["list"] = Json::Value(Json::arrayValue);
  root["list"].append(1);
  root["text"] = "x";
  // JsonCpp's operator[] on a non-const object inserts a null member for an unknown name.
  // Comparing with this copy at the end exposes a lookup that did so.
  const Json::Value before = root;
  // Case must stay an aggregate: that is what keeps the arrays behind the path lists alive as long
  // as the table. With a constructor they would end with the initialization and leave the paths
  // dangling.
  struct Case {
    std::initializer_list<const char*> path;
    Json::Value expected;
  };
  const Case cases[] = {
      {{}, root},
      {{"plugindata", "data", "audiobridge"}, Json::Value("joined")},
      {{"plugindata", "missing", "audiobridge"}, Json::Value()},
      {{"list", "0"}, Json::Value()},
      {{"text", "x"}, Json::Value()},
      {{"missing"}, Json::Value()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueAt(root, c.path), c.expected);
  }
  EXPECT_EQ(root, before);
  EXPECT_TRUE(Member(Json::Value("not an object"), "a").isNull());
}

TEST(JsonHelpersTest, ReadTextRefusesContainersAndReadsAbsenceAsEmpty) {
  Json::Value data;
  data["uid"] = "alice";
  data["count"] = 7;
  data["list"] = Json::Value(Json::arrayValue);
  data["object"] = Json::Value(Json::objectValue);
  // A member that is present but null, as opposed to "missing", which was never added; both read
  // as empty text with success.
  data["null"] = Json::Value();
  struct Case {
    Json::Value data;
    const char* name;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {data, "uid", true, "alice"},     {data, "count", true, "7"},
      {data, "missing", true, ""},      {data, "null", true, ""},
      {Json::Value(), "uid", true, ""}, {data, "list", false, ""},
      {data, "object", false, ""},      {Json::Value(3), "uid", false, ""},
  };
  for (const Case& c : cases) {
    // The old content makes every row prove that the output is overwritten, also when ReadText
    // returns false.
    std::string out = "stale";
    EXPECT_EQ(ReadText(c.data, c.name, &out), c.ok) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
  }
}

TEST(JsonHelpersTest, CopyTextCutsToKeepTheFinalNulAndClearsTheRest) {
  char buffer[6];
  // The filler makes any byte that CopyText leaves untouched show up in the comparison.
  std::memset(buffer, 'x', sizeof(buffer));
  CopyText(buffer, "ab");
  // Both strings get an explicit length, since construction from a bare pointer would stop at the
  // first NUL and hide the tail.
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string("ab\0\0\0\0", 6));
  CopyText(buffer, "abcdefgh");
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string("abcde\0", 6));
}

}  // namespace
}  // namespace parley
