// The service-message table: posting checks the payload type at compile
// time, a take under the wrong id is refused and frees the data as what it
// is, and every row's payload is freed when a message is dropped.
#include "media/service_messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace parley {
namespace {

// Records what is posted, as the pump would carry it.
struct RecordingTarget {
  void PostToServiceThread(int msg_id, void* data) {
    posted.emplace_back(msg_id, data);
  }
  std::vector<std::pair<int, void*>> posted;
};

// Whether PostServiceMessage<Id> accepts a unique_ptr<T>.
template <int Id, typename T, typename = void>
struct Postable : std::false_type {};
template <int Id, typename T>
struct Postable<
    Id, T,
    std::void_t<decltype(PostServiceMessage<Id>(
        std::declval<RecordingTarget*>(), std::declval<std::unique_ptr<T>>()))>>
    : std::true_type {};

static_assert(Postable<BRIDGE_JOINED, int64_t>::value, "");
static_assert(!Postable<BRIDGE_JOINED, int32_t>::value,
              "a payload of another type must not compile");
static_assert(!Postable<REMOTE_ANSWER, MediaTask>::value,
              "a payload of another type must not compile");
static_assert(Postable<REMOTE_OFFER, RemoteDescription>::value, "");
static_assert(std::is_void_v<ServicePayload<PEER_CONNECTION_CLOSED>>, "");
static_assert(!ServiceMessageTable::Has(3) && ServiceMessageTable::Has(10), "");

// A MediaTask that holds `token`: its release drops the token's count.
std::unique_ptr<MediaTask> TaskHolding(const std::shared_ptr<int>& token) {
  return std::make_unique<MediaTask>(MediaTask{[token] { (void)token; }});
}

TEST(ServiceMessagesTest, PostedPayloadIsTakenBackWhole) {
  RecordingTarget target;
  auto answer = std::make_unique<RemoteDescription>();
  answer->handle_id = 77;
  answer->sdp = "v=0";
  PostServiceMessage<REMOTE_ANSWER>(&target, std::move(answer));
  PostServiceMessage<PEER_CONNECTION_CLOSED>(&target);
  ASSERT_EQ(target.posted.size(), 2u);
  EXPECT_EQ(target.posted[0].first, REMOTE_ANSWER);
  EXPECT_EQ(target.posted[1].first, PEER_CONNECTION_CLOSED);
  EXPECT_EQ(target.posted[1].second, nullptr);

  std::unique_ptr<RemoteDescription> taken = TakeServiceMessage<REMOTE_ANSWER>(
      target.posted[0].first, target.posted[0].second);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->handle_id, 77);
  EXPECT_EQ(taken->sdp, "v=0");
}

// A case that takes another id's data gets nothing, and the data is freed
// as the payload it really is (the task's captured token is released).
TEST(ServiceMessagesTest, MismatchedTakeIsRefusedAndFreesTheRealPayload) {
  auto token = std::make_shared<int>(1);
  RecordingTarget target;
  PostServiceMessage<MEDIA_TASK>(&target, TaskHolding(token));
  ASSERT_EQ(token.use_count(), 2);
  const auto& [msg_id, data] = target.posted.at(0);

  std::unique_ptr<int64_t> wrong =
      TakeServiceMessage<BRIDGE_JOINED>(msg_id, data);
  EXPECT_FALSE(wrong);
  EXPECT_EQ(token.use_count(), 1);
}

// Every row with a payload is freed by the release of dropped messages;
// ids without a row free nothing (and report so).
TEST(ServiceMessagesTest, ReleaseFreesEachRowsPayload) {
  auto token = std::make_shared<int>(1);
  EXPECT_TRUE(
      ServiceMessageTable::Release(MEDIA_TASK, TaskHolding(token).release()));
  EXPECT_EQ(token.use_count(), 1);

  struct Case {
    int id;
    void* data;
  };
  const Case cases[] = {
      {REMOTE_TRACK_ADDED, new RemoteTrackRecord},
      {REMOTE_TRACK_REMOVED, new RemoteTrackRef},
      {BRIDGE_JOINED, new int64_t(5)},
      {REMOTE_ANSWER, new RemoteDescription},
      {REMOTE_OFFER, new RemoteDescription},
      {ROOM_REQUEST_REFUSED, new int32_t(-6)},
      {PEER_CONNECTION_CLOSED, nullptr},
  };
  // Under the address sanitizer a wrong delete or a leak fails here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_TRUE(ServiceMessageTable::Release(c.id, c.data));
  }
  int unknown = 0;
  EXPECT_FALSE(ServiceMessageTable::Release(3, &unknown));
  ReleaseServiceMessage(3, &unknown);  // no row: left alone
  ReleaseServiceMessage(MEDIA_TASK, nullptr);
}

}  // namespace
}  // namespace parley
