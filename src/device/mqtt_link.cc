#include "device/mqtt_link.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/errors.h"
#include "device/link_descriptors.h"
#include "device/link_read_ahead.h"
#include "device/link_loop.h"
#include "device/timing.h"
#include "framework/kit/small_map.h"
#include "framework/logger/logger.h"

namespace tarnwell::device {

// A proxy named in the settings, parsed.
struct ProxyUrl {
  enum class Kind { kNone, kHttp, kSocks5 } kind = Kind::kNone;
  std::string host;
  int port = 0;
  std::string user, password;
};

namespace {

using Clock = LinkLoop::Clock;
using std::chrono::milliseconds;

constexpr int kMqtt311 = 4;
constexpr unsigned kQuietTicks = 5;  // keep-alive work at least every 5 ticks
constexpr int kMqtt31 = 3;

std::string Seconds(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// "host:port", an IPv6 host in brackets.
std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Splits "host:port" ("[v6]:port", or a bare IPv6 literal whose last group is the port).
bool SplitHostPort(std::string_view s, std::string* host, int* port) {
  std::string_view port_text;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return false;
    *host = std::string(s.substr(1, close - 1));
    port_text = s.substr(close + 2);
  } else {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    *host = std::string(s.substr(0, colon));
    port_text = s.substr(colon + 1);
  }
  if (host->empty() || port_text.empty() || port_text.size() > 5) return false;
  int p = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  if (p <= 0 || p > 65535) return false;
  *port = p;
  return true;
}

// Parses the proxy setting; the error names the proxy and why it cannot be used.
Result<ProxyUrl> ParseProxy(const std::string& url) {
  ProxyUrl out;
  if (url.empty()) return {out, Error()};
  std::string_view rest = url;
  std::string scheme = "http";
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = std::string(rest.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest.remove_prefix(sep + 3);
  }
  if (scheme == "http") {
    out.kind = ProxyUrl::Kind::kHttp;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    out.kind = ProxyUrl::Kind::kSocks5;
  } else {
    return {out, Error("proxy " + url + " cannot be used for MQTT: scheme " + scheme +
                       " not supported (http:// and socks5:// are)")};
  }
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos)
    rest = rest.substr(0, slash);
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const size_t colon = cred.find(':');
    out.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(cred.substr(colon + 1));
  }
  std::string host_port(rest);
  if (host_port.find(':') == std::string::npos ||
      (host_port.front() == '[' && host_port.find("]:") == std::string::npos))
    host_port += out.kind == ProxyUrl::Kind::kHttp ? ":80" : ":1080";
  if (!SplitHostPort(host_port, &out.host, &out.port))
    return {out, Error("proxy " + url + " cannot be used for MQTT: no valid host and port")};
  return {out, Error()};
}

// The text of a failed system call.
std::string ErrnoText(int err) {
  if (err == EMFILE || err == ENFILE) return "too many open files";
  if (err == ECONNREFUSED) return "connection refused";
  return std::strerror(err);
}

// The numeric address of a host: what the loop connects to, so that it never waits for name
// resolution. The error says why the name was not resolved.
Result<std::string> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;  // an address needs no look-up (and opens no file)
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc == EAI_NONAME) {
    hints.ai_flags = 0;
    rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  }
  if (rc == EAI_SYSTEM) return {"", Error(ErrnoText(errno))};
  if (rc != 0)
    return {"", Error(std::string("host name not resolved (") + ::gai_strerror(rc) + ")")};
  char text[INET6_ADDRSTRLEN] = {0};
  ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(found);
  return {text, Error()};
}

// What went wrong in a call of the library that failed on the socket.
std::string LibraryError(int rc, int err) {
  if (rc == MOSQ_ERR_ERRNO && err != 0) return ErrnoText(err);
  if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return std::string("TLS handshake failed") +
           (reason != nullptr ? std::string(": ") + reason : "");
  }
  return mosquitto_strerror(rc);
}

void LibInit() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

const Error ErrNotConnected("MQTT link not connected");
const Error ErrLinkClosed("MQTT link closed");

}  // namespace

bool MqttLink::Op::Done() const {
  MutexLock lk(mtx_);
  return done_;
}

Error MqttLink::Op::Outcome() const {
  MutexLock lk(mtx_);
  return err_;
}

void MqttLink::Op::Complete(Error err) {
  std::vector<Context> waiters;
  {
    MutexLock lk(mtx_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    waiters.swap(waiters_);
  }
  for (const Context& w : waiters) w.Cancel();
}

bool MqttLink::Op::AddWaiter(const Context& done) {
  MutexLock lk(mtx_);
  if (done_) return false;
  waiters_.push_back(done);
  return true;
}

// Everything below runs on the loop thread, unless a comment says otherwise.
class MqttLink::Core final : public LinkLoop::Handler, public std::enable_shared_from_this<Core> {
 public:
  Core(MqttLink* owner, Settings settings, Callbacks callbacks)
      : settings_(std::move(settings)), callbacks_(std::move(callbacks)), owner_(owner) {}

  // Any thread: runs f on the loop thread, at once when already there.
  template <class F>
  void Run(F&& f) {
    if (loop_.InLoop()) {
      f();
    } else {
      loop_.Post(std::forward<F>(f));
    }
  }

  // Caller's thread (Open): checks the settings and resolves the names, so that the loop never
  // waits for name resolution.
  Error Prepare();
  void Start(const Operation& open);
  void BeginClose(const Context& closed);
  void Detach();

  void Subscribe(const std::string& topic, int qos, MessageHandler handler, const Operation& op);
  void Unsubscribe(const std::string& topic, const Operation& op);
  void Publish(std::string topic, std::string payload, int qos, const Operation& op);
  void Pause();
  void Resume();
  void EndOnPause(const Context& ctx);

  bool IsUp() const { return up_.load(std::memory_order_acquire); }
  const Settings& LinkSettings() const { return settings_; }

  // Open's wait, which Close ends. Any thread.
  Mutex opening_mtx_;
  std::optional<Context> opening_ TARNWELL_GUARDED_BY(opening_mtx_);
  bool closed_ TARNWELL_GUARDED_BY(opening_mtx_) = false;

  void OnReady(int fd, uint32_t events) override;
  void OnTick(Clock::time_point now) override;

 private:
  enum class Phase { kIdle, kOpening, kConnected, kReconnecting, kFailed, kClosed };
  enum class Tunnel { kNone, kConnecting, kRequesting };

  struct Held {
    std::string topic, payload;
    int qos;
    Operation op;
  };
  struct PendingSub {
    std::string topic;
    int qos;
    Operation op;
    Clock::time_point sent;
  };
  struct Queued {
    std::string topic, payload;
  };

  // libmosquitto's callbacks: they only record what happened (or deliver a message), the link
  // acts on it once the library call that made them has returned.
  static void OnConnect(mosquitto*, void* obj, int rc);
  static void OnDisconnect(mosquitto*, void* obj, int rc);
  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* msg);
  static void OnPublish(mosquitto*, void* obj, int mid);
  static void OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted);
  static void OnUnsubscribe(mosquitto*, void* obj, int mid);
  static void OnLog(mosquitto*, void* obj, int level, const char* text);

  Error Create();
  void StartAttempt();
  void Attempted(int rc, int err);
  void AttemptFailed(const Error& err);
  void ScheduleReconnect();
  void Reconnect();
  void AbortSocket(std::string why);
  // Acts on what the library reported during the last call; keeps the watched socket and its
  // interest in step with the library.
  void AfterLibrary();
  void Connected();
  void Disconnected(int rc, int err);
  void Deliver(const std::string& topic, std::string_view payload);
  void FlushHeld();
  void FailInFlight(const Error& err);
  void UpdateInterest();
  int ReadSocket();  // the library's answer
  // What was read and not yet handed to the library, which epoll will not report: records TLS
  // decrypted, bytes read ahead.
  bool HasUnread();
  // Reads it (the link not held), with the library's events handled after each read.
  void ReadUnread();
  std::string Address() const { return HostPort(host_, port_); }
  Error Failure(const std::string& why) const {
    return Error("MQTT connection to " + Address() + " failed: " + why);
  }

  // The HTTP proxy tunnel of an attempt.
  void StartTunnel();
  void TunnelReady(uint32_t events);
  void TunnelEstablished();
  void CloseTunnel();

  // Constant after Prepare.
  const Settings settings_;
  const Callbacks callbacks_;
  LinkLoop& loop_ = LinkLoop::Instance();
  std::string host_;     // as configured
  std::string connect_;  // what the library connects to (numeric unless TLS needs the name)
  int port_ = 0;
  ProxyUrl proxy_;
  std::string proxy_addr_;  // numeric

  std::atomic<bool> up_{false};  // IsUp from any thread

  MqttLink* owner_;  // null once detached: no callback runs any more
  mosquitto* mosq_ = nullptr;
  int fd_ = -1;            // the library's socket as watched
  uint32_t interest_ = 0;  // its epoll events
  Phase phase_ = Phase::kIdle;
  Operation open_op_;
  std::optional<Context> closed_ctx_;

  // The attempt under way.
  int version_ = kMqtt311;
  bool version_known_ = false;  // a connection succeeded with version_
  bool fallback_tried_ = false;
  bool tcp_made_ = false;
  int failures_ = 0;
  LinkLoop::TimerId attempt_timer_ = 0, pause_timer_ = 0;
  std::string abort_reason_;  // why the link ended the socket itself

  // Reported by the library during the current call.
  bool ev_connack_ = false;
  int connack_rc_ = 0;
  bool ev_disconnect_ = false;
  int disconnect_rc_ = 0;
  int disconnect_errno_ = 0;

  // Keep-alive: the PINGREQ the library sent and what was read since.
  unsigned ticks_ = 0;
  bool ping_out_ = false;
  Clock::time_point ping_sent_, last_in_;

  SmallMap<std::string, std::shared_ptr<MessageHandler>> handlers_;
  std::unordered_map<int, Operation> pubs_, unsubs_;
  std::unordered_map<int, std::shared_ptr<PendingSub>> subs_;  // by message id (re-sent: several)
  std::deque<Held> held_;
  int paused_ = 0;
  std::deque<Queued> queued_;
  // Bytes of the connection read ahead but not yet read by the library: left by a read that
  // the link's hold ended (link_read_ahead.h).
  std::string stashed_;
  std::vector<Context> end_on_pause_;

  // HTTP proxy tunnel.
  Tunnel tunnel_ = Tunnel::kNone;
  int tunnel_fd_ = -1;
  std::string tunnel_in_;
};

void MqttLink::Core::OnConnect(mosquitto*, void* obj, int rc) {
  auto* c = static_cast<Core*>(obj);
  c->ev_connack_ = true;
  c->connack_rc_ = rc;
}

void MqttLink::Core::OnDisconnect(mosquitto*, void* obj, int rc) {
  auto* c = static_cast<Core*>(obj);
  if (c->ev_disconnect_) return;  // the library may repeat it on a closed socket
  c->ev_disconnect_ = true;
  c->disconnect_rc_ = rc;
  c->disconnect_errno_ = errno;
}

void MqttLink::Core::OnMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
  auto* c = static_cast<Core*>(obj);
  const std::string topic(msg->topic != nullptr ? msg->topic : "");
  const std::string_view payload(static_cast<const char*>(msg->payload),
                                 static_cast<size_t>(std::max(msg->payloadlen, 0)));
  if (c->paused_ > 0 || !c->queued_.empty()) {
    c->queued_.push_back({topic, std::string(payload)});
    return;
  }
  c->Deliver(topic, payload);
}

void MqttLink::Core::OnPublish(mosquitto*, void* obj, int mid) {
  auto* c = static_cast<Core*>(obj);
  auto it = c->pubs_.find(mid);
  if (it == c->pubs_.end()) return;
  Operation op = std::move(it->second);
  c->pubs_.erase(it);
  op->Complete(Error());
}

void MqttLink::Core::OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
  auto* c = static_cast<Core*>(obj);
  auto it = c->subs_.find(mid);
  if (it == c->subs_.end()) return;
  std::shared_ptr<PendingSub> sub = std::move(it->second);
  c->subs_.erase(it);
  const bool refused = count < 1 || granted == nullptr || granted[0] == 0x80;
  sub->op->Complete(refused ? Error("subscription of " + sub->topic + " refused by the broker")
                            : Error());
}

void MqttLink::Core::OnUnsubscribe(mosquitto*, void* obj, int mid) {
  auto* c = static_cast<Core*>(obj);
  auto it = c->unsubs_.find(mid);
  if (it == c->unsubs_.end()) return;
  Operation op = std::move(it->second);
  c->unsubs_.erase(it);
  op->Complete(Error());
}

void MqttLink::Core::OnLog(mosquitto*, void* obj, int level, const char* text) {
  auto* c = static_cast<Core*>(obj);
  if (level != MOSQ_LOG_DEBUG || text == nullptr) return;
  if (std::strstr(text, "sending PINGREQ") != nullptr) {
    c->ping_out_ = true;
    c->ping_sent_ = Clock::now();
  }
}

Error MqttLink::Core::Prepare() {
  if (settings_.client_id.empty()) return Error("MQTT client identifier must not be empty");
  std::string_view uri = settings_.server_uri;
  for (std::string_view scheme : {"tcp://", "mqtt://"}) {
    if (uri.substr(0, scheme.size()) == scheme) uri.remove_prefix(scheme.size());
  }
  if (!SplitHostPort(uri, &host_, &port_))
    return Error("invalid broker address " + settings_.server_uri);
  Result<ProxyUrl> proxy = ParseProxy(settings_.proxy);
  if (proxy.err) return proxy.err;
  proxy_ = std::move(proxy.value);
  if (proxy_.kind == ProxyUrl::Kind::kHttp && settings_.tls)
    return Error("proxy " + settings_.proxy +
                 " cannot be used for MQTT: an HTTP proxy cannot carry a TLS link (use socks5://)");
  if (proxy_.kind == ProxyUrl::Kind::kNone) {
    // TLS checks the broker's name: the library resolves it itself.
    if (settings_.tls) {
      connect_ = host_;
    } else {
      Result<std::string> numeric = Resolve(host_);
      if (numeric.err) return Failure(numeric.err.Text());
      connect_ = numeric.value;
    }
  } else {
    Result<std::string> numeric = Resolve(proxy_.host);
    if (numeric.err) {
      return Error("proxy " + settings_.proxy + " cannot be used for MQTT: " + numeric.err.Text());
    }
    proxy_addr_ = numeric.value;
    connect_ = host_;  // named to the proxy, which resolves it
  }
  if (settings_.keep_alive < std::chrono::seconds(5))
    return Error("MQTT keep-alive must be at least 5 seconds");
  return Error();
}

Error MqttLink::Core::Create() {
  LibInit();
  errno = 0;
  {
    const NoWakeupPair one_descriptor;  // the library's wake-up pair would never be read
    mosq_ = mosquitto_new(settings_.client_id.c_str(), settings_.clean_session, this);
  }
  if (mosq_ == nullptr) return Failure(ErrnoText(errno != 0 ? errno : ENOMEM));
  mosquitto_connect_callback_set(mosq_, &Core::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &Core::OnDisconnect);
  mosquitto_message_callback_set(mosq_, &Core::OnMessage);
  mosquitto_publish_callback_set(mosq_, &Core::OnPublish);
  mosquitto_subscribe_callback_set(mosq_, &Core::OnSubscribe);
  mosquitto_unsubscribe_callback_set(mosq_, &Core::OnUnsubscribe);
  // Publications are held by the link while reconnecting, not by the library.
  mosquitto_max_inflight_messages_set(mosq_, 0);
  if (!settings_.username.empty()) {
    const int rc = mosquitto_username_pw_set(
        mosq_, settings_.username.c_str(),
        settings_.password.empty() ? nullptr : settings_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return Failure(std::string("user name: ") + mosquitto_strerror(rc));
  }
  if (settings_.tls) {
    if (settings_.ca_file.empty()) mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    auto or_null = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    const int rc =
        mosquitto_tls_set(mosq_, or_null(settings_.ca_file), nullptr, or_null(settings_.cert_file),
                          or_null(settings_.key_file), nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
      return Failure(std::string("TLS settings: ") + mosquitto_strerror(rc));
    mosquitto_tls_insecure_set(mosq_, false);  // the host name is checked too
  }
  if (proxy_.kind == ProxyUrl::Kind::kSocks5) {
    const int rc =
        mosquitto_socks5_set(mosq_, proxy_addr_.c_str(), proxy_.port,
                             proxy_.user.empty() ? nullptr : proxy_.user.c_str(),
                             proxy_.password.empty() ? nullptr : proxy_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      return Error("proxy " + settings_.proxy +
                   " cannot be used for MQTT: " + mosquitto_strerror(rc));
    }
  }
  loop_.AddTicker(this);
  return Error();
}

void MqttLink::Core::Start(const Operation& open) {
  open_op_ = open;
  if (phase_ != Phase::kIdle) {  // closed before it started
    open->Complete(ErrConnectionCanceled);
    return;
  }
  if (Error err = Create()) {
    phase_ = Phase::kFailed;
    open->Complete(err);
    return;
  }
  phase_ = Phase::kOpening;
  StartAttempt();
}

void MqttLink::Core::StartAttempt() {
  ev_connack_ = ev_disconnect_ = false;
  tcp_made_ = false;
  abort_reason_.clear();
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       version_ == kMqtt31 ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311);
  if (attempt_timer_ == 0) {
    attempt_timer_ = loop_.After(settings_.connect_timeout, [self = shared_from_this()] {
      self->attempt_timer_ = 0;
      if (self->phase_ != Phase::kOpening && self->phase_ != Phase::kReconnecting) return;
      const std::string why = "no CONNACK within " + Seconds(self->settings_.connect_timeout);
      if (self->tunnel_ != Tunnel::kNone) {
        self->CloseTunnel();
        self->AttemptFailed(self->Failure("HTTP proxy " + self->settings_.proxy +
                                          " did not open the tunnel within " +
                                          Seconds(self->settings_.connect_timeout)));
      } else if (self->mosq_ != nullptr && mosquitto_socket(self->mosq_) >= 0) {
        self->AbortSocket(why);
      } else {
        self->AttemptFailed(self->Failure(why));
      }
    });
  }
  if (proxy_.kind == ProxyUrl::Kind::kHttp) {
    StartTunnel();
    return;
  }
  errno = 0;
  const int rc = mosquitto_connect_async(mosq_, connect_.c_str(), port_,
                                         static_cast<int>(settings_.keep_alive.count()));
  Attempted(rc, errno);
}

void MqttLink::Core::Attempted(int rc, int err) {
  if (rc == MOSQ_ERR_SUCCESS) {
    if (!tcp_made_ && proxy_.kind == ProxyUrl::Kind::kNone) {
      sockaddr_storage peer;
      socklen_t len = sizeof peer;
      tcp_made_ =
          ::getpeername(mosquitto_socket(mosq_), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    }
    AfterLibrary();
    return;
  }
  std::string why;
  if (rc == MOSQ_ERR_ERRNO) {
    why = ErrnoText(err);
  } else if (rc == MOSQ_ERR_EAI) {
    why = "host name not resolved";
  } else {
    why = mosquitto_strerror(rc);
  }
  if (proxy_.kind == ProxyUrl::Kind::kSocks5)
    why = "through SOCKS5 proxy " + settings_.proxy + ": " + why;
  AfterLibrary();
  AttemptFailed(Failure(why));
}

void MqttLink::Core::AttemptFailed(const Error& err) {
  if (attempt_timer_ != 0) loop_.Cancel(attempt_timer_);
  attempt_timer_ = 0;
  if (phase_ == Phase::kOpening) {
    phase_ = Phase::kFailed;
    if (open_op_) open_op_->Complete(err);
    FailInFlight(err);
    for (Held& h : held_) h.op->Complete(err);
    held_.clear();
    return;
  }
  if (phase_ != Phase::kReconnecting) return;
  ++failures_;
  ScheduleReconnect();
}

void MqttLink::Core::ScheduleReconnect() {
  const milliseconds pause =
      ReconnectPause(failures_, settings_.first_reconnect_pause, settings_.max_reconnect_pause);
  pause_timer_ = loop_.After(pause, [self = shared_from_this()] {
    self->pause_timer_ = 0;
    self->Reconnect();
  });
}

void MqttLink::Core::Reconnect() {
  if (phase_ != Phase::kReconnecting) return;
  if (owner_ != nullptr && callbacks_.reconnecting) callbacks_.reconnecting(*owner_);
  if (phase_ != Phase::kReconnecting) return;  // closed by the callback
  fallback_tried_ = false;
  StartAttempt();
}

void MqttLink::Core::AbortSocket(std::string why) {
  const int fd = mosquitto_socket(mosq_);
  if (fd < 0) return;
  abort_reason_ = std::move(why);
  // The library notices the ended socket on its next read and reports the disconnection.
  ::shutdown(fd, SHUT_RDWR);
  mosquitto_loop_read(mosq_, 1);
  ERR_clear_error();
  if (!ev_disconnect_ && mosquitto_socket(mosq_) >= 0) {
    // Still waiting for its TCP connection or its TLS handshake, the library does not read:
    // start it afresh, which closes the socket, and report the disconnection ourselves.
    if (fd_ >= 0) loop_.Unwatch(fd_, this);
    fd_ = -1;
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    if (Error err = Create()) abort_reason_ += "; " + err.Text();
    ev_disconnect_ = true;
    disconnect_rc_ = MOSQ_ERR_CONN_LOST;
    disconnect_errno_ = 0;
    if (mosq_ == nullptr) {  // no client any more: nothing can be retried
      ev_disconnect_ = false;
      const Error failed = Failure(abort_reason_);
      if (phase_ == Phase::kConnected) phase_ = Phase::kReconnecting;
      if (phase_ == Phase::kClosed) {
        if (closed_ctx_) closed_ctx_->Cancel();
      } else {
        phase_ = Phase::kOpening;
        AttemptFailed(failed);
      }
      return;
    }
  }
  AfterLibrary();
}

void MqttLink::Core::UpdateInterest() {
  const int fd = mosq_ != nullptr ? mosquitto_socket(mosq_) : -1;
  if (fd != fd_) {
    if (fd_ >= 0) loop_.Unwatch(fd_, this);
    stashed_.clear();  // of the connection that ended
    fd_ = fd;
    interest_ = 0;
    if (fd_ < 0) return;
    interest_ = ~0u;  // force the registration below
  }
  if (fd_ < 0) return;
  uint32_t want = 0;
  if (paused_ == 0 || phase_ != Phase::kConnected) want |= EPOLLIN;
  if (mosquitto_want_write(mosq_)) want |= EPOLLOUT;
  if (want != interest_) {
    loop_.Watch(fd_, want, this);
    interest_ = want;
  }
}

void MqttLink::Core::AfterLibrary() {
  // Write what the library queued (packets made inside its callbacks wait for this).
  if (mosq_ != nullptr && mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_))
    mosquitto_loop_write(mosq_, 1);
  for (;;) {
    if (ev_connack_) {
      ev_connack_ = false;
      if (connack_rc_ == 0 && !ev_disconnect_) {
        Connected();
        continue;
      }
      if (connack_rc_ != 0) {
        abort_reason_ = std::string("the broker refused the connection (") +
                        mosquitto_connack_string(connack_rc_) + ")";
      }
    }
    if (ev_disconnect_) {
      ev_disconnect_ = false;
      const int rc = disconnect_rc_, err = disconnect_errno_;
      UpdateInterest();
      Disconnected(rc, err);
      continue;
    }
    break;
  }
  UpdateInterest();
}

void MqttLink::Core::Connected() {
  if (attempt_timer_ != 0) loop_.Cancel(attempt_timer_);
  attempt_timer_ = 0;
  if (phase_ == Phase::kClosed) {
    mosquitto_disconnect(mosq_);
    return;
  }
  const bool first = phase_ == Phase::kOpening;
  phase_ = Phase::kConnected;
  version_known_ = true;
  failures_ = 0;
  ping_out_ = false;
  last_in_ = Clock::now();
  up_.store(true, std::memory_order_release);
  FlushHeld();
  if (first && open_op_) open_op_->Complete(Error());
  if (owner_ != nullptr && callbacks_.established) callbacks_.established(*owner_);
}

void MqttLink::Core::Disconnected(int rc, int err) {
  stashed_.clear();
  CloseTunnel();
  if (phase_ == Phase::kClosed) {
    if (closed_ctx_) closed_ctx_->Cancel();
    return;
  }
  std::string why = abort_reason_;
  abort_reason_.clear();
  if (why.empty()) {
    if ((rc == MOSQ_ERR_ERRNO && err != 0) || rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) {
      why = LibraryError(rc, err);
    } else if (rc == MOSQ_ERR_KEEPALIVE) {
      why = "keep-alive: no answer from the broker";
    } else if (phase_ == Phase::kConnected) {
      why = "connection lost";
    } else {
      why = "connection closed before CONNACK";
    }
  }
  if (phase_ == Phase::kConnected) {
    phase_ = Phase::kReconnecting;
    ping_out_ = false;
    FailInFlight(Error("MQTT connection lost"));
    if (owner_ != nullptr && callbacks_.lost) callbacks_.lost(*owner_, Error(why));
    if (phase_ != Phase::kReconnecting) return;  // closed by the callback
    Reconnect();                                 // the first attempt follows the loss at once
    return;
  }
  if (phase_ != Phase::kOpening && phase_ != Phase::kReconnecting) return;
  // A refused or broken CONNECT exchange is repeated once with MQTT 3.1, until a level worked.
  const bool tls = why.rfind("TLS", 0) == 0;  // no CONNECT exchange took place
  if (tcp_made_ && !tls && !version_known_ && version_ == kMqtt311 && !fallback_tried_) {
    fallback_tried_ = true;
    version_ = kMqtt31;
    StartAttempt();
    return;
  }
  if (!version_known_) version_ = kMqtt311;
  AttemptFailed(Failure(why));
}

void MqttLink::Core::FailInFlight(const Error& err) {
  for (auto& [mid, op] : pubs_) op->Complete(err);
  pubs_.clear();
  for (auto& [mid, op] : unsubs_) op->Complete(err);
  unsubs_.clear();
  for (auto& [mid, sub] : subs_) sub->op->Complete(err);
  subs_.clear();
}

void MqttLink::Core::FlushHeld() {
  while (!held_.empty() && phase_ == Phase::kConnected) {
    Held h = std::move(held_.front());
    held_.pop_front();
    Publish(std::move(h.topic), std::move(h.payload), h.qos, h.op);
  }
}

void MqttLink::Core::Deliver(const std::string& topic, std::string_view payload) {
  std::shared_ptr<MessageHandler> handler;
  if (auto* found = handlers_.Find(topic)) handler = *found;
  if (!handler || owner_ == nullptr) return;
  bool keep = true;
  try {
    keep = (*handler)(topic, payload);
  } catch (const std::exception&) {
    // A handler must not take the loop down with it.
  }
  if (keep) return;
  auto* found = handlers_.Find(topic);
  // A newer subscription of the topic has taken over: leave it alone.
  if (found == nullptr || *found != handler) return;
  handlers_.Erase(topic);
  if (phase_ == Phase::kConnected) mosquitto_unsubscribe(mosq_, nullptr, topic.c_str());
}

int MqttLink::Core::ReadSocket() {
  // A plain socket is read ahead; TLS reads whole records and keeps what it decrypted.
  ReadAhead ahead(settings_.tls ? -1 : fd_, &stashed_);
  int rc = mosquitto_loop_read(mosq_, 1);
  // Records TLS has decrypted already are not seen by epoll: read them now.
  if (settings_.tls) {
    // Not past a CONNACK: what follows it waits until the connection is established (its
    // handlers set), which ReadUnread does after the events are handled.
    for (int i = 0; i < 64 && mosquitto_socket(mosq_) >= 0 && !ev_connack_; ++i) {
      auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
      if (rc != MOSQ_ERR_SUCCESS || ssl == nullptr || SSL_pending(ssl) <= 0) break;
      rc = mosquitto_loop_read(mosq_, 1);
    }
    return rc;
  }
  // Nor are the packets read ahead: each read takes at least a byte of them, so this ends
  // with the buffer; a hold or a CONNACK ends it earlier, and the link keeps the rest for its
  // next read.
  auto live = [&] {
    return rc == MOSQ_ERR_SUCCESS && mosq_ != nullptr && mosquitto_socket(mosq_) == fd_;
  };
  while (ahead.Pending() > 0 && paused_ == 0 && !ev_connack_ && live()) {
    const size_t before = ahead.Pending();
    rc = mosquitto_loop_read(mosq_, 1);
    if (ahead.Pending() == before) break;
  }
  if (ahead.Pending() > 0 && live()) ahead.Stash(&stashed_);
  return rc;
}

bool MqttLink::Core::HasUnread() {
  if (mosq_ == nullptr || mosquitto_socket(mosq_) < 0) return false;
  if (!settings_.tls) return !stashed_.empty();
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
  return ssl != nullptr && SSL_pending(ssl) > 0;
}

void MqttLink::Core::ReadUnread() {
  // Each round reads at least a packet or ends the connection; the bound only keeps a library
  // that reads nothing from turning this into a spin (the rest then waits for the socket).
  for (int i = 0; i < 64 && paused_ == 0 && HasUnread(); ++i) {
    ReadSocket();
    AfterLibrary();
  }
}

void MqttLink::Core::OnReady(int fd, uint32_t events) {
  if (fd == tunnel_fd_ && tunnel_ != Tunnel::kNone) {
    TunnelReady(events);
    return;
  }
  if (mosq_ == nullptr || fd != fd_ || fd != mosquitto_socket(mosq_)) return;
  if ((events & EPOLLIN) != 0) last_in_ = Clock::now();
  if (!tcp_made_ && (events & EPOLLERR) == 0 && phase_ != Phase::kConnected) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    tcp_made_ = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  }
  int rc = MOSQ_ERR_SUCCESS;
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) rc = ReadSocket();
  if (rc == MOSQ_ERR_SUCCESS && (events & EPOLLOUT) != 0 && mosquitto_socket(mosq_) == fd)
    rc = mosquitto_loop_write(mosq_, 1);
  // Some failures (a TLS handshake that failed) leave the socket to the caller.
  if (rc != MOSQ_ERR_SUCCESS && !ev_disconnect_) {
    const int err = errno;
    if (mosquitto_socket(mosq_) == fd) {
      AbortSocket(LibraryError(rc, err));
      return;
    }
    // Closed by the library without a word: reported here.
    abort_reason_ = LibraryError(rc, err);
    ev_disconnect_ = true;
    disconnect_rc_ = rc;
    disconnect_errno_ = err;
  }
  AfterLibrary();
  ReadUnread();  // what came right after a CONNACK, now that the connection is established
}

void MqttLink::Core::OnTick(Clock::time_point now) {
  if (mosq_ == nullptr || phase_ != Phase::kConnected || mosquitto_socket(mosq_) < 0) return;
  if (ping_out_ && last_in_ >= ping_sent_) ping_out_ = false;  // answered
  if (ping_out_ && paused_ > 0) ping_sent_ = now;  // unread while paused: not the broker's fault
  if (ping_out_ && now - ping_sent_ >= settings_.ping_timeout) {
    AbortSocket("no PINGRESP within " + Seconds(settings_.ping_timeout) + " of the PINGREQ");
    return;
  }
  // The keep-alive work is due when nothing came in for about a keep-alive period; when only
  // nothing went out (nothing to acknowledge) the library is asked every few ticks, which keeps
  // an idle link almost free.
  const bool quiet = now - last_in_ >= settings_.keep_alive - std::chrono::seconds(1);
  if (quiet || ++ticks_ % kQuietTicks == 0) {
    // The library says when it sends a PINGREQ only in its log, which costs a formatted line
    // per packet while set: it is set around the keep-alive work only.
    mosquitto_log_callback_set(mosq_, &Core::OnLog);
    mosquitto_loop_misc(mosq_);
    mosquitto_log_callback_set(mosq_, nullptr);
  }
  if (phase_ == Phase::kConnected && mosquitto_socket(mosq_) >= 0) {
    // SUBSCRIBEs the broker left unanswered are sent again.
    std::vector<std::shared_ptr<PendingSub>> late;
    for (auto& [mid, sub] : subs_) {
      // Unread while paused, like the PINGRESP: not the broker's fault.
      if (paused_ > 0 && !sub->op->Done()) sub->sent = now;
      if (!sub->op->Done() && now - sub->sent >= settings_.subscribe_timeout &&
          std::find(late.begin(), late.end(), sub) == late.end())
        late.push_back(sub);
    }
    if (!late.empty()) {
      std::string topics;
      for (const auto& sub : late) topics += (topics.empty() ? "" : ", ") + sub->topic;
      logger::Warn("Subscription not acknowledged, subscribing again", "thing-id",
                   settings_.thing_id, "topics", topics);
      for (auto& sub : late) {
        int mid = 0;
        sub->sent = now;
        if (mosquitto_subscribe(mosq_, &mid, sub->topic.c_str(), sub->qos) == MOSQ_ERR_SUCCESS)
          subs_.emplace(mid, sub);
      }
    }
  }
  AfterLibrary();
}

void MqttLink::Core::Subscribe(const std::string& topic, int qos, MessageHandler handler,
                               const Operation& op) {
  if (owner_ == nullptr) {
    op->Complete(ErrLinkClosed);
    return;
  }
  handlers_.Put(topic, std::make_shared<MessageHandler>(std::move(handler)));
  if (phase_ != Phase::kConnected) {
    op->Complete(ErrNotConnected);
    return;
  }
  int mid = 0;
  const int rc = mosquitto_subscribe(mosq_, &mid, topic.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) {
    op->Complete(Error(std::string("subscribe: ") + mosquitto_strerror(rc)));
  } else {
    subs_.emplace(mid, std::make_shared<PendingSub>(PendingSub{topic, qos, op, Clock::now()}));
  }
  AfterLibrary();
}

void MqttLink::Core::Unsubscribe(const std::string& topic, const Operation& op) {
  handlers_.Erase(topic);
  if (phase_ != Phase::kConnected) {
    op->Complete(owner_ == nullptr ? ErrLinkClosed : ErrNotConnected);
    return;
  }
  int mid = 0;
  const int rc = mosquitto_unsubscribe(mosq_, &mid, topic.c_str());
  if (rc != MOSQ_ERR_SUCCESS) {
    op->Complete(Error(std::string("unsubscribe: ") + mosquitto_strerror(rc)));
  } else {
    unsubs_.emplace(mid, op);
  }
  AfterLibrary();
}

void MqttLink::Core::Publish(std::string topic, std::string payload, int qos, const Operation& op) {
  if (phase_ != Phase::kConnected) {
    const bool holding = owner_ != nullptr && qos > 0 &&
                         (phase_ == Phase::kReconnecting || phase_ == Phase::kOpening);
    if (!holding) {
      op->Complete(owner_ == nullptr ? ErrLinkClosed : ErrNotConnected);
    } else if (held_.size() >= static_cast<size_t>(std::max(settings_.max_buffered_messages, 0))) {
      op->Complete(Error("too many publications held while the MQTT link reconnects"));
    } else {
      held_.push_back({std::move(topic), std::move(payload), qos, op});
    }
    return;
  }
  int mid = 0;
  const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, /*retain=*/false);
  if (rc != MOSQ_ERR_SUCCESS) {
    op->Complete(Error(std::string("publish: ") + mosquitto_strerror(rc)));
  } else if (qos == 0) {
    op->Complete(Error());
  } else {
    pubs_.emplace(mid, op);
  }
  AfterLibrary();
}

void MqttLink::Core::Pause() {
  if (++paused_ != 1) return;
  UpdateInterest();
  for (const Context& ctx : std::exchange(end_on_pause_, {})) ctx.Cancel();
}

void MqttLink::Core::EndOnPause(const Context& ctx) {
  if (paused_ > 0) {
    ctx.Cancel();
    return;
  }
  std::erase_if(end_on_pause_, [](const Context& c) { return c.Done(); });
  end_on_pause_.push_back(ctx);
}

void MqttLink::Core::Resume() {
  if (paused_ == 0 || --paused_ > 0) return;
  // What was read while paused goes first, in order; a handler may pause again.
  while (paused_ == 0 && !queued_.empty()) {
    Queued q = std::move(queued_.front());
    queued_.pop_front();
    Deliver(q.topic, q.payload);
  }
  if (paused_ > 0) return;
  if (ping_out_) ping_sent_ = Clock::now();
  UpdateInterest();
  ReadUnread();  // what was read before the hold
}

void MqttLink::Core::BeginClose(const Context& closed) {
  closed_ctx_ = closed;
  if (phase_ == Phase::kClosed) {
    closed.Cancel();
    return;
  }
  const Phase previous = phase_;
  phase_ = Phase::kClosed;
  up_.store(false, std::memory_order_release);
  for (LinkLoop::TimerId* t : {&attempt_timer_, &pause_timer_}) {
    if (*t != 0) loop_.Cancel(*t);
    *t = 0;
  }
  if (open_op_) open_op_->Complete(ErrConnectionCanceled);
  CloseTunnel();
  if (mosq_ != nullptr && mosquitto_socket(mosq_) >= 0) {
    if (previous == Phase::kConnected) {
      mosquitto_disconnect(mosq_);  // writes the DISCONNECT and closes the socket
      AfterLibrary();
    } else {
      AbortSocket("closed");
    }
  }
  UpdateInterest();
  closed.Cancel();
}

void MqttLink::Core::Detach() {
  owner_ = nullptr;
  CloseTunnel();
  if (fd_ >= 0) loop_.Unwatch(fd_, this);
  fd_ = -1;
  loop_.RemoveTicker(this);
  for (LinkLoop::TimerId* t : {&attempt_timer_, &pause_timer_}) {
    if (*t != 0) loop_.Cancel(*t);
    *t = 0;
  }
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  FailInFlight(ErrLinkClosed);
  for (Held& h : held_) h.op->Complete(ErrLinkClosed);
  held_.clear();
  queued_.clear();
  handlers_ = {};
}

// HTTP proxy: the link opens the tunnel (CONNECT host:port) itself. Once the proxy has answered,
// the library is connected to a loopback listener of the link, and its socket is then replaced
// by the tunnel (dup2): the library talks to the broker through the proxy without any copying.
void MqttLink::Core::StartTunnel() {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (proxy_addr_.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(proxy_.port));
    ::inet_pton(AF_INET6, proxy_addr_.c_str(), &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(proxy_.port));
    ::inet_pton(AF_INET, proxy_addr_.c_str(), &a4->sin_addr);
    len = sizeof *a4;
  }
  tunnel_fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (tunnel_fd_ < 0) {
    AttemptFailed(Failure(ErrnoText(errno)));
    return;
  }
  if (::connect(tunnel_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) {
    const int err = errno;
    CloseTunnel();
    AttemptFailed(Failure("HTTP proxy " + settings_.proxy + ": " + ErrnoText(err)));
    return;
  }
  tunnel_ = Tunnel::kConnecting;
  tunnel_in_.clear();
  loop_.Watch(tunnel_fd_, EPOLLOUT, this);
}

void MqttLink::Core::TunnelReady(uint32_t /*events*/) {
  const std::string proxy_name = "HTTP proxy " + settings_.proxy;
  if (tunnel_ == Tunnel::kConnecting) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(tunnel_fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      CloseTunnel();
      AttemptFailed(Failure(proxy_name + ": " + ErrnoText(err)));
      return;
    }
    const std::string target = HostPort(host_, port_);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!proxy_.user.empty()) {
      static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const std::string cred = proxy_.user + ":" + proxy_.password;
      std::string b64;
      for (size_t i = 0; i < cred.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(cred[i]) << 16;
        if (i + 1 < cred.size()) v |= static_cast<uint8_t>(cred[i + 1]) << 8;
        if (i + 2 < cred.size()) v |= static_cast<uint8_t>(cred[i + 2]);
        b64 += kB64[(v >> 18) & 63];
        b64 += kB64[(v >> 12) & 63];
        b64 += i + 1 < cred.size() ? kB64[(v >> 6) & 63] : '=';
        b64 += i + 2 < cred.size() ? kB64[v & 63] : '=';
      }
      request += "Proxy-Authorization: Basic " + b64 + "\r\n";
    }
    request += "\r\n";
    if (::send(tunnel_fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      const int e = errno;
      CloseTunnel();
      AttemptFailed(Failure(proxy_name + ": " + ErrnoText(e)));
      return;
    }
    tunnel_ = Tunnel::kRequesting;
    loop_.Watch(tunnel_fd_, EPOLLIN, this);
    return;
  }
  // Reading the proxy's answer, byte by byte: nothing of the tunnel may be read here.
  char c;
  for (;;) {
    const ssize_t n = ::recv(tunnel_fd_, &c, 1, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      const int e = n < 0 ? errno : 0;
      CloseTunnel();
      AttemptFailed(Failure(proxy_name + ": " +
                            (e != 0 ? ErrnoText(e) : "closed before answering the CONNECT")));
      return;
    }
    tunnel_in_ += c;
    if (tunnel_in_.size() > 16384) {
      CloseTunnel();
      AttemptFailed(Failure(proxy_name + ": answer too long"));
      return;
    }
    if (tunnel_in_.size() >= 4 && tunnel_in_.compare(tunnel_in_.size() - 4, 4, "\r\n\r\n") == 0)
      break;
  }
  const std::string status = tunnel_in_.substr(0, tunnel_in_.find("\r\n"));
  const size_t sp = status.find(' ');
  if (status.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos ||
      status.compare(sp + 1, 3, "200") != 0) {
    CloseTunnel();
    AttemptFailed(Failure(proxy_name + " refused the tunnel: " + status));
    return;
  }
  TunnelEstablished();
}

void MqttLink::Core::TunnelEstablished() {
  const int tunnel = tunnel_fd_;
  loop_.Unwatch(tunnel, this);
  tunnel_ = Tunnel::kNone;
  tunnel_fd_ = -1;
  auto fail = [&](const std::string& why) {
    ::close(tunnel);
    AttemptFailed(Failure("HTTP proxy " + settings_.proxy + ": " + why));
  };
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    if (listener >= 0) ::close(listener);
    fail(ErrnoText(e));
    return;
  }
  const int rc = mosquitto_connect_async(mosq_, "127.0.0.1", ntohs(addr.sin_port),
                                         static_cast<int>(settings_.keep_alive.count()));
  const int s = mosquitto_socket(mosq_);
  if (rc != MOSQ_ERR_SUCCESS || s < 0) {
    ::close(listener);
    fail(rc == MOSQ_ERR_ERRNO ? ErrnoText(errno) : mosquitto_strerror(rc));
    AfterLibrary();
    return;
  }
  for (int i = 0; i < 16 && mosquitto_want_write(mosq_); ++i) mosquitto_loop_write(mosq_, 1);
  // The loopback handshake is done by the kernel at once; the wait only guards the rare case
  // where it is not yet.
  pollfd ready{listener, POLLIN, 0};
  ::poll(&ready, 1, 1000);
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ::close(listener);
  std::string first;  // what the library wrote so far: its CONNECT
  if (peer >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0) first.append(buf, static_cast<size_t>(n));
    ::close(peer);
  }
  if (peer < 0 || ::dup2(tunnel, s) < 0) {
    const int e = errno;
    ::close(tunnel);
    AbortSocket("HTTP proxy " + settings_.proxy + ": " + ErrnoText(e));
    return;
  }
  ::close(tunnel);
  tcp_made_ = true;
  if (!first.empty() &&
      ::send(s, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size())) {
    AbortSocket("HTTP proxy " + settings_.proxy + ": tunnel closed");
    return;
  }
  AfterLibrary();
}

void MqttLink::Core::CloseTunnel() {
  if (tunnel_fd_ < 0) return;
  loop_.Unwatch(tunnel_fd_, this);
  ::close(tunnel_fd_);
  tunnel_fd_ = -1;
  tunnel_ = Tunnel::kNone;
}

// ---- MqttLink ---------------------------------------------------------------------------------

MqttLink::MqttLink(Settings settings, Callbacks callbacks)
    : core_(std::make_shared<Core>(this, std::move(settings), std::move(callbacks))) {}

MqttLink::~MqttLink() {
  Close(core_->LinkSettings().close_timeout);
  if (LinkLoop::Instance().InLoop()) {
    core_->Detach();
    return;
  }
  const Context detached = Context::WithCancel(Context::Background());
  LinkLoop::Instance().Post([core = core_, detached] {
    core->Detach();
    detached.Cancel();
  });
  detached.Wait();
}

Error MqttLink::Open(std::chrono::milliseconds wait, const Context& cancel) {
  auto op = std::make_shared<Op>();
  Error prepared = core_->Prepare();
  const Context until = Context::WithTimeout(cancel, wait);
  {
    MutexLock lk(core_->opening_mtx_);
    if (core_->closed_) return ErrConnectionCanceled;
    core_->opening_ = until;
  }
  core_->Run([core = core_, op, prepared] {
    if (prepared) {
      op->Complete(prepared);
      return;
    }
    core->Start(op);
  });
  const bool complete = Wait(op, until);
  bool closed;
  {
    MutexLock lk(core_->opening_mtx_);
    core_->opening_.reset();
    closed = core_->closed_;
  }
  if (!complete) return cancel.Done() || closed ? ErrConnectionCanceled : ErrConnectionTimeout;
  return op->Outcome();
}

bool MqttLink::IsUp() const { return core_->IsUp(); }

Context MqttLink::BeginClose(std::chrono::milliseconds /*closeTimeout*/) {
  std::optional<Context> opening;
  {
    MutexLock lk(core_->opening_mtx_);
    core_->closed_ = true;
    opening = std::move(core_->opening_);
    core_->opening_.reset();
  }
  if (opening) opening->Cancel();
  const Context closed = Context::WithCancel(Context::Background());
  core_->Run([core = core_, closed] { core->BeginClose(closed); });
  return closed;
}

MqttLink::Operation MqttLink::Subscribe(const std::string& topic, int qos, MessageHandler handler) {
  auto op = std::make_shared<Op>();
  core_->Run([core = core_, topic, qos, handler = std::move(handler), op]() mutable {
    core->Subscribe(topic, qos, std::move(handler), op);
  });
  return op;
}

MqttLink::Operation MqttLink::Unsubscribe(const std::string& topic) {
  auto op = std::make_shared<Op>();
  core_->Run([core = core_, topic, op] { core->Unsubscribe(topic, op); });
  return op;
}

MqttLink::Operation MqttLink::Publish(const std::string& topic, std::string_view payload, int qos) {
  auto op = std::make_shared<Op>();
  core_->Run([core = core_, topic, p = std::string(payload), qos, op]() mutable {
    core->Publish(topic, std::move(p), qos, op);
  });
  return op;
}

void MqttLink::Pause() {
  core_->Run([core = core_] { core->Pause(); });
}

void MqttLink::Resume() {
  core_->Run([core = core_] { core->Resume(); });
}

std::function<void()> MqttLink::Hold() {
  Pause();
  return [core = core_] { core->Run([core] { core->Resume(); }); };
}

void MqttLink::EndOnPause(const Context& ctx) {
  core_->Run([core = core_, ctx] { core->EndOnPause(ctx); });
}

bool MqttLink::Wait(const Operation& op, const Context& until) {
  if (!op) return false;
  Context done = Context::WithCancel(until);
  if (op->AddWaiter(done)) done.Wait();
  return op->Done();
}

}  // namespace tarnwell::device
