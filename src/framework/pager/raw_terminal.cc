#include "framework/pager/raw_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace tarnwell::pager {
namespace {

// How long to wait for the rest of an escape sequence before a lone ESC counts as
// the Esc key. Terminals send a whole sequence in one write; this only matters when
// a sequence is split on its way (slow links).
constexpr int kEscapeWaitMs = 100;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kStopSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);

// Wake-up bytes written by the signal handlers into the self-pipe.
constexpr char kWakeStop = 'S';
constexpr char kWakeResize = 'W';

// Process-wide state shared with the signal handlers. It is written only by Open() and
// Close() while the handlers are not installed (or, for g_raw, as a flag the handlers
// test), so the handlers read settled values.
std::atomic<bool> g_in_use{false};
int g_tty_fd = -1;
struct termios g_saved_termios;
volatile sig_atomic_t g_raw = 0;  // the console is in raw mode and must be restored
struct sigaction g_old_stop[kStopSignalCount];
bool g_stop_installed[kStopSignalCount];
struct sigaction g_old_winch;
// Self-pipe from the handlers to Next(). Created once and kept for the life of the
// process, so a handler running late on another thread never writes into a closed or
// reused descriptor.
int g_wake[2] = {-1, -1};

std::string ErrnoText(int err) { return std::strerror(err); }

void WriteWake(char c) {
  if (g_wake[1] >= 0) {
    [[maybe_unused]] ssize_t n = write(g_wake[1], &c, 1);
  }
}

extern "C" void OnStopSignal(int sig) {
  const int saved_errno = errno;
  if (g_raw) {
    tcsetattr(g_tty_fd, TCSANOW, &g_saved_termios);
    g_raw = 0;
    // Leave the prompt line so that whatever the shell prints next starts on its own line.
    static const char kNewLine[] = "\r\n";
    [[maybe_unused]] ssize_t n = write(g_tty_fd, kNewLine, 2);
  }
  for (int i = 0; i < kStopSignalCount; ++i) {
    if (kStopSignals[i] == sig && g_stop_installed[i]) sigaction(sig, &g_old_stop[i], nullptr);
  }
  WriteWake(kWakeStop);
  // Blocked while this handler runs; delivered with the program's own disposition
  // as soon as the handler returns.
  raise(sig);
  errno = saved_errno;
}

extern "C" void OnResize(int) {
  const int saved_errno = errno;
  WriteWake(kWakeResize);
  errno = saved_errno;
}

Error EnsureWakePipe() {
  if (g_wake[0] >= 0) {
    char buf[64];
    while (read(g_wake[0], buf, sizeof buf) > 0) {
    }
    return {};
  }
  int fds[2];
  if (pipe(fds) != 0) return Error("cannot set up the console: " + ErrnoText(errno));
  for (int fd : fds) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  g_wake[0] = fds[0];
  g_wake[1] = fds[1];
  return {};
}

// The stop signals and SIGWINCH: what the handlers block while they run, and what the
// pager's thread blocks outside its wait for input.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  sigaddset(&set, SIGWINCH);
  return set;
}

void InstallHandlers() {
  struct sigaction sa {};
  sa.sa_mask = HandledSignals();
  sa.sa_flags = 0;

  for (int i = 0; i < kStopSignalCount; ++i) {
    g_stop_installed[i] = false;
    struct sigaction old {};
    if (sigaction(kStopSignals[i], nullptr, &old) != 0) continue;
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;  // stays ignored
    g_old_stop[i] = old;
    sa.sa_handler = OnStopSignal;
    if (sigaction(kStopSignals[i], &sa, nullptr) == 0) g_stop_installed[i] = true;
  }
  sa.sa_handler = OnResize;
  sigaction(SIGWINCH, &sa, &g_old_winch);
}

void RestoreHandlers() {
  sigaction(SIGWINCH, &g_old_winch, nullptr);
  for (int i = 0; i < kStopSignalCount; ++i) {
    if (g_stop_installed[i]) sigaction(kStopSignals[i], &g_old_stop[i], nullptr);
    g_stop_installed[i] = false;
  }
}

}  // namespace

Error RawTerminal::Open() {
  if (open_) return {};
  bool expected = false;
  if (!g_in_use.compare_exchange_strong(expected, true)) {
    return Error("the console is already in use by another pager");
  }

  int fd = STDIN_FILENO;
  bool owns = false;
  if (!isatty(STDIN_FILENO)) {
    fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      g_in_use = false;
      return Error("cannot open the console for key input: " + ErrnoText(err));
    }
    owns = true;
  }
  auto fail = [&](std::string text) {
    if (owns) close(fd);
    g_in_use = false;
    return Error(std::move(text));
  };

  struct termios saved {};
  if (tcgetattr(fd, &saved) != 0)
    return fail("cannot read the console settings: " + ErrnoText(errno));
  if (Error err = EnsureWakePipe()) return fail(err.Text());

  // This thread takes the handled signals only inside its wait for input (ppoll with the
  // mask it had before): a signal that comes while the pager draws waits for that wait
  // instead of racing it. Threads that do not block them still run the handlers at once.
  const sigset_t handled = HandledSignals();
  if (const int err = pthread_sigmask(SIG_BLOCK, &handled, &wait_mask_); err != 0) {
    return fail("cannot set up the console: " + ErrnoText(err));
  }
  g_tty_fd = fd;
  g_saved_termios = saved;
  InstallHandlers();

  struct termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_raw = 1;  // set first: a signal from here on restores the saved settings
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    const int err = errno;
    g_raw = 0;
    RestoreHandlers();
    pthread_sigmask(SIG_SETMASK, &wait_mask_, nullptr);
    g_tty_fd = -1;
    return fail("cannot switch the console to raw mode: " + ErrnoText(err));
  }

  input_fd_ = fd;
  owns_input_fd_ = owns;
  pending_.clear();
  open_ = true;
  return {};
}

Result<TerminalEvent> RawTerminal::Next() {
  using Type = TerminalEvent::Type;
  if (!open_) return {{}, Error("the console is not open")};
  for (;;) {
    if (!pending_.empty()) {
      const DecodedKey d = DecodeKey(pending_, /*more_may_follow=*/true);
      if (d.length > 0) {
        pending_.erase(0, d.length);
        return {{Type::kKeyPress, d.key}, {}};
      }
    }

    struct pollfd fds[2] = {{input_fd_, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    const struct timespec escape_wait = {0, kEscapeWaitMs * 1'000'000L};
    const int n = ppoll(fds, 2, pending_.empty() ? nullptr : &escape_wait, &wait_mask_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, Error("cannot wait for console input: " + ErrnoText(errno))};
    }
    if (n == 0) {  // the rest of an escape sequence did not come
      const DecodedKey d = DecodeKey(pending_, /*more_may_follow=*/false);
      pending_.erase(0, d.length);
      return {{Type::kKeyPress, d.key}, {}};
    }

    if (fds[1].revents & POLLIN) {
      bool stop = false;
      bool resize = false;
      char buf[64];
      ssize_t r;
      while ((r = read(g_wake[0], buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < r; ++i) {
          stop = stop || buf[i] == kWakeStop;
          resize = resize || buf[i] == kWakeResize;
        }
      }
      if (stop) return {{}, Error("the pager was interrupted by a signal")};
      if (resize) return {{Type::kResize, Key::kOther}, {}};
    }

    if (fds[0].revents & POLLNVAL) return {{}, Error("the console input is not open")};
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[256];
      const ssize_t r = read(input_fd_, buf, sizeof buf);
      if (r > 0) {
        pending_.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r == 0) return {{}, Error("the console input was closed")};
      if (errno == EINTR || errno == EAGAIN) continue;
      return {{}, Error("cannot read from the console: " + ErrnoText(errno))};
    }
  }
}

void RawTerminal::Close() {
  if (!open_) return;
  // Settings first, dispositions second: a signal in between finds the console already
  // restored rather than ending the process with the console still raw.
  if (g_raw) tcsetattr(input_fd_, TCSANOW, &g_saved_termios);
  g_raw = 0;
  RestoreHandlers();
  // A signal that came after the last wait is delivered here, with the program's own
  // disposition and the console already restored.
  pthread_sigmask(SIG_SETMASK, &wait_mask_, nullptr);
  if (owns_input_fd_) close(input_fd_);
  input_fd_ = -1;
  owns_input_fd_ = false;
  g_tty_fd = -1;
  pending_.clear();
  open_ = false;
  g_in_use = false;
}

}  // namespace tarnwell::pager
