#include "mail/signature/storage.h"

#include <fmt/format.h>

#include "account/ids.h"
#include "config/rfc3339.h"
#include "db/sqlite.h"

namespace brimlet::mail::signature::storage {
namespace {

using models::Signature;
constexpr std::string_view kSignatureColumns =
    "SELECT id, account_id, signature_id, title, html_content, is_default, is_editable, source, updated_at "
    "FROM signatures ";

Signature signature_from_row(const db::Statement& s) {
  Signature out;
  out.id = s.column_text(0);
  out.account_id = s.column_text(1);
  out.signature_id = s.column_text(2);
  out.title = s.column_text(3);
  out.html_content = s.column_text(4);
  out.is_default = s.column_int(5) != 0;
  out.is_editable = s.column_int(6) != 0;
  out.source = models::parse_source(s.column_text(7));
  out.updated_at = s.column_text(8);
  return out;
}

std::unexpected<std::string> store_failed(const db::DbError& e) { return std::unexpected(e.text()); }

}  // namespace

std::string updated_at_text(std::chrono::sys_time<std::chrono::nanoseconds> now) {
  const auto nanos = (now.time_since_epoch() % std::chrono::seconds(1)).count();
  const int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  return config::rfc3339::format_utc(now, false, digits);
}

asio::awaitable<StoreResult<Signature>> upsert_signature(db::pool::PoolHandle pool, std::string account_id,
                                                         std::string signature_id, std::string title, std::string html,
                                                         bool is_default, bool is_editable,
                                                         models::SignatureSource source) {
  if (html.size() > models::kSignatureMaxBytes) {
    co_return std::unexpected(
        fmt::format("error.signature.too_large: size={}; limit={}", html.size(), models::kSignatureMaxBytes));
  }
  Signature out{account::new_uuid_v4(), std::move(account_id), std::move(signature_id), std::move(title),
                std::move(html), is_default, is_editable, source,
                updated_at_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()))};
  auto conn = co_await pool->acquire();
  if (!conn) co_return store_failed(conn.error());
  auto stmt = conn->get().prepare(db::Cached{
      "INSERT INTO signatures (id, account_id, signature_id, title, html_content, is_default, is_editable, source, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account_id, signature_id) DO UPDATE SET "
      "title = excluded.title, html_content = excluded.html_content, is_default = excluded.is_default, "
      "is_editable = excluded.is_editable, source = excluded.source, updated_at = excluded.updated_at RETURNING id"});
  if (!stmt) co_return store_failed(stmt.error());
  stmt->bind_all(out.id, out.account_id, out.signature_id, out.title, out.html_content, out.is_default,
                 out.is_editable, source_text(out.source), out.updated_at);
  auto row = stmt->step();
  if (!row) co_return store_failed(row.error());
  if (!*row) co_return std::unexpected(std::string("signature upsert returned no row"));
  out.id = stmt->column_text(0);
  auto rest = stmt->run();
  if (!rest) co_return store_failed(rest.error());
  co_return out;
}

asio::awaitable<StoreResult<std::optional<Signature>>> get_signature(db::pool::PoolHandle pool, std::string account_id,
                                                                     std::string signature_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return store_failed(conn.error());
  auto stmt = conn->get().prepare(std::string(kSignatureColumns) + "WHERE account_id = ? AND signature_id = ?");
  if (!stmt) co_return store_failed(stmt.error());
  stmt->bind_all(account_id, signature_id);
  auto row = stmt->step();
  if (!row) co_return store_failed(row.error());
  if (!*row) co_return std::optional<Signature>{};
  co_return std::optional<Signature>{signature_from_row(*stmt)};
}

asio::awaitable<StoreResult<std::vector<Signature>>> list_signatures(db::pool::PoolHandle pool,
                                                                     std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return store_failed(conn.error());
  auto stmt = conn->get().prepare(std::string(kSignatureColumns) +
                                  "WHERE account_id = ? ORDER BY CASE WHEN source = 'appconfig' THEN 0 ELSE 1 END, "
                                  "is_default DESC, updated_at DESC");
  if (!stmt) co_return store_failed(stmt.error());
  stmt->bind_all(account_id);
  std::vector<Signature> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return store_failed(row.error());
    if (!*row) break;
    out.push_back(signature_from_row(*stmt));
  }
  co_return out;
}

asio::awaitable<StoreResult<std::vector<std::pair<std::string, bool>>>> default_marks(db::pool::PoolHandle pool,
                                                                                      std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return store_failed(conn.error());
  auto stmt = conn->get().prepare("SELECT signature_id, is_default != 0 FROM signatures WHERE account_id = ?");
  if (!stmt) co_return store_failed(stmt.error());
  stmt->bind_all(account_id);
  std::vector<std::pair<std::string, bool>> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return store_failed(row.error());
    if (!*row) break;
    out.emplace_back(stmt->column_text(0), stmt->column_int(1) != 0);
  }
  co_return out;
}

asio::awaitable<StoreResult<void>> delete_signature(db::pool::PoolHandle pool, std::string account_id,
                                                    std::string signature_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return store_failed(conn.error());
  auto done = db::execute(conn->get(), "DELETE FROM signatures WHERE account_id = ? AND signature_id = ?", account_id,
                          signature_id);
  if (!done) co_return store_failed(done.error());
  co_return StoreResult<void>{};
}

asio::awaitable<StoreResult<std::int64_t>> delete_stale_server_rows(db::pool::PoolHandle pool, std::string account_id,
                                                                    std::vector<std::string> kept) {
  std::string list;
  for (std::size_t i = 0; i < kept.size(); ++i) list += i == 0 ? "?" : ",?";
  if (kept.empty()) list = "''";
  const std::string sql =
      "DELETE FROM signatures WHERE account_id = ? AND source = 'server' AND signature_id NOT LIKE 'local-%' "
      "AND signature_id NOT IN (" + list + ")";
  auto conn = co_await pool->acquire();
  if (!conn) co_return store_failed(conn.error());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return store_failed(stmt.error());
  stmt->bind(1, account_id);
  for (std::size_t i = 0; i < kept.size(); ++i) stmt->bind(static_cast<int>(i + 2), kept[i]);
  auto removed = stmt->run();
  if (!removed) co_return store_failed(removed.error());
  co_return *removed;
}

asio::awaitable<StoreResult<void>> set_default_mark(db::pool::PoolHandle pool, std::string account_id,
                                                    std::string signature_id, bool is_default) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return store_failed(conn.error());
  auto done = is_default
                  ? db::execute(conn->get(),
                                "UPDATE signatures SET is_default = CASE WHEN signature_id = ? THEN 1 ELSE 0 END "
                                "WHERE account_id = ?",
                                signature_id, account_id)
                  : db::execute(conn->get(),
                                "UPDATE signatures SET is_default = 0 WHERE account_id = ? AND signature_id = ?",
                                account_id, signature_id);
  if (!done) co_return store_failed(done.error());
  co_return StoreResult<void>{};
}

asio::awaitable<StoreResult<AccountSender>> account_sender(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return store_failed(conn.error());
  auto stmt = conn->get().prepare("SELECT display_name, email FROM accounts WHERE id = ?");
  if (!stmt) co_return store_failed(stmt.error());
  stmt->bind_all(account_id);
  auto row = stmt->step();
  if (!row) co_return store_failed(row.error());
  if (!*row) co_return AccountSender{};
  co_return AccountSender{stmt->column_optional_text(0), stmt->column_optional_text(1)};
}

}  // namespace brimlet::mail::signature::storage
