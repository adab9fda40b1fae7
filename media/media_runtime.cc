// Session start-up and tear-down of the media engine. Nothing to do until
// the media side is built.
#include "media/media_runtime.h"

namespace parley {

void MediaRuntimeStart(const Settings& /*settings*/) {}
void MediaSecurityStart() {}
void MediaSecurityStop() {}
void MediaRuntimeStop() {}

}  // namespace parley
