#include "device/proxy_setting.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tarnwell::device {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// True when a no_proxy entry exempts the host.
bool Exempt(std::string_view entry, const std::string& host) {
  entry = Trim(entry);
  if (entry.empty()) return false;
  if (entry == "*") return true;
  std::string e = Lower(entry);
  // A port in the entry is not compared; the broker's host decides.
  if (const size_t colon = e.rfind(':'); colon != std::string::npos && e.find(':') == colon)
    e.resize(colon);
  // Without its leading dot, ".example.com" also matches the host example.com itself.
  if (!e.empty() && e.front() == '.') e.erase(0, 1);
  if (e.empty()) return false;
  if (host == e) return true;
  // The suffix must start at a label: "example.com" covers "a.example.com" but not
  // "badexample.com".
  return host.size() > e.size() && host.compare(host.size() - e.size(), e.size(), e) == 0 &&
         host[host.size() - e.size() - 1] == '.';
}

const char* GetEnv(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  // An empty lower-case variable counts as unset; null becomes "" because the callers build a
  // string_view from the result.
  if (v == nullptr || *v == '\0') v = std::getenv(upper);
  return v == nullptr ? "" : v;
}

}  // namespace

ProxySetting ChooseProxy(std::string_view all_proxy, std::string_view no_proxy,
                         std::string_view broker_host) {
  ProxySetting out;
  all_proxy = Trim(all_proxy);
  if (all_proxy.empty()) return out;

  const std::string host = Lower(broker_host);
  for (size_t start = 0; start <= no_proxy.size();) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    if (Exempt(no_proxy.substr(start, comma - start), host)) return out;
    start = comma + 1;
  }

  std::string_view rest = all_proxy;
  const size_t sep = rest.find("://");
  if (sep != std::string_view::npos) {
    const std::string scheme = Lower(rest.substr(0, sep));
    if (scheme != "http" && scheme != "socks5" && scheme != "socks5h") {
      out.unsupported = scheme;
      out.url = std::string(all_proxy);
      return out;
    }
    if (scheme != "http") {
      rest.remove_prefix(sep + 3);
      if (const size_t slash = rest.find('/'); slash != std::string_view::npos)
        rest = rest.substr(0, slash);
      if (!rest.empty()) out.url = scheme + "://" + std::string(rest);
      return out;
    }
    rest.remove_prefix(sep + 3);
  }
  // Drop a path ("http://proxy:3128/").
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos)
    rest = rest.substr(0, slash);
  if (rest.empty()) return out;
  out.url = "http://" + std::string(rest);
  return out;
}

ProxySetting ProxyFromEnvironment(std::string_view broker_host) {
  return ChooseProxy(GetEnv("all_proxy", "ALL_PROXY"), GetEnv("no_proxy", "NO_PROXY"), broker_host);
}

}  // namespace tarnwell::device
