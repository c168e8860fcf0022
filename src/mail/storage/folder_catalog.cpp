#include "mail/storage/folder_catalog.h"

#include <array>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/common.h"
#include "mail/storage/folders.h"

namespace brimlet::mail::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::storage";
constexpr std::array<std::string_view, 5> kProtectedRoles{"inbox", "sent", "drafts", "trash", "junk"};

bool is_protected(const std::optional<std::string>& role) {
  if (!role) return false;
  for (auto protected_role : kProtectedRoles) {
    if (*role == protected_role) return true;
  }
  return false;
}

struct StoredServerFolder {
  std::string id;
  std::string full_path;
  std::optional<std::string> folder_type;
  std::optional<std::string> folder_type_source;
};

}  // namespace

std::expected<std::set<std::string>, std::string> user_claimed_roles(db::Connection& conn,
                                                                     const std::string& account_id) {
  auto roles = db::query_texts(conn,
                               "SELECT folder_type FROM folders WHERE account_id = ? AND folder_type_source = 'user' "
                               "AND folder_type IS NOT NULL",
                               account_id);
  if (!roles) return std::unexpected(roles.error().text());
  return std::set<std::string>(roles->begin(), roles->end());
}

std::expected<Folder, std::string> upsert_server_folder(db::Connection& conn, const std::string& account_id,
                                                        const ServerFolderRow& row, const std::string& now) {
  auto stmt = conn.prepare(
      "INSERT INTO folders (id, account_id, name, full_path, folder_type, delimiter, flags, total, unread, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?) "
      "ON CONFLICT(account_id, full_path) DO UPDATE SET name = excluded.name, delimiter = excluded.delimiter, "
      "flags = excluded.flags, updated_at = excluded.updated_at, folder_type = CASE WHEN "
      "folders.folder_type_source = 'user' THEN folders.folder_type ELSE excluded.folder_type END "
      "RETURNING id, folder_type");
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(new_id(), account_id, row.name, row.full_path, row.role, row.delimiter, row.flags_json, now, now);
  auto stepped = stmt->step();
  if (!stepped) return std::unexpected(stepped.error().text());
  if (!*stepped) return std::unexpected(std::string("query returned no rows"));
  Folder folder;
  folder.id = stmt->column_text(0);
  folder.folder_type = stmt->column_optional_text(1);
  folder.account_id = account_id;
  folder.name = row.name;
  folder.full_path = row.full_path;
  folder.delimiter = row.delimiter;
  folder.flags = row.flags_json;
  folder.created_at = now;
  folder.updated_at = now;
  auto done = stmt->run();  // finish the statement so the write is complete
  if (!done) return std::unexpected(done.error().text());
  return folder;
}

asio::awaitable<std::expected<void, std::string>> prune_missing_imap_folders(
    db::pool::PoolHandle pool, std::string account_id, std::set<std::string, std::less<>> listed_paths) {
  std::vector<StoredServerFolder> stored;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto stmt = conn->get().prepare(
        "SELECT id, full_path, folder_type, folder_type_source FROM folders WHERE account_id = ? AND is_local = 0");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind_all(account_id);
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      stored.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2),
                        stmt->column_optional_text(3)});
    }
  }
  for (auto& folder : stored) {
    if (listed_paths.contains(folder.full_path)) continue;
    if (folder.folder_type_source && *folder.folder_type_source == "user") continue;
    if (is_protected(folder.folder_type)) continue;
    logging::info(kTarget, "[폴더 제거] account={}, path={}", account_id, folder.full_path);
    auto reverted = co_await revert_pending_moves_into_folder(pool, folder.id, folder.full_path);
    if (!reverted) co_return std::unexpected(reverted.error());
    auto deleted = co_await delete_folder_db(pool, folder.id);
    if (!deleted) co_return std::unexpected(deleted.error());
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace brimlet::mail::storage
