// The hub service on a real connection to the in-process test gateway.

#include "framework/rpc/gateway/client/sender.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection_fixture.h"
#include "framework/logger/logger.h"
#include "framework/metrics/thing_tally.h"
#include "framework/timer/clock.h"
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
using properties::ValueUpdate;

google::protobuf::Value Num(double d) {
  google::protobuf::Value v;
  v.set_number_value(d);
  return v;
}

api::ValueUpdated Inner(const std::string& bytes) {
  api::ValueUpdated u;
  EXPECT_TRUE(u.ParseFromString(bytes));
  return u;
}

// How long the tests with a thousand calls or more wait for them: 2 s alone, up to 35 s under
// ThreadSanitizer on two cores beside other tests.
constexpr auto kSlow = 60s;

class SenderTest : public GatewayClientTest {
 protected:
  std::unique_ptr<Connection> Connect(std::chrono::nanoseconds report_deadline = kReportDeadline) {
    auto conn = std::make_unique<Connection>(*gw_, agent_, main_ctx_, service_,
                                             StreamTimings{.report_deadline = report_deadline});
    EXPECT_TRUE(gw_->WaitForStreams(++streams_));
    return conn;
  }

  // Relays values 0, 1, ... on thing 1 up to the bound relayed values may use, against a
  // gateway that holds them, and waits until the ones started at once arrived. Returns how many.
  int FillRelayBound() {
    const int relay_calls = kMaxCallsInFlight - kExchangeReserveCalls;
    for (int i = 0; i < relay_calls; ++i)
      service_->RelayPropertyValue(1, {ValueUpdate{"v", Num(i), 0}});
    EXPECT_TRUE(
        gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, std::size_t(kRelaysStarted), kSlow));
    return relay_calls;
  }

  std::shared_ptr<Sender> service_ = std::make_shared<Sender>();
  int streams_ = 0;
};

TEST_F(SenderTest, UpdatesWithoutNamedValuesAreRejectedWithoutACall) {
  auto conn = Connect();
  std::vector<std::vector<ValueUpdate>> inputs = {
      {}, {ValueUpdate{"", Num(1), 0}, ValueUpdate{"", Num(2), 5}}};
  for (auto& in : inputs) {
    for (auto op : {&Sender::UpdatePropertyValue, &Sender::ConfirmPropertyWrite}) {
      auto ack = (service_.get()->*op)(1, in)->Wait(10s);
      EXPECT_EQ(ack->status(), api::REJECTED);
      EXPECT_EQ(ack->msg(), "no deltas to transmit");
    }
  }
  EXPECT_EQ(service_->UpdateValue(gateway::Update())->Wait(10s)->msg(), "no deltas to transmit");
  EXPECT_TRUE(gw_->Calls().empty());
}

TEST_F(SenderTest, PropertyValuesBecomeOneUpdateInOrderWithTimestamps) {
  auto conn = Connect();
  const int64_t before = timer::UnixMilli();
  auto ack =
      service_
          ->UpdatePropertyValue(9, {ValueUpdate{"a", Num(1), 0}, ValueUpdate{"", Num(2), 0},
                                    ValueUpdate{"b", Num(3), -4}, ValueUpdate{"c", Num(4), 1234}})
          ->Wait(10s);
  const int64_t after = timer::UnixMilli();
  EXPECT_EQ(ack->status(), api::SUCCESS);
  auto calls = gw_->Calls(GatewayMethod::kSendValueUpdate);
  ASSERT_EQ(calls.size(), 1u);
  const auto& u = calls[0].Request<gateway::Update>();
  ASSERT_EQ(u.deltas_size(), 3);
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(u.deltas(i).id().thingid(), 9u);
    EXPECT_EQ(u.deltas(i).id().name(), names[i]);
    EXPECT_EQ(u.deltas(i).type(), gateway::Delta::READ);
    auto inner = Inner(u.deltas(i).value());
    if (i < 2) {  // 0 and negative stand for "now"
      EXPECT_GE(inner.timestamp(), before);
      EXPECT_LE(inner.timestamp(), after);
    } else {
      EXPECT_EQ(inner.timestamp(), 1234);
    }
  }
  EXPECT_EQ(Inner(u.deltas(2).value()).value().number_value(), 4);

  // Write confirmations travel the same way with type WROTE.
  EXPECT_EQ(service_->ConfirmPropertyWrite(9, {ValueUpdate{"w", Num(5), 7}})->Wait(10s)->status(),
            api::SUCCESS);
  calls = gw_->Calls(GatewayMethod::kSendValueUpdate);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Request<gateway::Update>().deltas(0).type(), gateway::Delta::WROTE);
}

// The relay's path: the same report as UpdatePropertyValue, with no token to complete.
TEST_F(SenderTest, RelayedValuesGoOutAsPropertyValuesWithoutAToken) {
  auto conn = Connect();
  const int64_t before = timer::UnixMilli();
  service_->RelayPropertyValue(9, {ValueUpdate{"a", Num(1), 0}, ValueUpdate{"", Num(2), 0}});
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, 1, 10s));
  const int64_t after = timer::UnixMilli();
  {
    const auto& u = gw_->Calls(GatewayMethod::kSendValueUpdate)[0].Request<gateway::Update>();
    ASSERT_EQ(u.deltas_size(), 1);
    EXPECT_EQ(u.deltas(0).id().thingid(), 9u);
    EXPECT_EQ(u.deltas(0).id().name(), "a");
    EXPECT_EQ(u.deltas(0).type(), gateway::Delta::READ);
    const auto inner = Inner(u.deltas(0).value());
    EXPECT_EQ(inner.value().number_value(), 1);
    EXPECT_GE(inner.timestamp(), before);
    EXPECT_LE(inner.timestamp(), after);
  }
  // Nothing named: no call (the report after it is the second call, not the third).
  service_->RelayPropertyValue(9, {ValueUpdate{"", Num(3), 0}});
  EXPECT_EQ(service_->UpdatePropertyValue(9, {ValueUpdate{"b", Num(4), 0}})->Wait(10s)->status(),
            api::SUCCESS);
  EXPECT_EQ(gw_->Calls(GatewayMethod::kSendValueUpdate).size(), 2u);
  EXPECT_FALSE(conn->Returned(0s));

  // A relayed value in flight when the run ends is cancelled; one after it is dropped without a
  // call.
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
  service_->RelayPropertyValue(9, {ValueUpdate{"a", Num(5), 0}});
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, 3, 10s));
  conn->End();
  EXPECT_TRUE(gw_->WaitForCancelledCalls(1));
  service_->RelayPropertyValue(9, {ValueUpdate{"a", Num(6), 0}});
  EXPECT_EQ(service_->UpdatePropertyValue(9, {ValueUpdate{"a", Num(7), 0}})->Wait(10s)->status(),
            api::FAILURE);
  EXPECT_EQ(gw_->Calls(GatewayMethod::kSendValueUpdate).size(), 3u);

  // A failed relayed value ends the connection like any failed report.
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::SUCCESS));
  auto next = Connect();
  gw_->QueueAnswer(GatewayMethod::kSendValueUpdate,
                   GatewayAnswer::Fail(grpc::StatusCode::UNAVAILABLE, "overloaded"));
  service_->RelayPropertyValue(9, {ValueUpdate{"a", Num(8), 0}});
  ASSERT_TRUE(next->Returned());
  EXPECT_EQ(next->Result().Code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(SenderTest, EveryCallCarriesTheIdentityMetadata) {
  auto conn = Connect();
  service_->TriggerEvent(1, "alarm", Num(1))->Wait(10s);
  service_->ResponseToAction(gateway::ActionResponse())->Wait(10s);
  service_->ASynchronousRequestCommand(gateway::CommandRequest())->Wait(10s);
  service_->UpdatePropertyValue(1, {ValueUpdate{"p", Num(1), 0}})->Wait(10s);
  auto calls = gw_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) {
    SCOPED_TRACE(GatewayMethodName(c.method));
    EXPECT_EQ(MetadataValue(c.metadata, "protocol_version"), "v2.1.0");
    EXPECT_EQ(MetadataValue(c.metadata, "type"), "osrik.tarnwell");
    EXPECT_EQ(MetadataValue(c.metadata, "id"), "agent-7");
    EXPECT_EQ(MetadataValue(c.metadata, "token"), "tok-secret");
    EXPECT_EQ(MetadataValue(c.metadata, "controller-id"), "ctl-1");
    EXPECT_EQ(MetadataValue(c.metadata, "controller-secret"), "");
    // Each entry once.
    for (const char* key :
         {"protocol_version", "type", "id", "token", "controller-id", "controller-secret"}) {
      EXPECT_EQ(std::count_if(c.metadata.begin(), c.metadata.end(),
                              [&](const auto& kv) { return kv.first == key; }),
                1)
          << key;
    }
  }
}

TEST_F(SenderTest, MessagesArePassedThroughOrWrappedAsTheyShouldBe) {
  auto conn = Connect();
  gateway::ActionResponse response;
  response.mutable_id()->set_thingid(4);
  response.mutable_id()->set_name("allData");
  response.set_actionexecuted("raw");
  gateway::CommandRequest request;
  request.set_type(gateway::CommandRequest::CREATE_THING);
  request.set_payload("p");
  const int64_t before = timer::UnixMilli();
  service_->TriggerEvent(4, "alarm", Num(3))->Wait(10s);
  service_->ResponseToAction(response)->Wait(10s);
  service_->ASynchronousRequestCommand(request)->Wait(10s);

  auto triggers = gw_->Calls(GatewayMethod::kSendEventTrigger);
  ASSERT_EQ(triggers.size(), 1u);
  const auto& t = triggers[0].Request<gateway::Trigger>();
  EXPECT_EQ(t.id().thingid(), 4u);
  EXPECT_EQ(t.id().name(), "alarm");
  EXPECT_EQ(Inner(t.value()).value().number_value(), 3);
  EXPECT_GE(Inner(t.value()).timestamp(), before);
  auto responses = gw_->Calls(GatewayMethod::kSendActionResponse);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Request<gateway::ActionResponse>().SerializeAsString(),
            response.SerializeAsString());
  auto requests = gw_->Calls(GatewayMethod::kSendAsyncCommandRequest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Request<gateway::CommandRequest>().SerializeAsString(),
            request.SerializeAsString());
}

TEST_F(SenderTest, GatewayAckIsTheOutcomeAndDoesNotDisturbTheConnection) {
  auto conn = Connect();
  gw_->QueueAnswer(GatewayMethod::kSendValueUpdate,
                   GatewayAnswer::Ack(api::FAILURE, "unknown property"));
  auto ack = service_->UpdatePropertyValue(1, {ValueUpdate{"p", Num(1), 0}})->Wait(10s);
  EXPECT_EQ(ack->status(), api::FAILURE);
  EXPECT_EQ(ack->msg(), "unknown property");
  // The connection goes on: the next report is answered normally.
  EXPECT_EQ(service_->UpdatePropertyValue(1, {ValueUpdate{"p", Num(2), 0}})->Wait(10s)->status(),
            api::SUCCESS);
  EXPECT_FALSE(conn->Returned(0s));
}

TEST_F(SenderTest, FailedCallFailsItsTokenAndEndsTheConnection) {
  auto conn = Connect();
  gw_->QueueAnswer(GatewayMethod::kSendEventTrigger,
                   GatewayAnswer::Fail(grpc::StatusCode::UNAVAILABLE, "overloaded"));
  auto ack = service_->TriggerEvent(1, "alarm", Num(1))->Wait(10s);
  EXPECT_EQ(ack->status(), api::FAILURE);
  EXPECT_EQ(ack->msg(), "rpc error: code = Unavailable desc = overloaded");
  ASSERT_TRUE(conn->Returned());
  Error err = conn->Result();
  EXPECT_EQ(err.Code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(err.Text(), "rpc error: code = Unavailable desc = overloaded");
}

TEST_F(SenderTest, CallsInFlightAreCancelledWhenTheRunEndsAndLaterReportsFailAtOnce) {
  auto conn = Connect();
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
  auto t1 = service_->UpdatePropertyValue(1, {ValueUpdate{"p", Num(1), 0}});
  auto t2 = service_->UpdatePropertyValue(2, {ValueUpdate{"p", Num(2), 0}});
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, 2));
  conn->End();
  // Closing the connection waits for its calls: both tokens are complete by now.
  for (auto& t : {t1, t2}) {
    auto ack = t->Wait(0s);
    EXPECT_EQ(ack->status(), api::FAILURE);
    EXPECT_EQ(ack->msg(), "rpc error: code = Canceled desc = context canceled");
  }
  EXPECT_TRUE(gw_->WaitForCancelledCalls(2));

  // The service still points at the ended connection: reports fail at once without a call.
  auto late = service_->UpdateThingState(1, state::kOnline)->Wait(10s);
  EXPECT_EQ(late->status(), api::FAILURE);
  EXPECT_EQ(late->msg(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_EQ(gw_->Calls().size(), 2u);
}

// A gateway that leaves reports unanswered: each fails once its deadline has passed, counted from
// its start, and the first to fail ends the connection; answered reports never fail that way.
TEST_F(SenderTest, AReportUnansweredPastItsDeadlineFailsAndEndsTheConnection) {
  constexpr auto kDeadline = 400ms;
  auto conn = Connect(kDeadline);
  // Answered reports before, each well inside the deadline: nothing is cancelled later.
  for (int i = 0; i < 3; ++i) {
    auto ack = service_->UpdatePropertyValue(1, {ValueUpdate{"p", Num(i), 0}})->Wait(10s);
    EXPECT_EQ(ack->status(), api::SUCCESS);
  }
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
  // Two held reports, the second started later: each runs out at its own deadline.
  std::vector<std::pair<std::chrono::steady_clock::time_point, ack::WaitTokenPtr>> held;
  for (int i = 0; i < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(kDeadline / 2);
    const auto start = std::chrono::steady_clock::now();  // before the report starts
    held.emplace_back(start, service_->UpdatePropertyValue(2, {ValueUpdate{"p", Num(i), 0}}));
  }
  for (auto& [start, token] : held) {
    auto ack = token->Wait(10s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kDeadline);
    EXPECT_EQ(ack->status(), api::FAILURE);
    EXPECT_EQ(ack->msg(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  }
  EXPECT_TRUE(gw_->WaitForCancelledCalls(2));
  ASSERT_TRUE(conn->Returned());
  EXPECT_EQ(conn->Result().Code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

google::protobuf::Value Text(std::size_t bytes) {
  google::protobuf::Value v;
  v.set_string_value(std::string(bytes, 'x'));
  return v;
}

// A gateway that takes no relayed value: what one connection keeps in flight stays under its
// bound (a share of it started, the rest waiting its turn), past it relayed values are refused
// at once (counted, one warning), request/response exchanges still go out on the reserve, and
// relaying resumes once the gateway answers again, the waiting values first.
TEST_F(SenderTest, AGatewayThatNeverAnswersBoundsWhatIsInFlight) {
  struct Case {
    const char* name;
    std::size_t value_bytes;  // size of each relayed value
    int admitted;             // relayed values the bound lets through
    int started;              // of which started at once
  };
  const int relay_calls = kMaxCallsInFlight - kExchangeReserveCalls;
  const std::vector<Case> cases = {
      {"small values: the bound on calls", 100, relay_calls, kRelaysStarted},
      // 3 MiB each: three fit in the 12 MiB relayed values may use, the fourth does not.
      {"large values: the bound on bytes", std::size_t{3} << 20, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
    auto conn = Connect();
    const uint64_t dropped_before = service_->DroppedReports();
    const std::size_t calls_before = gw_->Calls(GatewayMethod::kSendValueUpdate).size();
    const int sent = c.admitted + 20;
    std::vector<ack::WaitTokenPtr> tokens;
    for (int i = 0; i < sent; ++i) {
      tokens.push_back(
          service_->UpdatePropertyValue(1, {ValueUpdate{"data", Text(c.value_bytes), 0}}));
    }
    ASSERT_TRUE(
        gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, calls_before + c.started, kSlow));
    EXPECT_EQ(conn->c->Calls()->CallsInFlight(), c.admitted);
    EXPECT_LE(conn->c->Calls()->BytesInFlight(), kMaxBytesInFlight - kExchangeReserveBytes);
    for (int i = c.admitted; i < sent; ++i) {
      auto ack = tokens[i]->Wait(0s);  // refused at once
      EXPECT_EQ(ack->status(), api::REJECTED);
      EXPECT_EQ(ack->msg(), "gateway busy: too many reports in flight");
    }
    EXPECT_EQ(service_->DroppedReports() - dropped_before, 20u);

    // Exchanges use the reserve: an action response and a thing state still get their Ack.
    EXPECT_EQ(service_->ResponseToAction(gateway::ActionResponse())->Wait(kSlow)->status(),
              api::SUCCESS);
    EXPECT_EQ(service_->UpdateThingState(1, state::kOnline)->Wait(kSlow)->status(), api::SUCCESS);
    // A write confirmation travels as a value update too, which this gateway holds: it is sent.
    tokens.push_back(service_->ConfirmPropertyWrite(1, {ValueUpdate{"w", Num(1), 0}}));
    ASSERT_TRUE(
        gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, calls_before + c.started + 1, kSlow));

    // The gateway answers again: the held values complete, the waiting ones go out and relaying
    // goes on.
    gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::SUCCESS));
    EXPECT_EQ(gw_->ReleaseHeldCalls(), c.started + 1);
    for (int i = 0; i < c.admitted; ++i) {
      auto ack = tokens[i]->Wait(kSlow);
      EXPECT_EQ(ack->status(), api::SUCCESS) << "report " << i << ": " << ack->msg();
    }
    EXPECT_EQ(tokens.back()->Wait(kSlow)->status(), api::SUCCESS);
    EXPECT_EQ(
        service_->UpdatePropertyValue(1, {ValueUpdate{"data", Num(1), 0}})->Wait(kSlow)->status(),
        api::SUCCESS);
    EXPECT_FALSE(conn->Returned(0s));  // refusals do not end the connection
  }
  // The first refusal was written down at once, with its count; later ones wait for the
  // interval (how many intervals the test spans depends on the machine's speed).
  std::vector<std::string> warnings;
  for (const auto& line : log_->Lines()) {
    if (line.find("Gateway busy, reports dropped") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("\twarn\t"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("\"count\": 1,"), std::string::npos) << warnings[0];
}

TEST_F(SenderTest, ExchangesPastTheWholeBoundAreRefusedToo) {
  gw_->SetAnswer(GatewayMethod::kSendActionResponse, GatewayAnswer::Held());
  auto conn = Connect();
  std::vector<ack::WaitTokenPtr> tokens;
  for (int i = 0; i < kMaxCallsInFlight; ++i)
    tokens.push_back(service_->ResponseToAction(gateway::ActionResponse()));
  // A few are started, the others wait their turn: all of them count.
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendActionResponse, kExchangesStarted, kSlow));
  EXPECT_EQ(conn->c->Calls()->CallsInFlight(), kMaxCallsInFlight);
  auto refused = service_->ResponseToAction(gateway::ActionResponse())->Wait(0s);
  EXPECT_EQ(refused->status(), api::REJECTED);
  EXPECT_EQ(refused->msg(), "gateway busy: too many reports in flight");
  gw_->SetAnswer(GatewayMethod::kSendActionResponse, GatewayAnswer::Ack(api::SUCCESS));
  EXPECT_EQ(gw_->ReleaseHeldCalls(), kExchangesStarted);
  for (auto& t : tokens) EXPECT_EQ(t->Wait(kSlow)->status(), api::SUCCESS);
  EXPECT_EQ(gw_->Calls(GatewayMethod::kSendActionResponse).size(), std::size_t(kMaxCallsInFlight));
}

// Exchange reports past the few started at once wait for their turn in the order they were
// made, each starting when an earlier one is complete; those still waiting when the run ends
// fail as cancelled without reaching the gateway. Relayed values are not held back by them.
TEST_F(SenderTest, ExchangeReportsPastTheStartLimitWaitTheirTurnInOrder) {
  gw_->SetAnswer(GatewayMethod::kSendEventTrigger, GatewayAnswer::Held());
  auto conn = Connect();
  const int n = 2 * kExchangesStarted + 8;
  std::vector<ack::WaitTokenPtr> tokens;
  for (int i = 1; i <= n; ++i) tokens.push_back(service_->UpdateThingState(i, state::kOnline));
  // Thing ids of the triggers the gateway received from position `from` on.
  auto things_from = [&](std::size_t from) {
    std::set<uint64_t> ids;
    auto calls = gw_->Calls(GatewayMethod::kSendEventTrigger);
    for (std::size_t k = from; k < calls.size(); ++k)
      ids.insert(calls[k].Request<gateway::Trigger>().id().thingid());
    return ids;
  };
  auto range = [](uint64_t first, uint64_t last) {
    std::set<uint64_t> ids;
    for (uint64_t id = first; id <= last; ++id) ids.insert(id);
    return ids;
  };
  const auto limit = std::size_t(kExchangesStarted);
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendEventTrigger, limit));
  EXPECT_EQ(conn->c->Calls()->CallsInFlight(), n);
  // A relayed value goes out past the waiting states.
  EXPECT_EQ(service_->UpdatePropertyValue(1, {ValueUpdate{"data", Num(1), 0}})->Wait(10s)->status(),
            api::SUCCESS);
  EXPECT_FALSE(gw_->WaitForCalls(GatewayMethod::kSendEventTrigger, limit + 1, 200ms));
  EXPECT_EQ(things_from(0), range(1, limit));

  // Each answer lets the next waiting state go: the following ones in submission order.
  EXPECT_EQ(gw_->ReleaseHeldCalls(), kExchangesStarted);
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendEventTrigger, 2 * limit));
  EXPECT_EQ(things_from(limit), range(limit + 1, 2 * limit));
  for (std::size_t i = 0; i < limit; ++i) EXPECT_EQ(tokens[i]->Wait(10s)->status(), api::SUCCESS);

  conn->End();
  for (std::size_t i = limit; i < tokens.size(); ++i) {
    auto ack = tokens[i]->Wait(0s);  // closing waited for every call
    EXPECT_EQ(ack->status(), api::FAILURE);
    EXPECT_EQ(ack->msg(), "rpc error: code = Canceled desc = context canceled");
  }
  EXPECT_TRUE(gw_->WaitForCancelledCalls(kExchangesStarted));
  EXPECT_EQ(gw_->Calls(GatewayMethod::kSendEventTrigger).size(), 2 * limit);
}

// Reports from several threads at once, relayed values past the number started at once (the
// gateway holds them at first) and exchanges past theirs, while the gateway answers again and
// the run ends meanwhile: every report completes, either answered or cancelled with the run,
// none is refused, and closing leaves nothing in flight.
TEST_F(SenderTest, ReportsFromManyThreadsAllCompleteWhileTheRunEnds) {
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
  auto conn = Connect();
  constexpr int kThreads = 4;
  constexpr int kValuesEach = 300;  // 1,200 in all: more than are started at once
  constexpr int kStatesEach = 30;   // one after every tenth value
  std::vector<std::vector<ack::WaitTokenPtr>> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kValuesEach; ++i) {
        tokens[t].push_back(service_->UpdatePropertyValue(1, {ValueUpdate{"data", Num(i), 0}}));
        if (i % 10 == 0) {
          // Each thread its own things, so that no state repeats the one before it.
          tokens[t].push_back(
              service_->UpdateThingState(uint64_t(1000 * (t + 1) + i), state::kOnline));
        }
      }
    });
  }
  ASSERT_TRUE(
      gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, std::size_t(kRelaysStarted), kSlow));
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::SUCCESS));
  gw_->ReleaseHeldCalls();
  // The run ends while the waiting values go out (or after, on a fast machine).
  ASSERT_TRUE(
      gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, std::size_t(kRelaysStarted) + 50, kSlow));
  for (auto& th : threads) th.join();
  // The first value of each thread was among those held: the released answer completes it.
  for (const auto& list : tokens) EXPECT_EQ(list.front()->Wait(10s)->status(), api::SUCCESS);
  conn->End();
  EXPECT_EQ(conn->c->Calls()->CallsInFlight(), 0);

  int answered = 0, cancelled = 0;
  for (const auto& list : tokens) {
    for (const auto& token : list) {
      auto ack = token->Wait(0s);  // closing waited for every call
      if (ack->status() == api::SUCCESS) {
        ++answered;
      } else {
        EXPECT_EQ(ack->status(), api::FAILURE);
        EXPECT_EQ(ack->msg(), "rpc error: code = Canceled desc = context canceled");
        ++cancelled;
      }
    }
  }
  EXPECT_EQ(answered + cancelled, kThreads * (kValuesEach + kStatesEach));
  EXPECT_GE(answered, kThreads);
  EXPECT_EQ(service_->DroppedReports(), 0u);
}

// The counts written down with a warning, summed over its lines (each carries "count": n).
uint64_t LoggedCount(const logger::Capture& log, const std::string& message) {
  uint64_t sum = 0;
  for (const auto& line : log.Lines()) {
    if (line.find(message) == std::string::npos) continue;
    const auto at = line.find("\"count\": ");
    if (at != std::string::npos) sum += std::stoull(line.substr(at + 9));
  }
  return sum;
}

// Relayed values past the bound wait for room instead of being refused, and the wait ends with
// the caller's context or with the connection's run. Every value that does not arrive is
// counted, and the warnings written by the time the agent stops add up to that count.
TEST_F(SenderTest, RelayedValuesPastTheBoundWaitForRoomUntilTheRunEnds) {
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
  auto conn = Connect();
  const int relay_calls = FillRelayBound();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(conn->c->Calls()->CallsInFlight(), relay_calls);

  // Two more relayed values wait: one with a context of its own, one until the run ends.
  Context sub = Context::WithCancel(main_ctx_);
  auto with_ctx = std::async(std::launch::async, [&] {
    return service_->RelayPropertyValue(2, {ValueUpdate{"v", Num(1), 0}}, sub);
  });
  auto until_end = std::async(std::launch::async, [&] {
    return service_->RelayPropertyValue(3, {ValueUpdate{"v", Num(1), 0}}, Context::Background());
  });
  // Exchanges still pass on the reserve meanwhile.
  EXPECT_EQ(service_->ResponseToAction(gateway::ActionResponse())->Wait(kSlow)->status(),
            api::SUCCESS);
  EXPECT_EQ(with_ctx.wait_for(0s), std::future_status::timeout);
  sub.Cancel();
  EXPECT_FALSE(with_ctx.get());
  EXPECT_EQ(service_->Relayed().relay_closed, 1u);
  EXPECT_EQ(until_end.wait_for(0s), std::future_status::timeout);

  conn->End();
  EXPECT_FALSE(until_end.get());
  // Those cut off by the run's end are kept for the next connection; lost when the agent stops.
  EXPECT_EQ(service_->Relayed().relay_closed, 1u);
  EXPECT_EQ(service_->KeptRelays(), std::size_t(relay_calls) + 1);
  service_->SetRegistry(nullptr);

  const RelayCounters n = service_->Relayed();
  EXPECT_EQ(n.busy, 0u);
  EXPECT_EQ(service_->DroppedReports(), 0u);
  EXPECT_EQ(n.call_failed, 0u);
  EXPECT_EQ(n.relay_closed, uint64_t(relay_calls) + 2);
  const auto by_thing = service_->RelayedByThing();
  ASSERT_EQ(by_thing.size(), 3u);
  EXPECT_EQ(by_thing.at(1).relay_closed, uint64_t(relay_calls));
  EXPECT_EQ(by_thing.at(2).relay_closed, 1u);  // its wait ended with its context
  EXPECT_EQ(by_thing.at(3).relay_closed, 1u);
  EXPECT_EQ(LoggedCount(*log_, "Relayed values not delivered"), n.relay_closed);
}

// (thing id, number) of each relayed value the gateway received, from position `from` on.
std::vector<std::pair<uint64_t, int>> RelayedFrom(const TestGateway& gw, std::size_t from) {
  std::vector<std::pair<uint64_t, int>> out;
  const auto calls = gw.Calls(GatewayMethod::kSendValueUpdate);
  for (std::size_t k = from; k < calls.size(); ++k) {
    const auto& d = calls[k].Request<gateway::Update>().deltas(0);
    out.emplace_back(d.id().thingid(), static_cast<int>(Inner(d.value()).value().number_value()));
  }
  return out;
}

// Kept relayed values: those in flight (started, or waiting their turn) when the run ends, and
// one relayed on the ended connection, go again on the next one ahead of the thing's new value,
// oldest first, and none is counted lost.
TEST_F(SenderTest, RelayedValuesCutOffByTheRunsEndGoFirstOnTheNextConnection) {
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
  auto conn = Connect();
  const int in_flight = kRelaysStarted + 2;  // the last two wait for their turn
  for (int i = 0; i < in_flight; ++i)
    service_->RelayPropertyValue(1, {ValueUpdate{"v", Num(i), 0}});
  ASSERT_TRUE(
      gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, std::size_t(kRelaysStarted), kSlow));
  conn->End();  // waits for the calls to complete
  // On the ended connection: kept too.
  EXPECT_FALSE(service_->RelayPropertyValue(1, {ValueUpdate{"v", Num(in_flight), 0}},
                                            Context::Background()));
  EXPECT_EQ(service_->Relayed().relay_closed, 0u);
  const std::size_t before = gw_->Calls(GatewayMethod::kSendValueUpdate).size();

  conn = Connect();
  const int fresh = in_flight + 1;
  EXPECT_TRUE(
      service_->RelayPropertyValue(1, {ValueUpdate{"v", Num(fresh), 0}}, Context::Background()));
  // The oldest go out first: the first started are the first sent on the last connection.
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate,
                                before + std::size_t(kRelaysStarted), kSlow));
  std::set<int> first;
  for (const auto& [thing, v] : RelayedFrom(*gw_, before)) {
    EXPECT_EQ(thing, 1u);
    first.insert(v);
  }
  std::set<int> oldest;
  for (int i = 0; i < kRelaysStarted; ++i) oldest.insert(i);
  EXPECT_EQ(first, oldest);

  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::SUCCESS));
  gw_->ReleaseHeldCalls();
  ASSERT_TRUE(
      gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, before + std::size_t(fresh) + 1, kSlow));
  const auto sent = RelayedFrom(*gw_, before);
  ASSERT_EQ(sent.size(), std::size_t(fresh) + 1);
  std::set<int> rest;
  for (std::size_t k = kRelaysStarted; k < sent.size(); ++k) rest.insert(sent[k].second);
  EXPECT_EQ(rest, (std::set<int>{in_flight - 2, in_flight - 1, in_flight, fresh}));
  EXPECT_EQ(service_->Relayed().relay_closed, 0u);
}

// Values of `thing` among the relayed values the gateway received, from position `from` on.
// Sorted: calls in flight together may reach the gateway in any order.
std::vector<int> ValuesOf(const TestGateway& gw, uint64_t thing, std::size_t from) {
  std::vector<int> out;
  for (const auto& [t, v] : RelayedFrom(gw, from))
    if (t == thing) out.push_back(v);
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until the gateway has received `value` of `thing` from position `from` on.
bool WaitForValue(TestGateway& gw, uint64_t thing, int value, std::size_t from) {
  for (std::size_t n = from + 1;; ++n) {
    if (!gw.WaitForCalls(GatewayMethod::kSendValueUpdate, n)) return false;
    const auto got = ValuesOf(gw, thing, from);
    if (std::find(got.begin(), got.end(), value) != got.end()) return true;
  }
}

uint64_t RelayClosedOf(const Sender& s, uint64_t thing) {
  const auto by_thing = s.RelayedByThing();
  const auto it = by_thing.find(thing);
  return it == by_thing.end() ? 0 : it->second.relay_closed;
}

// A thing that relays nothing on the next connection loses what was kept for it when the one
// after begins; what is kept at the stop is lost then. Each counted and written down. (A call
// the gateway answered may still be cut off before its answer arrives, and so be kept: the
// counts at the stop allow for that, for both things.)
TEST_F(SenderTest, KeptValuesOfAThingThatDoesNotComeBackAreDroppedAndCounted) {
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
  auto conn = Connect();
  service_->RelayPropertyValue(1, {ValueUpdate{"v", Num(10), 0}});
  service_->RelayPropertyValue(2, {ValueUpdate{"v", Num(20), 0}});
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, 2));
  conn->End();

  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::SUCCESS));
  conn = Connect();  // only thing 2 relays on this one
  EXPECT_TRUE(
      service_->RelayPropertyValue(2, {ValueUpdate{"v", Num(21), 0}}, Context::Background()));
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, 4));
  EXPECT_EQ(ValuesOf(*gw_, 2, 2), (std::vector<int>{20, 21}));
  EXPECT_EQ(ValuesOf(*gw_, 1, 2), std::vector<int>{});
  EXPECT_EQ(service_->Relayed().relay_closed, 0u);
  conn->End();

  conn = Connect();
  EXPECT_EQ(service_->Relayed().relay_closed, 1u);
  EXPECT_EQ(RelayClosedOf(*service_, 1), 1u);
  EXPECT_EQ(LoggedCount(*log_, "Relayed values not delivered"), 1u);
  EXPECT_TRUE(
      service_->RelayPropertyValue(1, {ValueUpdate{"v", Num(11), 0}}, Context::Background()));
  ASSERT_TRUE(WaitForValue(*gw_, 1, 11, 4));
  EXPECT_EQ(ValuesOf(*gw_, 1, 4), std::vector<int>{11});

  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
  service_->RelayPropertyValue(2, {ValueUpdate{"v", Num(22), 0}});
  ASSERT_TRUE(WaitForValue(*gw_, 2, 22, 4));
  conn->End();
  EXPECT_EQ(service_->Relayed().relay_closed, 1u);
  service_->SetRegistry(nullptr);  // the agent stops
  const uint64_t lost_of1 = RelayClosedOf(*service_, 1);
  const uint64_t lost_of2 = RelayClosedOf(*service_, 2);
  EXPECT_GE(lost_of1, 1u);  // 10, and 11 when cut off before its answer
  EXPECT_LE(lost_of1, 2u);
  EXPECT_GE(lost_of2, 1u);  // 22, and 20 or 21 when cut off before their answers
  EXPECT_LE(lost_of2, 3u);
  EXPECT_EQ(service_->Relayed().relay_closed, lost_of1 + lost_of2);
  EXPECT_EQ(LoggedCount(*log_, "Relayed values not delivered"), lost_of1 + lost_of2);
}

// A relayed call failed by the transport going away is kept like one the run's end cut off; one
// the gateway answered with an error is lost (and still ends the connection).
TEST_F(SenderTest, RelayedCallsFailedByTheTransportAreKeptOthersLost) {
  const struct {
    grpc::StatusCode code;
    bool kept;
  } cases[] = {{grpc::StatusCode::UNAVAILABLE, true},
               {grpc::StatusCode::CANCELLED, true},
               {grpc::StatusCode::INVALID_ARGUMENT, false}};
  uint64_t thing = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    ++thing;  // one per case: a call cut off as a case ends may go again in the next
    auto conn = Connect();
    const std::size_t before = gw_->Calls(GatewayMethod::kSendValueUpdate).size();
    const RelayCounters was = service_->Relayed();
    gw_->QueueAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Fail(c.code, "gone"));
    service_->RelayPropertyValue(thing, {ValueUpdate{"v", Num(1), 0}});
    ASSERT_TRUE(conn->Returned());
    conn->End();
    EXPECT_EQ(service_->Relayed().call_failed - was.call_failed, c.kept ? 0u : 1u);

    conn = Connect();
    EXPECT_TRUE(
        service_->RelayPropertyValue(thing, {ValueUpdate{"v", Num(2), 0}}, Context::Background()));
    ASSERT_TRUE(WaitForValue(*gw_, thing, 2, before + 1));
    // Both in flight at once: the kept one may reach the gateway second.
    if (c.kept) {
      ASSERT_TRUE(WaitForValue(*gw_, thing, 1, before + 1));
    }
    const std::vector<int> expected = c.kept ? std::vector<int>{1, 2} : std::vector<int>{2};
    EXPECT_EQ(ValuesOf(*gw_, thing, before + 1), expected);
    EXPECT_EQ(RelayClosedOf(*service_, thing), 0u);
    conn->End();
  }
}

// A relayed value cut off by the run's end counts once, by its final fate, in the service's
// counters and in its thing's tally: relayed when it goes again and is answered, relay closed when
// its thing's relay is not open on the next connection; never also as a failed call.
TEST_F(SenderTest, ACutOffValueCountsOnceByItsFinalFate) {
  const struct {
    const char* name;
    bool comes_back;
  } cases[] = {{"thing not back", false}, {"sent again", true}};
  uint64_t thing = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++thing;
    auto tally = std::make_shared<metrics::ThingTally>(thing);
    auto dropped = [&] {
      uint64_t n = 0;
      for (std::size_t r = 0; r < static_cast<std::size_t>(metrics::DropReason::kCount); ++r)
        n += tally->DroppedCount(static_cast<metrics::DropReason>(r));
      return n;
    };
    gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
    auto conn = Connect();
    const std::size_t before = gw_->Calls(GatewayMethod::kSendValueUpdate).size();
    EXPECT_TRUE(service_->RelayPropertyValue(thing, {ValueUpdate{"v", Num(1), 0}},
                                             Context::Background(), tally));
    ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, before + 1));
    conn->End();
    // Cut off and kept: no fate yet.
    EXPECT_EQ(tally->RelayedCount() + dropped(), 0u);
    EXPECT_EQ(service_->KeptRelays(), 1u);

    gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::SUCCESS));
    conn = Connect();
    if (c.comes_back) {
      // The thing's relay is open again: what was kept goes at once.
      EXPECT_EQ(service_->TryRelayKept(
                    thing, [] {}, tally),
                Sender::RelayTry::kTaken);
      ASSERT_TRUE(WaitForValue(*gw_, thing, 1, before + 1));
      EXPECT_EQ(service_->WaitForRelayed(Context::Background(), kSlow), 0u);
    }
    conn->End();
    conn = Connect();  // the connection after the next: what is still kept is lost now
    conn->End();

    const auto by_thing = service_->RelayedByThing();
    const RelayCounters lost = by_thing.contains(thing) ? by_thing.at(thing) : RelayCounters{};
    EXPECT_EQ(lost.call_failed, 0u);
    EXPECT_EQ(lost.relay_closed, c.comes_back ? 0u : 1u);
    EXPECT_EQ(tally->RelayedCount(), c.comes_back ? 1u : 0u);
    EXPECT_EQ(tally->DroppedCount(metrics::DropReason::kRelayClosed), c.comes_back ? 0u : 1u);
    EXPECT_EQ(dropped(), c.comes_back ? 0u : 1u);
    EXPECT_EQ(service_->KeptRelays(), 0u);
  }
}

// Past the connection's bound on calls in flight the oldest kept values are lost, counted.
TEST_F(SenderTest, KeptValuesPastTheBoundLoseTheOldest) {
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
  auto conn = Connect();
  const int relay_calls = FillRelayBound();
  ASSERT_FALSE(HasFailure());
  conn->End();
  const int over = 3;
  const int total = kMaxCallsInFlight + over;
  for (int i = relay_calls; i < total; ++i)
    service_->RelayPropertyValue(1, {ValueUpdate{"v", Num(i), 0}});
  EXPECT_EQ(service_->Relayed().relay_closed, uint64_t(over));
  const std::size_t before = gw_->Calls(GatewayMethod::kSendValueUpdate).size();

  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::SUCCESS));
  conn = Connect();
  EXPECT_TRUE(
      service_->RelayPropertyValue(1, {ValueUpdate{"v", Num(total), 0}}, Context::Background()));
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate,
                                before + std::size_t(kMaxCallsInFlight) + 1, kSlow));
  std::set<int> sent;
  for (const auto& [thing, v] : RelayedFrom(*gw_, before)) sent.insert(v);
  std::set<int> expected;
  for (int i = over; i <= total; ++i) expected.insert(i);
  EXPECT_EQ(sent, expected);
}

// The form for a thread that must not block: no room, nothing taken and a cue once there is.
TEST_F(SenderTest, TryRelayLeavesTheValueWithTheCallerUntilThereIsRoom) {
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
  auto conn = Connect();
  const int relay_calls = kMaxCallsInFlight - kExchangeReserveCalls;
  for (int i = 0; i < relay_calls; ++i) {
    gateway::Update u = Sender::RelayUpdate(1, {ValueUpdate{"v", Num(i), 0}});
    ASSERT_EQ(service_->TryRelay(u, [] {}), Sender::RelayTry::kTaken);
  }
  gateway::Update last = Sender::RelayUpdate(9, {ValueUpdate{"last", Num(1), 0}});
  std::promise<void> room;
  ASSERT_EQ(service_->TryRelay(last, [&] { room.set_value(); }), Sender::RelayTry::kNoRoom);
  ASSERT_EQ(last.deltas_size(), 1);
  EXPECT_EQ(last.deltas(0).id().thingid(), 9u);

  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::SUCCESS));
  gw_->ReleaseHeldCalls();
  ASSERT_EQ(room.get_future().wait_for(kSlow), std::future_status::ready);
  ASSERT_EQ(service_->TryRelay(last, [] {}), Sender::RelayTry::kTaken);
  ASSERT_TRUE(
      gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, std::size_t(relay_calls) + 1, kSlow));
  const auto calls = gw_->Calls(GatewayMethod::kSendValueUpdate);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const RecordedCall& c) {
                            return c.Request<gateway::Update>().deltas(0).id().name() == "last";
                          }),
            1);
  EXPECT_EQ(service_->Relayed().busy, 0u);
  EXPECT_FALSE(conn->Returned(0s));
}

// An overloaded gateway (RESOURCE_EXHAUSTED): the relayed values it refused go again after a
// back-off (the order they go in: call_registry_test.cc); they are counted and written down,
// and the connection goes on.
TEST_F(SenderTest, RelayedValuesRefusedAsOverloadedAreRetried) {
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
  auto conn = Connect();
  for (int i = 1; i <= 3; ++i)
    service_->RelayPropertyValue(uint64_t(i), {ValueUpdate{"v", Num(i), 0}});
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, 3));
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::SUCCESS));
  EXPECT_EQ(
      gw_->ReleaseHeldCalls(GatewayAnswer::Fail(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down")),
      3);
  service_->RelayPropertyValue(4, {ValueUpdate{"v", Num(4), 0}});
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, 7));
  std::multiset<uint64_t> things;
  for (const auto& c : gw_->Calls(GatewayMethod::kSendValueUpdate))
    things.insert(c.Request<gateway::Update>().deltas(0).id().thingid());
  EXPECT_EQ(things, (std::multiset<uint64_t>{1, 1, 2, 2, 3, 3, 4}));
  EXPECT_EQ(service_->Relayed().overloaded, 3u);
  for (uint64_t thing : {1, 2, 3}) EXPECT_EQ(service_->RelayedByThing().at(thing).overloaded, 1u);
  EXPECT_EQ(service_->Relayed().call_failed, 0u);
  EXPECT_TRUE(log_->WaitFor("Gateway overloaded, relayed values retried", 1s));
  // The warning's pending count is written when the connection ends.
  EXPECT_FALSE(conn->Returned(0s));
  conn->End();
  EXPECT_EQ(LoggedCount(*log_, "Gateway overloaded, relayed values retried"), 3u);
}

// One document the gateway cannot take costs that document only.
TEST_F(SenderTest, AReportTooLargeForTheGatewayIsRefusedBeforeItIsSent) {
  auto conn = Connect();
  auto ack =
      service_->UpdatePropertyValue(7, {ValueUpdate{"data", Text(kMaxReportBytes), 0}})->Wait(0s);
  EXPECT_EQ(ack->status(), api::REJECTED);
  EXPECT_EQ(ack->msg(), "report too large for the gateway");
  EXPECT_EQ(service_->TooLargeReports(), 1u);
  EXPECT_TRUE(gw_->Calls().empty());
  ASSERT_TRUE(log_->WaitFor("Report too large for the gateway", 1s));
  std::string warning;
  for (const auto& line : log_->Lines()) {
    if (line.find("Report too large for the gateway") != std::string::npos) warning = line;
  }
  EXPECT_NE(warning.find("\twarn\t"), std::string::npos) << warning;
  EXPECT_NE(warning.find("\"thing-id\": 7, \"property\": \"data\", \"size\": 41943"),
            std::string::npos)
      << warning;

  // Other events of the thing are refused the same way.
  EXPECT_EQ(service_->TriggerEvent(7, "dump", Text(kMaxReportBytes))->Wait(0s)->msg(),
            "report too large for the gateway");
  EXPECT_EQ(service_->TooLargeReports(), 2u);

  // A document just under the limit is taken by the gateway, and the connection goes on.
  EXPECT_EQ(service_->UpdatePropertyValue(7, {ValueUpdate{"data", Text(kMaxReportBytes - 1024), 0}})
                ->Wait(10s)
                ->status(),
            api::SUCCESS);
  EXPECT_EQ(service_->UpdatePropertyValue(7, {ValueUpdate{"data", Num(1), 0}})->Wait(10s)->status(),
            api::SUCCESS);
  EXPECT_FALSE(conn->Returned(0s));
}

TEST_F(SenderTest, ReportsBeforeAnyConnectionFail) {
  auto ack = service_->UpdatePropertyValue(1, {ValueUpdate{"p", Num(1), 0}})->Wait(10s);
  EXPECT_EQ(ack->status(), api::FAILURE);
  EXPECT_EQ(ack->msg(), "not connected to the gateway");
  auto sync = service_->SynchronousRequestCommand(gateway::CommandRequest(), 1s);
  EXPECT_EQ(sync.err.Text(), "not connected to the gateway");
}

TEST_F(SenderTest, ThingStatesAreSentAsStateEventsAndRepeatsSuppressed) {
  auto conn = Connect();
  const int64_t before = timer::UnixMilli();
  EXPECT_EQ(service_->UpdateThingState(5, state::kOnline, {state::WithReason("Connected")})
                ->Wait(10s)
                ->status(),
            api::SUCCESS);

  auto triggers = gw_->Calls(GatewayMethod::kSendEventTrigger);
  ASSERT_EQ(triggers.size(), 1u);
  const auto& t = triggers[0].Request<gateway::Trigger>();
  EXPECT_EQ(t.id().thingid(), 5u);
  EXPECT_EQ(t.id().name(), "state");
  auto inner = Inner(t.value());
  EXPECT_GE(inner.timestamp(), before);
  const auto& fields = inner.value().struct_value().fields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.at("status").string_value(), "online");
  EXPECT_EQ(fields.at("reason").string_value(), "Connected");

  struct Case {
    const char* name;
    state::Status status;
    std::vector<state::Options> options;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"same state again", state::kOnline, {state::WithReason("Connected")}, false},
      {"same status, other reason",
       state::kOnline,
       {state::WithReason("MQTT connection established")},
       true},
      {"that again", state::kOnline, {state::WithReason("MQTT connection established")}, false},
      {"other status, same reason",
       state::kErrorStatus,
       {state::WithReason("MQTT connection established")},
       true},
      {"override",
       state::kErrorStatus,
       {state::WithReason("MQTT connection established"),
        [](state::UpdateState& s) { s.override = true; }},
       true},
      {"no reason", state::kOffline, {}, true},
  };
  size_t sent = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ack = service_->UpdateThingState(5, c.status, c.options)->Wait(10s);
    if (c.sent) {
      ++sent;
      EXPECT_EQ(ack->status(), api::SUCCESS);
    } else {
      EXPECT_EQ(ack->status(), api::REJECTED);
      EXPECT_EQ(ack->msg(), "Duplicated: this thing state has the same value as the previous one");
    }
    EXPECT_EQ(gw_->Calls(GatewayMethod::kSendEventTrigger).size(), sent);
  }
  EXPECT_TRUE(
      log_->WaitFor("Ignoring duplicated state\t{\"thing-id\": 5, \"status\": \"online\", "
                    "\"reason\": \"Connected\"}",
                    1s));
}

TEST_F(SenderTest, DeletingAThingOrReconnectingForgetsItsLastState) {
  auto conn = Connect();
  auto report = [&] {
    return service_->UpdateThingState(3, state::kOnline, {state::WithReason("Connected")})
        ->Wait(10s)
        ->status();
  };
  EXPECT_EQ(report(), api::SUCCESS);
  EXPECT_EQ(report(), api::REJECTED);

  // Deleting a property keeps the state; deleting the thing forgets it.
  ASSERT_TRUE(gw_->WaitForAcks(1));
  ASSERT_TRUE(gw_->Push(DeleteCmd(3, "p")));
  ASSERT_TRUE(gw_->WaitForAcks(2));
  EXPECT_EQ(report(), api::REJECTED);
  ASSERT_TRUE(gw_->Push(DeleteCmd(3)));
  ASSERT_TRUE(gw_->WaitForAcks(3));
  EXPECT_EQ(report(), api::SUCCESS);

  // A new connection starts with an empty collector.
  conn->End();
  auto next = Connect();
  EXPECT_EQ(report(), api::SUCCESS);
  EXPECT_EQ(report(), api::REJECTED);
  EXPECT_EQ(gw_->Calls(GatewayMethod::kSendEventTrigger).size(), 3u);
}

TEST_F(SenderTest, SynchronousRequestCollectsWhatTheGatewayStreams) {
  auto conn = Connect();
  gateway::CommandRequest request;
  request.set_type(gateway::CommandRequest::UPDATE_THING);

  struct Case {
    const char* name;
    std::vector<gateway::AgentCommand> stream;
    grpc::Status end;
    std::vector<gateway::AgentCommand::DataCase> kinds;  // of the returned list
    std::string err;
  };
  using C = gateway::AgentCommand;
  const std::vector<Case> cases = {
      {"initialize discards what came before",
       {ThingCmd(1), ComStateCmd(gateway::ComState::INITIALIZE), PropertyCmd(1, "p"),
        ComStateCmd(gateway::ComState::READY), ConfigCmd(1, 1)},
       grpc::Status::OK,
       {C::kProperty, C::kConfig},
       ""},
      {"every collected kind",
       {ThingCmd(1), PropertyCmd(1, "p"), DeleteCmd(1), WriteCmd(1, "w")},
       grpc::Status::OK,
       {C::kThing, C::kProperty, C::kDelete, C::kWrite},
       ""},
      {"error state",
       {ThingCmd(1), ComStateCmd(gateway::ComState::ERROR, "gateway busy")},
       grpc::Status::OK,
       {},
       "gateway busy"},
      {"action",
       {ActionCmd(1, "connect")},
       grpc::Status::OK,
       {},
       "command type not supported: action"},
      {"writes", {WritesCmd(1, {"a"})}, grpc::Status::OK, {}, "command type not supported: writes"},
      {"no data",
       {gateway::AgentCommand()},
       grpc::Status::OK,
       {},
       "command type not supported: none"},
      {"stream fails",
       {ThingCmd(1)},
       grpc::Status(grpc::StatusCode::INTERNAL, "broken"),
       {},
       "rpc error: code = Internal desc = broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw_->SetSyncCommands(c.stream, c.end);
    auto res = service_->SynchronousRequestCommand(request, 1s);
    EXPECT_EQ(res.err.Text(), c.err);
    std::vector<C::DataCase> kinds;
    for (const auto& cmd : res.value) kinds.push_back(cmd.data_case());
    EXPECT_EQ(kinds, c.kinds);
  }
  auto recorded = gw_->Calls(GatewayMethod::kSendSyncCommandRequest);
  ASSERT_EQ(recorded.size(), cases.size());
  EXPECT_EQ(recorded[0].Request<gateway::CommandRequest>().type(),
            gateway::CommandRequest::UPDATE_THING);
  EXPECT_EQ(MetadataValue(recorded[0].metadata, "token"), "tok-secret");
  // A failure while reading is the caller's business only: the connection goes on.
  EXPECT_FALSE(conn->Returned(0s));

  // On an ended connection the request cannot be opened.
  conn->End();
  auto res = service_->SynchronousRequestCommand(request, 1s);
  EXPECT_EQ(res.err.Text(), "rpc error: code = Canceled desc = context canceled");
}

}  // namespace
}  // namespace tarnwell::client::testing
