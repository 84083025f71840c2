#include "tools/device_sim/simulated_device.h"

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "support/mosquitto_broker.h"

namespace tarnwell::devicesim {
namespace {

using namespace std::chrono_literals;

// A plain MQTT client standing in for the agent: publishes requests and collects
// whatever arrives on its subscriptions.
class Peer {
 public:
  // The callback runs on a thread of the MQTT library, so received_ is touched only under mu_. The
  // lock is released before notifying, so that a woken Next does not block on it at once.
  explicit Peer(const std::string& uri) : client_(uri, "sim-test-peer") {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      {
        std::lock_guard lock(mu_);
        received_.emplace_back(m->get_topic(), m->get_payload_str());
      }
      cv_.notify_all();
    });
  }
  // Disconnecting can throw if the broker has gone away. An exception leaving a destructor would
  // terminate the test program, so it is swallowed.
  ~Peer() {
    try {
      if (client_.is_connected()) Wait(client_.disconnect());
    } catch (const mqtt::exception&) {
    }
  }

  // Returns true only after the connection and each subscription have completed, so a request
  // published afterwards cannot be answered before the peer is listening.
  bool Connect(const std::vector<std::string>& topics) {
    try {
      Wait(client_.connect(mqtt::connect_options_builder().clean_session(true).finalize()));
      for (const auto& t : topics) Wait(client_.subscribe(t, 1));
      return true;
    } catch (const mqtt::exception& e) {
      ADD_FAILURE() << e.what();
      return false;
    }
  }

  // Waits for the QoS 1 delivery to complete before returning, so consecutive calls hand their
  // messages to the broker in order. The message is not retained.
  void Publish(std::string_view topic, const std::string& payload) {
    Wait(client_.publish(std::string(topic), payload.data(), payload.size(), 1, false));
  }

  // The next message on `topic` (earlier messages on other topics stay queued).
  std::optional<std::pair<std::string, Json>> Next(const std::string& topic,
                                                   std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    std::optional<std::pair<std::string, Json>> out;
    // The predicate takes the match out of the queue itself, so a second call returns the
    // following message. With alarm, data 1, data 2 queued, asking for data twice gives 1 and then
    // 2, and the alarm stays. wait_for tests the predicate before blocking, so a message that is
    // already there returns at once; on a timeout the result is empty. Malformed JSON comes back
    // as a discarded value, not as an exception.
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = received_.begin(); it != received_.end(); ++it) {
        if (it->first == topic) {
          out.emplace(it->first, Json::parse(it->second, nullptr, false));
          received_.erase(it);
          return true;
        }
      }
      return false;
    });
    return out;
  }

 private:
  // The client may still be signalling a token's waiters when the wait has returned:
  // tokens are kept until the client (declared after them) is gone.
  void Wait(mqtt::token_ptr t) {
    // Throws mqtt::exception when the operation failed. Connect turns that into a test failure,
    // while Publish lets it propagate.
    t->wait();
    tokens_.push_back(std::move(t));
  }

  std::vector<mqtt::token_ptr> tokens_;
  mqtt::async_client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> received_;
};

// Collects the device's events.
class Events {
 public:
  // The returned function holds a pointer to this object, so Events must outlive its use. The
  // tests therefore declare it before the device, which is then destroyed first.
  EventSink Sink() {
    return [this](const Json& j) {
      {
        std::lock_guard lock(mu_);
        events_.push_back(j);
      }
      cv_.notify_all();
    };
  }
  // Counts over all events so far, and nothing is ever removed. Waiting for a second occurrence
  // therefore means asking for 2, even if the first was already waited for. Every event must have
  // an "event" member, because operator[] on a const document does not add a missing key.
  bool WaitCount(const std::string& event, size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t count = 0;
      for (const auto& e : events_) count += e["event"] == event;
      return count >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

// Passes when there is no error; shows the error otherwise.
::testing::AssertionResult NoError(const Error& err) {
  if (err) return ::testing::AssertionFailure() << err;
  return ::testing::AssertionSuccess();
}

// Baseline options with all four intervals at zero; a test that needs periodic messages sets its
// own, as PublishesOnAllFourTopics does.
DeviceOptions Quiet(const MosquittoBroker& broker) {
  DeviceOptions o;
  o.name = "tw-test-1";
  o.broker = broker.Address();
  o.data_interval = 0ms;
  o.alarm_interval = 0ms;
  o.plc_status_interval = 0ms;
  o.config_update_interval = 0ms;
  return o;
}

TEST(SimulatedDeviceTest, AnswersRequestsOnTheMatchingResponseTopic) {
  auto started = MosquittoBroker::Start();
  ASSERT_TRUE(started.ok()) << started.err;
  MosquittoBroker& broker = *started.value;
  Events events;
  SimulatedDevice device(Quiet(broker), events.Sink());
  // Requests are not retained, so one published before the device has subscribed would not reach
  // it.
  ASSERT_TRUE(device.WaitReady(20s));
  Peer agent(broker.Uri());
  ASSERT_TRUE(
      agent.Connect({"mn/allData/response", "mn/plcStatus/response", "mn/control/response"}));

  // The id and version are compared with the request itself, so a new row needs no further
  // expectations. Its response topic must also be in the Connect list above, or Next times out.
  struct Case {
    std::string_view request_topic;
    const char* response_topic;
    const char* request;
    const char* status;
  };
  const Case cases[] = {
      {kAllDataRequestTopic, "mn/allData/response",
       R"({"id":"00112233aabbccdd","params":{},"version":"2.3.0"})", "ok"},
      {kPlcStatusRequestTopic, "mn/plcStatus/response",
       R"({"id":"1111222233334444","params":{},"version":""})", "ok"},
      {kControlRequestTopic, "mn/control/response",
       R"({"id":"5555666677778888","params":{"conveyorRunning":false},"version":"2.3.0"})", "ok"},
  };
  for (const auto& c : cases) {
    agent.Publish(c.request_topic, c.request);
    auto got = agent.Next(c.response_topic);
    ASSERT_TRUE(got.has_value()) << c.request;
    Json request = Json::parse(c.request);
    EXPECT_EQ(got->second["id"], request["id"]);
    EXPECT_EQ(got->second["version"], request["version"]);
    EXPECT_EQ(got->second["status"], c.status);
    EXPECT_EQ(got->second["device"], "tw-test-1");
  }
}

TEST(SimulatedDeviceTest, IgnoresRequestsItCannotAnswer) {
  auto started = MosquittoBroker::Start();
  ASSERT_TRUE(started.ok()) << started.err;
  MosquittoBroker& broker = *started.value;
  Events events;
  SimulatedDevice device(Quiet(broker), events.Sink());
  ASSERT_TRUE(device.WaitReady(20s));
  Peer agent(broker.Uri());
  ASSERT_TRUE(agent.Connect({"mn/allData/response"}));

  // DeviceModel::AnswerRequest refuses the first payload because it does not parse and the second
  // because it has no id. The third needs nothing but its id, as params matter only for control
  // requests.
  agent.Publish(kAllDataRequestTopic, "not json");
  agent.Publish(kAllDataRequestTopic, R"({"params":{}})");
  agent.Publish(kAllDataRequestTopic, R"({"id":"good"})");
  // Answers go out in order, so the first answer seen is that of the good request.
  auto got = agent.Next("mn/allData/response");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second["id"], "good");
  // One event for each of the two refused payloads.
  EXPECT_TRUE(events.WaitCount("badRequest", 2));
}

TEST(SimulatedDeviceTest, PublishesOnAllFourTopics) {
  auto started = MosquittoBroker::Start();
  ASSERT_TRUE(started.ok()) << started.err;
  MosquittoBroker& broker = *started.value;
  // The peer subscribes before the device exists, so it cannot miss the first messages.
  Peer agent(broker.Uri());
  ASSERT_TRUE(agent.Connect({"mn/data", "mn/alarm", "mn/plcStatus", "mn/configUpdate"}));
  DeviceOptions o = Quiet(broker);
  o.data_interval = 20ms;
  o.alarm_interval = 30ms;
  o.plc_status_interval = 40ms;
  o.config_update_interval = 50ms;
  Events events;
  SimulatedDevice device(o, events.Sink());

  for (const char* topic : {"mn/data", "mn/alarm", "mn/plcStatus", "mn/configUpdate"}) {
    auto got = agent.Next(topic);
    ASSERT_TRUE(got.has_value()) << topic;
    EXPECT_TRUE(got->second.is_object()) << topic;
    EXPECT_EQ(got->second["device"], "tw-test-1") << topic;
  }
  // The loop above has already consumed one data message, so only the step between two neighbours
  // is checked, for example from 2 to 3, and not an absolute number.
  auto first = agent.Next("mn/data");
  auto second = agent.Next("mn/data");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->second["seq"].get<int>(), first->second["seq"].get<int>() + 1);
}

TEST(SimulatedDeviceTest, WaitsForTheBrokerAndComesBackAfterARestart) {
  auto started = MosquittoBroker::Start();
  ASSERT_TRUE(started.ok()) << started.err;
  MosquittoBroker& broker = *started.value;
  broker.Stop();
  Events events;
  SimulatedDevice device(Quiet(broker), events.Sink());
  ASSERT_TRUE(events.WaitCount("waitingForBroker", 1));
  ASSERT_TRUE(NoError(broker.Restart()));
  ASSERT_TRUE(events.WaitCount("subscribed", 1));

  broker.Stop();
  ASSERT_TRUE(events.WaitCount("connectionLost", 1));
  ASSERT_TRUE(NoError(broker.Restart()));
  ASSERT_TRUE(events.WaitCount("subscribed", 2));

  Peer agent(broker.Uri());
  ASSERT_TRUE(agent.Connect({"mn/plcStatus/response"}));
  agent.Publish(kPlcStatusRequestTopic, R"({"id":"after-restart"})");
  auto got = agent.Next("mn/plcStatus/response");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second["id"], "after-restart");
}

}  // namespace
}  // namespace tarnwell::devicesim
