/*
 * Stores Gmail messages under their remote id, turns their labels into folder memberships, and
 * deletes them again. The single and the batch save share save_in_tx, which writes the message,
 * its references and its bridges and reports whether the caller has to undo them. The batch gives
 * each message a savepoint and writes the search rows together at the end, where a failure is
 * logged and does not fail the save. Local outgoing mail is shielded in the SQL of both the upsert
 * and the delete. The functions ending in _in_tx work inside the caller's transaction and leave
 * the commit to it.
 */
#include "mail/storage/gmail.h"

#include <algorithm>
#include <set>
#include <span>
#include <string_view>

#include "ascii/ascii.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/bridges.h"
#include "mail/storage/common.h"
#include "mail/storage/folders.h"
#include "mail/search/index.h"
#include "mail/storage/threading.h"
#include "mail/storage/write_session.h"

namespace brimlet::mail::storage::gmail {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::storage::gmail";

// Only the labels are converted, so `upper` has to be passed in capitals or nothing can match.
bool has_label_ci(const std::vector<std::string>& labels, std::string_view upper) {
  return std::any_of(labels.begin(), labels.end(), [&](const auto& l) { return ascii::upper(l) == upper; });
}
// Compares case as well. save_in_tx reads UNREAD, STARRED and DRAFT through it, so "unread" would
// not count there.
bool has_label(const std::vector<std::string>& labels, std::string_view exact) {
  return std::find(labels.begin(), labels.end(), exact) != labels.end();
}


// What the message's search row must hold: its values with the stored body text. None when the row has gone
// meanwhile (a later save of the batch dropped it) or already holds exactly these values, so that a re-save that
// changes no searched text (a label change) leaves the row and its tokens alone.
std::expected<std::optional<search::Content>, std::string> content_to_index(WriteSession& session,
                                                                          const std::string& id,
                                                                          const GmailMessageInput& in) {
  std::optional<std::string> body_text;
  {
    // Tells two cases apart: a message without a loaded body gives one row holding NULL and is
    // indexed by its headers, while a message that is gone gives no row at all.
    auto stmt = session.statement(
        "SELECT (SELECT b.text FROM message_bodies b WHERE b.message_id = m.id AND b.is_loaded = 1) FROM messages m "
        "WHERE m.id = ?");
    if (!stmt) return fail(stmt.error());
    (*stmt)->bind_all(id);
    auto row = (*stmt)->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<search::Content>{};
    body_text = (*stmt)->column_optional_text(0);
  }
  // The header texts come from the input being saved; only the body is taken from the database,
  // since this input does not supply it here.
  search::Content content{in.subject, in.from_addr, in.to_addr, in.cc_addr, in.bcc_addr, body_text};
  auto current = search::fts_content_current_in_session(session, id, content);
  if (!current) return fail(current.error());
  if (*current) return std::optional<search::Content>{};
  return std::optional<search::Content>{std::move(content)};
}

// One message's search row, replacing an older one so that re-saves never duplicate search hits, in a savepoint
// of its own so that a failure leaves no half-written row; logged, never failing the save.
void reindex(WriteSession& session, const std::string& id, const GmailMessageInput& in) {
  // Starts out as success and stays so when there is nothing to index. If the savepoint cannot be
  // opened, there is nothing to roll back and only the log line remains.
  std::expected<void, std::string> done;
  if (auto opened = session.exec("SAVEPOINT gmail_fts"); !opened) {
    done = fail(opened.error());
  } else {
    auto content = content_to_index(session, id, in);
    if (!content) {
      done = std::unexpected(std::move(content.error()));
    } else if (*content) {
      if (auto indexed = search::insert_fts_content_in_session(session, id, **content); !indexed)
        done = fail(indexed.error());
    }
    // A failed release counts as a failure of the whole step, so the rollback below still runs.
    if (done) {
      if (auto released = session.exec("RELEASE SAVEPOINT gmail_fts"); !released) done = fail(released.error());
    }
    // ROLLBACK TO undoes the writes but leaves the savepoint open; the RELEASE after it closes it.
    // Without that, the savepoint would stay on the stack of the surrounding transaction.
    if (!done) {
      (void)session.exec("ROLLBACK TO SAVEPOINT gmail_fts");
      (void)session.exec("RELEASE SAVEPOINT gmail_fts");
    }
  }
  if (!done) logging::error(kTarget, "FTS 인덱싱 실패 msg_id={}: {}", id, done.error());
}

// The search rows of a batch's saved messages, written after all of them in one run. The full-text index writes
// its pending entries out as a segment of their own at every savepoint and statement journal, so rows written
// between the per-message savepoints cost a segment (and soon a merge) each; together they make one. Should the
// run fail, it is undone and each row is written on its own, as a single save does it.
struct PendingGmailIndex {
  std::string id;
  // Points into the batch's inputs, not to a copy. Those must neither move nor be destroyed before
  // index_gmail_batch has finished.
  const GmailMessageInput* in;
};
// Returns early only when the joint run has been written and released. Every other outcome ends in
// the loop at the bottom, which goes through reindex message by message, so one bad row costs only
// its own entry.
void index_gmail_batch(WriteSession& session, const std::vector<PendingGmailIndex>& pending) {
  if (pending.empty()) return;
  // When the savepoint does not open, the joint run is skipped and the rows are written singly.
  if (session.exec("SAVEPOINT gmail_fts_batch")) {
    std::vector<search::Content> contents;
    // Runs parallel to `contents`: entry i of both belongs to the same message. The pointers lead
    // into `pending`, which stays unchanged here.
    std::vector<const std::string*> ids;
    contents.reserve(pending.size());
    bool read_all = true;
    // A message saved twice in the batch is indexed once, from its last save: two content rows of one message in
    // one run would have the second's insert delete the first's before its tokens exist.
    std::set<std::string_view> seen;
    // Going backwards meets the last save of a message first. With the saves m1 (old), m2, m1
    // (new), the loop takes the new m1 and m2 and skips the old m1.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      const PendingGmailIndex& p = *it;
      if (!seen.insert(p.id).second) continue;
      auto content = content_to_index(session, p.id, *p.in);
      if (!content) {
        // One failed read gives up the joint run, not the indexing: the rows are then tried one by
        // one.
        read_all = false;
        break;
      }
      // The message is gone, or its row already holds these texts.
      if (!*content) continue;
      contents.push_back(std::move(**content));
      ids.push_back(&p.id);
    }
    if (read_all) {
      std::vector<search::ContentRow> rows;
      rows.reserve(contents.size());
      // The addresses of the contents are taken only now that the vector is complete, so that no
      // growth can invalidate them.
      for (std::size_t i = 0; i < contents.size(); ++i) rows.push_back({ids[i], &contents[i]});
      if (search::insert_fts_contents_in_session(session, rows) && session.exec("RELEASE SAVEPOINT gmail_fts_batch"))
        return;
    }
    (void)session.exec("ROLLBACK TO SAVEPOINT gmail_fts_batch");
    (void)session.exec("RELEASE SAVEPOINT gmail_fts_batch");
  }
  // Runs in the order of saving, so for a message saved twice the last save is also the last one
  // indexed.
  for (const auto& p : pending) reindex(session, p.id, *p.in);
}

// True when the header yields at least one reference. A missing, empty or blank value gives false,
// which spares save_in_tx a pointless write.
bool has_text_after_trim(const std::optional<std::string>& s) {
  return s && !split_references(*s).empty();
}

}  // namespace

// The all-mail label always comes first. TRASH displaces every other label, and categories count
// only along with INBOX. Besides the all-mail label, {"INBOX", "CATEGORY_SOCIAL"} keeps both,
// {"CATEGORY_SOCIAL", "Work"} keeps only "Work", and {"INBOX", "TRASH"} keeps only "TRASH".
std::vector<std::string> effective_folder_labels(const std::vector<std::string>& labels) {
  std::vector<std::string> out{std::string(kAllMailLabel)};
  // A pass of its own before anything else is added, so that TRASH wins wherever it stands in the
  // list.
  for (const auto& l : labels)
    if (ascii::upper(l) == "TRASH") {
      out.push_back(l);
      return out;
    }
  bool inbox = has_label_ci(labels, "INBOX");
  for (const auto& l : labels) {
    auto up = ascii::upper(l);
    if (!inbox && up.size() > 8 && up.starts_with("CATEGORY_")) continue;
    // The label keeps its own spelling, because save_in_tx looks it up in the label map as it is.
    out.push_back(l);
  }
  return out;
}

// 0 stands for no category: either INBOX is missing or no label is in the table. With several
// categories the order of the labels decides, not that of the table: {"INBOX", "CATEGORY_FORUMS",
// "CATEGORY_SOCIAL"} gives 5.
int gmail_category(const std::vector<std::string>& labels) {
  if (!has_label_ci(labels, "INBOX")) return 0;
  static const std::pair<std::string_view, int> kCategories[] = {{"CATEGORY_PERSONAL", 1},
                                                                 {"CATEGORY_SOCIAL", 2},
                                                                 {"CATEGORY_PROMOTIONS", 3},
                                                                 {"CATEGORY_UPDATES", 4},
                                                                 {"CATEGORY_FORUMS", 5}};
  for (const auto& l : labels) {
    auto up = ascii::upper(l);
    for (const auto& [name, number] : kCategories)
      if (up == name) return number;
  }
  return 0;
}

namespace {

// What one save left in its transaction: the answer, whether its writes must be undone (held back, or a local
// outgoing message that was left alone), and the messages it deleted for having lost every bridge.
struct SavedInTx {
  // Empty only for a message held back because of a queued operation. Local outgoing mail that was
  // left alone still reports its id.
  std::optional<std::string> id;
  // The caller must roll back when this is set, because the upsert may already have written by
  // then. save_in_tx itself undoes nothing.
  bool undo = false;
  std::vector<std::string> orphans;
};

// `deferred_index`: where the message's search row is left for the batch to write; without it the row is
// written here.
std::expected<SavedInTx, std::string> save_in_tx(WriteSession& session, const GmailMessageInput& in,
                                                  const LabelFolders& label_folders, bool hold_if_pending,
                                                  bool prune_unconfirmed_bridges,
                                                  std::vector<PendingGmailIndex>* deferred_index) {
  db::Connection& conn = session.conn();
  const std::string now = now_text();
  // Gmail marks the unread state, so a message without the UNREAD label counts as read.
  const bool is_read = !has_label(in.label_ids, "UNREAD");
  const bool is_flagged = has_label(in.label_ids, "STARRED");
  const bool is_draft = has_label(in.label_ids, "DRAFT");
  const int category = gmail_category(in.label_ids);
  // Used only if the upsert inserts. For a message already stored, the existing id comes back
  // through RETURNING, which is why the code below works with saved_id.
  const std::string fresh = new_id();
  // Normalised once and used for the message and for its new bridges, so that both hold the same
  // text.
  const auto stored_date = normalize_date_utc(in.date);
  std::optional<std::string> saved_id;
  {
    // Several columns do not simply take the new value. Threading headers, reply_to and
    // internal_date keep the stored value when the new one is NULL, and the preview also when it
    // is empty. Read and flagged keep the local state while any bridge has flags_dirty set.
    // Attachments and invite type stay once the body has been fetched. The final WHERE leaves
    // local drafts and outgoing mail untouched, and then no row is returned.
    auto upsert = session.statement(
        "INSERT INTO messages (id, account_id, remote_id, message_id, in_reply_to, references_, thread_id, subject, "
        "from_addr, from_name, to_addr, cc_addr, bcc_addr, reply_to, date, sender_date, internal_date, flags, "
        "is_read, is_flagged, is_answered, is_draft, is_deleted, has_attachments, preview, size, invite_type, "
        "priority, priority_probed, body_fetched, sync_status, gmail_category, created_at, updated_at) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, 0, ?, 0, ?, ?, ?, ?, ?, 1, 0, 'synced', ?, ?, ?) ON "
        "CONFLICT(account_id, remote_id) WHERE remote_id IS NOT NULL DO UPDATE SET message_id=excluded.message_id, "
        "in_reply_to=COALESCE(excluded.in_reply_to, messages.in_reply_to), "
        "references_=COALESCE(excluded.references_, messages.references_), thread_id=excluded.thread_id, "
        "subject=excluded.subject, from_addr=excluded.from_addr, from_name=excluded.from_name, "
        "to_addr=excluded.to_addr, cc_addr=excluded.cc_addr, bcc_addr=excluded.bcc_addr, "
        "reply_to=COALESCE(excluded.reply_to, messages.reply_to), date=excluded.date, "
        "sender_date=excluded.sender_date, internal_date=COALESCE(excluded.internal_date, messages.internal_date), "
        "is_read=CASE WHEN EXISTS(SELECT 1 FROM message_bridge mb WHERE mb.message_id = messages.id AND "
        "mb.flags_dirty != 0) THEN messages.is_read ELSE excluded.is_read END, is_flagged=CASE WHEN EXISTS(SELECT 1 "
        "FROM message_bridge mb WHERE mb.message_id = messages.id AND mb.flags_dirty != 0) THEN messages.is_flagged "
        "ELSE excluded.is_flagged END, is_draft=excluded.is_draft, has_attachments=CASE WHEN messages.body_fetched = "
        "1 THEN messages.has_attachments ELSE excluded.has_attachments END, "
        "preview=COALESCE(NULLIF(excluded.preview, ''), messages.preview), size=excluded.size, invite_type=CASE WHEN "
        "messages.body_fetched = 1 THEN messages.invite_type ELSE excluded.invite_type END, "
        "priority=excluded.priority, gmail_category=excluded.gmail_category, updated_at=excluded.updated_at WHERE "
        "messages.sync_status NOT IN ('draft', 'queued', 'sending', 'send_failed') RETURNING id");
    if (!upsert) return std::unexpected(upsert.error().text());
    (*upsert)->bind_all(fresh, in.account_id, in.remote_id, in.message_id, in.in_reply_to, in.references_, in.thread_id,
                     in.subject, in.from_addr, in.from_name, in.to_addr, in.cc_addr, in.bcc_addr, in.reply_to,
                     stored_date, normalize_date_utc(in.sender_date), in.internal_date, is_read,
                     is_flagged, is_draft, in.has_attachments, in.preview, in.size, in.invite_type, in.priority,
                     static_cast<std::int64_t>(category), now, now);
    // A returned row means inserted or updated; no row means that the final WHERE refused the
    // update.
    auto row = (*upsert)->step();
    if (!row) return std::unexpected(row.error().text());
    if (*row) saved_id = (*upsert)->column_text(0);
    // The RETURNING statement is run to its end before other statements touch the same tables.
    if (*row) {
      if (auto rest = (*upsert)->run(); !rest) return std::unexpected(rest.error().text());
    }
  }
  if (!saved_id) {
    // Local outgoing mail that already carries the Gmail id: leave it entirely alone.
    auto existing = db::query_texts(conn, "SELECT id FROM messages WHERE account_id = ? AND remote_id = ?",
                                    in.account_id, in.remote_id);
    if (!existing) return std::unexpected(existing.error().text());
    if (existing->empty()) return std::unexpected("query returned no rows");
    // Reports the id of the existing message as if it had been saved, but with undo set, so
    // nothing of this save remains.
    return SavedInTx{existing->front(), true, {}};
  }
  const std::string& id = *saved_id;
  // The check comes after the upsert, so a message held back has already been written and depends
  // on the caller's rollback. The empty id tells the caller that it was held.
  if (hold_if_pending) {
    // json_each fails on malformed JSON. The CASE puts '{}' in place of such a payload, which has
    // no items, so a damaged op of any kind cannot break the save of a message.
    auto pending = session.statement(
        "SELECT EXISTS (SELECT 1 FROM mail_pending_ops o, json_each(CASE WHEN json_valid(o.payload) THEN o.payload "
        "ELSE '{}' END, '$.items') it WHERE o.account_id = ? AND o.op_kind IN ('gmail_modify', 'gmail_batch_modify', "
        "'gmail_delete') AND json_extract(it.value, '$.remote_id') = ?)");
    if (!pending) return std::unexpected(pending.error().text());
    (*pending)->bind_all(in.account_id, in.remote_id);
    auto row = (*pending)->step();
    if (!row) return std::unexpected(row.error().text());
    if (*row && (*pending)->column_int(0) != 0) return SavedInTx{std::nullopt, true, {}};
  }
  if (has_text_after_trim(in.references_))
    if (auto refs = insert_message_references_in_session(session, id, *in.references_); !refs)
      return std::unexpected(refs.error());

  // A set, because two labels may lead to the same folder, which must get one bridge and one
  // placeholder below. Labels without a known folder are passed over.
  std::set<std::string> folders;
  for (const auto& label : effective_folder_labels(in.label_ids))
    if (auto it = label_folders.find(label); it != label_folders.end()) folders.insert(it->second);
  {
    // A new membership carries the message's date itself (the row's own date, just written), so the insert trigger
    // that would copy it over in a second write has nothing to do; an existing one keeps its date.
    auto bridge = session.statement(
        "INSERT INTO message_bridge (message_id, folder_id, uid, remote_id, flags, is_read, is_flagged, is_answered, "
        "is_draft, is_deleted, thread_id, date) VALUES (?, ?, NULL, ?, '[]', ?, ?, 0, ?, 0, ?, ?) ON CONFLICT(message_id, "
        "folder_id) DO "
        "UPDATE SET remote_id=excluded.remote_id, is_read=CASE WHEN message_bridge.flags_dirty != 0 THEN "
        "message_bridge.is_read ELSE excluded.is_read END, is_flagged=CASE WHEN message_bridge.flags_dirty != 0 THEN "
        "message_bridge.is_flagged ELSE excluded.is_flagged END, is_draft=excluded.is_draft");
    if (!bridge) return std::unexpected(bridge.error().text());
    // One prepared statement serves all folders and is reset after each. As with the message row,
    // a bridge with flags_dirty set keeps its local read and flagged state.
    for (const auto& folder : folders) {
      (*bridge)->bind_all(id, folder, in.remote_id, is_read, is_flagged, is_draft, in.thread_id, stored_date);
      if (auto done = (*bridge)->run(); !done) return std::unexpected(done.error().text());
      (void)(*bridge)->reset();
    }
  }
  {
    // Removes the memberships the labels no longer support. Normally only bridges with a remote id
    // are at stake; with prune_unconfirmed_bridges also those without one, provided that their
    // folder is not local. A bridge without remote id in a local folder survives both forms.
    std::string sql = prune_unconfirmed_bridges
                          ? "DELETE FROM message_bridge WHERE message_id = ? AND (remote_id IS NOT NULL OR folder_id "
                            "IN (SELECT id FROM folders WHERE is_local = 0))"
                          : "DELETE FROM message_bridge WHERE message_id = ? AND remote_id IS NOT NULL";
    // With no folders the condition is left out, so every bridge the first part selects goes. The
    // orphan check below deals with that case.
    if (!folders.empty()) sql += " AND folder_id NOT IN (" + bind_placeholders(folders.size()) + ")";
    auto prune = session.statement(sql);
    if (!prune) return std::unexpected(prune.error().text());
    (*prune)->bind(1, id);
    // Parameter 1 is the message id, so the folders start at 2. Their number equals that of the
    // placeholders, as both come from the same set.
    int index = 2;
    for (const auto& folder : folders) (*prune)->bind(index++, folder);
    if (auto done = (*prune)->run(); !done) return std::unexpected(done.error().text());
  }
  // A message whose labels map to no folder has just lost every bridge; it must not stay behind as an orphan. One
  // with a folder has just had its bridge written, so only the other kind is looked at.
  std::vector<std::string> orphans;
  if (folders.empty()) {
    auto found = delete_orphans_among(conn, {id});
    if (!found) return std::unexpected(found.error());
    orphans = std::move(*found);
  }
  // A message just deleted as an orphan must not get a search row again. Its id goes back to the
  // caller, which clears the old row at commit.
  if (orphans.empty()) {
    if (deferred_index) deferred_index->push_back({id, &in});
    else reindex(session, id, in);
  }
  return SavedInTx{id, false, std::move(orphans)};
}

}  // namespace

// There are three good outcomes: an id with the save committed, the id of local outgoing mail with
// nothing changed, and an empty optional for a message held back. The search row is written inside
// the same transaction, as no batch list is passed.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> save_gmail_message_inner(
    db::pool::PoolHandle pool, GmailMessageInput in, LabelFolders label_folders, bool hold_if_pending,
    bool prune_unconfirmed_bridges) {
  using Out = std::expected<std::optional<std::string>, std::string>;
  auto tx = co_await db::pool::begin_deferred(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  std::expected<SavedInTx, std::string> saved;
  {
    // The session ends with this block, so its statements are out of the way before the
    // transaction is rolled back or committed.
    WriteSession session(tx->conn());
    saved = save_in_tx(session, in, label_folders, hold_if_pending, prune_unconfirmed_bridges, nullptr);
  }
  if (!saved) co_return std::unexpected(saved.error());
  if (saved->undo) {
    tx->rollback();
    co_return Out(std::move(saved->id));
  }
  auto committed = co_await commit_with_fts_cleanup(std::move(*tx), pool, std::move(saved->orphans));
  if (!committed) co_return std::unexpected(committed.error());
  co_return Out(std::move(saved->id));
}

// The outer error means that nothing was saved. Otherwise there is one result per input, in the
// same order: if the second of three messages fails, the answer is id, error, id, and the first
// and third are committed.
asio::awaitable<std::expected<std::vector<std::expected<std::optional<std::string>, std::string>>, std::string>>
save_gmail_messages(db::pool::PoolHandle pool, std::vector<GmailMessageInput> inputs, LabelFolders label_folders,
                    bool hold_if_pending, bool prune_unconfirmed_bridges) {
  using One = std::expected<std::optional<std::string>, std::string>;
  std::vector<One> results;
  results.reserve(inputs.size());
  // An empty batch needs no write lock.
  if (inputs.empty()) co_return results;
  // Takes the write lock at the start, so the batch cannot lose it to another writer halfway
  // through.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  std::vector<std::string> orphans;
  {
    WriteSession session(tx->conn());
    std::vector<PendingGmailIndex> pending_index;
    for (const auto& in : inputs) {
      // Each message in its own savepoint: one that fails or is held back leaves the others' writes in place.
      if (auto opened = session.exec("SAVEPOINT gmail_save"); !opened) co_return std::unexpected(opened.error().text());
      // Marks the length of the list before the save. Cutting back to it keeps the list to
      // messages whose writes stay, even if the save had already added an entry.
      const std::size_t indexed_before = pending_index.size();
      auto saved = save_in_tx(session, in, label_folders, hold_if_pending, prune_unconfirmed_bridges, &pending_index);
      if (!saved || saved->undo) {
        pending_index.resize(indexed_before);
        if (auto undone = session.exec("ROLLBACK TO SAVEPOINT gmail_save"); !undone)
          co_return std::unexpected(undone.error().text());
      } else {
        orphans.insert(orphans.end(), saved->orphans.begin(), saved->orphans.end());
      }
      // Needed on both paths, since the rollback leaves the savepoint open. A failure in handling
      // the savepoints themselves ends the whole batch, because the state of the transaction is
      // then unknown.
      if (auto released = session.exec("RELEASE SAVEPOINT gmail_save"); !released)
        co_return std::unexpected(released.error().text());
      if (saved) results.emplace_back(std::move(saved->id));
      else results.emplace_back(std::unexpected(std::move(saved.error())));
    }
    // Runs after the last message savepoint is closed, as the joint write relies on none coming in
    // between. It returns nothing: the messages are kept even if their search rows cannot be
    // written.
    index_gmail_batch(session, pending_index);
  }
  auto committed = co_await commit_with_fts_cleanup(std::move(*tx), pool, std::move(orphans));
  if (!committed) co_return std::unexpected(committed.error());
  co_return results;
}

namespace {

// Local outgoing mail is never deleted for the server's sake, nor a message still waiting in the Outbox unless it
// has been sent.
constexpr std::string_view kDeleteGmailMessage =
    "DELETE FROM messages WHERE account_id = ? AND remote_id = ? AND sync_status NOT IN ('draft', 'queued', "
    "'sending', 'send_failed') AND (sync_status = 'sent' OR NOT EXISTS (SELECT 1 FROM message_bridge mb JOIN "
    "folders f ON f.id = mb.folder_id WHERE mb.message_id = messages.id AND f.folder_type = 'outbox')) RETURNING id";
// The number of deletions that share one transaction, and so also the number that fail together.
constexpr std::size_t kDeleteChunk = 200;

// One chunk's deletions and their search rows in one transaction: the deleted row ids, or why nothing was deleted.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> delete_gmail_chunk(
    db::pool::PoolHandle pool, const std::string& account_id, std::span<const std::string> remote_ids) {
  std::vector<std::string> deleted;
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  // Recorded here so that the loops can be left in order; the rollback comes only after the
  // session's block has ended.
  std::optional<std::string> failure;
  {
    WriteSession session(tx->conn());
    for (const auto& remote_id : remote_ids) {
      auto stmt = session.statement(kDeleteGmailMessage);
      if (!stmt) {
        failure = stmt.error().text();
        break;
      }
      (*stmt)->bind_all(account_id, remote_id);
      // Steps until no row is left, which also completes the delete before the statement is bound
      // again. An id that is unknown or belongs to protected mail gives no row and is not treated
      // as a failure.
      for (;;) {
        auto row = (*stmt)->step();
        if (!row) failure = row.error().text();
        if (!row || !*row) break;
        deleted.push_back((*stmt)->column_text(0));
      }
      if (failure) break;
    }
    // The rows first: the search rows of messages that are gone do not count as entries lost. The foreign key
    // takes them with their message already; this is for a connection that does not enforce it.
    for (std::size_t i = 0; !failure && i < deleted.size(); ++i) {
      // A search row that cannot be removed is logged and does not hold back the deletion of the
      // messages.
      auto removed = search::delete_fts_content_tx(tx->conn(), deleted[i]);
      if (!removed) logging::error(kTarget, "FTS 정리 실패 msg_id={}: {}", deleted[i], removed.error().text());
    }
  }
  // Every statement of the session is back with it here, so the rollback finds none part-way.
  if (failure) {
    tx->rollback();
    co_return std::unexpected(std::move(*failure));
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return deleted;
}

}  // namespace

// Returns the remote ids whose chunk failed, each with the reason. With 450 ids the chunks hold
// 200, 200 and 50; if the second fails, its 200 ids come back with the same text while the other
// 250 remain processed. Ids that matched nothing or were protected are not listed.
asio::awaitable<std::vector<std::pair<std::string, std::string>>> delete_gmail_messages(
    db::pool::PoolHandle pool, std::string account_id, std::vector<std::string> remote_ids) {
  std::vector<std::pair<std::string, std::string>> refused;
  for (std::size_t at = 0; at < remote_ids.size(); at += kDeleteChunk) {
    const std::span<const std::string> chunk(remote_ids.data() + at, std::min(kDeleteChunk, remote_ids.size() - at));
    auto deleted = co_await delete_gmail_chunk(pool, account_id, chunk);
    if (!deleted) {
      for (const auto& id : chunk) refused.emplace_back(id, deleted.error());
      continue;
    }
    // Only after the commit: removed directories cannot be rolled back, and a failed chunk would
    // otherwise keep messages whose attachments are gone.
    if (!deleted->empty()) remove_attachment_dirs(*deleted);
  }
  co_return refused;
}

// Unlike the chunked form, the message is deleted by a statement of its own and its search row
// afterwards in a separate transaction. A failure there is logged and the call still succeeds,
// since the message is already gone.
asio::awaitable<std::expected<void, std::string>> delete_gmail_message(db::pool::PoolHandle pool,
                                                                       std::string account_id, std::string remote_id) {
  std::vector<std::string> deleted;
  {
    // The connection goes back at the end of the block, before delete_fts_content asks the pool
    // for one.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto rows = db::query_texts(
        conn->get(),
        kDeleteGmailMessage,
        account_id, remote_id);
    if (!rows) co_return std::unexpected(rows.error().text());
    deleted = std::move(*rows);
  }
  for (const auto& id : deleted) {
    auto done = co_await search::delete_fts_content(pool, id);
    if (!done) logging::error(kTarget, "FTS 정리 실패 msg_id={}: {}", id, done.error());
  }
  if (!deleted.empty()) remove_attachment_dirs(deleted);
  co_return std::expected<void, std::string>{};
}

// Gives the subset of the ids that the account already stores, with duplicates merged. All ids go
// into one statement, so the list plus the account id has to stay within SQLite's limit on bound
// parameters.
asio::awaitable<std::expected<std::set<std::string>, std::string>> filter_existing_gmail_remote_ids(
    db::pool::PoolHandle pool, std::string account_id, std::vector<std::string> remote_ids) {
  std::set<std::string> found;
  if (remote_ids.empty()) co_return found;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  std::string p;
  // Three ids give "?,?,?". The empty list has returned above, so the parentheses in the query are
  // not left empty.
  for (std::size_t i = 0; i < remote_ids.size(); ++i) p += i ? ",?" : "?";
  auto stmt = conn->get().prepare(
      "SELECT remote_id FROM messages WHERE account_id = ? AND remote_id IS NOT NULL AND remote_id IN (" + p + ")");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, account_id);
  int index = 2;
  for (const auto& id : remote_ids) stmt->bind(index++, id);
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    found.insert(stmt->column_text(0));
  }
  co_return found;
}

// The shared condition names the `messages` table directly, so the query must not give it an
// alias.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_pending_push_drafts(
    db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto rows = db::query_texts(
      conn->get(),
      std::string("SELECT id FROM messages WHERE account_id=? AND ") + std::string(kPushableDraft),
      account_id);
  if (!rows) co_return std::unexpected(rows.error().text());
  co_return std::move(*rows);
}

// The join keeps to folders of the given account, and the ordering makes two results comparable
// element by element.
std::expected<std::vector<std::string>, std::string> list_message_folder_ids_in_tx(db::Connection& conn,
                                                                                   const std::string& account_id,
                                                                                   const std::string& message_id) {
  auto rows = db::query_texts(conn,
                              "SELECT mb.folder_id FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE "
                              "mb.message_id = ? AND f.account_id = ? ORDER BY mb.folder_id",
                              message_id, account_id);
  if (!rows) return fail(rows.error());
  return std::move(*rows);
}

// A folder without a role, or with one not in the table, ranks 15 and so falls between inbox at 10
// and sent at 20. Case does not matter: "Sent" gives 20.
int chip_sort_rank(const std::optional<std::string>& role) {
  if (!role) return 15;
  static const std::map<std::string, int, std::less<>> kRanks = {
      {"inbox", 10},        {"sent", 20},  {"drafts", 30},          {"important", 40},
      {"junk", 50},         {"archive", 60}, {"trash", 70},         {"category_social", 80},
      {"category_forums", 90}, {"category_updates", 100}, {"category_promotions", 110}};
  auto it = kRanks.find(ascii::lower(*role));
  return it == kRanks.end() ? 15 : it->second;
}

}  // namespace brimlet::mail::storage::gmail

namespace brimlet::mail::storage {

// Sets the flag on the messages and on all their bridges and returns the ids of the folders
// concerned, sorted and without duplicates. Ids are handled in groups of 500, so 1200 make 500,
// 500 and 200. If a later group fails, the earlier ones are already written, and the caller has to
// roll back.
std::expected<std::vector<std::string>, std::string> set_gmail_flag_all_bridges_in_tx(
    db::Connection& conn, const std::vector<std::string>& ids, GmailFlagColumn column, bool value) {
  // A column name cannot be a bound parameter, so it is put into the SQL text; it comes from these
  // two literals and not from input.
  const std::string col = column == GmailFlagColumn::is_read ? "is_read" : "is_flagged";
  const std::string now = now_text();
  std::set<std::string> folders;
  for (std::size_t start = 0; start < ids.size(); start += 500) {
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + 500)));
    std::string p;
    for (std::size_t i = 0; i < chunk.size(); ++i) p += i ? ",?" : "?";
    // Binds the leading values first and the ids of the group after them, which requires the IN
    // list to come last in each statement. The statement comes back bound but not yet run, so the
    // caller can step or run it.
    auto run = [&](const std::string& sql, auto... leading) -> std::expected<db::Statement, std::string> {
      auto stmt = conn.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error().text());
      int index = 1;
      ((stmt->bind(index++, leading)), ...);
      for (const auto& id : chunk) stmt->bind(index++, id);
      return std::move(*stmt);
    };
    auto select = run("SELECT DISTINCT folder_id FROM message_bridge WHERE message_id IN (" + p + ")");
    if (!select) return std::unexpected(select.error());
    while (true) {
      auto row = select->step();
      if (!row) return std::unexpected(row.error().text());
      if (!*row) break;
      folders.insert(select->column_text(0));
    }
    // The order matters. The first statement marks every bridge dirty, which makes later saves
    // keep the local state. The third takes the mark away again from messages without a remote id;
    // run earlier, it would be undone by the first.
    const std::string statements[] = {
        "UPDATE message_bridge SET " + col + " = ?, flags_dirty = 1 WHERE message_id IN (" + p + ")",
        "UPDATE messages SET " + col + " = ?, updated_at = ? WHERE id IN (" + p + ")",
        "UPDATE message_bridge SET flags_dirty = 0 WHERE message_id IN (SELECT id FROM messages WHERE remote_id IS "
        "NULL AND id IN (" + p + "))"};
    auto bridges = run(statements[0], value);
    if (!bridges) return std::unexpected(bridges.error());
    if (auto done = bridges->run(); !done) return std::unexpected(done.error().text());
    auto messages = run(statements[1], value, now);
    if (!messages) return std::unexpected(messages.error());
    if (auto done = messages->run(); !done) return std::unexpected(done.error().text());
    auto clean = run(statements[2]);
    if (!clean) return std::unexpected(clean.error());
    if (auto done = clean->run(); !done) return std::unexpected(done.error().text());
  }
  return std::vector<std::string>(folders.begin(), folders.end());
}

// Takes the message out of the inbox and the category folders and returns the folders it left. A
// message in inbox, category_social and archive loses the first two and keeps archive. One that is
// only in the inbox stays there, and the answer is empty, just as when there was nothing to
// remove.
std::expected<std::vector<std::string>, std::string> archive_message_bridges_gmail_in_tx(db::Connection& conn,
                                                                                         const std::string& message_id) {
  auto stmt = conn.prepare(
      "SELECT mb.folder_id, f.folder_type FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE "
      "mb.message_id = ?");
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(message_id);
  std::size_t total = 0;
  std::vector<std::string> targets;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    ++total;
    // A folder without a role becomes an empty text: it counts towards the total but is not
    // removed, so it is enough to keep the message in place.
    auto role = stmt->column_optional_text(1).value_or("");
    if (role == "inbox" || (role.size() > 8 && role.starts_with("category_"))) targets.push_back(stmt->column_text(0));
  }
  if (targets.empty()) return targets;
  // Deleting every bridge would leave the message in no folder at all, so nothing is removed in
  // that case.
  if (targets.size() == total) {
    std::string list;
    for (const auto& t : targets) list += (list.empty() ? "" : ",") + t;
    logging::warn("brimlet_desktop_lib::mail::storage::gmail",
                  "[ARCHIVE] 제거 대상이 전체 bridge 를 덮음 — 메시지 유실 방지로 건너뜀 msg={} folders=[{}]", message_id,
                  list);
    return std::vector<std::string>();
  }
  // An error partway leaves the earlier deletions in the caller's transaction, which has to be
  // rolled back.
  for (const auto& folder : targets) {
    auto done = db::execute(conn, "DELETE FROM message_bridge WHERE message_id = ? AND folder_id = ?", message_id, folder);
    if (!done) return std::unexpected(done.error().text());
  }
  return targets;
}

}  // namespace brimlet::mail::storage
