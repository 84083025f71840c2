#pragma once
// The files of the device links that use TLS: one trusted CA set and one certificate and key of
// the agent, the same for every device (a device's endpoint only turns TLS on).
//
// Set once at start, before the first device connects; read by every Connect. Thread-safe.

#include <string>

namespace tarnwell::device {

struct LinkTlsFiles {
  std::string ca_file;    // empty: the system's trust store
  std::string cert_file;  // empty: no certificate of the agent's own (with key_file)
  std::string key_file;
};

void SetLinkTlsFiles(LinkTlsFiles files);
LinkTlsFiles GetLinkTlsFiles();

}  // namespace tarnwell::device
