/*
 * Sends a locally saved draft to Gmail and writes the resulting ids back to its row.
 * push_gmail_draft wraps the work in reported_push; the inner coroutine takes a lock, reads the
 * row, builds the message, then updates or creates the server draft through the replaceable
 * gmail_drafts_api table. The row's updated_at, read at the start, acts as its version: the
 * write-back applies only if it is unchanged. When it has changed, a draft just created on the
 * server is removed again, or recorded as a tombstone if the removal fails.
 */
#include "mail/outbox/gmail_draft_push.h"

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/outbox/draft_message.h"
#include "mail/outbox/draft_push_state.h"
#include "mail/outbox/gmail_record.h"
#include "mail/search/index.h"
#include "mail/storage/bridges.h"
#include "mail/storage/common.h"
#include "sync/locks.h"

namespace brimlet::mail::outbox {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";
using Result = std::expected<void, std::string>;

GmailError disabled() { return GmailError{GmailError::Kind::service_disabled, "gmail drafts client not installed"}; }

// Fills every slot with a coroutine that fails with service_disabled, so a push made before a real
// client is installed ends in an ordinary error and not in a call to an empty function.
GmailDraftsApi make_default_api() {
  GmailDraftsApi api;
  api.create = [](db::pool::PoolHandle, std::string, std::string,
                  std::optional<std::string>) -> asio::awaitable<std::expected<GmailDraft, GmailError>> {
    co_return std::unexpected(disabled());
  };
  api.update = [](db::pool::PoolHandle, std::string, std::string, std::string,
                  std::optional<std::string>) -> asio::awaitable<std::expected<GmailDraft, GmailError>> {
    co_return std::unexpected(disabled());
  };
  api.remove = [](db::pool::PoolHandle, std::string,
                  std::string) -> asio::awaitable<std::expected<void, GmailError>> {
    co_return std::unexpected(disabled());
  };
  return api;
}

// Uses the URL-safe alphabet and adds no "=" padding. The reserve counts the padded length, so it
// is an upper bound.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left over gives two characters and two bytes give three: "M" becomes "TQ", "Ma"
  // becomes "TWE", and a full group such as "Man" becomes "TWFu".
  if (const auto rest = bytes.size() - i; rest > 0) {
    auto n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// What a push needs to remember of the row: whether a server draft exists, and the updated_at that
// the write-back compares against.
struct RowState {
  std::optional<std::string> gmail_draft_id;
  std::string updated_at;
};

// None when the row is no longer a live draft waiting for its push.
asio::awaitable<std::expected<std::optional<RowState>, std::string>> check_row(db::pool::PoolHandle pool,
                                                                              const std::string& account_id,
                                                                              const std::string& message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected("error.mail.outbox_failed: " + conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT sync_status, is_draft, gmail_draft_id, updated_at FROM messages WHERE id=? AND account_id=?");
  if (!stmt) co_return std::unexpected("error.mail.outbox_failed: " + stmt.error().text());
  stmt->bind_all(message_id, account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected("error.mail.outbox_failed: " + row.error().text());
  // Both marks are required. A tombstone written below has sync_status 'draft' but is_draft 0, so
  // it is not taken for a draft to push.
  if (!*row || stmt->column_text(0) != "draft" || stmt->column_int(1) != 1) co_return std::optional<RowState>{};
  co_return RowState{stmt->column_optional_text(2), stmt->column_text(3)};
}

// Best effort: a failure is dropped and the push goes on to create a new draft. updated_at is left
// alone on purpose of the later comparison, which would miss if this statement changed it.
asio::awaitable<void> clear_draft_id(db::pool::PoolHandle pool, const std::string& message_id) {
  auto conn = co_await pool->acquire();
  if (conn) (void)db::execute(conn->get(), "UPDATE messages SET gmail_draft_id=NULL WHERE id=? AND sync_status='draft'",
                              message_id);
}

// Rows changed by the compare-and-set, or the failure; a shadow holding the Gmail message id is removed once.
asio::awaitable<std::expected<std::int64_t, std::string>> reflect_draft_push(db::pool::PoolHandle pool,
                                                                            const std::string& message_id,
                                                                            const std::string& updated_at,
                                                                            const GmailDraft& draft) {
  const std::string now = storage::now_text();
  // At most two tries. The second happens only after a UNIQUE failure, once the rows in the way
  // have been deleted; any failure of the second try is returned.
  for (int attempt = 0;; ++attempt) {
    std::vector<std::string> shadows;
    {
      auto conn = co_await pool->acquire();
      if (!conn) co_return std::unexpected("error.mail.outbox_failed: reflect " + conn.error().text());
      // The WHERE clause is the comparison: if the draft was edited, sent or deleted meanwhile, no
      // row matches and the result is 0, which is a miss and not an error.
      auto changed = db::execute(conn->get(),
                                 "UPDATE messages SET sync_status='synced', remote_id=?, gmail_draft_id=?, updated_at=? "
                                 "WHERE id=? AND sync_status='draft' AND updated_at=?",
                                 draft.message_id, draft.id, now, message_id, updated_at);
      if (changed) co_return *changed;
      const auto text = changed.error().text();
      if (attempt > 0 || text.find("UNIQUE") == std::string::npos)
        co_return std::unexpected("error.mail.outbox_failed: reflect " + text);
      // Looks for other rows of the same account that already hold this Gmail message id, since
      // remote_id is unique within an account.
      auto found = db::query_texts(conn->get(),
                                   "SELECT id FROM messages WHERE remote_id=? AND id != ? AND account_id=(SELECT "
                                   "account_id FROM messages WHERE id=?)",
                                   draft.message_id, message_id, message_id);
      if (!found) co_return std::unexpected("error.mail.outbox_failed: shadow scan " + found.error().text());
      shadows = std::move(*found);
    }
    for (const auto& shadow : shadows) {
      // The search entry is removed before its row. A failure here is only logged, while a failed
      // row delete ends the call, because the retry would meet the same conflict.
      auto fts = co_await search::delete_fts_content(pool, shadow);
      if (!fts) logging::error(kTarget, "FTS 정리 실패(shadow) msg_id={}: {}", shadow, fts.error());
      auto conn = co_await pool->acquire();
      auto gone = conn ? db::execute(conn->get(), "DELETE FROM messages WHERE id=?", shadow)
                       : db::DbResult<std::int64_t>(std::unexpected(conn.error()));
      if (!gone) co_return std::unexpected("error.mail.outbox_failed: shadow " + gone.error().text());
    }
    storage::remove_attachment_dirs(shadows);
  }
}

// Leaves a row that is deleted, is no draft, and still carries the Gmail draft id with sync_status
// 'draft'. If a row already holds the remote id, that row is turned into the tombstone instead of
// a second one being added.
asio::awaitable<Result> tombstone_orphan_gmail_draft(db::pool::PoolHandle pool, const std::string& account_id,
                                                     const GmailDraft& draft) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected("error.mail.outbox_failed: orphan tombstone " + tx.error().text());
  const std::string now = storage::now_text();
  auto ids = db::query_texts(
      tx->conn(),
      "INSERT INTO messages (id, account_id, remote_id, gmail_draft_id, thread_id, flags, is_draft, is_deleted, "
      "sync_status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, '[]', 0, 1, 'draft', ?, ?) ON CONFLICT(account_id, "
      "remote_id) WHERE remote_id IS NOT NULL DO UPDATE SET gmail_draft_id=excluded.gmail_draft_id, is_draft=0, "
      "is_deleted=1, sync_status='draft', updated_at=excluded.updated_at RETURNING id",
      storage::new_id(), account_id, draft.message_id, draft.id, storage::new_id(), now, now);
  if (!ids) co_return std::unexpected("error.mail.outbox_failed: orphan tombstone " + ids.error().text());
  if (ids->empty()) co_return std::unexpected("error.mail.outbox_failed: orphan tombstone no row");
  // RETURNING gives the id of the inserted or the converted row. A converted row may still be
  // filed in folders, so its memberships are removed in the same transaction.
  auto bridges = db::execute(tx->conn(), "DELETE FROM message_bridge WHERE message_id = ?", ids->front());
  if (!bridges) co_return std::unexpected("error.mail.outbox_failed: orphan tombstone bridge " + bridges.error().text());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected("error.mail.outbox_failed: orphan tombstone " + committed.error().text());
  co_return Result{};
}

}  // namespace

// Allocated once and never freed, so the reference stays valid until the process ends, even while
// other statics are being destroyed.
GmailDraftsApi& gmail_drafts_api() {
  static auto* api = new GmailDraftsApi(make_default_api());
  return *api;
}

asio::awaitable<Result> push_gmail_draft_inner(db::pool::PoolHandle pool, std::string account_id,
                                               std::string message_id) {
  auto lock = sync::locks::domain_sync_lock(account_id, sync::locks::kGmailDraftPush);
  auto guard = co_await lock->lock();

  // The row is read only once the lock is held. If two pushes of one draft queue up, the second
  // sees 'synced' from the first and returns success without sending it twice.
  auto checked = co_await check_row(pool, account_id, message_id);
  if (!checked) co_return std::unexpected(checked.error());
  if (!*checked) {
    logging::info(kTarget, "[draft-push] 대상 아님(발신·삭제로 상태 변경) — push 생략 msg={}", message_id);
    co_return Result{};
  }
  // Taken before the message is built, so a save from this point on changes updated_at and makes
  // the write-back miss.
  const RowState row = **checked;
  std::string mode = row.gmail_draft_id ? "update" : "create";
  logging::info(kTarget, "[draft-push] 시작 msg={} gmail_draft_id={} mode={}", message_id,
                row.gmail_draft_id.value_or("None"), mode);

  auto bytes = co_await build_draft_message(pool, account_id, message_id, std::nullopt);
  if (!bytes) co_return std::unexpected(bytes.error());
  const std::string raw = base64url(*bytes);
  auto thread = co_await gmail_send_thread_id(pool, account_id, message_id);

  auto& api = gmail_drafts_api();
  std::optional<GmailDraft> draft;
  if (row.gmail_draft_id) {
    auto updated = co_await api.update(pool, account_id, *row.gmail_draft_id, raw, thread);
    if (updated) {
      draft = std::move(*updated);
    } else if (updated.error().kind == GmailError::Kind::not_found) {
      logging::warn(kTarget, "[draft-push] update 404 → create 폴백 msg={} old_draft_id={}", message_id,
                    *row.gmail_draft_id);
      co_await clear_draft_id(pool, message_id);
      // From here the draft counts as created, so a later miss takes the cleanup path below and
      // not the early return for updates.
      mode = "create";
    } else {
      co_return std::unexpected("error.mail.push_failed: " + updated.error().display());
    }
  }
  if (!draft) {
    auto created = co_await api.create(pool, account_id, raw, thread);
    if (!created) co_return std::unexpected("error.mail.push_failed: " + created.error().display());
    draft = std::move(*created);
  }
  logging::info(kTarget, "[draft-push] 응답 msg={} mode={} draft_id={} remote_msg_id={} thread={}", message_id, mode,
                draft->id, draft->message_id, draft->thread_id.value_or("None"));
  // Recorded as soon as Gmail has answered and before the local write, so the push counts even if
  // the write-back misses.
  record_draft_push(message_id);

  auto changed = co_await reflect_draft_push(pool, message_id, row.updated_at, *draft);
  if (!changed) co_return std::unexpected(changed.error());
  if (*changed > 0) co_return Result{};

  logging::warn(kTarget, "[draft-push] 반영 CAS miss msg={} mode={} draft_id={}", message_id, mode, draft->id);
  // An update changed a draft that was already there, so a miss leaves nothing new on the server
  // to take back.
  if (mode == "update") co_return Result{};
  // The created draft belongs to no row: take it back, or leave a tombstone for the next Gmail sync.
  auto removed = co_await api.remove(pool, account_id, draft->id);
  if (removed) {
    logging::info(kTarget, "[draft-push] create CAS miss 보상 delete 완료 draft={}", draft->id);
  } else if (removed.error().kind == GmailError::Kind::not_found) {
    logging::info(kTarget, "[draft-push] create CAS miss 보상 delete — 이미 없음 draft={}", draft->id);
  } else {
    logging::warn(kTarget, "[draft-push] create CAS miss 보상 delete 실패 draft={} → tombstone: {}", draft->id,
                  removed.error().display());
    auto tombstoned = co_await tombstone_orphan_gmail_draft(pool, account_id, *draft);
    if (!tombstoned) co_return std::unexpected(tombstoned.error());
  }
  co_return Result{};
}

// The ids are copied into the inner coroutine because reported_push needs them too. An asio
// awaitable does not start until it is awaited, so no work is done before it is handed over.
asio::awaitable<Result> push_gmail_draft(db::pool::PoolHandle pool, std::string account_id, std::string message_id) {
  auto push = push_gmail_draft_inner(std::move(pool), account_id, message_id);
  auto pushed = co_await reported_push(account_id, message_id, std::move(push));
  co_return pushed;
}

}  // namespace brimlet::mail::outbox
