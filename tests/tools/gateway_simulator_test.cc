#include "tools/gateway_sim/gateway_simulator.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "gateway/gateway.grpc.pb.h"
#include "support/http2_pinger.h"
#include "tools/gateway_sim/scenario_parser.h"

namespace tarnwell::gatewaysim {
namespace {

using namespace std::chrono_literals;

// A member of an output line, or null when the line has none (const operator[] must not
// be used for keys that may be missing).
Json At(const Json& j, const char* key) { return j.contains(key) ? j[key] : Json(); }

// Collects the simulator's output lines; tests wait for the line they need.
class LineCapture {
 public:
  // The returned sink keeps a pointer to this capture, so the capture must outlive whatever still
  // calls the sink.
  LineSink Sink() {
    return [this](const Json& j) {
      {
        // The inner block releases mu_ before notify_all, so a woken waiter does not run straight
        // into a lock that is still held.
        std::lock_guard lock(mu_);
        lines_.push_back(j);
      }
      cv_.notify_all();
    };
  }

  // The index of the first line from `from` on that satisfies pred, or -1 after the timeout.
  int WaitFor(const std::function<bool(const Json&)>& pred, size_t from = 0,
              std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    int found = -1;
    // Each wake-up scans again from `from`, so a line that came in before the call is found at
    // once. pred runs with mu_ held: it must not call Lines() or WaitFor() on the same capture, or
    // the thread would lock itself out. The index found stays valid because lines are only
    // appended.
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (pred(lines_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int WaitForKind(const std::string& kind, size_t from = 0) {
    return WaitFor([&](const Json& j) { return At(j, "kind") == kind; }, from);
  }

  // Returns a copy, so a test can index it without the lock. Lines that come in later are not in
  // the copy.
  std::vector<Json> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
};

api::Ack MakeAck(api::ResponseStatus status, std::string msg = "") {
  api::Ack a;
  a.set_status(status);
  a.set_msg(std::move(msg));
  return a;
}

class GatewaySimulatorTest : public ::testing::Test {
 protected:
  // Leaves the simulator running and stub_ connected to it, but opens no command stream; each test
  // does that itself. ack_timeout is how long the player waits for the Ack to a command; tests
  // that leave commands without an Ack pass a short one.
  void StartWith(const std::string& yaml, std::chrono::milliseconds ack_timeout = 20s) {
    auto sc = ParseScenario(yaml, "test.yaml");
    ASSERT_TRUE(sc.ok()) << sc.err.Text();
    GatewaySimulator::Options o;
    // Port 0 lets the system choose a free port, so test runs do not collide. The port actually
    // chosen is read back through sim_->Port() below.
    o.address = "127.0.0.1:0";
    o.scenario = sc.value;
    o.sink = capture_.Sink();
    o.ack_timeout = ack_timeout;
    auto started = GatewaySimulator::Start(std::move(o));
    ASSERT_TRUE(started.ok()) << started.err.Text();
    sim_ = std::move(started.value);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(sim_->Port()),
                                   grpc::InsecureChannelCredentials());
    stub_ = gateway::Gateway::NewStub(channel_);
  }

  // Declared before sim_ and so destroyed after it: the simulator's sink points into capture_ and
  // may be called until the simulator is gone.
  LineCapture capture_;
  std::unique_ptr<GatewaySimulator> sim_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<gateway::Gateway::Stub> stub_;
};

// `declare: all` expands to one command for the thing, one for its config and one for each
// property. With the comState before it and the two actions after it, that makes 1 + 3 + 2 = 6
// commands.
TEST_F(GatewaySimulatorTest, PlaysTheScenarioInOrderAndChecksTheAcks) {
  StartWith(R"(
name: ordered
things:
  - id: 7
    config: {endpoint: {address: 127.0.0.1, port: 1883}}
    properties: [data]
steps:
  - comState: INITIALIZE
  - declare: all
  - action: {thing: 7, name: allData}
    expect: SUCCESS
  - action: {thing: 7, name: control, input: {params: {}}}
    expect: SUCCESS
end: {close: NOT_FOUND, message: gone}
)");
  grpc::ClientContext ctx;
  ctx.AddMetadata("id", "agent-7");
  ctx.AddMetadata("token", "secret");
  auto stream = stub_->ReceiveCommand(&ctx);
  // The agent speaks first. This opening Ack answers no command; the simulator prints it with an
  // "opening" member instead of a sequence number.
  ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
  std::vector<gateway::AgentCommand> got;
  gateway::AgentCommand cmd;
  // Read returns false once the simulator has closed the stream, which it does after the last step
  // because of the `end` entry.
  while (stream->Read(&cmd)) {
    got.push_back(cmd);
    // Only the control action is refused. Its step expects SUCCESS, so this one Ack becomes the
    // single failure in the summary.
    bool refuse = cmd.has_action() && cmd.action().id().name() == "control";
    ASSERT_TRUE(stream->Write(refuse ? MakeAck(api::FAILURE, "nope") : MakeAck(api::SUCCESS)));
  }
  grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "gone");

  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].communicationstatus().status(), gateway::ComState::INITIALIZE);
  EXPECT_EQ(got[1].thing().id().thingid(), 7u);
  EXPECT_EQ(got[2]
                .config()
                .value()
                .fields()
                .at("endpoint")
                .struct_value()
                .fields()
                .at("port")
                .number_value(),
            1883);
  EXPECT_EQ(got[3].property().id().name(), "data");
  EXPECT_EQ(got[4].action().id().name(), "allData");
  // rfind with position 0 looks only at the start of the string, so this is a prefix test. The
  // scenario gives no action ids; the simulator draws them when it sends.
  EXPECT_EQ(got[4].action().request().action_id().rfind("act-", 0), 0u);
  EXPECT_GT(got[4].action().request().timestamp(), 0);
  // Two actions in one scenario must not share an id, or their responses could not be told apart.
  EXPECT_NE(got[5].action().request().action_id(), got[4].action().request().action_id());

  auto summary = sim_->WaitForScenarioDone(20s);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->commands, 6u);
  // Seven Acks were written, but the opening one is not counted.
  EXPECT_EQ(summary->acks, 6u);
  EXPECT_EQ(summary->failures, 1u);  // the control action was refused

  auto lines = capture_.Lines();
  int connected = capture_.WaitForKind("agentConnected");
  ASSERT_GE(connected, 0);
  EXPECT_EQ(lines[connected]["metadata"]["id"], "agent-7");
  // The token's value must not reach the output; only its length is printed, and "secret" has 6
  // characters.
  EXPECT_EQ(lines[connected]["metadata"]["token"], "(6 characters)");
  int opening = capture_.WaitFor(
      [](const Json& j) { return At(j, "kind") == "ack" && j.contains("opening"); });
  int first_command = capture_.WaitForKind("command");
  ASSERT_GE(opening, 0);
  EXPECT_LT(opening, first_command);
  // Sequence numbers count commands from 1, so 6 is the control action, got[5] above.
  int refused =
      capture_.WaitFor([](const Json& j) { return At(j, "kind") == "ack" && At(j, "seq") == 6; });
  ASSERT_GE(refused, 0);
  EXPECT_EQ(lines[refused]["status"], "FAILURE");
  EXPECT_EQ(lines[refused]["msg"], "nope");
  EXPECT_EQ(lines[refused]["asExpected"], false);
  int done = capture_.WaitForKind("scenarioDone");
  ASSERT_GE(done, 0);
  EXPECT_EQ(lines[done]["failures"], 1);
  EXPECT_GE(capture_.WaitForKind("agentDisconnected"), 0);
}

// The first wait must hold back READY until a matching state comes in. The second wait is never
// met and must run out after 50 ms without stopping the scenario.
TEST_F(GatewaySimulatorTest, WaitForHoldsTheScenarioUntilTheReportArrives) {
  StartWith(R"(
steps:
  - action: {thing: 1, name: connect}
  - waitFor: {thing: 1, state: online, timeout: 20s}
  - comState: READY
  - waitFor: {thing: 1, value: data, timeout: 50ms}
end: close
)");
  grpc::ClientContext ctx;
  auto stream = stub_->ReceiveCommand(&ctx);
  ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
  gateway::AgentCommand cmd;
  ASSERT_TRUE(stream->Read(&cmd));
  ASSERT_TRUE(cmd.has_action());
  ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));

  // Sends a state report as an agent does: the status sits in a struct, the struct in a
  // ValueUpdated, and that message travels as serialized bytes in the trigger's value. Thing 1 and
  // the name "state" are what the waitFor step looks for.
  auto report_state = [&](const std::string& status) {
    google::protobuf::Value v;
    (*v.mutable_struct_value()->mutable_fields())["status"].set_string_value(status);
    (*v.mutable_struct_value()->mutable_fields())["reason"].set_string_value("test");
    api::ValueUpdated vu;
    vu.set_timestamp(1);
    *vu.mutable_value() = v;
    gateway::Trigger t;
    t.mutable_id()->set_thingid(1);
    t.mutable_id()->set_name("state");
    t.set_value(vu.SerializeAsString());
    // A ClientContext serves one call only, so each report makes its own.
    grpc::ClientContext call;
    api::Ack ack;
    ASSERT_TRUE(stub_->SendEventTrigger(&call, t, &ack).ok());
    EXPECT_EQ(ack.status(), api::SUCCESS);
  };
  report_state("offline");  // not what the scenario waits for
  report_state("online");

  // Blocks until READY is sent, which needs the "online" report; the "offline" one must not
  // release it.
  ASSERT_TRUE(stream->Read(&cmd));
  EXPECT_EQ(cmd.communicationstatus().status(), gateway::ComState::READY);
  ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
  // No command follows READY. The stream ends after the 50 ms wait has run out, and `end: close`
  // gives status OK although a step failed.
  EXPECT_FALSE(stream->Read(&cmd));
  EXPECT_TRUE(stream->Finish().ok());

  // The READY command went out only after the "online" state was seen.
  int online = capture_.WaitFor(
      [](const Json& j) { return At(j, "kind") == "thingState" && At(j, "status") == "online"; });
  int seen = capture_.WaitFor(
      [](const Json& j) { return At(j, "kind") == "waitFor" && At(j, "result") == "seen"; });
  int ready = capture_.WaitFor(
      [](const Json& j) { return At(j, "kind") == "command" && At(j, "name") == "READY"; });
  // Indices follow the order of printing, so comparing them compares the order of events. A
  // missing line gives -1, hence the check on the first index of the chain.
  ASSERT_GE(online, 0);
  EXPECT_LT(online, seen);
  EXPECT_LT(seen, ready);
  // The value never came: a failure, and the scenario went on to its end.
  int timeout = capture_.WaitFor(
      [](const Json& j) { return At(j, "kind") == "waitFor" && At(j, "result") == "timeout"; });
  EXPECT_GT(timeout, ready);
  auto summary = sim_->WaitForScenarioDone(20s);
  ASSERT_TRUE(summary.has_value());
  // The one failure is the wait for the value that timed out; the "offline" report in the first
  // wait does not count as one.
  EXPECT_EQ(summary->failures, 1u);
}

// Both waits ask for the same state and each gets one report, but only the second may succeed. The
// first report comes before READY is sent, so it is too old for the wait after READY. The second
// comes after ERROR is sent, so it counts although the wait itself has not begun yet.
TEST_F(GatewaySimulatorTest, AWaitLooksOnlyAtReportsSinceTheLastCommand) {
  StartWith(R"(
steps:
  - action: {thing: 1, name: disconnect}
  - comState: READY
  - waitFor: {thing: 1, state: offline, timeout: 50ms}
  - comState: ERROR
  - waitFor: {thing: 1, state: offline, timeout: 20s}
end: close
)");
  grpc::ClientContext ctx;
  auto stream = stub_->ReceiveCommand(&ctx);
  ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
  auto report_offline = [&] {
    api::ValueUpdated vu;
    (*vu.mutable_value()->mutable_struct_value()->mutable_fields())["status"].set_string_value(
        "offline");
    gateway::Trigger t;
    t.mutable_id()->set_thingid(1);
    t.mutable_id()->set_name("state");
    t.set_value(vu.SerializeAsString());
    grpc::ClientContext call;
    api::Ack ack;
    ASSERT_TRUE(stub_->SendEventTrigger(&call, t, &ack).ok());
  };
  gateway::AgentCommand cmd;
  ASSERT_TRUE(stream->Read(&cmd));  // disconnect: reported before its Ack, so before READY is sent
  // The order matters: the player holds READY back until the Ack below, so this report surely lies
  // before that command.
  report_offline();
  ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
  ASSERT_TRUE(stream->Read(&cmd));  // READY
  ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
  ASSERT_TRUE(stream->Read(&cmd));  // ERROR, after the first wait gave up
  EXPECT_EQ(cmd.communicationstatus().status(), gateway::ComState::ERROR);
  // Sent before the Ack to ERROR, so before the second wait can start. An agent may report faster
  // than it acknowledges, and such a report must not be lost.
  report_offline();
  ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
  EXPECT_FALSE(stream->Read(&cmd));
  EXPECT_TRUE(stream->Finish().ok());

  // A waitFor step also prints a line with the result "waiting"; passing over those leaves one
  // outcome line per step.
  int first = capture_.WaitFor(
      [](const Json& j) { return At(j, "kind") == "waitFor" && At(j, "result") != "waiting"; });
  ASSERT_GE(first, 0);
  // Starting at first + 1 keeps the search from finding the first step's outcome again.
  int second = capture_.WaitFor(
      [](const Json& j) { return At(j, "kind") == "waitFor" && At(j, "result") != "waiting"; },
      first + 1);
  ASSERT_GE(second, 0);
  // Copied after both waits, so both indices lie inside the copy.
  auto lines = capture_.Lines();
  EXPECT_EQ(lines[first]["result"], "timeout");
  EXPECT_EQ(lines[second]["result"], "seen");
  auto summary = sim_->WaitForScenarioDone(20s);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->failures, 1u);
}

// No ReceiveCommand stream is opened here: the report calls must be answered and printed without
// one. Each call uses its own ClientContext.
TEST_F(GatewaySimulatorTest, ReportsAreAcknowledgedAndPrintedDecoded) {
  StartWith("steps:\n  - delay: 0\n");
  {
    gateway::Update u;
    auto* d = u.add_deltas();
    d->mutable_id()->set_thingid(4);
    d->mutable_id()->set_name("data");
    d->set_type(gateway::Delta::READ);
    api::ValueUpdated vu;
    vu.set_timestamp(5);
    (*vu.mutable_value()->mutable_struct_value()->mutable_fields())["seq"].set_number_value(3);
    // The delta carries the ValueUpdated as bytes. The printed line must show what is inside them,
    // the value's "seq" and the timestamp 5.
    d->set_value(vu.SerializeAsString());
    grpc::ClientContext call;
    api::Ack ack;
    ASSERT_TRUE(stub_->SendValueUpdate(&call, u, &ack).ok());
    EXPECT_EQ(ack.status(), api::SUCCESS);
  }
  {
    gateway::ActionResponse r;
    r.mutable_id()->set_thingid(4);
    r.mutable_id()->set_name("plcStatus");
    api::ActionExecuted ex;
    ex.set_action_id("act-9");
    ex.set_status(api::SUCCESS);
    // Encoded like the delta above: actionId and status in the printed line can only come from
    // decoding these bytes.
    r.set_actionexecuted(ex.SerializeAsString());
    grpc::ClientContext call;
    api::Ack ack;
    ASSERT_TRUE(stub_->SendActionResponse(&call, r, &ack).ok());
    EXPECT_EQ(ack.status(), api::SUCCESS);
  }
  {
    gateway::CommandRequest req;
    req.set_type(gateway::CommandRequest::CREATE_THING);
    grpc::ClientContext call;
    api::Ack ack;
    ASSERT_TRUE(stub_->SendAsyncCommandRequest(&call, req, &ack).ok());
    grpc::ClientContext sync_call;
    // The synchronous variant answers with a stream of commands. It must end at once with OK, or
    // an agent reading it would hang.
    auto reader = stub_->SendSyncCommandRequest(&sync_call, req);
    gateway::AgentCommand cmd;
    EXPECT_FALSE(reader->Read(&cmd));  // no commands to offer
    EXPECT_TRUE(reader->Finish().ok());
  }
  int value = capture_.WaitForKind("valueUpdate");
  int response = capture_.WaitForKind("actionResponse");
  int request = capture_.WaitForKind("commandRequest");
  ASSERT_GE(value, 0);
  ASSERT_GE(response, 0);
  ASSERT_GE(request, 0);
  // Taken only after all three lines were found, so the indices are valid in this copy.
  auto lines = capture_.Lines();
  EXPECT_EQ(lines[value]["deltas"][0]["value"]["seq"], 3);
  EXPECT_EQ(lines[value]["deltas"][0]["timestamp"], 5);
  EXPECT_EQ(lines[response]["actionId"], "act-9");
  EXPECT_EQ(lines[response]["status"], "SUCCESS");
  EXPECT_EQ(lines[request]["type"], "CREATE_THING");
}

// `end: hold` keeps the stream open after the last step, so each round ends only because the agent
// goes away.
TEST_F(GatewaySimulatorTest, AReconnectingAgentGetsTheScenarioAgain) {
  StartWith("steps:\n  - comState: INITIALIZE\nend: hold\n");
  // The simulator numbers its command streams from 1, so the round number is also the "stream"
  // value to look for in its lines.
  for (int round = 1; round <= 2; ++round) {
    grpc::ClientContext ctx;
    auto stream = stub_->ReceiveCommand(&ctx);
    ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
    gateway::AgentCommand cmd;
    ASSERT_TRUE(stream->Read(&cmd)) << "round " << round;
    EXPECT_EQ(cmd.communicationstatus().status(), gateway::ComState::INITIALIZE);
    ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
    // The scenario is done and held open; the agent goes away.
    ASSERT_GE(capture_.WaitFor([&](const Json& j) {
      return At(j, "kind") == "scenarioDone" && At(j, "stream") == round;
    }),
              0);
    // A held stream does not end by itself, so the client cancels it. Finish then completes the
    // call; its status is ignored because a cancelled call does not end with OK.
    ctx.TryCancel();
    stream->Finish();
    // Waiting for this line makes sure the first stream is over before the second round connects.
    ASSERT_GE(capture_.WaitFor([&](const Json& j) {
      return At(j, "kind") == "agentDisconnected" && At(j, "stream") == round;
    }),
              0);
  }
}

TEST_F(GatewaySimulatorTest, AMissingAckIsAFailureAndTheScenarioGoesOn) {
  StartWith("steps:\n  - comState: INITIALIZE\n  - comState: READY\nend: close\n", 50ms);
  grpc::ClientContext ctx;
  auto stream = stub_->ReceiveCommand(&ctx);
  ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
  gateway::AgentCommand first, second;
  ASSERT_TRUE(stream->Read(&first));
  ASSERT_TRUE(stream->Read(&second));  // sent although the first has no Ack yet
  EXPECT_EQ(second.communicationstatus().status(), gateway::ComState::READY);
  // The late Acks: the player gives READY 50ms too, and may have closed the stream before a
  // slow client (a ThreadSanitizer build under load) writes them. Either way the first Ack was
  // missed, which is what this test is about.
  (void)stream->Write(MakeAck(api::SUCCESS));
  (void)stream->Write(MakeAck(api::SUCCESS));
  gateway::AgentCommand none;
  EXPECT_FALSE(stream->Read(&none));
  stream->Finish();
  auto summary = sim_->WaitForScenarioDone(20s);
  ASSERT_TRUE(summary.has_value());
  EXPECT_GE(summary->failures, 1u);
  int error =
      capture_.WaitFor([](const Json& j) { return At(j, "kind") == "error" && At(j, "seq") == 1; });
  ASSERT_GE(error, 0);
  EXPECT_EQ(capture_.Lines()[error]["msg"], "no Ack within 50ms; going on");
}

// With no time for Acks the player queues each command while the previous one is still
// being written, and asks for the close while some are still queued: the close waits for
// them, none is dropped.
TEST_F(GatewaySimulatorTest, TheCloseComesAfterEveryQueuedCommand) {
  StartWith(
      "steps:\n  - comState: INITIALIZE\n  - comState: READY\n  - comState: INITIALIZE\n"
      "  - comState: READY\n  - comState: INITIALIZE\n  - comState: READY\nend: close\n",
      0ms);
  grpc::ClientContext ctx;
  auto stream = stub_->ReceiveCommand(&ctx);
  // Only the opening Ack is written; with a timeout of 0 ms the player does not wait for any
  // others.
  ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
  std::vector<gateway::ComState::ComStatus> got;
  gateway::AgentCommand cmd;
  while (stream->Read(&cmd)) got.push_back(cmd.communicationstatus().status());
  grpc::Status status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  using S = gateway::ComState;
  // The whole sequence is compared, so a dropped, doubled or swapped command shows up.
  EXPECT_EQ(got, (std::vector<S::ComStatus>{S::INITIALIZE, S::READY, S::INITIALIZE, S::READY,
                                            S::INITIALIZE, S::READY}));
}

TEST_F(GatewaySimulatorTest, StopEndsOpenStreamsAndWaitingPlayers) {
  StartWith("steps:\n  - waitFor: {thing: 1, state: online, timeout: 1h}\n");
  grpc::ClientContext ctx;
  auto stream = stub_->ReceiveCommand(&ctx);
  ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
  // Stop must meet a player that is already inside its wait, so the test goes on only once the
  // step has printed its line.
  ASSERT_GE(capture_.WaitFor([](const Json& j) { return At(j, "kind") == "waitFor"; }), 0);
  sim_->Stop();  // must not wait for the hour
  gateway::AgentCommand cmd;
  EXPECT_FALSE(stream->Read(&cmd));
  // A stop in the middle of a scenario is not a normal end, so the agent sees a status other than
  // OK.
  EXPECT_FALSE(stream->Finish().ok());
  // The scenario was cut off before its end, so there is no summary. A timeout of 0 ms asks for
  // one without waiting.
  EXPECT_FALSE(sim_->WaitForScenarioDone(0ms).has_value());
}

// An agent pings every 180 s, also on an idle connection. A client that pings back to back
// keeps its stream and the scenario goes on: without the simulator's ping policy the server
// answers the third ping that comes sooner than it allows with GOAWAY "too_many_pings" and
// drops the connection.
TEST_F(GatewaySimulatorTest, FrequentKeepAlivePingsKeepTheStream) {
  StartWith("steps:\n  - waitFor: {thing: 1, state: online, timeout: 1h}\nend: close\n");
  std::string error;
  auto pinger = Http2Pinger::Connect(sim_->Port(), &error);
  ASSERT_NE(pinger, nullptr) << error;
  // The pinger speaks HTTP/2 itself and has no stub, so it names the method by its gRPC path,
  // package and service before the method, and sends the Ack as serialized bytes.
  ASSERT_TRUE(pinger->OpenCall("/gateway.Gateway/ReceiveCommand"));
  ASSERT_TRUE(pinger->SendMessage(MakeAck(api::SUCCESS).SerializeAsString()));
  // The scenario now sits in its wait, so the pings hit a connection with an open but idle stream.
  ASSERT_GE(capture_.WaitFor([](const Json& j) { return At(j, "kind") == "waitFor"; }), 0);
  // Ten pings go well beyond the third one, at which a server with the default policy would hang
  // up.
  const Http2Pinger::Outcome outcome = pinger->Ping(10);
  EXPECT_FALSE(outcome.goaway) << outcome.goaway_debug;
  EXPECT_EQ(outcome.acked, 10) << outcome.error;
  ASSERT_TRUE(outcome.still_open) << outcome.error;

  // The report goes out through stub_, on a different connection from the pinged one. It still
  // releases the wait, since waits look at a thing's reports and not at the connection that
  // brought them.
  google::protobuf::Value v;
  (*v.mutable_struct_value()->mutable_fields())["status"].set_string_value("online");
  api::ValueUpdated vu;
  *vu.mutable_value() = v;
  gateway::Trigger t;
  t.mutable_id()->set_thingid(1);
  t.mutable_id()->set_name("state");
  t.set_value(vu.SerializeAsString());
  grpc::ClientContext call;
  api::Ack ack;
  ASSERT_TRUE(stub_->SendEventTrigger(&call, t, &ack).ok());
  // The stream on the pinged connection played its scenario to the end.
  auto summary = sim_->WaitForScenarioDone(20s);
  ASSERT_TRUE(summary.has_value());
  // Had the pings broken the stream, the scenario would not have reached its end with the wait
  // met.
  EXPECT_EQ(summary->failures, 0u);
  EXPECT_GE(capture_.WaitFor([](const Json& j) {
    return At(j, "kind") == "waitFor" && At(j, "result") == "seen";
  }),
            0);
}

}  // namespace
}  // namespace tarnwell::gatewaysim
