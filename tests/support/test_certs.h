#pragma once
// TestCerts: certificates for the TLS tests, made by make_test_certs.sh with openssl once per
// test process, in a directory of their own that is removed when the process ends.
//
// Names (each with .pem and .key): ca, other-ca (trusted by nobody), server (localhost,
// 127.0.0.1 and ::1, signed by ca), expired (server's name and key, expired), elsewhere (only the
// name elsewhere.test, server's key), client (the agent, signed by ca), stranger (a client signed
// by other-ca).
// Thread-safe; a failure to make them fails the calling test (empty paths follow).

#include <string>
#include <string_view>

namespace tarnwell::testing {

class TestCerts {
 public:
  // The certificates, made on the first call.
  static const TestCerts& Get();

  // "<dir>/<name>" ("server.pem").
  std::string Path(std::string_view file) const;
  // The file's contents; empty when it cannot be read.
  std::string Read(std::string_view file) const;
  bool Ok() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

}  // namespace tarnwell::testing
