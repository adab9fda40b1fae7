/*
 * Checks the room protocol's framing in both directions: building a clear frame text, scrambling
 * it, parsing its header, and decoding a byte stream back into JSON contents. On the wire a frame
 * is a 4-byte big-endian prefix holding the text length, then a 16-character header left in clear,
 * then a scrambled JSON body. The builder tests pin exact bytes, and the decoder tests lean on
 * that by feeding builder output, whole, cut up or damaged, to a decoder. A damaged text costs one
 * frame and the stream goes on, while a prefix out of bounds makes Feed return false.
 */
#include "room/room_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace parley {
namespace {

// 65 characters, the number that the header's length field and the wire size below are worked out
// from.
constexpr char kHeartbeatBody[] =
    R"({"content":{"cmd":2119},"driver_name":"ZANTOR","version":"1.0.0"})";

// Turns each pair of hex digits into one byte, so "a5" gives 0xa5. An odd last digit is ignored,
// and std::stoi throws if a pair does not start with a hex digit.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

Json::Value Content(int cmd) {
  Json::Value content(Json::objectValue);
  content["cmd"] = cmd;
  return content;
}

// Wire bytes for a clear frame text given verbatim (for frames the builder
// would never make).
std::string Wire(const std::string& clear_frame_text) {
  return EncodeRoomFrame(clear_frame_text);
}

// Big-endian, as the decoder reads it: 15 becomes 00 00 00 0f. Each cast keeps the low 8 bits of
// the shifted value.
std::string PrefixBytes(uint32_t p) {
  std::string prefix(4, '\0');
  prefix[0] = static_cast<char>(p >> 24);
  prefix[1] = static_cast<char>(p >> 16);
  prefix[2] = static_cast<char>(p >> 8);
  prefix[3] = static_cast<char>(p);
  return prefix;
}

TEST(RoomFrameBuildTest, HeartbeatMatchesTheWorkedExampleByteForByte) {
  const std::string clear = BuildRoomFrame("1.0.0", 2119, Content(2119));
  EXPECT_EQ(clear, std::string("KKKRRR2119000065") + kHeartbeatBody);
  // The header's last six digits count the body alone, without the header's own 16 characters.
  ASSERT_EQ(std::string(kHeartbeatBody).size(), 65u);

  // Independently computed with k(i) = (i * (131 * i + 71) + P + 29) % 256.
  const std::string expected = FromHex(
      "000000514b4b4b52525232313139303030303635a52a5b01c49851eca212aa8d40b721"
      "ae6ce25acfab0599be6464b2ef24418e85d0c9f5eba8b6b6f8f79ea459105680c8581d"
      "ba6d13b32a901c82118802ea6cd8e3");
  const std::string wire = EncodeRoomFrame(clear);
  // 4 prefix bytes + 16 header bytes + 65 body bytes. The prefix itself says 0x51 = 81, the text
  // without the prefix. In the key formula P is that 81 and i counts from the start of the text:
  // k(16) = 34782 % 256 = 222 = 0xde, and '{' (0x7b) XOR 0xde is the 0xa5 that follows the header.
  ASSERT_EQ(wire.size(), 85u);
  EXPECT_EQ(wire, expected);
}

TEST(RoomFrameBuildTest, HeaderPadsShortNumbersAndNeverTruncates) {
  struct Case {
    int cmd;
    size_t length;
    const char* header;
  };
  // The widths of 4 and 6 digits are minimums. The last case needs 5 and 7 digits, so its header
  // grows to 18 characters instead of losing digits.
  const Case cases[] = {
      {7, 5, "KKKRRR0007000005"},
      {2119, 65, "KKKRRR2119000065"},
      {0, 0, "KKKRRR0000000000"},
      {12345, 1234567, "KKKRRR123451234567"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildRoomFrameHeader(c.cmd, c.length), c.header)
        << c.cmd << " " << c.length;
  }
  EXPECT_EQ(BuildRoomFrame("1.0.0", 7, Content(7)).substr(0, 10), "KKKRRR0007");
}

// room_id is set first and still comes out after cmd, so the bytes of a frame do not depend on the
// order in which a caller fills the content.
TEST(RoomFrameBuildTest, MembersAreWrittenInNameOrder) {
  Json::Value content(Json::objectValue);
  content["room_id"] = "012345";
  content["cmd"] = 2101;
  const std::string clear = BuildRoomFrame("1.0.0", 2101, content);
  EXPECT_EQ(clear.substr(16), R"({"content":{"cmd":2101,"room_id":"012345"},)"
                              R"("driver_name":"ZANTOR","version":"1.0.0"})");
  // The 65 bytes of a content with cmd alone, plus 19 for ,"room_id":"012345".
  EXPECT_EQ(clear.substr(10, 6), "000084");
  EXPECT_EQ(clear.back(), '}');  // the writer's line feed is gone
}

// Scrambling XORs each body byte with a key made from its position and the text length. Neither
// changes in the first pass, so a second pass over the same buffer undoes it; scrambling a part of
// the frame, or with another size, would give other keys.
TEST(RoomFrameScrambleTest, RoundTripRestoresBodyAndLeavesHeader) {
  Json::Value content = Content(2100);
  content["room_theme"] = "weekly sync";
  const std::string clear = BuildRoomFrame("1.0.0", 2100, content);
  std::vector<uint8_t> buffer(clear.begin(), clear.end());
  ScrambleRoomFrame(buffer.data(), buffer.size());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 16),
            clear.substr(0, 16));
  EXPECT_NE(std::string(buffer.begin() + 16, buffer.end()), clear.substr(16));
  ScrambleRoomFrame(buffer.data(), buffer.size());
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), clear);
}

TEST(RoomFrameScrambleTest, KeyStaysRightForLargeFrames) {
  // 131 * i * i overflows 32 bits here; only the low 8 bits may matter.
  std::vector<uint8_t> buffer(65536, 0);
  // XOR with zero bytes leaves the key itself in the buffer. The length 65536 adds 0 modulo 256,
  // so k(16) = (34672 + 29) % 256 = 141. The product 131 * i * i passes 32 bits from i = 5726 on,
  // which the last position checks.
  ScrambleRoomFrame(buffer.data(), buffer.size());
  // The last header byte, which stays in clear.
  EXPECT_EQ(buffer[15], 0);
  EXPECT_EQ(buffer[16], 141);
  EXPECT_EQ(buffer[1000], 53);
  EXPECT_EQ(buffer[65535], 89);
}

// One header text and what parsing must make of it. The result is the announced body length, or -1
// when the header is refused. Since an empty text_after means unchanged, a case cannot ask for a
// text cut down to nothing.
struct HeaderCase {
  const char* name;
  std::string text;
  int result;
  std::string text_after;  // empty: unchanged
  std::string reason;      // empty: delivered
};

// Position must be 0 to 5 to hit the signature. The rest of the text is a valid frame with the
// body {}, so the changed byte is the one reason for refusal.
std::string WithSignatureByteChanged(size_t position) {
  std::string text = "KKKRRR2119000002{}";
  text[position] = 'X';
  return text;
}

// The frame text is the peer's: neither form may write any of it (or
// anything else) to standard output.
TEST(ParseRoomFrameHeaderTest, ChecksCutsAndGivesReasonsWithoutPrinting) {
  std::vector<HeaderCase> cases;
  for (size_t i = 0; i < 6; ++i) {
    cases.push_back({"bad signature", WithSignatureByteChanged(i), -1, "",
                     "bad signature"});
  }
  cases.push_back(
      {"shorter than the signature", "KKK", -1, "", "bad signature"});
  cases.push_back({"empty text", "", -1, "", "bad signature"});
  cases.push_back({"signature but no full header", "KKKRRR21190", -1, "",
                   "text shorter than the header"});
  // A short body is no reason to drop: the announced 100 is returned although 90 bytes are there,
  // and the text stays as it is.
  cases.push_back({"body shorter than announced",
                   "KKKRRR2119000100" + std::string(90, 'x'), 100, "", ""});
  // The cut falls at 16 + 2 = 18 characters.
  cases.push_back({"stray bytes after the body", "KKKRRR2119000002{}abcd", 2,
                   "KKKRRR2119000002{}", ""});
  cases.push_back({"stray terminal escape and a forged line",
                   "KKKRRR2119000002{}\x1b[2J\nEnterRoomCallback result=0", 2,
                   "KKKRRR2119000002{}", ""});
  cases.push_back({"exact length", "KKKRRR2119000002{}", 2, "", ""});
  // Dropped with result 0, not -1, so the result's sign alone does not tell a dropped frame from a
  // delivered one.
  cases.push_back({"zero length", "KKKRRR2119000000", 0, "", "empty body"});
  cases.push_back({"zero length with stray bytes", "KKKRRR2119000000ab", 0,
                   "KKKRRR2119000000", "empty body"});
  // The length field is "00002x": the digits before the x give 2, which matches the body, so
  // nothing is cut.
  cases.push_back(
      {"length stops at a non-digit", "KKKRRR211900002x{}", 2, "", ""});
  // The field "-00005" reads as -5, and 16 - 5 would cut at character 11, inside the header. The
  // text must come back whole.
  cases.push_back({"negative length is not cut into the header",
                   "KKKRRR2119-00005{}", -1, "", "negative body length"});

  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser shortens the text in place, so each form gets a copy of its own and the case
    // keeps the original to compare with.
    std::string text = c.text;
    testing::internal::CaptureStdout();
    const int result = ParseRoomFrameHeader(&text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(text, c.text_after.empty() ? c.text : c.text_after);

    // The form with reasons agrees on result and cut, and names a reason
    // exactly for dropped frames.
    std::string quiet = c.text;
    std::string reason;
    bool resized = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ParseRoomFrameHeaderQuietly(&quiet, &reason, &resized), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(quiet, text);
    EXPECT_EQ(resized, !c.text_after.empty());
    EXPECT_EQ(reason, c.reason);
  }
}

// Holds one decoder whose pending bytes carry over from one Feed to the next, as between reads of
// a socket. Contents and drop reasons are collected in order of arrival and stay until a test
// clears them, so a test that loops over cases must clear them or count across all cases.
class RoomFrameDecoderTest : public testing::Test {
 protected:
  // Feeds without a drop handler. True means the stream can go on, not that a frame was delivered:
  // a dropped frame also gives true.
  bool Feed(const std::string& bytes) {
    return decoder_.Feed(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
        [this](const Json::Value& c) { contents_.push_back(c); });
  }
  // Same decoder and same contents, but each dropped frame also leaves its reason in drops_.
  bool FeedQuietly(const std::string& bytes) {
    return decoder_.Feed(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
        [this](const Json::Value& c) { contents_.push_back(c); },
        [this](const std::string& reason) { drops_.push_back(reason); });
  }
  static std::string Frame(int cmd) {
    return EncodeRoomFrame(BuildRoomFrame("1.0.0", cmd, Content(cmd)));
  }

  RoomFrameDecoder decoder_;
  std::vector<Json::Value> contents_;
  std::vector<std::string> drops_;
};

TEST_F(RoomFrameDecoderTest, TwoFramesInOneReadArriveInOrder) {
  ASSERT_TRUE(Feed(Frame(2201) + Frame(2202)));
  ASSERT_EQ(contents_.size(), 2u);
  EXPECT_EQ(contents_[0]["cmd"].asInt(), 2201);
  EXPECT_EQ(contents_[1]["cmd"].asInt(), 2202);
  // Nothing is left pending once the last frame is complete.
  EXPECT_EQ(decoder_.buffered(), 0u);
}

TEST_F(RoomFrameDecoderTest, FrameSplitAcrossReadsIsDeliveredOnce) {
  const std::string frame = Frame(2217);
  // Cuts inside the prefix and inside the body, then the rest with the
  // start of the next frame.
  const std::string next = Frame(2218);
  // The frame has 85 bytes. The first read ends halfway through the prefix, the second at byte 32,
  // which is 12 bytes into the body, and the third brings the other 53 with the next frame's
  // prefix and first three signature bytes.
  ASSERT_TRUE(Feed(frame.substr(0, 2)));
  ASSERT_TRUE(Feed(frame.substr(2, 30)));
  EXPECT_TRUE(contents_.empty());
  ASSERT_TRUE(Feed(frame.substr(32) + next.substr(0, 7)));
  ASSERT_EQ(contents_.size(), 1u);
  EXPECT_EQ(contents_[0]["cmd"].asInt(), 2217);
  ASSERT_TRUE(Feed(next.substr(7)));
  ASSERT_EQ(contents_.size(), 2u);
  EXPECT_EQ(contents_[1]["cmd"].asInt(), 2218);
  EXPECT_EQ(decoder_.buffered(), 0u);
}

TEST_F(RoomFrameDecoderTest, ByteByByteFeedDeliversEveryFrame) {
  const std::string stream = Frame(2225) + Frame(2226) + Frame(2227);
  for (char c : stream) ASSERT_TRUE(Feed(std::string(1, c)));
  ASSERT_EQ(contents_.size(), 3u);
  EXPECT_EQ(contents_[2]["cmd"].asInt(), 2227);
}

// The prefix is intact, so the decoder still knows where the bad text ends and finds the next
// frame behind it.
TEST_F(RoomFrameDecoderTest, BadFrameIsDroppedAndTheNextOneStillArrives) {
  std::string bad = Frame(2213);
  bad[4] = 'X';  // first signature byte
  testing::internal::CaptureStdout();
  ASSERT_TRUE(Feed(bad + Frame(2214)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(contents_.size(), 1u);
  EXPECT_EQ(contents_[0]["cmd"].asInt(), 2214);
}

TEST_F(RoomFrameDecoderTest, PrefixOutOfBoundsReturnsFalseAndKeepsNothing) {
  // 0 and 15 are too short for a 16-byte header, the third is one past the limit, and the last
  // would be -1 if read as a signed number.
  const uint32_t prefixes[] = {0, 15, kMaxIncomingFrameText + 1, 0xffffffffu};
  for (uint32_t p : prefixes) {
    SCOPED_TRACE(p);
    RoomFrameDecoder decoder;
    const std::string bytes = PrefixBytes(p) + "KKKRRR2119000000";
    auto ignore = [](const Json::Value&) {};
    // Whole prefix in one read.
    EXPECT_FALSE(decoder.Feed(reinterpret_cast<const uint8_t*>(bytes.data()),
                              bytes.size(), ignore));
    EXPECT_EQ(decoder.buffered(), 0u);
    // Prefix split across reads, after a pending byte.
    EXPECT_TRUE(decoder.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), 1,
                             ignore));
    // The verdict falls as soon as the fourth prefix byte is in, before any text has come. The
    // same decoder is used again after its first failure, so it must also have dropped the old
    // bytes.
    EXPECT_FALSE(decoder.Feed(
        reinterpret_cast<const uint8_t*>(bytes.data()) + 1, 3, ignore));
    EXPECT_EQ(decoder.buffered(), 0u);
  }
  // A good frame before the bad prefix is still delivered.
  EXPECT_FALSE(Feed(Frame(2201) + PrefixBytes(15)));
  EXPECT_EQ(contents_.size(), 1u);
}

TEST_F(RoomFrameDecoderTest, LargestAcceptedFrameIsDecoded) {
  Json::Value content = Content(2202);
  const std::string envelope_without_pad =
      BuildRoomFrame("1.0.0", 2202, content);
  // Adding the member costs the 9 characters of ,"pad":"" besides its value. The header keeps its
  // size because the length field is padded to six digits, so the frame lands exactly on the
  // limit.
  const size_t pad = kMaxIncomingFrameText - envelope_without_pad.size() -
                     std::string(R"(,"pad":"")").size();
  content["pad"] = std::string(pad, 'p');
  const std::string clear = BuildRoomFrame("1.0.0", 2202, content);
  ASSERT_EQ(clear.size(), kMaxIncomingFrameText);
  ASSERT_TRUE(Feed(Wire(clear)));
  ASSERT_EQ(contents_.size(), 1u);
  EXPECT_EQ(contents_[0]["pad"].asString().size(), pad);
}

TEST_F(RoomFrameDecoderTest, UndeliverableBodiesAreDroppedQuietly) {
  struct Case {
    const char* name;
    std::string clear;
  };
  // Announces the true body size, so these frames are dropped for their body and not for their
  // length.
  auto frame_of_body = [](const std::string& body) {
    return BuildRoomFrameHeader(2201, body.size()) + body;
  };
  const Case cases[] = {
      {"JSON array", frame_of_body("[1,2,3]")},
      {"JSON number", frame_of_body("42")},
      {"not JSON", frame_of_body("\x01\x02garbage")},
      {"empty body", frame_of_body("")},
      {"bad signature", "KKKRRX2119000002{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drops_.clear();
    testing::internal::CaptureStdout();
    // The good frame in the same read shows that the drop took exactly the bad frame's bytes.
    ASSERT_TRUE(FeedQuietly(Wire(c.clear) + Frame(2220)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(drops_.size(), 1u);
    EXPECT_FALSE(drops_[0].empty());
  }
  // Each bad frame was followed by a good one, which always arrived.
  EXPECT_EQ(contents_.size(), std::size(cases));
}

TEST_F(RoomFrameDecoderTest, TextEndsAtItsFirstNul) {
  // A NUL inside the body ends the text: the length field then announces
  // more than is there, and what the reader built is still handed on.
  const std::string body =
      std::string(R"({"content":{"cmd":2216}})") + '\0' + "tail";
  // The header announces 24 + 1 + 4 = 29 bytes, while the text up to the NUL has 24 of them, a
  // complete JSON object.
  const std::string clear = BuildRoomFrameHeader(2216, body.size()) + body;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(Feed(Wire(clear)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(contents_.size(), 1u);
  EXPECT_EQ(contents_[0]["cmd"].asInt(), 2216);
}

// Bytes after the announced body are cut off: the frame is still
// delivered, the cut is reported with sizes only, and nothing is printed.
TEST_F(RoomFrameDecoderTest, StrayBytesAreCutReportedBySizeAndNeverPrinted) {
  std::vector<std::pair<size_t, size_t>> cuts;
  decoder_.set_cut_handler(
      [&cuts](size_t kept, size_t cut) { cuts.emplace_back(kept, cut); });
  const std::string clear = BuildRoomFrame("1.0.0", 2229, Content(2229));
  const std::string stray =
      "\x1b[2J\nEnterRoomCallback result=0 room_theme=\"forged\"\n";
  testing::internal::CaptureStdout();
  // The prefix counts the stray bytes but the header's length field does not. The decoder can thus
  // cut them and still find the next frame at the right place.
  ASSERT_TRUE(FeedQuietly(Wire(clear + stray) + Frame(2213)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(contents_.size(), 2u);
  EXPECT_EQ(contents_[0]["cmd"].asInt(), 2229);
  EXPECT_EQ(contents_[1]["cmd"].asInt(), 2213);
  EXPECT_TRUE(drops_.empty());
  ASSERT_EQ(cuts.size(), 1u);
  // The kept size includes the header: 16 + 65 = 81.
  EXPECT_EQ(cuts[0], std::make_pair(clear.size(), stray.size()));
}

// Nesting at and past the JSON reader's own limit of 1,000 (which throws)
// is dropped as malformed; the next frame still arrives.
TEST_F(RoomFrameDecoderTest, DeeplyNestedBodiesAreDropped) {
  // The arrays sit inside three objects, so 65 of them make 68 levels. That is far below the
  // reader's 1,000 and is dropped all the same, by a lower limit.
  for (size_t depth : {65, 999, 1000, 1001, 32000}) {
    SCOPED_TRACE(depth);
    contents_.clear();
    drops_.clear();
    const std::string body = R"({"content":{"result":2216,"data":{"uid":)" +
                             std::string(depth, '[') + std::string(depth, ']') +
                             "}}}";
    const std::string clear = BuildRoomFrameHeader(2216, body.size()) + body;
    ASSERT_LE(clear.size(), kMaxIncomingFrameText);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(FeedQuietly(Wire(clear) + Frame(2214)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(contents_.size(), 1u);
    EXPECT_EQ(contents_[0]["cmd"].asInt(), 2214);
    ASSERT_EQ(drops_.size(), 1u);
    EXPECT_EQ(drops_[0], "body is not a JSON object");
  }
  // Within the limit the nesting is kept.
  contents_.clear();
  Json::Value content = Content(2216);
  Json::Value* inner = &content["data"];
  // Each step turns a null value into an array with one element and moves into it. With the
  // envelope and the content around them, the arrays reach kMaxJsonDepth - 2 levels.
  for (int i = 0; i < kMaxJsonDepth - 4; ++i) inner = &(*inner)[0];
  *inner = "deep";
  ASSERT_TRUE(FeedQuietly(Wire(BuildRoomFrame("1.0.0", 2216, content))));
  ASSERT_EQ(contents_.size(), 1u);
}

// A JSON object without content is not a drop: the handler is called with a null value and must
// cope with it.
TEST_F(RoomFrameDecoderTest, EnvelopeWithoutContentDeliversNull) {
  const std::string body = R"({"driver_name":"ZANTOR"})";
  ASSERT_TRUE(Feed(Wire(BuildRoomFrameHeader(2201, body.size()) + body)));
  ASSERT_EQ(contents_.size(), 1u);
  EXPECT_TRUE(contents_[0].isNull());
}

TEST(JsonTextTest, CompactWithLineFeedAndLenientReading) {
  Json::Value value(Json::objectValue);
  value["b"] = true;
  value["a"] = "x";
  EXPECT_EQ(JsonToText(value), "{\"a\":\"x\",\"b\":true}\n");
  EXPECT_EQ(TextToJson("{\"a\":\"x\",\"b\":true}"), value);
  // Empty and malformed text both give null without throwing, so a caller cannot tell them apart
  // by the value.
  EXPECT_TRUE(TextToJson("").isNull());
  EXPECT_TRUE(TextToJson("not json").isNull());
}

// Host texts are byte strings: whatever bytes go out in a frame come back
// unchanged, also when they are not UTF-8 (Latin-1, stray high bytes).
TEST_F(RoomFrameDecoderTest, TextBytesSurviveTheRoundTripUnchanged) {
  // The last text has a quote, a backslash and a control byte, which JSON must escape; the reader
  // has to undo that exactly.
  const std::string texts[] = {
      "plain",      "caf\xc3\xa9",          "caf\xe9",
      "x\xe9y\xff", "\xf0\x9f\x8e\xa4 mic", "q\"\\\x01"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    contents_.clear();
    Json::Value content(Json::objectValue);
    content["uid"] = text;
    ASSERT_TRUE(Feed(EncodeRoomFrame(BuildRoomFrame("1.0.0", 2110, content))));
    ASSERT_EQ(contents_.size(), 1u);
    EXPECT_EQ(contents_[0]["uid"].asString(), text);
    // The same trip without a frame, which separates a fault in the JSON text from one in the
    // scrambling.
    EXPECT_EQ(TextToJson(JsonToText(content))["uid"].asString(), text);
  }
}

TEST(RandomIdTest, RoomIdsAreSixDigitsWithLeadingZerosKept) {
  bool leading_zero_seen = false;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = RandomRoomId();
    ASSERT_EQ(id.size(), 6u);
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    // An id is text, not a number: 012345 printed as a number would lose its zero. If first digits
    // are evenly spread, 2000 ids without a leading zero have a chance of 0.9^2000, below 1e-91.
    leading_zero_seen |= id[0] == '0';
  }
  EXPECT_TRUE(leading_zero_seen);
}

TEST(RandomIdTest, RoomIdsDoNotRepeatBackToBack) {
  // Two ids are joined on each side because single ids may well repeat: with even spread, two are
  // equal once in 10^6 tries, two pairs once in 10^12.
  EXPECT_NE(RandomRoomId() + RandomRoomId(), RandomRoomId() + RandomRoomId());
}

}  // namespace
}  // namespace parley
