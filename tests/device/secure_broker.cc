#include "secure_broker.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace tarnwell::device::testing {
namespace {

using tarnwell::testing::ChildProcess;
using tarnwell::testing::RunChild;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

Result<std::unique_ptr<SecureBroker>> SecureBroker::Start(
    const tarnwell::testing::TestCerts& certs) {
  std::unique_ptr<SecureBroker> b(new SecureBroker);
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "tarnwell_tls_broker_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return {nullptr, Error("mkdtemp failed")};
  b->dir_ = tmpl;
  const std::string passwd = b->dir_ + "/passwd";
  auto made = RunChild("/usr/bin/mosquitto_passwd", {"-c", "-b", passwd, kUser, kSecret}, {});
  if (made.status != 0) return {nullptr, Error("mosquitto_passwd failed: " + made.err)};

  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (int& p : b->ports_) p = FreePort();
    auto tls = [&](const std::string& cert) {
      return "cafile " + certs.Path("ca.pem") + "\ncertfile " + certs.Path(cert + ".pem") +
             "\nkeyfile " + certs.Path(cert + ".key") + "\n";
    };
    auto listener = [&](Listener l) {
      return "listener " + std::to_string(b->ports_[l]) + " 127.0.0.1\n";
    };
    std::ofstream conf(b->dir_ + "/mosquitto.conf");
    // Started as root, mosquitto would become the user "mosquitto", who cannot read the test's
    // private directories.
    if (::geteuid() == 0) conf << "user root\n";
    conf << "per_listener_settings true\npersistence false\nlog_dest stderr\nlog_type all\n"
         << listener(kTls) << tls("server") << "allow_anonymous true\n"
         << listener(kMutualTls) << tls("server") << "require_certificate true\n"
         << "allow_anonymous true\n"
         << listener(kPasswordOnly) << "password_file " << passwd << "\nallow_anonymous false\n"
         << listener(kTlsPassword) << tls("server") << "password_file " << passwd
         << "\nallow_anonymous false\n"
         << listener(kExpired) << tls("expired") << "allow_anonymous true\n"
         << listener(kElsewhere) << tls("elsewhere") << "allow_anonymous true\n";
    conf.close();
    auto started = ChildProcess::Start("/usr/sbin/mosquitto", {"-c", b->dir_ + "/mosquitto.conf"});
    if (started.err) return {nullptr, started.err};
    b->process_ = std::move(started.value);
    if (b->process_->WaitForLine(" running", std::chrono::seconds(10))) return {std::move(b), {}};
    last = Error("mosquitto did not start: " + b->process_->Err());
    b->process_->Stop();
    b->process_.reset();
  }
  return {nullptr, last};
}

SecureBroker::~SecureBroker() {
  if (process_) process_->Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string SecureBroker::Log() const { return process_ ? process_->Err() : ""; }

}  // namespace tarnwell::device::testing
