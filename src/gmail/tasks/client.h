#pragma once
// The Google Tasks v1 client of one account: one request per call, the bearer token on each, a 60 s limit each,
// ids percent-encoded into the path. No retry and no paging here; no request carries If-Match.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gmail/client.h"
#include "gmail/error.h"
#include "gmail/tasks/models.h"
#include "rt/cancellation.h"

namespace brimlet::gmail::tasks::client {

inline constexpr std::string_view kDefaultTasksBase = "https://tasks.googleapis.com/tasks/v1";

// BRIMLET_GOOGLE_TASKS_URL when set, else the default base; a set-up failure makes every call a local error.
std::shared_ptr<const GmailConnection> tasks_connection();

class GoogleTasksClient {
 public:
  explicit GoogleTasksClient(std::string access_token,
                             std::shared_ptr<const GmailConnection> connection = tasks_connection());
  GoogleTasksClient with_cancel(rt::CancellationToken token) const;
  const std::optional<rt::CancellationToken>& cancel_token() const noexcept { return cancel_; }
  static std::expected<void, GmailError> ensure_not_cancelled(const std::optional<rt::CancellationToken>& token);

  asio::awaitable<std::expected<models::TaskListsResponse, GmailError>> task_lists(
      std::optional<std::string> page_token) const;
  asio::awaitable<std::expected<models::GTasksResponse, GmailError>> list_tasks(
      std::string list_id, std::optional<std::string> updated_min, std::optional<std::string> page_token) const;
  asio::awaitable<std::expected<models::GTask, GmailError>> insert_task(std::string list_id, std::string body) const;
  asio::awaitable<std::expected<models::GTask, GmailError>> patch_task(std::string list_id, std::string task_id,
                                                                      std::string body) const;
  asio::awaitable<std::expected<void, GmailError>> delete_task(std::string list_id, std::string task_id) const;

 private:
  asio::awaitable<std::expected<platform::http::Response, GmailError>> send(platform::http::Request request) const;
  asio::awaitable<std::expected<std::string, GmailError>> read_text(std::string url, url::Query query) const;
  asio::awaitable<std::expected<models::GTask, GmailError>> write_json(std::string method, std::string url,
                                                                      std::string body) const;

  std::string access_token_;
  std::shared_ptr<const GmailConnection> connection_;
  std::optional<rt::CancellationToken> cancel_;
};

// A refused read: 401 auth, 403/429 as the calendar reads, 404 service disabled or not found with the first 300
// characters of the body, anything else (410 included) the status with the body.
GmailError classify_tasks_read(int status, std::string_view body, std::string_view url);

}  // namespace brimlet::gmail::tasks::client
