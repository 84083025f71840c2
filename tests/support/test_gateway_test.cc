// The test gateway, driven by a client written directly against the generated stub.

#include "support/test_gateway.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "gateway/gateway.grpc.pb.h"
#include "protocol/equality.h"
#include "protocol/text_form.h"
#include "support/commands.h"
#include "support/http2_pinger.h"

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using tarnwell::testing::ThingCmd;

// Blocks until the channel is connected, for at most 10 s, so a later failure comes from the call
// under test and not from a slow connect. The check is an EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::shared_ptr<grpc::Channel> Dial(const TestGateway& gw, grpc::ChannelArguments args = {}) {
  auto ch = grpc::CreateCustomChannel(gw.Address(), grpc::InsecureChannelCredentials(), args);
  EXPECT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + 10s));
  return ch;
}

api::Ack MakeAck(api::ResponseStatus s, const std::string& msg = "") {
  api::Ack a;
  a.set_status(s);
  a.set_msg(msg);
  return a;
}

// Only the name varies, so comparing a recorded update with OneDelta(name) shows which call it
// came from.
gateway::Update OneDelta(const std::string& name) {
  gateway::Update u;
  auto* d = u.add_deltas();
  d->mutable_id()->set_thingid(3);
  d->mutable_id()->set_name(name);
  d->set_type(gateway::Delta::READ);
  return u;
}

// Every test gets its own server and connection, so stream numbers, acks and recorded calls start
// from nothing. Members are destroyed in reverse order: the stub and the channel go before the
// gateway they talk to.
class TestGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_ = TestGateway::Start();
    // A fatal failure here leaves SetUp before gw_ is dereferenced, and gtest then skips the test
    // body.
    ASSERT_NE(gw_, nullptr);
    channel_ = Dial(*gw_);
    stub_ = gateway::Gateway::NewStub(channel_);
  }

  std::unique_ptr<TestGateway> gw_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<gateway::Gateway::Stub> stub_;
};

TEST_F(TestGatewayTest, CommandStreamRoundTrip) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("id", "7");
  ctx.AddMetadata("token", "secret");
  auto stream = stub_->ReceiveCommand(&ctx);
  ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
  ASSERT_TRUE(gw_->WaitForStreams(1));
  ASSERT_TRUE(gw_->WaitForAcks(1));
  EXPECT_TRUE(gw_->StreamOpen());
  EXPECT_EQ(MetadataValue(gw_->StreamMetadata(1), "id"), "7");
  EXPECT_EQ(MetadataValue(gw_->StreamMetadata(1), "token"), "secret");

  // Commands are written in the order pushed, also when pushed faster than read.
  for (uint64_t id : {1, 2, 3}) ASSERT_TRUE(gw_->Push(ThingCmd(id, {"mn"})));
  for (uint64_t id : {1, 2, 3}) {
    gateway::AgentCommand got;
    ASSERT_TRUE(stream->Read(&got));
    EXPECT_TRUE(protocol::Equal(got, ThingCmd(id, {"mn"}))) << protocol::String(got);
    ASSERT_TRUE(
        stream->Write(MakeAck(id == 2 ? api::FAILURE : api::SUCCESS, id == 2 ? "boom" : "")));
  }
  ASSERT_TRUE(gw_->WaitForAcks(4));
  const auto acks = gw_->AcksOfStream(1);
  ASSERT_EQ(acks.size(), 4u);
  EXPECT_TRUE(protocol::Equal(acks[0], MakeAck(api::SUCCESS)));
  EXPECT_TRUE(protocol::Equal(acks[2], MakeAck(api::FAILURE, "boom")));

  // Ending the stream delivers the chosen status after the commands still queued.
  ASSERT_TRUE(gw_->Push(ThingCmd(4, {"mn"})));
  ASSERT_TRUE(gw_->EndStream(grpc::Status(grpc::StatusCode::NOT_FOUND, "agent unknown")));
  EXPECT_FALSE(gw_->Push(ThingCmd(5, {"mn"})));
  gateway::AgentCommand got;
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_TRUE(protocol::Equal(got, ThingCmd(4, {"mn"})));
  EXPECT_FALSE(stream->Read(&got));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "agent unknown");
  ASSERT_TRUE(gw_->WaitForStreamsEnded(1));
  EXPECT_FALSE(gw_->StreamOpen());
  EXPECT_FALSE(gw_->EndStream(grpc::Status::OK));
}

TEST_F(TestGatewayTest, NewStreamBecomesCurrentAndClientCancelEndsIt) {
  grpc::ClientContext ctx1;
  auto s1 = stub_->ReceiveCommand(&ctx1);
  ASSERT_TRUE(s1->Write(MakeAck(api::SUCCESS)));
  ASSERT_TRUE(gw_->WaitForAcks(1));
  ctx1.TryCancel();
  ASSERT_TRUE(gw_->WaitForStreamsEnded(1));
  EXPECT_FALSE(gw_->Push(ThingCmd(1, {"mn"})));
  EXPECT_EQ(s1->Finish().error_code(), grpc::StatusCode::CANCELLED);

  grpc::ClientContext ctx2;
  auto s2 = stub_->ReceiveCommand(&ctx2);
  ASSERT_TRUE(s2->Write(MakeAck(api::SUCCESS, "second")));
  ASSERT_TRUE(gw_->WaitForAcks(2));
  EXPECT_EQ(gw_->StreamsOpened(), 2);
  EXPECT_EQ(gw_->AcksOfStream(2).at(0).msg(), "second");
  ASSERT_TRUE(gw_->Push(ThingCmd(9, {"mn"})));
  gateway::AgentCommand got;
  ASSERT_TRUE(s2->Read(&got));
  EXPECT_EQ(got.thing().id().thingid(), 9u);
  ASSERT_TRUE(gw_->EndStream(grpc::Status::OK));
  EXPECT_FALSE(s2->Read(&got));
  EXPECT_TRUE(s2->Finish().ok());
}

TEST_F(TestGatewayTest, RefusedStreamsEndAtOnce) {
  gw_->RefuseStreams(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "disabled"));
  grpc::ClientContext ctx;
  auto stream = stub_->ReceiveCommand(&ctx);
  gateway::AgentCommand got;
  EXPECT_FALSE(stream->Read(&got));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "disabled");
  EXPECT_EQ(gw_->StreamsOpened(), 1);
  ASSERT_TRUE(gw_->WaitForStreamsEnded(1));
  EXPECT_FALSE(gw_->Push(ThingCmd(1, {"mn"})));
}

TEST_F(TestGatewayTest, UnaryCallsAreRecordedAndAnsweredPerMethod) {
  gw_->SetAnswer(GatewayMethod::kSendEventTrigger,
                 GatewayAnswer::Ack(api::FAILURE, "no such event"));
  gw_->QueueAnswer(GatewayMethod::kSendValueUpdate,
                   GatewayAnswer::Fail(grpc::StatusCode::UNAVAILABLE, "down"));

  struct Case {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext*, api::Ack*)> call;
    grpc::StatusCode code;
    api::ResponseStatus ack;
    const char* msg;
  };
  gateway::Trigger trigger;
  trigger.mutable_id()->set_name("state");
  gateway::ActionResponse response;
  response.set_actionexecuted("\x0a\x01x");
  gateway::CommandRequest request;
  request.set_type(gateway::CommandRequest::CREATE_THING);
  const Case cases[] = {
      {"queued failure first",
       [&](auto* c, auto* a) { return stub_->SendValueUpdate(c, OneDelta("first"), a); },
       grpc::StatusCode::UNAVAILABLE, api::UNKNOWN, "down"},
      {"then the default Ack",
       [&](auto* c, auto* a) { return stub_->SendValueUpdate(c, OneDelta("second"), a); },
       grpc::StatusCode::OK, api::SUCCESS, ""},
      {"standing Ack of another method",
       [&](auto* c, auto* a) { return stub_->SendEventTrigger(c, trigger, a); },
       grpc::StatusCode::OK, api::FAILURE, "no such event"},
      {"action response",
       [&](auto* c, auto* a) { return stub_->SendActionResponse(c, response, a); },
       grpc::StatusCode::OK, api::SUCCESS, ""},
      {"async command request",
       [&](auto* c, auto* a) { return stub_->SendAsyncCommandRequest(c, request, a); },
       grpc::StatusCode::OK, api::SUCCESS, ""},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("id", "42");
    api::Ack ack;
    grpc::Status st = c.call(&ctx, &ack);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    if (st.ok()) {
      EXPECT_EQ(ack.status(), c.ack) << c.name;
      EXPECT_EQ(ack.msg(), c.msg) << c.name;
    } else {
      EXPECT_EQ(st.error_message(), c.msg) << c.name;
    }
  }

  ASSERT_TRUE(gw_->WaitForCalls(5));
  const auto calls = gw_->Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].method, GatewayMethod::kSendValueUpdate);
  EXPECT_TRUE(protocol::Equal(calls[0].Request<gateway::Update>(), OneDelta("first")));
  EXPECT_TRUE(protocol::Equal(calls[1].Request<gateway::Update>(), OneDelta("second")));
  EXPECT_TRUE(protocol::Equal(calls[2].Request<gateway::Trigger>(), trigger));
  EXPECT_TRUE(protocol::Equal(calls[3].Request<gateway::ActionResponse>(), response));
  EXPECT_TRUE(protocol::Equal(calls[4].Request<gateway::CommandRequest>(), request));
  EXPECT_THROW(calls[0].Request<gateway::Trigger>(), std::logic_error);
  for (const auto& c : calls)
    EXPECT_EQ(MetadataValue(c.metadata, "id"), "42") << GatewayMethodName(c.method);
  EXPECT_EQ(gw_->Calls(GatewayMethod::kSendValueUpdate).size(), 2u);
  EXPECT_EQ(gw_->Calls(GatewayMethod::kSendSyncCommandRequest).size(), 0u);
}

TEST_F(TestGatewayTest, HeldCallsWaitForReleaseOrClientCancel) {
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());

  grpc::ClientContext released_ctx, cancelled_ctx;
  api::Ack released_ack, cancelled_ack;
  auto released = std::async(std::launch::async, [&] {
    return stub_->SendValueUpdate(&released_ctx, OneDelta("a"), &released_ack);
  });
  auto cancelled = std::async(std::launch::async, [&] {
    return stub_->SendValueUpdate(&cancelled_ctx, OneDelta("b"), &cancelled_ack);
  });
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, 2));
  EXPECT_EQ(gw_->HeldCalls(), 2);

  cancelled_ctx.TryCancel();
  EXPECT_EQ(cancelled.get().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(gw_->WaitForCancelledCalls(1));
  EXPECT_EQ(gw_->HeldCalls(), 1);

  EXPECT_EQ(gw_->ReleaseHeldCalls(GatewayAnswer::Ack(api::REJECTED, "late")), 1);
  grpc::Status st = released.get();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(released_ack.status(), api::REJECTED);
  EXPECT_EQ(released_ack.msg(), "late");
  EXPECT_EQ(gw_->HeldCalls(), 0);
  EXPECT_EQ(gw_->CancelledCalls(), 1);
}

TEST_F(TestGatewayTest, SyncCommandRequestServesTheScript) {
  gateway::AgentCommand init;
  init.mutable_communicationstatus()->set_status(gateway::ComState::INITIALIZE);
  struct Case {
    const char* name;
    std::vector<gateway::AgentCommand> cmds;
    grpc::Status end;
  };
  const Case cases[] = {
      {"commands then OK", {ThingCmd(1, {"mn"}), init, ThingCmd(2, {"mn"})}, grpc::Status::OK},
      {"nothing then an error", {}, grpc::Status(grpc::StatusCode::INTERNAL, "broken")},
  };
  for (const auto& c : cases) {
    gw_->SetSyncCommands(c.cmds, c.end);
    grpc::ClientContext ctx;
    gateway::CommandRequest req;
    req.set_type(gateway::CommandRequest::UPDATE_THING);
    auto reader = stub_->SendSyncCommandRequest(&ctx, req);
    std::vector<gateway::AgentCommand> got;
    gateway::AgentCommand cmd;
    while (reader->Read(&cmd)) got.push_back(cmd);
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), c.end.error_code()) << c.name;
    EXPECT_EQ(st.error_message(), c.end.error_message()) << c.name;
    ASSERT_EQ(got.size(), c.cmds.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(protocol::Equal(got[i], c.cmds[i])) << c.name << " #" << i;
  }
  const auto calls = gw_->Calls(GatewayMethod::kSendSyncCommandRequest);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Request<gateway::CommandRequest>().type(),
            gateway::CommandRequest::UPDATE_THING);
}

// Requests reach the gateway through protocol::Decode: raw bytes sent with a generic
// stub show that unknown fields are dropped and malformed input is refused.
TEST_F(TestGatewayTest, RequestsAreDecodedStrictly) {
  grpc::GenericStub generic(channel_);
  // Makes one blocking call out of the callback API. The callback runs on a gRPC thread and uses
  // locals of this lambda by reference; waiting on the future keeps them alive until it has
  // delivered the status.
  auto raw_call = [&](const std::string& bytes) {
    grpc::ClientContext ctx;
    grpc::Slice slice(bytes);
    grpc::ByteBuffer req(&slice, 1), resp;
    std::promise<grpc::Status> done;
    generic.UnaryCall(&ctx, "/gateway.Gateway/SendValueUpdate", grpc::StubOptions(), &req, &resp,
                      [&](grpc::Status st) { done.set_value(std::move(st)); });
    return done.get_future().get();
  };

  // Update{deltas[Delta{type READ, <9: varint 1>}], <7: "x">}
  const std::string with_unknown("\x0a\x04\x10\x01\x48\x01\x3a\x01x", 9);
  ASSERT_TRUE(raw_call(with_unknown).ok());
  ASSERT_TRUE(gw_->WaitForCalls(1));
  // The vector returned by Calls() is gone after this statement. The reference relies on the
  // message being shared with the gateway's own record through the shared_ptr in RecordedCall.
  const auto& update = gw_->Calls()[0].Request<gateway::Update>();
  // Nine bytes went in and four are left: without field 9 the Delta shrinks from 4 bytes to 2, and
  // the Update's field 7 is gone too.
  EXPECT_EQ(update.SerializeAsString(), std::string("\x0a\x02\x10\x01", 4));

  // Delta.id (a message) sent as a varint.
  const std::string wrong_wire_type("\x0a\x02\x08\x01", 4);
  grpc::Status st = raw_call(wrong_wire_type);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(gw_->Calls().size(), 1u);  // never reached the method
}

TEST_F(TestGatewayTest, StopCancelsOpenStreams) {
  grpc::ClientContext ctx;
  auto stream = stub_->ReceiveCommand(&ctx);
  ASSERT_TRUE(stream->Write(MakeAck(api::SUCCESS)));
  ASSERT_TRUE(gw_->WaitForAcks(1));
  gw_->Stop();
  gateway::AgentCommand got;
  EXPECT_FALSE(stream->Read(&got));
  EXPECT_FALSE(stream->Finish().ok());
  EXPECT_EQ(gw_->StreamsEnded(), 1);
  EXPECT_FALSE(gw_->Push(ThingCmd(1, {"mn"})));
  EXPECT_EQ(gw_->Acks().size(), 1u);  // what was recorded stays readable
}

// An agent pings its gateway every 180 s, also while no call is open. The test gateway takes
// pings at any rate, with a call open or none: a server on gRPC's default policy answers the
// third ping that comes sooner than it allows with GOAWAY "too_many_pings".
TEST(TestGatewayPingTest, AllowsFrequentKeepAlivePings) {
  auto gw = TestGateway::Start();
  ASSERT_NE(gw, nullptr);
  for (bool with_call : {false, true}) {
    SCOPED_TRACE(with_call ? "a call open" : "no call");
    std::string error;
    // A new connection for each pass, so pings from the first pass cannot count against the
    // second.
    auto pinger = Http2Pinger::Connect(gw->Port(), &error);
    ASSERT_NE(pinger, nullptr) << error;
    if (with_call) {
      ASSERT_TRUE(pinger->OpenCall("/gateway.Gateway/ReceiveCommand"));
      ASSERT_TRUE(pinger->SendMessage(MakeAck(api::SUCCESS).SerializeAsString()));
      // Proves that the call is open on the server before the pings start.
      ASSERT_TRUE(gw->WaitForAcks(1));
    }
    // Ten pings go well beyond the third one, at which the default policy would close the
    // connection.
    const Http2Pinger::Outcome outcome = pinger->Ping(10);
    EXPECT_FALSE(outcome.goaway) << outcome.goaway_debug;
    EXPECT_EQ(outcome.acked, 10) << outcome.error;
    EXPECT_TRUE(outcome.still_open) << outcome.error;
  }
  // Only the second pass opened a call, so a single stream is expected over both.
  EXPECT_EQ(gw->StreamsOpened(), 1);
}

}  // namespace
}  // namespace tarnwell
