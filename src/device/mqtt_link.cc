#include "device/mqtt_link.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "device/errors.h"
#include "device/paho_waker.h"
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
  MutexLock lk(mtx_);
  waiting_.Put(tok, done);
}

void MqttLink::Completions::Unregister(const mqtt::token* tok) {
  MutexLock lk(mtx_);
  waiting_.Erase(tok);
}

void MqttLink::Completions::Fire(const mqtt::token* tok) {
  Context done;
  {
    MutexLock lk(mtx_);
    Context* waiting = waiting_.Find(tok);
    if (waiting == nullptr) return;
    done = std::move(*waiting);
    waiting_.Erase(tok);
  }
  done.Cancel();
}

void MqttLink::Attempts::on_failure(const mqtt::token& tok) {
  if (!link_.gate_->Enter()) return;
  link_.AttemptFailed(reinterpret_cast<uintptr_t>(tok.get_user_context()));
  link_.gate_->Leave();
}

bool MqttLink::Gate::Enter() {
  MutexLock lk(mtx_);
  if (closed_) return false;
  ++active_;
  return true;
}

void MqttLink::Gate::Leave() {
  MutexLock lk(mtx_);
  if (--active_ == 0) idle_.notify_all();
}

void MqttLink::Gate::CloseAndWait() {
  MutexLock lk(mtx_);
  closed_ = true;
  while (active_ != 0) idle_.wait(lk.Native());
}

MqttLink::MqttLink(Settings settings, Callbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)) {
  try {
    client_ = std::make_unique<mqtt::async_client>(
        settings_.server_uri, settings_.client_id,
        mqtt::create_options_builder()
            .mqtt_version(MQTTVERSION_DEFAULT)
            .send_while_disconnected(true)
            .max_buffered_messages(settings_.max_buffered_messages)
            .finalize(),
        nullptr);
    client_->set_connected_handler([this](const std::string&) { OnPahoConnected(); });
    client_->set_connection_lost_handler(
        [this](const std::string& cause) { OnPahoConnectionLost(cause); });
    client_->set_message_callback([this](mqtt::const_message_ptr msg) { OnPahoMessage(msg); });
  } catch (const std::exception& e) {
    create_error_ = Error(e.what());
    client_.reset();
  }
}

MqttLink::~MqttLink() {
  Close(settings_.close_timeout);
  gate_->CloseAndWait();
  {
    MutexLock lk(mtx_);
    if (timer_) TimerService::Instance().Cancel(timer_);
    timer_ = 0;
  }
  client_.reset();
  MutexLock lk(mtx_);
  retained_.clear();
}

mqtt::connect_options MqttLink::ConnectOptions() const {
  auto options = mqtt::connect_options_builder()
                     .clean_session(true)
                     .automatic_reconnect(false)
                     .connect_timeout(WholeSeconds(settings_.connect_timeout))
                     .keep_alive_interval(settings_.keep_alive)
                     .mqtt_version(MQTTVERSION_DEFAULT);
  if (!settings_.http_proxy.empty()) options.http_proxy(settings_.http_proxy);
  return options.finalize();
}

Error MqttLink::Open(std::chrono::milliseconds wait, const Context& cancel) {
  if (!client_) return create_error_;
  PahoWaker::Hold fast(true);  // the connect is looked at without Paho's idle pause
  Operation op;
  try {
    op = client_->connect(ConnectOptions(), nullptr, completions_);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  const Context until = Context::WithTimeout(cancel, wait);
  CancelRegistration onClose = stop_.OnCancel([until] { until.Cancel(); });
  if (!Wait(op, until)) {
    return cancel.Done() || stop_.Done() ? ErrConnectionCanceled : ErrConnectionTimeout;
  }
  Error err = Outcome(op);
  if (!err) {
    int version = 0;
    try {
      version = op->get_connect_response().get_mqtt_version();
    } catch (const std::exception&) {
    }
    MutexLock lk(mtx_);
    if (mqtt_version_ == 0) mqtt_version_ = version;
  }
  return err;
}

bool MqttLink::IsUp() const {
  MutexLock lk(mtx_);
  return state_ == State::Connected || state_ == State::Reconnecting;
}

Context MqttLink::BeginClose(std::chrono::milliseconds closeTimeout) {
  State previous;
  Context closed;
  {
    MutexLock lk(mtx_);
    previous = state_;
    if (previous == State::Closed) return closed_;
    state_ = State::Closed;
    ++attempt_;  // a reconnection attempt under way is stale from now on
    attempt_hold_.reset();
    if (timer_) TimerService::Instance().Cancel(timer_);
    timer_ = 0;
    // The client ends its disconnect after twice the time-out at the latest; the bound only
    // guards against a completion that never comes.
    closed_ =
        Context::WithTimeout(Context::Background(), 2 * closeTimeout + std::chrono::seconds(1));
    closed = closed_;
  }
  stop_.Cancel();
  // Only an established connection has something to disconnect. A client that is reconnecting
  // or still making its first connection refuses; its attempt, should it succeed, is
  // disconnected by OnPahoConnected.
  if (!client_ || previous != State::Connected) {
    closed.Cancel();
    return closed;
  }
  try {
    Operation op = client_->disconnect(closeTimeout, nullptr, completions_);
    Retain(op);
    completions_.Register(op.get(), closed);
    if (IsComplete(op)) closed.Cancel();
  } catch (const std::exception&) {
    // Already disconnected: the connection broke while we were closing.
    closed.Cancel();
  }
  return closed;
}

void MqttLink::Retain(Operation op) {
  MutexLock lk(mtx_);
  retained_.push_back(std::move(op));
}

MqttLink::Operation MqttLink::Subscribe(const std::string& topic, int qos, MessageHandler handler) {
  auto shared = std::make_shared<MessageHandler>(std::move(handler));
  {
    MutexLock lk(handlers_mtx_);
    handlers_.Put(topic, std::move(shared));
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
    MutexLock lk(handlers_mtx_);
    handlers_.Erase(topic);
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
    return client_->publish(topic, payload.data(), payload.size(), qos, false, nullptr,
                            completions_);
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

void MqttLink::OnPahoConnected() {
  if (!gate_->Enter()) return;
  bool closed;
  {
    MutexLock lk(mtx_);
    closed = state_ == State::Closed;
    if (!closed) {
      state_ = State::Connected;
      ++attempt_;  // the bound of the successful attempt is stale
      attempt_hold_.reset();
      if (timer_) TimerService::Instance().Cancel(timer_);
      timer_ = 0;
    }
  }
  if (closed) {
    // An attempt that outlived Close: end it at once, without waiting here.
    try {
      Retain(client_->disconnect(0));
    } catch (const std::exception&) {
    }
  } else if (callbacks_.established) {
    MutexLock events(events_mtx_);
    callbacks_.established(*this);
  }
  gate_->Leave();
}

void MqttLink::OnPahoConnectionLost(const std::string& cause) {
  if (!gate_->Enter()) return;
  bool lost = false;
  uint64_t attempt = 0;
  {
    MutexLock lk(mtx_);
    if (state_ == State::Connected) {
      state_ = State::Reconnecting;
      failures_ = 0;
      attempt = ++attempt_;
      lost = true;
    }
  }
  if (lost) {
    if (callbacks_.lost) {
      MutexLock events(events_mtx_);
      callbacks_.lost(*this, Error(cause.empty() ? std::string("connection lost") : cause));
    }
    StartAttempt(attempt);  // the first attempt follows the loss at once
  }
  gate_->Leave();
}

void MqttLink::OnPahoMessage(const mqtt::const_message_ptr& msg) {
  if (!gate_->Enter()) return;
  const std::string& topic = msg->get_topic();
  std::shared_ptr<MessageHandler> handler;
  {
    MutexLock lk(handlers_mtx_);
    if (auto* found = handlers_.Find(topic)) handler = *found;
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
  gate_->Leave();
}

void MqttLink::DropSubscription(const std::string& topic,
                                const std::shared_ptr<MessageHandler>& handler) {
  {
    MutexLock lk(handlers_mtx_);
    auto* found = handlers_.Find(topic);
    // A newer subscription of the topic has taken over: leave it alone.
    if (found == nullptr || *found != handler) return;
    handlers_.Erase(topic);
  }
  try {
    client_->unsubscribe(topic);
  } catch (const std::exception&) {
  }
}

TimerService::Id MqttLink::Schedule(std::chrono::milliseconds d, std::function<void()> f) {
  return TimerService::Instance().After(d, [gate = gate_, f = std::move(f)] {
    if (!gate->Enter()) return;
    f();
    gate->Leave();
  });
}

void MqttLink::StartAttempt(uint64_t attempt) {
  mqtt::connect_options options = ConnectOptions();
  {
    MutexLock lk(mtx_);
    if (state_ != State::Reconnecting || attempt != attempt_) return;
    if (mqtt_version_ != 0) options.set_mqtt_version(mqtt_version_);
  }
  if (callbacks_.reconnecting) {
    MutexLock events(events_mtx_);
    callbacks_.reconnecting(*this);
  }
  {
    // The client ends every attempt itself (after its connect time-out at the latest, twice
    // when it falls back to MQTT 3.1); the bound only guards against an attempt never ending.
    const auto bound = 3 * WholeSeconds(settings_.connect_timeout) + std::chrono::seconds(5);
    MutexLock lk(mtx_);
    if (state_ != State::Reconnecting || attempt != attempt_) return;
    if (timer_) TimerService::Instance().Cancel(timer_);
    timer_ = Schedule(bound, [this, attempt] { AttemptFailed(attempt); });
    if (!attempt_hold_) attempt_hold_.emplace(false);
  }
  try {
    client_->connect(options, reinterpret_cast<void*>(static_cast<uintptr_t>(attempt)), attempts_);
  } catch (const std::exception&) {
    AttemptFailed(attempt);
  }
}

void MqttLink::AttemptFailed(uint64_t attempt) {
  MutexLock lk(mtx_);
  if (state_ != State::Reconnecting || attempt != attempt_) return;
  const uint64_t next = ++attempt_;
  ++failures_;
  attempt_hold_.reset();
  if (timer_) TimerService::Instance().Cancel(timer_);
  timer_ = Schedule(
      ReconnectPause(failures_, settings_.first_reconnect_pause, settings_.max_reconnect_pause),
      [this, next] { StartAttempt(next); });
}

}  // namespace tarnwell::device
