#pragma once
// The base fixture of the gateway client's tests (a log capture, the in-process test gateway,
// a recording agent) and a consumer on a real connection to that gateway, with its initialize
// running on a thread of its own, as the supervisor runs it.

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "framework/kit/chan.h"
#include "framework/kit/context.h"
#include "framework/logger/logger.h"
#include "framework/rpc/gateway/client/consumer.h"
#include "framework/rpc/gateway/client/dial.h"
#include "framework/rpc/gateway/client/sender.h"
#include "support/log_capture.h"
#include "support/test_gateway.h"
#include "test_agent.h"

namespace tarnwell::client::testing {

inline settings::AgentConfig TestConfig(const std::string& gateway) {
  settings::AgentConfig c;
  c.id = "agent-7";
  c.type = "osrik.tarnwell";
  c.token = "tok-secret";
  c.gateway = gateway;
  c.controller_id = "ctl-1";
  return c;
}

// What every test of the gateway client starts from.
class GatewayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = logger::CaptureForTest(logger::Level::kDebug);
    gw_ = TestGateway::Start();
    ASSERT_NE(gw_, nullptr);
    agent_ = std::make_shared<TestAgent>();
  }

  std::shared_ptr<logger::Capture> log_;
  std::unique_ptr<TestGateway> gw_;
  std::shared_ptr<TestAgent> agent_;
  Context main_ctx_ = Context::WithCancel(Context::Background());
};

// One connection: dial, consumer, initialize on its own thread.
class Connection {
 public:
  Connection(TestGateway& gw, std::shared_ptr<TestAgent> agent, const Context& main_ctx,
             std::shared_ptr<Sender> service = nullptr, StreamTimings timings = {})
      : run_ctx(Context::WithCancel(main_ctx)), main_ctx_(main_ctx) {
    auto dialed = Dial(main_ctx, gw.Address(), std::chrono::seconds(10));
    EXPECT_FALSE(dialed.err) << dialed.err;
    c = Consumer::New(std::make_shared<const Metadata>(AgentMetadata(TestConfig(gw.Address()))),
                      std::move(agent), dialed.value, timings);
    if (service) service->SetRegistry(c->Calls());
    result_ = std::async(std::launch::async,
                         [this] { return c->Initialize(run_ctx, main_ctx_, runtime_errors); });
  }
  ~Connection() { End(); }

  // Waits for initialize to return (true) or the timeout (false).
  bool Returned(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    return result_.wait_for(timeout) == std::future_status::ready;
  }
  // initialize's result; waits for it.
  Error Result() {
    if (!have_) {
      err_ = result_.get();
      have_ = true;
    }
    return err_;
  }
  // What the supervisor does when the connection ends: cancel, wait for initialize, close.
  void End() {
    run_ctx.Cancel();
    if (result_.valid()) Result().IgnoreError();  // the test looks at it where it matters
    c->Close();
  }

  Context run_ctx;
  Chan<Error> runtime_errors{16};
  std::shared_ptr<Consumer> c;

 private:
  Context main_ctx_;
  std::future<Error> result_;
  bool have_ = false;
  Error err_;
};

}  // namespace tarnwell::client::testing
