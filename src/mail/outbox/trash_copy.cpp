/*
 * Queues an APPEND that puts a copy of a trashed draft into the account's server Trash.
 * Preparation looks up the folder and the account, builds the raw message under a new Message-ID
 * and writes it through the caller's blob writer. A second step then claims the row and queues the
 * operation in one transaction. The blob stays on disk only when that step reports queued; for
 * every other outcome it is removed again.
 */
#include "mail/outbox/trash_copy.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/compose/address.h"
#include "mail/op_queue/store.h"
#include "mail/op_queue/types.h"
#include "mail/outbox/draft_message.h"

namespace brimlet::mail::outbox {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";

// Carries the result of preparation into the transaction. The header_id here is the one the blob's
// bytes were built with, and it also goes into the row and the queued payload, so all three name
// the same message.
struct PreparedUpload {
  std::string header_id;
  std::string blob_path;
  std::string folder_id;
  std::string full_path;
};

// None when there is nothing to upload (no server Trash, no account, no row).
asio::awaitable<std::expected<std::optional<PreparedUpload>, std::string>> prepare_trashed_draft_upload(
    db::pool::PoolHandle pool, const std::string& account_id, const std::string& message_id,
    const BlobWriter& write_blob) {
  std::string folder_id, full_path, email;
  {
    // The connection is held only for these lookups; it is given back before the message is built
    // from the pool and the blob is written.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected("error.mail.outbox_failed: trash folder " + conn.error().text());
    auto stmt = conn->get().prepare(
        "SELECT id, full_path, is_local FROM folders WHERE account_id = ? AND folder_type = 'trash' LIMIT 1");
    if (!stmt) co_return std::unexpected("error.mail.outbox_failed: trash folder " + stmt.error().text());
    stmt->bind_all(account_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected("error.mail.outbox_failed: trash folder " + row.error().text());
    // A missing Trash row and one with is_local set end the same way: an empty optional, which the
    // caller turns into not_a_trash_copy rather than an error.
    if (!*row || stmt->column_int(2) != 0) {
      logging::warn(kTarget, "[trash-copy] 서버 지운편지함 없음 — 서버 반영 생략 msg={}", message_id);
      co_return std::optional<PreparedUpload>{};
    }
    folder_id = stmt->column_text(0);
    full_path = stmt->column_text(1);
    auto emails = db::query_texts(conn->get(), "SELECT email FROM accounts WHERE id = ?", account_id);
    if (!emails) co_return std::unexpected("error.mail.outbox_failed: account " + emails.error().text());
    if (emails->empty()) co_return std::optional<PreparedUpload>{};
    email = emails->front();
    // An early exit that spares building a message and a blob for a row that is gone. It decides
    // nothing more, as the transaction tests the row again.
    auto exists = db::query_bool(conn->get(), "SELECT 1 FROM messages WHERE id = ?", message_id);
    if (!exists) co_return std::unexpected("error.mail.outbox_failed: " + exists.error().text());
    if (!*exists) co_return std::optional<PreparedUpload>{};
  }
  // Made before it is known whether the row is still unclaimed; if the claim fails, this id is
  // dropped together with the blob.
  auto header_id = compose::generate_message_id(email);
  auto bytes = co_await build_imap_draft_raw(pool, account_id, message_id, header_id);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto blob = write_blob(*bytes);
  if (!blob) co_return std::unexpected("error.mail.outbox_failed: blob " + blob.error());
  co_return PreparedUpload{std::move(header_id), std::move(*blob), std::move(folder_id), std::move(full_path)};
}

asio::awaitable<std::expected<TrashUpload, std::string>> enqueue_trashed_draft_upload_tx(
    db::pool::PoolHandle pool, const std::string& account_id, const std::string& message_id,
    const PreparedUpload& upload) {
  // An immediate transaction takes SQLite's write lock at the start, so two calls for the same
  // draft run their claims one after the other.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected("error.mail.outbox_failed: tx " + tx.error().text());
  auto& conn = tx->conn();
  // The claim: message_id IS NULL lets only the first call through. That call changes 1 row; a
  // second finds the id set and changes 0. The draft flag and the Trash membership are tested here
  // too, since the row may have changed while the blob was being written.
  auto claimed = db::execute(conn,
                             "UPDATE messages SET message_id = ? WHERE id = ? AND account_id = ? AND is_draft = 1 AND "
                             "message_id IS NULL AND EXISTS (SELECT 1 FROM message_bridge WHERE message_id = "
                             "messages.id AND folder_id = ?)",
                             upload.header_id, message_id, account_id, upload.folder_id);
  if (!claimed) co_return std::unexpected("error.mail.outbox_failed: " + claimed.error().text());
  if (*claimed == 1) {
    // The operation joins the claim's transaction, so the new Message-ID and the queued APPEND
    // land in one commit.
    op_queue::AppendSentPayload payload{message_id, upload.folder_id, upload.full_path, upload.header_id,
                                        upload.blob_path, {"\\Seen", "\\Draft"}};
    auto queued = op_queue::enqueue_in_tx(conn, account_id, op_queue::NewOp::append_sent(payload));
    if (!queued) co_return std::unexpected("error.mail.outbox_failed: " + queued.error().text());
    auto committed = tx->commit();
    if (!committed) co_return std::unexpected("error.mail.outbox_failed: commit " + committed.error().text());
    co_return TrashUpload::queued;
  }
  // Reached when the claim changed no row. The same conditions with message_id IS NOT NULL tell
  // the reasons apart: a draft in this Trash that has an id gives already_queued, while one since
  // moved to another folder gives not_a_trash_copy.
  auto queued_before = db::query_bool(conn,
                                      "SELECT 1 FROM messages WHERE id = ? AND account_id = ? AND is_draft = 1 AND "
                                      "message_id IS NOT NULL AND EXISTS (SELECT 1 FROM message_bridge WHERE "
                                      "message_id = messages.id AND folder_id = ?)",
                                      message_id, account_id, upload.folder_id);
  if (!queued_before) co_return std::unexpected("error.mail.outbox_failed: " + queued_before.error().text());
  co_return *queued_before ? TrashUpload::already_queued : TrashUpload::not_a_trash_copy;
}

}  // namespace

// The strings are taken by value because the helpers hold references to them across their
// suspensions; both helpers are awaited here, so the referents outlive them.
asio::awaitable<std::expected<TrashUpload, std::string>> upload_trashed_draft_with(db::pool::PoolHandle pool,
                                                                                 std::string account_id,
                                                                                 std::string message_id,
                                                                                 BlobWriter write_blob) {
  auto prepared = co_await prepare_trashed_draft_upload(pool, account_id, message_id, write_blob);
  if (!prepared) {
    logging::warn(kTarget, "[trash-copy] 적재 실패 msg={}: {}", message_id, prepared.error());
    co_return std::unexpected(prepared.error());
  }
  // No blob exists on this path, so there is nothing to remove.
  if (!*prepared) co_return TrashUpload::not_a_trash_copy;
  auto outcome = co_await enqueue_trashed_draft_upload_tx(pool, account_id, message_id, **prepared);
  // Only a queued operation refers to the blob path. After an error, or when the claim was not
  // won, nothing will read the file, so it goes.
  if (!outcome || *outcome != TrashUpload::queued) {
    std::error_code ec;
    std::filesystem::remove((*prepared)->blob_path, ec);
    // A file that is already gone counts as removed; another failure is logged and leaves the
    // outcome as it was.
    if (ec && ec != std::errc::no_such_file_or_directory)
      logging::warn(kTarget, "[trash-copy] blob 삭제 실패 {}: {}", (*prepared)->blob_path, ec.message());
  }
  if (!outcome) {
    logging::warn(kTarget, "[trash-copy] 적재 실패 msg={}: {}", message_id, outcome.error());
  } else if (*outcome == TrashUpload::queued) {
    logging::info(kTarget, "[trash-copy] 지운편지함 사본 APPEND op 적재 msg={}", message_id);
  } else if (*outcome == TrashUpload::already_queued) {
    logging::info(kTarget, "[trash-copy] 이미 적재된 사본 — 생략 msg={}", message_id);
  } else {
    logging::warn(kTarget, "[trash-copy] 지운편지함 초안 사본이 아님 — 적재 생략 msg={}", message_id);
  }
  co_return outcome;
}

}  // namespace brimlet::mail::outbox
