// The HTTP endpoint over real loopback sockets: its routes, its answers to bad requests, and its
// bounds (request size, connections, slow requests).
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/metrics/exposition.h"
#include "framework/metrics/http_endpoint.h"
#include "framework/metrics/http_get.h"

namespace tarnwell::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class HttpEndpointTest : public ::testing::Test {
 protected:
  void StartEndpoint(EndpointOptions o = {}) {
    o.address = "127.0.0.1:0";
    o.metrics = [] { return std::string("tarnwell_up 1\n"); };
    o.unhealthy = [this]() -> std::optional<std::string> {
      if (healthy_) return std::nullopt;
      return std::string("supervisor: dial");
    };
    o.ready = [this] { return ready_.load(); };
    auto started = HttpEndpoint::Start(std::move(o));
    ASSERT_FALSE(started.err) << started.err;
    endpoint_ = std::move(started.value);
  }

  std::atomic<bool> healthy_{true};
  std::atomic<bool> ready_{false};
  std::unique_ptr<HttpEndpoint> endpoint_;
};

TEST_F(HttpEndpointTest, AnswersEachRouteAndMethod) {
  StartEndpoint();
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/metrics", 200, "tarnwell_up 1\n"},
      {"GET", "/healthz", 200, "ok\n"},
      {"GET", "/readyz", 503, "not ready\n"},
      {"GET", "/", 404, "not found\n"},
      {"GET", "/metrics/extra", 404, "not found\n"},
      {"HEAD", "/metrics", 200, ""},
      {"POST", "/metrics", 405, ""},
      {"DELETE", "/healthz", 405, ""},
  };
  for (const auto& c : cases) {
    HttpAnswer a = Get(endpoint_->Address(), c.path, c.method);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
  }
  HttpAnswer m = Get(endpoint_->Address(), "/metrics");
  EXPECT_THAT(m.headers, HasSubstr(std::string("Content-Type: ") + kTextContentType));
  EXPECT_THAT(Get(endpoint_->Address(), "/metrics", "POST").headers, HasSubstr("Allow: GET, HEAD"));
}

TEST_F(HttpEndpointTest, ProbesFollowTheirConditions) {
  StartEndpoint();
  ready_ = true;
  EXPECT_EQ(Get(endpoint_->Address(), "/readyz").status, 200);
  healthy_ = false;
  HttpAnswer h = Get(endpoint_->Address(), "/healthz");
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, "unhealthy: supervisor: dial\n");
  ready_ = false;
  EXPECT_EQ(Get(endpoint_->Address(), "/readyz").status, 503);
}

TEST_F(HttpEndpointTest, RefusesARequestHeadLargerThanTheBound) {
  EndpointOptions o;
  o.max_request_bytes = 4096;
  StartEndpoint(o);
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8192, 'a') +
      "\r\nConnection: close\r\n\r\n";
  std::optional<std::string> raw = Exchange(endpoint_->Address(), request);
  ASSERT_TRUE(raw.has_value()) << "the server kept the connection";
  const HttpAnswer a = ParseAnswer(*raw);
  // Refused with a client error, or closed without an answer; never the scrape.
  EXPECT_THAT(a.body, ::testing::Not(HasSubstr("tarnwell_up")));
  if (a.status != 0) {
    EXPECT_GE(a.status, 400);
    EXPECT_LT(a.status, 500);
  }
  EXPECT_EQ(Get(endpoint_->Address(), "/healthz").status, 200);  // and goes on serving
}

TEST_F(HttpEndpointTest, ShutsARequestThatDoesNotFinishInTime) {
  EndpointOptions o;
  o.request_limit = 1s;
  StartEndpoint(o);
  // Half a request head, then nothing: the server ends the connection by itself (Exchange
  // returns what was read once the server closed; nullopt if it never did within 20 s).
  std::optional<std::string> raw = Exchange(endpoint_->Address(), "GET /metrics HTTP/1.1\r\nHo");
  ASSERT_TRUE(raw.has_value()) << "a stalled request kept its connection";
  EXPECT_THAT(*raw, ::testing::Not(HasSubstr("tarnwell_up")));
  EXPECT_EQ(Get(endpoint_->Address(), "/metrics").status, 200);
}

TEST_F(HttpEndpointTest, ServesNoMoreConnectionsThanTheBound) {
  EndpointOptions o;
  o.max_connections = 2;
  o.request_limit = 1s;
  StartEndpoint(o);
  // Two connections that never send a request hold both places until their time is up.
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(Connect(endpoint_->Address()));
    ASSERT_GE(held.back(), 0);
  }
  // The third is answered, but only once a held one has been shut to make room.
  std::optional<std::string> third = Exchange(
      endpoint_->Address(), "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(ParseAnswer(*third).status, 200);
  int shut = 0;
  for (int fd : held) {
    char c;
    if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++shut;
    close(fd);
  }
  EXPECT_GE(shut, 1);
}

TEST(HttpEndpointStartTest, RejectsBadAndBusyAddresses) {
  for (const char* address : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "::1:80"}) {
    EndpointOptions o;
    o.address = address;
    auto started = HttpEndpoint::Start(std::move(o));
    EXPECT_TRUE(started.err) << address;
  }
  EndpointOptions first;
  first.address = "127.0.0.1:0";
  auto a = HttpEndpoint::Start(std::move(first));
  ASSERT_FALSE(a.err) << a.err;
  EndpointOptions second;
  second.address = a.value->Address();
  auto b = HttpEndpoint::Start(std::move(second));
  ASSERT_TRUE(b.err);
  EXPECT_THAT(b.err.Text(), HasSubstr("Address already in use"));
}

}  // namespace
}  // namespace tarnwell::metrics
