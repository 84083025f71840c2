#pragma once
// HttpEndpoint: the agent's small HTTP server for metrics and probes.
//
//   GET /metrics  200, the scrape (Prometheus text format 0.0.4)
//   GET /healthz  200 "ok" while healthy; 503 with the reason otherwise
//   GET /readyz   200 "ready" while ready; 503 otherwise
// HEAD is answered like GET without the body; other methods get 405, other paths 404.
//
// One thread serves every connection (the HTTP library runs inside it; nothing else of the
// library runs anywhere). Bounds: at most max_connections connections at once (more are closed
// on accept), max_request_bytes of request head per connection (a larger one is answered with
// an error and closed), and request_limit for each request counted from the connection's
// opening or the end of its previous request: a client that takes longer (a slow or stalled
// sender) has its connection shut. The answers are computed on that thread when asked for: the
// callbacks must be thread-safe and quick.
//
// Start binds and listens before it returns, so a bad or busy address is an error at once.
// The destructor stops the thread and closes every connection.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace tarnwell::metrics {

struct EndpointOptions {
  std::string address;  // HOST:PORT, [IPv6]:PORT or :PORT (every interface); port 0: any free
  std::function<std::string()> metrics;                   // the body of /metrics
  std::function<std::optional<std::string>()> unhealthy;  // nullopt: healthy; else why not
  std::function<bool()> ready;
  unsigned max_connections = 16;
  std::size_t max_request_bytes = 16 * 1024;
  std::chrono::milliseconds request_limit{5000};
};

class HttpEndpoint {
 public:
  static Result<std::unique_ptr<HttpEndpoint>> Start(EndpointOptions options);
  virtual ~HttpEndpoint() = default;

  // The address it listens on, as HOST:PORT with the port actually bound.
  virtual std::string Address() const = 0;
};

// Splits HOST:PORT ([v6]:PORT); an error names what is wrong.
Error SplitHostPort(const std::string& address, std::string* host, std::string* port);

}  // namespace tarnwell::metrics
