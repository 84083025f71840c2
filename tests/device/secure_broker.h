#pragma once
// SecureBroker: a real mosquitto for the tests of TLS and credentials, with one listener on
// 127.0.0.1 per kind of access (per_listener_settings), all made from the test certificates:
//   kTls        TLS with the server certificate, anonymous clients
//   kMutualTls  TLS that requires a client certificate signed by the test CA
//   kPassword   plain TCP, user name and password required (password_file by mosquitto_passwd)
//   kTlsPassword TLS and a user name and password
//   kExpired    TLS with an expired certificate
//   kElsewhere  TLS with a certificate for another name only
// The one account is kUser / kPassword. Broker output is kept (Log) for diagnosis.
// Thread-safe like ChildProcess; the destructor stops the broker and removes its files.

#include <array>
#include <memory>
#include <string>

#include "base/error.h"
#include "support/child_process.h"
#include "support/test_certs.h"

namespace tarnwell::device::testing {

class SecureBroker {
 public:
  enum Listener { kTls, kMutualTls, kPasswordOnly, kTlsPassword, kExpired, kElsewhere, kCount };
  static constexpr const char* kUser = "device-agent";
  static constexpr const char* kSecret = "pa55-w0rd";

  static Result<std::unique_ptr<SecureBroker>> Start(const tarnwell::testing::TestCerts& certs);
  ~SecureBroker();

  int Port(Listener l) const { return ports_[l]; }
  std::string Log() const;

 private:
  SecureBroker() = default;
  std::string dir_;
  std::array<int, kCount> ports_{};
  std::unique_ptr<tarnwell::testing::ChildProcess> process_;
};

}  // namespace tarnwell::device::testing
