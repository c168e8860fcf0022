/*
 * Sends HTTP requests with rate limiting, retries and, for authenticated calls, one token renewal
 * after a 401. The public methods turn their options into a retry policy and headers, then go
 * through run_plain, or through run_authed with an AuthedCall. Both get the sender, take a permit
 * and give execute_with_retry a function that builds a new request. Calls share the sender, the
 * rate limit, the cooldown and the refresh gate. run_authed gives its permit back before it asks
 * the gate for a new token, and this order matters.
 */
#include "platform/http/client.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "logging/log.h"
#include "logging/redact.h"
#include "platform/http/transport_error.h"
#include "rt/task.h"

namespace brimlet::platform::http {
namespace {

using error::ErrorCode;
using error::IpcError;

constexpr const char* kInvalidHeader = "error.platform.network.invalid_header";
constexpr const char* kRefreshFailed = "error.platform.auth.refresh_failed";
constexpr const char* kExpired = "error.platform.auth.expired";

std::expected<Sender, std::string> libcurl_sender(Millis connect_timeout, Millis total_timeout,
                                                 asio::any_io_executor executor) {
  auto settings = settings_from_environment(connect_timeout, total_timeout);
  settings.executor = std::move(executor);
  auto transport = HttpTransport::create(std::move(settings));
  if (!transport) return std::unexpected(transport.error());
  // Copies of the Sender share one transport through this pointer, and it lives as long as the
  // last of them.
  std::shared_ptr<HttpTransport> shared = std::move(*transport);
  return Sender([shared](Request request) { return shared->send(std::move(request)); });
}

std::string shown(const std::string& url) { return logging::redact::redact_url(url); }

// Asked before the log calls because their arguments, the redacted URL among them, are built
// before the logger could drop the line.
bool debugging() { return logging::enabled(logging::Level::debug, kHttpLogTarget); }

}  // namespace

// One authenticated call as run_authed needs it. It is shared as const, so both runs start from
// the same data; the token that changes between runs is a local of run_authed.
struct ZephHttpClient::AuthedCall {
  std::string method;
  std::string url;
  std::string account_id;
  // The token of the first run; a renewed one is not written back here.
  std::string token;
  // Put directly before the token, so it has to end with its own space, as in "JWT ".
  std::string auth_scheme;
  Headers headers;
  RetryPolicy policy;
  std::optional<Millis> timeout;
  // Called once for each run. The RunBody it returns is called for each request built in that run,
  // so a body can be made again for a retry.
  std::function<RunBody()> start_run;  // none: no body
  RefreshFn refresh;
  // Changes the wording of log lines and nothing in the request.
  bool multipart = false;
};

// ---- header checks and renewal outcomes ----

std::expected<void, IpcError> validate_extra_headers(const Headers& headers) {
  // Stops at the first bad header, so the error names one even when several are invalid.
  for (const auto& h : headers) {
    if (!is_valid_header_name(h.name))
      return std::unexpected(IpcError::network_with_detail(
          kInvalidHeader, fmt::format("헤더 이름 파싱 실패: '{}' — {}", h.name, "invalid HTTP header name")));
    if (!is_valid_header_value(h.value))
      return std::unexpected(IpcError::network_with_detail(
          kInvalidHeader, fmt::format("헤더 값 파싱 실패: '{}' — {}", h.value, "failed to parse header value")));
  }
  return {};
}

// All headers are checked before the first is added, so a failure leaves the request as it was.
// The headers are appended; one of the same name already in the request is not replaced.
std::expected<void, IpcError> apply_extra_headers(Request& request, const Headers& headers) {
  auto valid = validate_extra_headers(headers);
  if (!valid) return valid;
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  return {};
}

IpcError refresh_failure_error(const std::string& account_id, const IpcError& failure) {
  logging::warn(kHttpLogTarget, "[platform/http] refresh 실패: account_id={}, err={}", account_id, failure.display());
  // An auth failure with another message gets the refresh_failed key and keeps its old message as
  // detail, for example "[AUTH] x". One that has the key already is not wrapped again, and
  // failures of other kinds, such as a network error, stay as they are so that the caller can tell
  // them from a refused renewal.
  if (failure.code == ErrorCode::auth && failure.message != kRefreshFailed)
    return IpcError::auth_with_detail(kRefreshFailed, fmt::format("[AUTH] {}", failure.message));
  return failure;
}

std::expected<void, IpcError> ensure_refreshed_token_differs(const std::string& account_id, const std::string& sent,
                                                             const std::string& renewed) {
  // Sending the token that has just drawn a 401 again would use up the second run for the same
  // answer.
  if (sent != renewed) return {};
  logging::warn(kHttpLogTarget,
                "[platform/http] refresh 결과가 401 을 만든 token 과 동일 — 같은 token 재시도 생략(account_id={})",
                account_id);
  return std::unexpected(
      IpcError::auth_with_detail(kRefreshFailed, "refresh 결과가 요청에 쓰였던 token 과 동일 — 재시도 무의미"));
}

// ---- the client ----

std::shared_ptr<ZephHttpClient> ZephHttpClient::shared() {
  // A function-local static is built once even when several threads arrive together, so they all
  // share one set of limits and one refresh gate.
  static const std::shared_ptr<ZephHttpClient> instance = [] {
    ClientConfig config;
    config.executor = rt::process_executor();
    return std::make_shared<ZephHttpClient>(std::move(config));
  }();
  return instance;
}

// Members are built in the order the class declares them, not in the order of this list. clock_
// has to come before rate_limit_ and cooldown_, which are given it, and executor_ before
// refresh_gate_, whose argument moves config.executor away.
ZephHttpClient::ZephHttpClient(ClientConfig config)
    : clock_(config.clock != nullptr ? *config.clock : rt::system_clock()),
      jitter_(config.jitter ? std::move(config.jitter) : fast_jitter()),
      connect_timeout_(config.connect_timeout),
      total_timeout_(config.total_timeout),
      make_sender_(std::move(config.make_sender)),
      executor_(config.executor),
      rate_limit_(clock_, config.permits, config.tokens, config.refill_per_sec, config.capacity),
      cooldown_(clock_),
      refresh_gate_("platform/http", std::move(config.executor)) {}

std::expected<std::shared_ptr<const Sender>, IpcError> ZephHttpClient::sender() {
  // Held during the build as well, so that simultaneous first calls end up with one transport and
  // not one each.
  std::lock_guard lock(sender_mutex_);
  if (sender_) return sender_;
  // A make_sender from the configuration takes the place of the libcurl transport, and the
  // timeouts and executor are then not passed on.
  auto built = make_sender_ ? make_sender_() : libcurl_sender(connect_timeout_, total_timeout_, executor_);
  if (!built) {
    // Nothing is kept: the next call tries again.
    const std::string detail = fmt::format("HttpTransport 빌드 실패 — 시스템 환경 이상: {}", built.error());
    logging::error(kHttpLogTarget, "[platform/http] {}", detail);
    return std::unexpected(IpcError::internal_with_detail(std::string(error::kUnknownKey), detail));
  }
  sender_ = std::make_shared<const Sender>(std::move(*built));
  return sender_;
}

LoopServices ZephHttpClient::services(const Sender& send) { return LoopServices{send, cooldown_, clock_, jitter_}; }

// One run without token renewal, for requests that carry no account token or bring a finished
// Authorization header. `account` is passed on to the retry loop and adds no header here.
asio::awaitable<HttpResult> ZephHttpClient::run_plain(std::string method, std::string url, Headers headers,
                                                      std::optional<JsonBody> body, RetryPolicy policy,
                                                      std::optional<Millis> timeout,
                                                      std::optional<std::string> account, bool refused_renewal) {
  auto send = sender();
  if (!send) co_return std::unexpected(send.error());
  // The sender is held here for the whole call; the loop borrows it.
  const std::shared_ptr<const Sender> held = std::move(*send);
  const LoopServices loop = services(*held);
  // One permit covers the whole retry loop, the waits between attempts included; a retry does not
  // queue for another.
  RateLimitPermit permit = co_await rate_limit_.acquire();
  // Builds a whole request from values it leaves unchanged, because sending consumes the request
  // and a retry needs another. Capturing by reference works since this coroutine's frame lives
  // until the loop has finished.
  AttemptBuilder build = [&]() -> std::expected<Request, std::string> {
    Request request;
    request.method = method;
    request.url = url;
    request.headers = headers;
    request.timeout = timeout;
    // A kept-alive connection can be closed by the server just as a request goes out, which leaves
    // open whether the request was handled. A request that must not be repeated therefore asks for
    // a new connection.
    request.fresh_connection = !policy.idempotent;
    if (body) {
      auto text = body->write();
      if (!text) return std::unexpected(text.error());
      // A Content-Type already among the headers is kept; the default is added only when there is
      // none.
      if (!find_header(request.headers, "Content-Type")) request.headers.push_back({"Content-Type", "application/json"});
      request.body = std::move(*text);
    }
    return request;
  };
  auto outcome = co_await execute_with_retry(loop, url, account, policy, std::move(build));
  // Given back as soon as the loop ends, before the outcome is looked at.
  permit.release();
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // The loop's success value is either a response or the mark of a 401; what is left after this
  // line is the 401.
  if (auto* response = std::get_if<Response>(&*outcome)) co_return std::move(*response);
  // For a renewal request the 401 means that the renewal itself was refused, so it becomes an auth
  // error whose key refresh_failure_error leaves unchanged. For get and post it is an ordinary
  // network error with the detail "HTTP 401".
  if (refused_renewal) {
    logging::error(kHttpLogTarget, "[platform/http] refresh 요청이 HTTP 401 로 거부됨 — body 미확인(passthrough 미지정): {}",
                   url);
    co_return std::unexpected(IpcError::auth(kRefreshFailed));
  }
  co_return std::unexpected(IpcError::network_with_detail(kHttpStatusKey, "HTTP 401"));
}

asio::awaitable<HttpResult> ZephHttpClient::get(std::string url, GetOptions options) {
  if (debugging()) logging::debug(kHttpLogTarget, "[platform/http] GET {}", shown(url));
  // The policy holds, in order, the base delay, the statuses handed back as answers, the number of
  // retries and whether repeating is harmless. The last is fixed to true, since a GET changes
  // nothing on the server.
  RetryPolicy policy{Millis(200), std::move(options.passthrough_statuses), options.max_retries, true};
  Headers no_headers;
  auto result = co_await run_plain("GET", std::move(url), std::move(no_headers), std::nullopt, std::move(policy), options.timeout,
                                   std::nullopt, false);
  co_return result;
}

asio::awaitable<HttpResult> ZephHttpClient::post(std::string url, JsonBody body, PostOptions options) {
  if (debugging()) logging::debug(kHttpLogTarget, "[platform/http] POST {}", shown(url));
  // Whether a POST may be repeated is the caller's knowledge: a second one could create a second
  // record.
  RetryPolicy policy{Millis(200), options.passthrough_statuses, options.max_retries, options.idempotent};
  Headers no_headers;
  auto result = co_await run_plain("POST", std::move(url), std::move(no_headers), std::move(body), std::move(policy), options.timeout,
                                   std::nullopt, false);
  co_return result;
}

asio::awaitable<HttpResult> ZephHttpClient::post_with_authorization(std::string url, std::string authorization,
                                                                    JsonBody body, PostOptions options,
                                                                    std::optional<std::string> account) {
  if (debugging()) logging::debug(kHttpLogTarget, "[platform/http] POST (with_authorization) {}", shown(url));
  RetryPolicy policy{Millis(200), options.passthrough_statuses, options.max_retries, options.idempotent};
  // The value is sent as given, so it must contain the scheme as well as the credentials.
  Headers headers{Header{"Authorization", std::move(authorization)}};
  auto result = co_await run_plain("POST", std::move(url), std::move(headers), std::move(body), std::move(policy),
                                   options.timeout, std::move(account), true);
  co_return result;
}

// Makes at most two runs of the retry loop. Run 0 uses the call's token; if it ends in a 401 the
// token is renewed, and run 1 repeats the request with the new one. Any other outcome of a run, a
// response or an error, ends the call there.
asio::awaitable<HttpResult> ZephHttpClient::run_authed(std::shared_ptr<const AuthedCall> call) {
  auto send = sender();
  if (!send) co_return std::unexpected(send.error());
  // The sender is held here for the whole call; the loop borrows it.
  const std::shared_ptr<const Sender> held = std::move(*send);
  const LoopServices loop = services(*held);
  const std::optional<std::string> label = call->account_id;
  // The request builder below reads this variable by reference, so run 1 sends the renewed token
  // while the shared call stays untouched.
  std::string token = call->token;
  for (int run = 0;; ++run) {
    // Declared outside the block so that it survives the permit, which is returned at the block's
    // end. A renewal may go through this same client: with a single permit, it would wait for the
    // one its own caller was still holding.
    std::optional<LoopResult> outcome;
    {
      RateLimitPermit permit = co_await rate_limit_.acquire();
      // Made anew for each run. Without start_run it stays empty, and the test of `body` below
      // then sends a request without one.
      RunBody body = call->start_run ? call->start_run() : RunBody();
      AttemptBuilder build = [&]() -> std::expected<Request, std::string> {
        Request request;
        request.method = call->method;
        request.url = call->url;
        request.timeout = call->timeout;
        request.fresh_connection = !call->policy.idempotent;
        // Room for Authorization and a default Content-Type besides the extra headers: 3 extra
        // headers reserve 5 places.
        request.headers.reserve(call->headers.size() + 2);
        request.headers.push_back(Header{"Authorization", call->auth_scheme + token});
        request.headers.insert(request.headers.end(), call->headers.begin(), call->headers.end());
        if (body) {
          auto attempt = body();
          if (!attempt) return std::unexpected(attempt.error());
          // An attempt has either JSON text or a form. No Content-Type is set for a form, because
          // multipart needs one that names the boundary, and that belongs to the encoding of the
          // form.
          if (attempt->json) {
            if (!find_header(request.headers, "Content-Type"))
              request.headers.push_back({"Content-Type", "application/json"});
            request.body = std::move(*attempt->json);
          } else if (attempt->form) {
            request.form = std::move(*attempt->form);
          }
        }
        return request;
      };
      auto result = co_await execute_with_retry(loop, call->url, label, call->policy, std::move(build));
      outcome.emplace(std::move(result));
    }
    if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
    // The first star opens the optional, the second the expected, which leaves the response-or-401
    // variant for get_if.
    if (auto* response = std::get_if<Response>(&**outcome)) co_return std::move(*response);
    // A 401 for a token that was just renewed will not be cured by another renewal, so the call
    // ends as expired. This test is what bounds the loop: `run` never reaches 2.
    if (run == 1) {
      logging::warn(kHttpLogTarget, "[platform/http] refresh 성공 후 재시도도 401 — AUTH_EXPIRED 확정{} account_id={} url={}",
                    call->multipart ? " (multipart)" : "", call->account_id, shown(call->url));
      co_return std::unexpected(IpcError::auth(kExpired));
    }
    logging::info(kHttpLogTarget, "[platform/http] 401 → refresh 시도{}: account_id={}",
                  call->multipart ? " (multipart)" : "", call->account_id);
    // The function given to the gate owns copies of all it needs. It depends neither on this
    // coroutine's frame nor on `token`, which is overwritten below.
    RefreshFn refresh = call->refresh;
    std::string account = call->account_id;
    std::string failed = token;
    RefreshGate<std::string>::Start start = [refresh, account, failed]() { return refresh(account, failed); };
    // The account id is the key for the gate, so calls of the same account meet there under one
    // key.
    auto renewed = co_await refresh_gate_.refresh_once(call->account_id, std::move(start));
    if (!renewed) co_return std::unexpected(refresh_failure_error(call->account_id, renewed.error()));
    // Compares with the token this run sent, so it has to come before the assignment that replaces
    // it.
    auto differs = ensure_refreshed_token_differs(call->account_id, token, *renewed);
    if (!differs) co_return std::unexpected(std::move(differs.error()));
    token = std::move(*renewed);
  }
}

namespace {

// Headers and passthrough statuses of an authenticated GET: an `if_none_match` wins over an If-None-Match among
// the extra headers, and adds 304 to the passthrough statuses.
void conditional_get(GetOptions& options) {
  if (!options.if_none_match) return;
  // The size is compared afterwards to find out whether the caller's own header was dropped, which
  // is worth a warning.
  const auto before = options.extra_headers.size();
  // Header names ignore case, so "if-none-match" is removed too; otherwise the request would carry
  // two conditions.
  std::erase_if(options.extra_headers, [](const Header& h) { return iequals(h.name, "If-None-Match"); });
  if (options.extra_headers.size() != before)
    logging::warn(kHttpLogTarget,
                  "[platform/http] If-None-Match 충돌 — if_none_match 우선 (extra_headers 의 If-None-Match 무시)");
  options.extra_headers.push_back(Header{"If-None-Match", *options.if_none_match});
  // The 304 joins what the caller passes: a status that means something to it (a 404 that is "no document yet")
  // means the same whether or not it holds a copy.
  if (std::find(options.passthrough_statuses.begin(), options.passthrough_statuses.end(), 304) ==
      options.passthrough_statuses.end())
    options.passthrough_statuses.push_back(304);
}

// Turns one JSON body into bodies for any number of attempts: the call keeps one copy, each run
// clones it, and each attempt writes the run's clone out as text. Two runs of two attempts make 2
// clones and 4 writes. The copies sit behind shared pointers because a std::function must be
// copyable, while the body is handed over by move.
std::function<ZephHttpClient::RunBody()> json_runs(JsonBody body) {
  auto call_copy = std::make_shared<const JsonBody>(std::move(body));
  return [call_copy]() -> ZephHttpClient::RunBody {
    auto run_copy = std::make_shared<const JsonBody>(call_copy->clone());
    return [run_copy]() -> std::expected<ZephHttpClient::AttemptBody, std::string> {
      auto text = run_copy->write();
      if (!text) return std::unexpected(text.error());
      return ZephHttpClient::AttemptBody{std::move(*text), std::nullopt};
    };
  };
}

}  // namespace

asio::awaitable<HttpResult> ZephHttpClient::get_authed_with_refresh(std::string url, std::string account_id,
                                                                    std::string token, GetOptions options,
                                                                    RefreshFn refresh) {
  // Logged first, since url and account_id are moved into the call further down.
  if (debugging()) logging::debug(kHttpLogTarget, "[platform/http] GET (authed) {} account={}", shown(url), account_id);
  // Runs before the check, so that the If-None-Match value it adds is validated with the other
  // headers.
  conditional_get(options);
  auto valid = validate_extra_headers(options.extra_headers);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  auto call = std::make_shared<AuthedCall>();
  call->method = "GET";
  call->url = std::move(url);
  call->account_id = std::move(account_id);
  call->token = std::move(token);
  call->auth_scheme = std::move(options.auth_scheme);
  call->headers = std::move(options.extra_headers);
  // start_run is left unset for a GET, which is how run_authed knows that there is no body.
  call->policy = RetryPolicy{Millis(200), std::move(options.passthrough_statuses), options.max_retries, true};
  call->timeout = options.timeout;
  call->refresh = std::move(refresh);
  auto result = co_await run_authed(std::move(call));
  co_return result;
}

asio::awaitable<HttpResult> ZephHttpClient::post_authed_with_refresh(std::string url, std::string account_id,
                                                                     std::string token, JsonBody body,
                                                                     PostOptions options, RefreshFn refresh) {
  if (debugging()) logging::debug(kHttpLogTarget, "[platform/http] POST (authed) {} account={}", shown(url), account_id);
  // A bad header ends the call here, before it takes a permit or could cause a token renewal.
  auto valid = validate_extra_headers(options.extra_headers);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  auto call = std::make_shared<AuthedCall>();
  call->method = "POST";
  call->url = std::move(url);
  call->account_id = std::move(account_id);
  call->token = std::move(token);
  call->auth_scheme = std::move(options.auth_scheme);
  call->headers = std::move(options.extra_headers);
  // A caller that names statuses wants them as answers (a favourite already set, a name already taken), as from
  // the unauthenticated POST; without them only 2xx comes back.
  call->policy = RetryPolicy{Millis(200), std::move(options.passthrough_statuses), options.max_retries, options.idempotent};
  call->timeout = options.timeout;
  call->start_run = json_runs(std::move(body));
  call->refresh = std::move(refresh);
  auto result = co_await run_authed(std::move(call));
  co_return result;
}

// The general form behind PUT, PATCH and DELETE, with the method and base delay taken from the
// options. It does not check the extra headers itself; checked_write does that before it comes
// here.
asio::awaitable<HttpResult> ZephHttpClient::execute_authed_with_refresh(std::string url, std::string account_id,
                                                                        std::string token,
                                                                        std::optional<JsonBody> body,
                                                                        InternalRequestOptions options,
                                                                        RefreshFn refresh) {
  if (debugging()) logging::debug(kHttpLogTarget, "[platform/http] {} (authed) {} account={}", options.method, shown(url), account_id);
  auto call = std::make_shared<AuthedCall>();
  call->method = std::move(options.method);
  call->url = std::move(url);
  call->account_id = std::move(account_id);
  call->token = std::move(token);
  call->auth_scheme = std::move(options.auth_scheme);
  call->headers = std::move(options.extra_headers);
  call->policy =
      RetryPolicy{options.base_delay, std::move(options.passthrough_statuses), options.max_retries, options.idempotent};
  call->timeout = options.timeout;
  // Without a body start_run stays empty, so the request has neither body nor default
  // Content-Type.
  if (body) call->start_run = json_runs(std::move(*body));
  call->refresh = std::move(refresh);
  auto result = co_await run_authed(std::move(call));
  co_return result;
}

namespace {

// Maps a caller's write options onto the internal ones. `passthrough` holds the statuses that
// belong to the method itself and is joined with the caller's, not replaced by them.
InternalRequestOptions internal_options(WriteOptions options, std::string method,
                                        std::vector<std::uint16_t> passthrough) {
  InternalRequestOptions out;
  out.extra_headers = std::move(options.extra_headers);
  out.base_delay = options.base_delay;
  out.passthrough_statuses = std::move(passthrough);
  // For DELETE with a caller's {409} the result is {404, 409}. A status named in both lists
  // appears twice, which does not change whether it is in the list.
  out.passthrough_statuses.insert(out.passthrough_statuses.end(), options.passthrough_statuses.begin(),
                                  options.passthrough_statuses.end());
  out.max_retries = options.max_retries;
  out.idempotent = options.idempotent;
  out.timeout = options.timeout;
  out.method = std::move(method);
  out.auth_scheme = std::move(options.auth_scheme);
  return out;
}

}  // namespace

// The common path of PUT, PATCH and DELETE: the headers are checked first, so an invalid one fails
// before the sender is even asked for.
asio::awaitable<HttpResult> ZephHttpClient::checked_write(std::string url, std::string account_id, std::string token,
                                                          std::optional<JsonBody> body, InternalRequestOptions options,
                                                          RefreshFn refresh) {
  auto valid = validate_extra_headers(options.extra_headers);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  auto result = co_await execute_authed_with_refresh(std::move(url), std::move(account_id), std::move(token),
                                                     std::move(body), std::move(options), std::move(refresh));
  co_return result;
}

asio::awaitable<HttpResult> ZephHttpClient::put_authed_with_refresh(std::string url, std::string account_id,
                                                                    std::string token, JsonBody body,
                                                                    WriteOptions options, RefreshFn refresh) {
  // Returns the awaitable without being a coroutine itself. An asio awaitable starts only when it
  // is awaited, after this function has returned; that works because checked_write takes its
  // arguments by value and so refers to nothing in this frame.
  return checked_write(std::move(url), std::move(account_id), std::move(token), std::move(body),
                       internal_options(std::move(options), "PUT", {}), std::move(refresh));
}

asio::awaitable<HttpResult> ZephHttpClient::patch_authed_with_refresh(std::string url, std::string account_id,
                                                                      std::string token, JsonBody body,
                                                                      WriteOptions options, RefreshFn refresh) {
  return checked_write(std::move(url), std::move(account_id), std::move(token), std::move(body),
                       internal_options(std::move(options), "PATCH", {}), std::move(refresh));
}

asio::awaitable<HttpResult> ZephHttpClient::delete_authed_with_refresh(std::string url, std::string account_id,
                                                                       std::string token, WriteOptions options,
                                                                       RefreshFn refresh) {
  // 404 comes back as a response and not as an error: the resource may be gone already, for
  // example through an earlier attempt whose answer was lost.
  return checked_write(std::move(url), std::move(account_id), std::move(token), std::nullopt,
                       internal_options(std::move(options), "DELETE", {404}), std::move(refresh));
}

// Sends a form built by a callback. A form is moved into its request and is gone after one
// attempt, so the callback, and not a finished form, is kept for the whole call and must be able
// to produce the form again.
asio::awaitable<HttpResult> ZephHttpClient::multipart(std::string method, std::string url, std::string account_id,
                                                      std::string token, FormBuilder builder, RefreshFn refresh,
                                                      WriteOptions options) {
  auto valid = validate_extra_headers(options.extra_headers);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  // One slot for the builder, shared by both runs; a call has one attempt in flight, so the lock only keeps the
  // calls apart, it is never contended.
  struct Slot {
    std::mutex mutex;
    FormBuilder builder;
  };
  // Shared, because the functions below are copied into std::function objects and all the copies
  // must reach the same builder.
  auto slot = std::make_shared<Slot>();
  slot->builder = std::move(builder);
  auto call = std::make_shared<AuthedCall>();
  call->method = std::move(method);
  call->url = std::move(url);
  call->account_id = std::move(account_id);
  call->token = std::move(token);
  call->auth_scheme = std::move(options.auth_scheme);
  call->headers = std::move(options.extra_headers);
  call->policy = RetryPolicy{options.base_delay, std::move(options.passthrough_statuses), options.max_retries,
                             options.idempotent};
  call->timeout = options.timeout;
  // Both runs use the same slot. Unlike json_runs there is nothing to clone, since each attempt
  // gets its content from the builder.
  call->start_run = [slot]() -> RunBody {
    return [slot]() -> std::expected<AttemptBody, std::string> {
      std::lock_guard lock(slot->mutex);
      // The first member is the JSON text and stays empty; run_authed then takes the form.
      return AttemptBody{std::nullopt, slot->builder()};
    };
  };
  call->refresh = std::move(refresh);
  call->multipart = true;
  auto result = co_await run_authed(std::move(call));
  co_return result;
}

// The three multipart methods differ in the verb alone; header checks, retries and token renewal
// are those of multipart.
asio::awaitable<HttpResult> ZephHttpClient::post_multipart_authed_with_refresh(std::string url, std::string account_id,
                                                                               std::string token, FormBuilder builder,
                                                                               RefreshFn refresh,
                                                                               WriteOptions options) {
  if (debugging()) logging::debug(kHttpLogTarget, "[platform/http] POST multipart (authed) {} account={}", shown(url), account_id);
  auto result = co_await multipart("POST", std::move(url), std::move(account_id), std::move(token),
                                   std::move(builder), std::move(refresh), std::move(options));
  co_return result;
}

asio::awaitable<HttpResult> ZephHttpClient::put_multipart_authed_with_refresh(std::string url, std::string account_id,
                                                                              std::string token, FormBuilder builder,
                                                                              RefreshFn refresh,
                                                                              WriteOptions options) {
  // The URL is redacted for the log, and the line is written while url and account_id still hold
  // their values.
  if (debugging()) logging::debug(kHttpLogTarget, "[platform/http] PUT multipart (authed) {} account={}", shown(url), account_id);
  auto result = co_await multipart("PUT", std::move(url), std::move(account_id), std::move(token), std::move(builder),
                                   std::move(refresh), std::move(options));
  co_return result;
}

asio::awaitable<HttpResult> ZephHttpClient::patch_multipart_authed_with_refresh(std::string url,
                                                                                std::string account_id,
                                                                                std::string token, FormBuilder builder,
                                                                                RefreshFn refresh,
                                                                                WriteOptions options) {
  if (debugging()) logging::debug(kHttpLogTarget, "[platform/http] PATCH multipart (authed) {} account={}", shown(url), account_id);
  // The builder may run several times in this await: once for each attempt, in the first run and
  // again after a renewal.
  auto result = co_await multipart("PATCH", std::move(url), std::move(account_id), std::move(token),
                                   std::move(builder), std::move(refresh), std::move(options));
  co_return result;
}

}  // namespace brimlet::platform::http
