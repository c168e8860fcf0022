#include "db/sqlite.h"
#include "logging/log.h"
#include "sync/imap_provider/reconcile.h"

namespace brimlet::sync::imap_provider::reconcile {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider::reconcile";

template <typename T>
std::string optional_form(const std::optional<T>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::int64_t>, SyncError>> db_folder_generation(
    db::pool::PoolHandle pool, std::string folder_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(SyncError::storage(conn.error().text()));
  auto stmt = conn->get().prepare("SELECT uid_validity FROM folders WHERE id = ?");
  if (!stmt) co_return std::unexpected(SyncError::storage(stmt.error().text()));
  stmt->bind_all(folder_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(SyncError::storage(row.error().text()));
  if (!*row) co_return std::optional<std::int64_t>();
  co_return stmt->column_optional_int(0);
}

asio::awaitable<std::expected<void, SyncError>> abort_fetch_on_uidvalidity_change(
    std::optional<std::uint32_t> server_uid_validity, db::pool::PoolHandle pool, std::string folder_id,
    std::string folder_name) {
  auto stored = co_await db_folder_generation(std::move(pool), std::move(folder_id));
  if (!stored) co_return std::unexpected(stored.error());
  if (server_uid_validity && *stored && **stored == static_cast<std::int64_t>(*server_uid_validity)) {
    co_return std::expected<void, SyncError>{};
  }
  logging::warn(kTarget, "[Body] UIDVALIDITY 불일치 folder={} (local={}, server={}) — fetch 중단 (정리는 정규 sync)",
                folder_name, optional_form(*stored), optional_form(server_uid_validity));
  co_return std::unexpected(SyncError::protocol(std::string(kUidValidityChanged) + folder_name));
}

}  // namespace brimlet::sync::imap_provider::reconcile
