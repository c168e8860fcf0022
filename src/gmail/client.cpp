#include "gmail/client.h"

#include <fmt/core.h>

#include <map>
#include <mutex>

#include "gmail/body_read.h"
#include "gmail/classify.h"
#include "logging/log.h"
#include "rt/detail/store_result.h"
#include "rt/select.h"
#include "rt/timeout.h"

namespace brimlet::gmail {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;
using Millis = std::chrono::milliseconds;

constexpr std::string_view kTarget = "brimlet_desktop_lib::gmail::client";
constexpr Millis kConnectTimeout{30'000};
constexpr Millis kExchangeTimeout{180'000};

std::string format_delay(retry::Duration d) {
  const auto ms = std::chrono::duration_cast<Millis>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

GmailError from_transport(const TransportError& error) {
  return GmailError::from_http_error(error.kind == platform::http::TransportErrorKind::connect, error.text);
}

bool success(int status) { return status >= 200 && status <= 299; }

// The Gmail HTTP client, made on first use; a failed set-up is tried again by the next client.
std::shared_ptr<const GmailConnection> build_program_connection() {
  auto made = std::make_shared<GmailConnection>();
  made->clock = &rt::system_clock();
  const auto& base = url::api_base();
  if (!base) {
    made->setup_error = base.error();
    return made;
  }
  made->base = *base;
  auto transport =
      platform::http::HttpTransport::create(platform::http::settings_from_environment(kConnectTimeout, kExchangeTimeout));
  if (!transport) {
    made->setup_error = "HTTP client set-up failed: " + transport.error();
    return made;
  }
  std::shared_ptr<platform::http::HttpTransport> shared = std::move(*transport);
  made->send = [shared](Request request) { return shared->send(std::move(request)); };
  return made;
}

}  // namespace

std::shared_ptr<rt::Semaphore> client::account_get_permits(const std::string& account_id) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<rt::Semaphore>, std::less<>> registry;
  std::lock_guard lock(mutex);
  auto& entry = registry[account_id];
  if (!entry) entry = std::make_shared<rt::Semaphore>(4);
  return entry;
}

std::shared_ptr<const GmailConnection> program_connection() {
  static std::mutex mutex;
  static std::shared_ptr<const GmailConnection> built;
  std::lock_guard lock(mutex);
  if (built) return built;
  auto made = build_program_connection();
  if (!made->setup_error) built = made;
  else logging::warn(kTarget, "[Gmail] HTTP 클라이언트 생성 실패: {}", *made->setup_error);
  return made;
}

std::string log_kind(const GmailError& error) {
  switch (error.kind()) {
    case GmailError::Kind::http: return fmt::format("status={}", error.status());
    case GmailError::Kind::transport:
      switch (error.stage()) {
        case TransportStage::connect: return "stage=connect";
        case TransportStage::token_refresh: return "stage=token_refresh";
        case TransportStage::transport: return "stage=transport";
      }
      return "stage=transport";
    case GmailError::Kind::rate_limited: return "status=rate_limited";
    default: return "stage=other";
  }
}

GmailClient::GmailClient(std::string access_token, std::shared_ptr<const GmailConnection> connection)
    : access_token_(std::move(access_token)),
      connection_(std::move(connection)),
      rate_limit_hits_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

GmailClient GmailClient::with_account(std::string account_id) const {
  GmailClient bound = *this;
  bound.get_permits_ = client::account_get_permits(account_id);
  bound.account_id_ = std::move(account_id);
  return bound;
}

GmailClient GmailClient::with_cancel(rt::CancellationToken token) const {
  GmailClient bound = *this;
  bound.cancel_ = std::move(token);
  return bound;
}

GmailClient GmailClient::with_retry_budget(std::shared_ptr<std::atomic<std::uint32_t>> budget) const {
  GmailClient bound = *this;
  bound.retry_budget_ = std::move(budget);
  return bound;
}

GmailClient GmailClient::with_rate_limit_hits(std::shared_ptr<std::atomic<std::uint32_t>> hits) const {
  GmailClient bound = *this;
  bound.rate_limit_hits_ = std::move(hits);
  return bound;
}

rt::Clock& GmailClient::clock() const { return connection_->clock ? *connection_->clock : rt::system_clock(); }

std::string_view GmailClient::endpoint(std::string_view url) const {
  const std::string& base = connection_->base;
  if (!base.empty() && url.starts_with(base)) return url.substr(base.size());
  return url;
}

std::string_view GmailClient::account_text() const { return account_id_ ? std::string_view(*account_id_) : "-"; }

std::string GmailClient::path(std::string_view prefix, std::string_view id, std::string_view suffix) const {
  std::string out = connection_->base;
  out += prefix;
  out += url::encode_segment(id);
  out += suffix;
  return out;
}

void GmailClient::log_exhausted(const GmailError& error, unsigned attempts, rt::Clock::time_point start,
                                retry::StopReason reason, std::string_view url) const {
  const auto elapsed = std::chrono::duration_cast<Millis>(clock().now() - start).count();
  logging::warn(kTarget, "[Gmail] GET 재시도 소진 {} attempts={} elapsed_ms={} stop_reason={} endpoint={} account={}",
                log_kind(error), attempts, elapsed, retry::stop_reason_text(reason), endpoint(url), account_text());
}

asio::awaitable<std::expected<rt::SemaphorePermit, GmailError>> GmailClient::acquire_get_permit() const {
  if (!get_permits_) co_return rt::SemaphorePermit{};
  auto stopped = retry::cancelled(cancel_);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  if (!cancel_) {
    rt::SemaphorePermit permit = co_await get_permits_->acquire();
    co_return permit;
  }
  std::optional<rt::SemaphorePermit> got;
  auto acquire = rt::detail::store_result(get_permits_->acquire(), got);
  auto fired = cancel_->cancelled();
  co_await rt::select(std::move(acquire), std::move(fired));
  // A permit granted in the same instant as the cancellation goes back with `got`.
  if (cancel_->is_cancelled() || !got) co_return std::unexpected(retry::cancelled_error());
  co_return std::move(*got);
}

asio::awaitable<std::expected<rt::SemaphorePermit, GmailError>> GmailClient::acquire_retry_permit(
    retry::Duration window, rt::Clock::time_point start, const GmailError& last, bool transient, unsigned attempts,
    std::string_view url) const {
  const auto elapsed = clock().now() - start;
  const auto remaining = elapsed >= window ? rt::Clock::duration::zero()
                                           : std::chrono::duration_cast<rt::Clock::duration>(window - elapsed);
  auto acquire = acquire_get_permit();
  auto timed = co_await rt::with_timeout(std::move(acquire), remaining, clock());
  if (!timed) {
    log_exhausted(last, attempts, start, retry::StopReason::window, url);
    co_return std::unexpected(last);
  }
  if (!*timed) co_return std::unexpected(std::move(timed->error()));
  rt::SemaphorePermit permit = std::move(**timed);
  if (clock().now() - start >= window) {
    permit.release();
    log_exhausted(last, attempts, start, retry::StopReason::window, url);
    co_return std::unexpected(last);
  }
  if (transient && retry_budget_ && !retry::take_budget(*retry_budget_)) {
    permit.release();
    log_exhausted(last, attempts, start, retry::StopReason::budget, url);
    co_return std::unexpected(last);
  }
  co_return permit;
}

asio::awaitable<std::expected<void, GmailError>> GmailClient::sleep_or_cancel(retry::Duration delay) const {
  const auto d = std::chrono::duration_cast<rt::Clock::duration>(delay);
  if (!cancel_) {
    co_await clock().sleep_for(d);
    co_return std::expected<void, GmailError>{};
  }
  auto slept = clock().sleep_for(d);
  auto fired = cancel_->cancelled();
  co_await rt::select(std::move(slept), std::move(fired));
  co_return retry::cancelled(cancel_);
}

asio::awaitable<std::expected<Response, GmailError>> GmailClient::send_once(Request request) const {
  if (connection_->setup_error) co_return std::unexpected(GmailError::local(*connection_->setup_error));
  request.headers.push_back({"Authorization", "Bearer " + access_token_});
  auto sent = co_await connection_->send(std::move(request));
  if (!sent) co_return std::unexpected(from_transport(sent.error()));
  co_return std::move(*sent);
}

asio::awaitable<GmailError> GmailClient::classify_and_record(Response& answer, std::string_view url) const {
  const int status = answer.status();
  std::optional<std::chrono::milliseconds> delay;
  std::string body;
  if (classify::reads_body(status)) {
    if (status == 403 || status == 429) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      delay = classify::retry_after_header(platform::http::find_header(answer.headers(), "Retry-After"), now);
    }
    auto text = co_await read_body(answer, kRefusalAnswerLimit);
    if (text) body = std::move(*text);
  }
  GmailError error = classify::refused_answer(status, delay, body, url);
  if (error.kind() == GmailError::Kind::rate_limited) rate_limit_hits_->fetch_add(1);
  co_return error;
}

asio::awaitable<std::expected<std::string, GmailError>> GmailClient::get_text_q(std::string base_url, url::Query query,
                                                                                std::size_t limit) const {
  if (connection_->setup_error) co_return std::unexpected(GmailError::local(*connection_->setup_error));
  const std::string full = url::with_query(base_url, query);
  const std::string_view url = base_url;
  const auto start = clock().now();
  unsigned attempts = 0, transient_retries = 0, rate_retries = 0;
  struct Pending {
    retry::Duration window;
    bool transient;
    GmailError last;
  };
  std::optional<Pending> pending;
  for (;;) {
    std::expected<rt::SemaphorePermit, GmailError> permit = rt::SemaphorePermit{};
    if (!pending) {
      permit = co_await acquire_get_permit();
    } else {
      permit = co_await acquire_retry_permit(pending->window, start, pending->last, pending->transient, attempts, url);
    }
    if (!permit) co_return std::unexpected(std::move(permit.error()));

    std::optional<GmailError> failed;
    {
      Request request;
      request.url = full;
      auto sent = co_await send_once(std::move(request));
      ++attempts;
      if (!sent) {
        failed = std::move(sent.error());
      } else if (success(sent->status())) {
        auto body = co_await read_body(*sent, limit);
        if (!body) co_return std::unexpected(GmailError::of(GmailError::Kind::parse, body.error().text));
        co_return std::move(*body);
      } else {
        GmailError refused = co_await classify_and_record(*sent, url);
        failed = std::move(refused);
      }
    }  // the answer is gone, and then the permit, before anything waits
    permit->release();
    GmailError error = std::move(*failed);

    switch (retry::after_error(error)) {
      case retry::AfterError::give_up: co_return std::unexpected(std::move(error));
      case retry::AfterError::rate_limit: {
        auto stopped = retry::cancelled(cancel_);
        if (!stopped) co_return std::unexpected(std::move(stopped.error()));
        const auto server = error.retry_after();
        const auto step = retry::rate_step(settings_, rate_retries, clock().now() - start,
                                           server ? std::optional<retry::Duration>(*server) : std::nullopt,
                                           retry::random_unit());
        if (step.stop) {
          log_exhausted(error, attempts, start, *step.stop, url);
          co_return std::unexpected(std::move(error));
        }
        ++rate_retries;
        logging::debug(kTarget, "[Gmail] GET rate limited 재시도 {}/{} {} 후 endpoint={} account={}", rate_retries,
                       settings_.rate_max_attempts, format_delay(step.wait), endpoint(url), account_text());
        auto slept = co_await sleep_or_cancel(step.wait);
        if (!slept) co_return std::unexpected(std::move(slept.error()));
        auto still = retry::cancelled(cancel_);
        if (!still) co_return std::unexpected(std::move(still.error()));
        pending = Pending{settings_.rate_window, false, std::move(error)};
        break;
      }
      case retry::AfterError::transient: {
        ++transient_retries;
        auto stopped = retry::cancelled(cancel_);
        if (!stopped) co_return std::unexpected(std::move(stopped.error()));
        const auto step = retry::transient_step(settings_, transient_retries, clock().now() - start);
        if (step.stop) {
          log_exhausted(error, attempts, start, *step.stop, url);
          co_return std::unexpected(std::move(error));
        }
        logging::debug(kTarget, "[Gmail] GET 일시 실패 재시도 {}/{} {} {} 후 endpoint={} account={}", transient_retries,
                       settings_.transient_delays.size(), log_kind(error), format_delay(step.delay), endpoint(url),
                       account_text());
        auto slept = co_await sleep_or_cancel(step.delay);
        if (!slept) co_return std::unexpected(std::move(slept.error()));
        auto still = retry::cancelled(cancel_);
        if (!still) co_return std::unexpected(std::move(still.error()));
        if (clock().now() - start >= settings_.transient_window) {
          log_exhausted(error, attempts, start, retry::StopReason::window, url);
          co_return std::unexpected(std::move(error));
        }
        pending = Pending{settings_.transient_window, true, std::move(error)};
        break;
      }
    }
  }
}

asio::awaitable<std::expected<GmailMessageMeta, GmailError>> GmailClient::get_message_metadata(
    std::string_view message_id) const {
  url::Query query{{"format", "metadata"}};
  for (const char* header : {"From", "To", "Cc", "Bcc", "Subject", "Date", "Message-ID", "In-Reply-To", "References",
                             "Reply-To", "Importance", "X-Priority"})
    query.emplace_back("metadataHeaders", header);
  auto meta = co_await get_json_q<GmailMessageMeta>(path("/messages/", message_id), std::move(query));
  co_return meta;
}

asio::awaitable<std::expected<GmailMessageList, GmailError>> GmailClient::list_messages(
    std::uint32_t max_results, std::optional<std::string> page_token, std::optional<std::string> q) const {
  url::Query query{{"maxResults", std::to_string(max_results)}, {"includeSpamTrash", "true"}};
  if (page_token) query.emplace_back("pageToken", std::move(*page_token));
  if (q) query.emplace_back("q", std::move(*q));
  auto list = co_await get_json_q<GmailMessageList>(path("/messages"), std::move(query));
  co_return list;
}

asio::awaitable<std::expected<GmailProfile, GmailError>> GmailClient::get_profile() const {
  url::Query none;
  auto profile = co_await get_json_q<GmailProfile>(path("/profile"), std::move(none));
  co_return profile;
}

asio::awaitable<std::expected<GmailMessageRaw, GmailError>> GmailClient::get_message_raw(
    std::string_view message_id) const {
  url::Query query{{"format", "raw"}};
  auto raw = co_await get_json_q<GmailMessageRaw>(path("/messages/", message_id), std::move(query), kRawAnswerLimit);
  co_return raw;
}

asio::awaitable<std::expected<GmailMessageMeta, GmailError>> GmailClient::get_message_headers(
    std::string_view message_id) const {
  url::Query query{{"format", "metadata"}};
  auto meta = co_await get_json_q<GmailMessageMeta>(path("/messages/", message_id), std::move(query));
  co_return meta;
}

asio::awaitable<std::expected<void, GmailError>> GmailClient::delete_status(std::string url) const {
  Request request;
  request.method = "DELETE";
  request.url = url;
  auto sent = co_await send_once(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (success(sent->status())) co_return std::expected<void, GmailError>{};
  GmailError refused = co_await classify_and_record(*sent, url);
  co_return std::unexpected(std::move(refused));
}

}  // namespace brimlet::gmail
