#include "framework/pager/pager.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/pager/raw_terminal.h"

namespace tarnwell::pager {
namespace {

constexpr int kFallbackColumns = 80;
constexpr int kFallbackRows = 24;

// Cursor to the top left, then erase the whole screen.
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";

Error WriteStdout(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return Error(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  if (std::fflush(stdout) != 0) {
    return Error(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  return {};
}

Error ClearScreen() {
  if (Error err = WriteStdout(kClearScreen)) {
    return Error("cannot clear the screen: " + err.Text());
  }
  return {};
}

std::string Prompt(int page, int count) {
  return "Page (" + std::to_string(page) + "/" + std::to_string(count) + ") [Esc or Ctrl+C: quit]:";
}

}  // namespace

Pager::Pager() { Init(); }

void Pager::Init() {
  // F_GETFD fails on a closed descriptor, so -1 marks a process without standard output; a pipe or
  // file passes here and is turned down by the ioctl in TerminalSize.
  terminal_ = fcntl(STDOUT_FILENO, F_GETFD) != -1 ? STDOUT_FILENO : -1;
  print_fun_ = [](std::string_view text) { (void)WriteStdout(text); };
  clear_fun_ = ClearScreen;
}

Result<std::pair<int, int>> Pager::TerminalSize() const {
  if (terminal_ < 0) return {{}, Error("there is no standard output")};
  struct winsize ws {};
  if (ioctl(terminal_, TIOCGWINSZ, &ws) != 0) {
    if (errno == ENOTTY || errno == EINVAL) return {{}, Error("standard output is not a console")};
    return {{}, Error(std::string("cannot read the console size: ") + std::strerror(errno))};
  }
  // A console may report zero for a size it does not know; each side falls back alone, so 0
  // columns and 50 rows give 80 by 50.
  const int width = ws.ws_col > 0 ? ws.ws_col : kFallbackColumns;
  const int height = ws.ws_row > 0 ? ws.ws_row : kFallbackRows;
  return {{width, height}, {}};
}

Result<Pages> Pager::GetPages(std::string_view text) const {
  auto size = TerminalSize();
  if (size.err) return {{}, size.err};
  return {SplitIntoPages(text, size.value.first, size.value.second), {}};
}

Error Pager::Print(std::string_view text) {
  RawTerminal term;  // restores the console on every return, also by unwinding
  if (Error err = term.Open()) return err;

  auto pages = GetPages(text);
  if (pages.err) {
    term.Close();
    return pages.err;
  }
  const int count = static_cast<int>(pages.value.size());

  for (bool quit = false; !quit;) {
    if (Error err = clear_fun_()) {
      term.Close();
      return err;
    }
    if (auto it = pages.value.find(cursor_); it != pages.value.end()) print_fun_(it->second);
    print_fun_(Prompt(cursor_, count));

    auto event = term.Next();
    if (event.err) {
      term.Close();
      return event.err;
    }
    if (event.value.type != TerminalEvent::Type::kKeyPress) continue;  // resize: redraw
    switch (event.value.key) {
      case Key::kEsc:
      case Key::kCtrlC:
        quit = true;
        break;
      case Key::kEnter:
      case Key::kRight:
      case Key::kDown:
        if (cursor_ < count) ++cursor_;
        break;
      case Key::kLeft:
      case Key::kUp:
        if (cursor_ > 1) --cursor_;
        break;
      case Key::kOther:
        break;
    }
  }

  (void)clear_fun_();
  term.Close();
  return {};
}

}  // namespace tarnwell::pager
