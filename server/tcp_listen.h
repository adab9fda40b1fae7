// Opening a listening socket for parley-roomd's two listeners (clients and
// the metrics endpoint): a host name or address, a port (0: any free one).
// Called on the thread that owns the acceptor, before it is used.
#ifndef PARLEY_SERVER_TCP_LISTEN_H_
#define PARLEY_SERVER_TCP_LISTEN_H_

#include <boost/asio.hpp>
#include <cstdint>
#include <string>

namespace parley {
namespace roomd {

// Resolves `host`, then opens, binds and listens on `acceptor`. On failure
// the acceptor is closed and `*error` says what failed, naming `what` (the
// listener: "" for the clients', "metrics " for the metrics one). On
// success `*bound_port` is the port listened on.
bool ListenOn(boost::asio::io_context& io,
              boost::asio::ip::tcp::acceptor* acceptor, const std::string& host,
              uint16_t port, const std::string& what, uint16_t* bound_port,
              std::string* error);

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_TCP_LISTEN_H_
