#pragma once
// Termination signals: SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGABRT end the run.
//
// They are received synchronously by a dedicated thread (SignalListener), never by a
// handler. For that, the set must be blocked in EVERY thread of the process: start-up calls
// BlockTerminationSignals() first thing in main, before any thread exists (gRPC, the timer
// service and the logger start threads), so that every later thread inherits the mask.
// A thread that does not block them would take the signal with its default action and end the
// process at once. SIGKILL cannot be caught and is not part of the set. abort() still ends the
// process: it unblocks SIGABRT for the calling thread before raising it.

#include <csignal>
#include <thread>

#include "framework/kit/chan.h"
#include "framework/kit/context.h"

namespace tarnwell::client {

// The set of termination signals.
sigset_t TerminationSignals();

// Blocks the termination signals in the calling thread (and so in every thread it starts
// afterwards). Call it first thing in main. Returns false when the mask could not be set.
bool BlockTerminationSignals();

// SignalListener: a thread that waits for a termination signal and puts its number on a queue
// (without waiting: with the queue full, the signal is dropped, one is enough). It ends when
// ctx ends; the destructor cancels nothing but waits for it, so ctx must end first.
class SignalListener {
 public:
  SignalListener(Chan<int> terminate, Context ctx);
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

 private:
  void Run(Chan<int> terminate);

  Context ctx_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  CancelRegistration wake_;
  std::thread thread_;
};

}  // namespace tarnwell::client
