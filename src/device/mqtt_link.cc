#include "device/mqtt_link.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "device/errors.h"
#include "device/timing.h"

namespace tarnwell::device {

namespace {

// Paho counts its connect time-out in whole seconds; zero would mean none at all.
std::chrono::seconds WholeSeconds(std::chrono::milliseconds d) {
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(d));
}

bool IsComplete(const mqtt::token_ptr& op) {
  try {
    return op->try_wait();
  } catch (const std::exception&) {
    return true;  // completed with a failure
  }
}

}  // namespace

void MqttLink::Completions::Register(const mqtt::token* tok, const Context& done) {
  std::lock_guard lk(mtx_);
  waiting_.insert_or_assign(tok, done);
}

void MqttLink::Completions::Unregister(const mqtt::token* tok) {
  std::lock_guard lk(mtx_);
  waiting_.erase(tok);
}

void MqttLink::Completions::Fire(const mqtt::token* tok) {
  std::lock_guard lk(mtx_);
  if (auto it = waiting_.find(tok); it != waiting_.end()) it->second.Cancel();
}

MqttLink::MqttLink(Settings settings, Callbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)) {
  auto options = mqtt::connect_options_builder()
                     .clean_session(true)
                     .automatic_reconnect(false)
                     .connect_timeout(WholeSeconds(settings_.connectTimeout))
                     .keep_alive_interval(settings_.keepAlive)
                     .mqtt_version(MQTTVERSION_DEFAULT);
  if (!settings_.httpProxy.empty()) options.http_proxy(settings_.httpProxy);
  connectOptions_ = options.finalize();
  try {
    client_ = std::make_unique<mqtt::async_client>(settings_.serverUri, settings_.clientId,
                                                   mqtt::create_options_builder()
                                                       .mqtt_version(MQTTVERSION_DEFAULT)
                                                       .send_while_disconnected(true)
                                                       .max_buffered_messages(settings_.maxBufferedMessages)
                                                       .finalize(),
                                                   nullptr);
    client_->set_connected_handler([this](const std::string&) { OnPahoConnected(); });
    client_->set_connection_lost_handler([this](const std::string& cause) { OnPahoConnectionLost(cause); });
    client_->set_message_callback([this](mqtt::const_message_ptr msg) { OnPahoMessage(msg); });
  } catch (const std::exception& e) {
    createError_ = Error(e.what());
    client_.reset();
  }
  eventThread_ = std::thread([this] { EventLoop(); });
}

MqttLink::~MqttLink() {
  Close(settings_.closeTimeout);
  {
    std::lock_guard lk(mtx_);
    exiting_ = true;
  }
  eventsChanged_.notify_all();
  eventThread_.join();
  {
    std::unique_lock lk(callbacksMtx_);
    destroying_ = true;
    callbacksIdle_.wait(lk, [this] { return activeCallbacks_ == 0; });
  }
  client_.reset();
  std::lock_guard lk(retainedMtx_);
  retained_.clear();
}

Error MqttLink::Open(std::chrono::milliseconds wait) {
  if (!client_) return createError_;
  Operation op;
  try {
    op = client_->connect(connectOptions_, nullptr, completions_);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (!Wait(op, Context::WithTimeout(Context::Background(), wait))) return ErrConnectionTimeout;
  Error err = Outcome(op);
  if (!err) {
    int version = 0;
    try {
      version = op->get_connect_response().get_mqtt_version();
    } catch (const std::exception&) {
    }
    std::lock_guard lk(mtx_);
    if (mqttVersion_ == 0) mqttVersion_ = version;
  }
  return err;
}

bool MqttLink::IsUp() const {
  std::lock_guard lk(mtx_);
  return state_ == State::Connected || state_ == State::Reconnecting;
}

void MqttLink::Close(std::chrono::milliseconds closeTimeout) {
  State previous;
  {
    std::lock_guard lk(mtx_);
    previous = state_;
    if (previous == State::Closed) return;
    state_ = State::Closed;
    events_.clear();
  }
  stop_.Cancel();
  // Only an established connection has something to disconnect. A client that is reconnecting
  // or still making its first connection refuses; its attempt, should it succeed, is
  // disconnected by OnPahoConnected.
  if (!client_ || previous != State::Connected) return;
  try {
    Operation op = client_->disconnect(closeTimeout, nullptr, completions_);
    {
      std::lock_guard lk(retainedMtx_);
      retained_.push_back(op);
    }
    Wait(op, Context::WithTimeout(Context::Background(), 2 * closeTimeout + std::chrono::seconds(1)));
  } catch (const std::exception&) {
    // Already disconnected: the connection broke while we were closing.
  }
}

MqttLink::Operation MqttLink::Subscribe(const std::string& topic, int qos, MessageHandler handler) {
  auto shared = std::make_shared<MessageHandler>(std::move(handler));
  {
    std::lock_guard lk(handlersMtx_);
    handlers_.insert_or_assign(topic, std::move(shared));
  }
  if (!client_) return nullptr;
  try {
    return client_->subscribe(topic, qos, nullptr, completions_);
  } catch (const std::exception&) {
    return nullptr;
  }
}

MqttLink::Operation MqttLink::Unsubscribe(const std::string& topic) {
  {
    std::lock_guard lk(handlersMtx_);
    handlers_.erase(topic);
  }
  if (!client_) return nullptr;
  try {
    return client_->unsubscribe(topic, nullptr, completions_);
  } catch (const std::exception&) {
    return nullptr;
  }
}

MqttLink::Operation MqttLink::Publish(const std::string& topic, std::string_view payload, int qos) {
  if (!client_) return nullptr;
  try {
    return client_->publish(topic, payload.data(), payload.size(), qos, false, nullptr, completions_);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool MqttLink::Wait(const Operation& op, const Context& until) {
  if (!op) return false;
  Context done = Context::WithCancel(until);
  completions_.Register(op.get(), done);
  bool complete = IsComplete(op);
  if (!complete) {
    done.Wait();
    complete = IsComplete(op);
  }
  completions_.Unregister(op.get());
  return complete;
}

Error MqttLink::Outcome(const Operation& op) {
  try {
    op->try_wait();
    return Error();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

bool MqttLink::EnterCallback() {
  std::lock_guard lk(callbacksMtx_);
  if (destroying_) return false;
  ++activeCallbacks_;
  return true;
}

void MqttLink::LeaveCallback() {
  std::lock_guard lk(callbacksMtx_);
  if (--activeCallbacks_ == 0) callbacksIdle_.notify_all();
}

void MqttLink::OnPahoConnected() {
  if (!EnterCallback()) return;
  bool closed;
  {
    std::lock_guard lk(mtx_);
    closed = state_ == State::Closed;
    if (!closed) {
      state_ = State::Connected;
      events_.push_back(Event{true, Error()});
    }
  }
  if (closed) {
    // An attempt that outlived Close: end it at once, without waiting here.
    try {
      Operation op = client_->disconnect(0);
      std::lock_guard lk(retainedMtx_);
      retained_.push_back(std::move(op));
    } catch (const std::exception&) {
    }
  } else {
    eventsChanged_.notify_all();
  }
  LeaveCallback();
}

void MqttLink::OnPahoConnectionLost(const std::string& cause) {
  if (!EnterCallback()) return;
  bool queued = false;
  {
    std::lock_guard lk(mtx_);
    if (state_ == State::Connected) {
      state_ = State::Reconnecting;
      events_.push_back(Event{false, Error(cause.empty() ? std::string("connection lost") : cause)});
      queued = true;
    }
  }
  if (queued) eventsChanged_.notify_all();
  LeaveCallback();
}

void MqttLink::OnPahoMessage(const mqtt::const_message_ptr& msg) {
  if (!EnterCallback()) return;
  const std::string& topic = msg->get_topic();
  std::shared_ptr<MessageHandler> handler;
  {
    std::lock_guard lk(handlersMtx_);
    if (auto it = handlers_.find(topic); it != handlers_.end()) handler = it->second;
  }
  if (handler) {
    bool keep = true;
    try {
      const std::string& payload = msg->get_payload();
      keep = (*handler)(topic, std::string_view(payload));
    } catch (const std::exception&) {
      // A handler must not take the client's delivery thread down with it.
    }
    if (!keep) DropSubscription(topic, handler);
  }
  LeaveCallback();
}

void MqttLink::DropSubscription(const std::string& topic, const std::shared_ptr<MessageHandler>& handler) {
  {
    std::lock_guard lk(handlersMtx_);
    auto it = handlers_.find(topic);
    // A newer subscription of the topic has taken over: leave it alone.
    if (it == handlers_.end() || it->second != handler) return;
    handlers_.erase(it);
  }
  try {
    client_->unsubscribe(topic);
  } catch (const std::exception&) {
  }
}

void MqttLink::EventLoop() {
  for (;;) {
    Event event;
    {
      std::unique_lock lk(mtx_);
      eventsChanged_.wait(lk, [this] { return exiting_ || !events_.empty(); });
      if (exiting_) return;
      event = std::move(events_.front());
      events_.pop_front();
    }
    if (event.established) {
      if (callbacks_.established) callbacks_.established(*this);
    } else {
      if (callbacks_.lost) callbacks_.lost(*this, event.cause);
      Reconnect();
    }
  }
}

void MqttLink::Reconnect() {
  for (int failures = 0;;) {
    if (stop_.Done()) return;
    if (callbacks_.reconnecting) callbacks_.reconnecting(*this);
    mqtt::connect_options options = connectOptions_;
    {
      std::lock_guard lk(mtx_);
      if (mqttVersion_ != 0) options.set_mqtt_version(mqttVersion_);
    }
    Operation op;
    try {
      op = client_->connect(options, nullptr, completions_);
    } catch (const std::exception&) {
    }
    if (op) {
      // The client ends every attempt itself (after its connect time-out at the latest, twice
      // when it falls back to MQTT 3.1); the bound only guards against an attempt never ending.
      const auto bound = 3 * WholeSeconds(settings_.connectTimeout) + std::chrono::seconds(5);
      const bool complete = Wait(op, Context::WithTimeout(stop_, bound));
      if (stop_.Done()) return;
      if (complete && !Outcome(op)) return;  // connected: the established event follows
    }
    ++failures;
    if (stop_.Wait(ReconnectPause(failures, settings_.firstReconnectPause, settings_.maxReconnectPause))) return;
  }
}

}  // namespace tarnwell::device
