// The gateway request texts, byte for byte, and the transaction ids that
// tie replies to requests.
#include "janus/janus_text.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <set>
#include <string>
#include <thread>

namespace parley {
namespace {

// Compares gateway request texts with complete literals, and checks the ids that pair a reply with
// its request. The table holds texts already built by the calls under test, so the loop over it
// just compares and names the failing row. The id tests draw many ids in one thread, then one in
// each of two new threads, looking for repeats.
struct RequestCase {
  const char* name;
  std::string text;
  const char* expected;
};

TEST(JanusTextTest, RequestsAreStyledSortedAndEndWithoutALineBreak) {
  Json::Value body(Json::objectValue);
  body["request"] = "join";
  body["room"] = "391440";
  Json::Value jsep(Json::objectValue);
  jsep["type"] = "offer";
  jsep["sdp"] = "v=0";
  // Session and handle ids beyond 32 bits, as Janus hands them out.
  const int64_t session = 4503599627370497;
  // The session id above is 2^52 + 1. Cut to 32 bits it would print as 1, so every row fails if
  // the id is narrowed on its way into the text.
  const int64_t handle = 7;
  // A null jsep leaves the key out instead of writing null, as the first two rows show. Keys come
  // out in alphabetical order, not in the order they were set: sdp precedes type although type was
  // set first.
  const RequestCase cases[] = {
      {"message without jsep",
       MessageText("tx1", session, handle, body, nullptr),
       "{\n"
       "   \"body\" : {\n"
       "      \"request\" : \"join\",\n"
       "      \"room\" : \"391440\"\n"
       "   },\n"
       "   \"handle_id\" : 7,\n"
       "   \"janus\" : \"message\",\n"
       "   \"session_id\" : 4503599627370497,\n"
       "   \"transaction\" : \"tx1\"\n"
       "}"},
      {"message with jsep", MessageText("tx2", session, handle, body, &jsep),
       "{\n"
       "   \"body\" : {\n"
       "      \"request\" : \"join\",\n"
       "      \"room\" : \"391440\"\n"
       "   },\n"
       "   \"handle_id\" : 7,\n"
       "   \"janus\" : \"message\",\n"
       "   \"jsep\" : {\n"
       "      \"sdp\" : \"v=0\",\n"
       "      \"type\" : \"offer\"\n"
       "   },\n"
       "   \"session_id\" : 4503599627370497,\n"
       "   \"transaction\" : \"tx2\"\n"
       "}"},
      {"trickle",
       TrickleText("tx3", session, handle, "0", 1,
                   "candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host"),
       "{\n"
       "   \"candidate\" : {\n"
       "      \"candidate\" : \"candidate:1 1 UDP 2015363327 127.0.0.2 40000 "
       "typ host\",\n"
       "      \"sdpMLineIndex\" : 1,\n"
       "      \"sdpMid\" : \"0\"\n"
       "   },\n"
       "   \"handle_id\" : 7,\n"
       "   \"janus\" : \"trickle\",\n"
       "   \"session_id\" : 4503599627370497,\n"
       "   \"transaction\" : \"tx3\"\n"
       "}"},
      {"trickle completed", TrickleCompletedText("tx4", session, handle),
       "{\n"
       "   \"candidate\" : {\n"
       "      \"completed\" : true\n"
       "   },\n"
       "   \"handle_id\" : 7,\n"
       "   \"janus\" : \"trickle\",\n"
       "   \"session_id\" : 4503599627370497,\n"
       "   \"transaction\" : \"tx4\"\n"
       "}"},
  };
  for (const RequestCase& c : cases) {
    EXPECT_EQ(c.text, c.expected) << c.name;
  }
}

TEST(JanusTextTest, TransactionIdsUseTheAlphabetAndDoNotRepeat) {
  constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::set<std::string> seen;
  // Letters are added only after an id has passed the alphabet check, so a count of 62 (63 array
  // bytes less the terminating zero) means no character is missing. Even draws would give each
  // about 387 of the 24,000.
  std::set<char> letters;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = RandomTransactionId();
    ASSERT_EQ(id.size(), 12u);
    ASSERT_EQ(id.find_first_not_of(kAlphabet), std::string::npos) << id;
    seen.insert(id);
    letters.insert(id.begin(), id.end());
  }
  // Back-to-back calls fall in the same clock tick; none may collide.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_NE(RandomTransactionId(), RandomTransactionId());
  // 24,000 draws reach every one of the 62 characters, the last ones too.
  EXPECT_EQ(letters.size(), sizeof(kAlphabet) - 1);
}

TEST(JanusTextTest, ThreadsDrawDifferentTransactionIds) {
  // Each id is the first its thread draws, so generators kept per thread and seeded alike would
  // show up here as equal ids. The strings are compared only after both joins, when the writes are
  // complete.
  std::string a, b;
  std::thread ta([&a] { a = RandomTransactionId(); });
  std::thread tb([&b] { b = RandomTransactionId(); });
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace parley
