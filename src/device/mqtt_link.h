#pragma once
// MqttLink: one MQTT client of a device, its connection and its own reconnection.
//
// Built on the Paho C asynchronous client with Paho's automatic reconnection off: after the loss of
// an established connection the link tries again at once, then after pauses of first, 2*first,
// 4*first ... capped at the longest pause, until an attempt succeeds or Close is called. The
// MQTT level that succeeded first (3.1.1, or 3.1 after the client's fall-back) is kept for the
// reconnection attempts. The session is clean unless the settings keep it (clean_session); QoS 1
// publications made while the link is reconnecting are held by the client and sent once the
// connection is back.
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

#include <MQTTAsync.h>

#include "device/paho_waker.h"
#include "framework/kit/context.h"
#include "framework/kit/error.h"
#include "framework/kit/mutex.h"
#include "framework/kit/small_map.h"
#include "framework/kit/timer_service.h"

namespace tarnwell::device {

class MqttLink {
  class Gate;  // defined below; shared with operations and timers

 public:
  struct Settings {
    std::string server_uri;  // "tcp://host:port"
    std::string client_id;
    // Off: the broker keeps the session (subscriptions, QoS 1 messages for the client) after the
    // link ends, and delivers what it kept at the next connect with the same client_id.
    bool clean_session = true;
    // TLS: the broker's certificate is always verified, its name included. ca_file empty: the
    // system's trust store; cert_file and key_file: the link's own certificate, both or neither.
    bool tls = false;
    std::string ca_file, cert_file, key_file;
    // Credentials of the CONNECT; empty: none.
    std::string username, password;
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

  // What became of one operation handed to the client (connect, subscribe, publish,
  // unsubscribe, disconnect). Thread-safe.
  class Op {
   public:
    bool Done() const;
    // No error when the operation succeeded; the client's error when it failed. Meaningful once
    // Done.
    Error Outcome() const;

   private:
    friend class MqttLink;
    friend class MqttLinkTestPeer;
    Op(MqttLink& link, bool connect, uint64_t attempt)
        : link_(link), gate_(link.gate_), connect_(connect), attempt_(attempt) {}
    // Records the outcome and ends the waits.
    void Complete(Error err, int mqttVersion);
    // Adds a wait that Complete ends; false (nothing added) when already complete.
    bool AddWaiter(const Context& done);
    int MqttVersion() const;

    MqttLink& link_;  // used only inside gate_: the operation may outlive the link
    const std::shared_ptr<Gate> gate_;
    const bool connect_;      // a connect: its answer says which MQTT level was used
    const uint64_t attempt_;  // the reconnection attempt it starts; 0 for other operations
    uint64_t id_ = 0;         // the client's callbacks find the operation by it
    mutable Mutex mtx_;
    bool done_ TARNWELL_GUARDED_BY(mtx_) = false;
    Error err_ TARNWELL_GUARDED_BY(mtx_);
    int mqtt_version_ TARNWELL_GUARDED_BY(mtx_) = 0;  // of a successful connect
    std::vector<Context> waiters_ TARNWELL_GUARDED_BY(mtx_);
  };
  // An operation handed to the client; null when the client refused it at once (for instance
  // while not connected).
  using Operation = std::shared_ptr<Op>;

  MqttLink(Settings settings, Callbacks callbacks);
  ~MqttLink();
  friend class MqttLinkTestPeer;  // plays the client's completion reports in tests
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

  // Paho's callbacks (shared delivery thread); `context` is the link, or the operation's id.
  static void OnPahoConnected(void* context, char* cause);
  static void OnPahoConnectionLost(void* context, char* cause);
  static int OnPahoMessage(void* context, char* topic, int topicLen, MQTTAsync_message* message);
  static void OnPahoSuccess(void* context, MQTTAsync_successData* data);
  static void OnPahoFailure(void* context, MQTTAsync_failureData* data);
  void Connected();
  void ConnectionLost(const char* cause);
  void Message(const std::string& topic, std::string_view payload);

  // Operations: Begin makes one and lists it as held by the client (in a list of the process,
  // keyed by the operation's id, which is what the client's callbacks carry); Finish takes it
  // off the list and completes it. The client may report an operation twice (Paho C 1.3 fails
  // some connects twice) or after the link is gone: only the first report of a listed operation
  // counts.
  // `attempt`: the number of the reconnection attempt a connect starts (0: the first connection).
  Operation Begin(bool connect = false, uint64_t attempt = 0);
  static void Finish(uint64_t id, Error err, const MQTTAsync_successData* answer = nullptr);
  // Points the options' completion callbacks (of a connect, disconnect or other operation) at
  // the operation.
  template <class Options>
  static void ReportTo(Options& options, const Operation& op) {
    options.onSuccess = &MqttLink::OnPahoSuccess;
    options.onFailure = &MqttLink::OnPahoFailure;
    options.context = reinterpret_cast<void*>(static_cast<uintptr_t>(op->id_));
  }
  // `rc`: what the client answered when the operation was handed to it. False, with the
  // operation finished as failed, when the client refused it.
  static bool Started(const Operation& op, int rc);
  // Starts an operation through `start` (a Paho call given the response options): the operation,
  // or null when the client refused it.
  template <class Start>
  Operation Run(Start start);

  // Reconnection: one attempt, and the failure of attempt number `attempt`.
  void StartAttempt(uint64_t attempt);
  void AttemptFailed(uint64_t attempt);
  // Runs `f` on the TimerService after `d`, inside the gate.
  TimerService::Id Schedule(std::chrono::milliseconds d, std::function<void()> f);

  // The connect options of every attempt, built from the settings when needed. `version`: the
  // MQTT level to ask for (MQTTVERSION_DEFAULT: 3.1.1, falling back to 3.1).
  MQTTAsync_connectOptions ConnectOptions(const Operation& op, int version) const;
  void DropSubscription(const std::string& topic, const std::shared_ptr<MessageHandler>& handler);

  // Constant after construction (the broker address and client identifier are released once
  // the client has them).
  Settings settings_;
  const Callbacks callbacks_;
  Error create_error_;  // set when the client could not be created (invalid broker address)
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  MQTTAsync client_ = nullptr;
  MQTTAsync_SSLOptions ssl_ = MQTTAsync_SSLOptions_initializer;  // points into settings_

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
  std::optional<Context> opening_ TARNWELL_GUARDED_BY(mtx_);  // Open's wait, which Close ends
  // Keeps Paho looking at new sockets while a reconnection attempt is under way.
  std::optional<PahoWaker::Hold> attempt_hold_ TARNWELL_GUARDED_BY(mtx_);

  Mutex handlers_mtx_;
  SmallMap<std::string, std::shared_ptr<MessageHandler>> handlers_
      TARNWELL_GUARDED_BY(handlers_mtx_);
};

}  // namespace tarnwell::device
