// Room-service frame format: building, scrambling and checking frames, the
// stream decoder that cuts reads into frames, the JSON text helpers and the
// random room ids. No state is shared; any thread may call these. Built
// as the static library parley_room_frame, used by the client library and
// by parley-roomd.
#ifndef PARLEY_ROOM_ROOM_FRAME_H_
#define PARLEY_ROOM_ROOM_FRAME_H_

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace parley {

// A frame is a 4-byte big-endian prefix P, then the frame text: the 16-byte
// clear header "KKKRRR" + 4-digit command + 6-digit body length L, then the
// scrambled body. P counts header and body: P = 16 + L.
constexpr size_t kRoomFrameHeaderSize = 16;
constexpr size_t kRoomFramePrefixSize = 4;
// Largest frame text (P) that is sent; longer requests are refused.
constexpr size_t kMaxOutgoingFrameText = 1020;
// Largest frame text accepted from the peer; a prefix outside
// [kRoomFrameHeaderSize, kMaxIncomingFrameText] cannot be resynchronised.
constexpr size_t kMaxIncomingFrameText = 65536;
constexpr char kRoomFrameSignature[] = "KKKRRR";
constexpr char kDriverName[] = "ZANTOR";

// The clear frame text (header + unscrambled body) of one message: the
// envelope {"content": content, "driver_name": "ZANTOR", "version": version}
// written compact, without the writer's final line feed.
std::string BuildRoomFrame(const std::string& version, int cmd,
                           const Json::Value& content);

// The 16-byte clear header for a command code and a body length: the
// signature, the code left-padded with "0" to 4 digits and the length to 6.
// Longer numbers keep all their digits and the header grows.
std::string BuildRoomFrameHeader(int cmd, size_t body_length);

// XORs frame-text positions 16..p-1 of `buffer` with the protocol key
// k(i) = (i * (131 * i + 71) + p + 29) mod 256. Its own inverse.
void ScrambleRoomFrame(uint8_t* buffer, size_t p);

// The bytes to put on the wire for a clear frame text: prefix + header +
// scrambled body.
std::string EncodeRoomFrame(const std::string& clear_frame_text);

// Checks a decoded (unscrambled) frame text and shortens it where needed:
// a text longer than header and announced body is cut back to them.
// Returns the body length to use, or -1 (bad signature, a text shorter
// than the header, a negative length). Writes nothing: the text is the
// peer's, so no byte of it may reach a log or the host's streams; a
// receiver that wants to say what happened uses the form below.
int ParseRoomFrameHeader(std::string* text);

// ParseRoomFrameHeader that also tells why: `*reason` gets a short reason
// (no frame text) when the frame is to be dropped (result <= 0) and is left
// empty otherwise; `*resized` tells whether stray bytes were cut off.
int ParseRoomFrameHeaderQuietly(std::string* text, std::string* reason,
                                bool* resized);

// Cuts a byte stream into frames. Feed it every read; it keeps a frame that
// is split across reads and completes it with the next read. For every
// complete frame it unscrambles, checks the header and hands the parsed
// envelope's "content" (null if absent; any JSON type, so callers check it)
// to `on_content`; frames that fail the checks are dropped. Returns false
// when a prefix is out of bounds: the stream cannot be resynchronised and
// the caller must close the connection (the decoder then holds no data).
// A prefix is checked before any byte of its frame is buffered, so a huge
// announced length never allocates.
// One decoder belongs to one stream and is used by one thread at a time.
class RoomFrameDecoder {
 public:
  using ContentHandler = std::function<void(const Json::Value& content)>;
  // Told why a frame was dropped: a short reason, never frame bytes. The
  // decoder itself writes nothing anywhere.
  using DropHandler = std::function<void(const std::string& reason)>;
  // Told of a frame whose text went on past its announced body: the size
  // kept (header and body) and the number of stray bytes cut off. The
  // frame is delivered all the same.
  using CutHandler = std::function<void(size_t kept, size_t cut)>;
  explicit RoomFrameDecoder(size_t max_frame_text = kMaxIncomingFrameText);

  bool Feed(const uint8_t* data, size_t size, const ContentHandler& on_content);
  bool Feed(const uint8_t* data, size_t size, const ContentHandler& on_content,
            const DropHandler& on_drop);
  // Set before the first Feed.
  void set_cut_handler(CutHandler on_cut);
  void Reset();
  size_t buffered() const { return pending_.size(); }

 private:
  // Decodes one whole frame text of `p` bytes (scrambled body).
  void DecodeFrame(const uint8_t* frame_text, size_t p,
                   const ContentHandler& on_content,
                   const DropHandler& on_drop);

  size_t max_frame_text_;
  std::vector<uint8_t> pending_;
  CutHandler on_cut_;
};

// Compact JSON text of a value, with the writer's final line feed.
std::string JsonToText(const Json::Value& value);
// Lenient parse; errors are ignored and whatever was built (null if
// nothing) is returned.
Json::Value TextToJson(const std::string& text);

// Deepest nesting of arrays and objects accepted in any JSON that comes from
// outside (room frames, gateway messages). jsoncpp throws past its own limit
// of 1,000; this one is far below it and far above any real message.
constexpr int kMaxJsonDepth = 64;

// Parses outside input as one JSON document into `*value`. Returns false,
// with `*value` null, when the text is not JSON or nests deeper than
// kMaxJsonDepth; never throws. `allow_comments` keeps jsoncpp's default of
// reading comments, which the lenient readers rely on. May be called on any
// thread.
bool ParseOutsideJson(const char* begin, const char* end, Json::Value* value,
                      bool allow_comments = true);

// 6 decimal digits, leading zeros kept, from a generator per thread seeded
// once (see RandomText), so calls in quick succession never repeat each
// other. Any thread.
std::string RandomRoomId();

}  // namespace parley

#endif  // PARLEY_ROOM_ROOM_FRAME_H_
