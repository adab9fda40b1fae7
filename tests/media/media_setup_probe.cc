// Prints what the media setup check finds with the ice_addresses text of
// its argument (an empty line when a call can be made), for the media
// setup test, which runs it in environments a test process cannot switch
// itself into (a network namespace without addresses, no plugins).
#include <cstdio>
#include <string>

#include "media/media_preflight.h"

int main(int argc, char** argv) {
  const std::string problem =
      parley::MediaSetupProblem(argc > 1 ? argv[1] : "");
  std::printf("%s\n", problem.c_str());
  return 0;
}
