#pragma once
// RawTerminal: the console as the pager uses it, one key press at a time.
//
// Open() switches the console's input to raw mode: no line buffering, no echo, and
// Ctrl+C arrives as a key press instead of raising SIGINT. Output processing is left on,
// so "\n" still starts a new line at the left edge. Close() (also run by the destructor)
// puts back the console settings and signal dispositions exactly as Open() found them.
//
// The console is restored on every way out: a normal Close(), an error, destruction
// during stack unwinding, and a termination signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
// arriving while the console is raw: the handler restores the settings, re-installs the
// disposition the program had before and raises the signal again, so the process ends
// (or the program's own handler runs) with the console back in its usual state. Signals
// that the program ignored when Open() ran stay ignored.
//
// While open, the calling thread blocks those signals and SIGWINCH except inside Next()'s
// wait, so they are handled at a point where the wait sees them; Close() restores the
// thread's signal mask, which delivers any that came after the last wait.
//
// Input is read from standard input when it is a console, else from /dev/tty.
//
// Thread safety: one RawTerminal may be open per process at a time (Open() fails
// otherwise); its methods must be called from one thread. POSIX only.

#include <signal.h>

#include <string>

#include "base/error.h"
#include "framework/pager/key_decoder.h"

namespace tarnwell::pager {

struct TerminalEvent {
  enum class Type {
    kKeyPress,  // `key` holds the key
    kResize,    // the console window changed size
  };
  Type type = Type::kKeyPress;
  Key key = Key::kOther;
};

class RawTerminal {
 public:
  RawTerminal() = default;
  ~RawTerminal() { Close(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Switches the console to raw mode. On error nothing is changed.
  Error Open();

  // Blocks until the next key press or resize. Fails when the console input ends or
  // breaks, and when a termination signal arrived whose previous handler let the
  // process go on. Must be called only while open.
  Result<TerminalEvent> Next();

  // Restores the console and the signal dispositions. Idempotent.
  void Close();

 private:
  bool open_ = false;
  int input_fd_ = -1;
  bool owns_input_fd_ = false;  // input_fd_ was opened from /dev/tty
  std::string pending_;         // bytes read but not yet decoded
  sigset_t wait_mask_{};        // the thread's signal mask before Open(), used while waiting
};

}  // namespace tarnwell::pager
