#pragma once
// The one backend client of the process. Every feature that calls the backend goes through it: one limiter for
// all calls (8 in progress, a bucket of 40 starts refilled at 20 per second), one per-path cool-down table after
// HTTP 429, bounded retries, and for the authenticated methods the renewal of the account's token after HTTP 401
// (one renewal per account at a time, then one more run with the new token).
//
// Methods return the answer with its body unread (the caller decodes it) or an IpcError with one of the
// "error.platform.*" keys. Whether a request may be repeated is the caller's choice (`idempotent`), never the
// method's; a 429 is never retried.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/ipc_error.h"
#include "platform/http/cooldown.h"
#include "platform/http/form.h"
#include "platform/http/json_body.h"
#include "platform/http/rate_limit.h"
#include "platform/http/refresh_gate.h"
#include "platform/http/retry.h"
#include "platform/http/transport.h"

namespace brimlet::platform::http {

using HttpResult = std::expected<Response, error::IpcError>;

// The account's token renewal, built by the backend session for one account. Called with the account id and the
// token that met the 401, by the leader of a renewal only; the awaitable it returns must own everything it uses
// (it runs in a task of its own and may outlive the request that started it). It yields the new access token, or
// an IpcError: an AUTH error means the renewal was refused.
using RefreshResult = std::expected<std::string, error::IpcError>;
using RefreshFn = std::function<asio::awaitable<RefreshResult>(std::string account_id, std::string failed_token)>;

// Called once for every attempt of a multipart call; each call gives a new, equal form.
using FormBuilder = std::function<Form()>;

struct GetOptions {
  Headers extra_headers;
  std::optional<std::string> if_none_match;
  std::optional<Millis> timeout;  // each attempt; none: the client's 15 s
  std::string auth_scheme = "JWT ";
  std::vector<std::uint16_t> passthrough_statuses;
  std::uint32_t max_retries = 3;
};

struct PostOptions {
  Headers extra_headers;
  std::optional<Millis> timeout;
  std::string auth_scheme = "JWT ";
  std::vector<std::uint16_t> passthrough_statuses;
  std::uint32_t max_retries = 3;
  bool idempotent = false;
};

struct WriteOptions {
  Headers extra_headers;
  Millis base_delay{200};
  // Non-2xx statuses handed back as answers, besides those the method itself passes (DELETE's 404).
  std::vector<std::uint16_t> passthrough_statuses;
  std::optional<Millis> timeout;
  std::string auth_scheme = "JWT ";
  std::uint32_t max_retries = 3;
  bool idempotent = true;
};

struct InternalRequestOptions {
  Headers extra_headers;
  Millis base_delay{200};
  std::vector<std::uint16_t> passthrough_statuses;
  std::uint32_t max_retries = 3;
  bool idempotent = true;
  std::optional<Millis> timeout;
  std::string method = "PUT";
  std::string auth_scheme = "JWT ";
};

struct ClientConfig {
  rt::Clock* clock = nullptr;        // none: the system clock
  asio::any_io_executor executor;    // where token renewals and the transport's readers run
  Jitter jitter;                     // none: a fast generator
  std::size_t permits = 8;
  double tokens = 40.0;
  double refill_per_sec = 20.0;
  std::uint32_t capacity = 40;
  Millis connect_timeout{5000};
  Millis total_timeout{15000};
  // Builds the sender on first use (again after a failure); none: the libcurl transport with the environment's
  // trust roots and the program's User-Agent.
  std::function<std::expected<Sender, std::string>()> make_sender;
};

// Checks of a caller's extra headers (a valid field name and value each), before anything is sent.
std::expected<void, error::IpcError> validate_extra_headers(const Headers& headers);
std::expected<void, error::IpcError> apply_extra_headers(Request& request, const Headers& headers);
// What the caller gets when the renewal failed: an AUTH refusal becomes "error.platform.auth.refresh_failed".
error::IpcError refresh_failure_error(const std::string& account_id, const error::IpcError& failure);
std::expected<void, error::IpcError> ensure_refreshed_token_differs(const std::string& account_id,
                                                                    const std::string& sent,
                                                                    const std::string& renewed);

class ZephHttpClient {
 public:
  // The process's client, built on first use.
  static std::shared_ptr<ZephHttpClient> shared();

  explicit ZephHttpClient(ClientConfig config);
  ZephHttpClient(const ZephHttpClient&) = delete;
  ZephHttpClient& operator=(const ZephHttpClient&) = delete;

  // Unauthenticated calls.
  asio::awaitable<HttpResult> get(std::string url, GetOptions options);
  asio::awaitable<HttpResult> post(std::string url, JsonBody body, PostOptions options);
  // A POST with the Authorization value the caller built; a 401 it did not pass through is a refused renewal.
  asio::awaitable<HttpResult> post_with_authorization(std::string url, std::string authorization, JsonBody body,
                                                      PostOptions options, std::optional<std::string> account);

  // Authenticated calls: Authorization is `auth_scheme` followed by the token; after a 401, one renewal through
  // the account's gate and one more run with the new token.
  asio::awaitable<HttpResult> get_authed_with_refresh(std::string url, std::string account_id, std::string token,
                                                      GetOptions options, RefreshFn refresh);
  asio::awaitable<HttpResult> post_authed_with_refresh(std::string url, std::string account_id, std::string token,
                                                       JsonBody body, PostOptions options, RefreshFn refresh);
  asio::awaitable<HttpResult> put_authed_with_refresh(std::string url, std::string account_id, std::string token,
                                                      JsonBody body, WriteOptions options, RefreshFn refresh);
  asio::awaitable<HttpResult> patch_authed_with_refresh(std::string url, std::string account_id, std::string token,
                                                        JsonBody body, WriteOptions options, RefreshFn refresh);
  // A 404 is an answer, not a failure.
  asio::awaitable<HttpResult> delete_authed_with_refresh(std::string url, std::string account_id, std::string token,
                                                         WriteOptions options, RefreshFn refresh);
  // The general form behind PUT, PATCH and DELETE; the extra headers are checked by those methods, not here.
  asio::awaitable<HttpResult> execute_authed_with_refresh(std::string url, std::string account_id, std::string token,
                                                          std::optional<JsonBody> body, InternalRequestOptions options,
                                                          RefreshFn refresh);

  // Multipart: the form comes from `builder` for every attempt; a 2xx or a passed-through status is an answer.
  asio::awaitable<HttpResult> post_multipart_authed_with_refresh(std::string url, std::string account_id,
                                                                 std::string token, FormBuilder builder,
                                                                 RefreshFn refresh, WriteOptions options);
  asio::awaitable<HttpResult> put_multipart_authed_with_refresh(std::string url, std::string account_id,
                                                                std::string token, FormBuilder builder,
                                                                RefreshFn refresh, WriteOptions options);
  asio::awaitable<HttpResult> patch_multipart_authed_with_refresh(std::string url, std::string account_id,
                                                                  std::string token, FormBuilder builder,
                                                                  RefreshFn refresh, WriteOptions options);

  RateLimit& rate_limit() noexcept { return rate_limit_; }
  RateLimitCooldown& cooldown() noexcept { return cooldown_; }
  RefreshGate<std::string>& refresh_gate() noexcept { return refresh_gate_; }

  // What one attempt sends besides method, URL and headers.
  struct AttemptBody {
    std::optional<std::string> json;
    std::optional<Form> form;
  };
  using RunBody = std::function<std::expected<AttemptBody, std::string>()>;
  struct AuthedCall;

 private:
  std::expected<std::shared_ptr<const Sender>, error::IpcError> sender();
  LoopServices services(const Sender& send);
  asio::awaitable<HttpResult> run_plain(std::string method, std::string url, Headers headers,
                                        std::optional<JsonBody> body, RetryPolicy policy,
                                        std::optional<Millis> timeout, std::optional<std::string> account,
                                        bool refused_renewal);
  asio::awaitable<HttpResult> run_authed(std::shared_ptr<const AuthedCall> call);
  // The PUT, PATCH and DELETE methods: their extra headers checked, then the general method.
  asio::awaitable<HttpResult> checked_write(std::string url, std::string account_id, std::string token,
                                            std::optional<JsonBody> body, InternalRequestOptions options,
                                            RefreshFn refresh);
  asio::awaitable<HttpResult> multipart(std::string method, std::string url, std::string account_id, std::string token,
                                        FormBuilder builder, RefreshFn refresh, WriteOptions options);

  rt::Clock& clock_;
  Jitter jitter_;
  Millis connect_timeout_;
  Millis total_timeout_;
  std::function<std::expected<Sender, std::string>()> make_sender_;
  asio::any_io_executor executor_;  // the transport's readers' (see TransportSettings)
  std::mutex sender_mutex_;
  std::shared_ptr<const Sender> sender_;
  RateLimit rate_limit_;
  RateLimitCooldown cooldown_;
  RefreshGate<std::string> refresh_gate_;
};

}  // namespace brimlet::platform::http
