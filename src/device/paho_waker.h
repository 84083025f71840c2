#pragma once
// PahoWaker: makes new MQTT connections of this process start without Paho's idle pause.
//
// Paho C 1.3.11 runs one receive thread for all clients of a process. It waits on the sockets
// it knows with a time-out of one second and only looks at a socket that was added meanwhile
// (a connection being made) when that wait ends, so every connect after the first client takes
// up to two of those waits, about 2 s, and connects made one after another add up.
//
// The waker keeps one extra Paho client connected to a loopback socket that it answers itself
// (CONNACK, no keep-alive) and, while somebody holds a Hold, writes an empty PINGRESP on that
// socket every few milliseconds. The packet ends the receive thread's wait, so a socket added
// meanwhile is looked at at once; Paho takes an unsolicited PINGRESP as a no-op. No thread is
// added: the pokes run on the TimerService. When the waker cannot be set up, Hold does nothing
// and connects just take their usual time.
// Thread-safe.

#include <cstdint>

namespace tarnwell::device {

class PahoWaker {
 public:
  // Keeps the pokes going while it lives.
  class Hold {
   public:
    // `setUp`: set the waker up if that has not been tried yet (never on one of Paho's threads);
    // otherwise the hold works only once it is set up.
    explicit Hold(bool setUp);
    ~Hold();
    Hold(Hold&& other) noexcept : active_(other.active_) { other.active_ = false; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    bool active_ = false;
  };
};

}  // namespace tarnwell::device
