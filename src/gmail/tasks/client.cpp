#include "gmail/tasks/client.h"

#include <fmt/core.h>

#include <cstdlib>
#include <mutex>

#include "gmail/answer_limits.h"
#include "gmail/body_read.h"
#include "gmail/classify.h"
#include "gmail/calendar/client.h"
#include "gmail/calendar/text_prefix.h"
#include "gmail/retry.h"
#include "gmail/tasks/decode.h"
#include "logging/log.h"

namespace brimlet::gmail::tasks::client {
namespace {

using platform::http::Request;
using platform::http::Response;

constexpr const char* kTasksClientTarget = "brimlet::gmail::tasks";

bool tasks_success(int status) { return status >= 200 && status <= 299; }

// A refused write, carrying the server's Retry-After on a rate-limited answer so that the caller's retry waits it.
GmailError tasks_write_refusal(const Response& answer, std::string_view body, std::string_view auth_text) {
  const int status = answer.status();
  GmailError error = calendar::client::classify_calendar_write(status, body, auth_text);
  if (error.kind() != GmailError::Kind::rate_limited) return error;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const auto delay = classify::retry_after_header(platform::http::find_header(answer.headers(), "Retry-After"), now);
  if (!delay) return error;
  return GmailError::of(GmailError::Kind::rate_limited, fmt::format("{}: [retry_after={}ms] {}", status, delay->count(), body));
}

template <typename T, typename Decode>
std::expected<T, GmailError> tasks_decoded(std::expected<std::string, GmailError> text, Decode decode) {
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = decode(*text);
  if (!value) return std::unexpected(GmailError::of(GmailError::Kind::parse, value.error()));
  return std::move(*value);
}

}  // namespace

std::shared_ptr<const GmailConnection> tasks_connection() {
  static std::mutex mutex;
  static std::shared_ptr<const GmailConnection> built;
  std::lock_guard lock(mutex);
  if (built) return built;
  auto made = calendar::client::build_google_api_connection("BRIMLET_GOOGLE_TASKS_URL", kDefaultTasksBase, kTasksClientTarget, "GTasks");
  if (!made->setup_error) built = made;
  return made;
}

GmailError classify_tasks_read(int status, std::string_view body, std::string_view url) {
  const auto code = static_cast<std::uint16_t>(status);
  const std::string bare(url.substr(0, url.find('?')));
  if (status == 401) return GmailError::of(GmailError::Kind::auth, "401 unauthorized: " + bare);
  if (status == 403 || status == 429) return classify_rate_limited_or_http(code, body);
  if (status == 404) {
    GmailError disabled = http_or_service_disabled(code, body);
    if (disabled.kind() == GmailError::Kind::service_disabled) return disabled;
    return GmailError::of(GmailError::Kind::not_found,
                          "404 not found: " + bare + " " + calendar::first_characters(body, 300));
  }
  return GmailError::http(code, std::string(body));
}

GoogleTasksClient::GoogleTasksClient(std::string access_token, std::shared_ptr<const GmailConnection> connection)
    : access_token_(std::move(access_token)), connection_(std::move(connection)) {}

GoogleTasksClient GoogleTasksClient::with_cancel(rt::CancellationToken token) const {
  GoogleTasksClient bound = *this;
  bound.cancel_ = std::move(token);
  return bound;
}

std::expected<void, GmailError> GoogleTasksClient::ensure_not_cancelled(const std::optional<rt::CancellationToken>& token) {
  return retry::cancelled(token);
}

asio::awaitable<std::expected<Response, GmailError>> GoogleTasksClient::send(Request request) const {
  auto stopped = ensure_not_cancelled(cancel_);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  auto sent = co_await calendar::client::send_google_api(*connection_, access_token_, std::move(request));
  co_return sent;
}

asio::awaitable<std::expected<std::string, GmailError>> GoogleTasksClient::read_text(std::string base_url,
                                                                                     url::Query query) const {
  Request request;
  request.url = url::with_query(base_url, query);
  auto answer = co_await send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const int status = answer->status();
  if (tasks_success(status)) {
    auto body = co_await read_body(*answer, kRecordAnswerLimit);
    if (!body) co_return std::unexpected(GmailError::of(GmailError::Kind::parse, body.error().text));
    co_return std::move(*body);
  }
  std::string body;
  if (status != 401) {
    auto text = co_await read_body(*answer, kRefusalAnswerLimit);
    if (text) body = std::move(*text);
  }
  co_return std::unexpected(classify_tasks_read(status, body, base_url));
}

asio::awaitable<std::expected<models::TaskListsResponse, GmailError>> GoogleTasksClient::task_lists(
    std::optional<std::string> page_token) const {
  url::Query query{{"maxResults", "100"}};
  if (page_token) query.emplace_back("pageToken", *page_token);
  auto text = co_await read_text(connection_->base + "/users/@me/lists", std::move(query));
  co_return tasks_decoded<models::TaskListsResponse>(std::move(text), decode::lists_page);
}

asio::awaitable<std::expected<models::GTasksResponse, GmailError>> GoogleTasksClient::list_tasks(
    std::string list_id, std::optional<std::string> updated_min, std::optional<std::string> page_token) const {
  url::Query query{{"maxResults", "100"}, {"showDeleted", "true"}, {"showHidden", "true"}, {"showCompleted", "true"}};
  if (updated_min) query.emplace_back("updatedMin", *updated_min);
  if (page_token) query.emplace_back("pageToken", *page_token);
  auto text = co_await read_text(connection_->base + "/lists/" + url::encode_segment(list_id) + "/tasks", std::move(query));
  co_return tasks_decoded<models::GTasksResponse>(std::move(text), decode::tasks_page);
}

asio::awaitable<std::expected<models::GTask, GmailError>> GoogleTasksClient::write_json(std::string method,
                                                                                       std::string url,
                                                                                       std::string body) const {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.push_back({"Content-Type", "application/json"});
  // An insert resent by the HTTP library on a reused connection that died would make the task twice.
  request.fresh_connection = request.method == "POST";
  auto answer = co_await send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const int status = answer->status();
  const auto body_limit = tasks_success(status) ? kRecordAnswerLimit : kRefusalAnswerLimit;
  auto text = co_await read_body(*answer, body_limit);
  if (tasks_success(status)) {
    if (!text) co_return std::unexpected(GmailError::of(GmailError::Kind::parse, text.error().text));
    co_return tasks_decoded<models::GTask>(std::move(*text), decode::task);
  }
  co_return std::unexpected(
      tasks_write_refusal(*answer, text ? std::string_view(*text) : std::string_view(), "401 unauthorized (write)"));
}

asio::awaitable<std::expected<models::GTask, GmailError>> GoogleTasksClient::insert_task(std::string list_id,
                                                                                        std::string body) const {
  auto done = co_await write_json("POST", connection_->base + "/lists/" + url::encode_segment(list_id) + "/tasks",
                                  std::move(body));
  co_return done;
}

asio::awaitable<std::expected<models::GTask, GmailError>> GoogleTasksClient::patch_task(std::string list_id,
                                                                                       std::string task_id,
                                                                                       std::string body) const {
  auto done = co_await write_json(
      "PATCH", connection_->base + "/lists/" + url::encode_segment(list_id) + "/tasks/" + url::encode_segment(task_id),
      std::move(body));
  co_return done;
}

asio::awaitable<std::expected<void, GmailError>> GoogleTasksClient::delete_task(std::string list_id,
                                                                               std::string task_id) const {
  Request request;
  request.method = "DELETE";
  request.url =
      connection_->base + "/lists/" + url::encode_segment(list_id) + "/tasks/" + url::encode_segment(task_id);
  auto answer = co_await send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const int status = answer->status();
  if (tasks_success(status)) {
    auto text = co_await read_body(*answer, kRefusalAnswerLimit);
    if (!text) co_return std::unexpected(GmailError::of(GmailError::Kind::parse, text.error().text));
    co_return calendar::client::check_empty_write_answer(*text, "Tasks");
  }
  if (status == 404 || status == 410) co_return std::expected<void, GmailError>{};
  std::string body;
  auto text = co_await read_body(*answer, kRefusalAnswerLimit);
  if (text) body = std::move(*text);
  co_return std::unexpected(tasks_write_refusal(*answer, body, "401 unauthorized (delete)"));
}

}  // namespace brimlet::gmail::tasks::client
