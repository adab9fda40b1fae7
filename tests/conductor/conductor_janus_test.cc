// The Conductor's gateway side against the scripted fake gateway (over the
// real transport) and the scripted room service (over a real RoomHandle):
// the wire text of every request, the dispatch of every incoming kind, the
// transaction registry, the audiobridge reply handlers and the order of the
// two links in a room visit.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/parley.h"
#include "conductor/conductor.h"
#include "janus/peer_connection_client.h"
#include "platform/settings.h"
#include "room/room_handle.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/scripted_room_service.h"
#include "tests/fixtures/stub_media_engine.h"
#include "tests/fixtures/test_json.h"
#include "tests/fixtures/wait_until.h"
#include "tests/janus/janus_test_support.h"

namespace parley {
namespace {

using std::chrono::milliseconds;
using testing::FakeGateway;
using testing::LogCapture;
using testing::MediaStub;
using testing::ScriptedRoomService;

constexpr milliseconds kDeadline{10000};

using testing::CompactJson;
using testing::ParseJson;
using testing::WaitUntil;
// Both ids need more than 32 bits, so that a cut to 32 bits would show.
constexpr int64_t kSession = 4294967296LL * 3 + 11;
constexpr int64_t kHandle = 4294967296LL * 5 + 7;
constexpr char kSecret[] = "adm1234";
constexpr char kRoom[] = "123456";
constexpr char kKey[] = "key9";
// Grace of a bridge leaving in these tests.
constexpr int kLeaveGraceMs = 300;

// `text` followed by zeros up to `size` bytes.
std::string Padded(const std::string& text, size_t size) {
  std::string bytes = text;
  bytes.resize(size, '\0');
  return bytes;
}

// One process-wide record of what crossed the two links and the host
// interface, in the order it happened. Host callbacks are plain functions,
// so it has to be static; the fixture clears it for every test.
class Timeline {
 public:
  static void Add(const std::string& entry) {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Entries().push_back(entry);
    }
    Changed().notify_all();
  }
  static std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Entries();
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Entries().clear();
  }
  static bool WaitForCount(const std::string& entry, size_t count) {
    std::unique_lock<std::mutex> lock(Mutex());
    return Changed().wait_for(lock, kDeadline, [&] {
      return static_cast<size_t>(std::count(Entries().begin(), Entries().end(),
                                            entry)) >= count;
    });
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::condition_variable& Changed() {
    static std::condition_variable changed;
    return changed;
  }
  static std::vector<std::string>& Entries() {
    static std::vector<std::string> entries;
    return entries;
  }
};

// What the host callbacks received.
struct HostRecord {
  std::mutex mutex;
  std::vector<std::string> created_rooms;
  std::vector<EnterRoomResult> entered;
  std::vector<std::string> enter_events;
  std::vector<std::string> leave_events;
  std::vector<std::string> participants;  // full lists, before enter_room
  std::vector<std::string> talking;       // "uid 1" / "uid 0"
};
HostRecord& Host() {
  static HostRecord record;
  return record;
}

void OnCreateRoom(const char* room_id) {
  {
    std::lock_guard<std::mutex> lock(Host().mutex);
    Host().created_rooms.push_back(room_id);
  }
  Timeline::Add("host:create_room");
}
void OnEnterRoom(const EnterRoomResult* result) {
  {
    std::lock_guard<std::mutex> lock(Host().mutex);
    Host().entered.push_back(*result);
  }
  Timeline::Add("host:enter_room " + std::to_string(result->result));
}
void OnEnterEvent(const char* uid) {
  {
    std::lock_guard<std::mutex> lock(Host().mutex);
    Host().enter_events.push_back(uid);
  }
  Timeline::Add("host:enter_event");
}
void OnNewAdmin(const char*) { Timeline::Add("host:new_admin"); }
void OnLeaveEvent(const char* uid) {
  {
    std::lock_guard<std::mutex> lock(Host().mutex);
    Host().leave_events.push_back(uid);
  }
  Timeline::Add(std::string("host:leave_event ") + uid);
}
void OnParticipants(const char* participants) {
  {
    std::lock_guard<std::mutex> lock(Host().mutex);
    Host().participants.push_back(participants);
  }
  Timeline::Add("host:participants");
}
void OnTalking(const char* uid, int talking) {
  std::lock_guard<std::mutex> lock(Host().mutex);
  Host().talking.push_back(std::string(uid) + " " + std::to_string(talking));
}

// The service thread's pump as the Conductor sees it: records each post and
// frees its data as the receiving case would.
class RecordingMainWindow : public MainWindow {
 public:
  struct Post {
    int msg_id = 0;
    bool has_data = false;
    int64_t handle_id = 0;
    std::string sdp;
  };
  void SetCallback(MainWndCallback*) override {}
  void PostToServiceThread(int msg_id, void* data) override {
    Post post;
    post.msg_id = msg_id;
    post.has_data = data != nullptr;
    if (msg_id == BRIDGE_JOINED && data != nullptr) {
      post.handle_id = *static_cast<int64_t*>(data);
    }
    if (msg_id == REMOTE_ANSWER && data != nullptr) {
      auto* answer = static_cast<RemoteDescription*>(data);
      post.handle_id = answer->handle_id;
      post.sdp = answer->sdp;
    }
    Conductor::ReleaseServiceData(msg_id, data);
    std::function<void(const Post&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      posts_.push_back(post);
      hook = hook_;
    }
    Timeline::Add("post:" + std::to_string(msg_id));
    if (hook) hook(post);
  }
  // Runs after each post, standing in for the service thread's work.
  void set_hook(std::function<void(const Post&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<Post> posts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }
  size_t Count(int msg_id) const {
    size_t n = 0;
    for (const Post& post : posts()) n += post.msg_id == msg_id;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Post> posts_;
  std::function<void(const Post&)> hook_;
};

std::string JanusReply(const char* kind, const std::string& transaction,
                       const Json::Value& data,
                       const Json::Value& jsep = Json::Value()) {
  Json::Value reply(Json::objectValue);
  reply["janus"] = kind;
  reply["transaction"] = transaction;
  reply["session_id"] = Json::Int64(kSession);
  reply["sender"] = Json::Int64(kHandle);
  reply["plugindata"]["plugin"] = "janus.plugin.audiobridge";
  reply["plugindata"]["data"] = data;
  if (!jsep.isNull()) reply["jsep"] = jsep;
  return CompactJson(reply);
}

Json::Value BridgeData(const char* audiobridge) {
  Json::Value data(Json::objectValue);
  data["audiobridge"] = audiobridge;
  return data;
}

Json::Value BridgeErrorData(int code, const char* text) {
  Json::Value data = BridgeData("event");
  data["error_code"] = code;
  data["error"] = text;
  return data;
}

// Answers like the gateway: a session for "create", a handle for "attach",
// an ack for "keepalive", and a plausible reply for every audiobridge
// request, unless a test holds the replies back or makes the bridge refuse.
class JanusScript {
 public:
  FakeGateway::Responder Responder() {
    return [this](const std::string& text) { return Answer(text); };
  }
  void set_hold_session(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_session_ = hold;
  }
  void set_hold_messages(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_messages_ = hold;
  }
  // The bridge refuses `request` with this code and text, `times` times
  // (0: always).
  void Refuse(const std::string& request, int code, const char* text,
              int times = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_[request] = BridgeErrorData(code, text);
    refusals_left_[request] = times;
  }
  // The participants the "joined" answer lists.
  void set_join_participants(const Json::Value& participants) {
    std::lock_guard<std::mutex> lock(mutex_);
    join_participants_ = participants;
  }
  // What "listparticipants" answers: the bridge room's participants.
  void set_participants(const Json::Value& participants) {
    std::lock_guard<std::mutex> lock(mutex_);
    participants_ = participants;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    join_participants_ = Json::Value(Json::arrayValue);
    hold_session_ = false;
    hold_messages_ = false;
    refusals_.clear();
    refusals_left_.clear();
    participants_ = Json::Value();
  }

 private:
  std::vector<std::string> Answer(const std::string& text) {
    const Json::Value request = ParseJson(text);
    const std::string kind = request["janus"].asString();
    const std::string transaction = request["transaction"].asString();
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value id(Json::objectValue);
    if (kind == "create") {
      if (hold_session_) return {};
      id["id"] = Json::Int64(kSession);
      return {Success(transaction, id)};
    }
    if (kind == "attach") {
      id["id"] = Json::Int64(kHandle);
      return {Success(transaction, id)};
    }
    if (kind == "keepalive") {
      return {"{\"janus\":\"ack\",\"transaction\":\"" + transaction + "\"}"};
    }
    if (kind != "message" || hold_messages_) return {};
    const std::string name = request["body"]["request"].asString();
    const bool asynchronous =
        name == "join" || name == "leave" || name == "configure";
    auto refusal = refusals_.find(name);
    if (refusal != refusals_.end()) {
      std::string reply = JanusReply(asynchronous ? "event" : "success",
                                     transaction, refusal->second);
      if (refusals_left_[name] > 0 && --refusals_left_[name] == 0) {
        refusals_.erase(refusal);
      }
      return {reply};
    }
    if (name == "join") {
      Json::Value data = BridgeData("joined");
      data["room"] = request["body"]["room"];
      data["id"] = request["body"]["id"];
      data["participants"] = join_participants_;
      return {JanusReply("event", transaction, data)};
    }
    if (name == "leave") {
      return {JanusReply("event", transaction, BridgeData("left"))};
    }
    if (name == "configure") {
      Json::Value data = BridgeData("event");
      data["result"] = "ok";
      Json::Value jsep(Json::objectValue);
      jsep["type"] = "answer";
      jsep["sdp"] = "v=0\r\nanswer\r\n";
      return {JanusReply("event", transaction, data, jsep)};
    }
    if (name == "create") {
      return {JanusReply("success", transaction, BridgeData("created"))};
    }
    if (name == "destroy") {
      return {JanusReply("success", transaction, BridgeData("destroyed"))};
    }
    if (name == "listparticipants") {
      Json::Value data = BridgeData("participants");
      data["room"] = request["body"]["room"];
      data["participants"] = participants_;
      return {JanusReply("success", transaction, data)};
    }
    return {JanusReply("success", transaction, BridgeData("success"))};
  }

  static std::string Success(const std::string& transaction,
                             const Json::Value& data) {
    Json::Value reply(Json::objectValue);
    reply["janus"] = "success";
    reply["transaction"] = transaction;
    reply["data"] = data;
    return CompactJson(reply);
  }

  std::mutex mutex_;
  Json::Value join_participants_{Json::arrayValue};
  bool hold_session_ = false;
  bool hold_messages_ = false;
  std::map<std::string, Json::Value> refusals_;
  std::map<std::string, int> refusals_left_;
  // Null by default: a reply without a list, which leaves the room be.
  Json::Value participants_;
};

class ConductorGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetMediaStub();
    Timeline::Clear();
    {
      std::lock_guard<std::mutex> lock(Host().mutex);
      Host().created_rooms.clear();
      Host().entered.clear();
      Host().enter_events.clear();
      Host().leave_events.clear();
      Host().participants.clear();
      Host().talking.clear();
    }
    gateway_.set_responder(script_.Responder());
    room_service_.set_frame_handler([](const ScriptedRoomService::Frame& f) {
      Timeline::Add("room:" + std::to_string(f.cmd));
    });

    RoomHandle::Config config;
    config.port = room_service_.port();
    config.heartbeat = std::chrono::minutes(10);
    room_ = std::make_unique<RoomHandle>(config);
    ASSERT_EQ(room_->Start(), 0);
    ASSERT_TRUE(room_service_.WaitForConnections(1));
    HostCallbacks& cb = room_->callbacks();
    cb.create_room.store(&OnCreateRoom);
    cb.enter_room.store(&OnEnterRoom);
    cb.enter_event.store(&OnEnterEvent);
    cb.new_admin.store(&OnNewAdmin);
    cb.leave_event.store(&OnLeaveEvent);
    cb.talking_event.store(&OnTalking);

    // Ticks are driven by the tests themselves (OnKeepaliveTimer).
    client_ = std::make_unique<PeerConnectionWsClient>(std::chrono::hours(1),
                                                       std::chrono::hours(1));
    link_ = std::make_unique<WsClientLink>(client_.get());
    Settings settings = DefaultSettings();
    settings.room_secret = kSecret;
    settings.bridge_leave_grace_ms = kLeaveGraceMs;
    conductor_ = new RefCountedObject<Conductor>(
        link_.get(), &main_wnd_, room_.get(), settings, &MediaStub());
  }

  void TearDown() override {
    conductor_->Detach();
    conductor_ = nullptr;
    client_.reset();
    room_->Stop();
    room_.reset();
  }

  // Connects to the fake gateway and waits for the session and handle.
  void OpenSession() {
    conductor_->ConnectGateway("127.0.0.1", gateway_.port());
    ASSERT_TRUE(WaitUntil([&] { return conductor_->handle_id() == kHandle; }));
  }

  // Enters kRoom as `uid` through the room service: 2101 on the room link,
  // the answer 2202 with `data`, the "join" on the gateway, and waits for
  // the bridge's "joined" to have been handled.
  void Enter(const std::string& uid, bool muted, const Json::Value& data) {
    const size_t joined = main_wnd_.Count(BRIDGE_JOINED);
    room_->EnterRoom(uid, kRoom, kKey, muted);
    Json::Value content(Json::objectValue);
    content["result"] = 2202;
    content["data"] = data;
    ASSERT_TRUE(room_service_.SendContent(content));
    ASSERT_TRUE(
        WaitUntil([&] { return main_wnd_.Count(BRIDGE_JOINED) > joined; }));
    // The join handler goes on after its post; let it finish.
    SyncGateway();
    FlushRoomLink();
  }

  // Enters kRoom as u1, the room's administrator.
  void EnterAsAdmin() {
    Json::Value data(Json::objectValue);
    data["room_admin"] = "u1";
    Enter("u1", false, data);
  }

  // Makes `uid` the administrator through the room service (result 2223).
  void NewAdmin(const std::string& uid) {
    Json::Value content(Json::objectValue);
    content["result"] = 2223;
    content["data"]["uid"] = uid;
    const size_t before = CountOf("host:new_admin");
    ASSERT_TRUE(room_service_.SendContent(content));
    ASSERT_TRUE(Timeline::WaitForCount("host:new_admin", before + 1));
  }

  static size_t CountOf(const std::string& entry) {
    std::vector<std::string> all = Timeline::Get();
    return std::count(all.begin(), all.end(), entry);
  }

  // Sends a heartbeat on the room link and waits for it: everything the
  // library sent on that link before has arrived by then.
  void FlushRoomLink() {
    const size_t before = room_service_.frames_with_cmd(2119).size();
    room_->SendHeartbeat();
    ASSERT_TRUE(room_service_.WaitFor([&](const auto& frames) {
      size_t n = 0;
      for (const auto& f : frames) n += f.cmd == 2119;
      return n > before;
    }));
  }

  // Runs `action`, then sends a "leave" to the gateway (never gated) and
  // returns the texts that arrived in between.
  std::vector<std::string> SentBy(const std::function<void()>& action) {
    const size_t before = gateway_.texts().size();
    action();
    script_.set_hold_messages(true);
    conductor_->BridgeLeave(kHandle);
    EXPECT_TRUE(gateway_.WaitFor([before](const std::vector<std::string>& t) {
      return t.size() > before &&
             ParseJson(t.back())["body"]["request"].asString() == "leave";
    }));
    std::vector<std::string> texts = gateway_.texts();
    EXPECT_EQ(ParseJson(texts.back())["body"]["request"].asString(), "leave");
    texts.pop_back();
    return std::vector<std::string>(texts.begin() + before, texts.end());
  }

  // Waits until every gateway reply sent so far has been handled: the fake
  // sends one more reply behind them, for a transaction of our own.
  // A 2224 event after an entry as administrator or as a member: the
  // bridge room is destroyed by the administrator's library alone.
  void CheckRoomDestroyedEvent(bool admin);

  void SyncGateway() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    const std::string id = "sync" + std::to_string(++syncs_);
    conductor_->RegisterTransaction(
        id, [done](const GatewayReply&) { *done = true; }, nullptr, nullptr);
    ASSERT_TRUE(gateway_.SendText("{\"janus\":\"success\",\"transaction\":\"" +
                                  id + "\"}"));
    ASSERT_TRUE(WaitUntil([&] { return done->load(); }));
  }

  std::string LastTransaction() {
    std::vector<std::string> texts = gateway_.texts();
    return texts.empty() ? ""
                         : ParseJson(texts.back())["transaction"].asString();
  }

  FakeGateway gateway_;
  JanusScript script_;
  ScriptedRoomService room_service_;
  RecordingMainWindow main_wnd_;
  std::unique_ptr<RoomHandle> room_;
  std::unique_ptr<PeerConnectionWsClient> client_;
  std::unique_ptr<WsClientLink> link_;
  scoped_refptr<Conductor> conductor_;
  int syncs_ = 0;
};

// A transaction id: 12 characters from A-Z, a-z and 0-9.
bool IsTransactionId(const std::string& id) {
  return id.size() == 12 &&
         std::all_of(id.begin(), id.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

TEST_F(ConductorGatewayTest, SessionAndHandleOnTheWire) {
  OpenSession();
  EXPECT_EQ(conductor_->session_id(), kSession);
  EXPECT_EQ(conductor_->handle_id(), kHandle);
  std::vector<std::string> texts = gateway_.texts();
  ASSERT_EQ(texts.size(), 2u);
  const std::string t1 = ParseJson(texts[0])["transaction"].asString();
  const std::string t2 = ParseJson(texts[1])["transaction"].asString();
  EXPECT_TRUE(IsTransactionId(t1)) << t1;
  EXPECT_TRUE(IsTransactionId(t2)) << t2;
  EXPECT_NE(t1, t2);
  EXPECT_EQ(texts[0],
            "{\n"
            "   \"janus\" : \"create\",\n"
            "   \"transaction\" : \"" +
                t1 +
                "\"\n"
                "}");
  EXPECT_EQ(texts[1],
            "{\n"
            "   \"janus\" : \"attach\",\n"
            "   \"plugin\" : \"janus.plugin.audiobridge\",\n"
            "   \"session_id\" : 12884901899,\n"
            "   \"transaction\" : \"" +
                t2 +
                "\"\n"
                "}");
}

TEST_F(ConductorGatewayTest, KeepaliveOnlyOnceTheSessionExists) {
  script_.set_hold_session(true);
  conductor_->ConnectGateway("127.0.0.1", gateway_.port());
  ASSERT_TRUE(gateway_.WaitForTexts(1));
  conductor_->OnKeepaliveTimer();
  conductor_->OnKeepaliveTimer();

  // The session arrives: attach follows, and only then a tick is sent.
  Json::Value id(Json::objectValue);
  id["id"] = Json::Int64(kSession);
  const std::string create = gateway_.texts()[0];
  Json::Value reply(Json::objectValue);
  reply["janus"] = "success";
  reply["transaction"] = ParseJson(create)["transaction"];
  reply["data"] = id;
  ASSERT_TRUE(gateway_.SendText(CompactJson(reply)));
  ASSERT_TRUE(WaitUntil([&] { return conductor_->handle_id() == kHandle; }));
  conductor_->OnKeepaliveTimer();
  ASSERT_TRUE(gateway_.WaitForTexts(3));
  std::vector<std::string> texts = gateway_.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(ParseJson(texts[1])["janus"].asString(), "attach");
  const std::string t = ParseJson(texts[2])["transaction"].asString();
  EXPECT_TRUE(IsTransactionId(t)) << t;
  EXPECT_EQ(texts[2],
            "{\n"
            "   \"janus\" : \"keepalive\",\n"
            "   \"session_id\" : 12884901899,\n"
            "   \"transaction\" : \"" +
                t +
                "\"\n"
                "}");
}

// The styled text of an audiobridge message to kHandle in kSession, built
// here by hand so that a change of writer or member order shows.
std::string MessageText(const std::vector<std::string>& body_lines,
                        const std::vector<std::string>& jsep_lines = {}) {
  std::string text = "{\n   \"body\" : {\n";
  for (size_t i = 0; i < body_lines.size(); ++i) {
    text +=
        "      " + body_lines[i] + (i + 1 < body_lines.size() ? ",\n" : "\n");
  }
  text +=
      "   },\n   \"handle_id\" : 21474836487,\n"
      "   \"janus\" : \"message\",\n";
  if (!jsep_lines.empty()) {
    text += "   \"jsep\" : {\n";
    for (size_t i = 0; i < jsep_lines.size(); ++i) {
      text +=
          "      " + jsep_lines[i] + (i + 1 < jsep_lines.size() ? ",\n" : "\n");
    }
    text += "   },\n";
  }
  text +=
      "   \"session_id\" : 12884901899,\n"
      "   \"transaction\" : \"@T@\"\n}";
  return text;
}

struct RequestCase {
  const char* name;
  bool administrative;
  std::function<void(Conductor*)> make;
  std::string expected;  // "@T@" stands for the transaction id
};

std::vector<RequestCase> RequestCases() {
  const std::string secret = std::string("\"secret\" : \"") + kSecret + "\"";
  const std::string room = std::string("\"room\" : \"") + kRoom + "\"";
  return {
      {"create", false,
       [](Conductor* c) { c->BridgeCreate(kHandle, "654321", "pin7"); },
       MessageText({"\"audio_active_packets\" : 100",
                    "\"audio_level_average\" : 25",
                    "\"audiolevel_event\" : true", "\"is_private\" : false",
                    "\"pin\" : \"pin7\"", "\"request\" : \"create\"",
                    "\"room\" : \"654321\"", secret})},
      {"join", false,
       [](Conductor* c) { c->BridgeJoin(kHandle, "654321", "pin7", "u5"); },
       MessageText({"\"id\" : \"u5\"", "\"muted\" : false",
                    "\"pin\" : \"pin7\"", "\"request\" : \"join\"",
                    "\"room\" : \"654321\""})},
      {"leave", false, [](Conductor* c) { c->RequestLeave(); },
       MessageText({"\"request\" : \"leave\""})},
      {"kick", true, [](Conductor* c) { c->RequestKick("u7"); },
       MessageText(
           {"\"id\" : \"u7\"", "\"request\" : \"kick\"", room, secret})},
      {"kick_all", true, [](Conductor* c) { c->RequestKickAll(); },
       MessageText({"\"request\" : \"kick_all\"", room, secret})},
      {"mute", true, [](Conductor* c) { c->RequestMute("u7"); },
       MessageText(
           {"\"id\" : \"u7\"", "\"request\" : \"mute\"", room, secret})},
      {"mute_room", true, [](Conductor* c) { c->RequestMuteRoom(); },
       MessageText({"\"request\" : \"mute_room\"", room, secret})},
      {"unmute", true, [](Conductor* c) { c->RequestUnmute("u7"); },
       MessageText(
           {"\"id\" : \"u7\"", "\"request\" : \"unmute\"", room, secret})},
      {"unmute_room", true, [](Conductor* c) { c->RequestUnmuteRoom(); },
       MessageText({"\"request\" : \"unmute_room\"", room, secret})},
      {"destroy", true, [](Conductor* c) { c->RequestDestroy(); },
       MessageText({"\"request\" : \"destroy\"", room, secret})},
      {"configure", false,
       [](Conductor* c) {
         c->OnLocalDescription(kHandle, "offer", "v=0\r\no=- 1 2 IN IP4 x\r\n");
       },
       MessageText({"\"audio\" : true", "\"request\" : \"configure\""},
                   {"\"sdp\" : \"v=0\\r\\no=- 1 2 IN IP4 x\\r\\n\"",
                    "\"type\" : \"offer\""})},
  };
}

TEST_F(ConductorGatewayTest, EveryRequestOnTheWire) {
  OpenSession();
  EnterAsAdmin();
  script_.set_hold_messages(true);
  for (const RequestCase& row : RequestCases()) {
    SCOPED_TRACE(row.name);
    const size_t before = gateway_.texts().size();
    row.make(conductor_.get());
    ASSERT_TRUE(gateway_.WaitForTexts(before + 1));
    const std::string text = gateway_.texts()[before];
    const std::string t = ParseJson(text)["transaction"].asString();
    EXPECT_TRUE(IsTransactionId(t)) << t;
    std::string expected = row.expected;
    expected.replace(expected.find("@T@"), 3, t);
    EXPECT_EQ(text, expected);
  }
}

// The bridge's prebuffering of the local audio: absent from "join" unless
// set (the row above pins the default text), the packet count when set.
TEST_F(ConductorGatewayTest, JoinCarriesThePrebufferWhenSet) {
  Settings settings = conductor_->settings();
  settings.bridge_prebuffer_packets = 2;
  conductor_->Detach();
  conductor_ = new RefCountedObject<Conductor>(
      link_.get(), &main_wnd_, room_.get(), settings, &MediaStub());
  OpenSession();
  EnterAsAdmin();
  script_.set_hold_messages(true);
  const size_t before = gateway_.texts().size();
  conductor_->BridgeJoin(kHandle, "654321", "pin7", "u5");
  ASSERT_TRUE(gateway_.WaitForTexts(before + 1));
  const Json::Value body = ParseJson(gateway_.texts()[before])["body"];
  EXPECT_EQ(body["request"].asString(), "join");
  EXPECT_EQ(body["prebuffer"], 2);
}

// Every member holds the secret, so administrative requests leave only
// when the room service last named the local user as administrator.
TEST_F(ConductorGatewayTest, AdministrativeRequestsOnlyFromTheAdministrator) {
  LogCapture log(Severity::kWarning);
  OpenSession();
  EnterAsAdmin();
  NewAdmin("u2");
  for (const RequestCase& row : RequestCases()) {
    if (!row.administrative) continue;
    SCOPED_TRACE(row.name);
    LogCapture::Clear();
    EXPECT_TRUE(SentBy([&] { row.make(conductor_.get()); }).empty());
    EXPECT_TRUE(LogCapture::Has(std::string("1 Not sending \"") + row.name +
                                "\" to the audio bridge: the local user is "
                                "not the room's administrator "
                                "(EnterRoomResult.room_admin, then "
                                "NewAdminEventCallback, name who is)"));
  }
  // Handed back: the requests go out again.
  NewAdmin("u1");
  std::vector<std::string> sent =
      SentBy([&] { conductor_->RequestKick("u7"); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ParseJson(sent[0])["body"]["request"].asString(), "kick");
}

// The room service's mute events make the administrator's library mute
// the member on the bridge too (per participant for mute-all, after asking
// who is there), so that a muted member stays silent whatever its client
// does.
TEST_F(ConductorGatewayTest, AdministratorMirrorsMutesOnTheBridge) {
  OpenSession();
  EnterAsAdmin();
  script_.set_hold_messages(true);
  struct Case {
    int result;
    const char* uid;
    const char* request;  // the bridge request that follows
  };
  const Case cases[] = {
      {2219, "u7", "mute"},
      {2220, "u7", "unmute"},
      {2221, nullptr, "listparticipants"},
      {2222, nullptr, "listparticipants"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const size_t before = gateway_.texts().size();
    Json::Value content(Json::objectValue);
    content["result"] = c.result;
    if (c.uid != nullptr) content["data"]["uid"] = c.uid;
    ASSERT_TRUE(room_service_.SendContent(content));
    ASSERT_TRUE(gateway_.WaitForTexts(before + 1));
    const Json::Value body = ParseJson(gateway_.texts()[before])["body"];
    EXPECT_EQ(body["request"].asString(), c.request);
    EXPECT_EQ(body["room"].asString(), kRoom);
    if (c.uid != nullptr) {
      EXPECT_EQ(body["id"].asString(), c.uid);
    }
  }
}

struct IncomingCase {
  std::string text;
  const char* log;  // the one line expected, or null for none
};

TEST_F(ConductorGatewayTest, EveryIncomingKind) {
  LogCapture log(Severity::kInfo);
  const IncomingCase kCases[] = {
      {R"({"janus": "ack", "transaction": "x"})", "0 Got an ack on session. "},
      {R"({"janus": "trickle", "candidate": {"completed": true}})",
       "0 Got a trickle candidate from Janus. "},
      {R"({"janus": "hangup", "reason": "DTLS alert"})",
       "0 A plugin asked the core to hangup a PeerConnection on one of our "
       "handles! "},
      {R"({"janus": "detached"})",
       "0 A plugin asked the core to detach one of our handles! "},
      {R"({"janus": "media", "type": "audio", "receiving": true})",
       "0 Media started/stopped flowing. "},
      {R"({"janus": "slowlink", "uplink": true})", "0 Got a slowlink event! "},
      {R"({"janus": "error", "transaction": "x", "error": {"code": 458}})",
       "1 The gateway refused a request: error 458 "},
      {R"({"janus": "event", "plugindata": {"data": {"audiobridge": "talking"}}})",
       "0 Got a plugin event! "},
      {R"({"janus": "keepalive"})", nullptr},
      {R"({"janus": "timeout", "session_id": 1})", nullptr},
      {R"({"janus": "Ack"})", nullptr},
      {R"({"janus": "server_info"})", nullptr},
      {R"({"transaction": "x"})", nullptr},
      {R"(["janus", "ack"])", nullptr},
      {R"({"janus": {"kind": "ack"}})", nullptr},
      {"not json", "1 Received unknown message. (8 bytes, not JSON)"},
      {"{\"janus\": \"ack\"",
       "1 Received unknown message. (15 bytes, not JSON)"},
      // Nested past the bound: dropped like any other non-JSON text, where
      // jsoncpp's own limit would throw through the receive thread.
      {std::string(1001, '['),
       "1 Received unknown message. (1001 bytes, not JSON)"},
      {std::string(100000, '['),
       "1 Received unknown message. (100000 bytes, not JSON)"},
  };
  for (const IncomingCase& row : kCases) {
    SCOPED_TRACE(row.text);
    LogCapture::Clear();
    conductor_->OnGatewayMessage(row.text);
    std::vector<std::string> lines = LogCapture::Lines();
    if (row.log == nullptr) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{row.log});
    }
  }
  EXPECT_EQ(MediaStub().disable_local_audio, 0);
  EXPECT_TRUE(main_wnd_.posts().empty());
}

// Frames that are not JSON reach the same warning over the wire, with their
// size and never their bytes; a binary frame arrives as its hex text.
TEST_F(ConductorGatewayTest, NonJsonAndBinaryFramesAreLoggedWithTheirSize) {
  LogCapture log(Severity::kWarning);
  OpenSession();
  ASSERT_TRUE(gateway_.SendBinary(std::string("\xAB\x01", 2)));
  ASSERT_TRUE(gateway_.SendText("<html>"));
  ASSERT_TRUE(WaitUntil([] {
    const std::vector<std::string> lines = LogCapture::Lines();
    return std::count(lines.begin(), lines.end(),
                      "1 Received unknown message. (6 bytes, not JSON)") == 2;
  }));
}

// The registry: a success runs `success` once and removes the entry; an
// event runs `event` and keeps it; a core error reply runs `error` once
// and removes the entry.
TEST_F(ConductorGatewayTest, TransactionRegistry) {
  struct Counts {
    std::vector<std::string> success, event, error;
  };
  auto counts = std::make_shared<Counts>();
  auto Register = [&](const std::string& id, const std::string& tag) {
    conductor_->RegisterTransaction(
        id,
        [counts, tag](const GatewayReply& r) {
          counts->success.push_back(tag + ":" + r.text);
        },
        [counts, tag](const std::string& a, const std::string&) {
          counts->error.push_back(tag + ":" + a);
        },
        [counts, tag](const GatewayReply& r) {
          counts->event.push_back(tag + ":" + r.text);
        });
  };
  const std::string success = R"({"janus":"success","transaction":"A"})";
  const std::string event = R"({"janus":"event","transaction":"A","x":1})";
  Register("A", "first");
  conductor_->OnGatewayMessage(event);
  conductor_->OnGatewayMessage(event);
  EXPECT_TRUE(counts->error.empty());
  EXPECT_EQ(counts->event,
            (std::vector<std::string>{"first:" + event, "first:" + event}));
  EXPECT_TRUE(counts->success.empty());
  conductor_->OnGatewayMessage(success);
  conductor_->OnGatewayMessage(success);
  conductor_->OnGatewayMessage(event);
  EXPECT_EQ(counts->success, std::vector<std::string>{"first:" + success});
  EXPECT_EQ(counts->event.size(), 2u);

  // A core error ends the request: its error path runs once with the
  // code, and a late success or event for it runs nothing.
  const std::string error =
      R"({"janus":"error","transaction":"Q","error":{"code":458,)"
      R"("reason":"No such session"}})";
  Register("Q", "failing");
  conductor_->OnGatewayMessage(error);
  conductor_->OnGatewayMessage(error);
  conductor_->OnGatewayMessage(R"({"janus":"success","transaction":"Q"})");
  conductor_->OnGatewayMessage(R"({"janus":"event","transaction":"Q"})");
  EXPECT_EQ(counts->error, std::vector<std::string>{"failing:error 458"});
  EXPECT_EQ(counts->success.size(), 1u);
  EXPECT_EQ(counts->event.size(), 2u);

  // A second registration under the same id replaces the first.
  Register("B", "old");
  Register("B", "new");
  conductor_->OnGatewayMessage(R"({"janus":"success","transaction":"B"})");
  ASSERT_EQ(counts->success.size(), 2u);
  EXPECT_EQ(counts->success[1].substr(0, 4), "new:");

  // Replies for nothing pending, or without a transaction, run nothing.
  conductor_->OnGatewayMessage(R"({"janus":"success","transaction":"Z"})");
  conductor_->OnGatewayMessage(R"({"janus":"success"})");
  conductor_->OnGatewayMessage(R"({"janus":"event","transaction":"Z"})");
  EXPECT_EQ(counts->success.size(), 2u);
  EXPECT_EQ(counts->event.size(), 2u);

  // An entry without the callable for the arriving kind runs nothing, and
  // a success callable may register further transactions.
  conductor_->RegisterTransaction("C", nullptr, nullptr, nullptr);
  conductor_->OnGatewayMessage(R"({"janus":"event","transaction":"C"})");
  conductor_->RegisterTransaction(
      "D", [&](const GatewayReply&) { Register("E", "nested"); }, nullptr,
      nullptr);
  conductor_->OnGatewayMessage(R"({"janus":"success","transaction":"D"})");
  conductor_->OnGatewayMessage(R"({"janus":"success","transaction":"E"})");
  ASSERT_EQ(counts->success.size(), 3u);
  EXPECT_EQ(counts->success[2].substr(0, 7), "nested:");
}

struct JoinedCase {
  const char* data;         // "plugindata"."data" of a transactionless event
  const char* enter_event;  // the uid handed to the host, or null
};

TEST_F(ConductorGatewayTest, JoinedNoticeReachesEnterEventCallback) {
  auto joined_by = [](const std::string& id) {
    return R"({"audiobridge":"joined","participants":[{"id":")" + id +
           R"("}]})";
  };
  const std::string exact_data = joined_by(std::string(31, 'x'));
  const std::string long_data = joined_by(std::string(40, 'x'));
  const std::string forged_tail = joined_by(std::string(31, 'b') + "-mallory");
  const JoinedCase kCases[] = {
      {R"({"audiobridge":"joined","participants":[{"id":42}]})", "42"},
      {R"({"audiobridge":"joined","participants":[{"id":"u9"},{"id":"u8"}]})",
       "u9"},
      {exact_data.c_str(), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},  // 31 bytes
      // Texts that would have to be cut to fit name somebody else: the
      // event is dropped instead.
      {long_data.c_str(), nullptr},
      {forged_tail.c_str(), nullptr},
      {R"j({"audiobridge":"joined","participants":[{"id":"bob\u0000 (actually mallory)"}]})j",
       nullptr},
      {R"({"audiobridge":"joined","participants":[{"id":"u\u001b[2J"}]})",
       nullptr},
      {R"({"audiobridge":"joined","participants":[{"id":"u\u007f"}]})",
       nullptr},
      {R"({"audiobridge":"joined","participants":[]})", nullptr},
      {R"({"audiobridge":"joined"})", nullptr},
      {R"({"audiobridge":"joined","participants":{"id":"u9"}})", nullptr},
      {R"({"audiobridge":"joined","participants":[{"display":"u9"}]})",
       nullptr},
      {R"({"audiobridge":"joined","participants":["u9"]})", nullptr},
      {R"({"audiobridge":"Joined","participants":[{"id":"u9"}]})", nullptr},
      {R"({"audiobridge":"left","participants":[{"id":"u9"}]})", nullptr},
  };
  for (const JoinedCase& row : kCases) {
    SCOPED_TRACE(row.data);
    {
      std::lock_guard<std::mutex> lock(Host().mutex);
      Host().enter_events.clear();
    }
    conductor_->OnGatewayMessage(
        std::string(R"({"janus":"event","sender":1,"plugindata":{"data":)") +
        row.data + "}}");
    std::lock_guard<std::mutex> lock(Host().mutex);
    if (row.enter_event == nullptr) {
      EXPECT_TRUE(Host().enter_events.empty());
    } else {
      EXPECT_EQ(Host().enter_events, std::vector<std::string>{row.enter_event});
    }
  }
  // Without a callback nothing is called.
  room_->callbacks().enter_event.store(nullptr);
  conductor_->OnGatewayMessage(
      R"({"janus":"event","plugindata":{"data":{"audiobridge":"joined",)"
      R"("participants":[{"id":"u3"}]}}})");
  std::lock_guard<std::mutex> lock(Host().mutex);
  EXPECT_TRUE(Host().enter_events.empty());
}

struct WebrtcupCase {
  bool is_meeting;
  bool muted;
  bool disables;  // the local audio is switched off
  int request;    // room-service request sent, 0 for none
};

TEST_F(ConductorGatewayTest, WebrtcupDecisions) {
  OpenSession();
  const WebrtcupCase kCases[] = {
      {false, false, true, 0},
      {false, true, true, 0},
      {true, true, true, 2109},
      {true, false, false, 2110},
  };
  for (const WebrtcupCase& row : kCases) {
    SCOPED_TRACE(std::string("meeting ") + (row.is_meeting ? "yes" : "no") +
                 ", muted " + (row.muted ? "yes" : "no"));
    Json::Value data(Json::objectValue);
    data["is_meeting"] = row.is_meeting;
    Enter("u1", row.muted, data);
    room_service_.ClearFrames();
    testing::ResetMediaStub();
    conductor_->OnGatewayMessage(R"({"janus":"webrtcup","sender":1})");
    FlushRoomLink();
    EXPECT_EQ(MediaStub().disable_local_audio, row.disables ? 1 : 0);
    EXPECT_EQ(MediaStub().enable_local_audio, 0);
    std::vector<int> sent;
    for (const auto& f : room_service_.frames()) {
      if (f.cmd != 2119) sent.push_back(f.cmd);
    }
    EXPECT_EQ(sent, row.request == 0 ? std::vector<int>{}
                                     : std::vector<int>{row.request});
  }
}

// One meeting start tells the members once whether the user speaks: when
// the meeting starts before the media is up, "webrtcup" does not announce
// it a second time (the members would get two UnMutedByUser events for
// one uid); when the media is up first, the meeting start announces it.
TEST_F(ConductorGatewayTest, MeetingStartAndWebrtcupAnnounceOnce) {
  struct Case {
    const char* name;
    bool muted;
    bool meeting_first;
    std::vector<int> sent;  // room-service requests, in order
    int disables;           // local audio switched off
    int enables;            // local audio switched on
  };
  const Case kCases[] = {
      {"meeting, then media; unmuted", false, true, {2110}, 0, 1},
      {"meeting, then media; muted", true, true, {2109}, 1, 0},
      {"media, then meeting; unmuted", false, false, {2110}, 1, 1},
      {"media, then meeting; muted", true, false, {2109}, 1, 0},
  };
  OpenSession();
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    Json::Value data(Json::objectValue);
    data["is_meeting"] = false;
    data["room_admin"] = "u2";
    Enter("u1", row.muted, data);
    room_service_.ClearFrames();
    testing::ResetMediaStub();
    auto start_meeting = [&] {
      Json::Value content(Json::objectValue);
      content["result"] = 2225;
      ASSERT_TRUE(room_service_.SendContent(content));
      NewAdmin("u2");  // handled after the meeting start
    };
    if (row.meeting_first) start_meeting();
    conductor_->OnGatewayMessage(R"({"janus":"webrtcup","sender":1})");
    if (!row.meeting_first) start_meeting();
    FlushRoomLink();
    std::vector<int> sent;
    for (const auto& f : room_service_.frames()) {
      if (f.cmd != 2119) sent.push_back(f.cmd);
    }
    EXPECT_EQ(sent, row.sent);
    EXPECT_EQ(MediaStub().disable_local_audio, row.disables);
    EXPECT_EQ(MediaStub().enable_local_audio, row.enables);
  }
}

struct EnterResultCase {
  const char* name;
  std::string data;  // last_data_: the "data" of the 2202 answer
  const char* room_theme;
  int32_t is_meeting;
  int32_t allow_join_in_meeting;
  int32_t nums_of_participants;
  const char* room_admin;
  std::string participants;
};

TEST_F(ConductorGatewayTest, JoinedFillsEnterRoomResultFromRoomData) {
  OpenSession();
  const std::string long_list = "[\"" + std::string(600, 'p') + "\"]";
  const EnterResultCase kCases[] = {
      {"all members",
       R"({"room_theme":"Weekly","is_meeting":true,"allow_join_in_meeting":1,
           "nums_of_participants":3,"room_admin":"u1",
           "participants":["u1",{"uid":"u2"}]})",
       "Weekly", 1, 1, 3, "u1", "[\"u1\",{\"uid\":\"u2\"}]\n"},
      {"count as text, nothing else",
       R"({"nums_of_participants":"3","is_meeting":false})", "", 0, 0, 3, "",
       "null\n"},
      {"unexpected types",
       R"({"room_theme":7,"is_meeting":"yes","allow_join_in_meeting":[1],
           "nums_of_participants":"many","room_admin":{"uid":"u1"}})",
       "7", 0, 0, 0, "", "null\n"},
      // A theme or administrator that would have to be cut is left out;
      // the participant list keeps whole elements only: its one element
      // does not fit, which leaves an empty list, still JSON.
      {"too long for the record",
       R"({"room_theme":")" + std::string(64, 't') + R"(","room_admin":")" +
           std::string(31, 'a') + R"(-mallory","participants":)" + long_list +
           "}",
       "", 0, 0, 0, "", "[]\n"},
      {"control bytes",
       R"j({"room_theme":"a\u0007b","room_admin":"bob\u0000 (actually mallory)",
           "participants":["bob\u0000x"]})j",
       "", 0, 0, 0, "", "[\"bob\\u0000x\"]\n"},
      {"longest that fit",
       R"({"room_theme":")" + std::string(63, 't') + R"(","room_admin":")" +
           std::string(31, 'a') + R"("})",
       "ttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt", 0, 0,
       0, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "null\n"},
  };
  for (const EnterResultCase& row : kCases) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard<std::mutex> lock(Host().mutex);
      Host().entered.clear();
    }
    Enter("u1", false, ParseJson(row.data));
    ASSERT_TRUE(WaitUntil([] {
      std::lock_guard<std::mutex> lock(Host().mutex);
      return !Host().entered.empty();
    }));
    std::lock_guard<std::mutex> lock(Host().mutex);
    ASSERT_EQ(Host().entered.size(), 1u);
    const EnterRoomResult& r = Host().entered[0];
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.is_meeting, row.is_meeting);
    EXPECT_EQ(r.allow_join_in_meeting, row.allow_join_in_meeting);
    EXPECT_EQ(r.nums_of_participants, row.nums_of_participants);
    EXPECT_STREQ(r.room_theme, row.room_theme);
    EXPECT_STREQ(r.room_admin, row.room_admin);
    EXPECT_EQ(std::string(r.participants), row.participants);
    // A field left out is zero to its end, not just at its start.
    EXPECT_EQ(std::string(r.room_admin, sizeof(r.room_admin)),
              Padded(row.room_admin, sizeof(r.room_admin)));
  }
  for (const RecordingMainWindow::Post& post : main_wnd_.posts()) {
    if (post.msg_id == BRIDGE_JOINED) {
      EXPECT_EQ(post.handle_id, kHandle);
    }
  }
}

// A roster longer than the record's field keeps whole elements (valid
// JSON with its line feed), the count stays the room service's, and the
// host gets the whole list before the record.
TEST_F(ConductorGatewayTest, RosterLongerThanItsFieldKeepsWholeElements) {
  OpenSession();
  room_->callbacks().participants.store(&OnParticipants);
  struct Case {
    const char* name;
    Json::Value participants;
    size_t kept;  // elements in the record's field
  };
  auto uids = [](int count, size_t length) {
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < count; ++i) {
      std::string uid = std::to_string(i) + "-";
      uid.resize(length, 'u');
      list.append(uid);
    }
    return list;
  };
  // 2 brackets + n * 33 + (n - 1) commas + line feed <= 511 for n = 14.
  // Uids of 16 bytes are 18 with quotes: 28 of them give 2 + 28 * 19 - 1
  // + 1 = 534, 26 give exactly 496, 27 exactly 515.
  const Case kCases[] = {
      {"17 members, 31-byte uids", uids(17, 31), 14},
      {"14 members, 31-byte uids: fits whole", uids(14, 31), 14},
      {"27 members, 16-byte uids", uids(27, 16), 26},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard<std::mutex> lock(Host().mutex);
      Host().entered.clear();
      Host().participants.clear();
    }
    Timeline::Clear();
    Json::Value data(Json::objectValue);
    data["nums_of_participants"] = row.participants.size();
    data["participants"] = row.participants;
    Enter("u1", false, data);
    ASSERT_TRUE(Timeline::WaitForCount("host:enter_room 0", 1));
    std::lock_guard<std::mutex> lock(Host().mutex);
    ASSERT_EQ(Host().entered.size(), 1u);
    const EnterRoomResult& r = Host().entered[0];
    EXPECT_EQ(r.nums_of_participants,
              static_cast<int32_t>(row.participants.size()));
    const std::string field(r.participants);
    ASSERT_LT(field.size(), sizeof(r.participants));
    ASSERT_FALSE(field.empty());
    EXPECT_EQ(field.back(), '\n');
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    ASSERT_TRUE(reader->parse(field.data(), field.data() + field.size(),
                              &parsed, &errors))
        << errors << " in " << field;
    ASSERT_TRUE(parsed.isArray());
    ASSERT_EQ(parsed.size(), row.kept);
    for (Json::ArrayIndex i = 0; i < parsed.size(); ++i) {
      EXPECT_EQ(parsed[i], row.participants[i]);
    }
    // The whole list, in the same form, came first.
    ASSERT_EQ(Host().participants.size(), 1u);
    EXPECT_EQ(Host().participants[0], CompactJson(row.participants) + "\n");
    std::vector<std::string> order = Timeline::Get();
    auto list_at = std::find(order.begin(), order.end(), "host:participants");
    auto record_at = std::find(order.begin(), order.end(), "host:enter_room 0");
    EXPECT_LT(list_at, record_at);
  }
}

// A participant only on the bridge has its leaving announced as its entry
// was; a room member's leaving is announced once, by the room service,
// whichever link reports it first.
TEST_F(ConductorGatewayTest, BridgeLeavingAnnouncedOnceAfterItsGrace) {
  OpenSession();
  Enter("u1", false, Json::Value(Json::objectValue));
  auto bridge = [&](const std::string& data) {
    conductor_->OnGatewayMessage(
        R"({"janus":"event","sender":1,"plugindata":{"plugin":)"
        R"("janus.plugin.audiobridge","data":)" +
        data + "}}");
  };
  auto joined = [&](const std::string& uid) {
    bridge(R"({"audiobridge":"joined","room":"123456","participants":)"
           R"([{"id":")" +
           uid + R"(","setup":false,"muted":false}]})");
  };
  auto room_left = [&](int result, const std::string& uid) {
    Json::Value content(Json::objectValue);
    content["result"] = result;
    content["data"]["uid"] = uid;
    ASSERT_TRUE(room_service_.SendContent(content));
  };
  auto leaves = [] {
    std::lock_guard<std::mutex> lock(Host().mutex);
    return Host().leave_events;
  };
  struct Case {
    const char* name;
    std::function<void()> steps;
    std::vector<std::string> early;  // leave events right after the steps
    std::vector<std::string> late;   // after the grace
  };
  const Case kCases[] = {
      {"bridge-only participant leaves",
       [&] {
         joined("web1");
         bridge(R"({"audiobridge":"event","room":"123456","leaving":"web1"})");
       },
       {},
       {"web1"}},
      {"bridge-only participant kicked",
       [&] {
         joined("web2");
         bridge(R"({"audiobridge":"event","room":"123456","kicked":"web2"})");
       },
       {},
       {"web2"}},
      {"room member: bridge first, then the room service",
       [&] {
         joined("m2");
         bridge(R"({"audiobridge":"event","room":"123456","leaving":"m2"})");
         room_left(2216, "m2");
         ASSERT_TRUE(Timeline::WaitForCount("host:leave_event m2", 1));
       },
       {"m2"},
       {"m2"}},
      {"room member kicked: the room service's kick event only",
       [&] {
         joined("m3");
         bridge(R"({"audiobridge":"event","room":"123456","kicked":"m3"})");
         room_left(2215, "m3");
         FlushRoomLink();
       },
       {},
       {}},
      {"room member: room service first, then the bridge",
       [&] {
         joined("m4");
         room_left(2216, "m4");
         ASSERT_TRUE(Timeline::WaitForCount("host:leave_event m4", 1));
         bridge(R"({"audiobridge":"event","room":"123456","leaving":"m4"})");
       },
       {"m4"},
       {"m4"}},
      {"entry never announced: nothing",
       [&] {
         bridge(R"({"audiobridge":"event","room":"123456","leaving":"x9"})");
       },
       {},
       {}},
      {"back before the grace ran out: nothing",
       [&] {
         joined("web3");
         bridge(R"({"audiobridge":"event","room":"123456","leaving":"web3"})");
         joined("web3");
       },
       {},
       {}},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard<std::mutex> lock(Host().mutex);
      Host().leave_events.clear();
    }
    const auto start = std::chrono::steady_clock::now();
    row.steps();
    // Not before the grace: the early look must come well inside it.
    ASSERT_LT(std::chrono::steady_clock::now() - start,
              milliseconds(kLeaveGraceMs / 2));
    EXPECT_EQ(leaves(), row.early);
    std::this_thread::sleep_for(milliseconds(kLeaveGraceMs * 2));
    EXPECT_EQ(leaves(), row.late);
  }
}

// Who already talks when the local user joins is reported talking after
// the entry record: the bridge sends no "talking" for it later.
TEST_F(ConductorGatewayTest, ParticipantsTalkingAtTheJoinAreReported) {
  OpenSession();
  script_.set_join_participants(ParseJson(
      R"([{"id":"u7","talking":true},{"id":"u8","talking":false},)"
      R"({"id":"u9"},{"id":42,"talking":true},{"talking":true},"u6"])"));
  Enter("u1", false, Json::Value(Json::objectValue));
  std::lock_guard<std::mutex> lock(Host().mutex);
  EXPECT_EQ(Host().talking, (std::vector<std::string>{"u7 1", "42 1"}));
  ASSERT_EQ(Host().entered.size(), 1u);
}

// The bridge's talking detection reaches the host with the uid and a flag.
TEST_F(ConductorGatewayTest, TalkingNoticesReachTalkingEventCallback) {
  const std::string long_id(40, 't');
  struct Case {
    std::string data;
    const char* talking;  // what the host gets, or null
  };
  const Case kCases[] = {
      {R"({"audiobridge":"talking","room":"1","id":"u2"})", "u2 1"},
      {R"({"audiobridge":"stopped-talking","room":"1","id":"u2"})", "u2 0"},
      {R"({"audiobridge":"talking","id":77})", "77 1"},
      {R"({"audiobridge":"talking","id":")" + long_id + R"("})",
       "ttttttttttttttttttttttttttttttt 1"},  // 31 bytes
      {R"({"audiobridge":"talking"})", nullptr},
      {R"({"audiobridge":"talking","id":["u2"]})", nullptr},
      {R"({"audiobridge":"Talking","id":"u2"})", nullptr},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.data);
    {
      std::lock_guard<std::mutex> lock(Host().mutex);
      Host().talking.clear();
      Host().enter_events.clear();
    }
    conductor_->OnGatewayMessage(R"({"janus":"event","plugindata":{"data":)" +
                                 row.data + "}}");
    std::lock_guard<std::mutex> lock(Host().mutex);
    if (row.talking == nullptr) {
      EXPECT_TRUE(Host().talking.empty());
    } else {
      EXPECT_EQ(Host().talking, std::vector<std::string>{row.talking});
    }
    EXPECT_TRUE(Host().enter_events.empty());
  }
}

// Whether the microphone opens on "webrtcup" and whether the user may
// administer must not hang on the host having an enter-room callback.
TEST_F(ConductorGatewayTest, JoinWithoutEnterRoomCallbackStillTakesRoomState) {
  OpenSession();
  room_->callbacks().enter_room.store(nullptr);
  Json::Value data(Json::objectValue);
  data["room_admin"] = "u1";
  data["is_meeting"] = 1;
  Enter("u1", false, data);
  EXPECT_EQ(main_wnd_.Count(BRIDGE_JOINED), 1u);

  std::vector<std::string> sent =
      SentBy([&] { conductor_->RequestKick("u7"); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ParseJson(sent[0])["body"]["request"].asString(), "kick");

  room_service_.ClearFrames();
  conductor_->OnGatewayMessage(R"({"janus":"webrtcup"})");
  FlushRoomLink();
  EXPECT_EQ(room_service_.frames_with_cmd(2110).size(), 1u);
  EXPECT_EQ(MediaStub().disable_local_audio, 0);
}

// An administrator name that had to be left out of the record is not cut
// into the local user's name: a local "bbb...b" (31 bytes) does not become
// the administrator of a room run by "bbb...b-mallory".
TEST_F(ConductorGatewayTest, CutAdministratorNameGrantsNoRights) {
  OpenSession();
  const std::string local(31, 'b');
  Json::Value data(Json::objectValue);
  data["room_admin"] = local + "-mallory";
  Enter(local, false, data);
  LogCapture log(Severity::kWarning);
  std::vector<std::string> sent =
      SentBy([&] { conductor_->RequestKick("u7"); });
  EXPECT_TRUE(sent.empty());
}

// In a busy room other members' events reach a newcomer between the entry
// answer and the bridge's "joined": the entry record still describes the
// room as the answer gave it, with the administrator and meeting events
// that came in between applied.
TEST_F(ConductorGatewayTest, JoinedRecordOutlivesEventsBeforeIt) {
  struct Case {
    const char* name;
    std::vector<Json::Value> between;  // room events before "joined"
    const char* room_admin;
    int32_t is_meeting;
  };
  auto event = [](int result, const char* uid) {
    Json::Value content(Json::objectValue);
    content["result"] = result;
    if (uid != nullptr) content["data"]["uid"] = uid;
    return content;
  };
  const Case kCases[] = {
      {"others speak and fall silent",
       {event(2218, "u2"), event(2217, "u3")},
       "u2",
       0},
      {"administrator handed over", {event(2223, "u1")}, "u1", 0},
      {"meeting started", {event(2225, nullptr)}, "u2", 1},
  };
  OpenSession();
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard<std::mutex> lock(Host().mutex);
      Host().entered.clear();
    }
    // The bridge's reply is held back and given by hand after the events.
    script_.set_hold_messages(true);
    const size_t before = gateway_.texts().size();
    room_->EnterRoom("u1", kRoom, kKey, false);
    Json::Value answer(Json::objectValue);
    answer["result"] = 2202;
    answer["data"]["room_theme"] = "Weekly";
    answer["data"]["room_admin"] = "u2";
    answer["data"]["is_meeting"] = false;
    answer["data"]["nums_of_participants"] = 3;
    ASSERT_TRUE(room_service_.SendContent(answer));
    std::string transaction;
    ASSERT_TRUE(gateway_.WaitFor([&](const std::vector<std::string>& texts) {
      for (size_t i = before; i < texts.size(); ++i) {
        const Json::Value request = ParseJson(texts[i]);
        if (request["body"]["request"] == "join") {
          transaction = request["transaction"].asString();
          return true;
        }
      }
      return false;
    }));
    for (const Json::Value& content : row.between) {
      ASSERT_TRUE(room_service_.SendContent(content));
    }
    // A new-administrator event behind them marks that they were handled.
    const size_t admins = CountOf("host:new_admin");
    ASSERT_TRUE(room_service_.SendContent(event(2223, row.room_admin)));
    ASSERT_TRUE(Timeline::WaitForCount("host:new_admin", admins + 1));
    script_.set_hold_messages(false);

    Json::Value joined = BridgeData("joined");
    joined["room"] = kRoom;
    joined["id"] = "u1";
    conductor_->OnGatewayMessage(JanusReply("event", transaction, joined));
    ASSERT_TRUE(WaitUntil([] {
      std::lock_guard<std::mutex> lock(Host().mutex);
      return !Host().entered.empty();
    }));
    std::lock_guard<std::mutex> lock(Host().mutex);
    const EnterRoomResult& r = Host().entered[0];
    EXPECT_EQ(r.result, 0);
    EXPECT_STREQ(r.room_theme, "Weekly");
    EXPECT_STREQ(r.room_admin, row.room_admin);
    EXPECT_EQ(r.is_meeting, row.is_meeting);
    EXPECT_EQ(r.nums_of_participants, 3);
  }
}

TEST_F(ConductorGatewayTest, CreatedRoomRunsBothLinksInTurn) {
  LogCapture log(Severity::kInfo);
  OpenSession();
  // The room service answers 2100 with 2201 and 2101 with 2202; every
  // frame and gateway request is put on the timeline as it arrives.
  room_service_.set_frame_handler([this](const ScriptedRoomService::Frame& f) {
    Timeline::Add("room:" + std::to_string(f.cmd));
    Json::Value answer(Json::objectValue);
    if (f.cmd == 2100) answer["result"] = 2201;
    if (f.cmd == 2101) {
      answer["result"] = 2202;
      answer["data"]["room_admin"] = "u1";
      answer["data"]["room_theme"] = "Weekly";
    }
    if (answer.isMember("result")) room_service_.SendContent(answer);
  });
  gateway_.set_responder([this](const std::string& text) {
    Json::Value request = ParseJson(text);
    if (request["janus"] == "message") {
      Timeline::Add("gateway:" + request["body"]["request"].asString());
    }
    return script_.Responder()(text);
  });
  // The media side answers BRIDGE_JOINED with a local offer.
  main_wnd_.set_hook([this](const RecordingMainWindow::Post& post) {
    if (post.msg_id == BRIDGE_JOINED) {
      conductor_->OnLocalDescription(post.handle_id, "offer", "v=0\r\n");
    }
  });
  Timeline::Clear();
  room_->CreateRoom("u1", "Weekly", kKey, false, true);
  const std::string room_id = room_->room_state().room_id;
  ASSERT_TRUE(Timeline::WaitForCount("host:enter_room 0", 1));
  ASSERT_TRUE(Timeline::WaitForCount("post:7", 1));
  std::vector<std::string> timeline = Timeline::Get();
  // The host's enter-room callback and the offer's way to the gateway run
  // on two threads; their order is open.
  timeline.erase(
      std::find(timeline.begin(), timeline.end(), "host:enter_room 0"));
  EXPECT_EQ(timeline,
            (std::vector<std::string>{
                "room:2100", "gateway:create", "host:create_room", "room:2101",
                "gateway:join", "post:6", "gateway:configure", "post:7"}));
  std::lock_guard<std::mutex> lock(Host().mutex);
  EXPECT_EQ(Host().created_rooms, std::vector<std::string>{room_id});
  EXPECT_TRUE(LogCapture::Has("0 ROOM CREATED"));
}

struct RefusalCase {
  const char* request;
  int code;          // the bridge's error code; 0: the bridge accepts
  int room_request;  // the room-service request expected after the reply
  bool gateway_refused_reported;  // EnterRoomCallback with -6
};

// What follows each audiobridge reply, accepted or refused.
TEST_F(ConductorGatewayTest, BridgeRepliesAcceptedAndRefused) {
  LogCapture log(Severity::kError);
  OpenSession();
  const RefusalCase kCases[] = {
      {"create", 0, 2101, false},  {"create", 489, 0, true},
      {"join", 485, 0, true},      {"kick", 0, 2106, false},
      {"kick", 489, 0, false},     {"kick", 492, 2106, false},
      {"destroy", 0, 2103, false}, {"destroy", 485, 2103, false},
      {"destroy", 489, 0, false},  {"leave", 0, 2102, false},
      {"leave", 487, 2102, false},
  };
  for (const RefusalCase& row : kCases) {
    SCOPED_TRACE(std::string(row.request) + " " + std::to_string(row.code));
    EnterAsAdmin();
    script_.set_hold_messages(false);
    if (row.code != 0) script_.Refuse(row.request, row.code, "Refused here");
    room_service_.ClearFrames();
    {
      std::lock_guard<std::mutex> lock(Host().mutex);
      Host().entered.clear();
      Host().created_rooms.clear();
    }
    const size_t joined = main_wnd_.Count(BRIDGE_JOINED);
    LogCapture::Clear();
    const size_t texts = gateway_.texts().size();
    const std::string name = row.request;
    if (name == "create") conductor_->BridgeCreate(kHandle, kRoom, kKey);
    if (name == "join") conductor_->BridgeJoin(kHandle, kRoom, kKey, "u1");
    if (name == "kick") conductor_->RequestKick("u7");
    if (name == "destroy") conductor_->RequestDestroy();
    if (name == "leave") conductor_->RequestLeave();
    // The request has been answered once the fake has recorded it; the
    // reply has been handled after the sync, and what the handler sent on
    // the room link has arrived after the flush. A bridge room that was
    // left is asked for its participants before the room service is told.
    const bool lists = name == "leave" && row.code == 0;
    ASSERT_TRUE(gateway_.WaitForTexts(texts + (lists ? 2 : 1)));
    SyncGateway();
    FlushRoomLink();

    std::vector<int> sent;
    for (const auto& f : room_service_.frames()) {
      if (f.cmd != 2119) sent.push_back(f.cmd);
    }
    EXPECT_EQ(sent, row.room_request == 0 ? std::vector<int>{}
                                          : std::vector<int>{row.room_request});
    if (row.room_request == 2106) {
      EXPECT_EQ(room_service_.frames_with_cmd(2106)[0].content["uid"], "u7");
    }
    std::lock_guard<std::mutex> lock(Host().mutex);
    if (row.gateway_refused_reported) {
      ASSERT_EQ(Host().entered.size(), 1u);
      EnterRoomResult zero;
      std::memset(&zero, 0, sizeof(zero));
      zero.result = PARLEY_GATEWAY_REFUSED;
      EXPECT_EQ(std::memcmp(&Host().entered[0], &zero, sizeof(zero)), 0);
    } else {
      EXPECT_TRUE(Host().entered.empty());
    }
    EXPECT_EQ(Host().created_rooms.size(),
              name == "create" && row.code == 0 ? 1u : 0u);
    if (name == "join") {
      EXPECT_EQ(main_wnd_.Count(BRIDGE_JOINED), joined);
    }
    if (name == "kick" && row.code == 492) {
      // "No such user": the member is not on the bridge, which is no error.
      EXPECT_TRUE(LogCapture::Lines().empty());
    } else if (row.code != 0) {
      EXPECT_TRUE(LogCapture::Has(std::string("2 The audio bridge refused \"") +
                                  name + "\": error " +
                                  std::to_string(row.code) + " Refused here"));
    } else {
      EXPECT_TRUE(LogCapture::Lines().empty());
    }
    script_.Reset();
  }
}

// A stock audiobridge (string_ids off) refuses the library's text room id
// with 484 and "room should be a positive integer": the error line says
// what to change. Another 484 gets no such advice.
TEST_F(ConductorGatewayTest, TextIdRefusalNamesStringIds) {
  struct Case {
    const char* text;
    bool advice;
  };
  const Case kCases[] = {
      {"Invalid element type (room should be a positive integer)", true},
      {"Invalid element type (pin should be a string)", false},
  };
  LogCapture log(Severity::kError);
  OpenSession();
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.text);
    script_.Refuse("join", 484, row.text);
    LogCapture::Clear();
    const size_t texts = gateway_.texts().size();
    conductor_->BridgeJoin(kHandle, kRoom, kKey, "u1");
    ASSERT_TRUE(gateway_.WaitForTexts(texts + 1));
    SyncGateway();
    const std::string refusal =
        std::string("2 The audio bridge refused \"join\": error 484 ") +
        row.text;
    const std::string advice =
        ". The gateway's audiobridge takes only numeric ids: set string_ids = "
        "true in its janus.plugin.audiobridge.jcfg (deploy/janus/"
        "configure-janus writes it) and restart Janus";
    EXPECT_TRUE(LogCapture::Has(refusal + (row.advice ? advice : "")))
        << ::testing::PrintToString(LogCapture::Lines());
    EXPECT_EQ(LogCapture::AnyContains("string_ids"), row.advice);
    script_.Reset();
  }
}

// The bridge keeps a room until it is destroyed, so a new room may get the
// id of one that an earlier visit left there: that room is destroyed and
// made again, once.
TEST_F(ConductorGatewayTest, CreateReplacesARoomTheBridgeStillHas) {
  struct Case {
    const char* name;
    int create_refusals;                // times "create" is refused as existing
    int destroy_error;                  // the bridge's answer to the "destroy"
    std::vector<std::string> requests;  // on the gateway, in order
    bool created;                       // CreateRoomCallback and 2101 follow
  };
  const Case kCases[] = {
      {"stale room replaced", 1, 0, {"create", "destroy", "create"}, true},
      {"gone meanwhile", 1, 485, {"create", "destroy", "create"}, true},
      {"destroy refused", 1, 489, {"create", "destroy"}, false},
      {"still there after", 0, 0, {"create", "destroy", "create"}, false},
  };
  LogCapture log(Severity::kWarning);
  OpenSession();
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    script_.Reset();
    script_.Refuse("create", 486, "Room exists", row.create_refusals);
    if (row.destroy_error != 0) {
      script_.Refuse("destroy", row.destroy_error, "Refused here");
    }
    room_service_.ClearFrames();
    LogCapture::Clear();
    {
      std::lock_guard<std::mutex> lock(Host().mutex);
      Host().entered.clear();
      Host().created_rooms.clear();
    }
    const size_t before = gateway_.texts().size();
    conductor_->BridgeCreate(kHandle, kRoom, kKey);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(Host().mutex);
      return !Host().entered.empty() || !Host().created_rooms.empty();
    }));
    SyncGateway();
    FlushRoomLink();

    std::vector<std::string> requests;
    const std::vector<std::string> texts = gateway_.texts();
    for (size_t i = before; i < texts.size(); ++i) {
      const Json::Value request = ParseJson(texts[i]);
      if (request["janus"] != "message") continue;
      requests.push_back(request["body"]["request"].asString());
      if (requests.back() == "destroy") {
        EXPECT_EQ(request["body"]["room"], kRoom);
        EXPECT_EQ(request["body"]["secret"], kSecret);
      }
    }
    EXPECT_EQ(requests, row.requests);
    EXPECT_TRUE(LogCapture::Has(std::string("1 The audio bridge still has ") +
                                "room " + kRoom +
                                " from an earlier visit; it is made again"));
    // The destroy of the stale room is not the end of the service's room.
    EXPECT_TRUE(room_service_.frames_with_cmd(2103).empty());
    EXPECT_EQ(room_service_.frames_with_cmd(2101).size(),
              row.created ? 1u : 0u);
    std::lock_guard<std::mutex> lock(Host().mutex);
    EXPECT_EQ(Host().created_rooms.size(), row.created ? 1u : 0u);
    ASSERT_EQ(Host().entered.size(), row.created ? 0u : 1u);
    if (!row.created) {
      EXPECT_EQ(Host().entered[0].result, PARLEY_GATEWAY_REFUSED);
    }
  }
  script_.Reset();
}

// Each kick's reply handler keeps its own copy of the id.
// An entry on a machine that cannot make the call is refused before the
// bridge is entered: EnterRoomCallback with PARLEY_MEDIA_FAILED, no join.
TEST_F(ConductorGatewayTest, EntryWithoutUsableMediaIsRefusedBeforeTheJoin) {
  OpenSession();
  testing::MediaStub().media_usable = false;
  const size_t before = gateway_.texts().size();
  room_->EnterRoom("u2", kRoom, kKey, false);
  Json::Value content(Json::objectValue);
  content["result"] = 2202;
  content["data"]["room_admin"] = "u1";
  ASSERT_TRUE(room_service_.SendContent(content));
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> lock(Host().mutex);
    return !Host().entered.empty();
  }));
  SyncGateway();
  {
    std::lock_guard<std::mutex> lock(Host().mutex);
    ASSERT_EQ(Host().entered.size(), 1u);
    EXPECT_EQ(Host().entered[0].result, PARLEY_MEDIA_FAILED);
  }
  const std::vector<std::string> texts = gateway_.texts();
  for (size_t i = before; i < texts.size(); ++i) {
    EXPECT_NE(ParseJson(texts[i])["body"]["request"].asString(), "join");
  }
}

// The bridge requests (by "body"."request") the gateway has received.
std::vector<std::string> BridgeRequests(const std::vector<std::string>& texts) {
  std::vector<std::string> names;
  for (const std::string& text : texts) {
    const Json::Value request = ParseJson(text);
    if (request["janus"].asString() == "message") {
      names.push_back(request["body"]["request"].asString());
    }
  }
  return names;
}

// Leaving asks the bridge who is left: the last member's library destroys
// the bridge room before the room service hears of the leave; with others
// left it stays.
TEST_F(ConductorGatewayTest, LastMemberLeavingDestroysTheBridgeRoom) {
  OpenSession();
  struct LeaveCase {
    const char* participants;  // what listparticipants answers
    std::vector<std::string> requests;
  };
  const LeaveCase kCases[] = {
      {R"([{"id":"u2"}])", {"leave", "listparticipants"}},
      {"[]", {"leave", "listparticipants", "destroy"}},
  };
  for (const LeaveCase& row : kCases) {
    SCOPED_TRACE(row.participants);
    EnterAsAdmin();
    script_.set_participants(ParseJson(row.participants));
    room_service_.ClearFrames();
    const size_t before = gateway_.texts().size();
    conductor_->RequestLeave();
    ASSERT_TRUE(room_service_.WaitFor([](const auto& frames) {
      for (const auto& f : frames) {
        if (f.cmd == 2102) return true;
      }
      return false;
    }));
    const std::vector<std::string> texts = gateway_.texts();
    const std::vector<std::string> sent(texts.begin() + before, texts.end());
    EXPECT_EQ(BridgeRequests(sent), row.requests);
    if (row.requests.back() == "destroy") {
      const Json::Value body = ParseJson(sent.back())["body"];
      EXPECT_EQ(body["room"].asString(), kRoom);
      EXPECT_EQ(body["secret"].asString(), kSecret);
    }
  }
}

// A room that ends on the room service (destroyed by its end-of-meeting
// timer, say) takes its bridge room along: the administrator's library
// destroys it, a member's does not.
// One session per case: the event ends the visit, and a second visit on a
// restarted room link is not what this checks.
void ConductorGatewayTest::CheckRoomDestroyedEvent(bool admin) {
  OpenSession();
  if (!admin) {
    Json::Value data(Json::objectValue);
    data["room_admin"] = "u1";
    Enter("u2", false, data);
  } else {
    EnterAsAdmin();
  }
  const size_t before = gateway_.texts().size();
  Json::Value content(Json::objectValue);
  content["result"] = 2224;
  ASSERT_TRUE(room_service_.SendContent(content));
  // The event ends the visit (the room link stops) after its bridge
  // request went out.
  ASSERT_TRUE(WaitUntil([&] { return room_->stopping(); }));
  // The fake gateway reads the destroy on its own thread: wait for it to
  // arrive before counting (a member's library sends none, which the count
  // shows).
  if (admin) {
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<std::string> all = gateway_.texts();
      const std::vector<std::string> since(all.begin() + before, all.end());
      const std::vector<std::string> requests = BridgeRequests(since);
      return std::count(requests.begin(), requests.end(), "destroy") > 0;
    }));
  }
  SyncGateway();
  const std::vector<std::string> texts = gateway_.texts();
  const std::vector<std::string> sent(texts.begin() + before, texts.end());
  std::vector<std::string> requests = BridgeRequests(sent);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "destroy"),
            admin ? 1 : 0);
}

TEST_F(ConductorGatewayTest, RoomDestroyedEventDestroysTheBridgeRoom) {
  CheckRoomDestroyedEvent(/*admin=*/true);
}

TEST_F(ConductorGatewayTest, RoomDestroyedEventLeavesAMembersBridgeRoom) {
  CheckRoomDestroyedEvent(/*admin=*/false);
}

TEST_F(ConductorGatewayTest, KickRepliesKeepTheirOwnUser) {
  OpenSession();
  EnterAsAdmin();
  script_.set_hold_messages(true);
  const size_t before = gateway_.texts().size();
  conductor_->RequestKick("u7");
  conductor_->RequestKick("u8");
  ASSERT_TRUE(gateway_.WaitForTexts(before + 2));
  std::vector<std::string> texts = gateway_.texts();
  const std::string t7 = ParseJson(texts[before])["transaction"].asString();
  const std::string t8 = ParseJson(texts[before + 1])["transaction"].asString();
  room_service_.ClearFrames();
  ASSERT_TRUE(
      gateway_.SendText(JanusReply("success", t8, BridgeData("success"))));
  ASSERT_TRUE(
      gateway_.SendText(JanusReply("success", t7, BridgeData("success"))));
  ASSERT_TRUE(room_service_.WaitFor(
      [](const auto& frames) { return frames.size() >= 2; }));
  std::vector<ScriptedRoomService::Frame> kicks =
      room_service_.frames_with_cmd(2106);
  ASSERT_EQ(kicks.size(), 2u);
  EXPECT_EQ(kicks[0].content["uid"], "u8");
  EXPECT_EQ(kicks[1].content["uid"], "u7");
  EXPECT_EQ(kicks[0].content["room_id"], kRoom);
}

TEST_F(ConductorGatewayTest, ConfigureEventPostsTheAnswer) {
  OpenSession();
  conductor_->OnLocalDescription(kHandle, "offer", "v=0\r\noffer\r\n");
  ASSERT_TRUE(WaitUntil([&] { return main_wnd_.Count(REMOTE_ANSWER) == 1; }));
  script_.set_hold_messages(true);
  // An event without "jsep" hands on an empty text.
  conductor_->BridgeConfigure(kHandle, "offer", "v=0\r\n");
  ASSERT_TRUE(gateway_.WaitForTexts(4));
  conductor_->OnGatewayMessage(
      JanusReply("event", LastTransaction(), BridgeData("event")));
  ASSERT_EQ(main_wnd_.Count(REMOTE_ANSWER), 2u);
  std::vector<RecordingMainWindow::Post> posts = main_wnd_.posts();
  EXPECT_EQ(posts[0].handle_id, kHandle);
  EXPECT_EQ(posts[0].sdp, "v=0\r\nanswer\r\n");
  EXPECT_EQ(posts[1].sdp, "");
  // An answer is not sent on to the gateway.
  EXPECT_TRUE(SentBy([&] {
                conductor_->OnLocalDescription(kHandle, "answer", "v=0\r\n");
              }).empty());
}

TEST_F(ConductorGatewayTest, RefusedConnectionPostsPeerConnectionClosedOnly) {
  conductor_->ConnectGateway("127.0.0.1", testing::ClosedPort());
  ASSERT_TRUE(WaitUntil([&] { return !main_wnd_.posts().empty(); }));
  // Nothing more follows: no retry, no other post.
  conductor_->OnKeepaliveTimer();
  std::this_thread::sleep_for(milliseconds(200));
  std::vector<RecordingMainWindow::Post> posts = main_wnd_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].msg_id, PEER_CONNECTION_CLOSED);
  EXPECT_FALSE(posts[0].has_data);
  EXPECT_EQ(gateway_.handshake_attempts(), 0u);
  EXPECT_EQ(conductor_->session_id(), 0);
}

// The URL handed to the transport, without any network.
class RecordingLink : public GatewayLink {
 public:
  void SetObserver(PeerConnectionWsClientObserver*) override {}
  void Connect(const std::string& url) override { urls.push_back(url); }
  void Send(const std::string& text) override { sent.push_back(text); }
  void Close() override {}
  std::vector<std::string> urls;
  std::vector<std::string> sent;
};

TEST(ConductorGatewayUrlTest, ConnectGatewayUrlIsSchemeHostAndPort) {
  RecordingLink link;
  RecordingMainWindow main_wnd;
  RoomHandle room;
  scoped_refptr<Conductor> conductor = new RefCountedObject<Conductor>(
      &link, &main_wnd, &room, DefaultSettings(), &MediaStub());
  conductor->ConnectGateway("gateway.local", 8188);
  conductor->ConnectGateway("10.1.2.3", 1);
  EXPECT_EQ(link.urls, (std::vector<std::string>{"ws://gateway.local:8188",
                                                 "ws://10.1.2.3:1"}));
  // No session yet: no keepalive.
  conductor->SendKeepAlive();
  EXPECT_TRUE(link.sent.empty());
  conductor->Detach();
}

// Session and handle ids are positive JSON integers. A reply with any other
// id is malformed: no session (and no attach with session 0), no handle.
TEST(ConductorGatewayOfflineTest, ReplyIdsMustBePositiveIntegers) {
  struct Case {
    const char* data;
    int64_t id;  // 0: refused
  };
  const Case kCases[] = {
      {R"({"id": 42})", 42},
      {R"({"id": 1099511627776})", 1099511627776LL},
      {R"({"id": 9223372036854775807})", 9223372036854775807LL},
      {R"({"id": "42"})", 0},
      {R"({"id": "abc"})", 0},
      {R"({"id": 4.5})", 0},
      {R"({"id": 42.0})", 0},
      {R"({"id": 1e300})", 0},
      {R"({"id": true})", 0},
      {R"({"id": null})", 0},
      {R"({"id": 0})", 0},
      {R"({"id": -7})", 0},
      {R"({"id": -9223372036854775808})", 0},
      {R"({"id": 18446744073709551615})", 0},
      {R"({"id": [42]})", 0},
      {R"({})", 0},
  };
  auto reply = [](const std::string& transaction, const char* data) {
    return R"({"janus":"success","transaction":")" + transaction +
           R"(","data":)" + data + "}";
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.data);
    LogCapture log(Severity::kWarning);
    RecordingLink link;
    RecordingMainWindow main_wnd;
    RoomHandle room;
    scoped_refptr<Conductor> conductor = new RefCountedObject<Conductor>(
        &link, &main_wnd, &room, DefaultSettings(), &MediaStub());

    // The session reply.
    conductor->OnGatewayOpen();
    ASSERT_EQ(link.sent.size(), 1u);
    conductor->OnGatewayMessage(
        reply(ParseJson(link.sent[0])["transaction"].asString(), row.data));
    EXPECT_EQ(conductor->session_id(), row.id);
    if (row.id == 0) {
      EXPECT_EQ(link.sent.size(), 1u);  // no attach
      EXPECT_EQ(LogCapture::Lines(),
                std::vector<std::string>{"1 Gateway session reply dropped: "
                                         "data.id is not a positive integer"});
      // A later honest reply still opens the session.
      conductor->OnGatewayOpen();
      ASSERT_EQ(link.sent.size(), 2u);
      conductor->OnGatewayMessage(reply(
          ParseJson(link.sent[1])["transaction"].asString(), R"({"id": 5})"));
      EXPECT_EQ(conductor->session_id(), 5);
    }
    const Json::Value attach = ParseJson(link.sent.back());
    ASSERT_EQ(attach["janus"], "attach");
    EXPECT_EQ(attach["session_id"].asInt64(), conductor->session_id());

    // The attach reply.
    LogCapture::Clear();
    conductor->OnGatewayMessage(
        reply(attach["transaction"].asString(), row.data));
    EXPECT_EQ(conductor->handle_id(), row.id);
    if (row.id == 0) {
      EXPECT_EQ(LogCapture::Lines(),
                std::vector<std::string>{"1 Gateway attach reply dropped: "
                                         "data.id is not a positive integer"});
    }
    conductor->Detach();
  }
}

}  // namespace
}  // namespace parley
