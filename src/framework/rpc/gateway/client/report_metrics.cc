#include "framework/rpc/gateway/client/report_metrics.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "framework/kit/context.h"

namespace tarnwell::client {

metrics::DialCause DialCauseOf(const Error& err) {
  if (err.Is(ErrDeadlineExceeded)) return metrics::DialCause::kTimeout;
  std::string text = err.Text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
  if (has("resolv") || has("name not known") || has("dns"))
    return metrics::DialCause::kNameNotResolved;
  // Before "refused": a TLS failure may say the gateway refused the agent's certificate.
  if (has("tls") || has("ssl") || has("handshake") || has("certificate"))
    return metrics::DialCause::kTls;
  if (has("refused")) return metrics::DialCause::kRefused;
  if (has("timed out") || has("timeout") || has("deadline")) return metrics::DialCause::kTimeout;
  return metrics::DialCause::kUnreachable;
}

}  // namespace tarnwell::client
