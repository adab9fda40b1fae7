// Room visits end to end: parley-cli participants (each one host process
// with its own session) against the real parley-roomd, with a scripted
// audiobridge standing in for the gateway so that rooms can be created and
// joined without media.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/api/cli_process.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/roomd_process.h"

namespace parley {
namespace {

using testing::CliProcess;

std::string Write(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Answers the gateway requests of a participant the way the audiobridge
// does: sessions and handles get fresh ids, rooms are created, joined, left,
// kicked from and destroyed at once; offers get no answer (no media here).
std::vector<std::string> AnswerLikeAnAudiobridge(const std::string& text) {
  static std::atomic<int64_t> next_id{1000};
  if (std::getenv("PARLEY_TEST_LOG") != nullptr) {
    std::fprintf(stderr, "gateway got: %s\n", text.c_str());
  }
  Json::Value request;
  Json::CharReaderBuilder reader_builder;
  std::unique_ptr<Json::CharReader> reader(reader_builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &request,
                     nullptr) ||
      !request.isObject()) {
    return {};
  }
  const std::string kind = request["janus"].asString();
  Json::Value reply;
  reply["transaction"] = request["transaction"];
  if (kind == "create" || kind == "attach") {
    reply["janus"] = "success";
    reply["data"]["id"] = Json::Int64(next_id++);
    return {Write(reply)};
  }
  if (kind != "message") {
    reply["janus"] = "ack";
    return {Write(reply)};
  }
  const Json::Value& body = request["body"];
  const std::string what = body["request"].asString();
  Json::Value& data = reply["plugindata"]["data"];
  reply["plugindata"]["plugin"] = "janus.plugin.audiobridge";
  if (what == "join" || what == "leave") {
    Json::Value ack;
    ack["janus"] = "ack";
    ack["transaction"] = request["transaction"];
    reply["janus"] = "event";
    data["audiobridge"] = what == "join" ? "joined" : "left";
    data["room"] = body["room"];
    if (what == "join") {
      data["id"] = body["id"];
      data["participants"] = Json::Value(Json::arrayValue);
    }
    return {Write(ack), Write(reply)};
  }
  if (what == "configure") {
    reply["janus"] = "ack";
    reply.removeMember("plugindata");
    return {Write(reply)};
  }
  reply["janus"] = "success";
  data["audiobridge"] = what == "create" ? "created" : "success";
  if (body.isMember("room")) data["room"] = body["room"];
  return {Write(reply)};
}

// The room id inside a line like CreateRoomCallback room_id="123456".
std::string QuotedValue(const std::string& line) {
  size_t open = line.find('"');
  size_t close = line.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return "";
  return line.substr(open + 1, close - open - 1);
}

std::string Transcript(const CliProcess& cli) {
  std::string text;
  for (const std::string& line : cli.Lines()) text += line + "\n";
  return text;
}

class RoomVisitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(roomd_.Start()) << roomd_.error();
    gateway_.set_responder(AnswerLikeAnAudiobridge);
  }

  std::vector<std::string> Args() const {
    std::vector<std::string> args = {
        "--room-service", "127.0.0.1:" + std::to_string(roomd_.port()),
        "--gateway",      "127.0.0.1:" + std::to_string(gateway_.port()),
        "--audio-source", "audiotestsrc is-live=true wave=silence",
        "--audio-sink",   "fakesink",
        "--option",       "meeting_end_delay_ms=500"};
    if (std::getenv("PARLEY_TEST_LOG") != nullptr) {
      args.insert(args.end(), {"--log-level", "info"});
    }
    return args;
  }

  // Alice creates a room and is in it; returns its id.
  std::string AliceCreates(CliProcess& alice) {
    EXPECT_TRUE(alice.Start(Args()));
    alice.Send("create alice \"Weekly sync\" key1 --allow-join");
    auto created = alice.WaitForLine("CreateRoomCallback ");
    EXPECT_TRUE(created.has_value()) << Transcript(alice);
    auto entered = alice.WaitForLine("EnterRoomCallback result=0 ");
    EXPECT_TRUE(entered.has_value());
    if (entered) {
      EXPECT_NE(std::string::npos, entered->find("room_theme=\"Weekly sync\""));
      EXPECT_NE(std::string::npos, entered->find("room_admin=\"alice\""));
    }
    return created ? QuotedValue(*created) : std::string();
  }

  void BobEnters(CliProcess& bob, const std::string& room) {
    ASSERT_TRUE(bob.Start(Args()));
    bob.Send("enter bob " + room + " wrong");
    // A refusal: only the result is set.
    EXPECT_EQ(
        "EnterRoomCallback result=-2 room_theme=\"\" is_meeting=0 "
        "allow_join_in_meeting=0 nums_of_participants=0 room_admin=\"\" "
        "participants=\"\"",
        bob.WaitForLine("EnterRoomCallback ").value_or("none"));
    bob.Send("enter bob " + room + " key1");
    auto entered = bob.WaitForLine("EnterRoomCallback result=0 ");
    ASSERT_TRUE(entered.has_value());
    EXPECT_NE(std::string::npos, entered->find("nums_of_participants=2"));
    EXPECT_NE(std::string::npos, entered->find("room_admin=\"alice\""));
  }

  testing::RoomdProcess roomd_;
  testing::FakeGateway gateway_;
};

TEST_F(RoomVisitTest, MeetingRunsAndTheRoomGoesAfterItEnds) {
  CliProcess alice, bob;
  const std::string room = AliceCreates(alice);
  ASSERT_EQ(6u, room.size());
  BobEnters(bob, room);

  alice.Send("mute bob");
  const std::string muted = "MutedByAdminEventCallback uid=\"bob\"";
  EXPECT_TRUE(alice.WaitForLine(muted));
  EXPECT_TRUE(bob.WaitForLine(muted));

  alice.Send("start-meeting");
  EXPECT_TRUE(alice.WaitForLine("MeetingStartEventCallback"));
  EXPECT_TRUE(bob.WaitForLine("MeetingStartEventCallback"));
  alice.Send("end-meeting");
  EXPECT_TRUE(alice.WaitForLine("MeetingEndEventCallback"));
  EXPECT_TRUE(bob.WaitForLine("MeetingEndEventCallback"));
  // The end-of-meeting delay later the room is asked away and destroyed.
  EXPECT_TRUE(alice.WaitForLine("RoomDestroyedEventCallback"));
  EXPECT_TRUE(bob.WaitForLine("RoomDestroyedEventCallback"));

  EXPECT_EQ(0, alice.Finish());
  EXPECT_EQ(0, bob.Finish());
}

TEST_F(RoomVisitTest, KickEndsTheKickedMembersVisit) {
  CliProcess alice, bob;
  const std::string room = AliceCreates(alice);
  ASSERT_EQ(6u, room.size());
  BobEnters(bob, room);

  alice.Send("kick bob");
  EXPECT_TRUE(alice.WaitForLine("KickOneCallback"));
  EXPECT_TRUE(alice.WaitForLine("KickEventCallback uid=\"bob\""));
  EXPECT_TRUE(bob.WaitForLine("KickEventCallback uid=\"bob\""));

  // Bob's link is stopped: what he asks now never reaches the room.
  bob.Send("silence");
  EXPECT_EQ(0, bob.Finish());
  alice.Send("mute-all");
  EXPECT_TRUE(alice.WaitForLine("MuteAllEventCallback"));
  EXPECT_EQ(0u, alice.CountLines("MutedByUserEventCallback uid=\"bob\""));
  EXPECT_EQ(0, alice.Finish());
}

}  // namespace
}  // namespace parley
