#include "device/mqtt_link.h"

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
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

// The client's error for a return or failure code, in the form the client library reports it.
Error ClientError(int code, const char* message = nullptr) {
  std::string text = "MQTT error [" + std::to_string(code) + "]";
  if (message == nullptr || *message == '\0') message = MQTTAsync_strerror(code);
  if (message != nullptr && *message != '\0') text += std::string(": ") + message;
  return Error(std::move(text));
}

// The operations that clients of this process hold, by id. Never destroyed: a client's
// callback may still come while the process exits.
struct HeldOperations {
  Mutex mtx;
  uint64_t last_id TARNWELL_GUARDED_BY(mtx) = 0;
  std::unordered_map<uint64_t, MqttLink::Operation> ops TARNWELL_GUARDED_BY(mtx);
};

HeldOperations& Held() {
  static auto* held = new HeldOperations;
  return *held;
}

uint64_t IdOf(void* context) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)); }

}  // namespace

bool MqttLink::Op::Done() const {
  MutexLock lk(mtx_);
  return done_;
}

Error MqttLink::Op::Outcome() const {
  MutexLock lk(mtx_);
  return err_;
}

int MqttLink::Op::MqttVersion() const {
  MutexLock lk(mtx_);
  return mqtt_version_;
}

void MqttLink::Op::Complete(Error err, int mqttVersion) {
  std::vector<Context> waiters;
  {
    MutexLock lk(mtx_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    mqtt_version_ = mqttVersion;
    waiters.swap(waiters_);
  }
  for (const Context& w : waiters) w.Cancel();
}

bool MqttLink::Op::AddWaiter(const Context& done) {
  MutexLock lk(mtx_);
  if (done_) return false;
  waiters_.push_back(done);
  return true;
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
  MQTTAsync_createOptions options = MQTTAsync_createOptions_initializer;
  options.MQTTVersion = MQTTVERSION_DEFAULT;
  options.sendWhileDisconnected = 1;  // QoS 1 publications are held while reconnecting
  options.maxBufferedMessages = settings_.max_buffered_messages;
  if (settings_.tls) {
    if (settings_.server_uri.starts_with("tcp://")) settings_.server_uri.replace(0, 3, "ssl");
    ssl_.trustStore = settings_.ca_file.empty() ? nullptr : settings_.ca_file.c_str();
    ssl_.keyStore = settings_.cert_file.empty() ? nullptr : settings_.cert_file.c_str();
    ssl_.privateKey = settings_.key_file.empty() ? nullptr : settings_.key_file.c_str();
    ssl_.enableServerCertAuth = 1;
    ssl_.verify = 1;  // the broker's name too
  }
  const int rc = MQTTAsync_createWithOptions(&client_, settings_.server_uri.c_str(),
                                             settings_.client_id.c_str(),
                                             MQTTCLIENT_PERSISTENCE_NONE, nullptr, &options);
  // The client keeps its own copies; a link has no further use for them.
  std::string().swap(settings_.server_uri);
  std::string().swap(settings_.client_id);
  if (rc == MQTTASYNC_SUCCESS) {
    MQTTAsync_setCallbacks(client_, this, &MqttLink::OnPahoConnectionLost, &MqttLink::OnPahoMessage,
                           nullptr);
    MQTTAsync_setConnected(client_, this, &MqttLink::OnPahoConnected);
    return;
  }
  create_error_ = ClientError(rc);
  if (client_ != nullptr) MQTTAsync_destroy(&client_);
  client_ = nullptr;
}

MqttLink::~MqttLink() {
  Close(settings_.close_timeout);
  gate_->CloseAndWait();
  {
    MutexLock lk(mtx_);
    if (timer_) TimerService::Instance().Cancel(timer_);
    timer_ = 0;
  }
  if (client_ != nullptr) MQTTAsync_destroy(&client_);
  // Operations the client dropped with it never had their callback.
  std::vector<uint64_t> dropped;
  {
    HeldOperations& held = Held();
    MutexLock lk(held.mtx);
    for (const auto& [id, op] : held.ops) {
      if (&op->link_ == this) dropped.push_back(id);
    }
  }
  for (uint64_t id : dropped) Finish(id, ClientError(MQTTASYNC_OPERATION_INCOMPLETE));
}

MQTTAsync_connectOptions MqttLink::ConnectOptions(const Operation& op, int version) const {
  MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
  options.cleansession = settings_.clean_session ? 1 : 0;
  options.automaticReconnect = 0;
  options.connectTimeout = static_cast<int>(WholeSeconds(settings_.connect_timeout).count());
  options.keepAliveInterval = static_cast<int>(settings_.keep_alive.count());
  options.MQTTVersion = version;
  if (!settings_.http_proxy.empty()) options.httpProxy = settings_.http_proxy.c_str();
  // The client copies what it needs of these at every connect.
  if (settings_.tls) options.ssl = const_cast<MQTTAsync_SSLOptions*>(&ssl_);
  if (!settings_.username.empty()) options.username = settings_.username.c_str();
  if (!settings_.password.empty()) options.password = settings_.password.c_str();
  ReportTo(options, op);
  return options;
}

bool MqttLink::Started(const Operation& op, int rc) {
  if (rc == MQTTASYNC_SUCCESS) return true;
  Finish(op->id_, ClientError(rc));
  return false;
}

MqttLink::Operation MqttLink::Begin(bool connect, uint64_t attempt) {
  auto op = std::shared_ptr<Op>(new Op(*this, connect, attempt));
  HeldOperations& held = Held();
  MutexLock lk(held.mtx);
  op->id_ = ++held.last_id;
  held.ops.emplace(op->id_, op);
  return op;
}

void MqttLink::Finish(uint64_t id, Error err, const MQTTAsync_successData* answer) {
  Operation op;
  {
    HeldOperations& held = Held();
    MutexLock lk(held.mtx);
    auto it = held.ops.find(id);
    if (it == held.ops.end()) return;  // reported already, or dropped with its client
    op = std::move(it->second);
    held.ops.erase(it);
  }
  const bool failed = static_cast<bool>(err);
  // Only a connect's answer says which MQTT level was used (the answer is a union).
  op->Complete(std::move(err),
               answer != nullptr && op->connect_ ? answer->alt.connect.MQTTVersion : 0);
  // A failed reconnection attempt schedules the next one; its success is reported by the
  // connected callback.
  if (failed && op->attempt_ != 0 && op->gate_->Enter()) {
    op->link_.AttemptFailed(op->attempt_);
    op->gate_->Leave();
  }
}

template <class Start>
MqttLink::Operation MqttLink::Run(Start start) {
  if (client_ == nullptr) return nullptr;
  Operation op = Begin();
  MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
  ReportTo(options, op);
  return Started(op, start(&options)) ? op : nullptr;
}

void MqttLink::OnPahoSuccess(void* context, MQTTAsync_successData* data) {
  Finish(IdOf(context), Error(), data);
}

void MqttLink::OnPahoFailure(void* context, MQTTAsync_failureData* data) {
  Finish(IdOf(context),
         data != nullptr ? ClientError(data->code, data->message) : ClientError(MQTTASYNC_FAILURE));
}

Error MqttLink::Open(std::chrono::milliseconds wait, const Context& cancel) {
  if (client_ == nullptr) return create_error_;
  PahoWaker::Hold fast(true);  // the connect is looked at without Paho's idle pause
  Operation op = Begin(/*connect=*/true);
  MQTTAsync_connectOptions options = ConnectOptions(op, MQTTVERSION_DEFAULT);
  if (!Started(op, MQTTAsync_connect(client_, &options))) return op->Outcome();
  const Context until = Context::WithTimeout(cancel, wait);
  {
    MutexLock lk(mtx_);
    if (state_ == State::Closed)
      until.Cancel();
    else
      opening_ = until;  // Close ends the wait
  }
  const bool complete = Wait(op, until);
  bool closed;
  {
    MutexLock lk(mtx_);
    opening_.reset();
    closed = state_ == State::Closed;
  }
  if (!complete) return cancel.Done() || closed ? ErrConnectionCanceled : ErrConnectionTimeout;
  Error err = op->Outcome();
  if (!err) {
    MutexLock lk(mtx_);
    if (mqtt_version_ == 0) mqtt_version_ = op->MqttVersion();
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
  std::optional<Context> opening;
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
    opening = std::move(opening_);
    opening_.reset();
  }
  if (opening) opening->Cancel();
  // Only an established connection has something to disconnect. A client that is reconnecting
  // or still making its first connection refuses; its attempt, should it succeed, is
  // disconnected by the connected callback.
  if (client_ == nullptr || previous != State::Connected) {
    closed.Cancel();
    return closed;
  }
  Operation op = Begin();
  MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
  options.timeout = static_cast<int>(closeTimeout.count());
  ReportTo(options, op);
  // Refused: already disconnected, the connection broke while we were closing.
  if (!Started(op, MQTTAsync_disconnect(client_, &options)) || !op->AddWaiter(closed)) {
    closed.Cancel();
  }
  return closed;
}

MqttLink::Operation MqttLink::Subscribe(const std::string& topic, int qos, MessageHandler handler) {
  auto shared = std::make_shared<MessageHandler>(std::move(handler));
  {
    MutexLock lk(handlers_mtx_);
    handlers_.Put(topic, std::move(shared));
  }
  return Run([&](MQTTAsync_responseOptions* options) {
    return MQTTAsync_subscribe(client_, topic.c_str(), qos, options);
  });
}

MqttLink::Operation MqttLink::Unsubscribe(const std::string& topic) {
  {
    MutexLock lk(handlers_mtx_);
    handlers_.Erase(topic);
  }
  return Run([&](MQTTAsync_responseOptions* options) {
    return MQTTAsync_unsubscribe(client_, topic.c_str(), options);
  });
}

MqttLink::Operation MqttLink::Publish(const std::string& topic, std::string_view payload, int qos) {
  return Run([&](MQTTAsync_responseOptions* options) {
    return MQTTAsync_send(client_, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                          qos, /*retained=*/0, options);
  });
}

bool MqttLink::Wait(const Operation& op, const Context& until) {
  if (!op) return false;
  Context done = Context::WithCancel(until);
  if (op->AddWaiter(done)) done.Wait();
  return op->Done();
}

void MqttLink::OnPahoConnected(void* context, char* /*cause*/) {
  static_cast<MqttLink*>(context)->Connected();
}

void MqttLink::OnPahoConnectionLost(void* context, char* cause) {
  static_cast<MqttLink*>(context)->ConnectionLost(cause);
}

int MqttLink::OnPahoMessage(void* context, char* topic, int topicLen, MQTTAsync_message* message) {
  {
    const std::string name =
        topicLen > 0 ? std::string(topic, static_cast<size_t>(topicLen)) : std::string(topic);
    static_cast<MqttLink*>(context)->Message(
        name, std::string_view(static_cast<const char*>(message->payload),
                               static_cast<size_t>(std::max(message->payloadlen, 0))));
  }
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  return 1;  // taken: the client does not deliver it again
}

void MqttLink::Connected() {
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
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    MQTTAsync_disconnect(client_, &options);
  } else if (callbacks_.established) {
    MutexLock events(events_mtx_);
    callbacks_.established(*this);
  }
  gate_->Leave();
}

void MqttLink::ConnectionLost(const char* cause) {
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
      callbacks_.lost(*this, Error(cause == nullptr || *cause == '\0' ? "connection lost" : cause));
    }
    StartAttempt(attempt);  // the first attempt follows the loss at once
  }
  gate_->Leave();
}

void MqttLink::Message(const std::string& topic, std::string_view payload) {
  if (!gate_->Enter()) return;
  std::shared_ptr<MessageHandler> handler;
  {
    MutexLock lk(handlers_mtx_);
    if (auto* found = handlers_.Find(topic)) handler = *found;
  }
  if (handler) {
    bool keep = true;
    try {
      keep = (*handler)(topic, payload);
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
  MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
  MQTTAsync_unsubscribe(client_, topic.c_str(), &options);
}

TimerService::Id MqttLink::Schedule(std::chrono::milliseconds d, std::function<void()> f) {
  return TimerService::Instance().After(d, [gate = gate_, f = std::move(f)] {
    if (!gate->Enter()) return;
    f();
    gate->Leave();
  });
}

void MqttLink::StartAttempt(uint64_t attempt) {
  int version = MQTTVERSION_DEFAULT;
  {
    MutexLock lk(mtx_);
    if (state_ != State::Reconnecting || attempt != attempt_) return;
    if (mqtt_version_ != 0) version = mqtt_version_;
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
  Operation op = Begin(/*connect=*/true, attempt);
  MQTTAsync_connectOptions options = ConnectOptions(op, version);
  Started(op, MQTTAsync_connect(client_, &options));  // a refusal fails the attempt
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
