/*
 * Keeps a record of the texts sent for each resource, so that a later copy from the server can be
 * compared with what this account sent. before_put writes a text down and returns the earlier
 * ones, answer_note gives the client the callbacks that mark an answer or hold a refusal, and
 * settle_on deletes the record. The hold functions apply a verdict to the resource's rows through
 * verdict_rows and touch the texts in the same transaction. Everything is found by one key: the
 * kind of rows and two key parts.
 */
#include "caldav/unanswered_put.h"

#include <algorithm>
#include <expected>

#include "caldav/errors.h"
#include "caldav/push_machine.h"
#include "caldav/verdict_rows.h"
#include "config/rfc3339.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::caldav::unanswered_put {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::caldav::unanswered_put";

// The kind's name in the texts' table, and the table of its rows.
struct RowsNames {
  const char* kind;
  const char* table;
};

// The kind strings are stored data, and stray_texts selects by the same spellings, so renaming one
// here would cut off the rows already kept.
RowsNames names(Rows rows) {
  switch (rows) {
    case Rows::event_series: return {"event_series", "events"};
    case Rows::todo: return {"todo", "todos"};
    case Rows::contact: return {"contact", "raw_contacts"};
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return {"event_series", "events"};
}

const char* kind_text(Rows rows) { return names(rows).kind; }
const char* table(Rows rows) { return names(rows).table; }

// Takes parameters ?1 to ?3, so a statement that appends a condition must number its own from ?4
// and bind the key's three values first.
constexpr const char* kOfResource = " WHERE rows_kind = ?1 AND first_key = ?2 AND second_key = ?3";

// Works on the caller's connection, so it can run inside or outside a transaction.
std::expected<std::vector<std::string>, std::string> kept_on(db::Connection& conn, const Key& key) {
  auto kept = db::query_texts(conn, std::string("SELECT text FROM unanswered_texts") + kOfResource + " ORDER BY seq",
                              std::string(kind_text(key.rows)), key.first, key.second);
  if (!kept) return std::unexpected(kept.error().text());
  return std::move(*kept);
}

// The resource's texts replaced by `texts`, in one transaction; a text kept before keeps its answer's mark.
asio::awaitable<std::expected<void, std::string>> store(db::pool::PoolHandle pool, const Key& key,
                                                        const std::vector<std::string>& texts) {
  // An immediate transaction takes SQLite's write lock at once, so no other writer can change the
  // marks between reading them and writing the rows again.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  const std::string kind = kind_text(key.rows);
  // Must come before the delete, which would take the marks with the rows.
  auto answered = db::query_texts(tx->conn(), std::string("SELECT text FROM unanswered_texts") + kOfResource +
                                                  " AND answered = 1", kind, key.first, key.second);
  if (!answered) co_return std::unexpected(answered.error().text());
  auto cleared = db::execute(tx->conn(), std::string("DELETE FROM unanswered_texts") + kOfResource, kind, key.first,
                             key.second);
  if (!cleared) co_return std::unexpected(cleared.error().text());
  for (const auto& text : texts) {
    // With A marked as answered and `texts` holding A and B, A is written back with its mark and B
    // without one.
    const bool was_answered = std::ranges::find(*answered, text) != answered->end();
    auto kept = db::execute(tx->conn(),
                            "INSERT INTO unanswered_texts (rows_kind, first_key, second_key, text, answered) VALUES (?1, "
                            "?2, ?3, ?4, ?5)",
                            kind, key.first, key.second, text, was_answered);
    if (!kept) co_return std::unexpected(kept.error().text());
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return std::expected<void, std::string>{};
}

// Records `text` for the resource and returns the other texts kept before it. The new text is
// never in the result, even when it had been kept already.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> keep(db::pool::PoolHandle pool, Key key,
                                                                           std::string text) {
  std::vector<std::string> earlier;
  {
    // The block ends the connection handle's life before the next acquire, so this coroutine does
    // not wait for a second connection while it still holds the first.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto kept = kept_on(conn->get(), key);
    if (!kept) co_return std::unexpected(kept.error());
    earlier = std::move(*kept);
  }
  if (earlier.empty()) {
    // The usual case, one text and nothing before it: a single insert, no transaction around it.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto kept = db::execute(conn->get(),
                            "INSERT INTO unanswered_texts (rows_kind, first_key, second_key, text) VALUES (?1, ?2, ?3, ?4)",
                            std::string(kind_text(key.rows)), key.first, key.second, text);
    if (!kept) co_return std::unexpected(kept.error().text());
    co_return earlier;
  }
  // Rewrites the whole list as with_sent makes it from the earlier texts and this one, in place of
  // adding a single row.
  auto stored = co_await store(pool, key, push_machine::with_sent(earlier, text));
  if (!stored) co_return std::unexpected(stored.error());
  // Sending the same text again is no earlier text: with A and B kept and B sent, the caller gets
  // A alone.
  std::erase(earlier, text);
  co_return earlier;
}

// For callers without a connection of their own; those inside a transaction call settle_on
// directly.
asio::awaitable<std::expected<void, std::string>> drop(db::pool::PoolHandle pool, Key key) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  co_return settle_on(conn->get(), key);
}

// Marks by exact text, so the caller must pass the very string given to before_put. If no such row
// is kept, nothing is marked and nothing is logged, and a failure does not reach the caller.
asio::awaitable<void> note_answered(db::pool::PoolHandle pool, Key key, std::string text) {
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kTarget, "[CalDAV] 응답받은 push 본문 표시 실패: {}", conn.error().text());
    co_return;
  }
  auto marked = db::execute(conn->get(), std::string("UPDATE unanswered_texts SET answered = 1") + kOfResource +
                                             " AND text = ?4", std::string(kind_text(key.rows)), key.first, key.second,
                            text);
  if (!marked) logging::warn(kTarget, "[CalDAV] 응답받은 push 본문 표시 실패: {}", marked.error().text());
}

// A failed lookup counts as not answered, so true is returned only when a marked row was really
// found.
asio::awaitable<bool> answered_before(db::pool::PoolHandle pool, Key key, std::string text) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  auto found = db::query_int(conn->get(), std::string("SELECT COUNT(*) FROM unanswered_texts") + kOfResource +
                                              " AND text = ?4 AND answered = 1", std::string(kind_text(key.rows)),
                             key.first, key.second, text);
  if (!found) {
    logging::warn(kTarget, "[CalDAV] 응답받은 push 본문 조회 실패: {}", found.error().text());
    co_return false;
  }
  co_return found->value_or(0) > 0;
}

// The texts the rows' unsent edit was made on (kept by the store while a row is dirty).
asio::awaitable<std::vector<std::string>> edit_bases(db::pool::PoolHandle pool, const Key& key) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::vector<std::string>{};
  // An event series is keyed by calendar and uid and may span several rows, hence DISTINCT: dirty
  // rows with bases X, X and Y give X and Y. Contacts and to-dos are single rows found by id, so
  // the key's second part is not used for them.
  auto bases = key.rows == Rows::event_series
                   ? db::query_texts(conn->get(), "SELECT DISTINCT base_ical FROM events WHERE calendar_id = ?1 AND "
                                                  "uid = ?2 AND dirty = 1 AND base_ical IS NOT NULL",
                                     key.first, key.second)
                 : key.rows == Rows::contact
                   ? db::query_texts(conn->get(), "SELECT base_vcard FROM raw_contacts WHERE id = ?1 AND dirty = 1 AND "
                                                  "base_vcard IS NOT NULL",
                                     key.first)
                   : db::query_texts(conn->get(), "SELECT base_ical FROM todos WHERE id = ?1 AND dirty = 1 AND "
                                                  "base_ical IS NOT NULL",
                                     key.first);
  if (!bases) {
    logging::warn(kTarget, "[CalDAV] 편집의 바탕 본문 조회 실패: {}", bases.error().text());
    co_return std::vector<std::string>{};
  }
  co_return std::move(*bases);
}

}  // namespace

const char* rows_table(Rows rows) { return table(rows); }

// Opens no transaction of its own, so that a caller can delete the texts in the transaction that
// settles the rows. Deleting nothing is a success too.
std::expected<void, std::string> settle_on(db::Connection& conn, const Key& key) {
  auto cleared = db::execute(conn, std::string("DELETE FROM unanswered_texts") + kOfResource,
                             std::string(kind_text(key.rows)), key.first, key.second);
  if (!cleared) return std::unexpected(cleared.error().text());
  return {};
}

// Call it before the request goes out, so that a run ending without an answer leaves the text on
// record. Recording is best effort: on failure the push goes on and the result is empty, which the
// caller cannot tell from having no earlier texts.
asio::awaitable<std::vector<std::string>> before_put(db::pool::PoolHandle pool, Key key, std::string text) {
  auto kept = co_await keep(std::move(pool), std::move(key), std::move(text));
  if (kept) co_return std::move(*kept);
  logging::warn(kTarget, "[CalDAV] 미응답 push 본문 기록 실패 (계속 진행): {}", kept.error());
  co_return std::vector<std::string>{};
}

// Returns answered and unanswered texts alike, in `seq` order; answered() narrows that to the
// marked ones. An empty result may also mean the store could not be read.
asio::awaitable<std::vector<std::string>> kept(db::pool::PoolHandle pool, Key key) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::vector<std::string>{};
  auto texts = kept_on(conn->get(), key);
  if (!texts) {
    logging::warn(kTarget, "[CalDAV] 미응답 push 본문 조회 실패: {}", texts.error());
    co_return std::vector<std::string>{};
  }
  co_return std::move(*texts);
}

// Gathers what is known before the request, namely whether this same text was answered already and
// which texts the edit was based on, and adds the callbacks to run when the server replies.
asio::awaitable<client::AnswerNote> answer_note(db::pool::PoolHandle pool, Key key, std::string text) {
  const bool before = co_await answered_before(pool, key, text);
  client::AnswerNote note{before, {}};
  note.bases = co_await edit_bases(pool, key);
  // Captures by value, because the note outlives this coroutine's parameters. The lambda is a
  // plain function that passes copies on to a coroutine taking them by value, so the awaitable it
  // returns does not depend on the lambda staying alive. The next callback relies on the same.
  note.noted = [pool, key, text] { return note_answered(pool, key, text); };
  note.refused = [pool, key](int status) { return hold_refusal_heard(pool, key, status); };
  co_return note;
}

// Only texts marked by note_answered, with the mark kept by store() when the list is rewritten.
asio::awaitable<std::vector<std::string>> answered(db::pool::PoolHandle pool, Key key) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::vector<std::string>{};
  auto texts = db::query_texts(conn->get(), std::string("SELECT text FROM unanswered_texts") + kOfResource +
                                                " AND answered = 1 ORDER BY seq",
                               std::string(kind_text(key.rows)), key.first, key.second);
  if (!texts) {
    logging::warn(kTarget, "[CalDAV] 응답받은 push 본문 조회 실패: {}", texts.error().text());
    co_return std::vector<std::string>{};
  }
  co_return std::move(*texts);
}

// Deletes all the resource's texts, answered ones included. A failure is logged only, and the
// texts then stay on record.
asio::awaitable<void> settle_refused(db::pool::PoolHandle pool, Key key) {
  auto cleared = co_await drop(std::move(pool), std::move(key));
  if (!cleared) logging::warn(kTarget, "[CalDAV] 미응답 push 본문 정리 실패: {}", cleared.error());
}

namespace {

// The shared path of the hold functions: applies the verdict to the key's rows and, when none took
// it, may drop the texts. Both happen in one transaction, so a run that ends midway leaves neither
// half.
asio::awaitable<std::expected<void, std::string>> hold(db::pool::PoolHandle pool, Key key,
                                                       push_machine::Verdict verdict, verdict_rows::ReadRows read = {}) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto held = verdict_rows::apply_on(tx->conn(), key, verdict, read, config::rfc3339::now_utc(false, 6));
  // Returning here skips the commit, so a verdict that could not be applied leaves the texts alone
  // as well.
  if (!held) co_return std::unexpected(held.error());
  // No row left to hold: the texts go all the same, as the server holds none of them (unless not read yet).
  if (held->taken == 0 && !verdict.texts_stay) {
    auto dropped = settle_on(tx->conn(), key);
    if (!dropped) co_return std::unexpected(dropped.error());
  }
  // Needed even when no row took the verdict, since the deletion of the texts may be waiting in
  // this transaction.
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace

// For callers that have no record of the rows they read: it passes a default ReadRows to the
// overload below, which does the work.
asio::awaitable<std::expected<void, std::string>> hold_out_of_date(db::pool::PoolHandle pool, Key key, bool after_own,
                                                                   int refused) {
  verdict_rows::ReadRows unknown;
  auto held = co_await hold_out_of_date(std::move(pool), std::move(key), after_own, refused, std::move(unknown));
  co_return held;
}

asio::awaitable<std::expected<void, std::string>> hold_out_of_date(db::pool::PoolHandle pool, Key key, bool after_own,
                                                                   int refused, verdict_rows::ReadRows read) {
  using Kind = push_machine::Verdict::Kind;
  // `after_own` changes only the kind of the verdict; `refused` is passed on as given. The middle
  // member stays empty in both cases, as there is no readable copy to hand over.
  const push_machine::Verdict verdict{after_own ? Kind::unreadable_after_own : Kind::unreadable_copy, std::nullopt,
                                      refused};
  auto held = co_await hold(std::move(pool), std::move(key), verdict, std::move(read));
  co_return held;
}

// Run from the client's `refused` callback, while the server's copy may still be read. It records
// the hold first, so the refusal is kept if the run ends before that read is done.
asio::awaitable<void> hold_refusal_heard(db::pool::PoolHandle pool, Key key, int refused) {
  push_machine::Verdict verdict{push_machine::Verdict::Kind::unreadable_copy, std::nullopt, refused};
  // Keeps hold() from dropping the texts when no row is left, because a copy read afterwards may
  // still have to be compared with them.
  verdict.texts_stay = true;
  auto held = co_await hold(std::move(pool), std::move(key), verdict);
  // A failure stops nothing: the caller gets no error and goes on to read the server's copy.
  if (!held) logging::warn(kTarget, "[CalDAV] 영구 거절 선기록 실패 (서버본 읽기로 계속): {}", held.error());
}

}  // namespace brimlet::caldav::unanswered_put
