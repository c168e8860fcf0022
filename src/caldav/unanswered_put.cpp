#include "caldav/unanswered_put.h"

#include <expected>

#include "caldav/errors.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::caldav::unanswered_put {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::caldav::unanswered_put";

const char* table(Rows rows) {
  switch (rows) {
    case Rows::event_series: return "events";
    case Rows::todo: return "todos";
    case Rows::contact: return "raw_contacts";
  }
  return "events";
}

std::string where(Rows rows) {
  return rows == Rows::event_series ? " WHERE calendar_id = ?1 AND uid = ?2" : " WHERE id = ?1 AND ?2 = ''";
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> keep(db::pool::PoolHandle pool, Key key,
                                                                             std::string text) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  const std::string name = table(key.rows);
  auto earlier = db::query_texts(conn->get(),
                                 "SELECT unanswered_put FROM " + name + where(key.rows) +
                                     " AND unanswered_put IS NOT NULL LIMIT 1",
                                 key.first, key.second);
  if (!earlier) co_return std::unexpected(earlier.error().text());
  if (!earlier->empty()) co_return std::optional<std::string>(std::move(earlier->front()));
  auto kept = db::execute(conn->get(), "UPDATE " + name + " SET unanswered_put = ?3" + where(key.rows), key.first,
                          key.second, text);
  if (!kept) co_return std::unexpected(kept.error().text());
  co_return std::optional<std::string>{};
}

asio::awaitable<std::expected<void, std::string>> clear(db::pool::PoolHandle pool, Key key,
                                                        std::optional<std::string> etag) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  const std::string name = table(key.rows);
  if (etag) {
    auto rebased = db::execute(conn->get(),
                               "UPDATE " + name + " SET last_known_etag = ?3" + where(key.rows) +
                                   " AND dirty = 1 AND deleted = 0 AND etag IS NULL",
                               key.first, key.second, *etag);
    if (!rebased) co_return std::unexpected(rebased.error().text());
  }
  auto cleared = db::execute(conn->get(),
                             "UPDATE " + name + " SET unanswered_put = NULL" + where(key.rows) +
                                 " AND unanswered_put IS NOT NULL",
                             key.first, key.second);
  if (!cleared) co_return std::unexpected(cleared.error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::optional<std::string>> before_put(db::pool::PoolHandle pool, Key key, std::string text) {
  auto kept = co_await keep(std::move(pool), std::move(key), std::move(text));
  if (kept) co_return std::move(*kept);
  logging::warn(kTarget, "[CalDAV] 미응답 push 본문 기록 실패 (계속 진행): {}", kept.error());
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> before_put(db::pool::PoolHandle pool, Key key, std::string text,
                                                       const client::PutPrecondition& precondition) {
  if (!std::holds_alternative<client::IfMatch>(precondition)) co_return std::nullopt;
  auto earlier = co_await before_put(std::move(pool), std::move(key), std::move(text));
  co_return earlier;
}

asio::awaitable<void> settle(db::pool::PoolHandle pool, Key key, std::optional<std::string> etag) {
  auto cleared = co_await clear(std::move(pool), std::move(key), std::move(etag));
  if (!cleared) logging::warn(kTarget, "[CalDAV] 미응답 push 본문 정리 실패: {}", cleared.error());
}

asio::awaitable<void> settle_after(db::pool::PoolHandle pool, Key key, int status) {
  if (!errors::is_refused_for_good(status)) co_return;
  co_await settle(std::move(pool), std::move(key), std::nullopt);
}

}  // namespace brimlet::caldav::unanswered_put
