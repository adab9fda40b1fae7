// The records of rooms that a node of a cluster keeps in Redis, so that
// another node can take a room over when its owner dies: what the rules
// need to go on (settings, the administrator, the meeting, mutes, members
// with their grace periods, the latest events), with the key and the
// resume tokens as salted hashes only.
//
// A record is compact binary: the text "PRR1", then the fields in a fixed
// order; a number is 8 bytes little endian, a flag one byte, a text its
// length (4 bytes little endian) then its bytes. The grace period of a
// member is recorded as the wall-clock time (milliseconds since the epoch)
// it ends, 0 while the member is connected: the clocks of the nodes'
// event loops are their own.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "server/room_service.h"

namespace parley {
namespace roomd {

namespace {
// Room event numbers a takeover skips: more than one turn of the old owner
// can number in one room.
constexpr uint64_t kTakeoverNumberGap = 1024;
}  // namespace
namespace {

constexpr char kRecordMagic[] = "PRR1";
constexpr size_t kRecordMagicSize = 4;

void PutNumber(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

void PutFlag(std::string* out, bool value) { out->push_back(value ? 1 : 0); }

void PutText(std::string* out, const std::string& text) {
  const uint32_t size = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) {
    out->push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  }
  out->append(text);
}

// Reads a record; any read past its end leaves ok() false.
class RecordReader {
 public:
  explicit RecordReader(const std::string& data) : data_(data) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ == data_.size(); }

  uint64_t Number() {
    if (!Need(8)) return 0;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      value |= static_cast<uint64_t>(static_cast<unsigned char>(data_[at_++]))
               << (8 * i);
    }
    return value;
  }
  bool Flag() {
    if (!Need(1)) return false;
    return data_[at_++] != 0;
  }
  std::string Text() {
    if (!Need(4)) return std::string();
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
      size |= static_cast<uint32_t>(static_cast<unsigned char>(data_[at_++]))
              << (8 * i);
    }
    if (!Need(size)) return std::string();
    std::string text = data_.substr(at_, size);
    at_ += size;
    return text;
  }
  bool Magic() {
    if (!Need(kRecordMagicSize)) return false;
    ok_ = data_.compare(at_, kRecordMagicSize, kRecordMagic) == 0;
    at_ += kRecordMagicSize;
    return ok_;
  }

 private:
  bool Need(size_t size) {
    if (!ok_ || data_.size() - at_ < size) ok_ = false;
    return ok_;
  }
  const std::string& data_;
  size_t at_ = 0;
  bool ok_ = true;
};

int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<std::string> RoomService::TakeChangedRooms() {
  std::vector<std::string> ids(changed_.begin(), changed_.end());
  changed_.clear();
  return ids;
}

void RoomService::RecordAllAgain() {
  for (auto& [id, room] : rooms_) {
    room.recorded = false;
    MarkChanged(room);
  }
}

bool RoomService::ExportRoom(const std::string& room_id, Clock::time_point now,
                             bool* full, std::string* state,
                             std::vector<std::string>* events) {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end() || it->second.members.empty()) return false;
  Room& room = it->second;
  *full = *full || !room.recorded;
  state->clear();
  state->append(kRecordMagic, kRecordMagicSize);
  PutText(state, room.id);
  PutText(state, room.theme);
  PutText(state, room.salt);
  PutText(state, room.key_hash);
  PutFlag(state, room.allow_join_in_meeting);
  PutNumber(state, static_cast<uint64_t>(room.meeting));
  PutFlag(state, room.has_admin);
  PutText(state, room.admin);
  PutFlag(state, room.all_muted);
  PutNumber(state, room.seq);
  PutText(state, room.gateway);
  PutNumber(state, room.members.size());
  const int64_t wall = WallMillis();
  for (const Member& member : room.members) {
    PutText(state, member.uid);
    PutText(state, member.token_hash);
    PutFlag(state, member.muted_by_admin);
    int64_t grace_end = 0;
    if (member.connection == 0) {
      // At least 1: 0 stands for a connected member.
      grace_end = std::max<int64_t>(
          1, wall + std::chrono::duration_cast<std::chrono::milliseconds>(
                        member.grace_end - now)
                        .count());
    }
    PutNumber(state, static_cast<uint64_t>(grace_end));
  }
  events->clear();
  for (const auto& [seq, frame] : room.history) {
    if (!*full && seq <= room.recorded_seq) continue;
    std::string event;
    event.reserve(8 + frame->size());
    PutNumber(&event, seq);
    event.append(*frame);
    events->push_back(std::move(event));
  }
  room.recorded = true;
  room.recorded_seq = room.seq;
  return true;
}

void RoomService::DropRoom(const std::string& room_id,
                           std::vector<ConnectionId>* connections) {
  Room* room = FindRoom(room_id);
  if (room == nullptr) return;
  for (const Member& member : room->members) {
    if (member.connection == 0) continue;
    connections->push_back(member.connection);
    UnbindConnection(member.connection);
  }
  ForgetCreator(*room);
  metrics_->members.Add(-static_cast<int64_t>(room->members.size()));
  rooms_.erase(room_id);
  changed_.erase(room_id);
  metrics_->rooms.Set(static_cast<int64_t>(rooms_.size()));
  logger_->Warning().Event("room_dropped").Room(room_id)
      << "room " << room_id << " dropped here: another node owns it";
}

bool RoomService::ImportRoom(const std::string& state,
                             const std::vector<std::string>& events,
                             Clock::time_point now, std::string* room_id,
                             std::string* error) {
  RecordReader in(state);
  Room room;
  in.Magic();
  room.id = in.Text();
  room.theme = in.Text();
  room.salt = in.Text();
  room.key_hash = in.Text();
  room.allow_join_in_meeting = in.Flag();
  const uint64_t meeting = in.Number();
  room.has_admin = in.Flag();
  room.admin = in.Text();
  room.all_muted = in.Flag();
  room.seq = in.Number();
  room.gateway = in.Text();
  const uint64_t count = in.Number();
  if (!in.ok() || meeting > static_cast<uint64_t>(MeetingState::kEnded) ||
      count > state.size()) {
    *error = "broken room record";
    return false;
  }
  room.meeting = static_cast<MeetingState>(meeting);
  const int64_t wall = WallMillis();
  for (uint64_t i = 0; i < count && in.ok(); ++i) {
    Member member;
    member.uid = in.Text();
    member.token_hash = in.Text();
    member.muted_by_admin = in.Flag();
    const int64_t grace_end = static_cast<int64_t>(in.Number());
    // Connected at the old owner: its drop was no later than now. In its
    // grace period there: it ends when it would have, never later than a
    // whole period from now (clocks of other machines may be ahead).
    member.grace_end = now + options_.grace;
    if (grace_end != 0) {
      member.grace_end = std::min(
          member.grace_end, now + std::chrono::milliseconds(grace_end - wall));
    }
    member.generation = next_generation_++;
    room.members.push_back(std::move(member));
  }
  if (!in.ok() || !in.done() || room.members.empty()) {
    *error = "broken room record";
    return false;
  }
  *room_id = room.id;
  if (rooms_.count(room.id) != 0) {
    *error = "room " + room.id + " is here already";
    return false;
  }
  for (const std::string& event : events) {
    RecordReader reader(event);
    const uint64_t seq = reader.Number();
    if (!reader.ok() || event.size() <= 8 || seq > room.seq ||
        (!room.history.empty() && seq <= room.history.back().first)) {
      continue;  // a left-over of an older record
    }
    room.history.emplace_back(
        seq, std::make_shared<const std::string>(event.substr(8)));
  }
  while (room.history.size() > kRoomHistoryEvents) room.history.pop_front();
  // The old owner may have sent the events of its last turn before their
  // record was written, so numbers past the recorded ones may have reached
  // members. The room's numbers go on past any such turn: one number never
  // stands for two events (a client takes the second for one it had, and
  // drops it).
  room.seq += kTakeoverNumberGap;
  room.recorded = true;
  room.recorded_seq = room.seq;
  for (const Member& member : room.members) {
    grace_.emplace(member.grace_end,
                   GraceEntry{room.id, member.uid, member.generation});
  }
  metrics_->members.Add(static_cast<int64_t>(room.members.size()));
  Room& placed = rooms_[room.id];
  placed = std::move(room);
  metrics_->rooms.Set(static_cast<int64_t>(rooms_.size()));
  // The grace periods as they are now go into the record.
  MarkChanged(placed);
  logger_->Info().Event("room_taken_over").Room(placed.id)
      << "room " << placed.id << " taken over with " << placed.members.size()
      << " members in their grace period and " << placed.history.size()
      << " kept events (latest " << placed.seq << ")";
  return true;
}

}  // namespace roomd
}  // namespace parley
