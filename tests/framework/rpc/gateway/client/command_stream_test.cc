#include "framework/rpc/gateway/client/command_stream.h"

#include <future>
#include <memory>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "support/commands.h"
#include "support/test_gateway.h"

namespace tarnwell::client {
namespace {

using ::tarnwell::testing::ThingCmd;

// Bounds the wait for a cancelled Read, so a Read that hangs is reported as a failed assertion.
constexpr auto kWait = std::chrono::seconds(10);

class CommandStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_ = TestGateway::Start();
    ASSERT_NE(gw_, nullptr);
    stub_ = gateway::Gateway::NewStub(
        grpc::CreateChannel(gw_->Address(), grpc::InsecureChannelCredentials()));
  }

  // Opens the stream, writes the opening Ack and waits until the gateway has the stream.
  void Open() {
    stream_ = std::make_unique<CommandStream>(stub_.get(), &ctx_);
    ASSERT_TRUE(stream_->Write(AckWith(api::SUCCESS)));
    ASSERT_TRUE(gw_->WaitForStreams(1));
  }

  static api::Ack AckWith(api::ResponseStatus status, const std::string& msg = "") {
    api::Ack ack;
    ack.set_status(status);
    ack.set_msg(msg);
    return ack;
  }

  // Members are destroyed in reverse order of declaration, so this order is what makes the stream
  // go before the context and stub it uses.
  std::unique_ptr<TestGateway> gw_;
  std::unique_ptr<gateway::Gateway::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<CommandStream> stream_;  // goes first, before its context and the gateway
};

TEST_F(CommandStreamTest, CommandsAndAcksTakeTurnsAndFinishGivesTheGatewaysStatus) {
  ASSERT_NO_FATAL_FAILURE(Open());
  CommandStream& stream = *stream_;
  ASSERT_TRUE(gw_->Push(ThingCmd(5)));
  ASSERT_TRUE(gw_->Push(ThingCmd(6)));

  gateway::AgentCommand cmd;
  std::size_t acks = 1;
  for (uint64_t id : {5, 6}) {
    ASSERT_TRUE(stream.Read(&cmd));
    EXPECT_EQ(cmd.thing().id().thingid(), id);
    ASSERT_TRUE(stream.Write(AckWith(api::FAILURE, "thing " + std::to_string(id))));
    ASSERT_TRUE(gw_->WaitForAcks(++acks));
  }
  ASSERT_TRUE(gw_->EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away")));
  EXPECT_FALSE(stream.Read(&cmd));  // the end of the stream
  const grpc::Status st = stream.Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "going away");

  const auto got = gw_->AcksOfStream(1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].status(), api::SUCCESS);
  EXPECT_EQ(got[1].msg(), "thing 5");
  EXPECT_EQ(got[2].msg(), "thing 6");
}

TEST_F(CommandStreamTest, WhatTheGatewayWroteBeforeItEndedIsReadBeforeTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Open());
  CommandStream& stream = *stream_;
  for (uint64_t id : {1, 2, 3}) ASSERT_TRUE(gw_->Push(ThingCmd(id)));
  ASSERT_TRUE(gw_->EndStream(grpc::Status(grpc::StatusCode::ABORTED, "bye")));
  ASSERT_TRUE(gw_->WaitForStatusesSent(1));
  gateway::AgentCommand cmd;
  for (uint64_t id : {1, 2, 3}) {
    ASSERT_TRUE(stream.Read(&cmd));
    EXPECT_EQ(cmd.thing().id().thingid(), id);
  }
  EXPECT_FALSE(stream.Read(&cmd));
  EXPECT_EQ(stream.Finish().error_code(), grpc::StatusCode::ABORTED);
}

TEST_F(CommandStreamTest, CancellingTheContextEndsAReadThatWaits) {
  ASSERT_NO_FATAL_FAILURE(Open());
  CommandStream& stream = *stream_;
  auto read = std::async(std::launch::async, [&stream] {
    gateway::AgentCommand cmd;
    return stream.Read(&cmd);
  });
  // The cancel may come before the other thread has entered Read or while it waits there; both
  // must give false.
  ctx_.TryCancel();
  ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(read.get());
  EXPECT_EQ(stream.Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(gw_->WaitForStreamsEnded(1));
}

TEST_F(CommandStreamTest, AWriteAfterTheGatewayEndedTheStreamFails) {
  ASSERT_NO_FATAL_FAILURE(Open());
  CommandStream& stream = *stream_;
  ASSERT_TRUE(gw_->EndStream(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")));
  gateway::AgentCommand cmd;
  // Reading up to the end first makes sure the client has seen it, so the Write below cannot
  // succeed by being early.
  EXPECT_FALSE(stream.Read(&cmd));
  EXPECT_FALSE(stream.Write(AckWith(api::SUCCESS)));
  EXPECT_EQ(stream.Finish().error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

TEST_F(CommandStreamTest, AStreamNeverFinishedIsCancelledWhenItGoes) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(gw_->Push(ThingCmd(5)));  // left unread
  stream_.reset();
  EXPECT_TRUE(gw_->WaitForStreamsEnded(1));
}

TEST_F(CommandStreamTest, AGatewayThatIsGoneFailsTheFirstStep) {
  gw_->Stop();
  // Built directly because Open() asserts that the first Write succeeds, which is the very step
  // that has to fail here.
  CommandStream stream(stub_.get(), &ctx_);
  EXPECT_FALSE(stream.Write(AckWith(api::SUCCESS)));
  EXPECT_EQ(stream.Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace tarnwell::client
