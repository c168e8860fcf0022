#include "mail/storage/save.h"

#include <chrono>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/common.h"
#include "mail/storage/fts_rows.h"
#include "mail/storage/records.h"
#include "mail/storage/threading.h"

namespace brimlet::mail::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::storage";

using Clock = std::chrono::steady_clock;

std::uint64_t micros_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

std::unexpected<std::string> fail(const db::DbError& e) { return std::unexpected(e.text()); }

bool has_text(const std::optional<std::string>& s) {
  if (!s) return false;
  return s->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

std::expected<void, std::string> clear_prefetch(db::Connection& conn, const std::string& id) {
  auto done = db::execute(
      conn, "UPDATE messages SET body_prefetch_eligible = 0 WHERE id = ? AND body_prefetch_eligible <> 0", id);
  if (!done) return fail(done.error());
  return {};
}

std::expected<void, std::string> refresh_existing(db::Connection& conn, const std::string& id,
                                                  const SyncedMessageHeader& h, const std::string& now) {
  if (!h.preview && !h.invite_type) return {};
  auto stmt = conn.prepare(
      "UPDATE messages SET preview = COALESCE(NULLIF(preview, ''), NULLIF(?, ''), preview), "
      "invite_type = COALESCE(invite_type, ?), updated_at = ? WHERE id = ? AND body_fetched = 0 AND "
      "((COALESCE(preview, '') = '' AND NULLIF(?, '') IS NOT NULL) OR (invite_type IS NULL AND ? IS NOT NULL))");
  if (!stmt) return fail(stmt.error());
  std::string preview = h.preview.value_or("");
  stmt->bind_all(preview, h.invite_type, now, id, preview, h.invite_type);
  if (auto done = stmt->run(); !done) return fail(done.error());
  return {};
}

std::expected<std::optional<std::string>, std::string> claim_waiting_bridge(db::Connection& conn,
                                                                            const SyncedMessageHeader& h,
                                                                            const FlagBits& bits) {
  auto found = conn.prepare(
      "SELECT mb.message_id FROM message_bridge mb JOIN messages m ON m.id = mb.message_id WHERE mb.folder_id = ? "
      "AND mb.uid IS NULL AND m.message_id = ? AND m.account_id = ? AND m.sync_status <> 'draft' LIMIT 1");
  if (!found) return fail(found.error());
  found->bind_all(h.folder_id, *h.message_id, h.account_id);
  auto row = found->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  std::string claimed = found->column_text(0);
  auto update = conn.prepare(
      "UPDATE message_bridge SET uid = ?, flags       = CASE WHEN flags_dirty <> 0 THEN flags       ELSE ? END, "
      "is_read     = CASE WHEN flags_dirty <> 0 THEN is_read     ELSE ? END, "
      "is_flagged  = CASE WHEN flags_dirty <> 0 THEN is_flagged  ELSE ? END, "
      "is_answered = CASE WHEN flags_dirty <> 0 THEN is_answered ELSE ? END, "
      "is_draft    = CASE WHEN flags_dirty <> 0 THEN is_draft    ELSE ? END, "
      "is_deleted  = CASE WHEN flags_dirty <> 0 THEN is_deleted  ELSE ? END "
      "WHERE message_id = ? AND folder_id = ?");
  if (!update) return fail(update.error());
  update->bind_all(h.uid, h.flags, bits.read, bits.flagged, bits.answered, bits.draft, bits.deleted, claimed,
                   h.folder_id);
  if (auto done = update->run(); !done) return fail(done.error());
  return std::optional<std::string>(std::move(claimed));
}

void index_for_search(db::Connection& conn, const std::string& id, const SyncedMessageHeader& h) {
  auto start = Clock::now();
  // A savepoint so that a failed index write leaves the message, its bridge and references in place.
  std::expected<void, std::string> done;
  if (auto opened = conn.exec("SAVEPOINT fts_insert"); !opened) {
    done = fail(opened.error());
  } else {
    fts_rows::Content content{h.subject, h.from_addr, h.to_addr, h.cc_addr, h.bcc_addr, std::nullopt};
    done = fts_rows::insert_fts_content_in_conn(conn, id, content);
    if (done) {
      if (auto released = conn.exec("RELEASE SAVEPOINT fts_insert"); !released) done = fail(released.error());
    }
    if (!done) (void)conn.exec("ROLLBACK TO SAVEPOINT fts_insert; RELEASE SAVEPOINT fts_insert");
  }
  if (!done) logging::error(kTarget, "FTS 인덱싱 실패 msg_id={}: {}", id, done.error());
  SAVE_PHASE_FTS_US.fetch_add(micros_since(start));
}

}  // namespace

std::expected<SaveOutcome, std::string> save_message_in_conn(db::Connection& conn, const SyncedMessageHeader& h,
                                                             bool prefetch_eligible) {
  const std::string now = now_text();
  {
    auto existing = conn.prepare("SELECT message_id FROM message_bridge WHERE folder_id = ? AND uid = ?");
    if (!existing) return fail(existing.error());
    existing->bind_all(h.folder_id, h.uid);
    auto row = existing->step();
    if (!row) return fail(row.error());
    if (*row) {
      std::string id = existing->column_text(0);
      if (!prefetch_eligible)
        if (auto done = clear_prefetch(conn, id); !done) return std::unexpected(done.error());
      if (auto done = refresh_existing(conn, id, h, now); !done) return std::unexpected(done.error());
      return SaveOutcome{std::move(id), false};
    }
  }

  const FlagBits bits = parse_flags(h.flags);
  if (has_text(h.message_id)) {
    auto claimed = claim_waiting_bridge(conn, h, bits);
    if (!claimed) return std::unexpected(claimed.error());
    if (*claimed) {
      if (!prefetch_eligible)
        if (auto done = clear_prefetch(conn, **claimed); !done) return std::unexpected(done.error());
      logging::info(kTarget, "[SAVE] 이동 대기 bridge claim — msg={} folder={} uid={} (중복 행 생성 회피)", **claimed,
                    h.folder_id, h.uid);
      return SaveOutcome{std::move(**claimed), false};
    }
  }

  const std::string id = new_id();
  const ThreadKeys keys{h.message_id, h.in_reply_to, h.references_, h.subject};
  std::string thread_id;
  {
    auto start = Clock::now();
    auto resolved = resolve_thread_id_in_conn(conn, h.account_id, keys);
    if (!resolved) return std::unexpected(resolved.error());
    thread_id = resolved->empty() ? id : std::move(*resolved);
    SAVE_PHASE_THREAD_US.fetch_add(micros_since(start));
  }

  auto insert = conn.prepare(
      "INSERT INTO messages (id, account_id, message_id, in_reply_to, references_, thread_id, subject, from_addr, "
      "from_name, to_addr, cc_addr, bcc_addr, reply_to, date, sender_date, flags, is_read, is_flagged, is_answered, "
      "is_draft, is_deleted, has_attachments, preview, size, auth_results, invite_type, priority, priority_probed, "
      "body_fetched, body_prefetch_eligible, sync_status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0, ?, 'synced', ?, ?)");
  if (!insert) return fail(insert.error());
  insert->bind_all(id, h.account_id, h.message_id, h.in_reply_to, h.references_, thread_id, h.subject, h.from_addr,
                   h.from_name, h.to_addr, h.cc_addr, h.bcc_addr, h.reply_to, normalize_date_utc(h.date),
                   normalize_date_utc(h.sender_date), h.flags, bits.read, bits.flagged, bits.answered, bits.draft,
                   bits.deleted, h.has_attachments, h.preview, h.size, h.auth_results, h.invite_type, h.priority,
                   prefetch_eligible, now, now);
  if (auto done = insert->run(); !done) return fail(done.error());

  auto bridge = conn.prepare(
      "INSERT INTO message_bridge (message_id, folder_id, uid, flags, is_read, is_flagged, is_answered, is_draft, "
      "is_deleted) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!bridge) return fail(bridge.error());
  bridge->bind_all(id, h.folder_id, h.uid, h.flags, bits.read, bits.flagged, bits.answered, bits.draft, bits.deleted);
  if (auto done = bridge->run(); !done) return fail(done.error());

  if (h.references_)
    if (auto done = insert_message_references(conn, id, *h.references_); !done) return std::unexpected(done.error());

  index_for_search(conn, id, h);

  auto start = Clock::now();
  merge_related_threads(conn, h.account_id, thread_id, keys);
  SAVE_PHASE_MERGE_US.fetch_add(micros_since(start));
  return SaveOutcome{id, true};
}

std::expected<void, std::string> set_attachment_metadata_in_conn(db::Connection& conn, const std::string& message_id,
                                                                 bool has_attachments) {
  auto done = db::execute(conn,
                          "UPDATE messages SET has_attachments = ?, updated_at = ? WHERE id = ? AND body_fetched = 0 "
                          "AND has_attachments != ?",
                          has_attachments, now_text(), message_id, has_attachments);
  if (!done) return fail(done.error());
  return {};
}

std::expected<void, std::string> mark_priority_unprobed_in_conn(db::Connection& conn, const std::string& message_id) {
  auto done = db::execute(conn, "UPDATE messages SET priority_probed = 0 WHERE id = ?", message_id);
  if (!done) return fail(done.error());
  return {};
}

}  // namespace brimlet::mail::storage
