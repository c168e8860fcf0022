/*
 * Settles Google contacts whose local row and server copy may differ, by writing the server copy
 * over the row, deleting the row or recording the answer to a push. The updated_at value read
 * before a network call travels along as a token, and the later write happens only if the row
 * still carries it, so an edit that moved updated_at meanwhile is kept. The overdue pass selects
 * rows left dirty too long, rereads each token, fetches the person and then deletes or overwrites
 * the row. Search names changed by push answers can be gathered in a PendingSearchNames and
 * written together by flush.
 */
#include <nlohmann/json.hpp>

#include "contacts/google_sync/pass.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "gmail/contacts/decode.h"
#include "gmail/rate_retry.h"
#include "logging/log.h"

namespace brimlet::contacts::google_sync {
namespace {

constexpr const char* kWinsTarget = "brimlet_desktop_lib::contacts::google_sync";
// Half an hour, counted from updated_at: with the cutoff taken at 12:00, a row last touched at
// 11:29 is overdue and one touched at 11:31 is not.
constexpr std::int64_t kEchoOverdueSeconds = 1800;
constexpr std::size_t kSearchNamesAtOnce = 200;
constexpr auto kSearchNamesWaitAtMost = std::chrono::seconds(1);

}  // namespace

// Takes the server copy even over a dirty row. Clearing dirty under the token check is what lets
// upsert_on through, since that keeps a dirty row unless the etags agree.
asio::awaitable<GResult<void>> force_server_wins(db::pool::PoolHandle pool, std::string account_id,
                                                 std::string contact_id, nlohmann::json server_person,
                                                 std::optional<std::string> token) {
  auto person = gmail::contacts::decode::person(server_person);
  if (!person) co_return std::unexpected(GmailError::of(GmailError::Kind::parse, "서버 Person 파싱 실패: " + person.error()));
  auto mapped = gmail::contacts::map::map_person(*person);
  // A person that cannot be mapped counts as handled: the row stays dirty and the caller sees
  // success, while one that cannot be parsed is an error.
  if (!mapped) {
    logging::warn(kWinsTarget, "[GContacts] 서버-wins 대상 Person 매핑 실패 — skip: id={}", contact_id);
    co_return GResult<void>{};
  }
  // Clearing the dirty mark and writing the server copy are one transaction: a stop between them would leave the
  // local copy marked clean while the server's change lies behind the stored sync token.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(GmailError::local(tx.error().text()));
  // The book id is needed because the upsert finds its row by address book and uid, not by row id.
  auto book = db::query_texts(tx->conn(), db::Cached{"SELECT address_book_id FROM raw_contacts WHERE id = ?"}, contact_id);
  if (!book) co_return std::unexpected(GmailError::local(book.error().text()));
  if (book->empty()) co_return std::unexpected(GmailError::local("raw_contacts: no row " + contact_id));
  // IS lets an absent token match a NULL updated_at, where = would match nothing. If the token is
  // T1 and an edit set the row to T2 during the fetch, no row changes and the server copy is not
  // written.
  auto cleared = db::execute(tx->conn(),
                             db::Cached{"UPDATE raw_contacts SET dirty = 0 WHERE id = ? AND deleted = 0 AND updated_at IS ?"},
                             contact_id, token);
  if (!cleared) co_return std::unexpected(GmailError::local(cleared.error().text()));
  if (*cleared == 0) {
    logging::debug(kWinsTarget, "[GContacts] 서버-wins 대상이 삭제/부재/비행 중 재편집 — force upsert skip: id={}", contact_id);
    co_return GResult<void>{};
  }
  auto written = upsert_on(tx->conn(), book->front(), account_id, *mapped);
  if (!written) {
    logging::warn(kWinsTarget, "[GContacts] 서버-wins upsert 실패 — 롤백, 다음 tick 재수렴 위임: id={} err={}", contact_id,
                  written.error().text());
    co_return std::unexpected(GmailError::local(written.error().text()));
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(GmailError::local(committed.error().text()));
  co_return GResult<void>{};
}

// The claim comes first because it is the step that checks the token; the hard delete gets only
// the id. A refused claim gives false rather than an error, so the caller can tell a kept row from
// a failure.
asio::awaitable<GResult<bool>> delete_if_unchanged(db::pool::PoolHandle pool, std::string contact_id,
                                                  std::optional<std::string> token) {
  auto claimed = co_await storage::claim_server_wins_delete(pool, contact_id, token);
  if (!claimed) co_return std::unexpected(GmailError::local(claimed.error()));
  if (!*claimed) co_return false;
  auto gone = co_await provider::hard_delete_contact(pool, contact_id);
  if (!gone) co_return std::unexpected(GmailError::local(gone.error()));
  co_return true;
}

void PendingSearchNames::add(std::string contact_id) {
  // The clock starts with the first id of a batch and later ids do not move it, so a steady flow
  // of additions cannot keep putting the batch off.
  if (ids_.empty()) oldest_ = std::chrono::steady_clock::now();
  ids_.push_back(std::move(contact_id));
}

// Whichever limit is reached first decides: 3 ids become due one second after the first was added,
// 200 ids at once. An empty batch is not due, whatever oldest_ still holds.
bool PendingSearchNames::due() const {
  return ids_.size() >= kSearchNamesAtOnce ||
         (!ids_.empty() && std::chrono::steady_clock::now() - oldest_ >= kSearchNamesWaitAtMost);
}

asio::awaitable<void> PendingSearchNames::flush(db::pool::PoolHandle pool) {
  if (ids_.empty()) co_return;
  // Taken out before the first suspension, so ids added while the transaction is awaited form a
  // new batch with its own start time. The clear() guarantees an empty vector, which a move alone
  // does not promise.
  std::vector<std::string> ids = std::move(ids_);
  ids_.clear();
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) {
    logging::error(kWinsTarget, "[contacts] reflect_push_response FTS name 일괄 갱신 실패 ({}건) {}", ids.size(),
                   tx.error().text());
    co_return;
  }
  db::DbResult<void> done = storage::rename_fts_rows_to_row_names(tx->conn(), ids);
  // The commit is tried only after a successful rename, and a failure of either ends in the same
  // log line; the caller gets no result.
  if (done) done = tx->commit();
  if (!done) {
    logging::error(kWinsTarget, "[contacts] reflect_push_response FTS name 일괄 갱신 실패 ({}건) {}", ids.size(),
                   done.error().text());
  }
}

// Records the server's answer to a push. The dirty mark stays: the etag stored here is what lets a
// later upsert recognise the same copy as the echo and clear it. An answer that cannot be parsed
// or mapped changes nothing and still counts as success.
asio::awaitable<GResult<void>> reflect_response(db::pool::PoolHandle pool, std::string contact_id,
                                                nlohmann::json answer, std::optional<std::string> token,
                                                PendingSearchNames* later) {
  auto person = gmail::contacts::decode::person(answer);
  if (!person) co_return GResult<void>{};
  auto mapped = gmail::contacts::map::map_person(*person);
  if (!mapped) co_return GResult<void>{};
  const std::string now = people_now();
  // The row, and its search name in the same commit unless a run renames its answers together; the search row is
  // found by its key, not by reading the table.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(GmailError::local(tx.error().text()));
  // Moving updated_at to now also restarts the half hour before the row counts as overdue. If the
  // token no longer matches, changed is 0 and the search name is left alone too.
  auto changed = db::execute(tx->conn(),
                             db::Cached{"UPDATE raw_contacts SET display_name = ?, sort_key = ?, picture_url = ?, "
                                        "has_phone = ?, has_email = ?, etag = ?, updated_at = ? WHERE id = ? AND "
                                        "updated_at IS ?"},
                             mapped->display_name, mapped->display_name, mapped->picture_url, mapped->has_phone,
                             mapped->has_email, mapped->etag, now, contact_id, token);
  if (!changed) co_return std::unexpected(GmailError::local(changed.error().text()));
  // With a collector only the id is queued and the rename waits for flush; with none it happens in
  // this transaction. A person without a display name takes neither branch.
  if (*changed > 0 && mapped->display_name && later != nullptr) {
    later->add(contact_id);
  } else if (*changed > 0 && mapped->display_name) {
    auto fts = storage::rename_fts_row(tx->conn(), contact_id, *mapped->display_name);
    // A failed rename is logged and the commit still follows, so the new etag is not lost over a
    // search name.
    if (!fts) {
      logging::error(kWinsTarget, "[contacts] reflect_push_response FTS name 갱신 실패 id={} {}", contact_id,
                     fts.error().text());
    }
  }
  if (auto done = tx->commit(); !done) co_return std::unexpected(GmailError::local(done.error().text()));
  co_return GResult<void>{};
}

namespace {

asio::awaitable<GResult<void>> reconcile_overdue_one(db::pool::PoolHandle pool, const std::string& account_id,
                                                     const GooglePeopleClient& client, const std::string& id,
                                                     const std::string& url) {
  // The selecting query drops a NULL url but not an empty one, which ends here before any request.
  if (url.empty()) co_return GResult<void>{};
  // The outer optional is empty when the row no longer qualifies, the inner one when it qualifies
  // but updated_at is NULL. Flattened into one, a NULL timestamp would look like a vanished row.
  auto reread = [&](db::Connection& c) -> db::DbResult<std::optional<std::optional<std::string>>> {
    auto stmt = c.prepare(db::Cached{
        "SELECT updated_at FROM raw_contacts WHERE id = ? AND dirty = 1 AND deleted = 0 AND etag IS NOT NULL"});
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::optional<std::string>>{};
    return std::optional<std::optional<std::string>>{stmt->column_optional_text(0)};
  };
  auto held = co_await people_on_connection(pool, reread);
  if (!held) co_return std::unexpected(std::move(held.error()));
  if (!*held) {
    logging::debug(kWinsTarget, "[GContacts] echo 재수렴 전 wedge 전제 소멸(재편집 등) — skip, 다음 tick push 처리: id={}", id);
    co_return GResult<void>{};
  }
  // Read just before the request and not taken from the selection, because requests for earlier
  // rows may have run in between.
  const std::optional<std::string> token = **held;
  // A callable and not a started request, so that the retry helper can begin a new one for another
  // attempt.
  auto read = [&client, url]() { return client.get_contact(url); };
  gmail::retry::RateRetry how{"GContacts", "people.get(reconcile)", client.cancel_token()};
  auto server = co_await gmail::retry::retry_rate_limited_with(std::move(how), read);
  if (!server && server.error().kind() == GmailError::Kind::not_found) {
    auto gone = co_await delete_if_unchanged(pool, id, token);
    if (!gone) co_return std::unexpected(std::move(gone.error()));
    if (!*gone) {
      logging::debug(kWinsTarget, "[GContacts] echo 재수렴: 404 삭제 claim 실패(재편집) — 유지: id={}", id);
      co_return GResult<void>{};
    }
    logging::info(kWinsTarget, "[GContacts] echo 재수렴: 서버에서 삭제됨(404) → 로컬 hard delete: id={}", id);
    co_return GResult<void>{};
  }
  if (!server) co_return std::unexpected(std::move(server.error()));
  // This etag only chooses the log message; equal or not, the server copy is written below. A
  // missing row and a NULL etag both read as empty.
  auto local = [&](db::Connection& c) -> db::DbResult<std::optional<std::string>> {
    auto stmt = c.prepare(db::Cached{"SELECT etag FROM raw_contacts WHERE id = ?"});
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return stmt->column_optional_text(0);
  };
  auto local_etag = co_await people_on_connection(pool, local);
  if (!local_etag) co_return std::unexpected(std::move(local_etag.error()));
  std::optional<std::string> server_etag;
  if (server->is_object() && server->contains("etag") && (*server)["etag"].is_string()) {
    server_etag = (*server)["etag"].get<std::string>();
  }
  if (*local_etag == server_etag) {
    logging::info(kWinsTarget, "[GContacts] echo 재수렴: 지연 echo 능동 수렴(서버=로컬 etag): id={}", id);
  } else {
    logging::info(kWinsTarget, "[GContacts] echo 재수렴: 웹 편집 서버-wins(로컬={} 서버={}): id={}",
                  local_etag->value_or("-"), server_etag.value_or("-"), id);
  }
  auto won = co_await force_server_wins(pool, account_id, id, std::move(*server), token);
  co_return won;
}

}  // namespace

asio::awaitable<GResult<void>> reconcile_echo_overdue(db::pool::PoolHandle pool, std::string account_id,
                                                      const GooglePeopleClient& client) {
  const std::string cutoff = people_now_minus(kEchoOverdueSeconds);
  struct Row {
    std::string id, url;
  };
  // The rows are gathered completely before the loop, so no statement stays open across the
  // network calls.
  auto select = [&](db::Connection& c) -> db::DbResult<std::vector<Row>> {
    auto stmt = c.prepare(db::Cached{
        "SELECT id, uid, url FROM raw_contacts WHERE account_id = ? AND dirty = 1 AND deleted = 0 AND etag IS NOT NULL "
        "AND url IS NOT NULL AND updated_at < ?"});
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account_id, cutoff);
    std::vector<Row> rows;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // Index 2 is url because uid sits at index 1; a change to the select list shifts these
      // numbers.
      rows.push_back({stmt->column_text(0), stmt->column_text(2)});
    }
    return rows;
  };
  auto rows = co_await people_on_connection(pool, select);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    auto done = co_await reconcile_overdue_one(pool, account_id, client, row.id, row.url);
    if (done) continue;
    // An authentication error ends the pass, as the remaining rows would use the same client.
    // Other errors are logged and the loop goes on, leaving one bad row unable to block the rest.
    if (done.error().kind() == GmailError::Kind::auth) co_return std::unexpected(std::move(done.error()));
    logging::warn(kWinsTarget, "[GContacts] echo 재수렴 실패 id={} ({}) — 다음 tick 재시도", row.id, done.error().display());
  }
  co_return GResult<void>{};
}

}  // namespace brimlet::contacts::google_sync
