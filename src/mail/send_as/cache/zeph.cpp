#include <nlohmann/json.hpp>

#include <set>

#include "logging/log.h"
#include "mail/send_as/cache/cache.h"
#include "platform/change_events.h"

namespace brimlet::mail::send_as::cache::zeph {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::send_as::cache";
constexpr std::string_view kAliasKind = "alias";

void bind_alias_id(db::Statement& stmt, int index, const std::optional<std::int64_t>& id) {
  if (id) {
    stmt.bind(index, *id);
  } else {
    stmt.bind(index, db::Null{});
  }
}

db::DbResult<std::int64_t> insert_added(db::Connection& conn, const std::string& account_id, const SendAsAlias& alias) {
  return db::execute(conn,
                     "INSERT INTO send_as_aliases (account_id, kind, local_part, alias_id, name, position) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, (SELECT COALESCE(MAX(position), -1) + 1 FROM send_as_aliases WHERE "
                     "account_id = ?1)) ON CONFLICT(account_id, kind, local_part) DO UPDATE SET alias_id = "
                     "excluded.alias_id, name = excluded.name",
                     account_id, kAliasKind, alias.local_part, alias.id, alias.name);
}

}  // namespace

asio::awaitable<DbResult<std::vector<CachedAliasRow>>> read_rows(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT kind, local_part, alias_id, name FROM send_as_aliases WHERE account_id = ? ORDER BY position");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id);
  std::vector<CachedAliasRow> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    out.push_back(CachedAliasRow{stmt->column_text(0), stmt->column_text(1), stmt->column_optional_int(2),
                                 stmt->column_text(3)});
  }
  co_return out;
}

SendAsListResult from_rows(const std::vector<CachedAliasRow>& rows) {
  SendAsListResult out;
  for (const auto& r : rows) {
    if (r.kind == kAliasKind && r.alias_id) {
      out.aliases.push_back(SendAsAlias{*r.alias_id, r.local_part, r.name});
    } else if (r.kind == "group_mail") {
      out.group_mails.push_back(SendAsGroupMail{r.local_part, r.name});
    }
  }
  return out;
}

std::vector<CachedAliasRow> rows_of(const SendAsListResult& list) {
  std::vector<CachedAliasRow> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& a : list.aliases) {
    if (seen.emplace(kAliasKind, a.local_part).second) out.push_back({std::string(kAliasKind), a.local_part, a.id, a.name});
  }
  for (const auto& g : list.group_mails) {
    if (seen.emplace("group_mail", g.local_part).second) out.push_back({"group_mail", g.local_part, std::nullopt, g.name});
  }
  return out;
}

asio::awaitable<DbResult<bool>> replace_rows(db::pool::PoolHandle pool, std::string account_id,
                                             std::vector<CachedAliasRow> rows, std::int64_t at) {
  auto fetched = co_await is_fetched(pool, account_id, "zeph");
  if (!fetched) co_return std::unexpected(fetched.error());
  auto before = co_await read_rows(pool, account_id);
  if (!before) co_return std::unexpected(before.error());
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto cleared = db::execute(tx->conn(), "DELETE FROM send_as_aliases WHERE account_id = ?", account_id);
  if (!cleared) co_return std::unexpected(cleared.error().text());
  std::int64_t position = 0;
  for (const auto& r : rows) {
    auto stmt = tx->conn().prepare(
        "INSERT INTO send_as_aliases (account_id, kind, local_part, alias_id, name, position) VALUES (?, ?, ?, ?, ?, ?)");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind(1, account_id).bind(2, r.kind).bind(3, r.local_part);
    bind_alias_id(*stmt, 4, r.alias_id);
    stmt->bind(5, r.name).bind(6, position++);
    auto done = stmt->run();
    if (!done) co_return std::unexpected(done.error().text());
  }
  auto marked = mark_fetched(tx->conn(), account_id, "zeph", at);
  if (!marked) co_return std::unexpected(marked.error().text());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return !*fetched || *before != rows;
}

asio::awaitable<std::expected<SendAsListResult, error::IpcError>> refresh(service::MailboxContext ctx,
                                                                          std::string account_id) {
  auto listed = co_await service::list_send_as_aliases(ctx, account_id);
  if (!listed) {
    const auto& e = listed.error();
    logging::warn(kTarget, "[send_as] {} source=zeph account={}: code={} message={} detail={}", "refresh 실패",
                  account_id, error::code_text(e.code), e.message, e.detail.value_or("-"));
    co_return std::unexpected(e);
  }
  auto rows = rows_of(*listed);
  const auto count = rows.size();
  auto changed = co_await replace_rows(ctx.pool, account_id, rows, now_ms());
  if (!changed) {
    logging::warn(kTarget, "[send_as] refresh 저장 실패 source=zeph account={} rows={} — 캐시 유지: {}", account_id, count,
                  changed.error());
  } else {
    logging::info(kTarget, "[send_as] refresh source=zeph account={} rows={} changed={}", account_id, count, *changed);
    if (*changed && ctx.app) {
      platform::emit_scoped_on_handle_with(*ctx.app, "send_as", account_id, nlohmann::ordered_json());
    }
  }
  co_return from_rows(rows);
}

asio::awaitable<DbResult<std::optional<SendAsListResult>>> read(db::pool::PoolHandle pool, std::string account_id) {
  auto fetched = co_await is_fetched(pool, account_id, "zeph");
  if (!fetched) co_return std::unexpected(fetched.error());
  if (!*fetched) co_return std::optional<SendAsListResult>{};
  auto rows = co_await read_rows(pool, account_id);
  if (!rows) co_return std::unexpected(rows.error());
  co_return std::optional<SendAsListResult>{from_rows(*rows)};
}

asio::awaitable<DbResult<void>> store_added(db::pool::PoolHandle pool, std::string account_id, SendAsAlias alias) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto done = insert_added(conn->get(), account_id, alias);
  if (!done) co_return std::unexpected(done.error().text());
  co_return DbResult<void>{};
}

asio::awaitable<DbResult<void>> apply_updated(db::pool::PoolHandle pool, std::string account_id, SendAsAlias alias) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto updated = db::execute(conn->get(),
                             "UPDATE send_as_aliases SET local_part = ?, name = ? WHERE account_id = ? AND kind = ? "
                             "AND alias_id = ?",
                             alias.local_part, alias.name, account_id, kAliasKind, alias.id);
  if (!updated) co_return std::unexpected(updated.error().text());
  if (*updated == 0) {
    auto added = insert_added(conn->get(), account_id, alias);
    if (!added) co_return std::unexpected(added.error().text());
  }
  co_return DbResult<void>{};
}

asio::awaitable<DbResult<void>> remove_alias(db::pool::PoolHandle pool, std::string account_id, std::int64_t alias_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto done = db::execute(conn->get(), "DELETE FROM send_as_aliases WHERE account_id = ? AND kind = ? AND alias_id = ?",
                          account_id, kAliasKind, alias_id);
  if (!done) co_return std::unexpected(done.error().text());
  co_return DbResult<void>{};
}

}  // namespace brimlet::mail::send_as::cache::zeph
