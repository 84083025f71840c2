#include "framework/rpc/gateway/client/tls_diagnosis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tarnwell::client {
namespace {

// host and port of "host:port" or "[v6]:port".
bool SplitTarget(std::string target, std::string& host, std::string& port) {
  if (target.starts_with("dns:///")) target.erase(0, 7);
  if (target.starts_with("ipv4:") || target.starts_with("ipv6:")) target.erase(0, 5);
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return !host.empty() && !port.empty();
}

// A TCP connection within the time-out; -1 when none.
int Connect(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!connected) {
      ::close(fd);
      fd = -1;
      continue;
    }
    // Back to blocking, with time-outs for the handshake.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  freeaddrinfo(found);
  return fd;
}

struct Freer {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};

bool LoadCa(SSL_CTX* ctx, const std::string& pem) {
  if (pem.empty()) return SSL_CTX_set_default_verify_paths(ctx) == 1;
  std::unique_ptr<BIO, Freer> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
    X509_free(cert);
  }
  ERR_clear_error();
  return added > 0;
}

std::string Reason(long verify) {
  switch (verify) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not yet valid";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "unknown authority";
    default:
      return X509_verify_cert_error_string(verify);
  }
}

// Presents the agent's certificate (chain) and key from PEM texts.
bool UseOwnCertificate(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, Freer> certs(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    X509_free(leaf);
    return false;
  }
  X509_free(leaf);
  while (X509* more = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx, more);  // the context owns it from here
  }
  std::unique_ptr<BIO, Freer> key_text(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_text.get(), nullptr, nullptr, nullptr);
  const bool ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  return ok;
}

// The gateway's alert about the agent's certificate, from the TLS library's last error.
std::string ClientCertificateReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
  if (text == nullptr) return "";
  const std::string_view t(text);
  if (t.find("certificate required") != std::string_view::npos ||
      t.find("handshake failure") != std::string_view::npos) {
    return "the gateway requires a client certificate";
  }
  if (t.find("unknown ca") != std::string_view::npos)
    return "client certificate refused by the gateway (unknown authority)";
  if (t.find("alert") != std::string_view::npos &&
      t.find("certificate") != std::string_view::npos) {
    return "client certificate refused by the gateway (" + std::string(t) + ")";
  }
  return "";
}

}  // namespace

std::string DiagnoseHandshake(const std::string& target, const std::string& ca_pem,
                              const std::string& cert_pem, const std::string& key_pem,
                              const std::string& name, std::chrono::milliseconds timeout) {
  std::string host, port;
  if (!SplitTarget(target, host, port)) return "";
  std::unique_ptr<SSL_CTX, Freer> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || !LoadCa(ctx.get(), ca_pem)) return "";
  if (!cert_pem.empty() && !UseOwnCertificate(ctx.get(), cert_pem, key_pem)) return "";
  static constexpr unsigned char kH2[] = {2, 'h', '2'};  // what gRPC offers
  SSL_CTX_set_alpn_protos(ctx.get(), kH2, sizeof kH2);
  // The chain is taken without trust here and checked below.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const int fd = Connect(host, port, timeout);
  if (fd < 0) return "";
  std::unique_ptr<SSL, Freer> ssl(SSL_new(ctx.get()));
  std::string reason;
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1) {
    const std::string& expected = name.empty() ? host : name;
    in6_addr any{};
    const bool literal = inet_pton(AF_INET, expected.c_str(), &any) == 1 ||
                         inet_pton(AF_INET6, expected.c_str(), &any) == 1;
    if (!literal) SSL_set_tlsext_host_name(ssl.get(), expected.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(param, expected.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, expected.c_str(), 0);
    }
    // A gateway that also wants the agent's certificate may end the handshake for want of it;
    // the server's chain has arrived by then.
    ERR_clear_error();
    const bool connected = SSL_connect(ssl.get()) == 1;
    std::string client_reason = connected ? "" : ClientCertificateReason();
    X509* leaf = SSL_get1_peer_certificate(ssl.get());
    if (leaf != nullptr) {
      std::unique_ptr<X509_STORE_CTX, Freer> check(X509_STORE_CTX_new());
      if (check && X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(ctx.get()), leaf,
                                       SSL_get_peer_cert_chain(ssl.get())) == 1) {
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check.get()), param);
        if (X509_verify_cert(check.get()) != 1) {
          const int err = X509_STORE_CTX_get_error(check.get());
          reason = err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH
                       ? "name mismatch"
                       : Reason(err);
        }
      }
      X509_free(leaf);
    }
    if (reason.empty() && connected) {
      // With TLS 1.3 the gateway judges the agent's certificate after the client has finished:
      // its verdict is the first thing to read, an alert or its first frame.
      char byte = 0;
      ERR_clear_error();
      if (SSL_read(ssl.get(), &byte, 1) <= 0) {
        client_reason = ClientCertificateReason();
        // A gateway may also just close the connection, without an alert.
        if (client_reason.empty()) {
          client_reason = cert_pem.empty()
                              ? "closed by the gateway after the handshake: it may require a "
                                "client certificate (none is set)"
                              : "closed by the gateway after the handshake: it may have refused "
                                "the agent's certificate";
        }
      }
    }
    if (reason.empty()) reason = client_reason;
    SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
  ::close(fd);
  return reason;
}

}  // namespace tarnwell::client
