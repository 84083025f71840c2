// The command stream consumer on a real connection to the in-process test gateway.

#include "framework/rpc/gateway/client/consumer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection_fixture.h"
#include "framework/logger/logger.h"
#include "support/commands.h"
#include "support/log_capture.h"
#include "test_agent.h"

namespace tarnwell::client::testing {
namespace {

using ::tarnwell::testing::ActionCmd;
using ::tarnwell::testing::ComStateCmd;
using ::tarnwell::testing::ConfigCmd;
using ::tarnwell::testing::DeleteCmd;
using ::tarnwell::testing::PropertyCmd;
using ::tarnwell::testing::ThingCmd;
using ::tarnwell::testing::WriteCmd;
using ::tarnwell::testing::WritesCmd;
using namespace std::chrono_literals;
using gateway::ComState;

class ConsumerTest : public GatewayClientTest {
 protected:
  // Pushes the commands and waits until the gateway holds `acks` acks in total.
  void PushAll(const std::vector<gateway::AgentCommand>& cmds, size_t acks) {
    for (const auto& c : cmds) ASSERT_TRUE(gw_->Push(c));
    ASSERT_TRUE(gw_->WaitForAcks(acks));
  }
};

TEST_F(ConsumerTest, OpeningAckComesFirstBeforeAnyCommand) {
  Connection conn(*gw_, agent_, main_ctx_);
  ASSERT_TRUE(gw_->WaitForAcks(1));
  auto acks = gw_->Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].status(), api::SUCCESS);
  EXPECT_EQ(acks[0].msg(), "");
  EXPECT_TRUE(agent_->Calls().empty());
  // The stream carries the identity metadata.
  auto md = gw_->StreamMetadata(1);
  EXPECT_EQ(MetadataValue(md, "protocol_version"), "v2.1.0");
  EXPECT_EQ(MetadataValue(md, "id"), "agent-7");
  EXPECT_EQ(MetadataValue(md, "token"), "tok-secret");
  EXPECT_TRUE(log_->WaitFor("Gateway Handler started", 10s));
}

TEST_F(ConsumerTest, EveryCommandIsDispatchedAndAcknowledgedInOrder) {
  agent_->FailWith("HandleProperty", Error("property 'p' not found"));
  agent_->FailWith("HandleWrite b", Error("write b failed"));
  Connection conn(*gw_, agent_, main_ctx_);
  ASSERT_TRUE(gw_->WaitForAcks(1));

  struct Case {
    const char* name;
    gateway::AgentCommand cmd;
    api::ResponseStatus status;
    std::string msg;
    std::vector<std::string> calls;  // agent calls this command makes
  };
  const std::vector<Case> cases = {
      {"thing", ThingCmd(1), api::SUCCESS, "", {"HandleThing 1"}},
      {"failing property",
       PropertyCmd(1, "p"),
       api::FAILURE,
       "property 'p' not found",
       {"HandleProperty 1 p"}},
      {"write", WriteCmd(1, "a"), api::SUCCESS, "", {"HandleWrite 1 a"}},
      {"writes, second fails",
       WritesCmd(1, {"a", "b", "c"}),
       api::FAILURE,
       "write b failed",
       {"HandleWrite 1 a", "HandleWrite 1 b", "HandleWrite 1 c"}},
      {"writes, two fail",
       WritesCmd(1, {"b", "b"}),
       api::FAILURE,
       "2 Errors:\n 1: write b failed\n 2: write b failed",
       {"HandleWrite 1 b", "HandleWrite 1 b"}},
      {"config", ConfigCmd(2, 1), api::SUCCESS, "", {"HandleConfiguration 2"}},
      {"config without value", ConfigCmd(2, -1), api::FAILURE, "configuration not found", {}},
      {"config with empty value", ConfigCmd(2, 0), api::FAILURE, "empty configuration", {}},
      {"delete", DeleteCmd(1, "p"), api::SUCCESS, "", {"HandleDelete 1 p"}},
      {"action while ERROR", ActionCmd(1, "connect"), api::SUCCESS, "", {"HandleAction 1 connect"}},
      {"no data", gateway::AgentCommand(), api::FAILURE, "command type not supported: none", {}},
  };
  std::vector<std::string> expected_calls;
  for (const auto& c : cases) ASSERT_TRUE(gw_->Push(c.cmd));
  ASSERT_TRUE(gw_->WaitForAcks(1 + cases.size()));
  auto acks = gw_->Acks();
  ASSERT_EQ(acks.size(), 1 + cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(acks[i + 1].status(), cases[i].status);
    EXPECT_EQ(acks[i + 1].msg(), cases[i].msg);
    expected_calls.insert(expected_calls.end(), cases[i].calls.begin(), cases[i].calls.end());
  }
  EXPECT_EQ(agent_->Calls(), expected_calls);
  EXPECT_TRUE(log_->WaitFor("Command type not supported\t{\"type\": \"none\"}", 1s));

  // Every handler error also went to the supervisor's runtime errors, in order.
  std::vector<std::string> runtime;
  while (auto e = conn.runtime_errors.TryRecv()) runtime.push_back(e->Text());
  EXPECT_EQ(runtime, (std::vector<std::string>{"property 'p' not found", "write b failed",
                                               "2 Errors:\n 1: write b failed\n 2: write b failed",
                                               "configuration not found", "empty configuration",
                                               "command type not supported: none"}));
  EXPECT_FALSE(conn.Returned(0s));  // failures do not end the stream
}

// Lets each of two replayed actions wait until the other has started, so the test only passes
// when the things are replayed in parallel.
class Rendezvous {
 public:
  void Arrive(const std::string& who) {
    std::unique_lock lk(mtx_);
    arrived_.push_back(who);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& who) {
    std::unique_lock lk(mtx_);
    return cv_.wait_for(lk, 10s, [&] {
      return std::find(arrived_.begin(), arrived_.end(), who) != arrived_.end();
    });
  }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  std::vector<std::string> arrived_;
};

TEST_F(ConsumerTest, ActionsAreHeldBackWhileInitializingAndReplayedPerThingAtReady) {
  Rendezvous meet;
  std::atomic<bool> overlapped{true};
  agent_->OnAction([&](const gateway::Action& a) {
    meet.Arrive(a.id().name());
    if (a.id().name() == "a1" && !meet.WaitFor("b1")) overlapped = false;
    if (a.id().name() == "b1" && !meet.WaitFor("a1")) overlapped = false;
  });
  Connection conn(*gw_, agent_, main_ctx_);
  ASSERT_TRUE(gw_->WaitForAcks(1));

  PushAll({ComStateCmd(ComState::INITIALIZE), ActionCmd(1, "a1"), ActionCmd(1, "a2"),
           ActionCmd(2, "b1")},
          5);
  for (const auto& ack : gw_->Acks()) EXPECT_EQ(ack.status(), api::SUCCESS);
  EXPECT_EQ(agent_->Calls(), std::vector<std::string>{"HandleComState INITIALIZE"});

  // READY is acknowledged only after every held-back action has been handled.
  PushAll({ComStateCmd(ComState::READY)}, 6);
  auto calls = agent_->Calls();
  ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[1], "HandleComState READY");
  auto pos = [&](const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) - calls.begin();
  };
  EXPECT_LT(pos("HandleAction 1 a1"), pos("HandleAction 1 a2"));
  EXPECT_LT(pos("HandleAction 2 b1"), static_cast<long>(calls.size()));
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(gw_->Acks().back().status(), api::SUCCESS);
  EXPECT_TRUE(log_->WaitFor("Processed pending actions", 1s));

  // Initializing again holds actions back in the emptied table; READY replays only those.
  PushAll({ComStateCmd(ComState::INITIALIZE), ActionCmd(2, "b2"), ComStateCmd(ComState::READY)}, 9);
  calls = agent_->Calls();
  ASSERT_EQ(calls.size(), 8u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[5], "HandleComState INITIALIZE");
  EXPECT_EQ(calls[6], "HandleComState READY");
  EXPECT_EQ(calls[7], "HandleAction 2 b2");
  EXPECT_EQ(conn.c->CommunicationStatus(), ComState::READY);

  // Once ready, actions go straight to the agent.
  PushAll({ActionCmd(3, "c")}, 10);
  EXPECT_EQ(agent_->Calls().back(), "HandleAction 3 c");
}

// More things than replay workers, whose first actions do not finish: the replay keeps adding
// workers (a short stall interval here) up to the bound and never beyond it (the first actions
// wait until that many run at once, then a little longer), each thing's actions run in order, and
// READY is acknowledged after the last of them.
TEST_F(ConsumerTest, ManyThingsAreReplayedOnABoundedNumberOfThreads) {
  const int things = int(actions::kReplayWorkers) + 8;
  std::mutex mtx;
  std::condition_variable cv;
  int running = 0, most = 0, held = 0;
  bool full = false;  // as many actions ran at once as there are workers
  agent_->OnAction([&](const gateway::Action&) {
    std::unique_lock lk(mtx);
    most = std::max(most, ++running);
    if (running == int(actions::kReplayWorkers)) full = true;
    cv.notify_all();
    if (held < int(actions::kReplayWorkers)) {
      ++held;
      cv.wait_for(lk, 10s, [&] { return full; });
      // Held a little longer, so that an action past the bound would run meanwhile.
      cv.wait_for(lk, 100ms, [&] { return running > int(actions::kReplayWorkers); });
    }
    --running;
  });
  Connection conn(*gw_, agent_, main_ctx_, nullptr, StreamTimings{.replay_stall = 20ms});
  ASSERT_TRUE(gw_->WaitForAcks(1));
  std::vector<gateway::AgentCommand> cmds = {ComStateCmd(ComState::INITIALIZE)};
  for (int t = 1; t <= things; ++t) {
    cmds.push_back(ActionCmd(t, "first"));
    cmds.push_back(ActionCmd(t, "second"));
  }
  PushAll(cmds, cmds.size() + 1);
  PushAll({ComStateCmd(ComState::READY)}, cmds.size() + 2);

  auto calls = agent_->Calls();
  ASSERT_EQ(calls.size(), std::size_t(2 + 2 * things)) << ::testing::PrintToString(calls);
  auto pos = [&](const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) - calls.begin();
  };
  for (int t = 1; t <= things; ++t) {
    const std::string thing = "HandleAction " + std::to_string(t);
    EXPECT_LT(pos(thing + " first"), pos(thing + " second")) << thing;
    EXPECT_LT(pos(thing + " second"), long(calls.size())) << thing;
  }
  std::lock_guard lk(mtx);
  EXPECT_EQ(most, int(actions::kReplayWorkers));
}

// While the replayed actions keep finishing, one worker replays the things one after another
// (the stall interval is never reached here); an action that does not finish (a broker that does
// not answer) makes the replay add a worker, which goes on with the other things meanwhile.
TEST_F(ConsumerTest, TheReplayAddsAWorkerOnlyWhenItsActionsStall) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds stall;
    bool first_blocks;  // thing 1's action waits until all other things are replayed
    int most;           // actions running at once, at most (0: not checked)
  };
  const std::vector<Case> cases = {
      {"prompt actions, one worker", 1h, false, 1},
      {"a stalled action, another worker goes on", 50ms, true, 0},
  };
  const int things = 12;
  int streams = 0;
  size_t acks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mtx;
    std::condition_variable cv;
    int running = 0, most = 0, others = 0;
    bool others_done = false;
    agent_->OnAction([&](const gateway::Action& a) {
      std::unique_lock lk(mtx);
      most = std::max(most, ++running);
      if (a.id().thingid() == 1 && c.first_blocks) {
        others_done = cv.wait_for(lk, 10s, [&] { return others == things - 1; });
      } else {
        // Long enough for the actions of other workers, if there were any, to overlap it.
        lk.unlock();
        std::this_thread::sleep_for(2ms);
        lk.lock();
        if (a.id().thingid() != 1 && ++others == things - 1) cv.notify_all();
      }
      --running;
    });
    Connection conn(*gw_, agent_, main_ctx_, nullptr, StreamTimings{.replay_stall = c.stall});
    ASSERT_TRUE(gw_->WaitForStreams(++streams));
    ASSERT_TRUE(gw_->WaitForAcks(++acks));
    std::vector<gateway::AgentCommand> cmds = {ComStateCmd(ComState::INITIALIZE)};
    for (int t = 1; t <= things; ++t) cmds.push_back(ActionCmd(t, "connect"));
    PushAll(cmds, acks += cmds.size());
    PushAll({ComStateCmd(ComState::READY)}, ++acks);
    EXPECT_EQ(gw_->Acks().back().status(), api::SUCCESS);
    {
      std::lock_guard lk(mtx);
      EXPECT_EQ(others, things - 1);
      if (c.first_blocks) {
        EXPECT_TRUE(others_done) << "the other things waited for the stalled one";
      }
      if (c.most > 0) {
        EXPECT_EQ(most, c.most);
      }
    }
    conn.End();
    agent_->OnAction(nullptr);
  }
}

TEST_F(ConsumerTest, TheEndOfTheRunStopsTheReplayBetweenActionsAndTheWaitForIt) {
  std::mutex mtx;
  std::condition_variable cv;
  bool started = false, open = false;
  agent_->OnAction([&](const gateway::Action& a) {
    if (a.id().name() != "a1") return;
    std::unique_lock lk(mtx);
    started = true;
    cv.notify_all();
    while (!open) cv.wait(lk);
  });
  Connection conn(*gw_, agent_, main_ctx_);
  ASSERT_TRUE(gw_->WaitForAcks(1));
  PushAll({ComStateCmd(ComState::INITIALIZE), ActionCmd(1, "a1"), ActionCmd(1, "a2")}, 4);
  ASSERT_TRUE(gw_->Push(ComStateCmd(ComState::READY)));
  {
    std::unique_lock lk(mtx);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started; }));
  }
  // The connection ends while a1 is replayed: the stream thread stops waiting for the replay.
  conn.run_ctx.Cancel();
  ASSERT_TRUE(conn.Returned());
  EXPECT_TRUE(log_->WaitFor("Gateway Handler canceled", 10s));
  {
    std::lock_guard lk(mtx);
    open = true;
  }
  cv.notify_all();
  conn.End();  // collects the replay thread
  // a2 belonged to the connection that ended: it is not replayed.
  EXPECT_EQ(agent_->Calls(),
            (std::vector<std::string>{"HandleComState INITIALIZE", "HandleComState READY",
                                      "HandleAction 1 a1"}));
}

TEST_F(ConsumerTest, TerminatedEndsTheCommunicationWithoutError) {
  Connection conn(*gw_, agent_, main_ctx_);
  ASSERT_TRUE(gw_->WaitForAcks(1));
  ASSERT_TRUE(gw_->Push(ComStateCmd(ComState::TERMINATED)));
  ASSERT_TRUE(conn.Returned());
  EXPECT_FALSE(conn.Result());
  conn.End();
  EXPECT_EQ(conn.c->CommunicationStatus(), ComState::TERMINATED);
  EXPECT_EQ(agent_->Calls(), std::vector<std::string>{"HandleComState TERMINATED"});
  EXPECT_TRUE(gw_->WaitForStreamsEnded(1));
}

// TERMINATED is the last command the agent handles, whatever the gateway pushes after it, also
// with actions held back for READY; the Acks before it reach the gateway because the agent
// closes its side of the stream instead of resetting it.
TEST_F(ConsumerTest, TerminatedIsTheLastCommandAndTheAcksBeforeItArrive) {
  gw_->EndStreamsWhenClientCloses(grpc::Status::OK);
  Connection conn(*gw_, agent_, main_ctx_);
  ASSERT_TRUE(gw_->WaitForAcks(1));
  PushAll({ComStateCmd(ComState::INITIALIZE), ActionCmd(1, "connect"), ActionCmd(2, "connect"),
           ActionCmd(3, "connect")},
          5);
  std::vector<gateway::AgentCommand> burst;
  for (int i = 0; i < 5; ++i) burst.push_back(WriteCmd(1, "w" + std::to_string(i)));
  burst.push_back(ComStateCmd(ComState::TERMINATED));
  burst.push_back(ComStateCmd(ComState::READY));
  burst.push_back(ComStateCmd(ComState::INITIALIZE));
  for (const auto& c : burst) ASSERT_TRUE(gw_->Push(c));

  ASSERT_TRUE(conn.Returned());
  EXPECT_FALSE(conn.Result());
  ASSERT_TRUE(gw_->WaitForClientCloses(1));
  ASSERT_TRUE(gw_->WaitForStreamsEnded(1));
  conn.End();
  EXPECT_EQ(conn.c->CommunicationStatus(), ComState::TERMINATED);
  const auto acks = gw_->Acks();
  EXPECT_EQ(acks.size(), 5u + 6u);  // the opening Ack, 4 while initializing, 5 writes, TERMINATED
  for (const auto& ack : acks) EXPECT_EQ(ack.status(), api::SUCCESS);
  auto calls = agent_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "HandleComState TERMINATED") << ::testing::PrintToString(calls);
  for (const auto& c : calls) {
    EXPECT_EQ(c.find("HandleAction"), std::string::npos) << c;
    EXPECT_NE(c, "HandleComState READY");
  }
}

// A held-back action is acknowledged when it arrives; when it fails as it is replayed, its
// error goes to the runtime errors and the gateway gets an action response with the failure.
// One that succeeds gets nothing from the consumer (the agent answers it).
TEST_F(ConsumerTest, AHeldBackActionThatFailsWhenReplayedIsReportedAsFailed) {
  agent_->FailWith("HandleAction connect", Error("thing 7 is not declared"));
  Connection conn(*gw_, agent_, main_ctx_);
  ASSERT_TRUE(gw_->WaitForAcks(1));
  PushAll({ComStateCmd(ComState::INITIALIZE), ActionCmd(7, "connect"), ActionCmd(8, "disconnect"),
           ComStateCmd(ComState::READY)},
          5);
  for (const auto& ack : gw_->Acks()) EXPECT_EQ(ack.status(), api::SUCCESS);

  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendActionResponse, 1));
  const auto responses = gw_->Calls(GatewayMethod::kSendActionResponse);
  ASSERT_EQ(responses.size(), 1u);
  const auto& response = responses[0].Request<gateway::ActionResponse>();
  EXPECT_EQ(response.id().thingid(), 7u);
  EXPECT_EQ(response.id().name(), "connect");
  api::ActionExecuted executed;
  ASSERT_TRUE(executed.ParseFromString(response.actionexecuted()));
  EXPECT_EQ(executed.action_id(), "req-connect");
  EXPECT_EQ(executed.status(), api::FAILURE);
  EXPECT_EQ(executed.output().string_value(), "thing 7 is not declared");
  EXPECT_EQ(MetadataValue(responses[0].metadata, "id"), "agent-7");

  std::vector<std::string> runtime;
  while (auto e = conn.runtime_errors.TryRecv()) runtime.push_back(e->Text());
  EXPECT_EQ(runtime, std::vector<std::string>{"thing 7 is not declared"});
  EXPECT_FALSE(conn.Returned(0s));
}

TEST_F(ConsumerTest, EndOfStreamAndFailedStreamReturnTheirStatus) {
  struct Case {
    const char* name;
    grpc::Status end;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"normal end", grpc::Status::OK, grpc::StatusCode::UNKNOWN,
       "rpc error: code = Unknown desc = EOF"},
      {"not found", grpc::Status(grpc::StatusCode::NOT_FOUND, "agent unknown"),
       grpc::StatusCode::NOT_FOUND, "rpc error: code = NotFound desc = agent unknown"},
      {"unavailable", grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"),
       grpc::StatusCode::UNAVAILABLE, "rpc error: code = Unavailable desc = going away"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(*gw_, agent_, main_ctx_);
    ASSERT_TRUE(gw_->WaitForStreams(++n));
    ASSERT_TRUE(gw_->WaitForAcks(n));
    ASSERT_TRUE(gw_->EndStream(c.end));
    ASSERT_TRUE(conn.Returned());
    Error err = conn.Result();
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST_F(ConsumerTest, CancelledRunContextEndsTheStreamQuietly) {
  Connection conn(*gw_, agent_, main_ctx_);
  ASSERT_TRUE(log_->WaitFor("Gateway Handler started", 10s));
  conn.run_ctx.Cancel();
  ASSERT_TRUE(conn.Returned());
  EXPECT_FALSE(conn.Result());
  conn.End();
  EXPECT_TRUE(gw_->WaitForStreamsEnded(1));
  EXPECT_TRUE(log_->WaitFor("Gateway Handler canceled", 10s));
}

TEST_F(ConsumerTest, RunContextEndedBeforeOpeningReturnsQuietly) {
  auto dialed = Dial(main_ctx_, gw_->Address());
  ASSERT_FALSE(dialed.err);
  auto c = Consumer::New(std::make_shared<const Metadata>(), agent_, dialed.value);
  Context run_ctx = Context::WithCancel(main_ctx_);
  run_ctx.Cancel();
  EXPECT_FALSE(c->Initialize(run_ctx, main_ctx_, Chan<Error>(1)));
  c->Close();
  EXPECT_TRUE(agent_->Calls().empty());
  EXPECT_TRUE(gw_->Acks().empty());
}

TEST_F(ConsumerTest, RefusedStreamFailsInitialize) {
  gw_->RefuseStreams(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "disabled"));
  Connection conn(*gw_, agent_, main_ctx_);
  ASSERT_TRUE(conn.Returned());
  Error err = conn.Result();
  EXPECT_EQ(err.Code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(err.Text(), "rpc error: code = FailedPrecondition desc = disabled");
  EXPECT_TRUE(agent_->Calls().empty());
}

}  // namespace
}  // namespace tarnwell::client::testing
