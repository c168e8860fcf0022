#include "calendar/sync/server_copy.h"

#include "caldav/client/urls.h"
#include "caldav/ical/resource_split.h"
#include "caldav/unanswered_put.h"
#include "caldav/verdict_rows.h"
#include "calendar/storage/todos.h"
#include "calendar/sync/collection_pull.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::calendar::sync::server_copy";

// The rows' verdict (`claim`, on the transaction's connection), then the copy over the rows it freed; nothing of
// either stays when one fails.
template <class Claim>
asio::awaitable<std::expected<bool, std::string>> claim_and_store_once(db::pool::PoolHandle pool, CopyPlace place,
                                                                 std::optional<caldav::errors::ServerCopy> copy,
                                                                 bool as_events,
                                                                 Claim claim) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  std::optional<std::string> copy_etag;
  if (copy) copy_etag = copy->etag;
  auto claimed = claim(tx->conn(), copy_etag);
  if (!claimed) co_return std::unexpected(claimed.error());
  if (!*claimed) co_return false;
  if (!copy) {
    auto committed = tx->commit();
    if (!committed) co_return std::unexpected(committed.error().text());
    co_return true;
  }
  auto account = db::query_texts(tx->conn(), db::Cached{"SELECT account_id FROM calendars WHERE id = ?"},
                                 place.calendar_id);
  if (!account) co_return std::unexpected(account.error().text());
  if (account->empty()) co_return std::unexpected("error.database.query_failed: no calendar " + place.calendar_id);
  caldav::client::DavResource resource{place.href, copy->etag, std::move(copy->text)};
  auto stored = co_await collection_pull::store_resource_on(tx->conn(), place.calendar_id, account->front(),
                                                            place.base_url, std::move(resource), as_events);
  if (!stored) co_return std::unexpected(stored.error());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  logging::info(kTarget, "[CalDAV] server-wins — 읽은 서버본(etag={})을 같은 트랜잭션에 저장 href={}", copy->etag, place.href);
  co_return true;
}

// A copy that cannot be stored (the pull's reader refuses what the 412's check read, or the store fails) is a copy
// the program has not read: the rows give way to nothing, and no pull would bring it, so they are held out of date
// (`held`: the resource's rows) as over any copy that cannot be read, the edit kept and judged once the copy reads.
// `landed`: the rows (as the push read them) whose text had landed before the copy was written (a copy taken
// clean): they are held out of date as an edit that landed is, with no refusal to tell, whatever the copy turns out
// to be; an edit made since is judged by its own push.
template <class Claim>
asio::awaitable<std::expected<bool, std::string>> claim_and_store(
    db::pool::PoolHandle pool, CopyPlace place, std::optional<caldav::errors::ServerCopy> copy, bool as_events,
    caldav::unanswered_put::Key held, Claim claim, std::optional<caldav::verdict_rows::ReadRows> landed = std::nullopt) {
  const bool with_copy = copy.has_value();
  auto taken = co_await claim_and_store_once(pool, place, std::move(copy), as_events, claim);
  if (taken || !with_copy) co_return taken;
  logging::warn(kTarget, "[CalDAV] server-wins — 읽은 서버본 저장 실패, 양보하지 않고 낡은 사본으로 표시 href={} err={}",
                place.href, taken.error());
  std::expected<void, std::string> marked;
  if (landed) {
    marked = co_await caldav::unanswered_put::hold_out_of_date(std::move(pool), std::move(held), true, 412,
                                                               std::move(*landed));
  } else {
    marked = co_await caldav::unanswered_put::hold_out_of_date(std::move(pool), std::move(held));
  }
  if (!marked) co_return std::unexpected(marked.error());
  co_return false;
}

// The rows a push sent (`stamps` of `table`) clean under the copy's ETag, unless written since, and the resource's kept
// texts settled: the server holds what was written after them.
std::expected<bool, std::string> clean_on(db::Connection& conn, const std::string& table,
                                          const std::vector<storage::RowStamp>& stamps,
                                          const std::optional<std::string>& copy_etag,
                                          const caldav::unanswered_put::Key& key) {
  bool cleaned = false;
  for (const auto& stamp : stamps) {
    auto done = db::execute(conn,
                            "UPDATE " + table +
                                " SET dirty = 0, etag = ?, last_known_etag = NULL, push_status = 'ok', "
                                "push_refused_status = NULL, push_attempts = 0, out_of_date = 0 "
                                "WHERE id = ? AND updated_at = ? AND dirty = 1 AND deleted = 0",
                            copy_etag, stamp.id, stamp.updated_at);
    if (!done) return std::unexpected(done.error().text());
    cleaned = cleaned || *done > 0;
  }
  if (!cleaned) return false;
  auto settled = caldav::unanswered_put::settle_on(conn, key);
  if (!settled) return std::unexpected(settled.error());
  return true;
}

// The UID of the series the first of `stamps` belongs to ("" when it cannot be read: nothing is held then).
asio::awaitable<std::string> series_uid(const db::pool::PoolHandle& pool, const std::vector<storage::RowStamp>& stamps) {
  if (stamps.empty()) co_return std::string();
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::string();
  auto uid = db::query_texts(conn->get(), db::Cached{"SELECT uid FROM events WHERE id = ?"}, stamps.front().id);
  if (!uid || uid->empty()) co_return std::string();
  co_return uid->front();
}

}  // namespace

asio::awaitable<std::expected<bool, std::string>> take_server_copy_events(db::pool::PoolHandle pool,
                                                                        std::vector<storage::RowStamp> stamps,
                                                                        CopyPlace place,
                                                                        std::optional<caldav::errors::ServerCopy> copy) {
  const auto claim = [&stamps](db::Connection& conn, const std::optional<std::string>& copy_etag) {
    return storage::claim_server_wins_events_on(conn, stamps, copy_etag);
  };
  auto uid = co_await series_uid(pool, stamps);
  caldav::unanswered_put::Key held{caldav::unanswered_put::Rows::event_series, place.calendar_id, std::move(uid)};
  auto taken = co_await claim_and_store(std::move(pool), std::move(place), std::move(copy), true, std::move(held), claim);
  co_return taken;
}

asio::awaitable<std::expected<bool, std::string>> take_server_copy_todo(db::pool::PoolHandle pool, std::string todo_id,
                                                                      std::string read_updated_at, CopyPlace place,
                                                                      std::optional<caldav::errors::ServerCopy> copy) {
  const auto claim = [&](db::Connection& conn, const std::optional<std::string>& copy_etag) {
    return storage::claim_server_wins_todo_on(conn, todo_id, read_updated_at, copy_etag);
  };
  caldav::unanswered_put::Key held{caldav::unanswered_put::Rows::todo, todo_id, {}};
  auto taken = co_await claim_and_store(std::move(pool), std::move(place), std::move(copy), false, std::move(held), claim);
  co_return taken;
}

asio::awaitable<std::expected<bool, std::string>> take_copy_clean_events(db::pool::PoolHandle pool,
                                                                       std::vector<storage::RowStamp> stamps,
                                                                       CopyPlace place, caldav::errors::ServerCopy copy) {
  auto uid = co_await series_uid(pool, stamps);
  caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::event_series, place.calendar_id, std::move(uid)};
  const auto clean = [&stamps, &key](db::Connection& conn, const std::optional<std::string>& copy_etag) {
    return clean_on(conn, "events", stamps, copy_etag, key);
  };
  caldav::verdict_rows::ReadRows landed;
  for (const auto& stamp : stamps) landed.rows.emplace_back(stamp.id, stamp.updated_at);
  auto taken =
      co_await claim_and_store(std::move(pool), std::move(place), std::move(copy), true, key, clean, std::move(landed));
  co_return taken;
}

asio::awaitable<std::expected<bool, std::string>> take_copy_clean_todo(db::pool::PoolHandle pool, std::string todo_id,
                                                                     std::string read_updated_at, CopyPlace place,
                                                                     caldav::errors::ServerCopy copy) {
  caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::todo, todo_id, {}};
  const std::vector<storage::RowStamp> stamps{{std::move(todo_id), std::move(read_updated_at)}};
  const auto clean = [&stamps, &key](db::Connection& conn, const std::optional<std::string>& copy_etag) {
    return clean_on(conn, "todos", stamps, copy_etag, key);
  };
  caldav::verdict_rows::ReadRows landed{{{stamps.front().id, stamps.front().updated_at}}, std::nullopt};
  auto taken =
      co_await claim_and_store(std::move(pool), std::move(place), std::move(copy), false, key, clean, std::move(landed));
  co_return taken;
}

asio::awaitable<std::expected<void, std::string>> take_copy_for_sharers(db::pool::PoolHandle pool,
                                                                        std::string calendar_id, std::string uid,
                                                                        std::string url, caldav::errors::ServerCopy copy) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto href = db::query_texts(tx->conn(),
                              "SELECT url FROM events WHERE calendar_id = ?1 AND uid = ?2 AND url IS NOT NULL UNION "
                              "SELECT url FROM todos WHERE calendar_id = ?1 AND uid = ?2 AND url IS NOT NULL",
                              calendar_id, uid);
  if (!href) co_return std::unexpected(href.error().text());
  if (href->size() != 1) co_return std::unexpected("error.database.query_failed: no one address of " + uid);
  auto account = db::query_texts(tx->conn(), db::Cached{"SELECT account_id FROM calendars WHERE id = ?"}, calendar_id);
  if (!account) co_return std::unexpected(account.error().text());
  if (account->empty()) co_return std::unexpected("error.database.query_failed: no calendar " + calendar_id);
  // The rows of `uid` are the edit's: they are not the copy's to replace.
  const std::string others = caldav::ical::drop_uid(copy.text, uid);
  const std::string base_url = caldav::client::scheme_host(url).value_or(std::string());
  for (const bool as_events : {true, false}) {
    if (others.find(as_events ? "BEGIN:VEVENT" : "BEGIN:VTODO") == std::string::npos) continue;
    caldav::client::DavResource resource{href->front(), copy.etag, others};
    auto stored = co_await collection_pull::store_resource_on(tx->conn(), calendar_id, account->front(), base_url,
                                                              std::move(resource), as_events);
    if (!stored) co_return std::unexpected(stored.error());
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace brimlet::calendar::sync
