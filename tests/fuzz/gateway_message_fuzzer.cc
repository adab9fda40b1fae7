// Fuzzes the Conductor's handling of gateway messages (OnGatewayMessage),
// with room-service events mixed in, on a Conductor whose links are fakes
// and whose gateway session and handle are already set up:
// the gateway link records what is sent, the pump releases every posted
// service callback at once (no media runs), and the room link is stopped,
// so its requests fail without touching the network.
//
// The input is lines. The first byte of a line chooses what it is:
//   'R'  the rest is a room-service content for OnRoomMessage
//   'O'  the gateway link opens (a new session is asked for)
//   'K'  a keepalive tick
//   'F'  the gateway connection failed
//   any other byte b: the rest is a gateway message in which every "@T" is
//        replaced by the transaction id of the b-th latest request sent
//        (b = 1 the latest; 0 leaves "@T" as it is), so that replies can
//        find their transactions whatever ids were drawn.
// Checked: every text handed to the host is NUL-terminated within its
// buffer (AddressSanitizer sees a read past it), every request sent is a
// JSON object naming its "janus" kind, and tearing down ends cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conductor/conductor.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "room/room_frame.h"
#include "room/room_handle.h"
#include "runtime/main_wnd.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class RecordingGatewayLink : public parley::GatewayLink {
 public:
  void SetObserver(parley::PeerConnectionWsClientObserver*) override {}
  void Connect(const std::string&) override {}
  void Send(const std::string& text) override {
    const Json::Value request = parley::TextToJson(text);
    Check(request.isObject() && request["janus"].isString());
    if (request["transaction"].isString()) {
      transactions_.push_back(request["transaction"].asString());
    }
  }
  void Close() override {}

  // The transaction id of the `back`-th latest request (1 = latest).
  std::string Transaction(size_t back) const {
    if (back == 0 || transactions_.empty()) return "@T";
    return transactions_[transactions_.size() - 1 -
                         (back - 1) % transactions_.size()];
  }

 private:
  std::vector<std::string> transactions_;
};

class ReleasingMainWindow : public parley::MainWindow {
 public:
  void SetCallback(parley::MainWndCallback*) override {}
  void PostToServiceThread(int msg_id, void* data) override {
    parley::Conductor::ReleaseServiceData(msg_id, data);
  }
};

void ReadText(const char* text, size_t size) {
  if (text == nullptr) return;
  Check(strnlen(text, size) < size);
}

// The texts handed to the host, with the buffer sizes the interface gives.
void OnUid(const char* uid) { ReadText(uid, 32); }
void OnRoomId(const char* room_id) { ReadText(room_id, 32); }
void OnTheme(const char* theme) { ReadText(theme, 64); }
void OnEnterRoom(const EnterRoomResult* result) {
  Check(result != nullptr);
  ReadText(result->room_theme, sizeof(result->room_theme));
  ReadText(result->room_admin, sizeof(result->room_admin));
  ReadText(result->participants, sizeof(result->participants));
}
void OnNothing() {}

void InstallHostCallbacks(parley::HostCallbacks& cb) {
  cb.create_room = OnRoomId;
  cb.enter_room = OnEnterRoom;
  cb.leave_room = OnNothing;
  cb.kick_one = OnNothing;
  cb.muted_by_admin = OnUid;
  cb.unmuted_by_admin = OnUid;
  cb.mute_all = OnNothing;
  cb.unmute_all = OnNothing;
  cb.muted_by_user = OnUid;
  cb.unmuted_by_user = OnUid;
  cb.kick_event = OnUid;
  cb.enter_event = OnUid;
  cb.leave_event = OnUid;
  cb.new_admin = OnUid;
  cb.room_destroyed = OnNothing;
  cb.meeting_start = OnNothing;
  cb.meeting_end = OnNothing;
  cb.meeting_pause = OnNothing;
  cb.meeting_continue = OnNothing;
  cb.change_room_settings = OnNothing;
  cb.change_settings = OnTheme;
}

std::string Substitute(std::string text, const std::string& transaction) {
  for (size_t at = text.find("@T"); at != std::string::npos;
       at = text.find("@T", at + transaction.size())) {
    text.replace(at, 2, transaction);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parley::SetLogThreshold(parley::Severity::kNone);
  parley::fuzz::FuzzInput input(data, size);

  RecordingGatewayLink link;
  ReleasingMainWindow window;
  parley::RoomHandle room_handle;
  room_handle.Stop();
  InstallHostCallbacks(room_handle.callbacks());
  // The entry the room events copy, as a host's EnterRoom leaves it.
  room_handle.EnterRoom("alice", "123456", "key", false);

  parley::scoped_refptr<parley::Conductor> conductor(
      new parley::RefCountedObject<parley::Conductor>(
          &link, &window, &room_handle, parley::DefaultSettings()));
  conductor->OnGatewayOpen();
  // The session and the audiobridge handle are answered first: a room
  // answer that finds no handle waits for one (seconds), which would
  // starve the fuzzer. The inputs may still open, fail and answer anew.
  for (const char* id : {"4242424242424", "77"}) {
    conductor->OnGatewayMessage(
        std::string(R"({"janus":"success","transaction":")") +
        link.Transaction(1) + R"(","data":{"id":)" + id + "}}");
  }

  while (!input.empty()) {
    const uint8_t kind = input.Byte();
    const std::string line = input.Until('\n');
    switch (kind) {
      case 'R':
        conductor->OnRoomMessage(parley::TextToJson(line));
        break;
      case 'O':
        conductor->OnGatewayOpen();
        break;
      case 'K':
        conductor->OnKeepaliveTimer();
        break;
      case 'F':
        conductor->OnGatewayConnectFailed();
        break;
      default:
        conductor->OnGatewayMessage(Substitute(line, link.Transaction(kind)));
        break;
    }
  }
  conductor->Detach();
  return 0;
}
