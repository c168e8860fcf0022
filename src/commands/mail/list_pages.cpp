/*
 * Answers the two list commands by logging the request, checking the page size and handing the
 * query to the storage layer. Each call notes its start time and the pool's idle connections on
 * entry, and passes both to log_slow_list_ipc when the rows are back. slow_list_line decides
 * whether a call was slow and builds the text, apart from the clock and the logger.
 */
#include "commands/mail/list_pages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "mail/search/request_bounds.h"
#include "mail/storage/list_query.h"
#include "mail/storage/list_scope.h"

namespace brimlet::commands::mail {
namespace {

namespace storage = brimlet::mail::storage;
namespace models = brimlet::mail::models;
namespace list_query = storage::list_query;

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
constexpr std::string_view kVirtualPrefix = "virtual:";

// Values are written as JSON, so a string appears in quotes and cannot be confused with the bare
// None of an absent one.
template <typename T>
std::string optional_text(const std::optional<T>& value) {
  return value ? nlohmann::json(*value).dump() : "None";
}

std::string_view filter_name(models::ListFilter filter) {
  switch (filter) {
    case models::ListFilter::unread: return "Unread";
    case models::ListFilter::to_me: return "ToMe";
    case models::ListFilter::importance: return "Importance";
    case models::ListFilter::attachment: return "Attachment";
  }
  // Reached only by a value outside the enumerators above.
  return "?";
}

// The query's shape, when it is anything but the default listing (no filter, newest first by date).
void log_query_shape(std::string_view command, const models::ListMessagesRequest& request) {
  // Leaves before the query is parsed, so the work is spent only when debug logging is on.
  if (!logging::enabled(logging::Level::debug, kTarget)) return;
  const auto query = list_query::ListQuery::from(request);
  // The cursor is not part of this test: a later page of the default listing is not logged either.
  if (query.filters.empty() && query.key == models::ListSortKey::date &&
      query.direction == models::ListSortDirection::desc)
    return;
  std::vector<std::string_view> filters;
  for (auto f : query.filters) filters.push_back(filter_name(f));
  logging::debug(kTarget, "[IPC {}] filters=[{}] sort={} {} sort_key={}", command, fmt::join(filters, ", "),
                 models::log_name(query.key), models::log_name(query.direction), query.before_sort_key.has_value());
}

// A null pool handle counts as no idle connections.
std::size_t idle_of(const db::pool::PoolHandle& pool) { return pool ? pool->idle_connections() : 0; }

}  // namespace

std::optional<std::string> slow_list_line(std::string_view command, std::chrono::nanoseconds elapsed,
                                          std::size_t rows, std::size_t pool_idle_at_entry, std::size_t pool_size) {
  // Compared in nanoseconds, before rounding: 299,999,999 ns gives nothing, 300,000,000 ns gives
  // elapsed_ms=300. The cast then cuts fractions, so 450.9 ms is shown as 450.
  if (elapsed < std::chrono::milliseconds(300)) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return fmt::format("[IPC {}] slow elapsed_ms={} rows={} pool_idle_at_entry={} pool_size={}", command, ms, rows,
                     pool_idle_at_entry, pool_size);
}

void log_slow_list_ipc(std::string_view command, std::chrono::steady_clock::time_point started, std::size_t rows,
                       std::size_t pool_idle_at_entry, const db::pool::PoolHandle& pool) {
  // Measured first, so the logging work below does not count as time of the call. The pool size is
  // read now, while the idle count is the one from entry.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!logging::enabled(logging::Level::info, kTarget)) return;
  auto line = slow_list_line(command, elapsed, rows, pool_idle_at_entry, pool ? pool->open_connections() : 0);
  if (line) logging::info(kTarget, "{}", *line);
}

asio::awaitable<std::expected<std::vector<storage::Message>, error::IpcError>> list_messages(
    db::pool::PoolHandle pool, models::ListMessagesRequest request) {
  const auto started = std::chrono::steady_clock::now();
  // Read before the query uses the pool, so the slow line shows whether connections were free when
  // the call came in.
  const auto idle = idle_of(pool);
  logging::debug(kTarget, "[IPC list_messages] folder_id={} per_page={} cursor={} account_id={} account_ids={} "
                 "categories={}",
                 request.folder_id, request.per_page, list_query::page_cursor(request).has_value(),
                 optional_text(request.account_id), optional_text(request.account_ids),
                 optional_text(request.gmail_categories));
  log_query_shape("list_messages", request);
  // A refused page size ends the call before any query and without a slow line.
  if (auto refused = ::brimlet::mail::search::check_page_size(request.per_page, "per_page"))
    co_return std::unexpected(std::move(*refused));
  // Computed before the request is moved into the storage call, after which its fields must not be
  // read.
  const auto limit = list_query::clamp_per_page(request.per_page, "list_messages");
  auto messages = co_await storage::list_messages_for_request(pool, std::move(request), limit);
  // A failed query is timed too and is reported with rows=0.
  log_slow_list_ipc("list_messages", started, messages ? messages->size() : 0, idle, pool);
  co_return messages;
}

asio::awaitable<std::expected<std::vector<models::Conversation>, error::IpcError>> list_conversations(
    db::pool::PoolHandle pool, models::ListMessagesRequest request) {
  const auto started = std::chrono::steady_clock::now();
  const auto idle = idle_of(pool);
  logging::trace(kTarget, "[IPC list_conversations] folder_id={} per_page={} before_message_id={} account_id={} "
                 "account_ids={} categories={}",
                 request.folder_id, request.per_page, optional_text(request.before_message_id),
                 optional_text(request.account_id), optional_text(request.account_ids),
                 optional_text(request.gmail_categories));
  if (auto refused = ::brimlet::mail::search::check_page_size(request.per_page, "per_page"))
    co_return std::unexpected(std::move(*refused));
  // Comes after the size check, so a virtual folder with a refused page size still gets the error.
  // The pool is not touched, and neither the query shape nor a slow line is logged. list_messages
  // has no such exit and passes virtual folders on to storage.
  if (request.folder_id.starts_with(kVirtualPrefix)) co_return std::vector<models::Conversation>{};
  log_query_shape("list_conversations", request);
  const auto limit = list_query::clamp_per_page(request.per_page, "list_conversations");
  // The limit goes separately because it is the clamped value, while the request still carries the
  // size that was asked for.
  auto page = co_await storage::list_conversations_for_request(pool, std::move(request), limit);
  log_slow_list_ipc("list_conversations", started, page ? page->size() : 0, idle, pool);
  co_return page;
}

}  // namespace brimlet::commands::mail
