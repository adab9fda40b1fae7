// A blocking HTTP/1.1 client for the metrics tests: one request on a fresh
// loopback connection ("Connection: close"), read to the end.
#ifndef PARLEY_TESTS_SERVER_HTTP_CLIENT_H_
#define PARLEY_TESTS_SERVER_HTTP_CLIENT_H_

#include <map>
#include <string>

namespace parley {
namespace testing {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// False when the connection fails, nothing comes within 5 s, or the
// response is not HTTP/1.1 with a Content-Length that matches its body (a
// HEAD response fills `response` and returns false for that reason).
bool HttpRequest(int port, const std::string& method, const std::string& path,
                 HttpResponse* response);

}  // namespace testing
}  // namespace parley

#endif  // PARLEY_TESTS_SERVER_HTTP_CLIENT_H_
