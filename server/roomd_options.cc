/*
 * Turns the argument list into a filled RoomdOptions, or into one message about the first thing
 * found wrong. ParseRoomdOptions walks the arguments once, splits each into a key and a value, and
 * hands the value to a small converter; the converters defined here write their output only after
 * the value has passed. A key that its own chain does not know goes to ParseRateLimitOption, whose
 * three-way answer tells a good value, a bad value and a foreign key apart. Rules that tie options
 * to each other run after the walk, so the order on the command line does not matter to them.
 * Options are stored as they are accepted, so after a false return *options may be partly filled.
 */
#include "server/roomd_options.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/build_settings.h"
#include "server/bridge_admin.h"
#include "server/gateway_pool.h"

namespace parley {
namespace roomd {
namespace {

// Whole text as a number; false for trailing junk, overflow or NaN.
bool ParseNumber(const std::string& text, double* value) {
  // For an empty text strtod would stop at the start, which is also the end, and the check below
  // would take it as 0. This line is what makes "--grace=" an error.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would make a good number fail.
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  // Stopping before the end catches junk such as "10s". strtod also reads "inf" and "nan" without
  // an error, so these need the isfinite test. Forms such as "1e3", "0x10" or a leading space do
  // pass, and callers that must refuse them check the text themselves, as ParseListen does for the
  // port.
  if (errno != 0 || end != text.c_str() + text.size() ||
      !std::isfinite(parsed)) {
    return false;
  }
  *value = parsed;
  return true;
}

// Fractions are allowed: "0.6" is a valid time. The cast cuts toward zero to Clock's own tick. The
// upper limit of 1e6 seconds, about eleven and a half days, is checked while the value is still a
// double, before it is converted to an integer tick count.
bool ParseSeconds(const std::string& text, bool allow_zero,
                  Clock::duration* out) {
  double seconds = 0;
  if (!ParseNumber(text, &seconds) || seconds < 0 ||
      (!allow_zero && seconds == 0) || seconds > 1e6) {
    return false;
  }
  *out = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(seconds));
  return true;
}

// A whole number in [min, max].
bool ParseCount(const std::string& text, double min, double max, size_t* out) {
  // The number is read as a double and tested before the cast, because casting a negative or too
  // large double to size_t is undefined. With min 1, "1e3" gives 1000, while "2.5" fails the floor
  // test and "0" the range. The limits passed in this file reach at most 1e12, where a double
  // still holds whole numbers exactly.
  double n = 0;
  if (!ParseNumber(text, &n) || n < min || n > max || n != std::floor(n)) {
    return false;
  }
  *out = static_cast<size_t>(n);
  return true;
}

// "HOST:PORT", with IPv6 hosts in brackets: "[::1]:8151".
bool ParseListen(const std::string& text, std::string* host, uint16_t* port) {
  std::string host_part, port_part;
  // Brackets mark where an IPv6 host ends, since its own colons look like the port separator. For
  // "[::1]:8151" the closing bracket is at index 4, so the host is the 3 characters from index 1
  // and the port starts at index 6. The size test comes before the index after the bracket is
  // read, so "[::1]" fails cleanly for want of a port.
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() ||
        text[close + 1] != ':') {
      return false;
    }
    host_part = text.substr(1, close - 1);
    port_part = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host_part = text.substr(0, colon);
    port_part = text.substr(colon + 1);
    // The split is at the last colon, so "::1:8151" would give the host "::1". Without brackets it
    // is unclear whether the last group is a port or part of the address, so a host that still
    // holds a colon is refused.
    if (host_part.find(':') != std::string::npos) return false;
  }
  double value = 0;
  // The digits test is stricter than ParseNumber: it refuses "+80", "8e1" and "0x50", which strtod
  // would read as 80. Port 0 passes. Both outputs are written only after this test, so a refused
  // text leaves the caller's host and port as they were.
  if (host_part.empty() || !ParseNumber(port_part, &value) || value < 0 ||
      value > 65535 || value != std::floor(value) ||
      port_part.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *host = host_part;
  *port = static_cast<uint16_t>(value);
  return true;
}

// The rate-limit options: counts of 1 or more, periods of 0 or more (an
// interval of 0 turns that budget off). Nothing when `key` is not one of
// them; false, with *error set, when it is one with a bad value.
std::optional<bool> ParseRateLimitOption(const std::string& key,
                                         const std::string& value,
                                         RateLimitOptions* limits,
                                         std::string* error) {
  // Each row names one field through a pointer to member and leaves the other pointer null. The
  // loop below picks the parser by whether count is set, so a new row must fill exactly one of the
  // two: with neither, a null period pointer would be applied to *limits.
  const struct {
    const char* name;
    size_t RateLimitOptions::*count;
    Clock::duration RateLimitOptions::*period;
  } kOptions[] = {
      {"--failed-entries-per-address",
       &RateLimitOptions::failed_entries_per_address, nullptr},
      {"--failed-entry-interval", nullptr,
       &RateLimitOptions::failed_entry_interval},
      {"--wrong-keys-per-address", &RateLimitOptions::wrong_keys_per_address,
       nullptr},
      {"--wrong-key-interval", nullptr, &RateLimitOptions::wrong_key_interval},
      {"--failed-entries-per-connection",
       &RateLimitOptions::failed_entries_per_connection, nullptr},
      {"--wrong-keys-per-room", &RateLimitOptions::wrong_keys_per_room,
       nullptr},
      {"--room-failure-interval", nullptr,
       &RateLimitOptions::room_failure_interval},
      {"--failure-delay", nullptr, &RateLimitOptions::failure_delay},
      {"--creations-per-address", &RateLimitOptions::creations_per_address,
       nullptr},
      {"--creation-interval", nullptr, &RateLimitOptions::creation_interval},
      {"--creations-per-connection",
       &RateLimitOptions::creations_per_connection, nullptr},
      {"--connection-creation-interval", nullptr,
       &RateLimitOptions::connection_creation_interval},
      {"--rate-limit-table", &RateLimitOptions::max_tracked, nullptr},
  };
  for (const auto& option : kOptions) {
    if (key != option.name) continue;
    // The parser writes straight into the matching field of *limits, and only when the value is
    // good. A count of 0 is refused, while a period of 0 is let through.
    const bool valid = option.count != nullptr
                           ? ParseCount(value, 1, 1e9, &(limits->*option.count))
                           : ParseSeconds(value, /*allow_zero=*/true,
                                          &(limits->*option.period));
    if (!valid) {
      *error = "invalid value for " + key + ": " + value +
               (option.count != nullptr ? " (1 or more)" : "");
    }
    // Returned inside the optional, a false here still counts as a value. That tells the caller
    // the key was recognized and *error is set, unlike the empty optional at the end.
    return valid;
  }
  if (key == "--test-time-scale") {
    // Test only, left out of the usage text: every rate-limit period is
    // multiplied by this, so that a test sees the defaults' effect in
    // seconds.
    double scale = 0;
    // The scale lies above 0 and at most 1, so it can shorten the periods or leave them alone but
    // not stretch them or make them all zero by itself.
    if (!ParseNumber(value, &scale) || scale <= 0 || scale > 1) {
      *error = "invalid value for " + key + ": " + value;
      return false;
    }
    limits->time_scale = scale;
    return true;
  }
  // No message is set for a foreign key; the caller reports it as an unknown option.
  return std::nullopt;
}

}  // namespace

bool ParseRoomdOptions(const std::vector<std::string>& args,
                       RoomdOptions* options, std::string* error) {
  // An option given twice is simply parsed twice, and the later value replaces the earlier one.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // The walk goes on after --help and --version, so a bad argument later on the line still makes
    // the whole parse fail. Both are matched as whole arguments: "--help=1" is split below and
    // ends up as an unknown option.
    if (name == "--help" || name == "-h") {
      options->help = true;
      continue;
    }
    if (name == "--version") {
      options->version = true;
      continue;
    }
    // Every other option takes a value: "--name value" or "--name=value".
    std::string key = name, value;
    const size_t equals = name.find('=');
    if (equals != std::string::npos) {
      key = name.substr(0, equals);
      value = name.substr(equals + 1);
    } else if (name.rfind("--", 0) == 0 && i + 1 < args.size()) {
      // The next argument is taken as the value whatever it looks like, so "--grace -1" reaches
      // the range check and is refused there. Advancing i keeps the loop from reading the value as
      // an option of its own.
      value = args[++i];
    } else {
      *error = name.rfind("--", 0) == 0 ? "missing value for " + name
                                        : "unexpected argument " + name;
      return false;
    }
    const std::string bad = "invalid value for " + key + ": " + value;
    if (key == "--listen") {
      if (!ParseListen(value, &options->server.host, &options->server.port)) {
        *error = bad + " (expected HOST:PORT)";
        return false;
      }
    } else if (key == "--max-members") {
      double n = 0;
      if (!ParseNumber(value, &n) || n < 1 || n > 100000 ||
          n != std::floor(n)) {
        *error = bad;
        return false;
      }
      // The range and whole-number tests above make this cast exact.
      options->server.service.max_members = static_cast<size_t>(n);
    } else if (key == "--idle-timeout") {
      // Zero is refused here, while --grace below accepts it.
      if (!ParseSeconds(value, false, &options->server.idle_timeout)) {
        *error = bad;
        return false;
      }
    } else if (key == "--grace") {
      if (!ParseSeconds(value, true, &options->server.service.grace)) {
        *error = bad;
        return false;
      }
    } else if (key == "--max-output-queue") {
      double n = 0;
      if (!ParseNumber(value, &n) || n < 1024 || n > 1e9 ||
          n != std::floor(n)) {
        *error = bad + " (1024 bytes or more)";
        return false;
      }
      options->server.max_output_queue = static_cast<size_t>(n);
    } else if (key == "--max-request-size") {
      // Below 1,024 the library's own requests would not pass.
      if (!ParseCount(value, 1024, 65536, &options->server.max_request_bytes)) {
        *error = bad + " (1024 to 65536 bytes)";
        return false;
      }
    } else if (key == "--frame-timeout") {
      if (!ParseSeconds(value, false, &options->server.frame_timeout)) {
        *error = bad;
        return false;
      }
    } else if (key == "--max-pending-bytes") {
      // The lowest value accepted equals the highest --max-request-size, so a limit given here is
      // never smaller than a request size given there.
      if (!ParseCount(value, 65536, 1e12, &options->server.max_pending_bytes)) {
        *error = bad + " (65536 bytes or more)";
        return false;
      }
    } else if (key == "--max-connections-per-address") {
      if (!ParseCount(value, 1, 1e9,
                      &options->server.max_connections_per_address)) {
        *error = bad + " (1 or more)";
        return false;
      }
    } else if (key == "--metrics") {
      if (!ParseListen(value, &options->metrics.host, &options->metrics.port)) {
        *error = bad + " (expected HOST:PORT)";
        return false;
      }
      // Set only once the address has parsed. --health-stall alone fills its field but leaves the
      // endpoint off.
      options->metrics.enabled = true;
    } else if (key == "--health-stall") {
      if (!ParseSeconds(value, false, &options->metrics.max_stall)) {
        *error = bad;
        return false;
      }
    } else if (key == "--test-stall") {
      // Test only, left out of the usage text: SIGUSR1 then blocks the
      // event loop this long, for the /healthz tests.
      if (!ParseSeconds(value, false, &options->metrics.test_stall)) {
        *error = bad;
        return false;
      }
    } else if (key == "--log-format") {
      if (!ParseLogFormat(value, &options->log_format)) {
        *error = bad + " (text or json)";
        return false;
      }
    } else if (key == "--write-threads") {
      double n = 0;
      if (!ParseNumber(value, &n) || n < 0 || n > 64 || n != std::floor(n)) {
        *error = bad + " (0 to 64)";
        return false;
      }
      options->server.write_threads = static_cast<size_t>(n);
      // Remembers that the number was asked for, as write_threads alone cannot tell a given value
      // from a default. The TLS check after the loop depends on it.
      options->write_threads_given = true;
    } else if (key == "--bridge") {
      std::string host, port, path;
      // Parsed only to check the form: the three parts are dropped and the whole URL is stored.
      if (!ParseBridgeUrl(value, &host, &port, &path)) {
        *error = bad + " (expected ws://HOST:PORT)";
        return false;
      }
      options->bridge_url = value;
    } else if (key == "--gateways") {
      std::string why;
      if (!ParseGatewayList(value, &options->gateways, &why)) {
        *error = bad + ": " + why;
        return false;
      }
    } else if (key == "--redis") {
      if (!ParseRedisAddress(value, &options->server.cluster.redis_host,
                             &options->server.cluster.redis_port)) {
        *error = bad + " (expected HOST:PORT)";
        return false;
      }
    } else if (key == "--node-timeout") {
      // Accepted without --redis too; no check here ties the two together.
      if (!ParseSeconds(value, false, &options->server.cluster.node_timeout)) {
        *error = bad;
        return false;
      }
    } else if (key == "--bridge-admin-key-file") {
      // Only the path is kept; the file is not opened here, so a wrong path does not fail the
      // parse.
      options->bridge_admin_key_file = value;
    } else if (key == "--bridge-api-secret-file") {
      options->bridge_api_secret_file = value;
    } else if (key == "--tls-cert" || key == "--tls-key") {
      // An empty path has to be refused here, because the pairing check after the loop reads an
      // empty string as "not given". With both options empty, the service would otherwise be set
      // up without TLS although it was asked for.
      if (value.empty()) {
        *error = bad + " (a PEM file)";
        return false;
      }
      (key == "--tls-cert" ? options->server.tls_cert
                           : options->server.tls_key) = value;
    } else if (key == "--log-level") {
      if (!ParseLogLevel(value, &options->log_level)) {
        *error = bad + " (debug, info, warning, error or none)";
        return false;
      }
    } else if (const std::optional<bool> parsed = ParseRateLimitOption(
                   key, value, &options->server.rate_limits, error)) {
      // The condition above tests whether the optional holds a value, not the bool inside it, so a
      // bad value also lands here. *error was already written by ParseRateLimitOption and is left
      // as it is.
      if (!*parsed) return false;
    } else {
      *error = "unknown option " + key;
      return false;
    }
  }
  // From here on the checks compare options with each other, which needs the whole line to have
  // been read.
  RoomServerOptions& server = options->server;
  // The two tests differ exactly when one of the paths is set and the other is not.
  if (server.tls_cert.empty() != server.tls_key.empty()) {
    *error = "--tls-cert and --tls-key go together: give both or neither";
    return false;
  }
  if (!server.tls_cert.empty()) {
    // The write helpers send on the sockets themselves, past the TLS
    // stream; a TLS service writes on the loop thread alone.
    if (options->write_threads_given && server.write_threads > 0) {
      *error =
          "--write-threads cannot be combined with --tls-cert: the write "
          "helpers write sockets directly, which TLS does not allow; leave "
          "--write-threads out or set it to 0";
      return false;
    }
    // Overrides a default above 0 without complaint; only a number the user gave is worth an
    // error. An explicit "--write-threads 0" passes the check above and changes nothing here.
    server.write_threads = 0;
  }
  if (!options->gateways.empty() && !options->bridge_url.empty()) {
    // The bridge administration keeps one gateway session; rooms on several
    // gateways would need one per gateway, and a moved room made there.
    *error =
        "--gateways cannot be combined with --bridge yet: the service "
        "administers one gateway only; leave one of them out";
    return false;
  }
  // *error is not cleared on success, so callers should go by the return value.
  return true;
}

// The defaults named in the text, except the listen address, are typed by hand, so a changed
// default in the options structs must be changed here as well.
std::string RoomdUsage() {
  // The raw string is closed twice near the top to let the host and port macros in. Neighbouring
  // literals are joined at compile time, so both macros must expand to string literals, the port
  // included. Inside the text a closing parenthesis directly followed by a double quote would end
  // the literal early.
  return R"(Usage: parley-roomd [options]
The Parley room service: rooms, members and meetings for libparley clients.

  --listen HOST:PORT        address to listen on (default )" PARLEY_DEFAULT_ROOM_SERVICE_HOST
         ":" PARLEY_DEFAULT_ROOM_SERVICE_PORT R"();
                            port 0 picks a free port
  --max-members N           members per room (default 50)
  --idle-timeout SECONDS    close a connection silent this long (default 75)
  --grace SECONDS           keep a disconnected member this long (default 60)
  --max-output-queue BYTES  disconnect a client whose unsent events exceed
                            this (default 1048576)
  --max-request-size BYTES  close a connection that announces a longer
                            request frame (default 4096)
  --frame-timeout SECONDS   close a connection whose started frame is not
                            complete this much later (default 10)
  --max-pending-bytes BYTES bytes of unfinished frames over all connections;
                            the connection going over is closed
                            (default 16777216)
  --max-connections-per-address N
                            connections at once from one address
                            (default 256)
  --write-threads N         helper threads that write clients' events in
                            parallel when the loop is busy; 0: the loop
                            thread writes alone (default: one per core
                            beside the loop's, at most 3)
  --tls-cert FILE           serve TLS to clients: the certificate chain
                            (PEM, the server's certificate first); needs
                            --tls-key and rules out --write-threads above 0
  --tls-key FILE            the private key of --tls-cert (PEM)
  --log-level LEVEL         debug, info, warning, error or none (default info)
  --log-format FORMAT       text (default) or json: one JSON object a line
  --metrics HOST:PORT       serve /metrics (Prometheus) and /healthz over
                            HTTP there (default off); port 0 picks one, and
                            the log line "metrics listening on" names it
  --health-stall SECONDS    /healthz answers 503 when the event loop has not
                            turned for this long (default 2)
  --bridge ws://HOST:PORT   administer the Janus audio bridge there: the
                            service creates, kicks, mutes and destroys the
                            bridge rooms, and clients never need a bridge
                            secret (default off: the administrator's
                            library does it with the shared room secret)
  --gateways URL[,URL...]   spread the rooms over these Janus gateways
                            (ws://HOST:PORT each): a room goes on one by
                            rendezvous hashing of its id over those that
                            answer, its members are told which, and the
                            rooms of a gateway that stops answering move to
                            another (default off: clients use their own
                            gateway setting); not with --bridge
  --redis HOST:PORT         run as one node of a cluster: rooms are shared
                            with every node using the Redis there, each
                            room run by the node that holds its lease
                            (default off: a single node, no Redis)
  --node-timeout SECONDS    with --redis: a node that has not renewed its
                            liveness key for this long counts as dead and
                            its rooms move to the others (default 0.6)
  --bridge-admin-key-file PATH
                            the audiobridge's admin_key, first line of PATH
                            (else $PARLEY_BRIDGE_ADMIN_KEY; none by default)
  --bridge-api-secret-file PATH
                            the gateway's api_secret, first line of PATH
                            (else $PARLEY_BRIDGE_API_SECRET; none by default)

Rate limits (an address is an IPv4 address or an IPv6 /64; N at once,
then one more every interval; an interval of 0 turns a budget off):
  --failed-entries-per-address N, --failed-entry-interval SECONDS
                            failed entries (no such room or wrong key) of
                            one address (default 500, 0.2); over them its
                            entries are refused rate_limited unchecked
  --wrong-keys-per-address N, --wrong-key-interval SECONDS
                            wrong keys of one address, the same way
                            (default 30, 150)
  --failed-entries-per-connection N
                            failures on one connection before each further
                            failure answer waits --failure-delay (default 20)
  --wrong-keys-per-room N, --room-failure-interval SECONDS
                            wrong keys on one room before each further one
                            is answered after --failure-delay; a right key
                            enters at once (default 20, 30)
  --failure-delay SECONDS   how long those failure answers wait (default 1)
  --creations-per-address N, --creation-interval SECONDS
                            creations of one address (default 100, 1)
  --creations-per-connection N, --connection-creation-interval SECONDS
                            creations of one connection (default 10, 10)
  --rate-limit-table N      addresses, and rooms, with a record each at most
                            (default 65536); the least recently used go first

  --help                    this text
  --version                 print the release and exit

The first line of standard output is the port listened on. Logs go to
standard error. SIGINT or SIGTERM stops the service.
)";
}

}  // namespace roomd
}  // namespace parley
