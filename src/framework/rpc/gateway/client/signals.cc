/*
 * Receives termination signals on a dedicated thread and passes their numbers to a channel. The
 * thread polls two descriptors: a signalfd for the signals and an eventfd written when the context
 * is cancelled, which gets it out of a poll without timeout. Blocking and signalfd share one set,
 * so no signal is listened for that BlockTerminationSignals leaves unblocked.
 */
#include "framework/rpc/gateway/client/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tarnwell::client {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) sigaddset(&set, s);
  return set;
}

bool BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

SignalListener::SignalListener(Chan<int> terminate, Context ctx) : ctx_(std::move(ctx)) {
  const sigset_t set = TerminationSignals();
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ >= 0) {
    // Never blocks: an eventfd counter takes the write at once.
    wake_ = ctx_.OnCancel([fd = wake_fd_] {
      const uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
  }
  // Started last, so that Run finds both descriptors already set.
  thread_ = std::thread([this, terminate] { Run(terminate); });
}

SignalListener::~SignalListener() {
  if (thread_.joinable()) thread_.join();
  // Must come before wake_fd_ is closed: a later callback would write to a closed or reused
  // descriptor number.
  wake_.Reset();
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void SignalListener::Run(Chan<int> terminate) {
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    ctx_.Wait();  // without the descriptors no signal can be received; just live as long as ctx
    return;
  }
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!ctx_.Done()) {
    const int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ctx_.Wait();
      return;
    }
    // Checked before the signal descriptor, so once ctx has ended a signal pending at the same
    // time is not forwarded.
    if (fds[1].revents) return;  // ctx ended
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        (void)terminate.TrySend(static_cast<int>(info.ssi_signo));
      }
    }
  }
}

}  // namespace tarnwell::client
