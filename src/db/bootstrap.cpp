#include "db/bootstrap.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cctype>
#include <chrono>

#include "ascii/ascii.h"
#include "db/fixups.h"
#include "db/migrations.h"
#include "db/stats.h"
#include "logging/log.h"

namespace brimlet::db::bootstrap {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db";
constexpr std::string_view kCalendarTarget = "brimlet_desktop_lib::calendar::folder_url_cleanup";
constexpr std::string_view kCredentialTarget = "brimlet_desktop_lib::account::credential";
constexpr std::int64_t kReadReceiptTtlMs = 2'592'000'000;

std::string upper_head(std::string_view statement) {
  return ascii::upper(migrations::statement_head(statement));
}

// An empty store is one this start is about to build from the first migration on.
asio::awaitable<bool> store_is_empty(pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  auto empty = query_bool(conn->get(), "SELECT COUNT(*) = 0 FROM sqlite_master");
  co_return empty && *empty;
}

asio::awaitable<void> sweep_read_receipts(pool::PoolHandle pool) {
  const auto cutoff = now_ms() - kReadReceiptTtlMs;
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kTarget, "[db] read_receipt 캐시 sweep 실패(무시): {}", conn.error().text());
    co_return;
  }
  for (const char* sql : {"DELETE FROM read_receipt_status_cache WHERE cached_at < ?",
                          "DELETE FROM read_receipt_report_cache WHERE cached_at < ?"}) {
    if (auto done = execute(conn->get(), sql, cutoff); !done) {
      logging::warn(kTarget, "[db] read_receipt 캐시 sweep 실패(무시): {}", done.error().text());
      co_return;
    }
  }
}

asio::awaitable<std::expected<void, std::string>> load_credentials(pool::PoolHandle pool, const Hooks& hooks) {
  struct Row {
    std::string account_id, server_type, encrypted;
  };
  std::vector<Row> rows;
  auto conn = co_await pool->acquire();
  DbResult<void> listed = conn ? DbResult<void>{} : DbResult<void>(std::unexpected(conn.error()));
  if (conn) {
    auto stmt = conn->get().prepare("SELECT account_id, server_type, encrypted FROM credentials");
    if (!stmt) listed = std::unexpected(stmt.error());
    while (stmt && listed) {
      auto row = stmt->step();
      if (!row) {
        listed = std::unexpected(row.error());
        break;
      }
      if (!*row) break;
      rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)});
    }
  }
  if (!listed) {
    logging::error(kCredentialTarget, "[credential] 자격증명 목록 조회 실패: {}", listed.error().text());
    co_return std::unexpected("failed to load credentials: Storage: " + listed.error().text());
  }
  std::size_t loaded = 0;
  for (auto& row : rows) {
    auto plain = hooks.decrypt_credential
                     ? hooks.decrypt_credential(row.encrypted)
                     : std::expected<std::string, std::string>(std::unexpected(std::string("credential module not available")));
    if (!plain) {
      logging::warn(kCredentialTarget, "[credential] 복호화 실패 (해당 계정 로그인 불가) account_id={} server_type={}: {}",
                    row.account_id, row.server_type, plain.error());
      continue;
    }
    if (hooks.store_credential) hooks.store_credential(row.account_id, row.server_type, std::move(*plain));
    ++loaded;
  }
  logging::info(kCredentialTarget, "[credential] DB → 캐시 로드 완료: {}/{} 건", loaded, rows.size());
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

asio::awaitable<DbResult<CleanupCounts>> run_cleanup_sql(pool::PoolHandle pool) {
  auto tx = co_await pool::begin_deferred(pool);
  if (!tx) co_return std::unexpected(tx.error());
  CleanupCounts counts;
  for (auto statement : migrations::split_sql_statements(migrations::catalogue()[15].sql)) {
    auto n = execute(tx->conn(), statement);
    if (!n) co_return std::unexpected(n.error());
    auto head = upper_head(statement);
    if (head.starts_with("DELETE FROM CALENDARS")) counts.deleted += *n;
    else if (head.starts_with("UPDATE CALENDARS SET CTAG")) counts.ctag_reset += *n;
    else if (head.starts_with("UPDATE CALENDARS SET URL")) counts.path_converted += *n;
  }
  if (auto done = tx->commit(); !done) co_return std::unexpected(done.error());
  co_return counts;
}

asio::awaitable<std::expected<void, std::string>> run(pool::PoolHandle pool, Hooks hooks) {
  // The drift check builds the schema the migrations make and compares: a store this start builds from nothing is
  // made by those very statements (a fresh store's schema is checked by the tests of every build), so only a store
  // that was already there is checked. The check was about a fifth of a fresh start's CPU.
  const bool built_here = co_await store_is_empty(pool);
  if (auto migrated = co_await migrations::run_migrations(pool); !migrated) {
    logging::error(kTarget, "[db] 부팅 중단 — 마이그레이션 실패: {}", migrated.error().text());
    co_return std::unexpected("failed to run database migrations: " + migrated.error().text());
  }
  if (auto cleaned = co_await run_cleanup_sql(pool)) {
    logging::info(kCalendarTarget, "[calendar] 폴더 url 정리 — 삭제 {} · ctag 초기화 {} · path 전환 {}", cleaned->deleted,
                  cleaned->ctag_reset, cleaned->path_converted);
  } else {
    logging::warn(kCalendarTarget, "[calendar] 폴더 url 정리 실패 — 롤백 후 부팅 계속: {}", cleaned.error().text());
  }
  co_await stats::refresh(pool);
  if (hooks.drift_executor && !built_here)
    asio::co_spawn(*hooks.drift_executor, migrations::check_schema_drift(pool), asio::detached);
  co_await sweep_read_receipts(pool);
  if (auto loaded = co_await load_credentials(pool, hooks); !loaded) co_return loaded;
  co_await fixups::rethread_run_once(pool);
  if (hooks.settings_scope_fixup) co_await hooks.settings_scope_fixup(pool);
  co_await fixups::has_attachments_run_once(pool);
  co_await fixups::suggest_run_once(pool);
  co_return std::expected<void, std::string>{};
}

}  // namespace brimlet::db::bootstrap
