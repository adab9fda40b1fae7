/*
 * Logs an id mismatch for TakeServiceMessage, which calls this before it frees the data by the
 * posted id.
 */
#include "media/service_messages.h"

#include "platform/log.h"

namespace parley {

void LogMismatchedServiceTake(int expected_id, int msg_id) {
  PARLEY_LOG(kError) << "A service message " << msg_id
                     << " was taken as message " << expected_id
                     << ": it is dropped and its data freed as what it is";
}

}  // namespace parley
