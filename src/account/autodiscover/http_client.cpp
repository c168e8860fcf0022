/*
 * Fetches a document over HTTPS with libcurl, following redirects by hand. discovery_client checks
 * the library and copies the settings; get then runs one blocking transfer per hop, with a fresh
 * handle and Transfer each time. During a transfer, on_body collects the body under the cap and
 * on_progress watches the abandon flag. Both stop curl through their return value, and get turns
 * the outcome into a response or a failure.
 */
#include "account/autodiscover/http_client.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <memory>

#include "account/autodiscover/redirect_policy.h"

namespace brimlet::account::autodiscover {
namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// State of one hop, shared by get and the curl callbacks. It has to outlive curl_easy_perform,
// which holds a raw pointer to it.
struct Transfer {
  CURL* easy = nullptr;
  const std::atomic<bool>* abandon = nullptr;
  std::size_t cap = 0;
  std::string body;
  std::size_t received = 0;
  bool too_large = false;
};

long response_code(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const long code = response_code(transfer.easy);
  // Bodies of redirects and error pages are never looked at.
  if (code < 200 || code > 299) return bytes;
  // Counted before the check, so a failure reports the bytes that broke the cap. A body of exactly
  // 262144 bytes passes under the default cap; one more is refused.
  transfer.received += bytes;
  if (transfer.received > transfer.cap) {
    transfer.too_large = true;
    return 0;  // stops the transfer now instead of buffering the rest
  }
  transfer.body.append(data, bytes);
  return bytes;
}

// A nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  return transfer.abandon->load() ? 1 : 0;
}

bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

std::expected<DiscoveryHttpClient, std::string> discovery_client(const DiscoveryEndpoints& endpoints) {
  if (!global_init()) return std::unexpected(std::string("curl_global_init failed"));
  // Without TLS every request would fail, as get allows only https, so this is reported once at
  // set-up.
  const auto* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    return std::unexpected(std::string("libcurl without TLS support"));
  DiscoveryHttpClient client;
  client.ca_file = endpoints.ca_file;
  client.user_agent = endpoints.user_agent;
  client.limit = endpoints.request_limit;
  return client;
}

std::expected<HttpResponse, HttpFailure> DiscoveryHttpClient::get(const std::string& url,
                                                                  const std::atomic<bool>& abandon) const {
  using Clock = std::chrono::steady_clock;
  // Shared by all hops: if the first takes 3000 of 5000 ms, the next gets 2000.
  const auto deadline = Clock::now() + limit;
  std::string current = url;
  // requested counts the requests made, the first included. The loop has no hop limit of its own;
  // redirect_refusal and the deadline end it.
  for (std::size_t requested = 1;; ++requested) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Also keeps 0 away from CURLOPT_TIMEOUT_MS, where it would mean no time limit.
    if (remaining.count() <= 0) return std::unexpected(HttpFailure{HttpFailure::Kind::transport, "timed out", 0});
    Easy easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return std::unexpected(HttpFailure{HttpFailure::Kind::transport, "curl_easy_init failed", 0});
    Transfer transfer{easy.get(), &abandon, body_cap, {}, 0, false};
    char error_text[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // Left to curl, redirects would be followed without asking redirect_refusal.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which would not suit a thread of a
    // multi-threaded process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Progress reports are off by default, and on_progress would then never be called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());

    const CURLcode code = curl_easy_perform(h);
    // Tested first, because curl reports the stopped write as an ordinary error that would end up
    // as transport.
    if (transfer.too_large)
      return std::unexpected(HttpFailure{HttpFailure::Kind::body_too_large, "body too large", transfer.received});
    if (code == CURLE_ABORTED_BY_CALLBACK && abandon.load())
      return std::unexpected(HttpFailure{HttpFailure::Kind::abandoned, "abandoned", 0});
    if (code != CURLE_OK) {
      // curl does not fill the buffer for every error, so the generic text stands in.
      std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
      return std::unexpected(HttpFailure{HttpFailure::Kind::transport, std::move(message), 0});
    }
    const long status = response_code(h);
    if (is_redirect(status)) {
      char* location = nullptr;
      // curl gives the Location resolved to an absolute URL. The string belongs to the handle,
      // which is destroyed at the end of this round, hence the copy.
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        std::string target(location);
        if (auto refusal = redirect_refusal(requested, target))
          return std::unexpected(HttpFailure{HttpFailure::Kind::transport,
                                             fmt::format("error following redirect: {}", *refusal), 0});
        current = std::move(target);
        continue;
      }
    }
    // A redirect status without a Location also arrives here and is returned as a response with an
    // empty body.
    return HttpResponse{status, std::move(transfer.body)};
  }
}

}  // namespace brimlet::account::autodiscover
