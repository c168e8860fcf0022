/*
 * Folder saving runs in two phases. First, on one borrowed connection, each spec is updated or
 * inserted and, if the answer carried system labels, the account's non-local rows are scanned for
 * ones the specs no longer name. These are gathered in a list, and after the connection's scope
 * has closed they are deleted one by one through the pool. The returned folders are built from the
 * specs, not read back, and an error in either phase replaces them.
 */
#include "mail/storage/gmail_folders.h"

#include <array>
#include <set>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/common.h"
#include "mail/storage/folders.h"

namespace brimlet::mail::storage::gmail {
namespace {

constexpr std::string_view kGmailFoldersTarget = "brimlet_desktop_lib::mail::storage::gmail";

// System kinds whose rows outlive a label answer that lacks them: a missing SENT in one answer must not take the
// user's sent mail folder away.
bool protected_folder_type(const std::optional<std::string>& type) {
  // The stored type must equal one of these words exactly. A row without a type, or with one not
  // listed here, such as "archive", can be removed.
  static constexpr std::array<std::string_view, 9> kProtected{
      "inbox", "sent", "drafts", "trash", "junk", "category_social", "category_forums", "category_updates",
      "category_promotions"};
  if (!type) return false;
  for (auto kind : kProtected)
    if (*type == kind) return true;
  return false;
}

// Holds what the second phase needs once the scan is over: the id to delete by and the path for
// the log. The type is used during the scan.
struct StaleGmailFolderRow {
  std::string id, full_path;
  std::optional<std::string> folder_type;
};

}  // namespace

asio::awaitable<std::expected<std::vector<Folder>, std::string>> save_gmail_folders(
    db::pool::PoolHandle pool, std::string account_id, std::vector<GmailFolderSpec> specs, bool has_system_labels,
    std::optional<std::string> listed_at) {
  const std::string now = now_text();
  std::vector<Folder> result;
  std::vector<StaleGmailFolderRow> stale;
  {
    // The connection lives only in this block, so it is not held while delete_folder_db works with
    // the pool.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    for (const auto& spec : specs) {
      // The full path is the identity: a label renamed on the server keeps its row and id, and
      // just its name changes. A path given twice finds the row written for its first spec, so the
      // result holds two entries with one id.
      auto found = db::query_texts(conn->get(), "SELECT id FROM folders WHERE account_id = ? AND full_path = ?",
                                   account_id, spec.full_path);
      if (!found) co_return fail(found.error());
      Folder folder;
      if (!found->empty()) {
        folder.id = found->front();
        auto updated = db::execute(conn->get(),
                                   "UPDATE folders SET name = ?, folder_type = ?, delimiter = '/', updated_at = ? "
                                   "WHERE id = ?",
                                   spec.name, spec.folder_type, now, folder.id);
        if (!updated) co_return fail(updated.error());
      } else {
        folder.id = new_id();
        // With is_local 0 the new row becomes a candidate for later removal passes, which skip
        // local folders.
        auto inserted = db::execute(
            conn->get(),
            "INSERT INTO folders (id, account_id, name, full_path, folder_type, delimiter, flags, is_local, total, "
            "unread, sync_state, created_at, updated_at) VALUES (?, ?, ?, ?, ?, '/', NULL, 0, 0, 0, 'idle', ?, ?)",
            folder.id, account_id, spec.name, spec.full_path, spec.folder_type, now, now);
        if (!inserted) co_return fail(inserted.error());
      }
      folder.account_id = account_id;
      folder.name = spec.name;
      folder.full_path = spec.full_path;
      folder.folder_type = spec.folder_type;
      folder.delimiter = "/";
      folder.created_at = now;
      folder.updated_at = now;
      result.push_back(std::move(folder));
    }
    if (has_system_labels) {
      std::set<std::string> kept;
      for (const auto& spec : specs) kept.insert(spec.full_path);
      auto stmt = conn->get().prepare("SELECT id, full_path, folder_type, created_at FROM folders WHERE account_id = ? "
                                      "AND is_local = 0");
      if (!stmt) co_return fail(stmt.error());
      stmt->bind_all(account_id);
      for (;;) {
        auto row = stmt->step();
        if (!row) co_return fail(row.error());
        if (!*row) break;
        StaleGmailFolderRow r{stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2)};
        // Both times are compared as text, so they must share one sortable form. A row created
        // exactly at listed_at counts as newer and stays.
        const bool newer_than_answer = listed_at && stmt->column_text(3) >= *listed_at;
        if (!kept.contains(r.full_path) && !protected_folder_type(r.folder_type) && !newer_than_answer) {
          stale.push_back(std::move(r));
        }
      }
    }
  }
  if (!has_system_labels) {
    logging::warn(kGmailFoldersTarget, "[Gmail 폴더] account={} — 시스템 라벨 없는 비정상 라벨 응답, 삭제 패스 스킵",
                  account_id);
    co_return result;
  }
  for (const auto& row : stale) {
    logging::info(kGmailFoldersTarget, "[Gmail 폴더 제거] account={}, label={}", account_id, row.full_path);
    // The first failed deletion ends the pass; rows already deleted stay deleted and the remaining
    // stale ones are left.
    auto deleted = co_await delete_folder_db(pool, row.id);
    if (!deleted) co_return std::unexpected(deleted.error());
  }
  co_return result;
}

}  // namespace brimlet::mail::storage::gmail
