/*
 * Turns a fetched header into rows by trying three routes in order: a bridge that already has this
 * folder and UID, a bridge of the folder still waiting for its UID, and last a new insert. Thread
 * resolution, references, indexing and thread merging belong to the insert route alone. The single
 * save and the batch go through the same function; the batch passes a slot that collects the
 * search row, so indexing can wait until its last message. Errors come back as text, except that a
 * failed index write is only logged.
 */
#include "mail/storage/save.h"

#include <chrono>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/common.h"
#include "mail/search/index.h"
#include "mail/storage/records.h"
#include "mail/storage/threading.h"
#include "mail/storage/write_session.h"

namespace brimlet::mail::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::storage";

using Clock = std::chrono::steady_clock;

std::uint64_t micros_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}


// Absent, empty and whitespace-only values all count as no text, so a Message-ID of "  \r\n" is
// never used to match a waiting bridge.
bool has_text(const std::optional<std::string>& s) {
  if (!s) return false;
  return s->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

// Only ever lowers the mark: nothing here sets it back to 1 for a stored row, and a row already at
// 0 is not written again.
std::expected<void, std::string> clear_prefetch(WriteSession& session, const std::string& id) {
  auto done = session.statement(
      "UPDATE messages SET body_prefetch_eligible = 0 WHERE id = ? AND body_prefetch_eligible <> 0");
  if (!done) return fail(done.error());
  (*done)->bind_all(id);
  if (auto ran = (*done)->run(); !ran) return fail(ran.error());
  return {};
}

// Fills gaps in a stored row and never replaces a value it has: a stored preview "Hi" stays, while
// an empty one takes the header's "Hello". Once body_fetched is set the row is left alone. The
// last part of the WHERE clause repeats the gap test, so updated_at moves only when something is
// really filled in.
std::expected<void, std::string> refresh_existing(WriteSession& session, const std::string& id,
                                                  const SyncedMessageHeader& h, const std::string& now) {
  if (!h.preview && !h.invite_type) return {};
  auto stmt = session.statement(
      "UPDATE messages SET preview = COALESCE(NULLIF(preview, ''), NULLIF(?, ''), preview), "
      "invite_type = COALESCE(invite_type, ?), updated_at = ? WHERE id = ? AND body_fetched = 0 AND "
      "((COALESCE(preview, '') = '' AND NULLIF(?, '') IS NOT NULL) OR (invite_type IS NULL AND ? IS NOT NULL))");
  if (!stmt) return fail(stmt.error());
  // An absent preview is bound as an empty string, which NULLIF turns into NULL, so absent and
  // empty behave alike.
  std::string preview = h.preview.value_or("");
  (*stmt)->bind_all(preview, h.invite_type, now, id, preview, h.invite_type);
  if (auto done = (*stmt)->run(); !done) return fail(done.error());
  return {};
}

std::expected<std::optional<std::string>, std::string> existing_by_uid(WriteSession& session,
                                                                       const SyncedMessageHeader& h) {
  auto existing = session.statement("SELECT message_id FROM message_bridge WHERE folder_id = ? AND uid = ?");
  if (!existing) return fail(existing.error());
  (*existing)->bind_all(h.folder_id, h.uid);
  auto row = (*existing)->step();
  if (!row) return fail(row.error());
  // Finding no row is a success holding an empty optional; that is how the caller tells "not
  // stored yet" from a failed query.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*existing)->column_text(0));
}

// Gives the header's UID to a bridge of the same folder, account and Message-ID that has none yet,
// and returns that message's id, or an empty optional when no such bridge exists. Drafts are never
// claimed. The Message-ID is dereferenced without a check, so the caller must have tested it with
// has_text first.
std::expected<std::optional<std::string>, std::string> claim_waiting_bridge(WriteSession& session,
                                                                            const SyncedMessageHeader& h,
                                                                            const FlagBits& bits) {
  std::string claimed;
  {
    // The messages with this Message-ID are few, a folder's rows without UID are not: copies and moves the server
    // has not confirmed stay without one, and "folder_id = ? AND uid IS NULL" reads as an equality on the
    // (folder_id, uid) key, so left to choose the planner walks all of them on every save into the folder.
    auto found = session.statement(
        "SELECT mb.message_id FROM messages m CROSS JOIN message_bridge mb ON mb.message_id = m.id AND "
        "mb.folder_id = ? WHERE mb.uid IS NULL AND m.message_id = ? AND +m.account_id = ? AND "
        "m.sync_status <> 'draft' LIMIT 1");
    if (!found) return fail(found.error());
    (*found)->bind_all(h.folder_id, *h.message_id, h.account_id);
    auto row = (*found)->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    claimed = (*found)->column_text(0);
  }
  // The UID is always written, but the flags only where flags_dirty is 0. A bridge marked read
  // locally with flags_dirty = 1 thus stays read even if the header says unread, and still gets
  // its UID.
  auto update = session.statement(
      "UPDATE message_bridge SET uid = ?, flags       = CASE WHEN flags_dirty <> 0 THEN flags       ELSE ? END, "
      "is_read     = CASE WHEN flags_dirty <> 0 THEN is_read     ELSE ? END, "
      "is_flagged  = CASE WHEN flags_dirty <> 0 THEN is_flagged  ELSE ? END, "
      "is_answered = CASE WHEN flags_dirty <> 0 THEN is_answered ELSE ? END, "
      "is_draft    = CASE WHEN flags_dirty <> 0 THEN is_draft    ELSE ? END, "
      "is_deleted  = CASE WHEN flags_dirty <> 0 THEN is_deleted  ELSE ? END "
      "WHERE message_id = ? AND folder_id = ?");
  if (!update) return fail(update.error());
  (*update)->bind_all(h.uid, h.flags, bits.read, bits.flagged, bits.answered, bits.draft, bits.deleted, claimed,
                      h.folder_id);
  if (auto done = (*update)->run(); !done) return fail(done.error());
  return std::optional<std::string>(std::move(claimed));
}

// A search row waiting for the end of its batch.
struct PendingSearchRow {
  std::string message_id;
  search::Content content;
};

search::Content search_content(const SyncedMessageHeader& h) {
  return search::Content{h.subject, h.from_addr, h.to_addr, h.cc_addr, h.bcc_addr, std::nullopt};
}

// One search row in a savepoint of its own, so that a failed index write leaves the message, its bridge and
// references in place.
void index_one(WriteSession& session, const std::string& id, const search::Content& content) {
  std::expected<void, std::string> done;
  if (auto opened = session.exec("SAVEPOINT fts_insert"); !opened) {
    // Without an open savepoint there is nothing to roll back to, so this branch goes straight to
    // the log line.
    done = fail(opened.error());
  } else {
    if (auto indexed = search::insert_fts_content_in_session(session, id, content); !indexed)
      done = fail(indexed.error());
    if (done) {
      if (auto released = session.exec("RELEASE SAVEPOINT fts_insert"); !released) done = fail(released.error());
    }
    // Tested again rather than with an else, because a failed release also lands here. ROLLBACK TO
    // undoes the writes but keeps the savepoint open, so the RELEASE after it is needed to close
    // it.
    if (!done) {
      (void)session.exec("ROLLBACK TO SAVEPOINT fts_insert");
      (void)session.exec("RELEASE SAVEPOINT fts_insert");
    }
  }
  if (!done) logging::error(kTarget, "FTS 인덱싱 실패 msg_id={}: {}", id, done.error());
}

// The batch's search rows in one piece. Every savepoint (and every statement that opens a statement journal)
// taken while the index holds pending entries makes it write them out as a segment of their own and merge
// segments soon after, so the rows wait for the batch's end rather than going in between the messages. When the
// piece fails, each row is tried alone so that one bad row costs only its own entry.
void index_batch(WriteSession& session, const std::vector<PendingSearchRow>& rows) {
  if (rows.empty()) return;
  auto start = Clock::now();
  bool whole = false;
  // If the savepoint cannot be opened, `whole` stays false and the rows are tried one by one
  // below.
  if (session.exec("SAVEPOINT fts_batch")) {
    std::vector<search::ContentRow> batch;
    batch.reserve(rows.size());
    // The batch holds pointers into `rows`, so that vector must stay unchanged until the insert
    // returns.
    for (const auto& row : rows) batch.push_back(search::ContentRow{&row.message_id, &row.content});
    whole = search::insert_fts_contents_in_session(session, batch).has_value();
    if (whole && !session.exec("RELEASE SAVEPOINT fts_batch")) whole = false;
    // Whatever the failed piece already wrote must be undone first, or the single tries below
    // would index those messages a second time.
    if (!whole) {
      (void)session.exec("ROLLBACK TO SAVEPOINT fts_batch");
      (void)session.exec("RELEASE SAVEPOINT fts_batch");
    }
  }
  if (!whole)
    for (const auto& row : rows) index_one(session, row.message_id, row.content);
  SAVE_PHASE_FTS_US.fetch_add(micros_since(start));
}

// The save itself. With `deferred` the search row is handed back for the batch to write; without, it is written
// here.
std::expected<SaveOutcome, std::string> save_in_session(WriteSession& session, const SyncedMessageHeader& h,
                                                        bool prefetch_eligible,
                                                        std::optional<PendingSearchRow>* deferred) {
  const std::string now = now_text();
  {
    // The UID lookup comes first, so saving the same header again ends here with `inserted` false
    // and never creates a second message row.
    auto existing = existing_by_uid(session, h);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
      std::string id = std::move(**existing);
      if (!prefetch_eligible)
        if (auto done = clear_prefetch(session, id); !done) return std::unexpected(done.error());
      if (auto done = refresh_existing(session, id, h, now); !done) return std::unexpected(done.error());
      return SaveOutcome{std::move(id), false};
    }
  }

  const FlagBits bits = parse_flags(h.flags);
  if (has_text(h.message_id)) {
    auto claimed = claim_waiting_bridge(session, h, bits);
    if (!claimed) return std::unexpected(claimed.error());
    if (*claimed) {
      if (!prefetch_eligible)
        if (auto done = clear_prefetch(session, **claimed); !done) return std::unexpected(done.error());
      // Logged before the return, which moves the claimed id away.
      logging::info(kTarget, "[SAVE] 이동 대기 bridge claim — msg={} folder={} uid={} (중복 행 생성 회피)", **claimed,
                    h.folder_id, h.uid);
      return SaveOutcome{std::move(**claimed), false};
    }
  }

  const std::string id = new_id();
  const ThreadKeys keys{h.message_id, h.in_reply_to, h.references_, h.subject};
  // The same object goes to the thread lookup here and to the merge at the end, so it has to live
  // across the inserts between them.
  ThreadEvidence evidence;
  std::string thread_id;
  {
    auto start = Clock::now();
    auto resolved = resolve_thread_id_in_session(session, h.account_id, keys, evidence);
    if (!resolved) return std::unexpected(resolved.error());
    // An empty result means no existing thread fits, so the message starts one under its own row
    // id: a new message "a1" gets thread_id "a1".
    thread_id = resolved->empty() ? id : std::move(*resolved);
    SAVE_PHASE_THREAD_US.fetch_add(micros_since(start));
  }

  {
    // The two literals in the values are priority_probed = 1 and body_fetched = 0. Columns and
    // bound values are matched by position alone, so a new column needs its placeholder and its
    // argument at the same place in all three lists.
    auto insert = session.statement(
        "INSERT INTO messages (id, account_id, message_id, in_reply_to, references_, thread_id, subject, from_addr, "
        "from_name, to_addr, cc_addr, bcc_addr, reply_to, date, sender_date, flags, is_read, is_flagged, "
        "is_answered, is_draft, is_deleted, has_attachments, preview, size, auth_results, invite_type, priority, "
        "priority_probed, body_fetched, body_prefetch_eligible, sync_status, created_at, updated_at) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0, ?, 'synced', ?, ?)");
    if (!insert) return fail(insert.error());
    (*insert)->bind_all(id, h.account_id, h.message_id, h.in_reply_to, h.references_, thread_id, h.subject,
                        h.from_addr, h.from_name, h.to_addr, h.cc_addr, h.bcc_addr, h.reply_to,
                        normalize_date_utc(h.date), normalize_date_utc(h.sender_date), h.flags, bits.read,
                        bits.flagged, bits.answered, bits.draft, bits.deleted, h.has_attachments, h.preview, h.size,
                        h.auth_results, h.invite_type, h.priority, prefetch_eligible, now, now);
    if (auto done = (*insert)->run(); !done) return fail(done.error());
  }
  {
    // The bridge keeps its own copy of the flags and the thread id, taken from the same values as
    // the message row, so both start out equal.
    auto bridge = session.statement(
        "INSERT INTO message_bridge (message_id, folder_id, uid, flags, is_read, is_flagged, is_answered, is_draft, "
        "is_deleted, thread_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!bridge) return fail(bridge.error());
    (*bridge)->bind_all(id, h.folder_id, h.uid, h.flags, bits.read, bits.flagged, bits.answered, bits.draft,
                        bits.deleted, thread_id);
    if (auto done = (*bridge)->run(); !done) return fail(done.error());
  }

  if (h.references_)
    if (auto done = insert_message_references_in_session(session, id, *h.references_); !done)
      return std::unexpected(done.error());

  // The row is only handed over here; the batch drops it if a later step for this message fails.
  if (deferred) {
    *deferred = PendingSearchRow{id, search_content(h)};
  } else {
    auto start = Clock::now();
    index_one(session, id, search_content(h));
    SAVE_PHASE_FTS_US.fetch_add(micros_since(start));
  }

  auto start = Clock::now();
  // Runs last, when the message, its bridge and its references are already in place.
  merge_related_threads_in_session(session, h.account_id, thread_id, keys, evidence);
  SAVE_PHASE_MERGE_US.fetch_add(micros_since(start));
  return SaveOutcome{id, true};
}

}  // namespace

// The null slot makes the search row get written at once, within this call.
std::expected<SaveOutcome, std::string> save_message_in_conn(db::Connection& conn, const SyncedMessageHeader& h,
                                                             bool prefetch_eligible) {
  WriteSession session(conn);
  return save_in_session(session, h, prefetch_eligible, nullptr);
}

std::vector<std::expected<SaveOutcome, std::string>> save_messages_in_conn(
    db::Connection& conn, std::span<const SyncedMessageHeader> headers, bool prefetch_eligible,
    const AfterSave& after, bool stop_at_failure) {
  WriteSession session(conn);
  std::vector<std::expected<SaveOutcome, std::string>> results;
  results.reserve(headers.size());
  std::vector<PendingSearchRow> search_rows;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // A savepoint that fails to open still adds a result, which keeps results[i] matched to
    // headers[i].
    if (auto opened = session.exec("SAVEPOINT save_message"); !opened) {
      results.push_back(fail(opened.error()));
      if (stop_at_failure) break;
      continue;
    }
    std::optional<PendingSearchRow> search_row;
    auto saved = save_in_session(session, headers[i], prefetch_eligible, &search_row);
    // The callback runs for messages that were already stored too, with `inserted` false, and
    // before any search row of the batch is written. Its error replaces the saved result, which
    // leads to the rollback below.
    if (saved && after)
      if (auto done = after(conn, i, *saved); !done) saved = std::unexpected(done.error());
    if (saved)
      if (auto released = session.exec("RELEASE SAVEPOINT save_message"); !released) saved = fail(released.error());
    if (!saved) {
      (void)session.exec("ROLLBACK TO SAVEPOINT save_message");
      (void)session.exec("RELEASE SAVEPOINT save_message");
    } else if (search_row) {
      // Reached only for a newly inserted message whose savepoint was released; known and claimed
      // ones leave the slot empty.
      search_rows.push_back(std::move(*search_row));
    }
    const bool failed = !saved;
    results.push_back(std::move(saved));
    if (failed && stop_at_failure) break;
  }
  // Also runs after an early stop: if the third of five headers fails with stop_at_failure, there
  // are three results and the new messages among the first two are still indexed.
  index_batch(session, search_rows);
  return results;
}

// Has no effect once the body is fetched or when the value is already the same; matching no row
// counts as success.
std::expected<void, std::string> set_attachment_metadata_in_conn(db::Connection& conn, const std::string& message_id,
                                                                 bool has_attachments) {
  auto done = db::execute(conn,
                          "UPDATE messages SET has_attachments = ?, updated_at = ? WHERE id = ? AND body_fetched = 0 "
                          "AND has_attachments != ?",
                          has_attachments, now_text(), message_id, has_attachments);
  if (!done) return fail(done.error());
  return {};
}

// New rows start with priority_probed = 1, so this call is what opens one for probing. An unknown
// id is not an error.
std::expected<void, std::string> mark_priority_unprobed_in_conn(db::Connection& conn, const std::string& message_id) {
  auto done = db::execute(conn, "UPDATE messages SET priority_probed = 0 WHERE id = ?", message_id);
  if (!done) return fail(done.error());
  return {};
}

}  // namespace brimlet::mail::storage
