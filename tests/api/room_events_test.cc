// The library driven through its C interface, as a host does, against a
// scripted room service: every room-service result code reaches its
// callback with the right bytes and has the right effect on the room link;
// sessions start and end; callbacks may be null or change while events
// arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/parley.h"
#include "room/room_frame.h"
#include "tests/api/host_recorder.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/scripted_room_service.h"

namespace parley {
namespace {

using std::chrono::milliseconds;
using testing::EventsNamed;
using testing::HostEvent;
using testing::Padded;
using testing::RefusingPort;
using testing::ScriptedRoomService;
using testing::WaitForEvents;

constexpr int kMeetingEndDelayMs = 200;

std::mutex g_log_mutex;
std::vector<std::string> g_log;  // guarded by g_log_mutex
void CaptureLog(int, const char* file, int line, const char* message) {
  if (getenv("PARLEY_TEST_LOG"))
    fprintf(stderr, "LOG %s:%d %s\n", file, line, message);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.push_back(message);
}
bool Logged(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const std::string& line : g_log) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

Json::Value Content(int result, const Json::Value& data = Json::Value()) {
  Json::Value content;
  content["result"] = result;
  if (!data.isNull()) content["data"] = data;
  return content;
}

Json::Value Uid(const std::string& uid) {
  Json::Value data;
  data["uid"] = uid;
  return data;
}

// The gateway gives a session and a plugin handle and answers nothing else:
// the bridge requests that room events start go out and stay unanswered,
// so no media is set up.
std::vector<std::string> SessionOnlyGateway(const std::string& text) {
  Json::Value request;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &request,
                     nullptr) ||
      !request.isObject()) {
    return {};
  }
  const std::string kind = request["janus"].asString();
  if (kind != "create" && kind != "attach") return {};
  Json::Value reply;
  reply["janus"] = "success";
  reply["transaction"] = request["transaction"];
  reply["data"]["id"] = Json::Int64(kind == "create" ? 77 : 88);
  Json::StreamWriterBuilder writer;
  return {Json::writeString(writer, reply)};
}

// Each case runs one session against its own scripted service and a
// gateway that only opens a session.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      g_log.clear();
    }
    SetLogCallback(CaptureLog);
    SetOption("log_level", getenv("PARLEY_TEST_LOG") ? "info" : "warning");
    testing::ResetEvents();
    testing::RegisterAllCallbacks();
    service_ = std::make_unique<ScriptedRoomService>();
    SetOption("room_service_host", "127.0.0.1");
    UseRoomService(service_->port());
    SetOption("gateway_host", "127.0.0.1");
    gateway_.set_responder(SessionOnlyGateway);
    SetOption("gateway_port", std::to_string(gateway_.port()).c_str());
    SetOption("meeting_end_delay_ms",
              std::to_string(kMeetingEndDelayMs).c_str());
    SetOption("heartbeat_ms", "600000");
  }

  void TearDown() override {
    Close();
    testing::ClearAllCallbacks();
    // The link of a running session is shut down by Close.
    for (size_t i = 0; i < service_->connection_count(); ++i) {
      EXPECT_TRUE(service_->WaitForClientClose(i));
    }
    service_.reset();
    SetLogCallback(nullptr);
  }

  static void UseRoomService(int port) {
    SetOption("room_service_port", std::to_string(port).c_str());
  }

  // Starts a session and waits until the room link is up.
  void StartSession() {
    size_t connected = EventsNamed("ConnCallback").size();
    size_t connections = service_->connection_count();
    Start(nullptr);
    ASSERT_TRUE(service_->WaitForConnections(connections + 1));
    ASSERT_TRUE(WaitForEvents("ConnCallback", connected + 1));
    EXPECT_EQ(0, EventsNamed("ConnCallback").back().status);
  }

  // Delivers `content`, then a marker event, and waits for the marker: all
  // effects of `content` on this thread's view have happened by then.
  void Deliver(const Json::Value& content) {
    const size_t markers = EventsNamed("MeetingPauseEventCallback").size();
    ASSERT_TRUE(service_->SendContent(content));
    ASSERT_TRUE(service_->SendContent(Content(2226)));
    ASSERT_TRUE(WaitForEvents("MeetingPauseEventCallback", markers + 1));
  }

  // Events other than the markers and the connection reports.
  std::vector<HostEvent> RoomEvents() {
    std::vector<HostEvent> out;
    for (HostEvent& e : testing::Events()) {
      if (e.name != "MeetingPauseEventCallback" && e.name != "ConnCallback") {
        out.push_back(std::move(e));
      }
    }
    return out;
  }

  // Enters room 123456 as `uid` and has the service accept it.
  void EnterAs(const std::string& uid, bool muted) {
    EnterRoom(uid.c_str(), "123456", "key1", muted);
    ASSERT_TRUE(service_->WaitFor([](const auto& frames) {
      for (const auto& f : frames) {
        if (f.cmd == 2101) return true;
      }
      return false;
    }));
    Deliver(Content(2202));
  }

  // True when no further frame arrives and no new connection is made
  // within a grace period (for things that must not happen).
  bool NothingMoreSent(size_t frames, size_t connections) {
    std::this_thread::sleep_for(milliseconds(300));
    return service_->frames().size() == frames &&
           service_->connection_count() == connections;
  }

  testing::FakeGateway gateway_;
  std::unique_ptr<ScriptedRoomService> service_;
};

struct EventCase {
  int result;
  Json::Value data;
  const char* callback;  // null: no callback
  std::string bytes;     // expected buffer, empty for none
};

TEST_F(ApiTest, EachResultCodeCallsItsCallbackWithItsBuffer) {
  const std::string long_uid(40, 'u');
  const std::string theme20 = "Theme of twenty char";
  Json::Value theme_data;
  theme_data["room_theme"] = theme20;
  Json::Value long_theme_data;
  long_theme_data["room_theme"] = std::string(64, 't');
  const EventCase cases[] = {
      {2213, Json::Value(), "KickOneCallback", ""},
      {2214, Json::Value(), "ChangeRoomSettingsCallback", ""},
      {2215, Uid("bob"), "KickEventCallback", Padded("bob", 32)},
      {2216, Uid("bob"), "LeaveEventCallback", Padded("bob", 32)},
      {2216, Uid(std::string(31, 'u')), "LeaveEventCallback",
       Padded(std::string(31, 'u'), 32)},
      // Too long to be handed over whole: dropped, never cut to 31 bytes.
      {2216, Uid(long_uid), nullptr, ""},
      {2216, Json::Value(), "LeaveEventCallback", Padded("", 32)},
      {2217, Uid("carol"), "MutedByUserEventCallback", Padded("carol", 32)},
      {2218, Uid("carol"), "UnMutedByUserEventCallback", Padded("carol", 32)},
      {2219, Uid("dave"), "MutedByAdminEventCallback", Padded("dave", 32)},
      {2220, Uid("dave"), "UnMutedByAdminEventCallback", Padded("dave", 32)},
      {2221, Json::Value(), "MuteAllEventCallback", ""},
      {2222, Json::Value(), "UnMuteAllEventCallback", ""},
      {2223, Uid("erin"), "NewAdminEventCallback", Padded("erin", 32)},
      {2225, Json::Value(), "MeetingStartEventCallback", ""},
      {2227, Json::Value(), "MeetingContinueEventCallback", ""},
      {2228, Json::Value(), "MeetingEndEventCallback", ""},
      {2229, theme_data, "ChangeSettingsEventCallback", Padded(theme20, 64)},
      {2229, long_theme_data, nullptr, ""},
      // Codes without an action.
      {2209, Uid("x"), nullptr, ""},
      {2210, Json::Value(), nullptr, ""},
      {2211, Json::Value(), nullptr, ""},
      {2212, Json::Value(), nullptr, ""},
      {2200, Json::Value(), nullptr, ""},
      {2230, Json::Value(), nullptr, ""},
      {0, Json::Value(), nullptr, ""},
  };
  StartSession();
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.result);
    testing::ResetEvents();
    Deliver(Content(c.result, c.data));
    std::vector<HostEvent> events = RoomEvents();
    if (c.callback == nullptr) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(c.callback, events[0].name);
    EXPECT_EQ(c.bytes, events[0].bytes);
  }
  // None of these ends the visit: the link stays up.
  EXPECT_EQ(1u, service_->open_connection_count());
}

TEST_F(ApiTest, RefusalsGiveNegativeResultWithEveryOtherByteZero) {
  Json::Value data;  // data that must not leak into the record
  data["room_theme"] = "theme";
  data["room_admin"] = "admin";
  data["is_meeting"] = 1;
  StartSession();
  for (int result = 2203; result <= 2207; ++result) {
    SCOPED_TRACE(result);
    testing::ResetEvents();
    Deliver(Content(result, result == 2205 ? Json::Value() : data));
    std::vector<HostEvent> events = EventsNamed("EnterRoomCallback");
    ASSERT_EQ(1u, events.size());
    ASSERT_EQ(sizeof(EnterRoomResult), events[0].bytes.size());
    EnterRoomResult expected;
    std::memset(&expected, 0, sizeof(expected));
    expected.result = 2202 - result;
    EXPECT_EQ(0,
              std::memcmp(&expected, events[0].bytes.data(), sizeof(expected)));
  }
}

// A gateway that never gives a session: the answers to create and enter
// cannot be carried on to the audio room, and the host hears so (-6, every
// other byte zero) instead of waiting for ever.
TEST_F(ApiTest, CreateOrEntryWithoutGatewaySessionReportsGatewayRefusal) {
  gateway_.set_responder(
      [](const std::string&) { return std::vector<std::string>(); });
  StartSession();
  for (int result : {2201, 2202}) {
    SCOPED_TRACE(result);
    testing::ResetEvents();
    ASSERT_TRUE(service_->SendContent(Content(result)));
    ASSERT_TRUE(WaitForEvents("EnterRoomCallback", 1));
    std::vector<HostEvent> events = EventsNamed("EnterRoomCallback");
    ASSERT_EQ(sizeof(EnterRoomResult), events[0].bytes.size());
    EnterRoomResult expected;
    std::memset(&expected, 0, sizeof(expected));
    expected.result = PARLEY_GATEWAY_REFUSED;
    EXPECT_EQ(0,
              std::memcmp(&expected, events[0].bytes.data(), sizeof(expected)));
    EXPECT_TRUE(EventsNamed("CreateRoomCallback").empty());
  }
}

TEST_F(ApiTest, MeetingStartSendsSpeakOrSilenceByTheEnteredChoice) {
  for (bool muted : {false, true}) {
    SCOPED_TRACE(muted);
    service_->ClearFrames();
    StartSession();
    EnterAs("me", muted);
    Deliver(Content(2225));
    const int expected = muted ? 2109 : 2110;
    ASSERT_TRUE(service_->WaitFor([&](const auto& frames) {
      for (const auto& f : frames) {
        if (f.cmd == 2109 || f.cmd == 2110) return true;
      }
      return false;
    }));
    auto speak = service_->frames_with_cmd(expected);
    ASSERT_EQ(1u, speak.size());
    EXPECT_EQ("me", speak[0].content["uid"].asString());
    EXPECT_EQ("123456", speak[0].content["room_id"].asString());
    EXPECT_TRUE(service_->frames_with_cmd(muted ? 2110 : 2109).empty());
    Close();
  }
}

// The bridge request of the latest gateway text whose body asks `what`.
Json::Value BridgeBody(const std::vector<std::string>& texts,
                       const std::string& what) {
  Json::Value found;
  for (const std::string& text : texts) {
    Json::Value request;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (reader->parse(text.data(), text.data() + text.size(), &request,
                      nullptr) &&
        request.isObject() && request["body"]["request"] == what) {
      found = request["body"];
    }
  }
  return found;
}

TEST_F(ApiTest, CreateAndEntryAnswersStartTheBridgeWithTheRememberedEntry) {
  StartSession();
  RoomSettings settings;
  std::memset(&settings, 0, sizeof(settings));
  std::strcpy(settings.room_theme, "theme");
  std::strcpy(settings.room_key, "k3y");
  CreateRoom("alice", 2, &settings);
  ASSERT_TRUE(service_->WaitFor([](const auto& frames) {
    for (const auto& f : frames) {
      if (f.cmd == 2100) return true;
    }
    return false;
  }));
  const std::string room =
      service_->frames_with_cmd(2100)[0].content["room_id"].asString();
  ASSERT_TRUE(service_->SendContent(Content(2201)));
  ASSERT_TRUE(gateway_.WaitFor([](const std::vector<std::string>& texts) {
    return !BridgeBody(texts, "create").isNull();
  }));
  Json::Value create = BridgeBody(gateway_.texts(), "create");
  EXPECT_EQ(room, create["room"].asString());
  EXPECT_EQ("k3y", create["pin"].asString());

  EnterRoom("bob", "654321", "other", false);
  ASSERT_TRUE(service_->SendContent(Content(2202)));
  ASSERT_TRUE(gateway_.WaitFor([](const std::vector<std::string>& texts) {
    return !BridgeBody(texts, "join").isNull();
  }));
  Json::Value join = BridgeBody(gateway_.texts(), "join");
  EXPECT_EQ("654321", join["room"].asString());
  EXPECT_EQ("other", join["pin"].asString());
  EXPECT_EQ("bob", join["id"].asString());
}

struct EndCase {
  int result;
  bool own_uid;
  const char* callback;
};

TEST_F(ApiTest, EndOfVisitStopsTheLinkForGood) {
  const EndCase cases[] = {
      {2208, false, "LeaveRoomCallback"},
      {2215, true, "KickEventCallback"},
      {2224, false, "RoomDestroyedEventCallback"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.result);
    testing::ResetEvents();
    StartSession();
    EnterAs("me", false);
    const size_t connection = service_->connection_count() - 1;
    ASSERT_TRUE(service_->SendContent(
        Content(c.result, c.own_uid ? Uid("me") : Json::Value())));
    ASSERT_TRUE(WaitForEvents(c.callback));
    if (c.own_uid) {
      EXPECT_EQ(Padded("me", 32), EventsNamed(c.callback)[0].bytes);
    }
    EXPECT_TRUE(service_->WaitForClientClose(connection));
    // Requests after the end go nowhere: no frame, no reconnection.
    const size_t frames = service_->frames().size();
    MuteAll();
    StartMeeting();
    EXPECT_TRUE(NothingMoreSent(frames, connection + 1));
    Close();
  }
}

TEST_F(ApiTest, KickOfAnotherMemberOnlyCallsBack) {
  StartSession();
  EnterAs("me", false);
  Deliver(Content(2215, Uid("bob")));
  Deliver(Content(2215, Uid("me2")));  // same prefix, other length
  EXPECT_EQ(2u, EventsNamed("KickEventCallback").size());
  EXPECT_EQ(1u, service_->open_connection_count());
  const size_t frames = service_->frames().size();
  StartMeeting();
  EXPECT_TRUE(service_->WaitForFrames(frames + 1));
}

TEST_F(ApiTest, MeetingEndAsksForDestructionOnceAfterTheDelay) {
  StartSession();
  EnterAs("me", false);
  Deliver(Content(2228));
  Deliver(Content(2228));  // finds the timer armed
  ASSERT_TRUE(service_->WaitFor([](const auto& frames) {
    for (const auto& f : frames) {
      if (f.cmd == 2103) return true;
    }
    return false;
  }));
  auto destroy = service_->frames_with_cmd(2103);
  ASSERT_EQ(1u, destroy.size());
  EXPECT_EQ("123456", destroy[0].content["room_id"].asString());
  std::this_thread::sleep_for(milliseconds(3 * kMeetingEndDelayMs));
  EXPECT_EQ(1u, service_->frames_with_cmd(2103).size());
}

TEST_F(ApiTest, EndOfVisitCancelsTheMeetingEndTimer) {
  StartSession();
  EnterAs("me", false);
  Deliver(Content(2228));
  ASSERT_TRUE(service_->SendContent(Content(2224)));
  ASSERT_TRUE(WaitForEvents("RoomDestroyedEventCallback"));
  Close();
  // A new session on the same link: a timer left armed would now send its
  // request.
  StartSession();
  std::this_thread::sleep_for(milliseconds(3 * kMeetingEndDelayMs));
  EXPECT_TRUE(service_->frames_with_cmd(2103).empty());
}

TEST_F(ApiTest, MalformedContentIsDroppedWithAWarning) {
  StartSession();
  Json::Value text_result;
  text_result["result"] = "2213";
  Json::Value bool_result;
  bool_result["result"] = true;
  Json::Value text_data = Content(2216);
  text_data["data"] = "bob";
  Json::Value array_uid = Content(2219);
  array_uid["data"]["uid"].append("bob");
  Json::Value array_content;
  array_content.append(2213);
  for (const Json::Value& content :
       {text_result, bool_result, text_data, array_uid, array_content}) {
    SCOPED_TRACE(content.toStyledString());
    Deliver(content);
  }
  EXPECT_TRUE(RoomEvents().empty());
  EXPECT_TRUE(Logged("dropped"));
  EXPECT_EQ(1u, service_->open_connection_count());
}

TEST_F(ApiTest, SessionsStartAndCloseRepeatedly) {
  StartSession();
  Close();
  ASSERT_TRUE(service_->WaitForClientClose(0));
  StartSession();  // a new session connects anew
  EXPECT_EQ(2u, service_->connection_count());
  Close();
  // Close right after Start still ends that session: the next Start is
  // accepted.
  Start(nullptr);
  Close();
  StartSession();
  EXPECT_FALSE(Logged("Start refused"));
}

TEST_F(ApiTest, SecondStartWhileRunningIsRefused) {
  StartSession();
  Start(nullptr);
  EXPECT_TRUE(Logged("Start refused: a session is running"));
  EXPECT_TRUE(NothingMoreSent(service_->frames().size(), 1));
}

TEST_F(ApiTest, CloseDuringStartUpWithTheServiceUnreachable) {
  RefusingPort unreachable;
  UseRoomService(unreachable.port());
  Start(nullptr);
  Close();
  // The first session ends by itself; the next Start is not refused.
  UseRoomService(service_->port());
  StartSession();
  EXPECT_FALSE(Logged("Start refused"));
}

// A request that cannot go out gets no answer, so the host's log says why:
// the link is down, or the visit has ended (after leaving, the room link
// is stopped until the next Start). A request that goes out says nothing.
TEST_F(ApiTest, LostRequestsAreNamedInAWarning) {
  struct Case {
    const char* name;
    bool reachable;
    bool leave_first;
    const char* warning;  // nullptr: none
  };
  const Case kCases[] = {
      {"sent", true, false, nullptr},
      {"link down", false, false,
       "Speak not sent: not connected to the room service"},
      {"visit ended", true, true,
       "Speak not sent: the session is closed or its room visit has ended"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RefusingPort unreachable;
    UseRoomService(c.reachable ? service_->port() : unreachable.port());
    const size_t connected = EventsNamed("ConnCallback").size();
    const size_t connections = service_->connection_count();
    Start(nullptr);
    ASSERT_TRUE(WaitForEvents("ConnCallback", connected + 1));
    // The library may report the connection before the service has taken
    // it in; what the service sends must go to this connection.
    if (c.reachable) {
      ASSERT_TRUE(service_->WaitForConnections(connections + 1));
    }
    if (c.leave_first) {
      const size_t left = EventsNamed("LeaveRoomCallback").size();
      ASSERT_TRUE(service_->SendContent(Content(2208)));
      ASSERT_TRUE(WaitForEvents("LeaveRoomCallback", left + 1));
    }
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      g_log.clear();
    }
    Speak();
    EXPECT_EQ(Logged(" not sent: "), c.warning != nullptr);
    if (c.warning != nullptr) {
      EXPECT_TRUE(Logged(c.warning));
    }
    Close();
  }
}

TEST_F(ApiTest, CloseAfterTheSessionEndedIsHarmless) {
  StartSession();
  Close();
  Close();
  ASSERT_TRUE(service_->WaitForClientClose(0));
  Close();
  StartSession();
}

TEST_F(ApiTest, EveryRequestCarriesTheRoomOfTheVisit) {
  StartSession();
  EnterAs("me", false);
  MuteOne("bob");
  UnMuteOne("bob");
  ChangeAdmin("bob");
  RoomSettings settings;
  std::memset(&settings, 'k', sizeof(settings));  // no NUL in the fields
  settings.allow_join_in_meeting = -1;
  ChangeRoomSettings(&settings);
  ASSERT_TRUE(service_->WaitFor([](const auto& frames) {
    for (const auto& f : frames) {
      if (f.cmd == 2118) return true;
    }
    return false;
  }));
  for (int cmd : {2107, 2108, 2117}) {
    auto frames = service_->frames_with_cmd(cmd);
    ASSERT_EQ(1u, frames.size()) << cmd;
    EXPECT_EQ("bob", frames[0].content["uid"].asString());
    EXPECT_EQ("123456", frames[0].content["room_id"].asString());
  }
  auto change = service_->frames_with_cmd(2118)[0].content;
  // A field filled to the brim is read no further than its size.
  EXPECT_EQ(std::string(64, 'k'), change["room_theme"].asString());
  EXPECT_EQ(std::string(16, 'k'), change["room_key"].asString());
  EXPECT_TRUE(change["allow_join_in_meeting"].asBool());
}

TEST_F(ApiTest, NullArgumentsAreEmptyTextsAndNullSettingsSendNothing) {
  StartSession();
  CreateRoom("alice", 0, nullptr);
  ChangeRoomSettings(nullptr);
  EnterRoom(nullptr, nullptr, nullptr, true);
  MuteOne(nullptr);
  KickOne(nullptr);
  ASSERT_TRUE(service_->WaitFor([](const auto& frames) {
    for (const auto& f : frames) {
      if (f.cmd == 2107) return true;
    }
    return false;
  }));
  EXPECT_TRUE(service_->frames_with_cmd(2100).empty());
  EXPECT_TRUE(service_->frames_with_cmd(2118).empty());
  EXPECT_TRUE(Logged("CreateRoom ignored: the RoomSettings pointer is NULL"));
  auto enter = service_->frames_with_cmd(2101);
  ASSERT_EQ(1u, enter.size());
  EXPECT_EQ("", enter[0].content["uid"].asString());
  EXPECT_EQ("", enter[0].content["room_id"].asString());
  EXPECT_TRUE(enter[0].content["muted"].asBool());
  EXPECT_EQ("", service_->frames_with_cmd(2107)[0].content["uid"].asString());
}

TEST_F(ApiTest, WithEveryCallbackNullAllEventsStillRun) {
  // The link is up on the library's side (its connection callback says so)
  // before the callbacks go: a request made while the first connection is
  // still being set up is lost, as any request the link cannot send.
  StartSession();
  testing::ClearAllCallbacks();
  testing::ResetEvents();
  EnterRoom("me", "123456", "key1", false);
  ASSERT_TRUE(service_->WaitForFrames(1));
  for (int result = 2201; result <= 2229; ++result) {
    if (result == 2208 || result == 2224) continue;  // they end the visit
    ASSERT_TRUE(service_->SendContent(Content(result, Uid("other"))));
  }
  // The meeting start (2225) sent its speak request: everything before it
  // was handled.
  ASSERT_TRUE(service_->WaitFor([](const auto& frames) {
    for (const auto& f : frames) {
      if (f.cmd == 2110) return true;
    }
    return false;
  }));
  ASSERT_TRUE(service_->SendContent(Content(2208)));
  EXPECT_TRUE(service_->WaitForClientClose(0));
  EXPECT_TRUE(testing::Events().empty());
}

TEST_F(ApiTest, CallbacksMayChangeWhileEventsArrive) {
  StartSession();
  constexpr int kEvents = 300;
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    while (!done) {
      SetLeaveEventCallback(nullptr);
      SetLeaveEventCallback(testing::RecordLeaveEvent);
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(
        service_->SendContent(Content(2216, Uid("u" + std::to_string(i)))));
  }
  Deliver(Content(2213));
  done = true;
  toggler.join();
  SetLeaveEventCallback(nullptr);
  Deliver(Content(2216, Uid("dropped")));
  SetLeaveEventCallback(testing::RecordLeaveEvent);
  Deliver(Content(2216, Uid("last")));
  std::vector<HostEvent> leaves = EventsNamed("LeaveEventCallback");
  ASSERT_FALSE(leaves.empty());
  EXPECT_LE(leaves.size(), static_cast<size_t>(kEvents + 1));
  EXPECT_EQ(Padded("last", 32), leaves.back().bytes);
  for (const HostEvent& e : leaves) EXPECT_NE("dropped", e.text());
}

// A room-service frame carrying `body` as its JSON text verbatim.
std::string RawFrame(const std::string& body, int cmd = 2200) {
  return EncodeRoomFrame(BuildRoomFrameHeader(cmd, body.size()) + body);
}

std::string Nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

struct HostileCase {
  const char* name;
  std::string bytes;      // sent by the service as they are
  bool closes_link;       // the library closes the link and connects anew
  const char* delivered;  // the one uid handed over, or null
};

// What a hostile room service sends can neither stop the host's process,
// nor put bytes on its standard output, nor hand it a text cut into
// another name; the honest events after it still arrive.
TEST_F(ApiTest, HostileRoomServiceInputIsDroppedAndNeverForgesNorPrints) {
  auto leave_of = [](const Json::Value& uid) {
    Json::Value data;
    data["uid"] = uid;
    return ScriptedRoomService::Encode(Content(2216, data));
  };
  auto deep_uid = [](size_t depth) {
    return RawFrame(R"({"content":{"result":2216,"data":{"uid":)" +
                    Nested(depth) + "}}}");
  };
  Json::Value theme_escape;
  theme_escape["room_theme"] = "\x1b[2J";
  // An honest frame whose prefix also counts stray bytes after its body: a
  // screen-clearing escape and a forged parley-cli line.
  std::string stray_clear =
      BuildRoomFrame("1.0.0", 2200, Content(2216, Uid("carol")));
  stray_clear += "\x1b[2J\nEnterRoomCallback result=0 room_theme=\"forged\"\n";
  const HostileCase cases[] = {
      {"JSON 999 deep", deep_uid(999), false, nullptr},
      {"JSON 1,000 deep", deep_uid(1000), false, nullptr},
      {"JSON 1,001 deep", deep_uid(1001), false, nullptr},
      {"JSON 100,000 deep (past the frame bound)",
       RawFrame(std::string(100000, '[')), true, nullptr},
      {"uid of 32 bytes", leave_of(std::string(32, 'u')), false, nullptr},
      {"uid of 40,000 bytes", leave_of(std::string(40000, 'u')), false,
       nullptr},
      {"uid of 31 bytes and a tail",
       leave_of(std::string(31, 'b') + "-mallory"), false, nullptr},
      {"NUL inside a uid",
       leave_of(Json::Value(std::string("bob\0 (actually mallory)", 24))),
       false, nullptr},
      {"uid of 8,000 control bytes", leave_of(std::string(8000, '\x01')), false,
       nullptr},
      {"uid of 12,000 control bytes (past the frame bound escaped)",
       leave_of(std::string(12000, '\x01')), true, nullptr},
      {"terminal escape in a theme",
       ScriptedRoomService::Encode(Content(2229, theme_escape)), false,
       nullptr},
      {"stray bytes with an escape and a forged line",
       EncodeRoomFrame(stray_clear), false, "carol"},
      {"prefix below the header",
       ScriptedRoomService::Prefix(15) + std::string(15, 'K'), true, nullptr},
      {"prefix above 65,536",
       ScriptedRoomService::Prefix(65537) + "KKKRRR2216000002{}", true,
       nullptr},
  };
  StartSession();
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetEvents();
    const size_t connections = service_->connection_count();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(service_->SendBytes(c.bytes));
    if (c.closes_link) {
      // Closed as after a close by the service, and made anew.
      ASSERT_TRUE(service_->WaitForClientClose(connections - 1));
      ASSERT_TRUE(service_->WaitForConnections(connections + 1));
      ASSERT_TRUE(WaitForEvents("ConnCallback"));
      EXPECT_EQ(0, EventsNamed("ConnCallback").back().status);
    }
    Deliver(Content(2216, Uid("honest")));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::vector<std::string> uids;
    for (const HostEvent& e : RoomEvents()) {
      EXPECT_EQ("LeaveEventCallback", e.name);
      uids.push_back(e.text());
    }
    std::vector<std::string> expected;
    if (c.delivered != nullptr) expected.push_back(c.delivered);
    expected.push_back("honest");
    EXPECT_EQ(uids, expected);
    EXPECT_EQ(service_->connection_count(),
              connections + (c.closes_link ? 1 : 0));
  }
  EXPECT_TRUE(Logged("dropped"));
  EXPECT_TRUE(Logged("cut off"));
}

// The same from a hostile gateway: nothing it sends throws through the
// gateway thread, prints, or reaches EnterEventCallback cut.
TEST_F(ApiTest, HostileGatewayInputIsDroppedAndNeverForgesNorPrints) {
  auto joined_by = [](const Json::Value& id) {
    Json::Value message;
    message["janus"] = "event";
    message["plugindata"]["data"]["audiobridge"] = "joined";
    message["plugindata"]["data"]["participants"][0]["id"] = id;
    return Json::writeString(Json::StreamWriterBuilder(), message);
  };
  const std::string texts[] = {
      std::string(999, '[') + std::string(999, ']'),
      std::string(1000, '['),
      std::string(1001, '['),
      std::string(100000, '['),
      joined_by(std::string(32, 'u')),
      joined_by(std::string(31, 'b') + "-mallory"),
      joined_by(Json::Value(std::string("bob\0 (actually mallory)", 24))),
      joined_by("\x1b[2J"),
      joined_by(std::string(8000, '\x01')),
      R"({"janus":"success","transaction":"x","data":{"id":"77"}})",
      R"({"janus":"success","data":{"id":-1}})",
      "{\"janus\":\"error\",\"error\":\"\x1b[2J\"}",
  };
  StartSession();
  ASSERT_TRUE(gateway_.WaitForTexts(2));  // create and attach
  ::testing::internal::CaptureStdout();
  for (const std::string& text : texts) ASSERT_TRUE(gateway_.SendText(text));
  ASSERT_TRUE(gateway_.SendText(joined_by("honest")));
  ASSERT_TRUE(WaitForEvents("EnterEventCallback"));
  // Behind the honest event there is nothing left to arrive.
  ASSERT_TRUE(gateway_.SendText(joined_by(7)));
  ASSERT_TRUE(WaitForEvents("EnterEventCallback", 2));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  std::vector<std::string> uids;
  for (const HostEvent& e : EventsNamed("EnterEventCallback")) {
    uids.push_back(e.text());
  }
  EXPECT_EQ(uids, (std::vector<std::string>{"honest", "7"}));
  EXPECT_TRUE(Logged("Gateway join event dropped"));
}

// A gateway whose session id is not a positive integer gets no attach: a
// session 0 would go into every later request.
TEST_F(ApiTest, GatewaySessionIdThatIsNoNumberIsRefused) {
  for (const char* id : {R"("77")", "77.5", "-77", "0", "1e300"}) {
    SCOPED_TRACE(id);
    gateway_.ClearTexts();
    gateway_.set_responder([id](const std::string& text) {
      Json::Value request = TextToJson(text);
      if (!request.isObject() || request["janus"] != "create") {
        return std::vector<std::string>();
      }
      return std::vector<std::string>{R"({"janus":"success","transaction":")" +
                                      request["transaction"].asString() +
                                      R"(","data":{"id":)" + id + "}}"};
    });
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      g_log.clear();
    }
    StartSession();
    ASSERT_TRUE(gateway_.WaitForTexts(1));
    // The warning takes the place of the attach, in the same handler: once
    // it is there, an attach would have been sent.
    for (int i = 0; i < 1000 && !Logged("Gateway session reply dropped"); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(Logged("Gateway session reply dropped"));
    const std::vector<std::string> texts = gateway_.texts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("create", TextToJson(texts[0])["janus"].asString());
    Close();
  }
}

struct RequestTextCase {
  const char* name;
  std::string uid, room_id, key, theme;
  bool create;  // CreateRoom (with theme and key), else EnterRoom
  bool sent;
};

// Texts that the host records could not hold whole, or with control bytes,
// are refused before anything goes out: EnterRoomCallback -7 with every
// other byte zero, on a library thread, and no request on the wire. The
// longest texts that fit are sent.
TEST_F(ApiTest, RequestsNamingTextsTheRecordsCannotHoldAreRefusedLocally) {
  const RequestTextCase cases[] = {
      {"uid of 31 bytes", std::string(31, 'u'), "123456", "key", "", false,
       true},
      {"uid of 32 bytes", std::string(32, 'u'), "123456", "key", "", false,
       false},
      {"uid with a control byte", "bob\x01", "123456", "key", "", false, false},
      {"room id of 9 bytes", "bob", "123456789", "key", "", false, true},
      {"room id of 10 bytes", "bob", "1234567890", "key", "", false, false},
      {"room id with an escape", "bob", "12\x1b[2J", "key", "", false, false},
      {"key of 15 bytes", "bob", "123456", std::string(15, 'k'), "", false,
       true},
      {"key of 16 bytes", "bob", "123456", std::string(16, 'k'), "", false,
       false},
      {"key with DEL", "bob", "123456", "k\x7f", "", false, false},
      {"creation, theme of 63 bytes", "alice", "", "key", std::string(63, 't'),
       true, true},
      {"creation, theme of 64 bytes", "alice", "", "key", std::string(64, 't'),
       true, false},
      {"creation, theme with a tab", "alice", "", "key", "a\tb", true, false},
      {"creation, key of 16 bytes", "alice", "", std::string(16, 'k'), "t",
       true, false},
      {"creation, uid of 32 bytes", std::string(32, 'a'), "", "key", "t", true,
       false},
  };
  StartSession();
  for (const RequestTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetEvents();
    service_->ClearFrames();
    const int cmd = c.create ? 2100 : 2101;
    if (c.create) {
      RoomSettings settings;
      std::memset(&settings, 0, sizeof(settings));
      std::memcpy(settings.room_theme, c.theme.data(), c.theme.size());
      std::memcpy(settings.room_key, c.key.data(), c.key.size());
      CreateRoom(c.uid.c_str(), 0, &settings);
    } else {
      EnterRoom(c.uid.c_str(), c.room_id.c_str(), c.key.c_str(), false);
    }
    if (c.sent) {
      ASSERT_TRUE(service_->WaitFor([cmd](const auto& frames) {
        for (const auto& f : frames) {
          if (f.cmd == cmd) return true;
        }
        return false;
      }));
      EXPECT_TRUE(EventsNamed("EnterRoomCallback").empty());
      continue;
    }
    ASSERT_TRUE(WaitForEvents("EnterRoomCallback"));
    const HostEvent event = EventsNamed("EnterRoomCallback")[0];
    EXPECT_NE(event.thread, std::this_thread::get_id());
    EnterRoomResult expected;
    std::memset(&expected, 0, sizeof(expected));
    expected.result = PARLEY_INVALID_REQUEST;
    ASSERT_EQ(sizeof(expected), event.bytes.size());
    EXPECT_EQ(0, std::memcmp(&expected, event.bytes.data(), sizeof(expected)));
    // Nothing went out: the heartbeat behind it is the only frame.
    Deliver(Content(2213));
    EXPECT_TRUE(service_->frames_with_cmd(cmd).empty());
  }
  // Keys are never logged, not even refused ones.
  EXPECT_FALSE(Logged(std::string(16, 'k')));
  EXPECT_TRUE(Logged("EnterRoom not sent: its room_key of 16 bytes"));
}

// The room service's refusal of a request (2230) reaches the host as
// RequestRefusedCallback with the request and the reason's constant (an
// unknown token is "other"); for an entry or a creation EnterRoomCallback
// with -7 comes first. The reason is logged escaped.
TEST_F(ApiTest, ServiceRefusalsReachTheHostWithRequestAndReason) {
  struct Case {
    int request;
    const char* reason;
    bool entry;  // EnterRoomCallback(-7) first
    int expected_reason;
  };
  const Case cases[] = {
      {2101, "invalid_uid", true, PARLEY_REFUSED_INVALID_TEXT},
      {2100, "invalid_theme", true, PARLEY_REFUSED_INVALID_TEXT},
      {2101, "rate_limited", true, PARLEY_REFUSED_RATE_LIMITED},
      {2100, "bridge_failed", true, PARLEY_REFUSED_BRIDGE_FAILED},
      {2107, "invalid_uid", false, PARLEY_REFUSED_INVALID_TEXT},
      {2106, "not_admin", false, PARLEY_REFUSED_NOT_ADMIN},
      {2103, "not_member", false, PARLEY_REFUSED_NOT_MEMBER},
      {2114, "wrong_state", false, PARLEY_REFUSED_WRONG_STATE},
      {2110, "muted_by_admin", false, PARLEY_REFUSED_MUTED_BY_ADMIN},
      {2109, "not_own_uid", false, PARLEY_REFUSED_NOT_OWN_UID},
      {2117, "no_such_member", false, PARLEY_REFUSED_NO_SUCH_MEMBER},
      {2113, "no_such_room", false, PARLEY_REFUSED_NO_SUCH_ROOM},
      // Sent for resumes; the mapping is the token's whatever the code.
      {2110, "bad_token", false, PARLEY_REFUSED_BAD_TOKEN},
      {2118, "too_large\x1b[2J", false, PARLEY_REFUSED_OTHER},
      {2119, "a_reason_of_tomorrow", false, PARLEY_REFUSED_OTHER},
  };
  StartSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    testing::ResetEvents();
    Json::Value data;
    data["request"] = c.request;
    data["reason"] = c.reason;
    Deliver(Content(2230, data));
    std::vector<HostEvent> events = RoomEvents();
    ASSERT_EQ(c.entry ? 2u : 1u, events.size());
    if (c.entry) {
      EXPECT_EQ("EnterRoomCallback", events[0].name);
      EnterRoomResult expected;
      std::memset(&expected, 0, sizeof(expected));
      expected.result = PARLEY_INVALID_REQUEST;
      EXPECT_EQ(
          0, std::memcmp(&expected, events[0].bytes.data(), sizeof(expected)));
    }
    EXPECT_EQ("RequestRefusedCallback", events.back().name);
    EXPECT_EQ(c.request, events.back().status);
    EXPECT_EQ(c.expected_reason, events.back().reason);
  }
  EXPECT_TRUE(Logged("refused request 2118: too_large\\x1b[2J"));
  EXPECT_FALSE(Logged("\x1b"));
}

}  // namespace
}  // namespace parley
