// The Conductor's check, before the audio bridge is entered, that this
// machine can make the call at all (room link receive thread).
#include "conductor/conductor.h"
#include "platform/log.h"

namespace parley {

bool Conductor::MediaPreflight() {
  const std::string problem = media_->SetupProblem(settings_.ice_addresses);
  if (problem.empty()) return true;
  PARLEY_LOG(kError) << "Media cannot be set up: " << problem;
  return false;
}

}  // namespace parley
