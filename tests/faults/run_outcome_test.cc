// The ends of a supervisor run that a test gateway cannot bring about in the real program in a
// test's time (ten restarts take five minutes of back-off; the program's own agent cannot fail
// to initialize): the supervisor in-process, with the back-off waits cut short, and the exit
// status each end maps to.
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/kit/mutex.h"
#include "framework/rpc/gateway/client/client.h"
#include "framework/rpc/gateway/client/signals.h"
#include "support/noop_agent.h"
#include "support/test_gateway.h"

namespace tarnwell::client {
namespace {

using namespace std::chrono_literals;

const bool kSignalsBlocked = BlockTerminationSignals();

// An agent that accepts every command, and whose Initialize may fail or throw.
class PlainAgent : public tarnwell::testing::NoopAgent {
 public:
  enum class Init { kOk, kFail, kThrow };
  explicit PlainAgent(Init init) : init_(init) {}
  Error Initialize(Context, std::shared_ptr<services::Service>) override {
    if (init_ == Init::kThrow) throw std::runtime_error("store exhausted");
    if (init_ == Init::kFail) return Error("no store");
    return Error();
  }

 private:
  const Init init_;
};

// What the supervisor told its service manager; the supervisor and its signal task may both send.
struct NotesTaken {
  Mutex mtx;
  std::vector<std::string> list TARNWELL_GUARDED_BY(mtx);
};

struct RunResult {
  RunOutcome outcome;
  std::vector<std::string> notes;
};

RunResult RunAgainst(const TestGateway& gw, PlainAgent::Init init) {
  settings::AgentConfig config;
  config.id = "7";
  config.token = "tok";
  config.gateway = gw.Address();
  config.type = "osrik.tarnwell";
  ClientOptions options;
  options.create_logger = [](const settings::AgentConfig&) {};
  options.backoff_wait = [](const Context&, std::chrono::nanoseconds) {};
  options.sleep = [](std::chrono::nanoseconds) {};
  options.listen_for_signals = false;
  auto notes = std::make_shared<NotesTaken>();
  options.notify = [notes](std::string_view s) {
    MutexLock lk(notes->mtx);
    notes->list.emplace_back(s);
  };
  options.watchdog_timeout = [] { return std::chrono::microseconds{0}; };
  auto run = std::async(std::launch::async, [&] {
    return NewClient(config, options)
        ->Run(std::make_shared<PlainAgent>(init), Context::Background());
  });
  if (run.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the run did not end";
    std::abort();  // a run that cannot be stopped would hang the test binary anyway
  }
  const RunOutcome outcome = run.get();
  MutexLock lk(notes->mtx);
  return RunResult{outcome, notes->list};
}

TEST(RunOutcomeTest, EachEndHasItsOwnExitStatus) {
  ASSERT_TRUE(kSignalsBlocked);
  struct Case {
    const char* what;
    grpc::Status refuse;  // how the gateway answers every stream
    PlainAgent::Init init;
    RunOutcome outcome;
    int exit_status;
  } cases[] = {
      {"streams failing until the retries are used up",
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy"), PlainAgent::Init::kOk,
       RunOutcome::kRetriesUsedUp, 3},
      {"streams ending with OK until the retries are used up", grpc::Status::OK,
       PlainAgent::Init::kOk, RunOutcome::kRetriesUsedUp, 3},
      {"the gateway does not know the agent", grpc::Status(grpc::StatusCode::NOT_FOUND, "who"),
       PlainAgent::Init::kOk, RunOutcome::kRefused, 4},
      {"Initialize fails", grpc::Status::OK, PlainAgent::Init::kFail, RunOutcome::kInitializeFailed,
       5},
      {"Initialize throws", grpc::Status::OK, PlainAgent::Init::kThrow, RunOutcome::kCriticalError,
       6},
  };
  for (const auto& c : cases) {
    auto gw = TestGateway::Start();
    ASSERT_NE(gw, nullptr);
    if (!c.refuse.ok()) gw->RefuseStreams(c.refuse);
    std::thread ender;
    if (c.refuse.ok() && c.init == PlainAgent::Init::kOk) {
      // Each stream is ended with OK as soon as it is open.
      ender = std::thread([&gw] {
        for (int n = 1; n <= 11; ++n) {
          if (!gw->WaitForAcks(static_cast<size_t>(n), 20s)) return;
          (void)gw->EndStream(grpc::Status::OK);
        }
      });
    }
    const RunResult r = RunAgainst(*gw, c.init);
    if (ender.joinable()) ender.join();
    EXPECT_EQ(r.outcome, c.outcome) << c.what;
    EXPECT_EQ(ExitStatus(r.outcome), c.exit_status) << c.what;
    if (c.outcome == RunOutcome::kRetriesUsedUp) {
      EXPECT_EQ(gw->StreamsOpened(), 11) << c.what;
    }
    ASSERT_FALSE(r.notes.empty()) << c.what;
    EXPECT_EQ(r.notes.front(), "READY=1") << c.what;
    EXPECT_EQ(r.notes.back(), "STOPPING=1\nSTATUS=Stopping") << c.what;
  }
  EXPECT_EQ(ExitStatus(RunOutcome::kStopped), 0);
}

}  // namespace
}  // namespace tarnwell::client
