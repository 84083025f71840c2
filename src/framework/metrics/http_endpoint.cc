#include "framework/metrics/http_endpoint.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "framework/metrics/exposition.h"

namespace tarnwell::metrics {

namespace {

// How long the serving thread waits for activity before it looks at its deadlines again.
constexpr uint64_t kPollMillis = 200;

std::string ErrnoText(int e) { return std::strerror(e); }

// The HTTP library is loaded when an endpoint is first started, not linked: it brings the TLS
// library and its dependencies (about 2.5 MB of resident memory once loaded), which an agent
// without the endpoint should not carry.
struct Mhd {
  decltype(&MHD_start_daemon) start_daemon;
  decltype(&MHD_stop_daemon) stop_daemon;
  decltype(&MHD_run_wait) run_wait;
  decltype(&MHD_run) run;
  decltype(&MHD_get_connection_info) get_connection_info;
  decltype(&MHD_create_response_from_buffer) create_response_from_buffer;
  decltype(&MHD_add_response_header) add_response_header;
  decltype(&MHD_queue_response) queue_response;
  decltype(&MHD_destroy_response) destroy_response;
};

const Mhd* LoadMhd(std::string* why) {
  static const std::string* failure = nullptr;
  static const Mhd* const kApi = [&]() -> const Mhd* {
    void* lib = dlopen(TARNWELL_MICROHTTPD_SONAME, RTLD_NOW | RTLD_LOCAL);  // never closed
    if (lib == nullptr) {
      failure = new std::string(std::string("cannot load ") + dlerror());
      return nullptr;
    }
    auto* m = new Mhd();
    bool ok = true;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      ok = ok && fn != nullptr;
    };
    get(m->start_daemon, "MHD_start_daemon");
    get(m->stop_daemon, "MHD_stop_daemon");
    get(m->run_wait, "MHD_run_wait");
    get(m->run, "MHD_run");
    get(m->get_connection_info, "MHD_get_connection_info");
    get(m->create_response_from_buffer, "MHD_create_response_from_buffer");
    get(m->add_response_header, "MHD_add_response_header");
    get(m->queue_response, "MHD_queue_response");
    get(m->destroy_response, "MHD_destroy_response");
    if (!ok) {
      failure = new std::string(std::string(TARNWELL_MICROHTTPD_SONAME) + " lacks a function");
      delete m;
      return nullptr;
    }
    return m;
  }();
  if (kApi == nullptr && why != nullptr) *why = *failure;
  return kApi;
}

class Endpoint final : public HttpEndpoint {
 public:
  explicit Endpoint(EndpointOptions o) : options_(std::move(o)) {}
  ~Endpoint() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (daemon_ != nullptr) mhd_->stop_daemon(daemon_);
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  Error Open();
  std::string Address() const override { return address_; }

 private:
  struct Tracked {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    bool shut = false;
  };

  static void OnConnection(void* cls, MHD_Connection* c, void** /*socketContext*/,
                           MHD_ConnectionNotificationCode code);
  static void OnCompleted(void* cls, MHD_Connection* c, void** /*reqCls*/,
                          MHD_RequestTerminationCode /*code*/);
  static MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char* version, const char* upload_data,
                              size_t* upload_data_size, void** req_cls);
  MHD_Result Answer(MHD_Connection* c, const std::string& url, bool head);
  void Serve();
  void ShutOverdue();

  const EndpointOptions options_;
  const Mhd* mhd_ = nullptr;
  int listen_fd_ = -1;
  MHD_Daemon* daemon_ = nullptr;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Serving thread only (the library calls back on it), and the destructor after the join.
  std::map<MHD_Connection*, Tracked> connections_;
};

Error Endpoint::Open() {
  std::string why;
  mhd_ = LoadMhd(&why);
  if (mhd_ == nullptr) return Error("cannot serve on " + options_.address + ": " + why);
  std::string host, port;
  if (Error e = SplitHostPort(options_.address, &host, &port)) return e;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return Error("cannot resolve " + options_.address + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  const addrinfo* ai = found;
  listen_fd_ = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (listen_fd_ < 0)
    return Error("cannot listen on " + options_.address + ": " + ErrnoText(errno));
  const int one = 1;
  (void)setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd_, ai->ai_addr, ai->ai_addrlen) != 0 || listen(listen_fd_, 16) != 0)
    return Error("cannot listen on " + options_.address + ": " + ErrnoText(errno));

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  (void)getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  char text[INET6_ADDRSTRLEN] = "";
  unsigned bound_port = 0;
  if (bound.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    bound_port = ntohs(a->sin6_port);
    address_ = "[" + std::string(text) + "]:" + std::to_string(bound_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&bound);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    bound_port = ntohs(a->sin_port);
    address_ = std::string(text) + ":" + std::to_string(bound_port);
  }

  const auto idle = static_cast<unsigned>((options_.request_limit.count() + 999) / 1000 > 0
                                              ? (options_.request_limit.count() + 999) / 1000
                                              : 1);
  // No flag for an internal thread: the library runs only inside Serve, on our one thread.
  daemon_ = mhd_->start_daemon(
      MHD_USE_EPOLL | (bound.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0), 0, nullptr, nullptr,
      &Endpoint::OnRequest, this, MHD_OPTION_LISTEN_SOCKET, listen_fd_, MHD_OPTION_CONNECTION_LIMIT,
      options_.max_connections, MHD_OPTION_CONNECTION_MEMORY_LIMIT, options_.max_request_bytes,
      MHD_OPTION_CONNECTION_TIMEOUT, idle, MHD_OPTION_NOTIFY_CONNECTION, &Endpoint::OnConnection,
      this, MHD_OPTION_NOTIFY_COMPLETED, &Endpoint::OnCompleted, this, MHD_OPTION_END);
  if (daemon_ == nullptr) return Error("cannot serve on " + address_);
  thread_ = std::thread([this] { Serve(); });
  return Error();
}

void Endpoint::Serve() {
  while (!stop_.load()) {
    (void)mhd_->run_wait(daemon_, static_cast<int32_t>(kPollMillis));
    // Connections the round above finished are closed by the next one: run it now, without
    // waiting, so that a client reading to the end is not kept waiting for the poll interval.
    (void)mhd_->run(daemon_);
    ShutOverdue();
  }
}

// A connection past its deadline is shut down (not closed: the library still owns the
// descriptor); the library sees the end on its next read and closes it.
void Endpoint::ShutOverdue() {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [c, t] : connections_) {
    if (!t.shut && t.fd >= 0 && now >= t.deadline) {
      (void)shutdown(t.fd, SHUT_RDWR);
      t.shut = true;
    }
  }
}

void Endpoint::OnConnection(void* cls, MHD_Connection* c, void** /*socketContext*/,
                            MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<Endpoint*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        self->mhd_->get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    self->connections_[c] =
        Tracked{info != nullptr ? info->connect_fd : -1,
                std::chrono::steady_clock::now() + self->options_.request_limit, false};
  } else {
    self->connections_.erase(c);
  }
}

void Endpoint::OnCompleted(void* cls, MHD_Connection* c, void** /*reqCls*/,
                           MHD_RequestTerminationCode /*code*/) {
  auto* self = static_cast<Endpoint*>(cls);
  if (auto it = self->connections_.find(c); it != self->connections_.end())
    it->second.deadline = std::chrono::steady_clock::now() + self->options_.request_limit;
}

MHD_Result Endpoint::OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                               const char* /*version*/, const char* /*uploadData*/,
                               size_t* upload_data_size, void** req_cls) {
  auto* self = static_cast<Endpoint*>(cls);
  const std::string m = method;
  const bool head = m == MHD_HTTP_METHOD_HEAD;
  if (m != MHD_HTTP_METHOD_GET && !head) {
    *upload_data_size = 0;  // the body is not read; the connection closes after the answer
    MHD_Response* r = self->mhd_->create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    self->mhd_->add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    self->mhd_->add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result ret = self->mhd_->queue_response(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
    self->mhd_->destroy_response(r);
    return ret;
  }
  // A GET with a body: wait for the end of it (the body itself is ignored).
  if (*req_cls == nullptr) {
    *req_cls = self;
    if (*upload_data_size == 0) return self->Answer(c, url, head);
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  return self->Answer(c, url, head);
}

MHD_Result Endpoint::Answer(MHD_Connection* c, const std::string& url, bool head) {
  unsigned status = MHD_HTTP_OK;
  std::string body;
  const char* type = "text/plain; charset=utf-8";
  if (url == "/metrics") {
    body = options_.metrics ? options_.metrics() : std::string();
    type = kTextContentType;
  } else if (url == "/healthz") {
    const std::optional<std::string> why = options_.unhealthy ? options_.unhealthy() : std::nullopt;
    status = why ? MHD_HTTP_SERVICE_UNAVAILABLE : MHD_HTTP_OK;
    body = why ? "unhealthy: " + *why + "\n" : "ok\n";
  } else if (url == "/readyz") {
    const bool ready = options_.ready && options_.ready();
    status = ready ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE;
    body = ready ? "ready\n" : "not ready\n";
  } else {
    status = MHD_HTTP_NOT_FOUND;
    body = "not found\n";
  }
  MHD_Response* r =
      mhd_->create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  mhd_->add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  mhd_->add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  (void)head;  // the library leaves the body out of an answer to HEAD
  const MHD_Result ret = mhd_->queue_response(c, status, r);
  mhd_->destroy_response(r);
  return ret;
}

}  // namespace

Error SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error("address " + address + ": missing port");
  std::string h = address.substr(0, colon);
  std::string p = address.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return Error("address " + address + ": unclosed bracket");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return Error("address " + address + ": an IPv6 host must be in brackets");
  }
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(p) > 65535) {
    return Error("address " + address + ": invalid port");
  }
  *host = std::move(h);
  *port = std::move(p);
  return Error();
}

Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::Start(EndpointOptions options) {
  auto e = std::make_unique<Endpoint>(std::move(options));
  if (Error err = e->Open()) return {nullptr, err};
  return {std::move(e), Error()};
}

}  // namespace tarnwell::metrics
