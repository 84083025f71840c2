// The pager driven as a person uses it: pager_demo runs in a real console (a detached
// tmux session of 80 x 25 on a private server socket); keys are typed with send-keys
// and the screen is read with capture-pane. Each test has its own tmux server on a
// socket in its own temporary directory. The pane's output is also streamed through
// pipe-pane into a FIFO, so the test waits for each redraw (each prompt) instead of
// guessing when it is done.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pager/demo_text.h"

extern char** environ;

namespace tarnwell::pager {
namespace {

namespace fs = std::filesystem;
using testing::LineLabel;

constexpr auto kWaitLimit = std::chrono::seconds(30);

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs a program (found on PATH) with standard input from /dev/null and collects its
// output. `new_session` runs it in a session of its own, without a controlling console.
CommandResult RunProgram(const std::vector<std::string>& args, bool new_session = false) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  CommandResult result;
  if (rc == 0) {
    // Outputs here are small; reading one after the other cannot fill a pipe.
    result.out = ReadAll(out[0]);
    result.err = ReadAll(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(out[0]);
  close(err[0]);
  return result;
}

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> words;
  std::stringstream ss(s);
  for (std::string w; ss >> w;) words.push_back(w);
  return words;
}

// Finds the first complete prompt "Page (<n>/<count>) [Esc or Ctrl+C: quit]:" and
// returns "<n>/<count>".
std::optional<std::string> FindPrompt(std::string_view s, size_t* end) {
  static constexpr std::string_view kHead = "Page (";
  static constexpr std::string_view kTail = ") [Esc or Ctrl+C: quit]:";
  for (size_t at = s.find(kHead); at != std::string_view::npos; at = s.find(kHead, at + 1)) {
    const size_t numbers = at + kHead.size();
    const size_t close = s.find(kTail, numbers);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = s.substr(numbers, close - numbers);
    const size_t slash = inner.find('/');
    const bool digits_only = inner.find_first_not_of("0123456789/") == std::string_view::npos;
    if (digits_only && slash != std::string_view::npos && slash > 0 && slash + 1 < inner.size() &&
        inner.find('/', slash + 1) == std::string_view::npos) {
      *end = close + kTail.size();
      return std::string(inner);
    }
  }
  return std::nullopt;
}

class PagerConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("tmux")) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/tarnwell-pager-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A server of our own, on a socket inside the test's directory.
    socket_ = (dir_ / "tmux.sock").string();
    std::ofstream(dir_ / "tmux.conf") << "set -g status off\n"
                                         "set -g remain-on-exit on\n"
                                         "set -g escape-time 0\n";
    const fs::path fifo = dir_ / "stream";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    stream_fd_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(stream_fd_, 0);
    // Our own writer keeps the FIFO from reporting end of stream between pipe-pane writers.
    keep_open_fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keep_open_fd_, 0);
  }

  void TearDown() override {
    if (started_) Tmux({"kill-server"});
    if (stream_fd_ >= 0) close(stream_fd_);
    if (keep_open_fd_ >= 0) close(keep_open_fd_);
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Runs a tmux command on the test's server. `limit`: seconds after which the command is
  // killed (0: none), for the questions asked when the server itself may be what hangs.
  CommandResult Tmux(std::vector<std::string> args, int limit = 0) {
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", (dir_ / "tmux.conf").string()});
    if (limit > 0) args.insert(args.begin(), {"timeout", std::to_string(limit)});
    return RunProgram(args);
  }

  // Starts pager_demo with `demo_args` in a fresh 80 x 25 console; the pane's shell
  // records the console settings before and after it, and its exit status.
  void Start(const std::vector<std::string>& demo_args) {
    std::string args;
    for (const auto& a : demo_args) args += " '" + a + "'";
    std::ofstream(dir_ / "run.sh") << "cd '" << dir_.string() << "' || exit 1\n"
                                   << "tmux -S '" << socket_ << "' wait-for go\n"
                                   << "stty -g > before\n"
                                   << "'" << PAGER_DEMO << "'" << args << "\n"
                                   << "echo $? > status\n"
                                   << "stty -g > after\n"
                                   << "stty -a > after_a\n"
                                   << "echo pager-test-finished\n"
                                   // Keep the pane alive so that its screen stays as it is.
                                   << "exec cat > /dev/null\n";
    ASSERT_EQ(Tmux({"new-session", "-d", "-s", "pager", "-x", "80", "-y", "25",
                    "sh '" + (dir_ / "run.sh").string() + "'"})
                  .status,
              0);
    started_ = true;
    ASSERT_EQ(Tmux({"pipe-pane", "-t", "pager", "exec cat > '" + (dir_ / "stream").string() + "'"})
                  .status,
              0);
    ASSERT_EQ(Tmux({"display-message", "-p", "-t", "pager", "#{pane_width}x#{pane_height}"}).out,
              "80x25\n");
    ASSERT_EQ(Tmux({"wait-for", "-S", "go"}).status, 0);
  }

  // Waits until `find` locates something in the pane's output after what earlier waits
  // consumed; consumes up to the end of it and returns what `find` reported (empty when
  // the output did not come). `find` returns the found text and sets its end offset.
  template <class Finder>
  std::string WaitFor(Finder find) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
      const std::string_view rest = std::string_view(stream_).substr(consumed_);
      size_t end = 0;
      if (auto found = find(rest, &end)) {
        consumed_ += end;
        return *found;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "console output did not show the expected text; unread output:\n"
                      << rest << "\n"
                      << Diagnosis();
        return {};
      }
      struct pollfd p = {stream_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char buf[4096];
        const ssize_t n = read(stream_fd_, buf, sizeof buf);
        if (n > 0) stream_.append(buf, static_cast<size_t>(n));
      }
    }
  }

  void WaitForText(const std::string& text) {
    WaitFor([&text](std::string_view rest, size_t* end) -> std::optional<std::string> {
      const size_t at = rest.find(text);
      if (at == std::string_view::npos) return std::nullopt;
      *end = at + text.size();
      return text;
    });
  }

  // Waits for the next drawing of the prompt and returns "<page>/<count>".
  std::string NextPrompt() {
    const std::string found = WaitFor(FindPrompt);
    return found.empty() ? std::string("none") : found;
  }

  void WaitFinished() { WaitForText("pager-test-finished"); }

  void Keys(const std::vector<std::string>& keys) {
    for (const auto& key : keys) ASSERT_EQ(Tmux({"send-keys", "-t", "pager", key}).status, 0);
  }

  // Types one key and returns the prompt of the redraw that follows.
  std::string Press(const std::string& key) {
    Keys({key});
    return NextPrompt();
  }

  std::vector<std::string> Screen() {
    std::vector<std::string> rows;
    std::stringstream ss(Tmux({"capture-pane", "-p", "-t", "pager"}).out);
    for (std::string row; std::getline(ss, row);) rows.push_back(row);
    rows.resize(25);
    return rows;
  }

  int ExitStatus() { return std::atoi(ReadFile(dir_ / "status").c_str()); }

  // What a wait that ran out found: the pane (alive or not, with its exit status), its
  // screen, and the kernel's view of the watched process (run state, where it sleeps,
  // pending, blocked and caught signals).
  std::string Diagnosis() {
    constexpr int kLimit = 5;
    std::string text =
        "pane dead/status/pid: " + Tmux({"display-message", "-p", "-t", "pager",
                                         "#{pane_dead} #{pane_dead_status} #{pane_pid}"},
                                        kLimit)
                                       .out;
    text += "screen:\n" + Tmux({"capture-pane", "-p", "-t", "pager"}, kLimit).out;
    const auto describe = [&text](pid_t pid) {
      const fs::path proc = "/proc/" + std::to_string(pid);
      text += "process " + std::to_string(pid) + " stat: " + ReadFile(proc / "stat");
      text += "wchan: " + ReadFile(proc / "wchan") + "\n";
      std::stringstream status(ReadFile(proc / "status"));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("State", 0) == 0 || line.rfind("Sig", 0) == 0 ||
            line.rfind("ShdPnd", 0) == 0)
          text += line + "\n";
      }
    };
    const auto words = Words(text.substr(0, text.find('\n')));
    if (!words.empty()) describe(std::atoi(words.back().c_str()));  // the pane's shell
    if (watched_ > 0) describe(watched_);
    return text;
  }

  // The console is back in its usual mode: exactly the settings it had before the pager
  // ran, which include line editing, echo and signal keys.
  void ExpectConsoleRestored() {
    const std::string before = ReadFile(dir_ / "before");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(ReadFile(dir_ / "after"), before);
    const auto words = Words(ReadFile(dir_ / "after_a"));
    for (const char* flag : {"icanon", "echo", "isig", "icrnl"}) {
      EXPECT_NE(std::find(words.begin(), words.end(), flag), words.end()) << flag;
    }
  }

  fs::path dir_;
  std::string socket_;
  bool started_ = false;
  int stream_fd_ = -1;
  int keep_open_fd_ = -1;
  std::string stream_;
  size_t consumed_ = 0;
  pid_t watched_ = -1;  // the pager's process, once a test knows it
};

TEST_F(PagerConsoleTest, PagesForwardAndBackWithinBoundsAndQuitsWithEsc) {
  Start({});
  ASSERT_EQ(NextPrompt(), "1/3");
  auto screen = Screen();
  EXPECT_EQ(screen[0], LineLabel(1));
  EXPECT_EQ(screen[22], LineLabel(23));
  EXPECT_EQ(screen[23], "Page (1/3) [Esc or Ctrl+C: quit]:");

  // Before the first page there is nothing: the arrows only redraw.
  EXPECT_EQ(Press("Left"), "1/3");
  EXPECT_EQ(Press("Up"), "1/3");

  EXPECT_EQ(Press("Enter"), "2/3");
  screen = Screen();
  EXPECT_EQ(screen[0], LineLabel(24));
  // Line 030 is wrapped after 79 characters onto the next row.
  EXPECT_EQ(screen[6].size(), 79u);
  EXPECT_EQ(screen[6].substr(0, 9), LineLabel(30) + " ");
  EXPECT_EQ(screen[6] + screen[7], testing::DemoText().substr(29 * 9, 150));
  EXPECT_EQ(screen[8], LineLabel(31));
  EXPECT_EQ(screen[22], LineLabel(45));
  EXPECT_EQ(screen[23], "Page (2/3) [Esc or Ctrl+C: quit]:");

  EXPECT_EQ(Press("Right"), "3/3");
  screen = Screen();
  EXPECT_EQ(screen[0], LineLabel(46));
  EXPECT_EQ(screen[4], LineLabel(50));
  EXPECT_EQ(screen[5], "Page (3/3) [Esc or Ctrl+C: quit]:");
  EXPECT_EQ(screen[6], "");

  // After the last page there is nothing: Enter and the arrows only redraw.
  EXPECT_EQ(Press("Down"), "3/3");
  EXPECT_EQ(Press("Enter"), "3/3");
  EXPECT_EQ(Press("Right"), "3/3");

  EXPECT_EQ(Press("Up"), "2/3");
  EXPECT_EQ(Press("Left"), "1/3");
  // Any other key draws the same page again.
  EXPECT_EQ(Press("x"), "1/3");
  EXPECT_EQ(Press("Space"), "1/3");
  EXPECT_EQ(Press("PageDown"), "1/3");

  Keys({"Escape"});
  WaitFinished();
  EXPECT_EQ(ExitStatus(), 0);
  // The screen was cleared on the way out: only what the shell wrote afterwards is left.
  screen = Screen();
  EXPECT_EQ(screen[0], "pager-test-finished");
  for (size_t i = 1; i < screen.size(); ++i) EXPECT_EQ(screen[i], "") << "row " << i;
  ExpectConsoleRestored();
}

TEST_F(PagerConsoleTest, CtrlCQuitsFromAnyPage) {
  Start({});
  ASSERT_EQ(NextPrompt(), "1/3");
  EXPECT_EQ(Press("Enter"), "2/3");
  Keys({"C-c"});
  WaitFinished();
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_EQ(Screen()[0], "pager-test-finished");
  ExpectConsoleRestored();
}

TEST_F(PagerConsoleTest, ResizeRedrawsTheSamePagesWithoutSplittingAgain) {
  Start({});
  ASSERT_EQ(NextPrompt(), "1/3");
  ASSERT_EQ(Tmux({"resize-window", "-t", "pager", "-x", "100", "-y", "30"}).status, 0);
  // At 100 x 30 the text would take two pages; the split made at the start stays.
  EXPECT_EQ(NextPrompt(), "1/3");
  EXPECT_EQ(Press("Right"), "2/3");
  EXPECT_EQ(Screen()[0], LineLabel(24));
  Keys({"Escape"});
  WaitFinished();
  EXPECT_EQ(ExitStatus(), 0);
  ExpectConsoleRestored();
}

TEST_F(PagerConsoleTest, EmptyTextShowsPromptForPageOneOfZero) {
  Start({"--empty"});
  ASSERT_EQ(NextPrompt(), "1/0");
  EXPECT_EQ(Screen()[0], "Page (1/0) [Esc or Ctrl+C: quit]:");
  EXPECT_EQ(Press("Enter"), "1/0");
  EXPECT_EQ(Press("Left"), "1/0");
  Keys({"Escape"});
  WaitFinished();
  EXPECT_EQ(ExitStatus(), 0);
  ExpectConsoleRestored();
}

TEST_F(PagerConsoleTest, TerminationSignalRestoresTheConsole) {
  Start({"--pid-file", (dir_ / "pid").string()});
  ASSERT_EQ(NextPrompt(), "1/3");
  const pid_t pid = std::atoi(ReadFile(dir_ / "pid").c_str());
  ASSERT_GT(pid, 0);
  watched_ = pid;
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  WaitFinished();
  EXPECT_EQ(ExitStatus(), 128 + SIGTERM);  // ended by the signal, as without the pager
  ExpectConsoleRestored();
}

TEST_F(PagerConsoleTest, StandardOutputNotAConsoleFailsAndRestoresTheConsole) {
  Start({"--stdout-file", (dir_ / "out").string()});
  WaitForText("error displaying documentation: standard output is not a console");
  WaitFinished();
  EXPECT_EQ(ExitStatus(), 1);
  EXPECT_EQ(ReadFile(dir_ / "out"), "");  // nothing paged into the file
  ExpectConsoleRestored();
}

TEST(PagerWithoutConsoleTest, FailsWhenThereIsNoConsoleAtAll) {
  // No controlling console, input from /dev/null, output into a pipe.
  const CommandResult r = RunProgram({PAGER_DEMO}, /*new_session=*/true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err.rfind("error displaying documentation: cannot open the console for key input: ", 0), 0u)
      << r.err;
}

}  // namespace
}  // namespace tarnwell::pager
