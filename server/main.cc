// parley-roomd: the room service. One process, one event-loop thread.
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/build_settings.h"
#include "server/bridge_admin.h"
#include "server/gateway_pool.h"
#include "server/metrics_http.h"
#include "server/room_server.h"
#include "server/roomd_log.h"
#include "server/roomd_options.h"

namespace {

// Each client holds a descriptor; take the whole hard limit. The hard
// limit itself is the administrator's (the systemd unit's LimitNOFILE).
rlimit RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return limit;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Raising the soft limit to the hard one needs no privilege. If it is refused all the same,
    // the old limit is returned, so the connection count rests on what really holds.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised;
  }
  return limit;
}

}  // namespace

// Exits with 2 for a bad command line, 1 when startup fails, 0 otherwise. Objects are declared in
// order of use: later ones hold pointers or references to earlier ones and are destroyed first.
int main(int argc, char** argv) {
  using namespace parley::roomd;
  RoomdOptions options;
  std::string error;
  if (!ParseRoomdOptions(std::vector<std::string>(argv + 1, argv + argc),
                         &options, &error)) {
    std::fprintf(stderr, "parley-roomd: %s\n%s", error.c_str(),
                 RoomdUsage().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(RoomdUsage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::puts("parley-roomd " PARLEY_VERSION);
    return 0;
  }

  // Lines go through a writer thread: a slow reader of standard error must
  // not stall the event loop.
  Logger logger(options.log_level, stderr, options.log_format,
                /*asynchronous=*/true);
  const rlimit files = RaiseOpenFileLimit();
  // About a dozen descriptors serve the process itself (and a sanitizer or
  // the C library may want one more); the rest are connections. Past that,
  // new connections are refused.
  constexpr rlim_t kOwnDescriptors = 16;
  // Keeps the unsigned subtraction from wrapping and leaves small limits something: 1024 gives
  // 1008, 33 gives 17, 32 gives 16 and 20 gives 10.
  options.server.max_connections = static_cast<size_t>(
      files.rlim_cur > 2 * kOwnDescriptors ? files.rlim_cur - kOwnDescriptors
                                           : files.rlim_cur / 2);
  logger.Info().Event("open_file_limit")
      << "open-file limit " << files.rlim_cur << " (hard limit "
      << files.rlim_max << "): at most " << options.server.max_connections
      << " connections";

  // The hint 1 promises that one thread runs the context; other threads may still post to it, as
  // the probe does.
  boost::asio::io_context io(1);
  std::unique_ptr<JanusBridgeAdmin> bridge;
  if (!options.bridge_url.empty()) {
    BridgeAdminOptions bridge_options;
    bridge_options.url = options.bridge_url;
    if (!ReadSecret(options.bridge_admin_key_file, "PARLEY_BRIDGE_ADMIN_KEY",
                    &bridge_options.admin_key, &error) ||
        !ReadSecret(options.bridge_api_secret_file, "PARLEY_BRIDGE_API_SECRET",
                    &bridge_options.api_secret, &error)) {
      logger.Error() << error;
      return 1;
    }
    // The callback posts instead of calling, so `f` runs on the event loop whichever thread hands
    // it over.
    bridge = std::make_unique<JanusBridgeAdmin>(
        bridge_options, &logger, [&io](std::function<void()> f) {
          boost::asio::post(io, std::move(f));
        });
    options.server.service.bridge = bridge.get();
    logger.Info().Event("bridge_admin")
        << "administering the audio bridge at " << options.bridge_url
        << (bridge_options.admin_key.empty() ? " (no admin_key)"
                                             : " (with its admin_key)");
  }
  std::unique_ptr<GatewayPool> pool;
  if (!options.gateways.empty()) {
    pool = std::make_unique<GatewayPool>(options.gateways);
    // A raw pointer: the pool belongs to main and outlives the server, and it has to be set before
    // options.server is handed over below.
    options.server.service.gateways = pool.get();
    std::string list;
    for (const std::string& url : options.gateways) {
      list += (list.empty() ? "" : ", ") + url;
    }
    logger.Info().Event("gateway_pool")
        << "spreading rooms over " << options.gateways.size()
        << " gateways: " << list;
  }
  RoomServer server(&io, options.server, &logger);
  if (!server.Listen(&error)) {
    logger.Error() << error;
    return 1;
  }
  Observability observability(&io, &server.metrics(), options.metrics);
  if (!observability.Start(&error)) {
    logger.Error() << error;
    return 1;
  }
  if (options.metrics.enabled) {
    logger.Info().Event("metrics_listening")
        << "metrics listening on " << options.metrics.host << ":"
        << observability.port();
  }
  // Printed only after Listen and Observability::Start have succeeded, so a parent process can
  // take the port as the sign of readiness. The flush matters because standard output to a pipe is
  // buffered.
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);

  // The handler runs on the event loop, not in signal context, so it can log and stop the server.
  // It waits once: a later signal is still caught but starts nothing.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& e, int signal) {
    if (e) return;
    logger.Info().Event("stopping") << "signal " << signal << ": shutting down";
    server.Stop();
    io.stop();
  });
  // A write to a closed connection then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Declared after the server, since its report callback refers to it and must be gone first.
  // Health changes pass through io, so OnGatewayHealth runs on the event loop.
  std::unique_ptr<GatewayProbe> probe;
  if (pool) {
    GatewayProbeOptions probe_options;
    probe_options.urls = options.gateways;
    probe = std::make_unique<GatewayProbe>(
        probe_options, &logger,
        [&io](std::function<void()> f) { boost::asio::post(io, std::move(f)); },
        [&server](const std::string& url, bool up) {
          server.OnGatewayHealth(url, up);
        });
    probe->Start();
  }
  if (bridge) bridge->Start();
  server.Start();
  server.Run();
  // Joins the probe thread while the logger and io it uses still exist.
  if (probe) probe->Stop();
  // The bridge rooms still held go with the service.
  if (bridge) bridge->Stop();
  logger.Info().Event("stopped") << "stopped";
  return 0;
}
