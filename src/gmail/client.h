#pragma once
// The Gmail API client of one Google account. Every read goes through one GET loop: at most four GETs of an
// account in flight at once across the process, rate limits waited out and short transient failures retried
// inside a time window from the start of the call, and a stop as soon as the caller's cancellation token fires.
// Writes make one attempt (no permit). The client never obtains tokens: callers build it with one (and a new one
// after a renewal). Cheap to copy; copies share the HTTP client, the permits and the counters.
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gmail/answer_limits.h"
#include "gmail/error.h"
#include "gmail/models.h"
#include "gmail/parse.h"
#include "gmail/retry.h"
#include "gmail/url.h"
#include "platform/http/transport.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/semaphore.h"

namespace brimlet::gmail {

// How a write that could not be sent becomes an error: `connect_failed` when no connection was made.
using TransportMapping = GmailError (*)(bool connect_failed, std::string text);

namespace client {
// The account's shared semaphore of 4 GET permits, made on first use and kept for the life of the process.
std::shared_ptr<rt::Semaphore> account_get_permits(const std::string& account_id);
// The mapping of the send and modify calls: the transport error, stage connect or transport.
GmailError map_send_transport_error(bool connect_failed, std::string text);
// A label create's or rename's answer is taken only as the label written: an id (`written`, for a rename) and a
// name. Anything else is a parse failure.
std::expected<GmailLabel, GmailError> check_written_label(GmailLabel label, std::optional<std::string_view> written);
}  // namespace client

using SendFn = std::function<asio::awaitable<std::expected<platform::http::Response, platform::http::TransportError>>(
    platform::http::Request)>;

// How a client reaches the server. The program's: the Gmail HTTP client (30 s to connect, 180 s per exchange,
// the program's User-Agent), the base of url::api_base() and the system clock. Tests give their own.
struct GmailConnection {
  std::string base;
  SendFn send;
  rt::Clock* clock = nullptr;
  // Set when the HTTP client or the base could not be set up: every call fails with it (local), nothing is sent.
  std::optional<std::string> setup_error;
};
std::shared_ptr<const GmailConnection> program_connection();

class GmailClient {
 public:
  // A client without account, permits, cancellation token or retry budget.
  explicit GmailClient(std::string access_token, std::shared_ptr<const GmailConnection> connection = program_connection());

  // Bound to the account: its id in log lines, and its 4 GET permits.
  GmailClient with_account(std::string account_id) const;
  GmailClient with_cancel(rt::CancellationToken token) const;
  // Transient retries of all clients given the same counter draw from it.
  GmailClient with_retry_budget(std::shared_ptr<std::atomic<std::uint32_t>> budget) const;
  GmailClient with_rate_limit_hits(std::shared_ptr<std::atomic<std::uint32_t>> hits) const;

  const std::string& access_token() const noexcept { return access_token_; }
  const std::optional<std::string>& account_id() const noexcept { return account_id_; }
  const std::string& base() const noexcept { return connection_->base; }
  std::uint32_t rate_limit_hits() const noexcept { return rate_limit_hits_->load(); }
  const retry::RetrySettings& settings() const noexcept { return settings_; }

  // The GET loop: the body of a 2xx answer of `url` with `query`, at most `limit` bytes.
  asio::awaitable<std::expected<std::string, GmailError>> get_text_q(std::string url, url::Query query,
                                                                     std::size_t limit = kRecordAnswerLimit) const;
  template <typename T>
  asio::awaitable<std::expected<T, GmailError>> get_json_q(std::string url, url::Query query,
                                                           std::size_t limit = kRecordAnswerLimit) const {
    auto body = co_await get_text_q(std::move(url), std::move(query), limit);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return parse::decode_as<T>(*body);
  }

  // The error of a non-2xx answer (reads the body when the status needs it); counts rate limits.
  asio::awaitable<GmailError> classify_and_record(platform::http::Response& answer, std::string_view url) const;

  // One request with the bearer header, no permit and no retry: a write, or a DELETE. The answer, whatever its
  // status, or the transport failure as a GmailError.
  asio::awaitable<std::expected<platform::http::Response, GmailError>> send_once(platform::http::Request request) const;

  // Reads.
  asio::awaitable<std::expected<GmailMessageMeta, GmailError>> get_message_metadata(std::string_view message_id) const;
  asio::awaitable<std::expected<GmailMessageList, GmailError>> list_messages(
      std::uint32_t max_results, std::optional<std::string> page_token, std::optional<std::string> q) const;
  asio::awaitable<std::expected<GmailProfile, GmailError>> get_profile() const;
  asio::awaitable<std::expected<GmailMessageRaw, GmailError>> get_message_raw(std::string_view message_id) const;
  // The metadata form with every header of the message (no header list asked for).
  asio::awaitable<std::expected<GmailMessageMeta, GmailError>> get_message_headers(std::string_view message_id) const;
  // One DELETE of the full url: success on 2xx (body unread), else the classified refusal.
  asio::awaitable<std::expected<void, GmailError>> delete_status(std::string url) const;

  // Writes: one attempt each, no permit, no wait, no retry. `body` is compact JSON; it goes out as
  // "application/json" unless `headers` carry a Content-Type. A non-2xx answer is classify_and_record's error.
  template <typename T>
  asio::awaitable<std::expected<T, GmailError>> post_json_mapped(std::string url, std::string body,
                                                                 TransportMapping mapping,
                                                                 platform::http::Headers headers = {}) const {
    auto text = co_await write_json("POST", std::move(url), std::move(body), mapping, std::move(headers), true);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return parse::decode_as<T>(*text);
  }
  template <typename T>
  asio::awaitable<std::expected<T, GmailError>> put_json(std::string url, std::string body,
                                                         platform::http::Headers headers = {}) const {
    auto text = co_await write_json("PUT", std::move(url), std::move(body), &GmailError::from_http_error,
                                    std::move(headers), true);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return parse::decode_as<T>(*text);
  }
  asio::awaitable<std::expected<GmailLabel, GmailError>> patch_label(std::string_view label_id, std::string body) const;
  // Success on any 2xx; the answer is not read.
  asio::awaitable<std::expected<void, GmailError>> post_status_mapped(std::string url, std::string body,
                                                                      TransportMapping mapping,
                                                                      platform::http::Headers headers = {}) const;

  // The write calls.
  asio::awaitable<std::expected<GmailDraft, GmailError>> create_draft(std::string raw,
                                                                      std::optional<std::string> thread_id) const;
  asio::awaitable<std::expected<GmailDraft, GmailError>> update_draft(std::string_view draft_id, std::string raw,
                                                                      std::optional<std::string> thread_id) const;
  asio::awaitable<std::expected<void, GmailError>> delete_draft(std::string_view draft_id) const;
  // `bytes` is the whole message; it is encoded here.
  asio::awaitable<std::expected<GmailSendResponse, GmailError>> send_raw(std::string_view bytes,
                                                                         std::optional<std::string> thread_id) const;
  asio::awaitable<std::expected<GmailLabel, GmailError>> create_label(std::string_view name) const;
  asio::awaitable<std::expected<GmailLabel, GmailError>> rename_label(std::string_view label_id,
                                                                      std::string_view new_name) const;
  asio::awaitable<std::expected<void, GmailError>> delete_label(std::string_view label_id) const;
  asio::awaitable<std::expected<void, GmailError>> modify_message(std::string_view message_id,
                                                                  const std::vector<std::string>& add,
                                                                  const std::vector<std::string>& remove) const;
  asio::awaitable<std::expected<void, GmailError>> batch_modify(const std::vector<std::string>& ids,
                                                                const std::vector<std::string>& add,
                                                                const std::vector<std::string>& remove) const;
  asio::awaitable<std::expected<void, GmailError>> batch_delete(const std::vector<std::string>& ids) const;
  asio::awaitable<std::expected<GmailSendAsList, GmailError>> list_send_as() const;

  // The url for a path under the base, each id percent-encoded: path("/messages/", id).
  std::string path(std::string_view prefix, std::string_view id = {}, std::string_view suffix = {}) const;

 private:
  // One write: the 2xx answer's body (read only when `read_answer`), else the error.
  asio::awaitable<std::expected<std::string, GmailError>> write_json(std::string method, std::string url,
                                                                     std::string body, TransportMapping mapping,
                                                                     platform::http::Headers headers,
                                                                     bool read_answer) const;
  asio::awaitable<std::expected<rt::SemaphorePermit, GmailError>> acquire_get_permit() const;
  asio::awaitable<std::expected<rt::SemaphorePermit, GmailError>> acquire_retry_permit(
      retry::Duration window, rt::Clock::time_point start, const GmailError& last, bool transient,
      unsigned attempts, std::string_view url) const;
  asio::awaitable<std::expected<void, GmailError>> sleep_or_cancel(retry::Duration delay) const;
  void log_exhausted(const GmailError& error, unsigned attempts, rt::Clock::time_point start, retry::StopReason reason,
                     std::string_view url) const;
  std::string_view endpoint(std::string_view url) const;
  std::string_view account_text() const;
  rt::Clock& clock() const;

  std::string access_token_;
  std::shared_ptr<const GmailConnection> connection_;
  std::optional<std::string> account_id_;
  std::shared_ptr<rt::Semaphore> get_permits_;
  std::optional<rt::CancellationToken> cancel_;
  std::shared_ptr<std::atomic<std::uint32_t>> rate_limit_hits_;
  std::shared_ptr<std::atomic<std::uint32_t>> retry_budget_;
  retry::RetrySettings settings_;
};

// The kind of an error as the retry log lines name it: "status=<code>", "stage=<stage>", "status=rate_limited",
// "stage=other".
std::string log_kind(const GmailError& error);

}  // namespace brimlet::gmail
