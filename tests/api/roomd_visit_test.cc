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

#include "api/parley.h"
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

// What the room service refuses reaches the host that asked, and only it,
// as RequestRefusedCallback with the request and the reason; a member the
// administrator muted is refused its speak until it is unmuted.
TEST_F(RoomVisitTest, RefusalsReachTheRequesterAlone) {
  CliProcess alice, bob;
  const std::string room = AliceCreates(alice);
  ASSERT_EQ(6u, room.size());
  BobEnters(bob, room);

  struct Step {
    CliProcess* sender;
    const char* command;
    const char* refusal;   // the sender's line, or nullptr when accepted
    const char* accepted;  // what both then see when accepted
  };
  const std::string not_admin =
      " reason=" + std::to_string(PARLEY_REFUSED_NOT_ADMIN);
  const std::string muted =
      " reason=" + std::to_string(PARLEY_REFUSED_MUTED_BY_ADMIN);
  const std::string wrong_state =
      " reason=" + std::to_string(PARLEY_REFUSED_WRONG_STATE);
  const std::string start_refused = "request=2113" + not_admin;
  const std::string mute_refused = "request=2107" + not_admin;
  const std::string speak_refused = "request=2110" + muted;
  const std::string pause_refused = "request=2114" + wrong_state;
  const Step steps[] = {
      {&bob, "start-meeting", start_refused.c_str(), nullptr},
      {&bob, "mute alice", mute_refused.c_str(), nullptr},
      {&alice, "pause-meeting", pause_refused.c_str(), nullptr},
      {&alice, "mute bob", nullptr, "MutedByAdminEventCallback uid=\"bob\""},
      {&bob, "speak", speak_refused.c_str(), nullptr},
      {&alice, "unmute bob", nullptr,
       "UnMutedByAdminEventCallback uid=\"bob\""},
      {&bob, "speak", nullptr, "UnMutedByUserEventCallback uid=\"bob\""},
      {&alice, "mute-all", nullptr, "MuteAllEventCallback"},
      {&bob, "speak", speak_refused.c_str(), nullptr},
      {&alice, "speak", nullptr, "UnMutedByUserEventCallback uid=\"alice\""},
      {&alice, "unmute-all", nullptr, "UnMuteAllEventCallback"},
      {&bob, "speak", nullptr, "UnMutedByUserEventCallback uid=\"bob\""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    // Lines may repeat: each step waits for one more of its line.
    const std::string refusal = std::string("RequestRefusedCallback ") +
                                (step.refusal != nullptr ? step.refusal : "");
    const size_t refused_before = step.sender->CountLines(refusal);
    const size_t alice_before =
        step.accepted != nullptr ? alice.CountLines(step.accepted) : 0;
    const size_t bob_before =
        step.accepted != nullptr ? bob.CountLines(step.accepted) : 0;
    step.sender->Send(step.command);
    if (step.refusal != nullptr) {
      EXPECT_TRUE(step.sender->WaitForLine(refusal, refused_before))
          << Transcript(*step.sender);
    } else {
      EXPECT_TRUE(alice.WaitForLine(step.accepted, alice_before))
          << Transcript(alice);
      EXPECT_TRUE(bob.WaitForLine(step.accepted, bob_before))
          << Transcript(bob);
    }
  }
  // Each refusal reached its sender once and the other host never; the
  // refused speaks told nobody that bob speaks (two accepted ones did).
  EXPECT_EQ(1u, alice.CountLines("RequestRefusedCallback"));
  EXPECT_EQ(4u, bob.CountLines("RequestRefusedCallback"));
  EXPECT_EQ(2u, alice.CountLines("UnMutedByUserEventCallback uid=\"bob\""));
  EXPECT_EQ(0u, alice.CountLines("MeetingStartEventCallback"));
  EXPECT_EQ(0, alice.Finish());
  EXPECT_EQ(0, bob.Finish());
}

}  // namespace
}  // namespace parley
