#pragma once
// MqttLink: one MQTT client of a device, its connection and its own reconnection.
//
// Built on the Paho C++ client with Paho's automatic reconnection off: after the loss of an
// established connection the link tries again at once, then after pauses of first, 2*first,
// 4*first ... capped at the longest pause, until an attempt succeeds or Close is called. The
// MQTT level that succeeded first (3.1.1, or 3.1 after the client's fall-back) is kept for the
// reconnection attempts. The session is clean; QoS 1 publications made while the link is
// reconnecting are held by the client and sent once the connection is back.
//
// Threads. A link has no thread of its own. Paho runs the message, connected and
// connection-lost callbacks of every client in the process on one shared thread; the pauses
// between reconnection attempts run on the process-wide TimerService. Message handlers and
// Callbacks are called on those shared threads and must return quickly: they may take short
// locks but never wait for I/O, for the gateway or for a lock held across I/O. Callbacks of one
// link are called one at a time, in the order of the events (lost, then reconnecting before
// every attempt, then established).
//
// Ownership and lifetime. The owner destroys the link on a thread that is not one of the shared
// threads above: the destructor closes the link and waits for a callback in progress. All other
// operations are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mqtt/async_client.h>

#include "device/paho_waker.h"
#include "framework/kit/context.h"
#include "framework/kit/error.h"
#include "framework/kit/mutex.h"
#include "framework/kit/small_map.h"
#include "framework/kit/timer_service.h"

namespace tarnwell::device {

class MqttLink {
 public:
  struct Settings {
    std::string server_uri;  // "tcp://host:port"
    std::string client_id;
    std::string http_proxy;  // "http://host:port" to tunnel through; empty for a direct connection
    std::chrono::milliseconds connect_timeout{10000};  // one attempt: TCP connection and CONNACK
    std::chrono::milliseconds first_reconnect_pause{1000};
    std::chrono::milliseconds max_reconnect_pause{10000};
    std::chrono::milliseconds close_timeout{10000};  // for the destructor's Close
    std::chrono::seconds keep_alive{30};
    int max_buffered_messages = 1024;
  };

  // Called one at a time, in the order of the events, with the link they come from, on a shared
  // thread (see Threads above): they must not block.
  struct Callbacks {
    std::function<void(MqttLink&)> established;  // after every successful connection
    std::function<void(MqttLink&, const Error& cause)>
        lost;                                     // after an established connection broke
    std::function<void(MqttLink&)> reconnecting;  // before every reconnection attempt
  };

  // Called on the client's delivery thread for each message of its topic, one message at a
  // time in arrival order. Returns false to drop the subscription: the handler is removed and
  // the topic unsubscribed without waiting for the answer.
  using MessageHandler = std::function<bool(const std::string& topic, std::string_view payload)>;

  // An operation handed to the client (subscribe, publish, unsubscribe); null when the client
  // refused it at once (for instance while not connected).
  using Operation = mqtt::token_ptr;

  MqttLink(Settings settings, Callbacks callbacks);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Starts the first connection and waits for its outcome at most `wait`, and no longer than
  // `cancel` runs or the link is open. Returns no error on success, ErrConnectionTimeout when
  // there was no outcome in time (the attempt goes on; a later success is reported through
  // Callbacks::established as usual), ErrConnectionCanceled when `cancel` ended or Close was
  // called first, otherwise the client's error. A failed first connection is not retried.
  // Called once.
  Error Open(std::chrono::milliseconds wait, const Context& cancel = Context::Background());

  // True while connected and while reconnecting after a loss; false while the first connection
  // is under way, after it failed and after Close.
  bool IsUp() const;

  // Stops reconnecting and disconnects, giving the client `closeTimeout` to hand over its
  // DISCONNECT and as long again to send it. Events that arrive afterwards are ignored, and a
  // connection attempt that still succeeds is disconnected at once. Idempotent; never fails.
  void Close(std::chrono::milliseconds closeTimeout) { BeginClose(closeTimeout).Wait(); }
  // The same without waiting: returns a context that ends once the link is closed (at once when
  // there was no established connection to disconnect). Lets an owner close many links in
  // parallel without a thread per link.
  Context BeginClose(std::chrono::milliseconds closeTimeout);

  // Registers the handler for the topic (replacing an earlier one) and subscribes it.
  Operation Subscribe(const std::string& topic, int qos, MessageHandler handler);
  // Removes the topic's handler and unsubscribes it.
  Operation Unsubscribe(const std::string& topic);
  // Publishes the payload, not retained.
  Operation Publish(const std::string& topic, std::string_view payload, int qos);

  // Waits until the operation has completed or `until` has ended; true when it completed.
  bool Wait(const Operation& op, const Context& until);

 private:
  enum class State { Connecting, Connected, Reconnecting, Closed };

  // Ends the waits of Wait and BeginClose: one listener serves every operation of the client.
  class Completions : public mqtt::iaction_listener {
   public:
    void Register(const mqtt::token* tok, const Context& done);
    void Unregister(const mqtt::token* tok);
    void on_success(const mqtt::token& tok) override { Fire(&tok); }
    void on_failure(const mqtt::token& tok) override { Fire(&tok); }

   private:
    void Fire(const mqtt::token* tok);
    Mutex mtx_;
    SmallMap<const mqtt::token*, Context> waiting_ TARNWELL_GUARDED_BY(mtx_);
  };

  // The outcome of reconnection attempts: a failure schedules the next attempt. The attempt's
  // number travels as the token's user context.
  class Attempts : public mqtt::iaction_listener {
   public:
    explicit Attempts(MqttLink& link) : link_(link) {}
    void on_success(const mqtt::token&) override {}  // the connected callback follows
    void on_failure(const mqtt::token& tok) override;

   private:
    MqttLink& link_;
  };

  // Admits the code that runs on shared threads (Paho callbacks, listeners, timers) while the
  // link exists; the destructor closes it and waits until nothing is inside. Shared with the
  // timers, which may fire after the link is gone.
  class Gate {
   public:
    bool Enter();
    void Leave();
    void CloseAndWait();

   private:
    Mutex mtx_;
    std::condition_variable idle_;
    int active_ TARNWELL_GUARDED_BY(mtx_) = 0;
    bool closed_ TARNWELL_GUARDED_BY(mtx_) = false;
  };

  // Paho callbacks (shared delivery thread).
  void OnPahoConnected();
  void OnPahoConnectionLost(const std::string& cause);
  void OnPahoMessage(const mqtt::const_message_ptr& msg);

  // Reconnection: one attempt, and the failure of attempt number `attempt`.
  void StartAttempt(uint64_t attempt);
  void AttemptFailed(uint64_t attempt);
  // Runs `f` on the TimerService after `d`, inside the gate.
  TimerService::Id Schedule(std::chrono::milliseconds d, std::function<void()> f);

  // The connect options of every attempt, built from the settings when needed: a link keeps
  // no copy (close to 1 KB that every connected device would carry).
  mqtt::connect_options ConnectOptions() const;
  Error Outcome(const Operation& op);
  void DropSubscription(const std::string& topic, const std::shared_ptr<MessageHandler>& handler);
  void Retain(Operation op) TARNWELL_EXCLUDES(mtx_);

  // Constant after construction.
  const Settings settings_;
  const Callbacks callbacks_;
  Error create_error_;       // set when the client could not be created (invalid broker address)
  Completions completions_;  // outlive client_: the client's operations refer to them
  Attempts attempts_{*this};
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<mqtt::async_client> client_;
  const Context stop_ = Context::WithCancel(Context::Background());  // ends at Close

  // Serialises the calls of Callbacks.
  Mutex events_mtx_;

  mutable Mutex mtx_;
  State state_ TARNWELL_GUARDED_BY(mtx_) = State::Connecting;
  int mqtt_version_ TARNWELL_GUARDED_BY(mtx_) = 0;  // level of the first success (0: not known)
  // Number of the reconnection attempt in progress or next due; any other number is stale.
  uint64_t attempt_ TARNWELL_GUARDED_BY(mtx_) = 0;
  int failures_ TARNWELL_GUARDED_BY(mtx_) = 0;            // failed attempts since the loss
  TimerService::Id timer_ TARNWELL_GUARDED_BY(mtx_) = 0;  // pause or attempt bound
  Context closed_ TARNWELL_GUARDED_BY(mtx_);              // ends once Close has finished its work
  // Keeps Paho looking at new sockets while a reconnection attempt is under way.
  std::optional<PahoWaker::Hold> attempt_hold_ TARNWELL_GUARDED_BY(mtx_);
  // Disconnect operations, kept until the client is destroyed: Paho C++ (1.2) still touches a
  // disconnect token after its completion callback, without holding a reference of its own.
  std::vector<Operation> retained_ TARNWELL_GUARDED_BY(mtx_);

  Mutex handlers_mtx_;
  SmallMap<std::string, std::shared_ptr<MessageHandler>> handlers_
      TARNWELL_GUARDED_BY(handlers_mtx_);
};

}  // namespace tarnwell::device
