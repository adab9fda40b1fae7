// The service-thread messages: each id posted with MSG_SERVICE_CALLBACK and
// the one payload type it carries, written once in ServiceMessageTable.
// Posting (PostServiceMessage), taking on the receiving side
// (TakeServiceMessage) and releasing a message that is never handled
// (ReleaseServiceMessage) are all made from that table, so they cannot
// disagree about what a `void*` holds. Any thread.
#ifndef PARLEY_MEDIA_SERVICE_MESSAGES_H_
#define PARLEY_MEDIA_SERVICE_MESSAGES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "media/webrtc_connection.h"
#include "platform/ref_counted.h"

namespace parley {

// Service-callback ids; the receiving case owns the data posted with an id.
enum ServiceCallbackId : int {
  PEER_CONNECTION_CLOSED = 2,
  REMOTE_TRACK_ADDED = 4,
  REMOTE_TRACK_REMOVED = 5,
  BRIDGE_JOINED = 6,
  REMOTE_ANSWER = 7,
  REMOTE_OFFER = 8,
  // Work of the media engine for the service thread.
  MEDIA_TASK = 9,
  // An entry or creation the library refused before sending it: the
  // result handed to the host's EnterRoomCallback.
  ROOM_REQUEST_REFUSED = 10,
};

// The handle and the SDP text the gateway sent (REMOTE_ANSWER,
// REMOTE_OFFER).
struct RemoteDescription {
  int64_t handle_id = 0;
  std::string sdp;
};

// REMOTE_TRACK_ADDED.
struct RemoteTrackRecord {
  int64_t handle_id = 0;
  scoped_refptr<MediaTrack> track;
};

// REMOTE_TRACK_REMOVED.
struct RemoteTrackRef {
  scoped_refptr<MediaTrack> track;
};

// MEDIA_TASK.
struct MediaTask {
  std::function<void()> run;
};

// One row of a message table: `Id` carries a `Payload` (void: no data).
template <int Id, typename Payload>
struct MessageRow {
  static constexpr int id = Id;
  using payload = Payload;
};

// A table of rows with distinct ids. Payload<Id> names the type of a row;
// an id without a row does not compile.
template <typename... Rows>
struct MessageTable {
 private:
  template <typename Row>
  struct Found {
    using type = typename Row::payload;
  };
  // Walks the rows; the base named by conditional_t is the only one made,
  // so the search stops at the first row with the id.
  template <int Id, typename... Rest>
  struct Find {
    static_assert(Id != Id, "no row of the message table has this id");
  };
  template <int Id, typename First, typename... Rest>
  struct Find<Id, First, Rest...>
      : std::conditional_t<First::id == Id, Found<First>, Find<Id, Rest...>> {};

  template <typename Row>
  static bool ReleaseIf(int id, void* data) {
    if (Row::id != id) return false;
    if constexpr (!std::is_void_v<typename Row::payload>) {
      delete static_cast<typename Row::payload*>(data);
    }
    return true;
  }

  static constexpr bool DistinctIds() {
    constexpr int ids[] = {Rows::id...};
    for (size_t i = 0; i < sizeof...(Rows); ++i) {
      for (size_t j = i + 1; j < sizeof...(Rows); ++j) {
        if (ids[i] == ids[j]) return false;
      }
    }
    return true;
  }
  static_assert(DistinctIds(), "two rows of the message table share an id");

 public:
  template <int Id>
  using Payload = typename Find<Id, Rows...>::type;

  static constexpr bool Has(int id) { return ((Rows::id == id) || ...); }

  // Frees `data` as the payload of `id`; false (nothing freed) for an id
  // without a row.
  static bool Release(int id, void* data) {
    return (ReleaseIf<Rows>(id, data) || ...);
  }
};

using ServiceMessageTable =
    MessageTable<MessageRow<PEER_CONNECTION_CLOSED, void>,
                 MessageRow<REMOTE_TRACK_ADDED, RemoteTrackRecord>,
                 MessageRow<REMOTE_TRACK_REMOVED, RemoteTrackRef>,
                 MessageRow<BRIDGE_JOINED, int64_t>,
                 MessageRow<REMOTE_ANSWER, RemoteDescription>,
                 MessageRow<REMOTE_OFFER, RemoteDescription>,
                 MessageRow<MEDIA_TASK, MediaTask>,
                 MessageRow<ROOM_REQUEST_REFUSED, int32_t>>;

template <int Id>
using ServicePayload = ServiceMessageTable::Payload<Id>;

// Frees the data of a service message that is never handled. An id without
// a row has no data of ours: nothing is freed.
inline void ReleaseServiceMessage(int msg_id, void* data) {
  if (data != nullptr) ServiceMessageTable::Release(msg_id, data);
}

// Posts message `Id` with its payload through `target`, anything with
// PostToServiceThread(int, void*) (the pump, the PeerConnectionCallback).
template <int Id, typename Target>
void PostServiceMessage(Target* target,
                        std::unique_ptr<ServicePayload<Id>> payload) {
  target->PostToServiceThread(Id, payload.release());
}
template <int Id, typename Target>
void PostServiceMessage(Target* target) {
  static_assert(std::is_void_v<ServicePayload<Id>>,
                "this message carries a payload: post it with one");
  target->PostToServiceThread(Id, nullptr);
}

// The receiving side of message `Id`: owns `data` as the table's payload
// type. A message taken under the wrong id (`msg_id` is not `Id`) is
// refused: null, with an error logged, and the data freed as what it is.
void LogMismatchedServiceTake(int expected_id, int msg_id);
template <int Id>
std::unique_ptr<ServicePayload<Id>> TakeServiceMessage(int msg_id, void* data) {
  static_assert(!std::is_void_v<ServicePayload<Id>>,
                "this message carries no payload to take");
  if (msg_id != Id) {
    LogMismatchedServiceTake(Id, msg_id);
    ReleaseServiceMessage(msg_id, data);
    return nullptr;
  }
  return std::unique_ptr<ServicePayload<Id>>(
      static_cast<ServicePayload<Id>*>(data));
}

}  // namespace parley

#endif  // PARLEY_MEDIA_SERVICE_MESSAGES_H_
