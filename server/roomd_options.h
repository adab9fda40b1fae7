// Command line of parley-roomd. Parsing only; main() acts on the result.
#ifndef PARLEY_SERVER_ROOMD_OPTIONS_H_
#define PARLEY_SERVER_ROOMD_OPTIONS_H_

#include <string>
#include <vector>

#include "server/metrics_http.h"
#include "server/room_server.h"
#include "server/roomd_log.h"

namespace parley {
namespace roomd {

struct RoomdOptions {
  RoomServerOptions server;
  LogLevel log_level = LogLevel::kInfo;
  LogFormat log_format = LogFormat::kText;
  MetricsOptions metrics;
  bool help = false;
  bool version = false;              // --version: print the release and exit
  bool write_threads_given = false;  // --write-threads was on the line
  // --bridge ws://HOST:PORT: the service administers the audio bridge
  // there; empty: the administrator's library does. The secrets are read
  // from files (or the environment), never from the command line, where
  // every user of the machine could read them.
  std::string bridge_url;
  std::string bridge_admin_key_file;
  std::string bridge_api_secret_file;
  // --gateways URL[,URL...]: the pool of gateways the rooms are spread
  // over; empty (the default): clients use their configured gateway.
  std::vector<std::string> gateways;
};

// Parses the arguments after the program name. False with a message for
// an unknown option, a missing value or a value out of range.
bool ParseRoomdOptions(const std::vector<std::string>& args,
                       RoomdOptions* options, std::string* error);

std::string RoomdUsage();

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_ROOMD_OPTIONS_H_
