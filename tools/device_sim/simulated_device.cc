/*
 * Plays one device on an MQTT broker from a single worker thread. The client's callbacks record
 * requests and state changes under mu_ and wake the worker, whose loop first renews the
 * subscription if asked, then has the model answer queued requests, and otherwise publishes what
 * is due and sleeps until the next deadline. Answers wait in answers_ for their delay and leave
 * through the same Publish as the periodic documents. mu_ is released around client calls and
 * event output. Shutdown has a fixed order: join the worker, disconnect, destroy the client, then
 * the tokens.
 */
#include "tools/device_sim/simulated_device.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "tools/common/json_line_writer.h"

namespace tarnwell::devicesim {

namespace {

using Clock = std::chrono::steady_clock;

// Outlasts the 5 s connect timeout set in ConnectOnce, so an attempt normally settles before the
// wait gives up.
constexpr auto kConnectWait = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr auto kSubscribeWait = std::chrono::seconds(10);

// Wall-clock time, for the timestamps in documents. The schedules use the steady clock instead, so
// setting the system time doesn't shift a publication.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A broker drops an existing connection when another client arrives with the same id, so the
// random suffix makes it unlikely that two runs under one device name push each other off.
std::string ClientId(const std::string& name) {
  std::random_device rd;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%06x", static_cast<unsigned>(rd() & 0xffffff));
  return name + "-" + suffix;
}

// One periodic publication.
struct Schedule {
  std::chrono::milliseconds interval;
  Clock::time_point next;
  bool On() const { return interval.count() > 0; }
  // Uses up the slot when it returns true, whether or not the caller publishes. With a 1000 ms
  // interval and next at 5000, a call at 5300 moves next to 6000 and keeps the rhythm; a call at
  // 9200 finds 6000 already past and sets 10200, so the missed slots yield one publication.
  bool Due(Clock::time_point now) {
    if (!On() || now < next) return false;
    next += interval;
    if (next <= now) next = now + interval;  // fell behind (broker away): don't burst
    return true;
  }
};

}  // namespace

std::string BrokerUri(const std::string& text) {
  if (text.find("://") != std::string::npos) return text;
  return "tcp://" + text;
}

// The later initialisers read options_ because the parameter has been moved from; this relies on
// options_ being declared before client_ and model_.
SimulatedDevice::SimulatedDevice(DeviceOptions options, EventSink sink)
    : options_(std::move(options)),
      sink_(std::move(sink)),
      client_(std::make_unique<mqtt::async_client>(BrokerUri(options_.broker),
                                                   ClientId(options_.name))),
      model_(options_.name, options_.seed) {
  // The client's callbacks run on its own thread: they only record and hand over.
  client_->set_connected_handler([this](const std::string&) {
    Json e = Event("connected");
    e["broker"] = BrokerUri(options_.broker);
    Emit(std::move(e));
    {
      std::lock_guard lock(mu_);
      // Needed after every connect: the session is clean, so the broker has kept no subscriptions
      // from the previous one.
      need_subscribe_ = true;
    }
    cv_.notify_all();
  });
  client_->set_connection_lost_handler([this](const std::string&) {
    {
      // Makes WaitReady block again until Subscribe succeeds. No notification is sent, since no
      // wait ends on ready_ becoming false.
      std::lock_guard lock(mu_);
      ready_ = false;
    }
    Emit(Event("connectionLost"));
  });
  client_->set_message_callback([this](mqtt::const_message_ptr m) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(Request{m->get_topic(), m->get_payload_str()});
    }
    cv_.notify_all();
  });
  // Started after the handlers are installed, because the worker connects at once and their events
  // could otherwise be missed.
  worker_ = std::thread([this] { Run(); });
}

SimulatedDevice::~SimulatedDevice() {
  Stop();
  client_.reset();  // before the state its callbacks use goes away
  // The tokens last: the client may still be signalling a token's waiters when the
  // wait has returned, so a token is released only once the client's threads are gone
  // (or, for connect and subscribe, when the next one replaces it, long after).
  connect_token_.reset();
  subscribe_token_.reset();
  disconnect_token_.reset();
}

void SimulatedDevice::Stop() {
  {
    std::lock_guard lock(mu_);
    // Holds once an earlier call has joined the worker, which makes the destructor's Stop after an
    // explicit one a no-op.
    if (stop_ && !worker_.joinable()) return;
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before the disconnect, so that the worker no longer uses client_. The connect and
  // subscribe waits don't watch stop_, so the join can last until one of them returns.
  if (worker_.joinable()) worker_.join();
  try {
    if (client_->is_connected()) {
      disconnect_token_ = client_->disconnect(std::chrono::seconds(2));
      // Longer than the 2 s the client gets to finish work in flight.
      disconnect_token_->wait_for(std::chrono::seconds(4));
    }
  } catch (const mqtt::exception&) {
    // Going away anyway.
  }
}

bool SimulatedDevice::WaitReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Stop ends the wait too; testing ready_ again makes the result false if the device isn't
  // subscribed by then.
  return cv_.wait_for(lock, timeout, [&] { return ready_ || stop_; }) && ready_;
}

Json SimulatedDevice::Event(const char* event) const {
  Json e = Json::object();
  e["time"] = sim::ClockText();
  e["device"] = options_.name;
  e["event"] = event;
  return e;
}

void SimulatedDevice::Emit(Json line) const {
  if (sink_) sink_(line);
}

bool SimulatedDevice::ConnectOnce() {
  // An attempt that completed after its wait had run out is picked up here instead of connecting a
  // second time.
  if (client_->is_connected()) return true;
  auto opts = mqtt::connect_options_builder()
                  .clean_session(true)
                  .keep_alive_interval(std::chrono::seconds(30))
                  .connect_timeout(std::chrono::seconds(5))
                  .automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(10))
                  .finalize();
  try {
    connect_token_ = client_->connect(opts);
    connect_token_->wait_for(kConnectWait);
  } catch (const mqtt::exception&) {
    // Refused or unreachable: tried again after a pause.
  }
  // The connection state decides, so a timeout and an exception need no separate handling.
  return client_->is_connected();
}

void SimulatedDevice::Subscribe() {
  auto topics = mqtt::string_collection::create({std::string(kAllDataRequestTopic),
                                                 std::string(kPlcStatusRequestTopic),
                                                 std::string(kControlRequestTopic)});
  bool ok = false;
  std::string why;
  try {
    // Waits with mu_ released, since the callbacks need it meanwhile. A timeout returns false and
    // a failed request throws; both end in the retry below.
    subscribe_token_ = client_->subscribe(topics, mqtt::iasync_client::qos_collection{1, 1, 1});
    ok = subscribe_token_->wait_for(kSubscribeWait);
    if (!ok) why = "no answer from the broker";
  } catch (const mqtt::exception& e) {
    why = e.what();
  }
  if (ok) {
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    Json e = Event("subscribed");
    e["topics"] =
        Json::array({std::string(kAllDataRequestTopic), std::string(kPlcStatusRequestTopic),
                     std::string(kControlRequestTopic)});
    Emit(std::move(e));
    return;
  }
  Json e = Event("subscribeFailed");
  e["reason"] = why;
  Emit(std::move(e));
  // Run looks at need_subscribe_ before requests and schedules, so until a retry succeeds no
  // document or answer goes out and requests stay queued.
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, kRetryPause, [&] { return stop_; })) return;
  need_subscribe_ = true;  // try again
}

bool SimulatedDevice::Publish(const std::string& topic, const std::string& payload) {
  try {
    // QoS 1, not retained. The delivery token isn't waited for, so true means that the client
    // accepted the message, not that the broker has it.
    client_->publish(topic, payload.data(), payload.size(), 1, false);
  } catch (const mqtt::exception& e) {
    Json ev = Event("publishFailed");
    ev["topic"] = topic;
    ev["reason"] = e.what();
    Emit(std::move(ev));
    return false;
  }
  if (options_.verbose) {
    Json ev = Event("published");
    ev["topic"] = topic;
    ev["bytes"] = payload.size();
    Emit(std::move(ev));
  }
  return true;
}

void SimulatedDevice::Run() {
  // Until the broker is there: try every second.
  bool announced = false;
  while (!ConnectOnce()) {
    // Announced once, however many attempts fail.
    if (!announced) {
      Json e = Event("waitingForBroker");
      e["broker"] = BrokerUri(options_.broker);
      Emit(std::move(e));
      announced = true;
    }
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, kRetryPause, [&] { return stop_; })) return;
  }
  {
    std::lock_guard lock(mu_);
    need_subscribe_ = true;  // the connected callback may come later; subscribing twice is harmless
  }

  auto now = Clock::now();
  // Data is due at once, the other topics after one full interval. A topic with interval 0 is
  // never due, whatever its start time.
  Schedule data{options_.data_interval, now};
  Schedule plc{options_.plc_status_interval, now + options_.plc_status_interval};
  Schedule alarm{options_.alarm_interval, now + options_.alarm_interval};
  Schedule config{options_.config_update_interval, now + options_.config_update_interval};

  std::unique_lock lock(mu_);
  while (!stop_) {
    if (need_subscribe_) {
      // Cleared before the call, so a reconnect during Subscribe sets it again and leads to
      // another round.
      need_subscribe_ = false;
      lock.unlock();
      Subscribe();
      lock.lock();
      continue;
    }
    if (!requests_.empty()) {
      std::deque<Request> batch;
      // Takes the whole queue in one step; callbacks can go on adding requests while this batch is
      // handled without the lock.
      batch.swap(requests_);
      lock.unlock();
      for (auto& r : batch) {
        auto answer = model_.AnswerRequest(r.topic, r.payload, NowMillis());
        if (!answer.ok()) {
          Json e = Event("badRequest");
          e["topic"] = r.topic;
          e["reason"] = answer.err.Text();
          Emit(std::move(e));
          continue;
        }
        Json e = Event("request");
        e["topic"] = r.topic;
        e["id"] = answer.value.id;
        Emit(std::move(e));
        // The model has already acted; only the answer is held back. With a 500 ms delay, a
        // control request handled at 10.0 s reaches the model at once and is answered from 10.5 s
        // on. The delay is constant, so answers_ stays sorted by due time and checking its front
        // is enough.
        answers_.push_back(Outgoing{Clock::now() + options_.answer_delay, answer.value.topic,
                                    answer.value.document.dump(), answer.value.id});
      }
      lock.lock();
      continue;
    }

    // The periodic publications: never call into the client holding mu_ (its callbacks
    // take mu_ while the client holds its own lock).
    lock.unlock();
    now = Clock::now();
    bool connected = client_->is_connected();
    std::vector<std::pair<std::string, std::string>> due;
    // Due is tested before connected, so slots pass while the broker is away. No document is built
    // then: nothing piles up and the simulated machine doesn't advance.
    if (data.Due(now) && connected)
      due.emplace_back(kDataTopic, model_.DataDocument(NowMillis()).dump());
    if (plc.Due(now) && connected)
      due.emplace_back(kPlcStatusTopic, model_.PlcStatusDocument(NowMillis()).dump());
    if (alarm.Due(now) && connected)
      due.emplace_back(kAlarmTopic, model_.AlarmDocument(NowMillis()).dump());
    if (config.Due(now) && connected) {
      due.emplace_back(kConfigUpdateTopic, model_.ConfigUpdateDocument(NowMillis()).dump());
    }
    std::vector<Outgoing> answers;
    while (!answers_.empty() && answers_.front().due <= now) {
      answers.push_back(std::move(answers_.front()));
      answers_.pop_front();
    }
    for (auto& [topic, payload] : due) Publish(topic, payload);
    for (auto& a : answers) {
      // Already taken out of answers_, so an answer that fails to publish is not tried again.
      if (!Publish(a.topic, a.payload)) continue;
      Json e = Event("answered");
      e["topic"] = a.topic;
      e["id"] = a.id;
      Emit(std::move(e));
    }

    // Sleep at most one second, less if something is due sooner: with data due in 300 ms and an
    // answer in 120 ms, the wait is 120 ms.
    Clock::time_point wake = now + std::chrono::seconds(1);
    for (const Schedule* s : {&data, &plc, &alarm, &config}) {
      if (s->On()) wake = std::min(wake, s->next);
    }
    if (!answers_.empty()) wake = std::min(wake, answers_.front().due);
    lock.lock();
    if (!due.empty() || !answers.empty()) continue;  // time has passed: look again
    // The predicate is checked before sleeping, so a request or reconnect that came in while the
    // lock was free isn't missed.
    cv_.wait_until(lock, wake, [&] { return stop_ || need_subscribe_ || !requests_.empty(); });
  }
}

}  // namespace tarnwell::devicesim
