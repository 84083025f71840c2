#include "framework/rpc/gateway/client/dial.h"

#include <arpa/inet.h>

#include <algorithm>
#include <future>
#include <string_view>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include "framework/agent/settings/agent_config.h"
#include "framework/rpc/gateway/client/tls_diagnosis.h"

namespace tarnwell::client {

namespace {
// How often a dial in progress looks at its context; a cancelled dial ends within this time.
constexpr std::chrono::milliseconds kDialPoll{50};
// How long asking the failed connection for its reason may take.
constexpr std::chrono::seconds kCauseProbeLimit{2};
// A method no gateway serves: the probe below never reaches a handler, and if the connection came
// up meanwhile the gateway answers UNIMPLEMENTED.
constexpr const char* kProbeMethod = "/tarnwell.dial/Probe";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The TLS failure's reason, from the texts the transport and its TLS library use.
std::string TlsReason(std::string_view detail) {
  struct Known {
    std::string_view text;
    std::string_view reason;
  };
  static constexpr Known kNown[] = {
      {"certificate has expired", "certificate expired"},
      {"CERTIFICATE_EXPIRED", "certificate expired"},
      {"certificate expired", "certificate expired"},
      {"is not in peer certificate", "name mismatch"},
      {"Peer name", "name mismatch"},
      {"unable to get local issuer certificate", "unknown authority"},
      {"self signed certificate", "unknown authority"},
      {"self-signed certificate", "unknown authority"},
      {"UNKNOWN_CA", "certificate refused by the gateway (unknown authority)"},
      {"unknown ca", "certificate refused by the gateway (unknown authority)"},
      {"CERTIFICATE_REQUIRED", "the gateway requires a client certificate"},
      {"certificate required", "the gateway requires a client certificate"},
      {"PEER_DID_NOT_RETURN_A_CERTIFICATE", "the gateway requires a client certificate"},
      {"BAD_CERTIFICATE", "certificate refused by the gateway"},
      {"bad certificate", "certificate refused by the gateway"},
      {"WRONG_VERSION_NUMBER", "the gateway does not speak TLS"},
      {"wrong version number", "the gateway does not speak TLS"},
      {"CERTIFICATE_VERIFY_FAILED", "certificate verify failed"},
      {"certificate verify failed", "certificate verify failed"},
  };
  for (const Known& k : kNown) {
    if (Contains(detail, k.text)) return std::string(k.reason);
  }
  return "";
}

// Sorts the transport's text for a failed connection into a cause an operator can act on.
std::string Cause(std::string_view detail, bool tls) {
  if (Contains(detail, "Connection refused")) return "connection refused";
  if (Contains(detail, "DNS resolution failed") || Contains(detail, "Name or service not known") ||
      Contains(detail, "nodename nor servname") || Contains(detail, "No address associated")) {
    return "name not resolved";
  }
  if (Contains(detail, "Connection timed out") || Contains(detail, "Timeout occurred") ||
      Contains(detail, "Deadline Exceeded")) {
    return "timed out";
  }
  if (tls && (Contains(detail, "andshake") || Contains(detail, "SSL") ||
              Contains(detail, "Peer name") || Contains(detail, "ssl"))) {
    const std::string reason = TlsReason(detail);
    return reason.empty() ? "TLS handshake failed" : "TLS handshake failed: " + reason;
  }
  if (tls && (Contains(detail, "Socket closed") || Contains(detail, "Connection reset"))) {
    // A server that refuses the agent's certificate ends the connection during the handshake.
    return "TLS handshake failed: connection closed by the gateway";
  }
  return detail.empty() ? std::string("unavailable") : std::string(detail);
}

// What the transport says about a connection that failed: a call that fails at once on it
// carries the last connection error in its status.
std::string FailureDetail(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kCauseProbeLimit);
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1);  // a buffer with no slice at all is refused
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, kProbeMethod, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  const grpc::Status status = done.get_future().get();
  return status.error_message();
}

}  // namespace

grpc::ChannelArguments GatewayChannelArguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(kKeepAliveTime.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(kKeepAliveTimeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Without this the transport stops pinging after two pings without data.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // gRPC's default of 4 MiB would end the command stream on one large Config.
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageSize);
  // Every relayed document is a call of its own, so what the channel does per call counts.
  // gRPC's retry layer copies each call's messages and metadata for a retry that no service
  // configuration of ours ever asks for; a call the transport refused before the gateway saw
  // it now fails UNAVAILABLE, which ends the connection like any other failure and keeps a
  // relayed value for the next one. Channel statistics nobody reads cost a clock read per call.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  return args;
}

Result<std::shared_ptr<grpc::Channel>> Dial(const Context& ctx, const DialSettings& settings,
                                            std::chrono::nanoseconds timeout) {
  Result<std::shared_ptr<grpc::Channel>> out;
  const Context dial_ctx = Context::WithTimeout(ctx, timeout);
  const auto deadline = std::chrono::system_clock::now() + timeout;
  const std::string& target = settings.target;
  grpc::ChannelArguments args = GatewayChannelArguments();
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::SslCredentialsOptions ssl;  // kept for a diagnosis of a failed handshake
  if (settings.tls) {
    const std::pair<const std::string*, std::string_view> files[] = {
        {&settings.files.ca_file, settings::kGatewayCaFileKey},
        {&settings.files.cert_file, settings::kGatewayCertFileKey},
        {&settings.files.key_file, settings::kGatewayKeyFileKey},
    };
    std::string* into[] = {&ssl.pem_root_certs, &ssl.pem_cert_chain, &ssl.pem_private_key};
    for (size_t i = 0; i < 3; ++i) {
      if (files[i].first->empty()) continue;
      auto text = settings::ReadSettingFile(files[i].second, *files[i].first);
      if (text.err) {
        out.err = Error("failed to connect to " + target + ": " + text.err.Text());
        return out;
      }
      *into[i] = std::move(text.value);
    }
    if (!settings.server_name.empty()) args.SetSslTargetNameOverride(settings.server_name);
    credentials = grpc::SslCredentials(ssl);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateCustomChannel(target, credentials, args);
  for (;;) {
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) {
      out.value = std::move(channel);
      return out;
    }
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      std::string cause = Cause(FailureDetail(channel), settings.tls);
      if (cause.ends_with("certificate verify failed") ||
          cause.find("closed") != std::string::npos) {
        // The transport does not say which check failed: look for ourselves.
        const std::string reason =
            DiagnoseHandshake(target, ssl.pem_root_certs, ssl.pem_cert_chain, ssl.pem_private_key,
                              settings.server_name, kCauseProbeLimit);
        if (!reason.empty()) cause = "TLS handshake failed: " + reason;
      }
      out.err = Error("failed to connect to " + target + ": " + cause);
      return out;
    }
    if (ctx.Done()) {
      out.err = ctx.Err();
      return out;
    }
    if (dial_ctx.Done() || std::chrono::system_clock::now() >= deadline) {
      // No answer in time: a host that drops the connection attempt, or a gateway that
      // accepts it and never completes the handshake.
      out.err = Error("failed to connect to " + target + ": timed out (" +
                      ErrDeadlineExceeded.Text() + ")");
      return out;
    }
    const auto slice = std::min(deadline, std::chrono::system_clock::now() + kDialPoll);
    (void)channel->WaitForStateChange(state, slice);
  }
}

Result<std::shared_ptr<grpc::Channel>> Dial(const Context& ctx, const std::string& target,
                                            std::chrono::nanoseconds timeout) {
  return Dial(ctx, DialSettings{.target = target}, timeout);
}

bool IsLoopbackTarget(const std::string& target) {
  std::string host = target;
  if (host.starts_with("dns:///")) host.erase(0, 7);
  if (host.starts_with("ipv4:") || host.starts_with("ipv6:")) host.erase(0, 5);
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host.erase(host.find(':'));
  }
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace tarnwell::client
