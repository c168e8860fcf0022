#pragma once
// The HTTP client of document requests: HTTPS only, one time limit over the whole request (redirects and body
// included), the redirect policy of redirect_policy.h, and a body cap enforced while the body streams in.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "account/autodiscover/endpoints.h"

namespace brimlet::account::autodiscover {

inline constexpr std::size_t kMaxDocumentBytes = 262'144;

struct HttpResponse {
  long status = 0;
  std::string body;  // empty unless the status is 2xx
};

struct HttpFailure {
  enum class Kind { transport, body_too_large, abandoned };
  Kind kind = Kind::transport;
  std::string message;
  std::size_t received = 0;  // body bytes seen when the cap stopped the read
};

class DiscoveryHttpClient {
 public:
  // Blocking: run it off the runtime's workers. Ends early, as abandoned, once `abandon` turns true.
  std::expected<HttpResponse, HttpFailure> get(const std::string& url, const std::atomic<bool>& abandon) const;

  std::optional<std::string> ca_file;
  std::string user_agent;
  std::chrono::milliseconds limit{5000};
  std::size_t body_cap = kMaxDocumentBytes;
};

// One client per discovery run; the error is the library's set-up failure.
std::expected<DiscoveryHttpClient, std::string> discovery_client(const DiscoveryEndpoints& endpoints);

}  // namespace brimlet::account::autodiscover
