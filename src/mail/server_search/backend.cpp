/*
 * Picks the search route for an account through a chain of checks that stops at the first one that
 * decides. The provider column is read first, then the current main account, then the count of
 * token rows, so later lookups are skipped once the answer is known. The two query helpers hand
 * database errors back as text, and resolve_backend logs that text and turns it into a choice.
 * Nothing is cached between calls.
 */
#include "mail/server_search/backend.h"

#include "account/main_resolver.h"
#include "logging/log.h"

namespace brimlet::mail::server_search {

std::string_view backend_name(SearchBackend backend) noexcept {
  switch (backend) {
    case SearchBackend::OpenSearch: return "OpenSearch";
    case SearchBackend::GmailApi: return "GmailApi";
    case SearchBackend::Imap: return "Imap";
  }
  // Reached when the value matches none of the enumerators, which a cast integer could cause; the
  // switch itself has no default.
  return "Imap";
}

namespace backend {
namespace {

constexpr std::string_view kBackendTarget = "brimlet_desktop_lib::mail::server_search::backend";

// The provider column, none without a row; the database error's text on failure.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> provider_of(db::pool::PoolHandle pool,
                                                                                   const std::string& account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare("SELECT provider FROM accounts WHERE id = ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<std::string>();
  co_return stmt->column_optional_text(0);
}

// Counts the account's token rows under either of two service names, so a row stored under one of
// them is enough.
asio::awaitable<std::expected<std::int64_t, std::string>> backend_token_rows(db::pool::PoolHandle pool,
                                                                            const std::string& account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare("SELECT COUNT(*) FROM oauth_tokens WHERE account_id = ? AND service IN (?, 'rework')");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, account_id);
  stmt->bind(2, "quorvane");
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  // COUNT(*) yields a row even when nothing matches, so the 0 merely covers a step that ends
  // without one.
  co_return *row ? stmt->column_int(0) : 0;
}

}  // namespace

asio::awaitable<SearchBackend> resolve_backend(db::pool::PoolHandle pool, std::string account_id) {
  auto provider = co_await provider_of(pool, account_id);
  if (!provider) {
    logging::warn(kBackendTarget, "[SERVER-SEARCH] provider 조회 실패 ({}) — IMAP 으로 대체 account={}",
                  provider.error(), account_id);
    co_return SearchBackend::Imap;
  }
  // A missing provider compares unequal to "gmail" and goes on to the main account check. As this
  // test comes first, a Gmail account takes the Gmail route even when it is the main account.
  if (*provider == std::optional<std::string>("gmail")) {
    logging::debug(kBackendTarget, "[SERVER-SEARCH] Gmail REST 경로 account={}", account_id);
    co_return SearchBackend::GmailApi;
  }
  auto main = co_await account::main_resolver::current_main(pool);
  if (!main) {
    logging::warn(kBackendTarget, "[SERVER-SEARCH] 메인 계정 확인 실패 ({}) — IMAP 으로 대체 account={}",
                  main.error().display(), account_id);
    co_return SearchBackend::Imap;
  }
  // The first test guards the second: without a main account there is no id to compare.
  if (!*main || **main != account_id) {
    logging::debug(kBackendTarget, "[SERVER-SEARCH] 메인 계정 아님 — IMAP 경로 account={}", account_id);
    co_return SearchBackend::Imap;
  }
  auto rows = co_await backend_token_rows(pool, account_id);
  if (!rows) {
    const auto err = error::IpcError::database_with_detail("error.database.query_failed", rows.error());
    logging::warn(kBackendTarget, "[SERVER-SEARCH] 백엔드 토큰 조회 실패 ({}) — IMAP 으로 대체 account={}",
                  err.display(), account_id);
    co_return SearchBackend::Imap;
  }
  if (*rows <= 0) {
    logging::warn(kBackendTarget, "[SERVER-SEARCH] 백엔드 토큰 행 없음 — IMAP 으로 대체 account={}", account_id);
    co_return SearchBackend::Imap;
  }
  co_return SearchBackend::OpenSearch;
}

}  // namespace backend
}  // namespace brimlet::mail::server_search
