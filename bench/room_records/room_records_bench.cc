// What recording rooms for Redis costs the owner node's loop, beside the
// anchor of the same work without records: a speak in a room of 10 members
// with 256 kept events, then the same speak with the room's record taken
// for the turn (one new event), a whole record (a first write, or after
// Redis came back), and a takeover's import of that record.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server/room_service.h"

namespace parley {
namespace roomd {
namespace {

class NullOutput : public RoomServiceOutput {
 public:
  void Send(ConnectionId, const Frame& frame) override {
    benchmark::DoNotOptimize(frame.get());
  }
};

constexpr int kMembers = 10;

struct Room {
  explicit Room(bool record) : logger(LogLevel::kError, sink.file) {
    RoomServiceOptions options;
    options.record_rooms = record;
    service = std::make_unique<RoomService>(options, &output, &logger);
    Json::Value create(Json::objectValue);
    create["cmd"] = kCreateRoom;
    create["room_id"] = "bench";
    create["room_key"] = "key";
    create["room_theme"] = "theme";
    create["allow_join_in_meeting"] = true;
    service->OnContent(1, create, Clock::now());
    for (int i = 0; i < kMembers; ++i) {
      Json::Value enter(Json::objectValue);
      enter["cmd"] = kEnterRoom;
      enter["room_id"] = "bench";
      enter["room_key"] = "key";
      enter["uid"] = "member-" + std::to_string(i);
      service->OnContent(static_cast<ConnectionId>(i + 1), enter, Clock::now());
    }
    speak["cmd"] = kSpeak;
    speak["room_id"] = "bench";
    speak["uid"] = "member-0";
    for (size_t i = 0; i < kRoomHistoryEvents; ++i) Speak();
    Take();
  }
  ~Room() { service.reset(); }
  void Speak() { service->OnContent(1, speak, Clock::now()); }
  // What Cluster::WriteRecords does for each turn.
  size_t Take(bool full = false) {
    size_t bytes = 0;
    for (const std::string& id : service->TakeChangedRooms()) {
      if (service->ExportRoom(id, Clock::now(), &full, &state, &events)) {
        bytes += state.size();
        for (const std::string& event : events) bytes += event.size();
      }
    }
    return bytes;
  }

  struct Sink {
    std::FILE* file = std::fopen("/dev/null", "w");
    ~Sink() { std::fclose(file); }
  } sink;  // outlives the logger
  Logger logger;
  NullOutput output;
  std::unique_ptr<RoomService> service;
  Json::Value speak{Json::objectValue};
  std::string state;
  std::vector<std::string> events;
};

void BM_Speak(benchmark::State& state) {
  Room room(false);
  for (auto _ : state) room.Speak();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Speak);

void BM_SpeakRecorded(benchmark::State& state) {
  Room room(true);
  size_t bytes = 0;
  for (auto _ : state) {
    room.Speak();
    bytes += room.Take();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SpeakRecorded);

void BM_WholeRecord(benchmark::State& state) {
  Room room(true);
  size_t bytes = 0;
  for (auto _ : state) {
    room.service->RecordAllAgain();
    bytes += room.Take(true);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WholeRecord);

void BM_Import(benchmark::State& state) {
  Room room(true);
  room.service->RecordAllAgain();
  room.Take(true);
  for (auto _ : state) {
    RoomServiceOptions options;
    options.record_rooms = true;
    RoomService other(options, &room.output, &room.logger);
    std::string id, error;
    if (!other.ImportRoom(room.state, room.events, Clock::now(), &id, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Import);

}  // namespace
}  // namespace roomd
}  // namespace parley
