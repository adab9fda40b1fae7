#include "room/room_frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

#include "platform/random_text.h"

namespace parley {
namespace {

// Scrambler coefficients, shared by both ends of the link.
constexpr uint32_t kKeyA = 131;
constexpr uint32_t kKeyB = 71;
constexpr uint32_t kKeyC = 29;

// The receive buffer of a connection that once held a large frame is given
// back instead of being kept for the life of the connection.
constexpr size_t kKeptPendingCapacity = 8192;

constexpr char kDigits[] = "0123456789";

std::string LeftPadded(long long value, size_t width) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

uint32_t ReadPrefix(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The header checks. `reason` (may be null) receives a short reason without
// any frame text; nothing is written anywhere else, since the text is the
// peer's and may hold anything (terminal escapes, forged lines, keys).
int ParseHeader(std::string* text, std::string* reason, bool* resized) {
  auto note = [reason](const char* why) {
    if (reason != nullptr) *reason = why;
  };
  if (text->size() < 6 || text->compare(0, 6, kRoomFrameSignature) != 0) {
    note("bad signature");
    return -1;
  }
  if (text->size() < kRoomFrameHeaderSize) {
    note("text shorter than the header");
    return -1;
  }
  const long length = std::atol(text->substr(10, 6).c_str());
  if (length < 0) {
    // Cutting to 16 + L characters would cut into the header.
    note("negative body length");
    return -1;
  }
  const size_t body = text->size() - kRoomFrameHeaderSize;
  const size_t announced = static_cast<size_t>(length);
  if (body < announced) {
    note("body shorter than announced");
  } else if (body > announced) {
    text->resize(kRoomFrameHeaderSize + announced);
    if (resized != nullptr) *resized = true;
  }
  if (length == 0) note("empty body");
  return static_cast<int>(length);
}

// Lenient parse with the reader's default settings; errors are ignored and
// a text that is not JSON, or nests too deep, reads as null.
Json::Value ParseJson(const char* begin, const char* end) {
  Json::Value value;
  ParseOutsideJson(begin, end, &value);
  return value;
}

// Compact JSON text in the compact writer's form (no whitespace, members in
// name order) without its final line feed. Bytes of 0x80 and above are
// written as they are rather than as \u escapes: the writer's escaping
// decodes the text as UTF-8 and mangles anything that is not, and host texts
// are byte strings that must come back unchanged.
std::string CompactText(const Json::Value& value) {
  thread_local std::unique_ptr<Json::StreamWriter> writer([] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return builder.newStreamWriter();
  }());
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

}  // namespace

std::string BuildRoomFrame(const std::string& version, int cmd,
                           const Json::Value& content) {
  // The envelope {"content", "driver_name", "version"} is written around
  // the content's own text, in the writer's member order, so the content
  // need not be copied into a new tree.
  std::string body = "{\"content\":";
  body += CompactText(content);
  body += ",\"driver_name\":\"";
  body += kDriverName;
  body += "\",\"version\":";
  body += CompactText(Json::Value(version));
  body += '}';
  return BuildRoomFrameHeader(cmd, body.size()) + body;
}

std::string BuildRoomFrameHeader(int cmd, size_t body_length) {
  std::string header = kRoomFrameSignature;
  header += LeftPadded(cmd, 4);
  header += LeftPadded(static_cast<long long>(body_length), 6);
  return header;
}

void ScrambleRoomFrame(uint8_t* buffer, size_t p) {
  // Unsigned wrap-around keeps the low 8 bits right, which are all the key
  // uses.
  const uint32_t p32 = static_cast<uint32_t>(p);
  for (uint32_t i = kRoomFrameHeaderSize; i < p32; ++i) {
    buffer[i] ^= static_cast<uint8_t>(i * (kKeyA * i + kKeyB) + p32 + kKeyC);
  }
}

std::string EncodeRoomFrame(const std::string& clear_frame_text) {
  const size_t p = clear_frame_text.size();
  std::string wire(kRoomFramePrefixSize + p, '\0');
  wire[0] = static_cast<char>((p >> 24) & 0xff);
  wire[1] = static_cast<char>((p >> 16) & 0xff);
  wire[2] = static_cast<char>((p >> 8) & 0xff);
  wire[3] = static_cast<char>(p & 0xff);
  std::memcpy(&wire[kRoomFramePrefixSize], clear_frame_text.data(), p);
  ScrambleRoomFrame(reinterpret_cast<uint8_t*>(&wire[kRoomFramePrefixSize]), p);
  return wire;
}

int ParseRoomFrameHeader(std::string* text) {
  return ParseHeader(text, nullptr, nullptr);
}

int ParseRoomFrameHeaderQuietly(std::string* text, std::string* reason,
                                bool* resized) {
  reason->clear();
  *resized = false;
  const int length = ParseHeader(text, reason, resized);
  // Only a dropped frame keeps a reason; an incomplete body is still
  // delivered, so its note is cleared.
  if (length > 0) reason->clear();
  return length;
}

RoomFrameDecoder::RoomFrameDecoder(size_t max_frame_text)
    : max_frame_text_(max_frame_text) {}

void RoomFrameDecoder::Reset() {
  pending_.clear();
  if (pending_.capacity() > kKeptPendingCapacity) pending_.shrink_to_fit();
}

bool RoomFrameDecoder::Feed(const uint8_t* data, size_t size,
                            const ContentHandler& on_content) {
  return Feed(data, size, on_content, DropHandler());
}

void RoomFrameDecoder::set_cut_handler(CutHandler on_cut) {
  on_cut_ = std::move(on_cut);
}

bool RoomFrameDecoder::Feed(const uint8_t* data, size_t size,
                            const ContentHandler& on_content,
                            const DropHandler& on_drop) {
  auto in_bounds = [this](size_t p) {
    return p >= kRoomFrameHeaderSize && p <= max_frame_text_;
  };

  // Complete a frame left over from earlier reads.
  while (size > 0 && !pending_.empty()) {
    if (pending_.size() < kRoomFramePrefixSize) {
      const size_t n = std::min(kRoomFramePrefixSize - pending_.size(), size);
      pending_.insert(pending_.end(), data, data + n);
      data += n;
      size -= n;
      if (pending_.size() < kRoomFramePrefixSize) return true;
      if (!in_bounds(ReadPrefix(pending_.data()))) {
        Reset();
        return false;
      }
    }
    const size_t whole = kRoomFramePrefixSize + ReadPrefix(pending_.data());
    const size_t n = std::min(whole - pending_.size(), size);
    pending_.insert(pending_.end(), data, data + n);
    data += n;
    size -= n;
    if (pending_.size() < whole) return true;
    DecodeFrame(pending_.data() + kRoomFramePrefixSize,
                whole - kRoomFramePrefixSize, on_content, on_drop);
    Reset();
  }

  // Whole frames straight from the read, without copying them.
  while (size >= kRoomFramePrefixSize) {
    const size_t p = ReadPrefix(data);
    if (!in_bounds(p)) {
      Reset();
      return false;
    }
    if (size < kRoomFramePrefixSize + p) break;
    DecodeFrame(data + kRoomFramePrefixSize, p, on_content, on_drop);
    data += kRoomFramePrefixSize + p;
    size -= kRoomFramePrefixSize + p;
  }
  // The rest is a split frame whose prefix (when complete) was checked.
  pending_.insert(pending_.end(), data, data + size);
  return true;
}

void RoomFrameDecoder::DecodeFrame(const uint8_t* frame_text, size_t p,
                                   const ContentHandler& on_content,
                                   const DropHandler& on_drop) {
  std::string text(reinterpret_cast<const char*>(frame_text), p);
  ScrambleRoomFrame(reinterpret_cast<uint8_t*>(&text[0]), p);
  // The frame text is a NUL-terminated text.
  text.resize(std::strlen(text.c_str()));

  const size_t text_size = text.size();
  std::string reason;
  bool resized = false;
  const int length = ParseRoomFrameHeaderQuietly(&text, &reason, &resized);
  if (length <= 0) {
    if (on_drop) on_drop(reason);
    return;
  }
  if (resized && on_cut_) on_cut_(text.size(), text_size - text.size());
  const Json::Value envelope = TextToJson(
      text.substr(kRoomFrameHeaderSize, static_cast<size_t>(length)));
  if (!envelope.isObject()) {
    if (on_drop) on_drop("body is not a JSON object");
    return;
  }
  const Json::Value* content = envelope.find("content", "content" + 7);
  on_content(content != nullptr ? *content : Json::Value());
}

std::string JsonToText(const Json::Value& value) {
  return CompactText(value) + '\n';
}

Json::Value TextToJson(const std::string& text) {
  return ParseJson(text.data(), text.data() + text.size());
}

bool ParseOutsideJson(const char* begin, const char* end, Json::Value* value,
                      bool allow_comments) {
  // A reader per thread and setting: building one per call costs more than
  // the parse of a typical body.
  auto make_reader = [](bool comments) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = comments;
    builder["stackLimit"] = kMaxJsonDepth;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  };
  thread_local std::unique_ptr<Json::CharReader> with_comments(
      make_reader(true));
  thread_local std::unique_ptr<Json::CharReader> without_comments(
      make_reader(false));
  Json::CharReader* reader =
      allow_comments ? with_comments.get() : without_comments.get();
  std::string errors;
  bool parsed = false;
  try {
    // jsoncpp reports a nesting past stackLimit by throwing, not by a false
    // return; nothing from outside may throw past a thread's top.
    parsed = reader->parse(begin, end, value, &errors);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) *value = Json::Value();
  return parsed;
}

std::string RandomRoomId() { return RandomText(kDigits, 6); }

}  // namespace parley
