/*
 * Gathers the response as raw bytes until the server closes the connection, and only then splits
 * it into status, headers and body, with the length check last. A failure before the splitting
 * leaves `response` untouched; a later one leaves in it what was parsed so far.
 */
#include "tests/server/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace parley {
namespace testing {

bool HttpRequest(int port, const std::string& method, const std::string& path,
                 HttpResponse* response) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  bool ok =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  const std::string request = method + " " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n";
  ok = ok && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(request.size());
  while (ok) {
    pollfd p{fd, POLLIN, 0};
    // The 5 seconds start anew with each wait, so a response that trickles in may take longer in
    // all.
    if (poll(&p, 1, 5000) <= 0) {
      ok = false;
      break;
    }
    char buffer[8192];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) ok = false;
    // Zero is the server's close, the regular end of the response, and `ok` stays true.
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (!ok || raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) {
    return false;
  }
  *response = HttpResponse();
  // The prefix checked above is 9 characters long, so "HTTP/1.1 200 OK" is read from "200" on.
  response->status = std::atoi(raw.c_str() + 9);
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(c));
    // For "Content-Length: 3" the colon is at 14 and the search from 15 finds the value at 16.
    response->headers[name] =
        line.substr(line.find_first_not_of(' ', colon + 1));
  }
  response->body = raw.substr(end + 4);
  auto length = response->headers.find("content-length");
  return length != response->headers.end() &&
         std::stoul(length->second) == response->body.size();
}

}  // namespace testing
}  // namespace parley
