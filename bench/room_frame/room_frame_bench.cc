// Frames per second through the room-service frame code, beside a plain
// memcpy of the same wire bytes as the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "room/room_frame.h"

namespace parley {
namespace {

// A request whose content writes to about 200 bytes of JSON.
Json::Value TypicalContent() {
  Json::Value content(Json::objectValue);
  content["cmd"] = 2100;
  content["room_id"] = "042917";
  content["uid"] = "user-0000000000000042";
  content["room_theme"] = "Weekly planning of the audio platform team";
  content["room_key"] = "k3y-0000";
  content["allow_join_in_meeting"] = true;
  content["muted"] = false;
  content["note"] = "padding to a typical request size.";
  return content;
}

// Content is built once, outside the timed loop, so an iteration pays for building the frame,
// encoding it and copying it out, but not for filling in the JSON fields.
void BM_BuildScrambleCopy(benchmark::State& state) {
  const Json::Value content = TypicalContent();
  // The copy below has no bounds check, so the encoded frame must stay within 1024 bytes if the
  // content grows.
  char send_buffer[1024];
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string wire =
        EncodeRoomFrame(BuildRoomFrame("1.0.0", 2100, content));
    std::memcpy(send_buffer, wire.data(), wire.size());
    benchmark::DoNotOptimize(send_buffer);
    bytes += wire.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["content_bytes"] =
      static_cast<double>(JsonToText(content).size() - 1);
}
BENCHMARK(BM_BuildScrambleCopy);

// One frame is encoded up front and fed whole to the same decoder in every iteration, so decoder
// state carries over from one pass to the next.
void BM_Decode(benchmark::State& state) {
  const std::string wire =
      EncodeRoomFrame(BuildRoomFrame("1.0.0", 2100, TypicalContent()));
  RoomFrameDecoder decoder;
  int delivered = 0;
  auto on_content = [&delivered](const Json::Value& content) {
    // The comparison adds 1 for a matching command and 0 otherwise.
    delivered += content["cmd"].asInt() == 2100;
  };
  for (auto _ : state) {
    decoder.Feed(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(),
                 on_content);
  }
  // Each pass must deliver exactly one matching frame: 1000 iterations need a count of 1000, and a
  // surplus fails as well as a shortfall.
  if (delivered != static_cast<int>(state.iterations())) {
    state.SkipWithError("frames lost");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_Decode);

// The floor: copying the wire bytes of the same frame.
void BM_MemcpyFloor(benchmark::State& state) {
  const std::string wire =
      EncodeRoomFrame(BuildRoomFrame("1.0.0", 2100, TypicalContent()));
  char buffer[1024];
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire.data());
    std::memcpy(buffer, wire.data(), wire.size());
    benchmark::DoNotOptimize(buffer);
    // Makes the compiler assume the buffer is read, so the repeated identical copies are not
    // dropped as dead stores.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_MemcpyFloor);

}  // namespace
}  // namespace parley
