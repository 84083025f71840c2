#pragma once
// TlsFiles: the PEM files one side of a TLS connection is set up with, and their checks.
//
// The agent reads these files itself (gateway connection) or hands their paths to the MQTT
// client (device links). They are checked once at start, so that a wrong path or a broken file
// stops the program at once, naming the setting and the file, instead of failing every
// connection later. Error texts never contain anything read from the files: a private key stays
// out of every message and log line. Thread-safe (no shared state).

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::settings {

struct TlsFiles {
  std::string ca_file;    // trusted certificates; empty: the system's trust store
  std::string cert_file;  // own certificate (chain); empty: none
  std::string key_file;   // private key of cert_file; empty exactly when cert_file is

  bool operator==(const TlsFiles&) const = default;
};

// The setting names of one side, for the error texts ("gateway-ca-file" ...).
struct TlsFileKeys {
  std::string_view ca;
  std::string_view cert;
  std::string_view key;
};

// Reads a whole file: "<key> <path>: <system error>" when it cannot be read.
Result<std::string> ReadSettingFile(std::string_view key, const std::string& path);

// Checks what is set of `files`: the CA file holds at least one PEM certificate, the
// certificate file starts with one, the key file holds an unencrypted PEM private key that
// belongs to that certificate, and certificate and key are given both or neither.
Error CheckTlsFiles(const TlsFiles& files, const TlsFileKeys& keys);

}  // namespace tarnwell::settings
