// Fuzzes the room-service stream decoder with arbitrary bytes cut into
// arbitrary reads. The first byte gives the number of cut sizes that
// follow; the reads cycle through those sizes. The same stream is also fed
// in one read to a second decoder: both must deliver the same contents in
// the same order and agree on whether the stream broke, whatever the cuts
// (a frame split across reads is completed by the next read).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "room/room_frame.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

struct Outcome {
  std::vector<std::string> contents;  // compact texts, in delivery order
  size_t drops = 0;
  bool broken = false;  // a prefix out of bounds ended the stream
};

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parley::fuzz::FuzzInput input(data, size);
  const uint8_t first = input.Byte();
  // Bit 7 picks a small frame limit, so that the out-of-bounds path is
  // reached with short inputs too.
  const size_t limit = (first & 0x80) ? 64 : parley::kMaxIncomingFrameText;
  std::vector<size_t> cuts;
  for (int i = 0, n = first & 0x0f; i < n; ++i) {
    cuts.push_back(static_cast<size_t>(input.Byte()) + 1);
  }
  if (cuts.empty()) cuts.push_back(1);
  const std::string stream = input.Rest();
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(stream.data());

  // The quiet form (a drop handler) keeps the fuzzer fast; the printing
  // form shares every check with it.
  auto run = [&](bool split) {
    Outcome out;
    parley::RoomFrameDecoder decoder(limit);
    auto on_content = [&](const Json::Value& content) {
      out.contents.push_back(parley::JsonToText(content));
    };
    auto on_drop = [&](const std::string& reason) {
      Check(!reason.empty());
      ++out.drops;
    };
    size_t offset = 0;
    size_t turn = 0;
    while (offset < stream.size() && !out.broken) {
      size_t n = split ? cuts[turn++ % cuts.size()] : stream.size();
      if (n > stream.size() - offset) n = stream.size() - offset;
      out.broken = !decoder.Feed(bytes + offset, n, on_content, on_drop);
      offset += n;
      if (out.broken) {
        Check(decoder.buffered() == 0);
      } else {
        // Never more than one unfinished frame is held.
        Check(decoder.buffered() <= parley::kRoomFramePrefixSize + limit);
      }
    }
    return out;
  };

  const Outcome whole = run(false);
  const Outcome pieces = run(true);
  Check(whole.broken == pieces.broken);
  Check(whole.contents == pieces.contents);
  Check(whole.drops == pieces.drops);
  return 0;
}
