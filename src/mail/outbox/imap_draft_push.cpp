/*
 * Pushes a local draft to the server's Drafts folder by APPEND, then finds the UID of the new copy
 * and binds the row to it. Each copy carries a push token in a header, and its hash is kept, so
 * the copy can be recognised later. push_imap_draft_inner runs the steps in a fixed order: append,
 * record the attempt, identify, update the row, and only then expunge the old copy. A failure on
 * the way can thus leave an extra copy on the server, but does not remove the old one before the
 * new one is known.
 */
#include "mail/outbox/imap_draft_push.h"

#include <fmt/format.h>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/compose/address.h"
#include "mail/imap_client/body_fetch.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/mutations.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/outbox/draft_cleanup.h"
#include "mail/outbox/draft_message.h"
#include "mail/outbox/draft_push_state.h"
#include "mail/outbox/draft_rows.h"
#include "mail/outbox/push_token.h"
#include "mail/storage/bridges.h"
#include "mail/storage/common.h"
#include "sync/imap_provider/sessions.h"
#include "sync/locks.h"

namespace brimlet::mail::outbox {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";
// The content version: the body row's id, new with every save.
constexpr std::string_view kContentVersion =
    "COALESCE((SELECT b.id FROM message_bodies b WHERE b.message_id = messages.id), '')";

using Result = std::expected<void, std::string>;
using imap_client::ImapSession;

// The pooled session of one push, given back when the push ends however it ends: to the pool while healthy,
// closed otherwise.
struct SessionLease {
  explicit SessionLease(std::string account) : account_id(std::move(account)) {}
  // A copied lease would give the same session back twice.
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;
  ~SessionLease() {
    // The session is empty when the checkout failed; then there is nothing to give back.
    if (session) imap_pool::release(std::move(*session), account_id, healthy);
  }
  std::string account_id;
  std::optional<ImapSession> session;
  // Cleared by push_imap_draft_inner after a failed IMAP step, when the state of the connection is
  // no longer known.
  bool healthy = true;
};

// The row as the push first read it. updated_at is compared again when the result is written back,
// and content_version ties a push attempt to the content it was made from.
struct DraftRow {
  std::optional<std::string> header_id;
  std::string updated_at;
  std::optional<std::string> attempt;
  std::string content_version;
};

// The id serves the SQL statements, the path the IMAP commands.
struct DraftsFolder {
  std::string id;
  std::string full_path;
};

std::string debug_opt(std::optional<std::uint32_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

bool blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

// An empty result means that the row is not in this account or does not meet kPushableDraft; the
// push then ends as a success without touching the server.
asio::awaitable<std::expected<std::optional<DraftRow>, std::string>> load_draft(db::pool::PoolHandle pool,
                                                                                const std::string& account_id,
                                                                                const std::string& message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected("error.mail.outbox_failed: " + conn.error().text());
  static const std::string sql =
      fmt::format("SELECT message_id, updated_at, imap_push_attempt, {} FROM messages WHERE id=? AND account_id=? AND {}",
                  kContentVersion, kPushableDraft);
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected("error.mail.outbox_failed: " + stmt.error().text());
  stmt->bind_all(message_id, account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected("error.mail.outbox_failed: " + row.error().text());
  if (!*row) co_return std::optional<DraftRow>{};
  co_return DraftRow{stmt->column_optional_text(0), stmt->column_text(1), stmt->column_optional_text(2),
                     stmt->column_text(3)};
}

// Keeps one Message-ID for all pushes of a draft, because the fallback search and the clean-up of
// stale copies look for it. A new one is stored before the APPEND, so a retry uses the same. The
// UPDATE leaves updated_at alone, which the later compare-and-set tests.
asio::awaitable<std::expected<std::string, std::string>> ensure_header_id(db::pool::PoolHandle pool,
                                                                          const std::string& account_id,
                                                                          const std::string& message_id,
                                                                          const std::optional<std::string>& stored) {
  if (!blank(stored)) co_return *stored;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected("error.mail.outbox_failed: acc " + conn.error().text());
  auto email = db::query_texts(conn->get(), "SELECT email FROM accounts WHERE id=?", account_id);
  if (!email) co_return std::unexpected("error.mail.outbox_failed: acc " + email.error().text());
  if (email->empty()) co_return std::unexpected("error.mail.outbox_failed: acc no account " + account_id);
  auto header_id = compose::generate_message_id(email->front());
  auto stored_id = db::execute(conn->get(), "UPDATE messages SET message_id=? WHERE id=?", header_id, message_id);
  if (!stored_id) co_return std::unexpected("error.mail.outbox_failed: mid " + stored_id.error().text());
  co_return header_id;
}

asio::awaitable<std::expected<std::optional<DraftsFolder>, std::string>> server_drafts_folder(
    db::pool::PoolHandle pool, const std::string& account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected("error.mail.outbox_failed: drafts folder " + conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT id, full_path, is_local FROM folders WHERE account_id=? AND folder_type='drafts' LIMIT 1");
  if (!stmt) co_return std::unexpected("error.mail.outbox_failed: drafts folder " + stmt.error().text());
  stmt->bind_all(account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected("error.mail.outbox_failed: drafts folder " + row.error().text());
  // A missing Drafts folder and a local one give the same empty result: there is no server folder
  // to append to.
  if (!*row || stmt->column_int(2) != 0) co_return std::optional<DraftsFolder>{};
  co_return DraftsFolder{stmt->column_text(0), stmt->column_text(1)};
}

// What the draft's membership says about the copy on the server. No uid means that none is bound
// yet, so this push makes the first one.
struct OldCopy {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> uid_validity;
};

// None when the draft has no membership in the Drafts folder (moved out).
asio::awaitable<std::expected<std::optional<OldCopy>, std::string>> old_copy(db::pool::PoolHandle pool,
                                                                             const std::string& message_id,
                                                                             const std::string& folder_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected("error.mail.outbox_failed: drafts uid " + conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT mb.uid, f.uid_validity FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE "
      "mb.message_id=? AND mb.folder_id=?");
  if (!stmt) co_return std::unexpected("error.mail.outbox_failed: drafts uid " + stmt.error().text());
  stmt->bind_all(message_id, folder_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected("error.mail.outbox_failed: drafts uid " + row.error().text());
  if (!*row) co_return std::optional<OldCopy>{};
  // IMAP UIDs and UIDVALIDITY are 32-bit. A stored 4294967295 passes; -1 and 4294967296 count as
  // absent, not as a wrapped number that could name another message.
  auto as_u32 = [](std::optional<std::int64_t> v) -> std::optional<std::uint32_t> {
    if (!v || *v < 0 || *v > 0xFFFFFFFFLL) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  };
  co_return OldCopy{as_u32(stmt->column_optional_int(0)), as_u32(stmt->column_optional_int(1))};
}

// Written only while the body is still the one that was appended, so a save made during the APPEND
// does not inherit an attempt for older content. A failure is only logged: this push goes on with
// the attempt in memory, but a later one will not find it in the row.
asio::awaitable<void> record_attempt(db::pool::PoolHandle pool, const std::string& message_id,
                                     const PushAttempt& attempt) {
  auto conn = co_await pool->acquire();
  static const std::string sql = fmt::format("UPDATE messages SET imap_push_attempt=? WHERE id=? AND {} = ?", kContentVersion);
  auto written = conn ? db::execute(conn->get(), sql, attempt.text(), message_id, attempt.content_version)
                      : db::DbResult<std::int64_t>(std::unexpected(conn.error()));
  if (!written) logging::warn(kTarget, "[imap-draft] push 시도 기록 실패 msg={}: {}", message_id, written.error().text());
}

// True when the row took the copy; false when the compare-and-set (or the mirror check) lost.
asio::awaitable<std::expected<bool, std::string>> reflect_pushed_imap_draft(db::pool::PoolHandle pool,
                                                                           const std::string& message_id,
                                                                           const std::string& updated_at,
                                                                           const std::string& folder_id,
                                                                           IdentifiedCopy copy, bool first_copy) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto& conn = tx->conn();
  // The claim holds only if the row is unchanged since load_draft and the folder still has the
  // UIDVALIDITY under which the copy was found. If the draft was read at T1 and saved at T2 during
  // the APPEND, no row matches and the result is false. Success also clears the finished attempt.
  auto claimed = db::execute(conn,
                             "UPDATE messages SET sync_status='synced', imap_push_attempt=NULL, updated_at=? WHERE "
                             "id=? AND sync_status='draft' AND updated_at=? AND EXISTS (SELECT 1 FROM folders WHERE "
                             "id=? AND uid_validity=?)",
                             storage::now_text(), message_id, updated_at, folder_id,
                             static_cast<std::int64_t>(copy.uid_validity));
  if (!claimed) co_return std::unexpected(claimed.error().text());
  if (*claimed == 0) co_return false;

  // A sync round may have stored the pushed copy as a message of its own first.
  std::vector<std::string> mirrors;
  {
    // Finds other messages bound to the new UID in this folder. The second column is 1 only for a
    // synced mirror with no unsent flag change, the same account and the same Message-ID; COALESCE
    // turns a NULL comparison into 0.
    auto stmt = conn.prepare(
        "SELECT m.id, COALESCE(m.sync_status='synced' AND b.flags_dirty=0 AND m.account_id=local.account_id AND "
        "m.message_id=local.message_id, 0) FROM message_bridge b JOIN messages m ON m.id=b.message_id JOIN messages "
        "local ON local.id=? WHERE b.folder_id=? AND b.uid=? AND m.id<>?");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind_all(message_id, folder_id, static_cast<std::int64_t>(copy.uid), message_id);
    while (true) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      // This row is more than a plain mirror, so it is not dropped. The return skips the commit,
      // so the claim above does not take effect either.
      if (stmt->column_int(1) != 1) co_return false;
      mirrors.push_back(stmt->column_text(0));
    }
  }
  // Removes only the membership at this UID, and does so before the draft takes the UID over, so
  // the two do not hold it together.
  for (const auto& mirror : mirrors) {
    auto dropped = db::execute(conn, "DELETE FROM message_bridge WHERE message_id=? AND folder_id=? AND uid=?", mirror,
                               folder_id, static_cast<std::int64_t>(copy.uid));
    if (!dropped) co_return std::unexpected(dropped.error().text());
  }
  std::vector<std::string> deleted;
  if (!mirrors.empty()) {
    // Gets just the mirrors found above, to delete those left without a folder. The ids it returns
    // go to the commit for the search index clean-up.
    auto orphans = storage::delete_orphans_among(conn, mirrors);
    if (!orphans) co_return std::unexpected(orphans.error());
    deleted = std::move(*orphans);
  }
  auto bound = db::execute(conn, "UPDATE message_bridge SET uid=? WHERE message_id=? AND folder_id=?",
                           static_cast<std::int64_t>(copy.uid), message_id, folder_id);
  if (!bound) co_return std::unexpected(bound.error().text());
  // The draft was moved out of Drafts after old_copy saw it there. Returning without a commit
  // leaves the row a draft.
  if (*bound == 0) co_return false;
  // Counted with the claim, so no reader sees a pushed draft that the folder's total does not hold yet.
  if (first_copy) {
    auto counted = db::execute(conn, "UPDATE folders SET total = total + 1, updated_at = ? WHERE id = ?",
                               storage::now_text(), folder_id);
    if (!counted) co_return std::unexpected(counted.error().text());
  }
  auto committed = co_await storage::commit_with_fts_cleanup(std::move(*tx), pool, std::move(deleted));
  if (!committed) co_return std::unexpected(committed.error());
  co_return true;
}

// Drops the local rows of copies that cleanup_stale_push_copies has expunged, all UIDs in one
// transaction. The query passes over the pushed draft itself, rows with unsent flag changes, rows
// that are not synced drafts and messages that are also in an outbox folder.
asio::awaitable<Result> remove_stale_local_mirrors(db::pool::PoolHandle pool, const std::string& account_id,
                                                   const std::string& message_id, const std::string& folder_id,
                                                   const std::vector<std::uint32_t>& uids) {
  auto fail = [](const std::string& e) { return std::unexpected("error.mail.outbox_failed: stale mirror " + e); };
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return fail(tx.error().text());
  auto& conn = tx->conn();
  std::vector<std::string> found;
  for (auto uid : uids) {
    auto ids = db::query_texts(
        conn,
        "SELECT m.id FROM message_bridge b JOIN messages m ON m.id = b.message_id WHERE b.folder_id = ? AND b.uid = ? "
        "AND m.id <> ? AND m.account_id = ? AND m.sync_status = 'synced' AND m.is_draft = 1 AND b.flags_dirty = 0 AND "
        "NOT EXISTS (SELECT 1 FROM message_bridge ob JOIN folders obf ON obf.id = ob.folder_id WHERE ob.message_id = "
        "m.id AND obf.folder_type = 'outbox')",
        folder_id, static_cast<std::int64_t>(uid), message_id, account_id);
    if (!ids) co_return fail(ids.error().text());
    for (const auto& id : *ids) {
      auto dropped = db::execute(conn, "DELETE FROM message_bridge WHERE message_id = ? AND folder_id = ? AND uid = ?",
                                 id, folder_id, static_cast<std::int64_t>(uid));
      if (!dropped) co_return fail(dropped.error().text());
      found.push_back(id);
    }
  }
  // Runs after the loop, when all memberships are gone, so a message found under two of the UIDs
  // is judged by its final state.
  auto deleted = storage::delete_orphans_among(conn, found);
  if (!deleted) co_return fail(deleted.error());
  auto committed = co_await storage::commit_with_fts_cleanup(std::move(*tx), pool, std::move(*deleted));
  if (!committed) co_return fail(committed.error());
  co_return Result{};
}

// UIDs of the Message-ID search, other than `skip`, whose token header passes `keep`.
template <typename Keep>
asio::awaitable<std::expected<std::vector<std::uint32_t>, std::string>> token_bearing_hits(
    ImapSession& session, const std::string& search_token, Keep keep) {
  auto hits = co_await imap_client::uid_search_query(session, imap_client::message_id_query(search_token));
  if (!hits) co_return std::unexpected(hits.error());
  std::vector<std::uint32_t> out;
  for (auto uid : *hits) {
    // Asked before the fetch, so an excluded UID costs no round trip to the server.
    if (!keep.wanted(uid)) continue;
    auto field = co_await imap_client::fetch_header_field(session, std::string(kPushHeader), uid);
    if (!field) co_return std::unexpected(field.error());
    // A copy without the push header gives an empty token, and both filters in use reject it.
    // Ordinary drafts that share the Message-ID are therefore not picked.
    auto token = *field ? parse_push_token_header(**field) : std::nullopt;
    if (keep.token_ok(token)) out.push_back(uid);
  }
  co_return out;
}

}  // namespace

// Has three outcomes: an error when an IMAP step fails, an empty result when no copy can be named
// with certainty, and otherwise the UID with its UIDVALIDITY. The caller drops the session only
// for the first.
asio::awaitable<std::expected<std::optional<IdentifiedCopy>, std::string>> identify_pushed_copy(
    ImapSession& session, const PushContext& ctx, std::string token, std::string digest) {
  auto status = co_await imap_client::select_folder(session, ctx.drafts_path);
  if (!status) co_return std::unexpected(status.error());
  // A UID has meaning only together with the folder's UIDVALIDITY; without one, the result could
  // not be bound to the row.
  if (!status->uid_validity) {
    logging::warn(kTarget, "[imap-draft] push_token_unidentified — UIDVALIDITY 미보고");
    co_return std::optional<IdentifiedCopy>{};
  }
  IdentifyFacts facts{{}, "token", ctx.old_uid, ctx.stored_uidvalidity, *status->uid_validity};
  auto hits = co_await imap_client::uid_search_query(session, token_search_query(token));
  if (!hits) co_return std::unexpected(hits.error());
  facts.hits = std::move(*hits);
  // The token search can come back empty although the copy is there. The fallback searches by
  // Message-ID and compares the token of each hit on this side, so it accepts the exact token
  // only, not every copy of the draft.
  if (facts.hits.empty()) {
    facts.path = "message-id fallback";
    if (auto search_token = imap_background::message_id_search_token(ctx.header_id)) {
      struct {
        const IdentifyFacts& facts;
        const std::string& token;
        bool wanted(std::uint32_t uid) const { return counts_as_fallback_hit(uid, facts); }
        bool token_ok(const std::optional<std::string>& found) const { return found && *found == token; }
      } keep{facts, token};
      auto fallback = co_await token_bearing_hits(session, *search_token, keep);
      if (!fallback) co_return std::unexpected(fallback.error());
      facts.hits = std::move(*fallback);
    }
  }
  auto verdict = judge_hits(facts);
  if (!verdict.candidate) {
    logging::warn(kTarget, "{}", verdict.warning);
    co_return std::optional<IdentifiedCopy>{};
  }
  logging::debug(kTarget, "[imap-draft] push 사본 식별 uid={} path={}", *verdict.candidate, facts.path);
  auto stored = co_await imap_client::fetch_body(session, *verdict.candidate);
  if (!stored) co_return std::unexpected(stored.error());
  // The row is bound only to a copy whose bytes are those of the APPEND. If the server changed the
  // message or the hit is another one, the result is empty and the caller stops before it expunges
  // the old copy.
  if (sha256_hex(*stored) != digest) {
    logging::warn(kTarget, "[imap-draft] push_token_unidentified — uid={} 내용이 이번 APPEND 와 다름", *verdict.candidate);
    co_return std::optional<IdentifiedCopy>{};
  }
  co_return IdentifiedCopy{*verdict.candidate, facts.server_uidvalidity};
}

// Removes copies left by earlier pushes that were never bound to the row. The result can hold both
// a failure and UIDs: those expunged before the failure are gone from the server, and the caller
// still has to clear their mirrors.
asio::awaitable<StaleCleanup> cleanup_stale_push_copies(ImapSession& session, const PushContext& ctx,
                                                        IdentifiedCopy copy) {
  StaleCleanup out;
  auto search_token = imap_background::message_id_search_token(ctx.header_id);
  if (!search_token) co_return out;
  auto status = co_await imap_client::select_folder(session, ctx.drafts_path);
  if (!status) {
    out.failure = status.error();
    co_return out;
  }
  // The UID to spare comes from the earlier select. Under another UIDVALIDITY the same number
  // could be a different message, and the new copy could be among those expunged. A server that
  // reports none also fails here.
  if (status->uid_validity != copy.uid_validity) {
    out.failure = fmt::format("error.mail.uidvalidity_mismatch: expected={} got={}", copy.uid_validity,
                              debug_opt(status->uid_validity));
    co_return out;
  }
  struct {
    std::uint32_t new_uid;
    bool wanted(std::uint32_t uid) const { return uid != new_uid; }
    // Accepts every non-empty token, since each APPEND has its own. The new copy is spared by its
    // UID, not by its token.
    bool token_ok(const std::optional<std::string>& found) const { return found && !found->empty(); }
  } keep{copy.uid};
  auto stale = co_await token_bearing_hits(session, *search_token, keep);
  if (!stale) {
    out.failure = stale.error();
    co_return out;
  }
  for (auto uid : *stale) {
    auto gone = co_await expunge_drafts_uid(session, static_cast<std::int64_t>(copy.uid_validity), ctx.drafts_path, uid);
    if (!gone) {
      out.failure = gone.error();
      co_return out;
    }
    out.expunged.push_back(uid);
    logging::info(kTarget, "[imap-draft] 식별 못 한 옛 push 사본 정리 uid={}", uid);
  }
  co_return out;
}

// Each early return with an empty Result means that there is nothing to push or that the row has
// moved on; error texts are for failed steps. Once the row is updated the push counts as done, and
// trouble in the clean-up is only logged.
asio::awaitable<Result> push_imap_draft_inner(db::pool::PoolHandle pool, std::string account_id,
                                              std::string message_id) {
  // Lock, permit, session: taken in this order and given back in reverse on every way out.
  auto lock = sync::locks::domain_sync_lock(account_id, sync::locks::kImapDraftPush);
  auto guard = co_await lock->lock();

  auto loaded = co_await load_draft(pool, account_id, message_id);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded) co_return Result{};
  const DraftRow row = std::move(**loaded);

  auto header_id = co_await ensure_header_id(pool, account_id, message_id, row.header_id);
  if (!header_id) co_return std::unexpected(header_id.error());

  auto folder = co_await server_drafts_folder(pool, account_id);
  if (!folder) co_return std::unexpected(folder.error());
  if (!*folder) {
    logging::warn(kTarget, "[imap-draft] Drafts 서버 폴더 없음/로컬 — push 생략 msg={}", message_id);
    co_return Result{};
  }
  auto old = co_await old_copy(pool, message_id, (*folder)->id);
  if (!old) co_return std::unexpected(old.error());
  // Ends before the APPEND, so a draft the user moved elsewhere does not reappear in Drafts.
  if (!*old) {
    logging::info(kTarget, "[imap-draft] Drafts bridge 없음(이동됨) — push 생략 msg={}", message_id);
    co_return Result{};
  }
  const PushContext ctx{message_id, *header_id, (*folder)->full_path, (*old)->uid, (*old)->uid_validity};
  // An earlier push may have appended this same content and failed afterwards. If its attempt is
  // usable, the APPEND is skipped and only the search for the copy is repeated, so retries do not
  // pile up copies.
  auto attempt = usable_attempt(row.attempt, row.content_version);

  auto permit = co_await sync::imap_provider::acquire_mutation_session_permit(account_id);
  SessionLease lease(account_id);
  {
    auto session = co_await imap_pool::checkout(pool, account_id);
    if (!session) co_return std::unexpected("error.network.imap_connect_failed: " + session.error().text());
    // From here the lease owns the session, so each return below gives it back.
    lease.session.emplace(std::move(*session));
  }
  auto& session = *lease.session;

  if (!attempt) {
    const std::string token = new_push_token();
    auto raw = co_await build_imap_draft_raw(pool, account_id, message_id, *header_id);
    if (!raw) co_return std::unexpected(raw.error());
    // One buffer: what is appended is exactly what is hashed.
    std::string content = with_push_header(token, *raw);
    // Hashed before content is moved into the APPEND; afterwards the buffer can no longer be
    // relied on.
    PushAttempt made{row.content_version, token, sha256_hex(content)};
    // The \Seen flag keeps the user's own draft from counting as unread.
    std::vector<std::string> flags{"\\Draft", "\\Seen"};
    auto appended = co_await imap_client::append_message(session, ctx.drafts_path, std::move(flags), std::move(content));
    if (!appended) {
      lease.healthy = false;
      co_return std::unexpected("error.mail.push_failed: append " + appended.error());
    }
    // Recorded before the copy is looked up. If identification fails, the next push can search for
    // this token in place of appending again.
    co_await record_attempt(pool, message_id, made);
    attempt = std::move(made);
  }

  auto identified = co_await identify_pushed_copy(session, ctx, attempt->token, attempt->digest);
  if (!identified) {
    lease.healthy = false;
    co_return std::unexpected("error.mail.push_failed: uid 회수 " + identified.error());
  }
  // The session itself worked, so it stays healthy. The row and the old copy are untouched, and
  // the recorded attempt lets a later push search again.
  if (!*identified) co_return std::unexpected("error.mail.push_failed: appended copy unidentified");
  const IdentifiedCopy copy = **identified;
  record_draft_push(message_id);

  // Uses the updated_at read at the start, so an edit made during the network steps wins over this
  // push. Without an old UID the folder gains a message; a replacement leaves its total alone.
  auto reflected = co_await reflect_pushed_imap_draft(pool, message_id, row.updated_at, (*folder)->id, copy,
                                                    !ctx.old_uid.has_value());
  if (!reflected) co_return std::unexpected("error.mail.outbox_failed: reflect " + reflected.error());
  // The old UID stays bound and its copy is not expunged. The copy just appended has the push
  // header, so the clean-up of a later successful push can find it.
  if (!*reflected) {
    logging::warn(kTarget, "[imap-draft] CAS miss — 이번 push 사본 uid={} 는 서버에 남긴다 msg={}", copy.uid, message_id);
    co_return Result{};
  }

  bool old_gone = true;
  // Expunged only after the row is bound to the new copy. In the reverse order, a failure between
  // the two steps would leave the row pointing at a UID that no longer exists.
  if (ctx.old_uid) {
    std::optional<std::int64_t> expected;
    // Stays empty when no UIDVALIDITY was stored, and is handed to the expunge as such.
    if (ctx.stored_uidvalidity) expected = *ctx.stored_uidvalidity;
    auto expunged = co_await expunge_drafts_uid(session, expected, ctx.drafts_path, *ctx.old_uid);
    if (!expunged) {
      logging::warn(kTarget, "[imap-draft] 편집분 old uid={} EXPUNGE 생략/실패(서버에 사본이 남을 수 있음): {}",
                    *ctx.old_uid, expunged.error());
      lease.healthy = false;
      old_gone = false;
    }
  }
  // Skipped after a failed expunge, because the session is then marked unhealthy. A first push has
  // no old copy and gets here directly.
  if (old_gone) {
    auto cleanup = co_await cleanup_stale_push_copies(session, ctx, copy);
    if (cleanup.failure) {
      logging::warn(kTarget, "[imap-draft] 옛 push 사본 정리 중단(서버에 남을 수 있음): {}", *cleanup.failure);
      lease.healthy = false;
    }
    // Tested apart from the failure above: with UIDs 11 and 12 stale and a failure at 12, the
    // mirror of 11 is still removed.
    if (!cleanup.expunged.empty()) {
      auto removed = co_await remove_stale_local_mirrors(pool, account_id, message_id, (*folder)->id, cleanup.expunged);
      if (!removed)
        logging::warn(kTarget, "[imap-draft] 정리한 옛 push 사본의 로컬 미러 삭제 실패 msg={}: {}", message_id,
                      removed.error());
    }
  }
  co_return Result{};
}

asio::awaitable<Result> push_imap_draft(db::pool::PoolHandle pool, std::string account_id, std::string message_id) {
  // An asio awaitable does not run until awaited, so this only prepares the push; reported_push
  // receives it unstarted. account_id is copied, not moved, because the next line needs it.
  auto push = push_imap_draft_inner(std::move(pool), account_id, message_id);
  auto pushed = co_await reported_push(account_id, message_id, std::move(push));
  co_return pushed;
}

}  // namespace brimlet::mail::outbox
