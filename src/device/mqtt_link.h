#pragma once
// MqttLink: one MQTT client of a device, its connection and its own reconnection.
//
// Built on libmosquitto driven by the process's LinkLoop (link_loop.h): one epoll thread serves
// every link, so the work per received document does not grow with the number of devices. The
// link speaks MQTT 3.1.1; a CONNECT exchange that is refused or broken after the TCP connection
// was made is repeated once with MQTT 3.1, and the level that succeeded first is kept for the
// reconnection attempts. After the loss of an established connection the link tries again at
// once, then after pauses of first, 2*first, 4*first ... capped at the longest pause, until an
// attempt succeeds or Close is called. Each attempt (TCP connection and CONNACK) is given
// `connect_timeout`. QoS 1 publications made while reconnecting are held (at most
// `max_buffered_messages`) and sent once the connection is back. A PINGREQ left unanswered for
// `ping_timeout` counts as a lost connection; a SUBSCRIBE left unanswered for
// `subscribe_timeout` is logged ("Subscription not acknowledged, subscribing again") and sent
// again, until answered or the connection ends.
//
// Threads. Callbacks and message handlers run on the loop thread and must return quickly: they
// may take short locks but never wait for I/O, for the gateway or for a lock held across I/O.
// Callbacks of one link are called one at a time, in the order of the events (lost, then
// reconnecting before every attempt, then established). All operations are thread-safe; called
// from another thread they are handed to the loop thread, called from a callback or handler
// they run at once. Open and Wait block and must never be called on the loop thread.
//
// Ownership and lifetime. The owner destroys the link on a thread that is not the loop thread:
// the destructor closes the link and waits until no callback or handler of it runs any more.
// Operations still under way then fail.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/kit/context.h"
#include "base/error.h"
#include "framework/kit/mutex.h"

namespace tarnwell::device {

class MqttLink {
 public:
  struct Settings {
    // "tcp://host:port"; an IPv6 literal host in brackets ("tcp://[::1]:1883").
    std::string server_uri;
    std::string client_id;  // must not be empty
    // Empty for a direct connection; "http://[user:password@]host:port" for a tunnel through an
    // HTTP proxy (CONNECT), "socks5://[user:password@]host:port" for a SOCKS5 proxy. A proxy of
    // any other kind fails Open with an error that names it.
    std::string proxy;
    bool tls = false;  // verifies the broker's certificate (ca_file, or the system's store)
    std::string ca_file, cert_file, key_file;
    std::string username, password;  // user name (and password) sent in the CONNECT
    bool clean_session = true;
    uint64_t thing_id = 0;                             // named in the link's own log lines
    std::chrono::milliseconds connect_timeout{10000};  // one attempt: TCP connection and CONNACK
    std::chrono::milliseconds first_reconnect_pause{1000};
    std::chrono::milliseconds max_reconnect_pause{10000};
    std::chrono::milliseconds close_timeout{10000};  // for the destructor's Close
    std::chrono::seconds keep_alive{30};             // at least 5 s
    std::chrono::milliseconds ping_timeout{10000};
    std::chrono::milliseconds subscribe_timeout{10000};
    int max_buffered_messages = 1024;
  };

  // Called one at a time, in the order of the events, with the link they come from, on the
  // loop thread: they must not block.
  struct Callbacks {
    std::function<void(MqttLink&)> established;  // after every successful connection
    std::function<void(MqttLink&, const Error& cause)>
        lost;                                     // after an established connection broke
    std::function<void(MqttLink&)> reconnecting;  // before every reconnection attempt
  };

  // Called on the loop thread for each message of its topic, one message at a time in arrival
  // order. Returns false to drop the subscription: the handler is removed and the topic
  // unsubscribed without waiting for the answer.
  using MessageHandler = std::function<bool(const std::string& topic, std::string_view payload)>;

  // What became of one operation handed to the client (connect, subscribe, publish,
  // unsubscribe). Thread-safe.
  class Op {
   public:
    bool Done() const;
    // No error when the operation succeeded; the error when it failed. Meaningful once Done.
    Error Outcome() const;

    Op() = default;
    // Records the outcome and ends the waits; later outcomes are ignored.
    void Complete(Error err);
    // Adds a wait that Complete ends; false (nothing added) when already complete.
    bool AddWaiter(const Context& done);

   private:
    mutable Mutex mtx_;
    bool done_ TARNWELL_GUARDED_BY(mtx_) = false;
    Error err_ TARNWELL_GUARDED_BY(mtx_);
    std::vector<Context> waiters_ TARNWELL_GUARDED_BY(mtx_);
  };
  // An operation handed to the client. Never null: one refused at once (for instance a
  // subscription while not connected) is complete with the error.
  using Operation = std::shared_ptr<Op>;

  MqttLink(Settings settings, Callbacks callbacks);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Starts the first connection and waits for its outcome at most `wait`, and no longer than
  // `cancel` runs or the link is open. Returns no error on success, ErrConnectionTimeout when
  // there was no outcome in time (the attempt goes on; a later success is reported through
  // Callbacks::established as usual), ErrConnectionCanceled when `cancel` ended or Close was
  // called first, otherwise the error, which names the broker's address and the reason. A failed
  // first connection is not retried. Called once.
  Error Open(std::chrono::milliseconds wait, const Context& cancel = Context::Background());

  // True while connected and while reconnecting after a loss; false while the first connection
  // is under way, after it failed and after Close.
  bool IsUp() const;

  // Stops reconnecting and disconnects (a DISCONNECT is sent on an established connection).
  // Events that arrive afterwards are ignored, and a connection attempt under way is ended.
  // Idempotent; never fails.
  void Close(std::chrono::milliseconds close_timeout) { BeginClose(close_timeout).Wait(); }
  // The same without waiting: returns a context that ends once the link is closed. Lets an
  // owner close many links in parallel without a thread per link.
  Context BeginClose(std::chrono::milliseconds close_timeout);

  // Registers the handler for the topic (replacing an earlier one) and subscribes it.
  Operation Subscribe(const std::string& topic, int qos, MessageHandler handler);
  // Removes the topic's handler and unsubscribes it.
  Operation Unsubscribe(const std::string& topic);
  // Publishes the payload, not retained. While reconnecting a QoS 1 publication is held until
  // the connection is back (it fails when too many are held already).
  Operation Publish(const std::string& topic, std::string_view payload, int qos);

  // Back-pressure: Pause stops reading the link's socket (the broker holds what the device
  // publishes meanwhile); messages already read are kept, in order, and handed to their handlers
  // after Resume, before anything newer. Neither the broker's keep-alive nor the ping time-out
  // counts a pause as a dead broker; a pause longer than about two keep-alive periods ends the
  // connection all the same (the broker's PINGRESP stays unread). Calls nest: the link reads
  // again once every Pause has had its Resume. Thread-safe. From a message handler Pause takes
  // effect at once (the next message waits); from another thread it is handed to the loop
  // thread, so a message being delivered meanwhile still arrives.
  void Pause();
  void Resume();
  // Pause, with its Resume as the returned callable: to be called once, on any thread, also after
  // the link is gone (it then has nothing left to resume). For an owner that may outlive the
  // link while it holds the link back.
  std::function<void()> Hold();

  // Cancels `ctx` once the link is paused (at once when it is paused now): nothing it waits for
  // from the broker can be read then. Thread-safe.
  void EndOnPause(const Context& ctx);
  // Waits until the operation has completed or `until` has ended; true when it completed.
  bool Wait(const Operation& op, const Context& until);

  class Core;  // the part that lives on the loop thread

 private:
  const std::shared_ptr<Core> core_;
};

}  // namespace tarnwell::device
