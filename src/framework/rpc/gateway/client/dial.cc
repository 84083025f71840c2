/*
 * Opens a channel and polls it until the outcome is known. Each pass of the loop reads the state,
 * tests for success, failure, context end and time-out in that order, then sleeps until the state
 * changes or a short slice ends.
 */
#include "framework/rpc/gateway/client/dial.h"

#include <algorithm>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace tarnwell::client {

namespace {
// How often a dial in progress looks at its context; a cancelled dial ends within this time.
constexpr std::chrono::milliseconds kDialPoll{50};
}  // namespace

grpc::ChannelArguments GatewayChannelArguments() {
  grpc::ChannelArguments args;
  // gRPC takes these as int milliseconds; 180000 and 30000 fit.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(KeepAliveTime.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(KeepAliveTimeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Without this the transport stops pinging after two pings without data.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

Result<std::shared_ptr<grpc::Channel>> Dial(const Context& ctx, const std::string& target,
                                            std::chrono::nanoseconds timeout) {
  Result<std::shared_ptr<grpc::Channel>> out;
  const Context dialCtx = Context::WithTimeout(ctx, timeout);
  const auto deadline = std::chrono::system_clock::now() + timeout;
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                           GatewayChannelArguments());
  for (;;) {
    // A new channel is idle and connects only when asked, hence the true.
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) {
      out.value = std::move(channel);
      return out;
    }
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      out.err = Error("failed to connect to " + target);
      return out;
    }
    // Tested before the deadline below, so a cancelled ctx reports its own error.
    if (dialCtx.Done()) {
      out.err = dialCtx.Err();
      return out;
    }
    if (std::chrono::system_clock::now() >= deadline) {
      out.err = ErrDeadlineExceeded;
      return out;
    }
    // Never sleeps past the deadline: with 20 ms left the slice is 20 ms, not 50. A state that has
    // changed since it was read ends the wait at once.
    const auto slice = std::min(deadline, std::chrono::system_clock::now() + kDialPoll);
    (void)channel->WaitForStateChange(state, slice);
  }
}

}  // namespace tarnwell::client
