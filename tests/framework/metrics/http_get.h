#pragma once
// A minimal HTTP/1.1 client over a plain TCP socket, for tests of the metrics endpoint: one
// request per connection, the whole answer read until the server closes.

#include <chrono>
#include <optional>
#include <string>

namespace tarnwell::metrics {

struct HttpAnswer {
  int status = 0;       // 0: no parsable answer
  std::string headers;  // the head after the status line
  std::string body;
};

// Sends `request` as given (it may be incomplete) to HOST:PORT and reads until the server
// closes the connection or `timeout` passes (nullopt then, or when the connection failed).
std::optional<std::string> Exchange(const std::string& address, const std::string& request,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// GET (or another method) of `path` with "Connection: close".
HttpAnswer Get(const std::string& address, const std::string& path,
               const std::string& method = "GET");

// Parses a raw answer.
HttpAnswer ParseAnswer(const std::string& raw);

// A connected socket (or -1) to HOST:PORT, for tests that hold connections open.
int Connect(const std::string& address);

}  // namespace tarnwell::metrics
