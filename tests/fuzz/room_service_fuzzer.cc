// Fuzzes parley-roomd's room rules (RoomService, without sockets) with
// sequences of requests from a few connections. Each step is one byte of
// operation and, for a request, one line of JSON content:
//   op & 7 in 0..5: the line is a request content of connection (op >> 3) & 3
//   op & 7 == 6:    that connection closes (a later step on the same slot
//                   is a new connection)
//   op & 7 == 7:    the clock moves on by the next byte in seconds and the
//                   grace periods are expired
// Checked after every step: every frame sent fits the largest frame a client
// accepts and decodes to one content with an integer "result", nothing is
// sent to a connection that has closed, and every room named so far has
// distinct members whose uids are within the uid limits and an
// administrator that is one of them (or none).
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "room/room_frame.h"
#include "server/room_service.h"
#include "server/roomd_log.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using parley::roomd::ConnectionId;

void Check(bool condition) {
  if (!condition) std::abort();
}

// PARLEY_FUZZ_TRACE=1 prints every step and every frame sent, to read a
// reproducer.
bool Tracing() {
  static const bool tracing = std::getenv("PARLEY_FUZZ_TRACE") != nullptr;
  return tracing;
}

class CheckingOutput : public parley::roomd::RoomServiceOutput {
 public:
  void Send(ConnectionId connection,
            const parley::roomd::Frame& frame) override {
    Check(frame != nullptr);
    if (Tracing()) {
      std::fprintf(stderr, "  -> connection %llu%s\n",
                   static_cast<unsigned long long>(connection),
                   closed_.count(connection) ? " (closed!)" : "");
    }
    Check(closed_.count(connection) == 0);
    Check(frame->size() - parley::kRoomFramePrefixSize <=
          parley::kMaxIncomingFrameText);
    parley::RoomFrameDecoder decoder;
    size_t contents = 0;
    const bool ok = decoder.Feed(
        reinterpret_cast<const uint8_t*>(frame->data()), frame->size(),
        [&](const Json::Value& content) {
          ++contents;
          Check(content.isObject() && content["result"].isInt());
        },
        [](const std::string&) { Check(false); });
    Check(ok && contents == 1 && decoder.buffered() == 0);
  }
  void Close(ConnectionId connection) { closed_.insert(connection); }

 private:
  std::set<ConnectionId> closed_;
};

void CheckRoom(const parley::roomd::RoomService& service,
               const std::string& room_id) {
  const std::vector<std::string> uids = service.MemberUids(room_id);
  const std::set<std::string> distinct(uids.begin(), uids.end());
  Check(distinct.size() == uids.size());
  for (const std::string& uid : uids) {
    Check(uid.size() <= parley::roomd::kMaxUidBytes);
    for (const char c : uid) {
      Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
  }
  const std::string admin = service.AdminOf(room_id);
  Check(admin.empty() || distinct.count(admin) == 1);
  Check(service.HasRoom(room_id) || uids.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parley::fuzz::FuzzInput input(data, size);
  parley::roomd::Logger logger(parley::roomd::LogLevel::kNone);
  CheckingOutput output;
  parley::roomd::RoomServiceOptions options;
  options.max_members = 4;
  options.grace = std::chrono::seconds(30);
  parley::roomd::RoomService service(options, &output, &logger);

  std::array<ConnectionId, 4> slots = {1, 2, 3, 4};
  ConnectionId next_id = 5;
  auto now = parley::roomd::Clock::time_point() + std::chrono::hours(1);
  std::set<std::string> rooms_named;

  while (!input.empty()) {
    const uint8_t op = input.Byte();
    ConnectionId& connection = slots[(op >> 3) & 3];
    switch (op & 7) {
      case 6:
        if (Tracing()) {
          std::fprintf(stderr, "close %llu\n",
                       static_cast<unsigned long long>(connection));
        }
        service.OnConnectionClosed(connection, now);
        output.Close(connection);
        connection = next_id++;
        break;
      case 7:
        now += std::chrono::seconds(input.Byte());
        if (Tracing()) std::fprintf(stderr, "expire grace\n");
        service.ExpireGrace(now);
        break;
      default: {
        const Json::Value content = parley::TextToJson(input.Until('\n'));
        if (content.isObject() && content["room_id"].isString()) {
          rooms_named.insert(content["room_id"].asString());
        }
        if (Tracing()) {
          std::fprintf(stderr, "from %llu: %s",
                       static_cast<unsigned long long>(connection),
                       parley::JsonToText(content).c_str());
        }
        service.OnContent(connection, content, now);
        break;
      }
    }
    for (const std::string& room_id : rooms_named) CheckRoom(service, room_id);
  }
  return 0;
}
