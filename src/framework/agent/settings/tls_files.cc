#include "framework/agent/settings/tls_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tarnwell::settings {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Never asks for a pass phrase (the default would prompt on the terminal): an encrypted key
// simply fails to load.
int NoPassphrase(char*, int, int, void*) { return -1; }

Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string Where(std::string_view key, const std::string& path) {
  return std::string(key) + " " + path;
}

// The first certificate of a PEM text; null when there is none.
Cert FirstCertificate(const std::string& pem) {
  Bio bio = MemoryBio(pem);
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr));
  ERR_clear_error();
  return cert;
}

}  // namespace

Result<std::string> ReadSettingFile(std::string_view key, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error(Where(key, path) + ": " + std::strerror(errno))};
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return {{}, Error(Where(key, path) + ": " + std::strerror(err))};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(data), {}};
}

Error CheckTlsFiles(const TlsFiles& files, const TlsFileKeys& keys) {
  if (files.cert_file.empty() != files.key_file.empty()) {
    return Error(std::string(keys.cert) + " and " + std::string(keys.key) +
                 " must be given together");
  }
  if (!files.ca_file.empty()) {
    auto ca = ReadSettingFile(keys.ca, files.ca_file);
    if (ca.err) return ca.err;
    if (!FirstCertificate(ca.value))
      return Error(Where(keys.ca, files.ca_file) + ": no PEM certificate in it");
  }
  if (files.cert_file.empty()) return {};
  auto cert_text = ReadSettingFile(keys.cert, files.cert_file);
  if (cert_text.err) return cert_text.err;
  Cert cert = FirstCertificate(cert_text.value);
  if (!cert) return Error(Where(keys.cert, files.cert_file) + ": no PEM certificate in it");
  auto key_text = ReadSettingFile(keys.key, files.key_file);
  if (key_text.err) return key_text.err;
  Bio bio = MemoryBio(key_text.value);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr));
  ERR_clear_error();
  if (!key) {
    return Error(Where(keys.key, files.key_file) +
                 ": no unencrypted PEM private key in it (a key protected by a pass phrase is not "
                 "supported)");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error(Where(keys.key, files.key_file) + ": not the key of the certificate in " +
                 Where(keys.cert, files.cert_file));
  }
  return {};
}

}  // namespace tarnwell::settings
