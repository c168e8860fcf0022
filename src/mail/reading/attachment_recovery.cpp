/*
 * Detects a message whose attachment mark has no rows behind it, then repairs either the rows or
 * the mark. attachment_rows_missing is the cheap check; persist_recovered_attachments takes what a
 * download yielded and stores it, or calls clear_attachment_mark when the list is empty. Both
 * writes carry the caller's ServerWriteGuard, so a message that changed meanwhile is left alone.
 * The mail change event goes out only after a write that took effect.
 */
#include "mail/reading/attachment_recovery.h"

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/common.h"
#include "platform/change_events.h"
#include "sync/imap_provider/header_save.h"

namespace brimlet::mail::reading {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";

// Without an app handle the database work still counts and just the event is left out.
void emit_changed(const std::optional<platform::AppHandle>& app, const std::string& account_id) {
  if (app) platform::emit_scoped_on_handle_with(*app, "mail", account_id, nlohmann::json(nullptr));
}

// Rows changed by the guarded mark correction.
asio::awaitable<std::expected<std::int64_t, std::string>> clear_attachment_mark(db::pool::PoolHandle pool,
                                                                                std::string message_id,
                                                                                storage::ServerWriteGuard guard) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // The conditions sit inside the UPDATE so that check and write are one statement: an attachment
  // row stored in the meantime keeps the mark. The inner SELECT puts the same row under the alias
  // m for the guard's SQL, whose values are bound from position 3 on. A result of 0 means some
  // condition did not hold, not a failure.
  auto stmt = conn->get().prepare(
      "UPDATE messages SET has_attachments = 0, updated_at = ? WHERE id = ? "
      "AND body_fetched = 1 AND NOT EXISTS "
      "(SELECT 1 FROM attachments a WHERE a.message_id = messages.id) AND "
      "EXISTS (SELECT 1 FROM messages m WHERE "
      "m.id = messages.id AND " +
      storage::server_write_guard_sql(guard) + ")");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, storage::now_text());
  stmt->bind(2, message_id);
  storage::bind_server_write_guard(*stmt, 3, guard);
  auto done = stmt->run();
  if (!done) co_return std::unexpected(done.error().text());
  co_return *done;
}

}  // namespace

// The passed message may be older than the database, so it only rules out cases early and the mark
// is read again. A mark of 1 with 0 rows gives true; 1 with 2 rows, or a mark of 0, gives false.
asio::awaitable<bool> attachment_rows_missing(db::pool::PoolHandle pool, storage::Message message) {
  if (!message.has_attachments || message.is_draft) co_return false;
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  auto stmt =
      conn->get().prepare(db::Cached{"SELECT m.has_attachments, (SELECT COUNT(*) FROM attachments a WHERE "
                                     "a.message_id = m.id) FROM messages m "
                                     "WHERE m.id = ? AND m.sync_status = 'synced'"});
  if (!stmt) co_return false;
  stmt->bind_all(message.id);
  auto row = stmt->step();
  if (!row || !*row) co_return false;
  co_return stmt->column_int(0) != 0 && stmt->column_int(1) == 0;
}

asio::awaitable<bool> persist_recovered_attachments(db::pool::PoolHandle pool, storage::Message message,
                                                    std::vector<mime_parser::mail::ParsedAttachment> attachments,
                                                    storage::ServerWriteGuard guard,
                                                    std::optional<platform::AppHandle> app) {
  if (!attachments.empty()) {
    const auto count = attachments.size();
    auto rows = sync::imap_provider::headers::to_store_attachments(attachments);
    auto stored = co_await storage::save_server_attachments(pool, message.id, std::move(rows), guard);
    if (!stored) {
      logging::warn(kTarget, "[get_message] 첨부 메타 복구 저장 실패 msg={}: {}", message.id, stored.error());
      co_return false;
    }
    // True means the guard stopped the write, so nothing was stored and no event is due. The
    // function still returns true, as this is not a storage failure.
    if (*stored) {
      logging::debug(kTarget, "[get_message] 첨부 메타 복구 생략(대상 변경) msg={}", message.id);
    } else {
      logging::info(kTarget, "[get_message] msg={} 첨부 메타 {}건 복구", message.id, count);
      emit_changed(app, message.account_id);
    }
    co_return true;
  }
  auto cleared = co_await clear_attachment_mark(pool, message.id, guard);
  // A failed correction is only logged and does not change the result, unlike a failed store
  // above.
  if (!cleared) {
    logging::warn(kTarget, "[get_message] 첨부 표시 정정 실패 msg={}: {}", message.id, cleared.error());
  } else if (*cleared > 0) {
    emit_changed(app, message.account_id);
  } else {
    logging::debug(kTarget, "[get_message] 첨부 표시 정정 생략(대상 변경) msg={}", message.id);
  }
  co_return true;
}

}  // namespace brimlet::mail::reading
