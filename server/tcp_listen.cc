/*
 * Takes an acceptor from closed to listening in one chain of steps that share a single error code,
 * so the first failure skips the rest and is the one reported.
 */
#include "server/tcp_listen.h"

namespace parley {
namespace roomd {

namespace asio = boost::asio;
using asio::ip::tcp;

bool ListenOn(asio::io_context& io, tcp::acceptor* acceptor,
              const std::string& host, uint16_t port, const std::string& what,
              uint16_t* bound_port, std::string* error) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) {
      *error = "cannot resolve " + what + (what.empty() ? "" : "host ") + host;
      return false;
    }
    address = results.begin()->endpoint().address();
  }
  const tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  // Goes between open and bind: it needs an open socket and only affects a later bind.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen " + (what.empty() ? std::string() : "for " + what) +
             "on " + host + ":" + std::to_string(port) + ": " + ec.message();
    acceptor->close(ec);
    return false;
  }
  *bound_port = acceptor->local_endpoint(ec).port();
  return true;
}

}  // namespace roomd
}  // namespace parley
