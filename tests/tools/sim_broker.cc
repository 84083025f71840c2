/*
 * Runs a mosquitto child process that tests reach over loopback. The constructor makes the
 * directory and calls Launch, which writes the configuration, spawns the process and polls until
 * the port accepts a connection. Only then is pid_ set, so a positive pid_ stands for a child that
 * Stop must end and reap. Restart is Stop followed by a Launch that leaves port_ unchanged.
 */
#include "tools/sim_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace tarnwell::testing {

namespace {

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. Returns
// 0 if either call fails.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

SimBroker::SimBroker() {
  char tmpl[] = "/tmp/tarnwell-sim-broker-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "cannot create a temporary directory";
    return;
  }
  dir_ = tmpl;
  // A port found free may be taken before mosquitto binds it: try a few.
  for (int attempt = 0; attempt < 5 && !Launch(true); ++attempt) {
  }
}

SimBroker::~SimBroker() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool SimBroker::Launch(bool new_port) {
  if (new_port) port_ = FreePort();
  std::string conf = dir_ + "/mosquitto.conf";
  {
    // The inner scope closes the stream, which flushes the settings before mosquitto is spawned to
    // read them.
    std::ofstream f(conf);
    f << "listener " << port_ << " 127.0.0.1\n"
      << "allow_anonymous true\n"
      << "persistence false\n"
      << "log_dest none\n";
  }
  std::string binary = TARNWELL_MOSQUITTO;
  char* argv[] = {binary.data(), const_cast<char*>("-c"), conf.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, environ) != 0) {
    error_ = "cannot start " + binary;
    return false;
  }
  // Ready when the port accepts connections; gone when the process ended (port taken).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      error_ = "mosquitto ended at start (port " + std::to_string(port_) + ")";
      return false;
    }
    if (Accepts(port_)) {
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be ignored, so the blocking waitpid that reaps the child will return.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  error_ = "mosquitto did not open its port";
  return false;
}

// Keeping port_ lets a client that already holds Address() reconnect. Launch gets a single attempt
// here, with no fallback to another port.
bool SimBroker::Restart() {
  Stop();
  return Launch(false);
}

void SimBroker::Stop() {
  // A pid of -1 would make kill signal every process the user may signal, so a stopped broker has
  // to return here.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tarnwell::testing
