// Stand-ins for the Conductor's media operations in the gateway suites,
// which link the Conductor without the media engine. They count the local
// audio switch and free the data of every service callback.
#ifndef PARLEY_TESTS_CONDUCTOR_MEDIA_STUB_H_
#define PARLEY_TESTS_CONDUCTOR_MEDIA_STUB_H_

#include <atomic>

namespace parley {
namespace testing {

struct MediaStubCounts {
  std::atomic<int> enable_local_audio{0};
  std::atomic<int> disable_local_audio{0};
  // What the media check before entering the bridge answers.
  std::atomic<bool> media_usable{true};
};

// Process-wide; suites reset it in their fixture's set-up.
MediaStubCounts& MediaStub();
void ResetMediaStub();

}  // namespace testing
}  // namespace parley

#endif  // PARLEY_TESTS_CONDUCTOR_MEDIA_STUB_H_
