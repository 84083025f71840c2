// The connection supervisor against the in-process test gateway.

#include "framework/rpc/gateway/client/client.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection_fixture.h"
#include "framework/kit/mutex.h"
#include "framework/logger/logger.h"
#include "framework/rpc/gateway/client/signals.h"
#include "framework/rpc/gateway/client/status_error.h"
#include "framework/timer/clock.h"
#include "support/commands.h"
#include "support/log_capture.h"
#include "support/test_certs.h"
#include "test_agent.h"

namespace tarnwell::client::testing {
namespace {

using ::tarnwell::testing::ActionCmd;
using ::tarnwell::testing::ComStateCmd;
using ::tarnwell::testing::ThingCmd;
using namespace std::chrono_literals;
using gateway::ComState;

// Like start-up, block the termination signals before any thread of the test process starts.
const bool kSignalsBlocked = BlockTerminationSignals();

// One captured log line, split into parts. The fields part is the JSON-like text after the
// message, and it stays empty when the line carries none.
struct LogEntry {
  std::string level, message, fields;
};

class ClientTest : public GatewayClientTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kSignalsBlocked);
    GatewayClientTest::SetUp();
    options_.create_logger = [](const settings::AgentConfig&) {};  // keep the test's capture
    options_.backoff_wait = [this](const Context&, std::chrono::nanoseconds d) {
      MutexLock lk(mtx_);
      waits_.push_back(d);
    };
    options_.sleep = [](std::chrono::nanoseconds) {};
    options_.listen_for_signals = false;
  }

  // A failed assertion can leave the test body while Run is still going. Cancelling first lets it
  // end, and waiting keeps the agent, context and gateway alive until it has. The future is
  // invalid when a test never started a run.
  void TearDown() override {
    ctx_.Cancel();
    if (run_.valid()) run_.wait();
  }

  // The configuration and options_ are copied here, so a test must change options_ before it calls
  // Start. The agent and the context are reached through the fixture instead.
  void Start() {
    run_ = std::async(std::launch::async,
                      [this, config = TestConfig(gw_->Address()), options = options_] {
                        NewClient(config, options)->Run(agent_, ctx_);
                      });
  }
  // Waits without taking the result, so the future stays valid and TearDown can wait on it again.
  // A false return means the run was still going after 30 s.
  bool Finished() { return run_.wait_for(30s) == std::future_status::ready; }

  // Splits captured lines at their first three tabs and drops the first column. A line
  // "x<tab>warn<tab>Restart<tab>{...}" gives level "warn", message "Restart" and the rest as
  // fields. An empty message argument selects all lines; otherwise the message must match exactly.
  std::vector<LogEntry> Entries(const std::string& message = "") const {
    std::vector<LogEntry> out;
    for (const auto& line : log_->Lines()) {
      std::vector<std::string> cols;
      size_t start = 0;
      for (int i = 0; i < 3; ++i) {
        size_t tab = line.find('\t', start);
        cols.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        // With no tab left, start moves to the end of the line, so the remaining columns and the
        // final substr give empty strings instead of going out of range.
        start = tab == std::string::npos ? line.size() : tab + 1;
      }
      LogEntry e{cols[1], cols[2], line.substr(start)};
      if (message.empty() || e.message == message) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) out.push_back(e.message);
    return out;
  }
  std::vector<std::chrono::nanoseconds> Waits() TARNWELL_EXCLUDES(mtx_) {
    MutexLock lk(mtx_);
    return waits_;
  }

  ClientOptions options_;
  Context ctx_ = Context::WithCancel(Context::Background());
  std::future<void> run_;
  Mutex mtx_;
  std::vector<std::chrono::nanoseconds> waits_ TARNWELL_GUARDED_BY(mtx_);
};

TEST_F(ClientTest, TerminatedDisablesTheAgent) {
  Start();
  ASSERT_TRUE(gw_->WaitForStreams(1));
  ASSERT_TRUE(gw_->Push(ComStateCmd(ComState::TERMINATED)));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(agent_->Calls(),
            (std::vector<std::string>{"Initialize", "HandleComState TERMINATED", "Close"}));
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"No configuration file read", "Connecting to the gateway",
                                      "Connected to the gateway", "Establishing communication",
                                      "Gateway Handler started", "Gateway Handler canceled",
                                      "Agent disabled", "Exiting"}));
  const std::string address = "{\"address\": \"" + gw_->Address() + "\"}";
  EXPECT_EQ(Entries("Connecting to the gateway")[0].fields, address);
  EXPECT_EQ(Entries("Connected to the gateway")[0].fields, address);
  EXPECT_EQ(Entries("Agent disabled")[0].level, "info");
}

// A status that ends the run for good, with the text under which it must appear in the log.
struct StopCase {
  grpc::StatusCode code;
  std::string error;
};

class ClientStopTest : public ClientTest, public ::testing::WithParamInterface<StopCase> {};

// The same error must be logged twice, once for the broken connection and once as the reason the
// agent stops. The missing "Restart" and the single Initialize show that no second connection was
// tried.
TEST_P(ClientStopTest, NotFoundOrFailedPreconditionStopsTheAgent) {
  {
    const StopCase& c = GetParam();
    Start();
    ASSERT_TRUE(gw_->WaitForStreams(1));
    ASSERT_TRUE(gw_->EndStream(grpc::Status(c.code, "no such agent")));
    ASSERT_TRUE(Finished());
    EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Initialize", "Close"}));
    const std::string fields = "{\"error\": \"" + c.error + "\"}";
    ASSERT_EQ(Entries("Gateway communication error").size(), 1u);
    EXPECT_EQ(Entries("Gateway communication error")[0].fields, fields);
    ASSERT_EQ(Entries("Agent error").size(), 1u);
    EXPECT_EQ(Entries("Agent error")[0].fields, fields);
    EXPECT_TRUE(Entries("Restart").empty());
    EXPECT_EQ(Messages().back(), "Exiting");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ClientStopTest,
    ::testing::Values(StopCase{grpc::StatusCode::NOT_FOUND,
                               "rpc error: code = NotFound desc = no such agent"},
                      StopCase{grpc::StatusCode::FAILED_PRECONDITION,
                               "rpc error: code = FailedPrecondition desc = no such agent"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return CodeName(info.param.code); });

// The gateway ends the command stream while the agent is busy with a slow command and more
// commands were written behind it. The stream thread then finds its Ack cannot be written and
// must still collect the end of a stream with unread commands: the agent reconnects, or stops
// when the status says so.
struct StreamEndCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only characters that
  // GoogleTest accepts there.
  const char* name;
  grpc::Status end;
  bool abort;  // finish at once (AbortStream) rather than after the queued commands (EndStream)
  // Tells whether the status leads to a second stream or ends the run with an "Agent error".
  bool reconnects;
};

class ClientStreamEndTest : public ClientTest,
                            public ::testing::WithParamInterface<StreamEndCase> {};

TEST_P(ClientStreamEndTest, StreamEndedWhileACommandRunsWithMoreQueuedIsCollected) {
  const StreamEndCase& c = GetParam();
  // The slow command runs until the gateway has ended its stream. The handler owns its share of
  // the promise: it may still run after a failed assertion has ended the test body.
  auto slow_started = std::make_shared<std::promise<void>>();
  std::future<void> started = slow_started->get_future();
  agent_->OnAction([this, slow_started](const gateway::Action& a) {
    if (a.id().name() == "slow") {
      slow_started->set_value();
      EXPECT_TRUE(gw_->WaitForStatusesSent(1));
    }
  });
  Start();
  ASSERT_TRUE(gw_->WaitForAcks(1));
  ASSERT_TRUE(gw_->Push(ActionCmd(1, "slow")));
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_TRUE(gw_->Push(ActionCmd(1, name)));
  ASSERT_TRUE(c.abort ? gw_->AbortStream(c.end) : gw_->EndStream(c.end));
  if (c.reconnects) {
    ASSERT_TRUE(gw_->WaitForStreams(2));
    ASSERT_TRUE(gw_->WaitForAcks(2));  // the opening Ack of the new stream
    ASSERT_TRUE(gw_->Push(ComStateCmd(ComState::TERMINATED)));
  }
  ASSERT_TRUE(Finished());
  // The gateway's status reached the supervisor.
  ASSERT_EQ(Entries("Gateway communication error").size(), 1u);
  EXPECT_EQ(
      Entries("Gateway communication error")[0].fields,
      "{\"error\": \"" + StatusError(c.end.ok() ? EndOfStreamStatus() : c.end).Text() + "\"}");
  EXPECT_EQ(Entries("Agent error").size(), c.reconnects ? 0u : 1u);
  EXPECT_EQ(Entries("Restart").size(), c.reconnects ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ClientStreamEndTest,
    ::testing::Values(
        StreamEndCase{"Ok", grpc::Status::OK, false, true},
        StreamEndCase{"Unavailable", grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"),
                      false, true},
        StreamEndCase{"AbortedOk", grpc::Status::OK, true, true},
        StreamEndCase{"AbortedUnavailable",
                      grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"), true, true},
        StreamEndCase{"NotFound", grpc::Status(grpc::StatusCode::NOT_FOUND, "no such agent"), false,
                      false}),
    [](const ::testing::TestParamInfo<StreamEndCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(ClientTest, AReportTheGatewayRefusesAsTooLargeDoesNotEndTheConnection) {
  gw_->QueueAnswer(
      GatewayMethod::kSendValueUpdate,
      GatewayAnswer::Fail(grpc::StatusCode::RESOURCE_EXHAUSTED, "message larger than max"));
  Start();
  ASSERT_TRUE(gw_->WaitForAcks(1));
  auto service = agent_->Services().at(0);
  const std::vector<properties::ValueUpdate> update = {
      properties::ValueUpdate{"p", google::protobuf::Value(), 0}};
  // A write confirmation (relayed values are retried instead: sender_test.cc).
  auto ack = service->ConfirmPropertyWrite(1, update)->Wait(10s);
  EXPECT_EQ(ack->status(), api::FAILURE);
  EXPECT_EQ(ack->msg(), "rpc error: code = ResourceExhausted desc = message larger than max");
  EXPECT_EQ(service->ConfirmPropertyWrite(1, update)->Wait(10s)->status(), api::SUCCESS);
  ASSERT_TRUE(gw_->Push(ComStateCmd(ComState::TERMINATED)));
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(Entries("Gateway communication error").empty());
  EXPECT_EQ(gw_->StreamsOpened(), 1);
  EXPECT_EQ(Messages().back(), "Exiting");
}

TEST_F(ClientTest, QuickFailuresDoubleTheBackoffUntilRetriesRunOut) {
  // A clock that stands still: every connection fails within the wait in force.
  timer::ScopedNow still([t = timer::SystemNow()] { return t; });
  gw_->RefuseStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later"));
  Start();
  ASSERT_TRUE(Finished());

  std::vector<std::string> restarts;
  for (const auto& e : Entries("Restart")) {
    EXPECT_EQ(e.level, "warn");
    restarts.push_back(e.fields);
  }
  std::vector<std::string> expected;
  const int backoff[] = {2, 4, 8, 16, 32, 60, 60, 60, 60, 60};
  for (int i = 0; i < 10; ++i) {
    expected.push_back("{\"backoff\": " + std::to_string(backoff[i]) +
                       ", \"retry\": " + std::to_string(i + 1) + "}");
  }
  EXPECT_EQ(restarts, expected);
  std::vector<std::chrono::nanoseconds> waits;
  for (int b : backoff) waits.push_back(std::chrono::seconds(b));
  EXPECT_EQ(Waits(), waits);
  ASSERT_EQ(Entries("Agent error").size(), 1u);
  // The end says what made the agent retry.
  EXPECT_EQ(Entries("Agent error")[0].fields,
            "{\"error\": \"max retries reached\", \"last-error\": \"rpc error: code = "
            "Unavailable desc = try later\"}");
  EXPECT_EQ(Entries("Gateway communication error").size(), 11u);
  EXPECT_EQ(gw_->StreamsOpened(), 11);

  // Initialize and Close alternate, with the same service every time.
  auto calls = agent_->Calls();
  ASSERT_EQ(calls.size(), 22u);
  for (size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i], i % 2 == 0 ? "Initialize" : "Close");
  auto services = agent_->Services();
  ASSERT_EQ(services.size(), 11u);
  for (const auto& s : services) EXPECT_EQ(s, services[0]);
}

// Two readings of this clock lie at least 100 s apart, more than the longest wait of 60 s, so both
// failed connections count as long-lived. Both restarts must therefore show backoff 1 and retry 1;
// without the reset the second would show a higher retry.
TEST_F(ClientTest, ConnectionThatLivedLongerThanTheWaitRestartsFromTheFirstWait) {
  // A clock that jumps 100 s at every reading: every connection outlives the wait in force.
  std::atomic<int> readings{0};
  const auto base = timer::SystemNow();
  timer::ScopedNow jumping(
      [&, base] { return base.Add(std::chrono::seconds(100) * readings.fetch_add(1)); });
  Start();
  ASSERT_TRUE(gw_->WaitForStreams(1));
  ASSERT_TRUE(gw_->EndStream(grpc::Status::OK));  // the gateway ends the stream normally
  ASSERT_TRUE(gw_->WaitForStreams(2));
  ASSERT_TRUE(gw_->EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting")));
  ASSERT_TRUE(gw_->WaitForStreams(3));
  ASSERT_TRUE(gw_->Push(ComStateCmd(ComState::TERMINATED)));
  ASSERT_TRUE(Finished());

  auto errors = Entries("Gateway communication error");
  ASSERT_EQ(errors.size(), 2u);
  // The OK end of the first stream shows up as Unknown with the text EOF, since the client did not
  // ask for the stream to end.
  EXPECT_EQ(errors[0].fields, "{\"error\": \"rpc error: code = Unknown desc = EOF\"}");
  EXPECT_EQ(errors[1].fields, "{\"error\": \"rpc error: code = Unavailable desc = restarting\"}");
  auto restarts = Entries("Restart");
  ASSERT_EQ(restarts.size(), 2u);
  for (const auto& r : restarts) EXPECT_EQ(r.fields, "{\"backoff\": 1, \"retry\": 1}");
  EXPECT_TRUE(Entries("Agent error").empty());
  EXPECT_EQ(agent_->Calls(),
            (std::vector<std::string>{"Initialize", "Close", "Initialize", "Close", "Initialize",
                                      "HandleComState TERMINATED", "Close"}));
}

// The status a report fails with, and whether the client should connect again after it or stop.
struct FailedReportCase {
  grpc::StatusCode code;
  bool reconnects;
};

class ClientFailedReportTest : public ClientTest,
                               public ::testing::WithParamInterface<FailedReportCase> {};

TEST_P(ClientFailedReportTest, FailedReportEndsTheConnection) {
  {
    const FailedReportCase& c = GetParam();
    gw_->QueueAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Fail(c.code, "refused"));
    Start();
    ASSERT_TRUE(gw_->WaitForStreams(1));
    ASSERT_TRUE(gw_->WaitForAcks(1));
    auto service = agent_->Services().at(0);
    auto ack =
        service
            ->UpdatePropertyValue(1, {properties::ValueUpdate{"p", google::protobuf::Value(), 0}})
            ->Wait(10s);
    EXPECT_EQ(ack->status(), api::FAILURE);
    if (c.reconnects) {
      ASSERT_TRUE(gw_->WaitForStreams(2));
      // The new connection carries reports again.
      ASSERT_TRUE(gw_->WaitForAcks(2));
      EXPECT_EQ(
          service
              ->UpdatePropertyValue(1, {properties::ValueUpdate{"p", google::protobuf::Value(), 0}})
              ->Wait(10s)
              ->status(),
          api::SUCCESS);
      ASSERT_TRUE(gw_->Push(ComStateCmd(ComState::TERMINATED)));
    }
    ASSERT_TRUE(Finished());
    EXPECT_EQ(Entries("Gateway communication error").size(), 1u);
    EXPECT_EQ(Entries("Agent error").size(), c.reconnects ? 0u : 1u);
    EXPECT_EQ(Entries("Restart").size(), c.reconnects ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, ClientFailedReportTest,
                         ::testing::Values(FailedReportCase{grpc::StatusCode::UNAVAILABLE, true},
                                           FailedReportCase{grpc::StatusCode::NOT_FOUND, false}),
                         [](const ::testing::TestParamInfo<FailedReportCase>& info) {
                           return CodeName(info.param.code);
                         });

// The handler's error travels two ways: back to the gateway as the message of the command's Ack,
// and into the log. The connection stays up, as the TERMINATED pushed afterwards still arrives.
TEST_F(ClientTest, HandlerErrorsAreLoggedAsRuntimeErrors) {
  agent_->FailWith("HandleThing", Error("thing 4 exists"));
  Start();
  ASSERT_TRUE(gw_->WaitForAcks(1));
  ASSERT_TRUE(gw_->Push(ThingCmd(4)));
  ASSERT_TRUE(gw_->WaitForAcks(2));
  ASSERT_TRUE(log_->WaitFor("Runtime error\t{\"error\": \"thing 4 exists\"}", 10s));
  // Index 0 is the opening Ack, so the answer to the command is at index 1.
  EXPECT_EQ(gw_->Acks()[1].msg(), "thing 4 exists");
  ASSERT_TRUE(gw_->Push(ComStateCmd(ComState::TERMINATED)));
  ASSERT_TRUE(Finished());
}

// A failed Initialize is final: no stream is opened and nothing is retried. Close is still called,
// and its own error is logged separately without replacing the reason for stopping.
TEST_F(ClientTest, FailedInitializeStopsTheAgent) {
  agent_->FailWith("Initialize", Error("no storage"));
  agent_->FailWith("Close", Error("nothing to close"));
  Start();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Initialize", "Close"}));
  EXPECT_EQ(Entries("Error closing the agent").at(0).fields, "{\"error\": \"nothing to close\"}");
  EXPECT_EQ(Entries("Agent error").at(0).fields,
            "{\"error\": \"agent initialization failed, canceling\"}");
  EXPECT_EQ(gw_->StreamsOpened(), 0);
  EXPECT_EQ(Messages().back(), "Exiting");
}

// An exception, in contrast to a returned Error, is caught inside Run and logged with its text in
// the message and no fields. Run still returns normally, with "Exiting" as its last message.
TEST_F(ClientTest, FaultInsideTheConnectionLoopIsCritical) {
  agent_->OnInitialize([] { throw std::runtime_error("storage exploded"); });
  Start();
  ASSERT_TRUE(Finished());
  auto critical = Entries("Critical error: storage exploded");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].level, "error");
  EXPECT_EQ(critical[0].fields, "");
  EXPECT_TRUE(Entries("Agent error").empty());
  EXPECT_EQ(Messages().back(), "Exiting");
}

// A gateway that stays unreachable is dialled every pause without counting retries; the log
// says so when it begins and then once a minute, with the attempts in between.
TEST_F(ClientTest, UnreachableGatewayIsDialledAgainWithoutCountingRetries) {
  const std::string address = gw_->Address();
  gw_.reset();  // nothing listens on the port any more
  // Simulated time: each pause after a failed dial lasts half a second.
  auto now = std::make_shared<std::atomic<int64_t>>(0);  // milliseconds
  const timer::Time start = timer::SystemNow();
  timer::ScopedNow clock([now, start] {
    return timer::Time(start.WallTime() + std::chrono::milliseconds(now->load()));
  });
  int pauses = 0;
  options_.sleep = [&](std::chrono::nanoseconds d) {
    EXPECT_EQ(d, 500ms);
    *now += 500;
    if (++pauses == 125) ctx_.Cancel();
  };
  run_ = std::async(std::launch::async, [this, config = TestConfig(address), options = options_] {
    NewClient(config, options)->Run(agent_, ctx_);
  });
  ASSERT_TRUE(Finished());
  const std::string error = "failed to connect to " + address + ": connection refused";
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "No configuration file read", "Connecting to the gateway",
                            "Gateway connection failed", "Gateway connection failed", "Exiting"}));
  const auto failures = Entries("Gateway connection failed");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].level, "warn");
  EXPECT_EQ(failures[0].fields, "{\"error\": \"" + error + "\", \"address\": \"" + address + "\"}");
  // Attempt 121 comes 60 s after the first: the 120 failures since that one.
  EXPECT_EQ(failures[1].fields,
            "{\"error\": \"" + error + "\", \"address\": \"" + address + "\", \"attempts\": 120}");
  EXPECT_TRUE(Entries("Restart").empty());
  EXPECT_TRUE(agent_->Calls().empty());
}

// A failure with another cause is written at once; the connection that ends the failures says
// how long the gateway was unreachable.
TEST_F(ClientTest, ChangedCauseIsWrittenAtOnceAndTheConnectionSaysHowLongTheGatewayWasAway) {
  const int port = gw_->Port();
  const std::string address = gw_->Address();
  gw_.reset();
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  const timer::Time start = timer::SystemNow();
  timer::ScopedNow clock([now, start] {
    return timer::Time(start.WallTime() + std::chrono::milliseconds(now->load()));
  });
  // Plaintext at first; after the third failure a gateway that speaks only TLS answers, and
  // after the fifth the plaintext gateway is back.
  const tarnwell::testing::TestCerts& certs = tarnwell::testing::TestCerts::Get();
  ASSERT_TRUE(certs.Ok());
  int pauses = 0;
  options_.sleep = [&](std::chrono::nanoseconds) {
    *now += 500;
    ++pauses;
    if (pauses == 3) {
      gw_ = TestGateway::StartTls({certs.Read("server.pem"), certs.Read("server.key"), "", false},
                                  port);
      ASSERT_NE(gw_, nullptr);
    }
    if (pauses == 5) {
      gw_.reset();
      gw_ = TestGateway::Start(port);
      ASSERT_NE(gw_, nullptr);
    }
  };
  run_ = std::async(std::launch::async, [this, config = TestConfig(address), options = options_] {
    NewClient(config, options)->Run(agent_, ctx_);
  });
  ASSERT_TRUE(log_->WaitFor("Connected to the gateway", 20s));
  ASSERT_TRUE(gw_->WaitForStreams(1));
  ASSERT_TRUE(gw_->Push(ComStateCmd(ComState::TERMINATED)));
  ASSERT_TRUE(Finished());
  const auto failures = Entries("Gateway connection failed");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_NE(failures[0].fields.find("connection refused"), std::string::npos);
  EXPECT_EQ(failures[0].fields.find("attempts"), std::string::npos);
  // The plaintext dial to the TLS gateway fails otherwise; the two refusals before it counted.
  EXPECT_EQ(failures[1].fields.find("connection refused"), std::string::npos);
  EXPECT_NE(failures[1].fields.find("\"attempts\": 3"), std::string::npos) << failures[1].fields;
  ASSERT_EQ(Entries("Connecting to the gateway").size(), 1u);
  ASSERT_EQ(Entries("Connected to the gateway").size(), 1u);
  EXPECT_EQ(Entries("Connected to the gateway")[0].fields,
            "{\"address\": \"" + address + "\", \"unreachable-for\": 2.5, \"attempts\": 5}");
}

// What the log says at start: the configuration file, and a gateway reached without TLS over a
// network. The run is stopped before it dials.
TEST_F(ClientTest, StartSaysWhichFileWasReadAndWarnsOfPlaintextOverANetwork) {
  struct Case {
    const char* name;
    std::string gateway;
    bool tls;
    std::string file;
    std::vector<std::string> want;  // message (level) of each entry before "Exiting"
  } cases[] = {
      {"loopback, no file", "127.0.0.1:9", false, "", {"No configuration file read (info)"}},
      {"file named",
       "[::1]:9",
       false,
       "/etc/osrik-tarnwell/agent.yaml",
       {"Configuration file read (info)"}},
      {"network without TLS",
       "10.20.30.40:9090",
       false,
       "",
       {"No configuration file read (info)",
        "Gateway connection without TLS: commands and the agent's token travel unencrypted "
        "(warn)"}},
      {"network with TLS", "gateway.example:443", true, "", {"No configuration file read (info)"}},
  };
  for (const Case& c : cases) {
    log_ = logger::CaptureForTest(logger::Level::kDebug);
    settings::AgentConfig config = TestConfig(c.gateway);
    config.gateway_tls = c.tls;
    config.config_file = c.file;
    Context stopped = Context::WithCancel(Context::Background());
    stopped.Cancel();
    NewClient(config, options_)->Run(agent_, stopped);
    std::vector<std::string> got;
    for (const auto& e : Entries()) {
      if (e.message != "Exiting") got.push_back(e.message + " (" + e.level + ")");
    }
    EXPECT_EQ(got, c.want) << c.name;
    if (!c.file.empty()) {
      EXPECT_EQ(Entries("Configuration file read")[0].fields, "{\"file\": \"" + c.file + "\"}");
    }
  }
  EXPECT_TRUE(agent_->Calls().empty());
}

// The whole run over TLS with the agent's own certificate: the gateway gets the stream and its
// metadata, and TERMINATED ends it as usual.
TEST_F(ClientTest, RunsOverMutuallyAuthenticatedTls) {
  const tarnwell::testing::TestCerts& certs = tarnwell::testing::TestCerts::Get();
  ASSERT_TRUE(certs.Ok());
  gw_ = TestGateway::StartTls(
      {certs.Read("server.pem"), certs.Read("server.key"), certs.Read("ca.pem"), true});
  ASSERT_NE(gw_, nullptr);
  // An address, not a name: the resolver library gRPC uses for names keeps an allocation for the
  // life of the process, which the leak checker of the address-sanitizer build reports.
  settings::AgentConfig config = TestConfig(gw_->Address());
  config.gateway_tls = true;
  config.gateway_files = {certs.Path("ca.pem"), certs.Path("client.pem"), certs.Path("client.key")};
  run_ = std::async(std::launch::async, [this, config, options = options_] {
    NewClient(config, options)->Run(agent_, ctx_);
  });
  ASSERT_TRUE(gw_->WaitForStreams(1));
  EXPECT_EQ(MetadataValue(gw_->StreamMetadata(1), "token"), "tok-secret");
  ASSERT_TRUE(gw_->Push(ComStateCmd(ComState::TERMINATED)));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(agent_->Calls(),
            (std::vector<std::string>{"Initialize", "HandleComState TERMINATED", "Close"}));
  EXPECT_TRUE(Entries("Gateway connection failed").empty());
}

class ClientSignalTest : public ClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(ClientSignalTest, TerminationSignalEndsTheRun) {
  {
    const int sig = GetParam();
    options_.listen_for_signals = true;
    Start();
    ASSERT_TRUE(gw_->WaitForAcks(1));
    ASSERT_EQ(kill(getpid(), sig), 0);
    ASSERT_TRUE(Finished());
    EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Initialize", "Close"}));
    EXPECT_TRUE(Entries("Agent error").empty());
    EXPECT_TRUE(Entries("Restart").empty());
    EXPECT_EQ(Messages().back(), "Exiting");
    // The stop names its signal, and a clean stop warns of nothing.
    ASSERT_EQ(Entries("Stopping on a signal").size(), 1u);
    EXPECT_EQ(Entries("Stopping on a signal")[0].fields,
              "{\"signal\": \"SIG" + std::string(sigabbrev_np(sig)) + "\"}");
    for (const auto& e : Entries()) {
      EXPECT_NE(e.level, "warn") << e.message << " " << e.fields;
      EXPECT_NE(e.level, "error") << e.message << " " << e.fields;
    }
  }
}

// sigabbrev_np gives the name without its prefix, so the case for SIGTERM ends in "TERM".
INSTANTIATE_TEST_SUITE_P(Signals, ClientSignalTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

TEST_F(ClientTest, SignalDuringTheBackoffEndsTheRunAtOnce) {
  options_.listen_for_signals = true;
  options_.backoff_wait = [](const Context& ctx, std::chrono::nanoseconds) {
    ctx.Wait();
  };  // only a signal ends it
  gw_->RefuseStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later"));
  Start();
  // The signal is sent only after the restart is announced, which places it at the backoff and not
  // in the first connection attempt. The single "Connecting to the gateway" then proves that the
  // cancelled wait was not followed by another dial.
  ASSERT_TRUE(log_->WaitFor("Restart", 10s));
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(Entries("Connecting to the gateway").size(), 1u);
  EXPECT_TRUE(Entries("Agent error").empty());
  EXPECT_EQ(Messages().back(), "Exiting");
}

// A gateway running as a child process: no gRPC server lives in this process then, so the
// supervisor's own channels are the only users of gRPC's shared callback machinery.
class ChildGateway {
 public:
  // Starts the child with pipes as its standard input and output, then blocks until it prints its
  // port or closes its output. On failure the address stays empty, which the test has to check
  // before using it.
  ChildGateway() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the write end of its own input pipe; it would then never see the end
    // of input that tells it to stop.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(TARNWELL_ACKING_GATEWAY), nullptr};
    // The pid is set back to -1 on failure so that the destructor does not wait for a child that
    // never started.
    if (posix_spawn(&pid_, TARNWELL_ACKING_GATEWAY, &actions, nullptr, argv, environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With this copy left open, the read of the port would never see the end of the pipe if the
    // child exited without printing.
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    int port = 0;
    if (f && std::fscanf(f, "%d", &port) == 1 && port > 0)
      address_ = "127.0.0.1:" + std::to_string(port);
    if (f) std::fclose(f);
  }
  ~ChildGateway() {
    // Closing has to come before waitpid: the child serves until its input closes, so the other
    // order would wait forever.
    if (stdin_ >= 0) close(stdin_);  // the gateway stops
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
};

TEST_F(ClientTest, RunsEndingWithReportsInFlightLeaveNoConnectionBehind) {
  ChildGateway child;
  ASSERT_FALSE(child.Address().empty());
  // Each run ends while reports are in flight; their calls complete on gRPC's threads, which
  // must never be the ones that let go of a connection. A fault there crashes this process.
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    // A fresh agent for each run, so that WaitForCall and Services() below see this run's
    // connection and not an earlier one.
    agent_ = std::make_shared<TestAgent>();
    // A cancelled context stays cancelled, so each run needs its own and the fixture's ctx_ cannot
    // serve here.
    Context ctx = Context::WithCancel(Context::Background());
    auto done = std::async(std::launch::async,
                           [&, config = TestConfig(child.Address()), options = options_] {
                             NewClient(config, options)->Run(agent_, ctx);
                           });
    ASSERT_TRUE(agent_->WaitForCall("Initialize"));
    auto service = agent_->Services().at(0);
    std::vector<ack::WaitTokenPtr> tokens;
    for (int i = 0; i < 50; ++i) {
      tokens.push_back(service->UpdatePropertyValue(
          1, {properties::ValueUpdate{"p", google::protobuf::Value(), 0}}));
    }
    // Half the runs end while the last calls are still finishing, half while they are in flight.
    if (run % 2 == 0) {
      for (auto& t : tokens) t->Wait(10s);
    }
    ctx.Cancel();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    // Every report has an outcome once the run is over: delivered, or failed with the run's end.
    for (auto& t : tokens) {
      // The zero timeout checks that the outcome is already there when Run has returned, not that
      // it arrives soon after.
      auto ack = t->Wait(0s);
      EXPECT_TRUE(ack->status() == api::SUCCESS ||
                  ack->msg() == "rpc error: code = Canceled desc = context canceled" ||
                  ack->msg() == "not connected to the gateway")
          << ack->msg();
    }
  }
}

}  // namespace
}  // namespace tarnwell::client::testing
