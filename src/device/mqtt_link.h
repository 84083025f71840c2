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
// Threads. Paho runs the message, connected and connection-lost callbacks of every client in
// the process on one shared thread, so nothing here blocks there: message handlers are called
// on it and must return quickly; connection events are handed to the link's own event thread,
// which calls Callbacks one at a time in the order of the events and runs the reconnection
// attempts (Callbacks::reconnecting before each). Callbacks may block (for instance on a lock
// of their owner) but must not destroy the link.
//
// Ownership and lifetime. The owner destroys the link on a thread that is not the event
// thread and without holding anything the callbacks wait for: the destructor closes the link
// and joins the event thread. All other operations are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <mqtt/async_client.h>

#include "framework/kit/context.h"
#include "framework/kit/error.h"

namespace tarnwell::device {

class MqttLink {
 public:
  struct Settings {
    std::string serverUri;  // "tcp://host:port"
    std::string clientId;
    std::string httpProxy;  // "http://host:port" to tunnel through; empty for a direct connection
    std::chrono::milliseconds connectTimeout{10000};  // one attempt: TCP connection and CONNACK
    std::chrono::milliseconds firstReconnectPause{1000};
    std::chrono::milliseconds maxReconnectPause{10000};
    std::chrono::milliseconds closeTimeout{10000};  // for the destructor's Close
    std::chrono::seconds keepAlive{30};
    int maxBufferedMessages = 1024;
  };

  // Called on the link's event thread, one at a time, in the order of the events, with the
  // link they come from.
  struct Callbacks {
    std::function<void(MqttLink&)> established;                     // after every successful connection
    std::function<void(MqttLink&, const Error& cause)> lost;        // after an established connection broke
    std::function<void(MqttLink&)> reconnecting;                    // before every reconnection attempt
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

  // Starts the first connection and waits for its outcome at most `wait`. Returns no error on
  // success, ErrConnectionTimeout when there was no outcome in time (the attempt goes on; a later
  // success is reported through Callbacks::established as usual), otherwise the client's error.
  // A failed first connection is not retried. Called once.
  Error Open(std::chrono::milliseconds wait);

  // True while connected and while reconnecting after a loss; false while the first connection
  // is under way, after it failed and after Close.
  bool IsUp() const;

  // Stops reconnecting and disconnects, giving the client `closeTimeout` to hand over its
  // DISCONNECT and as long again to send it. Events that arrive afterwards are ignored, and a
  // connection attempt that still succeeds is disconnected at once. Idempotent; never fails.
  void Close(std::chrono::milliseconds closeTimeout);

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
  struct Event {
    bool established;  // false: connection lost
    Error cause;
  };
  // Completes the waits of Wait: one listener serves every operation of the client.
  class Completions : public mqtt::iaction_listener {
   public:
    void Register(const mqtt::token* tok, const Context& done);
    void Unregister(const mqtt::token* tok);
    void on_success(const mqtt::token& tok) override { Fire(&tok); }
    void on_failure(const mqtt::token& tok) override { Fire(&tok); }

   private:
    void Fire(const mqtt::token* tok);
    std::mutex mtx_;
    std::unordered_map<const mqtt::token*, Context> waiting_;  // guarded by mtx_
  };

  // Paho callbacks (shared delivery thread).
  void OnPahoConnected();
  void OnPahoConnectionLost(const std::string& cause);
  void OnPahoMessage(const mqtt::const_message_ptr& msg);
  // Entered by every Paho callback; false once the link is being destroyed.
  bool EnterCallback();
  void LeaveCallback();

  void EventLoop();
  void Reconnect();
  Error Outcome(const Operation& op);
  void DropSubscription(const std::string& topic, const std::shared_ptr<MessageHandler>& handler);

  // Constant after construction.
  const Settings settings_;
  const Callbacks callbacks_;
  mqtt::connect_options connectOptions_;
  Error createError_;  // set when the client could not be created (invalid broker address)
  Completions completions_;  // outlives client_: the client's operations refer to it
  std::unique_ptr<mqtt::async_client> client_;
  Context stop_ = Context::WithCancel(Context::Background());  // ends at Close: stops reconnecting

  mutable std::mutex mtx_;
  std::condition_variable eventsChanged_;
  State state_ = State::Connecting;  // guarded by mtx_
  std::deque<Event> events_;         // guarded by mtx_
  bool exiting_ = false;             // guarded by mtx_: the event thread ends
  int mqttVersion_ = 0;              // guarded by mtx_: level of the first success (0: not known)

  std::mutex handlersMtx_;
  std::unordered_map<std::string, std::shared_ptr<MessageHandler>> handlers_;  // guarded by handlersMtx_

  // Disconnect operations, kept until the client is destroyed: Paho C++ (1.2) still touches a
  // disconnect token after its completion callback, without holding a reference of its own.
  std::mutex retainedMtx_;
  std::vector<Operation> retained_;  // guarded by retainedMtx_

  std::mutex callbacksMtx_;
  std::condition_variable callbacksIdle_;
  int activeCallbacks_ = 0;      // guarded by callbacksMtx_
  bool destroying_ = false;      // guarded by callbacksMtx_

  std::thread eventThread_;  // last: started once everything above exists
};

}  // namespace tarnwell::device
