// What the agent has taken from a device's broker is its to deliver, through the real binary, a
// real mosquitto and the in-process gateway: relayed values a stuck gateway's connection cut off
// go again on the next connection; a stop on a signal lets the values in flight be answered,
// within a bound; and with kept sessions a network cut of the device link loses nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faults/agent_process.h"
#include "faults/numbered_device.h"
#include "framework/rpc/gateway/client/client.h"
#include "support/loopback_server.h"
#include "support/mosquitto_broker.h"
#include "support/test_gateway.h"

namespace tarnwell::faults {
namespace {

using namespace std::chrono_literals;

// The counts written down with a log line, summed over its lines (each carries "count": n).
uint64_t LoggedCount(const std::string& log, const std::string& message) {
  uint64_t sum = 0;
  std::size_t at = 0;
  while ((at = log.find(message, at)) != std::string::npos) {
    const std::size_t eol = log.find('\n', at);
    const std::string line = log.substr(at, eol - at);
    if (const auto c = line.find("\"count\": "); c != std::string::npos)
      sum += std::stoull(line.substr(c + 9));
    at = eol;
  }
  return sum;
}

class RelayKeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MosquittoBroker::Start();
    ASSERT_FALSE(started.err) << started.err;
    broker_ = std::move(started.value);
    gw_ = TestGateway::Start();
    ASSERT_NE(gw_, nullptr);
  }

  // Starts the agent and declares the thing, its link to `port`.
  void StartAgent(std::vector<std::string> extra = {}, int port = 0) {
    std::vector<std::string> args = {"--id", "agent-8",   "--token",
                                     "tok",  "--gateway", gw_->Address()};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = std::make_unique<AgentProcess>(args);
    ASSERT_TRUE(gw_->WaitForStreams(1, 20s)) << agent_->Log();
    Declare(port == 0 ? broker_->Port() : port);
  }
  void Declare(int port) {
    const size_t mark = broker_->LogSize();
    for (const auto& c : faults::Declare(port)) ASSERT_TRUE(gw_->Push(c));
    ASSERT_TRUE(broker_->WaitForLog("mn/data (QoS 1)", 30s, mark)) << agent_->Log();
  }
  // Waits until the gateway has received every document below `n`.
  bool AllReached(int n, std::chrono::seconds timeout) {
    return WaitForAll({gw_.get()}, *gw_, n, timeout);
  }

  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<TestGateway> gw_;
  std::unique_ptr<AgentProcess> agent_;
};

// The gateway takes the reports and answers none: the report deadline ends the connection. The
// values cut off go again once the thing is declared on the next connection, sessions kept or
// not: nothing the agent took from the broker is lost.
TEST_F(RelayKeepTest, ValuesInFlightWhenAStuckGatewaysConnectionEndsArriveAfterTheReconnection) {
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
  StartAgent();
  int published = 0;
  {
    Publisher device(broker_->Uri());
    ASSERT_TRUE(device.WaitForMore(20, 10s));
    published = device.Published();
  }
  // Taken by the agent: every one of them is in flight at the gateway.
  ASSERT_TRUE(AllReached(published, 20s)) << agent_->Log();
  // The agent connects again after the deadline ended the connection; the thing is not
  // declared on the new one yet, so nothing goes again before the gateway answers.
  ASSERT_TRUE(gw_->WaitForStreams(2, 90s)) << agent_->Log();
  EXPECT_NE(agent_->Log().find("Deadline Exceeded"), std::string::npos) << agent_->Log();
  const std::size_t cut = gw_->Calls(GatewayMethod::kSendValueUpdate).size();
  EXPECT_EQ(cut, std::size_t(published));
  gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::SUCCESS));
  Declare(broker_->Port());
  ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, cut + std::size_t(published), 30s))
      << agent_->Log();
  // Each sent again once (calls in flight together may reach the gateway in any order).
  std::vector<int> again;
  const auto calls = gw_->Calls(GatewayMethod::kSendValueUpdate);
  for (std::size_t k = cut; k < calls.size(); ++k) {
    api::ValueUpdated v;
    ASSERT_TRUE(v.ParseFromString(calls[k].Request<gateway::Update>().deltas(0).value()));
    again.push_back(static_cast<int>(v.value().struct_value().fields().at("seq").number_value()));
  }
  std::sort(again.begin(), again.end());
  std::vector<int> expected(static_cast<std::size_t>(published));
  for (int i = 0; i < published; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(again, expected);
  EXPECT_EQ(agent_->Log().find("relay closed"), std::string::npos) << agent_->Log();
}

// SIGTERM while the gateway holds the relayed values: the agent waits for their answers before
// it ends the stream (they are answered, none cancelled); with a gateway that answers nothing it
// exits after the bound all the same, or at once on a second signal, and says how many it could
// not deliver.
TEST_F(RelayKeepTest, StopWaitsForTheValuesInFlightWithinItsBound) {
  const struct {
    const char* name;
    bool answers;
    bool second_signal;
  } cases[] = {{"gateway answers during the wait", true, false},
               {"gateway answers nothing", false, false},
               {"a second signal during the wait", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw_ = TestGateway::Start();
    ASSERT_NE(gw_, nullptr);
    gw_->SetAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Held());
    StartAgent();
    if (HasFatalFailure()) return;
    int published = 0;
    {
      Publisher device(broker_->Uri());
      ASSERT_TRUE(device.WaitForMore(5, 10s));
      published = device.Published();
    }
    ASSERT_TRUE(AllReached(published, 20s)) << agent_->Log();

    agent_->Signal(SIGTERM);
    ASSERT_TRUE(agent_->WaitForLog("Waiting for relayed values before stopping", 10s))
        << agent_->Log();
    if (c.answers) {
      EXPECT_EQ(gw_->ReleaseHeldCalls(), published);
    }
    if (c.second_signal) agent_->Signal(SIGINT);
    // Far above the bound; the exit itself is not timed.
    ASSERT_EQ(agent_->Wait(std::chrono::seconds(client::kStopDrain) + 20s), 0) << agent_->Log();
    const std::string log = agent_->Log();
    if (c.answers) {
      EXPECT_EQ(gw_->CancelledCalls(), 0);
      EXPECT_EQ(log.find("Relayed values unanswered at stop"), std::string::npos) << log;
      EXPECT_EQ(log.find("relay closed"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Termination signal while waiting for relayed values, stopping at once") !=
                    std::string::npos,
                c.second_signal)
          << log;
      EXPECT_EQ(LoggedCount(log, "Relayed values unanswered at stop"), uint64_t(published)) << log;
      EXPECT_EQ(LoggedCount(log, "Relayed values not delivered\t{\"reason\": \"relay closed\""),
                uint64_t(published))
          << log;
    }
  }
}

// A connected TCP socket to 127.0.0.1:port, or -1.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP forwarder between the agent's device link and the broker that can cut every connection
// and refuse new ones for a while: a network cut, the broker itself untouched.
class Forwarder {
 public:
  explicit Forwarder(int target_port)
      : target_port_(target_port), server_([this](int fd) { Serve(fd); }) {}
  int Port() const { return server_.Port(); }
  // Cuts every connection and refuses new ones until Restore.
  void Cut() {
    cut_ = true;
    std::vector<int> open;
    {
      MutexLock lk(mtx_);
      open.swap(upstreams_);
    }
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);  // both relay directions end
  }
  void Restore() { cut_ = false; }

 private:
  void Serve(int client) {
    if (cut_) return;  // closed at once
    const int up = ConnectLoopback(target_port_);
    if (up < 0) return;
    server_.Track(up);
    {
      MutexLock lk(mtx_);
      upstreams_.push_back(up);
    }
    std::array<pollfd, 2> fds = {pollfd{client, POLLIN, 0}, pollfd{up, POLLIN, 0}};
    std::array<char, 16384> buf{};
    bool open = true;
    while (open && ::poll(fds.data(), fds.size(), -1) > 0) {
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
        open = n > 0 && ::write(fds[1 - i].fd, buf.data(), static_cast<size_t>(n)) == n;
      }
    }
    ::shutdown(client, SHUT_RDWR);
    server_.Close(up);
  }

  const int target_port_;
  std::atomic<bool> cut_{false};
  Mutex mtx_;
  std::vector<int> upstreams_ TARNWELL_GUARDED_BY(mtx_);
  tarnwell::testing::LoopbackServer server_;  // last: its handlers use the fields above
};

// With kept sessions, every connection of the device link cut for a few seconds while the
// device publishes at 10/s: the broker keeps what the link could not read, and nothing is lost.
TEST_F(RelayKeepTest, KeptSessionLosesNothingAcrossANetworkCutOfTheDeviceLink) {
  Forwarder net(broker_->Port());
  ASSERT_NE(net.Port(), 0);
  StartAgent({"--persistent-sessions"}, net.Port());
  Publisher device(broker_->Uri());
  ASSERT_TRUE(device.WaitForMore(10, 10s));
  const size_t mark = broker_->LogSize();
  net.Cut();
  ASSERT_TRUE(broker_->WaitForLog("closed its connection", 20s, mark)) << agent_->Log();
  ASSERT_TRUE(device.WaitForMore(30, 10s));  // three seconds of documents
  const size_t back = broker_->LogSize();
  net.Restore();
  ASSERT_TRUE(broker_->WaitForLog(" as tw-", 60s, back)) << agent_->Log();
  ASSERT_TRUE(device.WaitForMore(10, 10s));
  const int published = device.Published();
  ASSERT_TRUE(AllReached(published, 30s)) << agent_->Log();
  int duplicated = 0;
  for (const auto& [seq, n] : Received({gw_.get()})) duplicated += n - 1;
  EXPECT_LE(duplicated * 100, published) << duplicated << " of " << published << " duplicated";
}

}  // namespace
}  // namespace tarnwell::faults
