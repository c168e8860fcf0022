/*
 * Decides whether a request's folder fits its account scope before any search SQL is built. A
 * scope of several accounts is judged from the folder text alone, while a single account needs a
 * lookup in the folders table. Success carries no value, and a refusal is a validation error,
 * distinct from a database failure.
 */
#include "mail/search/folder_axis.h"

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/message_lists.h"

namespace brimlet::mail::search {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::search";
}

asio::awaitable<std::expected<void, error::IpcError>> validate_folder_axis(db::pool::PoolHandle pool,
                                                                           SearchAccountScope scope,
                                                                           std::optional<std::string> folder_id,
                                                                           std::string_view command) {
  using Out = std::expected<void, error::IpcError>;
  // No folder means no restriction, so any scope passes.
  if (!folder_id) co_return Out{};
  if (scope.merged()) {
    auto parsed = storage::parse_merged_folder_scope(*folder_id);
    // A folder id belongs to one account, so across several only a role is accepted.
    if (parsed && parsed->kind == storage::MergedFolderScope::Kind::role) co_return Out{};
    logging::warn(kTarget, "[IPC {}] 다계정 범위의 폴더 축이 role 이 아님 — 거절: {}", command, *folder_id);
    co_return std::unexpected(error::IpcError::validation("error.mail.unified_folder_not_mergeable"));
  }
  const auto account = scope.accounts().front();
  auto conn = co_await pool->acquire();
  if (!conn)
    co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
  // Both columns must match: an id that exists under another account finds no row and is refused
  // below.
  auto found = db::query_int(conn->get(), "SELECT 1 FROM folders WHERE id = ? AND account_id = ?", *folder_id, account);
  if (!found)
    co_return std::unexpected(
        error::IpcError::database_with_detail("error.database.query_failed", found.error().text()));
  if (*found) co_return Out{};
  logging::warn(kTarget, "[IPC {}] 폴더 축이 이 계정의 폴더가 아님 — 거절: folder={} account={}", command, *folder_id,
                account);
  co_return std::unexpected(error::IpcError::validation("error.mail.search_folder_not_in_account"));
}

}  // namespace brimlet::mail::search
