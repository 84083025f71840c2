// The MQTT link: Connect, Disconnect, IsConnected, the connection callbacks and reconnection.

#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "device/connect_proxy.h"
#include "device/device_fixture.h"
#include "device/errors.h"
#include "device/mqtt_link.h"
#include "device/simulated_device.h"
#include "support/child_process.h"
#include "support/fake_broker.h"

// libmosquitto 2.0.11 does not free a client's SOCKS5 proxy host name when the client is
// destroyed (a few bytes per link through a SOCKS5 proxy): not ours to fix here.
extern "C" const char* __lsan_default_suppressions() { return "leak:mosquitto_socks5_set\n"; }

namespace tarnwell::device::testing {
namespace {

using tarnwell::testing::FakeBroker;

// The client identifiers of the broker's "New client connected ... as <id> (p2, c1, k30)." lines,
// in order, and the parenthesised details.
std::vector<std::string> ConnectedClients(const MosquittoBroker& broker,
                                          std::vector<std::string>* details = nullptr) {
  std::vector<std::string> ids;
  for (const auto& l : broker.LogLines()) {
    if (l.find("New client connected from ") == std::string::npos) continue;
    const size_t as = l.find(" as ");
    const size_t open = l.find(" (", as);
    const size_t close = l.find(')', open);
    if (as == std::string::npos || open == std::string::npos || close == std::string::npos)
      continue;
    ids.push_back(l.substr(as + 4, open - as - 4));
    if (details) details->push_back(l.substr(open + 2, close - open - 2));
  }
  return ids;
}

// A loopback port on which nothing listens: bound, never listening, held while the test runs.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using LinkTest = BrokerTest;

TEST_F(LinkTest, ConnectReportsOnlineOnceWithFreshClientIdentifiers) {
  auto device = NewDevice(5);
  ConnectAndWaitOnline(*device);
  EXPECT_TRUE(device->IsConnected());
  ASSERT_TRUE(
      log_->WaitFor({"\tinfo\tMQTT broker connection established", R"("thing-id": 5)"}, 1, kWait));
  EXPECT_EQ(service_->CountStates("online", "MQTT connection established"), 1u);
  EXPECT_EQ(service_->States().size(), 1u);
  EXPECT_EQ(service_->States()[0].thing_id, 5u);

  device->Disconnect();
  EXPECT_FALSE(device->IsConnected());
  // The broker's log is read as it comes: its line about a client may follow the CONNACK.
  ASSERT_TRUE(broker_->WaitForLog("New client connected from ", kWait));
  const size_t mark = broker_->LogSize();
  ConnectAndWaitOnline(*device, service_->States().size());
  device->Disconnect();
  ASSERT_TRUE(broker_->WaitForLog("New client connected from ", kWait, mark));

  std::vector<std::string> details;
  auto ids = ConnectedClients(*broker_, &details);
  ASSERT_EQ(ids.size(), 2u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(IsToken16(ids[i])) << ids[i];
    EXPECT_EQ(details[i], "p2, c1, k30");  // MQTT 3.1.1, clean session, keep-alive 30 s
  }
  EXPECT_NE(ids[0], ids[1]);
  // A disconnect is not a loss.
  EXPECT_EQ(log_->Count({"MQTT broker connection lost"}), 0u);
  EXPECT_EQ(service_->CountStates("error", "MQTT connection lost: trying to reconnect"), 0u);
}

TEST_F(LinkTest, RefusedConnectionFailsAtOnceWithTheClientsError) {
  ClosedPort closed;
  api::ID thing;
  thing.set_thingid(9);
  auto device = New(thing, agent_ctx_, service_, FastTimings());
  ASSERT_TRUE(device->SaveConfiguration(MakeConfig(9, "127.0.0.1", closed.Port())).value);
  Error err = device->Connect();
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrConnectionTimeout));
  EXPECT_FALSE(device->IsConnected());
  device->Disconnect();
  EXPECT_TRUE(service_->States().empty());
}

TEST_F(LinkTest, FallsBackToMqtt31WhenTheBrokerRefuses311) {
  FakeBroker fake(FakeBroker::Mode::kRefuseMqtt311);
  api::ID thing;
  thing.set_thingid(3);
  auto device = New(thing, agent_ctx_, service_, FastTimings());
  ASSERT_TRUE(device->SaveConfiguration(MakeConfig(3, "127.0.0.1", fake.Port())).value);
  ConnectAndWaitOnline(*device);
  EXPECT_TRUE(device->IsConnected());

  auto connects = fake.Connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0].protocol, "MQTT");
  EXPECT_EQ(connects[0].level, 4);
  EXPECT_EQ(connects[1].protocol, "MQIsdp");
  EXPECT_EQ(connects[1].level, 3);
  for (const auto& c : connects) {
    EXPECT_EQ(c.flags, 0x02);  // clean session; no user name, password or will
    EXPECT_EQ(c.keep_alive, 30);
    EXPECT_EQ(c.client_id, connects[0].client_id);
  }
  device->Disconnect();
}

TEST_F(LinkTest, BrokerThatNeverAnswersGivesConnectionTimeout) {
  FakeBroker fake(FakeBroker::Mode::kSilent);
  Timings timings = FastTimings();
  timings.connect_timeout = 1s;  // the client's own attempt (10 s) outlasts Connect's wait
  api::ID thing;
  thing.set_thingid(4);
  auto device = New(thing, agent_ctx_, service_, timings);
  ASSERT_TRUE(device->SaveConfiguration(MakeConfig(4, "127.0.0.1", fake.Port())).value);
  Error err = device->Connect();
  EXPECT_TRUE(err.Is(ErrConnectionTimeout)) << err;
  EXPECT_EQ(err.Text(), "connection timeout");
  EXPECT_FALSE(device->IsConnected());
  ASSERT_TRUE(fake.WaitForConnects(1, kWait));
  EXPECT_EQ(fake.Connects()[0].level, 4);
  device->Disconnect();
  EXPECT_TRUE(service_->States().empty());
}

TEST_F(LinkTest, BrokerRestartIsRecoveredWithFreshSubscriptions) {
  auto device = NewDevice(11, {"data", "alarm"});
  ConnectAndWaitOnline(*device);
  ASSERT_TRUE(broker_->WaitForLog("mn/alarm (QoS 1)", kWait));
  ASSERT_TRUE(broker_->WaitForLog("mn/data (QoS 1)", kWait));

  const size_t states_before = service_->States().size();
  broker_->Stop();
  ASSERT_TRUE(service_->WaitForState("error", "MQTT connection lost: trying to reconnect", kWait,
                                     states_before));
  ASSERT_TRUE(
      log_->WaitFor({"\terror\tMQTT broker connection lost", R"("thing-id": 11})"}, 1, kWait));
  ASSERT_TRUE(
      log_->WaitFor({"\twarn\tTrying to recover MQTT connection", R"("thing-id": 11})"}, 2, kWait));
  EXPECT_TRUE(device->IsConnected());  // reconnecting counts as connected

  const size_t mark = broker_->LogSize();
  const size_t states_before_restart = service_->States().size();
  ASSERT_FALSE(broker_->Restart());
  ASSERT_TRUE(service_->WaitForState("online", "MQTT connection established", kWait,
                                     states_before_restart));
  EXPECT_TRUE(device->IsConnected());
  ASSERT_TRUE(broker_->WaitForLog("mn/data (QoS 1)", kWait, mark));
  ASSERT_TRUE(broker_->WaitForLog("mn/alarm (QoS 1)", kWait, mark));

  auto sim = SimulatedDevice::Connect(broker_->Uri());
  ASSERT_TRUE(sim);
  sim->Publish("mn/data", R"({"speed":12})");
  ASSERT_TRUE(service_->WaitForValues(1, kWait));
  EXPECT_EQ(service_->Values()[0].name, "data");
  // The relay of the lost connection ended quietly.
  EXPECT_EQ(log_->Count({"Device terminated"}), 0u);
  device->Disconnect();
}

TEST_F(LinkTest, DisconnectWhileReconnectingStopsTheAttempts) {
  auto device = NewDevice(12, {"data"});
  ConnectAndWaitOnline(*device);
  // The broker's log is read as it comes: its line about the client may follow the CONNACK.
  ASSERT_TRUE(broker_->WaitForLog("New client connected from ", kWait));
  const std::string id = ConnectedClients(*broker_).at(0);

  broker_->Stop();
  ASSERT_TRUE(log_->WaitFor({"Trying to recover MQTT connection"}, 2, kWait));
  device->Disconnect();
  EXPECT_FALSE(device->IsConnected());

  const size_t states = service_->States().size();
  const size_t mark = broker_->LogSize();
  ASSERT_FALSE(broker_->Restart());
  // Checking that nothing happens needs a pause: several times the longest reconnection pause.
  std::this_thread::sleep_for(FastTimings().max_reconnect_pause * 5);
  EXPECT_EQ(broker_->CountLog(id, mark), 0u);
  EXPECT_EQ(service_->States().size(), states);
  EXPECT_FALSE(device->IsConnected());
}

TEST_F(LinkTest, DeviceContextEndingWhileConnectedLogsDeviceTerminatedOnce) {
  auto device = NewDevice(13, {"data"});
  ConnectAndWaitOnline(*device);
  agent_ctx_.Cancel();
  ASSERT_TRUE(log_->WaitFor(
      {"\twarn\tDevice terminated", R"("thing-id": 13)", R"("subscription": "canceled")"}, 1,
      kWait));
  device->Disconnect();
  EXPECT_EQ(log_->Count({"Device terminated"}), 1u);
}

// Sets all_proxy while it lives.
struct AllProxy {
  explicit AllProxy(const std::string& url) { ::setenv("all_proxy", url.c_str(), 1); }
  ~AllProxy() { ::unsetenv("all_proxy"); }
};

TEST_F(LinkTest, AllProxyTunnelsTheConnectionThroughHttpAndSocks5Proxies) {
  uint64_t id = 14;
  for (const std::string scheme : {"http", "socks5"}) {
    SCOPED_TRACE(scheme);
    ConnectProxy proxy;
    AllProxy environment(scheme + "://127.0.0.1:" + std::to_string(proxy.Port()));
    const size_t states = service_->States().size();
    const size_t values = service_->Values().size();
    const size_t mark = broker_->LogSize();
    auto device = NewDevice(id++, {"data"});
    ConnectAndWaitOnline(*device, states);
    ASSERT_TRUE(proxy.WaitForTargets(1, kWait));
    EXPECT_EQ(proxy.Targets()[0], "127.0.0.1:" + std::to_string(broker_->Port()));
    ASSERT_TRUE(broker_->WaitForLog("mn/data (QoS 1)", kWait, mark));
    auto sim = SimulatedDevice::Connect(broker_->Uri());
    ASSERT_TRUE(sim);
    sim->Publish("mn/data", R"({"via":"proxy"})");
    ASSERT_TRUE(service_->WaitForValues(values + 1, kWait));
    device->Disconnect();
  }
}

// On a network whose only way out is the proxy, a proxy the link cannot use must not be
// bypassed: the connect fails and says which proxy and why.
TEST_F(LinkTest, UnusableProxyFailsTheConnectNamingTheProxy) {
  ConnectProxy proxy;
  ClosedPort closed;
  const std::string proxy_port = std::to_string(proxy.Port());
  const std::string closed_port = std::to_string(closed.Port());
  struct Case {
    std::string all_proxy;
    int broker_port;  // 0: the test broker
    std::vector<std::string> said;
  } cases[] = {
      {"socks4://127.0.0.1:" + proxy_port,
       0,
       {"proxy socks4://127.0.0.1:" + proxy_port, "scheme socks4 not supported"}},
      {"http://127.0.0.1:" + closed_port,
       0,
       {"HTTP proxy http://127.0.0.1:" + closed_port, "connection refused"}},
      // The proxy cannot reach the broker.
      {"http://127.0.0.1:" + proxy_port,
       closed.Port(),
       {"HTTP proxy http://127.0.0.1:" + proxy_port,
        "refused the tunnel: HTTP/1.1 502 Bad Gateway"}},
  };
  uint64_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.all_proxy);
    AllProxy environment(c.all_proxy);
    api::ID thing;
    thing.set_thingid(id);
    auto device = New(thing, agent_ctx_, service_, FastTimings());
    const int port = c.broker_port != 0 ? c.broker_port : broker_->Port();
    ASSERT_TRUE(device->SaveConfiguration(MakeConfig(id++, "127.0.0.1", port)).value);
    const Error err = device->Connect();
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.Is(ErrConnectionTimeout)) << err;
    for (const std::string& text : c.said)
      EXPECT_NE(err.Text().find(text), std::string::npos) << err;
    EXPECT_FALSE(device->IsConnected());
    device->Disconnect();
  }
  EXPECT_EQ(broker_->CountLog("New client connected from "), 0u);  // nothing went around it
  EXPECT_TRUE(service_->States().empty());
}

// Errors of a first connection say where and why, not just that it failed.
TEST_F(LinkTest, ConnectErrorsNameTheAddressAndTheReason) {
  ClosedPort closed;
  api::ID thing;
  thing.set_thingid(50);
  auto device = New(thing, agent_ctx_, service_, FastTimings());
  ASSERT_TRUE(device->SaveConfiguration(MakeConfig(50, "127.0.0.1", closed.Port())).value);
  const Error err = device->Connect();
  EXPECT_EQ(err.Text(), "MQTT connection to 127.0.0.1:" + std::to_string(closed.Port()) +
                            " failed: connection refused");
}

TEST_F(LinkTest, ConnectsToAnIpv6LiteralEndpoint) {
  FakeBroker fake(FakeBroker::Mode::kNeverAckPublications, FakeBroker::Address::kV6);
  api::ID thing;
  thing.set_thingid(51);
  auto device = New(thing, agent_ctx_, service_, FastTimings());
  ASSERT_TRUE(device->SaveConfiguration(MakeConfig(51, "::1", fake.Port())).value);
  ConnectAndWaitOnline(*device);
  EXPECT_TRUE(device->IsConnected());
  EXPECT_EQ(fake.Connects().size(), 1u);
  device->Disconnect();
}

// The link on its own: reconnection attempts with "reconnecting" before each, pauses between
// them, and a QoS 1 publication made while reconnecting delivered once the broker is back.
TEST_F(LinkTest, LinkReconnectsAndSendsWhatWasPublishedMeanwhile) {
  std::mutex mtx;
  std::condition_variable changed;
  int established = 0, lost = 0, reconnecting = 0;
  bool release = false;  // lets the reconnection attempts reach the restarted broker
  MqttLink::Settings settings;
  settings.server_uri = broker_->Uri();
  settings.client_id = "link-test";
  settings.first_reconnect_pause = 20ms;
  settings.max_reconnect_pause = 80ms;
  MqttLink::Callbacks callbacks{
      [&](MqttLink&) {
        std::lock_guard lk(mtx);
        ++established;
        changed.notify_all();
      },
      [&](MqttLink&, const Error&) {
        std::lock_guard lk(mtx);
        ++lost;
        changed.notify_all();
      },
      [&](MqttLink&) {
        std::unique_lock lk(mtx);
        ++reconnecting;
        changed.notify_all();
        if (reconnecting > 3) changed.wait(lk, [&] { return release; });
      },
  };
  auto wait_for = [&](auto done) {
    std::unique_lock lk(mtx);
    return changed.wait_for(lk, kWait, done);
  };

  MqttLink link(settings, callbacks);
  // Should the test fail early, the blocked attempt is let go before the link is destroyed.
  struct Releaser {
    std::function<void()> f;
    ~Releaser() { f(); }
  } releaser{[&] {
    std::lock_guard lk(mtx);
    release = true;
    changed.notify_all();
  }};
  ASSERT_FALSE(link.Open(5s));
  ASSERT_TRUE(wait_for([&] { return established == 1; }));
  EXPECT_TRUE(link.IsUp());

  broker_->Stop();
  ASSERT_TRUE(wait_for([&] { return reconnecting >= 4; }));  // the fourth attempt waits for release
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(link.IsUp());
  MqttLink::Operation held = link.Publish("held/topic", "kept while down", 1);
  EXPECT_TRUE(held);

  ASSERT_FALSE(broker_->Restart());
  mqtt::token_ptr
      bye;  // outlives the client: Paho C++ touches a disconnect token after completing it
  mqtt::async_client listener(broker_->Uri(), "listener");
  std::mutex got_mtx;
  std::condition_variable got_changed;
  std::string got;
  listener.set_message_callback([&](mqtt::const_message_ptr m) {
    std::lock_guard lk(got_mtx);
    got = m->get_payload_str();
    got_changed.notify_all();
  });
  listener.connect()->wait();
  listener.subscribe("held/topic", 1)->wait();
  releaser.f();
  ASSERT_TRUE(wait_for([&] { return established == 2; }));
  {
    std::unique_lock lk(got_mtx);
    ASSERT_TRUE(got_changed.wait_for(lk, kWait, [&] { return !got.empty(); }));
    EXPECT_EQ(got, "kept while down");
  }
  link.Close(1s);
  EXPECT_FALSE(link.IsUp());
  bye = listener.disconnect();
  bye->wait();
}

// An operation the broker never answers is still under way when the link goes: it fails then, and
// a wait for it ends.
TEST_F(LinkTest, OperationsUnderWayFailWhenTheLinkGoes) {
  FakeBroker fake(FakeBroker::Mode::kNeverAckPublications);
  MqttLink::Settings settings;
  settings.server_uri = "tcp://127.0.0.1:" + std::to_string(fake.Port());
  settings.client_id = "late-reports";
  auto link = std::make_unique<MqttLink>(settings, MqttLink::Callbacks{});
  ASSERT_FALSE(link->Open(5s));
  const Context bound = Context::WithTimeout(Context::Background(), kWait);

  MqttLink::Operation sub =
      link->Subscribe("late/topic", 1, [](const std::string&, std::string_view) { return true; });
  ASSERT_TRUE(link->Wait(sub, bound));
  EXPECT_FALSE(sub->Outcome()) << sub->Outcome();

  MqttLink::Operation pub = link->Publish("late/topic", "x", 1);
  ASSERT_TRUE(fake.WaitForPublications(1, kWait));
  EXPECT_FALSE(pub->Done());
  link.reset();
  ASSERT_TRUE(pub->Done());
  EXPECT_TRUE(pub->Outcome());
}

// Callbacks of a link under test, counted; waits end when a count is reached.
struct LinkEvents {
  std::mutex mtx;
  std::condition_variable changed;
  int established = 0, lost = 0, reconnecting = 0;
  std::string cause;  // of the last loss

  MqttLink::Callbacks Callbacks() {
    return {
        [this](MqttLink&) { Count(&established); },
        [this](MqttLink&, const Error& why) {
          {
            std::lock_guard lk(mtx);
            cause = why.Text();
          }
          Count(&lost);
        },
        [this](MqttLink&) { Count(&reconnecting); },
    };
  }
  void Count(int* n) {
    std::lock_guard lk(mtx);
    ++*n;
    changed.notify_all();
  }
  bool WaitFor(const int& n, int at_least) {
    std::unique_lock lk(mtx);
    return changed.wait_for(lk, kWait, [&] { return n >= at_least; });
  }
  int Get(const int& n) {
    std::lock_guard lk(mtx);
    return n;
  }
};

MqttLink::Settings FakeSettings(const FakeBroker& fake, const std::string& id) {
  MqttLink::Settings settings;
  settings.server_uri = "tcp://127.0.0.1:" + std::to_string(fake.Port());
  settings.client_id = id;
  settings.first_reconnect_pause = 20ms;
  settings.max_reconnect_pause = 80ms;
  return settings;
}

// A broker that stops answering PINGREQ (powered off, half-open, frozen) is found by the ping
// time-out, not only by the next keep-alive period; then the link reconnects as after any loss.
TEST_F(LinkTest, BrokerThatStopsAnsweringPingsIsLostByThePingTimeOut) {
  FakeBroker fake(FakeBroker::Mode::kIgnorePings);
  MqttLink::Settings settings = FakeSettings(fake, "ping-timeout");
  settings.keep_alive = 5s;  // the least the client library takes
  settings.ping_timeout = 1s;
  LinkEvents events;
  MqttLink link(settings, events.Callbacks());
  ASSERT_FALSE(link.Open(5s));
  ASSERT_TRUE(fake.WaitForPings(1, kWait));
  ASSERT_TRUE(events.WaitFor(events.lost, 1));
  {
    std::lock_guard lk(events.mtx);
    EXPECT_EQ(events.cause, "no PINGRESP within 1 s of the PINGREQ");
  }
  ASSERT_TRUE(events.WaitFor(events.established, 2));
  EXPECT_GE(events.Get(events.reconnecting), 1);
  EXPECT_TRUE(link.IsUp());
  link.Close(1s);
}

// Back-pressure stalls the link's own reading: a PINGRESP left unread meanwhile is no dead broker.
TEST_F(LinkTest, PausedLinkIsNotLostByThePingTimeOut) {
  FakeBroker fake(FakeBroker::Mode::kNeverAckPublications);
  MqttLink::Settings settings = FakeSettings(fake, "paused-ping");
  settings.keep_alive = 5s;
  settings.ping_timeout = 1s;
  LinkEvents events;
  MqttLink link(settings, events.Callbacks());
  ASSERT_FALSE(link.Open(5s));
  link.Pause();
  ASSERT_TRUE(fake.WaitForPings(1, kWait));
  // Checking that nothing happens needs a pause: twice the ping time-out, within one keep-alive.
  std::this_thread::sleep_for(2 * settings.ping_timeout + 500ms);
  link.Resume();
  EXPECT_EQ(events.Get(events.lost), 0) << events.cause;
  EXPECT_TRUE(link.IsUp());
  link.Close(1s);
}

TEST_F(LinkTest, UnacknowledgedSubscriptionIsLoggedAndSentAgain) {
  FakeBroker fake(FakeBroker::Mode::kIgnoreSubscriptions);
  MqttLink::Settings settings = FakeSettings(fake, "unacked-sub");
  settings.subscribe_timeout = 100ms;
  settings.thing_id = 52;
  MqttLink link(settings, {});
  ASSERT_FALSE(link.Open(5s));
  MqttLink::Operation op =
      link.Subscribe("never/acked", 1, [](const std::string&, std::string_view) { return true; });
  ASSERT_TRUE(fake.WaitForSubscriptions(3, kWait));
  EXPECT_EQ(fake.Subscriptions(),
            std::vector<std::string>({"never/acked", "never/acked", "never/acked"}));
  ASSERT_TRUE(log_->WaitFor({"\twarn\tSubscription not acknowledged, subscribing again",
                             R"("thing-id": 52)", R"("topics": "never/acked")"},
                            2, kWait));
  EXPECT_FALSE(op->Done());
  link.Close(1s);
}

// A paused link reads no answers: a wait for one ends with the pause, and an unanswered
// SUBSCRIBE is not blamed on the broker (nor sent again) until the link reads again.
TEST_F(LinkTest, PauseEndsWaitsForAnswersAndStopsTheSubscriptionTimer) {
  FakeBroker fake(FakeBroker::Mode::kIgnoreSubscriptions);
  MqttLink::Settings settings = FakeSettings(fake, "paused-sub");
  settings.subscribe_timeout = 100ms;
  MqttLink link(settings, {});
  ASSERT_FALSE(link.Open(5s));
  MqttLink::Operation op =
      link.Subscribe("never/acked", 1, [](const std::string&, std::string_view) { return true; });
  ASSERT_TRUE(fake.WaitForSubscriptions(1, kWait));
  const Context waiting = Context::WithTimeout(Context::Background(), kWait);
  link.EndOnPause(waiting);
  link.Pause();
  EXPECT_FALSE(link.Wait(op, waiting));
  EXPECT_TRUE(waiting.Done());
  EXPECT_LT(std::chrono::steady_clock::now(), *waiting.Deadline());  // ended by the pause
  // Already paused: at once.
  const Context later = Context::WithTimeout(Context::Background(), kWait);
  link.EndOnPause(later);
  EXPECT_FALSE(link.Wait(op, later));
  // Checking that nothing is sent again needs a pause: two of the link's once-a-second checks.
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(fake.Subscriptions().size(), 1u);
  link.Resume();
  ASSERT_TRUE(fake.WaitForSubscriptions(2, kWait));
  link.Close(1s);
}

// Pause stops reading one link: what it had read already waits, in order, and is handed over
// after Resume; another link on the same broker is not held back meanwhile.
TEST_F(LinkTest, PausedLinkKeepsWhatItReadAndDeliversItInOrderAfterResume) {
  struct Received {
    std::mutex mtx;
    std::condition_variable changed;
    std::vector<std::string> payloads;
    void Add(std::string_view p) {
      std::lock_guard lk(mtx);
      payloads.emplace_back(p);
      changed.notify_all();
    }
    bool WaitFor(size_t n) {
      std::unique_lock lk(mtx);
      return changed.wait_for(lk, kWait, [&] { return payloads.size() >= n; });
    }
    std::vector<std::string> Get() {
      std::lock_guard lk(mtx);
      return payloads;
    }
  } paused, other;
  MqttLink::Settings settings;
  settings.server_uri = broker_->Uri();
  settings.client_id = "paused-link";
  MqttLink link(settings, {});
  settings.client_id = "other-link";
  MqttLink other_link(settings, {});
  ASSERT_FALSE(link.Open(5s));
  ASSERT_FALSE(other_link.Open(5s));
  const Context bound = Context::WithTimeout(Context::Background(), kWait);
  MqttLink* pausing = &link;
  ASSERT_TRUE(link.Wait(link.Subscribe("bp/topic", 1,
                                       [&](const std::string&, std::string_view payload) {
                                         paused.Add(payload);
                                         if (payload == "1") pausing->Pause();  // from the handler
                                         return true;
                                       }),
                        bound));
  ASSERT_TRUE(other_link.Wait(other_link.Subscribe("bp/topic", 1,
                                                   [&](const std::string&, std::string_view p) {
                                                     other.Add(p);
                                                     return true;
                                                   }),
                              bound));
  auto sim = SimulatedDevice::Connect(broker_->Uri());
  ASSERT_TRUE(sim);
  const std::vector<std::string> sent = {"1", "2", "3", "4", "5"};
  for (const auto& p : sent) sim->Publish("bp/topic", p);
  ASSERT_TRUE(other.WaitFor(sent.size()));
  // The broker has handed all of them to the paused link too (its fifth message to that client).
  ASSERT_TRUE(
      broker_->WaitForLog("Sending PUBLISH to paused-link (d0, q1, r0, m5, 'bp/topic'", kWait));
  // The loop may read all of the other link's messages before this link's first one.
  ASSERT_TRUE(paused.WaitFor(1));
  EXPECT_EQ(other.Get(), sent);
  // Its socket is not read: the broker has no acknowledgement beyond the first message's.
  ASSERT_TRUE(broker_->WaitForLog("Received PUBACK from other-link (Mid: 5", kWait));
  EXPECT_LE(broker_->CountLog("Received PUBACK from paused-link"), 1u);
  EXPECT_EQ(paused.Get(), std::vector<std::string>({"1"}));
  link.Resume();
  ASSERT_TRUE(paused.WaitFor(sent.size()));
  EXPECT_EQ(paused.Get(), sent);
  link.Close(1s);
  other_link.Close(1s);
}

// Packets of every size read together (the link held while the broker sends them, then
// read ahead in chunks that cut packets anywhere), and a hold from a handler in the middle:
// every payload arrives whole and in order.
TEST_F(LinkTest, PacketsOfEverySizeReadTogetherArriveWholeAndInOrder) {
  std::vector<std::string> sent;
  const size_t sizes[] = {1, 127,  128,  200,  4000, 4089,  4090,  4095, 4096, 4097,
                          3, 5000, 8192, 9000, 2,    16384, 70000, 200,  4096, 1};
  for (size_t size : sizes) {
    std::string p = std::to_string(sent.size()) + ":";
    while (p.size() < size) p.push_back(static_cast<char>('a' + (p.size() * 7 + sent.size()) % 26));
    p.resize(size);
    sent.push_back(std::move(p));
  }
  for (int i = 0; i < 30; ++i) sent.push_back("small-" + std::to_string(i));
  constexpr size_t kHoldAt = 6;  // the handler holds the link after this many

  struct Received {
    std::mutex mtx;
    std::condition_variable changed;
    std::vector<std::string> payloads;
  } got;
  auto wait_for = [&](size_t n) {
    std::unique_lock lk(got.mtx);
    return got.changed.wait_for(lk, kWait, [&] { return got.payloads.size() >= n; });
  };
  MqttLink::Settings settings;
  settings.server_uri = broker_->Uri();
  settings.client_id = "read-together";
  MqttLink link(settings, {});
  ASSERT_FALSE(link.Open(5s));
  const Context bound = Context::WithTimeout(Context::Background(), kWait);
  ASSERT_TRUE(link.Wait(link.Subscribe("rt/topic", 1,
                                       [&](const std::string&, std::string_view payload) {
                                         std::lock_guard lk(got.mtx);
                                         got.payloads.emplace_back(payload);
                                         if (got.payloads.size() == kHoldAt) link.Pause();
                                         got.changed.notify_all();
                                         return true;
                                       }),
                        bound));
  link.Pause();  // the broker's packets wait in the socket
  auto sim = SimulatedDevice::Connect(broker_->Uri());
  ASSERT_TRUE(sim);
  for (const auto& p : sent) sim->Publish("rt/topic", p);
  // The broker sends 20 unacknowledged ones (its max_inflight_messages), the rest as they are.
  ASSERT_TRUE(
      broker_->WaitForLog("Sending PUBLISH to read-together (d0, q1, r0, m20, 'rt/topic'", kWait));
  link.Resume();
  ASSERT_TRUE(wait_for(kHoldAt));
  link.Resume();  // the handler's hold
  ASSERT_TRUE(wait_for(sent.size()));
  std::lock_guard lk(got.mtx);
  ASSERT_EQ(got.payloads.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got.payloads[i], sent[i]) << i;
}

// A kept session's broker sends what it queued right after the CONNACK, often in the same
// segment: the messages wait until the connection is established, whose callback sets their
// handler, and every one of them arrives.
TEST_F(LinkTest, MessagesRightAfterTheConnackOfAKeptSessionReachTheHandlerSetOnEstablished) {
  MqttLink::Settings settings;
  settings.server_uri = broker_->Uri();
  settings.client_id = "kept-session";
  settings.clean_session = false;
  const Context bound = Context::WithTimeout(Context::Background(), kWait);
  {
    MqttLink first(settings, {});
    ASSERT_FALSE(first.Open(5s));
    ASSERT_TRUE(first.Wait(
        first.Subscribe("ks/topic", 1, [](const std::string&, std::string_view) { return true; }),
        bound));
    first.Close(1s);
  }
  auto sim = SimulatedDevice::Connect(broker_->Uri());
  ASSERT_TRUE(sim);
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) sent.push_back("queued-" + std::to_string(i));
  for (const auto& p : sent) sim->Publish("ks/topic", p);

  std::mutex mtx;
  std::condition_variable changed;
  std::vector<std::string> got;
  MqttLink::Callbacks callbacks;
  callbacks.established = [&](MqttLink& link) {
    (void)link.Subscribe("ks/topic", 1, [&](const std::string&, std::string_view p) {
      std::lock_guard lk(mtx);
      got.emplace_back(p);
      changed.notify_all();
      return true;
    });
  };
  MqttLink again(settings, callbacks);
  ASSERT_FALSE(again.Open(5s));
  std::unique_lock lk(mtx);
  ASSERT_TRUE(changed.wait_for(lk, kWait, [&] { return got.size() >= sent.size(); }))
      << got.size() << " of " << sent.size();
  EXPECT_EQ(got, sent);
  lk.unlock();
  again.Close(1s);
}

// The lowest descriptor number not in use: with the soft limit there, no descriptor can be opened.
int LowestFreeDescriptor() {
  const int fd = ::dup(0);
  if (fd >= 0) ::close(fd);
  return fd;
}

// At the open-file limit a connect says so, instead of a bare failure.
TEST(LinkLimitTest, ConnectWithoutAFreeDescriptorSaysTooManyOpenFiles) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers' own checks open descriptors (a pipe per memory check)";
#endif
#endif
  FakeBroker fake(FakeBroker::Mode::kNeverAckPublications);
  MqttLink warm_up(FakeSettings(fake, "warm-up"), {});  // the loop and its descriptors exist
  ASSERT_FALSE(warm_up.Open(5s));
  MqttLink link(FakeSettings(fake, "no-descriptor"), {});
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest = LowestFreeDescriptor();
  ASSERT_GT(lowest, 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const Error err = link.Open(5s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(err.Text(), "MQTT connection to 127.0.0.1:" + std::to_string(fake.Port()) +
                            " failed: too many open files");
  EXPECT_FALSE(link.IsUp());
}

// A real mosquitto with two TLS listeners and certificates made by openssl for this test:
// `port` presents a certificate for 127.0.0.1 and takes only the user "device" with the password
// "secret"; `wrong_name_port` presents one issued for another name and takes anyone.
class TlsBroker {
 public:
  static std::unique_ptr<TlsBroker> Start() {
    auto b = std::unique_ptr<TlsBroker>(new TlsBroker());
    char pattern[] = "/tmp/tarnwell-tls-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return nullptr;
    b->dir_ = pattern;
    const std::string d = b->dir_ + "/";
    auto run = [&](const std::string& program, const std::vector<std::string>& args) {
      auto r = tarnwell::testing::RunChild(program, args, {}, b->dir_);
      EXPECT_EQ(r.status, 0) << program << ": " << r.err;
      return r.status == 0;
    };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](const std::string& name, const std::string& cn) {
      std::vector<std::string> args = {"req"};
      args.insert(args.end(), ec.begin(), ec.end());
      args.insert(args.end(),
                  {"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn});
      return run("openssl", args);
    };
    auto sign = [&](const std::string& name, const std::string& san) {
      std::ofstream(d + name + ".ext") << "subjectAltName=" << san << "\n";
      return run("openssl", {"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey",
                             "ca.key", "-CAcreateserial", "-days", "2", "-extfile", name + ".ext",
                             "-out", name + ".crt"});
    };
    std::vector<std::string> ca_args = {"req", "-x509"};
    ca_args.insert(ca_args.end(), ec.begin(), ec.end());
    ca_args.insert(ca_args.end(), {"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj",
                                   "/CN=tarnwell test CA"});
    if (!run("openssl", ca_args) || !req("good", "127.0.0.1") || !sign("good", "IP:127.0.0.1") ||
        !req("other", "elsewhere.example") || !sign("other", "DNS:elsewhere.example") ||
        !run("mosquitto_passwd", {"-c", "-b", "passwords", "device", "secret"}))
      return nullptr;
    // A broker started as root reads its files as the user "mosquitto".
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator(b->dir_))
      fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
    fs::permissions(b->dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    {
      ClosedPort p1, p2;  // free ports, released before the broker binds them
      b->port = p1.Port();
      b->wrong_name_port = p2.Port();
    }
    std::ofstream conf(d + "mosquitto.conf");
    conf << "per_listener_settings true\n"
         << "persistence false\nlog_dest stderr\nlog_type all\n"
         << "listener " << b->port << " 127.0.0.1\n"
         << "cafile " << d << "ca.crt\ncertfile " << d << "good.crt\nkeyfile " << d << "good.key\n"
         << "allow_anonymous false\npassword_file " << d << "passwords\n"
         << "listener " << b->wrong_name_port << " 127.0.0.1\n"
         << "cafile " << d << "ca.crt\ncertfile " << d << "other.crt\nkeyfile " << d
         << "other.key\nallow_anonymous true\n";
    conf.close();
    const std::string program =
        ::access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
    auto started = tarnwell::testing::ChildProcess::Start(program, {"-c", d + "mosquitto.conf"});
    if (started.err) {
      ADD_FAILURE() << started.err;
      return nullptr;
    }
    b->process_ = std::move(started.value);
    if (!b->process_->WaitForLine(" running", kWait)) {
      ADD_FAILURE() << b->process_->Err();
      return nullptr;
    }
    return b;
  }
  ~TlsBroker() {
    process_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string CaFile() const { return dir_ + "/ca.crt"; }
  int port = 0;
  int wrong_name_port = 0;

 private:
  TlsBroker() = default;
  std::string dir_;
  std::unique_ptr<tarnwell::testing::ChildProcess> process_;
};

TEST(LinkOptionsTest, VerifiesTheBrokerAndSendsTheUserName) {
  auto broker = TlsBroker::Start();
  ASSERT_TRUE(broker);
  struct Case {
    const char* name;
    int port;
    bool with_ca;
    const char* user;
    const char* password;
    bool connects;
    std::string said;  // part of the error
  } cases[] = {
      {"trusted, right password", broker->port, true, "device", "secret", true, ""},
      {"wrong password", broker->port, true, "device", "guess", false, "refused the connection"},
      {"no user name", broker->port, true, "", "", false, "refused the connection"},
      {"certificate for another name", broker->wrong_name_port, true, "", "", false, "TLS"},
      {"CA not in the system's store", broker->port, false, "device", "secret", false, "TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MqttLink::Settings settings;
    settings.server_uri = "tcp://127.0.0.1:" + std::to_string(c.port);
    settings.client_id = "tls-link";
    settings.tls = true;
    if (c.with_ca) settings.ca_file = broker->CaFile();
    settings.username = c.user;
    settings.password = c.password;
    MqttLink link(settings, {});
    const Error err = link.Open(kWait);
    if (!c.connects) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find("MQTT connection to 127.0.0.1:" + std::to_string(c.port)),
                std::string::npos)
          << err;
      EXPECT_NE(err.Text().find(c.said), std::string::npos) << err;
      continue;
    }
    ASSERT_FALSE(err) << err;
    // Data flows over the encrypted link: a publication comes back through the subscription.
    std::mutex mtx;
    std::condition_variable got;
    std::string payload;
    const Context bound = Context::WithTimeout(Context::Background(), kWait);
    MqttLink::Operation sub =
        link.Subscribe("tls/echo", 1, [&](const std::string&, std::string_view p) {
          std::lock_guard lk(mtx);
          payload = std::string(p);
          got.notify_all();
          return true;
        });
    ASSERT_TRUE(link.Wait(sub, bound));
    EXPECT_FALSE(sub->Outcome()) << sub->Outcome();
    MqttLink::Operation pub = link.Publish("tls/echo", "sealed", 1);
    ASSERT_TRUE(link.Wait(pub, bound));
    EXPECT_FALSE(pub->Outcome()) << pub->Outcome();
    std::unique_lock lk(mtx);
    ASSERT_TRUE(got.wait_for(lk, kWait, [&] { return !payload.empty(); }));
    EXPECT_EQ(payload, "sealed");
  }
}

}  // namespace
}  // namespace tarnwell::device::testing
