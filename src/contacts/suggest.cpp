/*
 * Records the addresses an account has exchanged mail with and serves them back as recipient
 * suggestions, all in the suggest_contacts table. Sent mail enters through
 * collect_sent_recipients_and_maybe_cleanup, which stamps the recipients, passes them to
 * upsert_recipients_batch and now and then trims the account's rows with cleanup_lru. The batch
 * writer filters addresses through suggestable_address, whose lower-cased result is the stored
 * key. Searches pick one of four statements by the length of the typed text, and lower-case that
 * text the same way so that it meets the stored form.
 */
#include "contacts/suggest.h"

#include <algorithm>
#include <atomic>

#include "account/ids.h"
#include "config/rfc3339.h"
#include "db/interrupt.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::suggest {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::suggest";
constexpr std::uint64_t kKeepRows = 1000;
constexpr std::int64_t kCleanupBatch = 500;
// Shared by all accounts in the process, so the cleanup rhythm follows the total number of sends,
// not those of one account.
std::atomic<std::uint32_t> lru_cleanup_counter{0};

// A repeated address raises send_count on its existing row. A null name keeps the stored one, and
// a source that differs from the stored one turns it into 'both', where it stays: 'both' differs
// from 'sent' and 'received' alike. Times move forward only, so mail synced out of order cannot
// make a row look older; a stored time julianday cannot read counts as missing and is replaced.
constexpr std::string_view kUpsert =
    "INSERT INTO suggest_contacts (id, account_id, email, display_name, send_count, source, last_used_at, "
    "last_sent_at, created_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, CASE WHEN ?5 = 'sent' THEN ?6 END, ?6) "
    "ON CONFLICT(account_id, email) DO UPDATE SET send_count = send_count + 1, "
    "display_name = COALESCE(?4, display_name), "
    "source = CASE WHEN source != ?5 THEN 'both' ELSE source END, "
    "last_used_at = CASE WHEN julianday(last_used_at) IS NULL OR julianday(?6) > julianday(last_used_at) "
    "THEN ?6 ELSE last_used_at END, "
    "last_sent_at = CASE WHEN ?5 = 'sent' AND (julianday(last_sent_at) IS NULL OR julianday(?6) > julianday(last_sent_at)) "
    "THEN ?6 ELSE last_sent_at END";

}  // namespace

std::optional<std::string> suggestable_address(std::string_view address) {
  std::string lowered = mime_parser::mail::unicode_lower(address);
  const auto at = lowered.find('@');
  if (at == std::string::npos || at == 0) return std::nullopt;
  const std::string_view local(lowered.data(), at);
  for (std::string_view robot : {"noreply", "no-reply", "postmaster", "mailer-daemon", "undisclosed-recipients"}) {
    if (local == robot) return std::nullopt;
  }
  if (local.starts_with("noreply+") || local.starts_with("no-reply+")) return std::nullopt;
  return lowered;
}

asio::awaitable<std::expected<void, std::string>> upsert_recipients_batch(db::pool::PoolHandle pool,
                                                                          std::string account_id,
                                                                          std::vector<RecipientItem> items,
                                                                          std::string source) {
  if (items.empty()) co_return std::expected<void, std::string>{};
  // One transaction per batch: a commit per address made a large INBOX's first sync pay a log write per sender.
  // The received feed runs behind the mail it comes with, so it lets waiting user writes go first.
  db::pool::Transaction tx;
  // Declared outside the branch so that a background permit lives until the commit below has
  // finished.
  db::pool::BackgroundWritePermit permit;
  if (source == "received") {
    auto begun = co_await db::pool::begin_background_immediate(pool);
    if (!begun) co_return std::unexpected(begun.error().text());
    tx = std::move(begun->tx);
    permit = std::move(begun->permit);
  } else {
    auto begun = co_await db::pool::begin_immediate(pool);
    if (!begun) co_return std::unexpected(begun.error().text());
    tx = std::move(*begun);
  }
  for (const auto& item : items) {
    auto address = suggestable_address(item.email);
    // An unsuitable address is passed over without failing the batch, whereas a database error
    // leaves before the commit.
    if (!address) continue;
    // The new id matters for a first insert; on conflict the row keeps its own. An address listed
    // twice in one batch is counted twice.
    auto done = db::execute(tx.conn(), db::Cached{kUpsert}, account::new_uuid_v4(), account_id, *address, item.name,
                            source, item.at);
    if (!done) co_return std::unexpected(done.error().text());
  }
  auto committed = tx.commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return std::expected<void, std::string>{};
}

// The result tells whether the recipients were recorded. A failure there is logged and does not
// stop the cleanup, whose own failure is logged without changing the result.
asio::awaitable<bool> collect_sent_recipients_and_maybe_cleanup(db::pool::PoolHandle pool, std::string account_id,
                                                                Recipients recipients) {
  const std::string now = config::rfc3339::now_utc(false, 6);
  std::vector<RecipientItem> items;
  for (auto& [email, name] : recipients) items.push_back({std::move(email), std::move(name), now});
  auto recorded = co_await upsert_recipients_batch(pool, account_id, std::move(items), "sent");
  if (!recorded) logging::warn(kTarget, "recipient suggestion collection failed: {}", recorded.error());
  // fetch_add returns the value before the increment, so the 1st, 11th and 21st calls clean up.
  if (lru_cleanup_counter.fetch_add(1) % 10 == 0) {
    auto cleaned = co_await cleanup_lru(pool, account_id, kKeepRows);
    if (!cleaned) {
      logging::warn(kTarget, "[suggest] 정리 실패 — 표가 제한 없이 커질 수 있음: {}", cleaned.error());
    }
  }
  co_return recorded.has_value();
}

asio::awaitable<std::expected<std::uint64_t, std::string>> cleanup_lru(db::pool::PoolHandle pool,
                                                                       std::string account_id, std::uint64_t keep) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto count = db::query_int(conn->get(), db::Cached{"SELECT COUNT(*) FROM suggest_contacts WHERE account_id = ?"}, account_id);
  if (!count) co_return std::unexpected(count.error().text());
  // Signed arithmetic, so an account below the limit gives a negative number instead of wrapping
  // to a huge one.
  const std::int64_t over = count->value_or(0) - static_cast<std::int64_t>(keep);
  if (over <= 0) co_return std::uint64_t{0};
  std::int64_t removed = 0;
  while (removed < over) {
    // With 2300 rows and keep at 1000, 1300 are over and go in deletes of 500, 500 and 300.
    const std::int64_t batch = std::min(kCleanupBatch, over - removed);
    // The lowest score goes first: send_count plus a bonus for recent use. Four uses score 9 if
    // the last was 3 days ago, 6 at 20 days and 4 at 60 days.
    auto done = db::execute(
        conn->get(),
        db::Cached{"DELETE FROM suggest_contacts WHERE rowid IN (SELECT rowid FROM suggest_contacts WHERE account_id = ? "
                   "ORDER BY send_count + CASE WHEN julianday('now') - julianday(last_used_at) <= 7 THEN 5 "
                   "WHEN julianday('now') - julianday(last_used_at) <= 30 THEN 2 ELSE 0 END ASC LIMIT ?)"},
        account_id, batch);
    if (!done) co_return std::unexpected(done.error().text());
    // Rows may have gone since the count was taken; without this exit the loop would never reach
    // `over`.
    if (*done == 0) break;
    removed += *done;
  }
  co_return static_cast<std::uint64_t>(removed);
}

// Escapes the LIKE wildcards and the backslash itself, so typed text matches literally: a_b
// becomes %a\_b%. SQLite's LIKE has no default escape character, so a statement using this pattern
// has to name the backslash in an ESCAPE clause.
std::string like_pattern(std::string_view query) {
  std::string out = "%";
  for (char c : mime_parser::mail::unicode_lower(query)) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a three-byte Hangul
// syllable counts as one.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The typed text as one phrase of the trigram index: a substring of the address or the name.
std::string trigram_phrase(std::string_view lowered) {
  // Inside an FTS5 phrase a quote is written twice; otherwise a typed quote would end the phrase
  // and the rest would be read as query syntax.
  std::string out = "\"";
  for (char c : lowered) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The statement's rows, `most` at most: a read stopped at its page's last row is never stepped past it.
std::expected<Recipients, std::string> read_recipients(db::Statement& stmt, std::size_t most = SIZE_MAX) {
  Recipients out;
  while (out.size() < most) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    out.emplace_back(stmt.column_text(0), stmt.column_optional_text(1));
  }
  return out;
}

}  // namespace

asio::awaitable<std::expected<Recipients, std::string>> search_recent_recipients(db::pool::PoolHandle pool,
                                                                               std::string account_id,
                                                                               std::string query, std::uint32_t limit) {
  const std::string q(mime_parser::mail::trim_unicode_ws(query));
  // This is a byte count: one ASCII letter gives an empty list, while a single Hangul syllable
  // goes on to the search. Empty text also goes on and gets the recent list.
  if (q.size() == 1) co_return Recipients{};
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  const std::string pattern = like_pattern(q);
  const std::string lowered = mime_parser::mail::unicode_lower(q);
  // A trigram index cannot match fewer than three characters, so shorter text takes the plain
  // statement at the end.
  if (code_points(lowered) >= 3) {
    // Most typed texts fill the page from the newest rows; a rare one would read the whole account that way.
    auto newest = conn->get().prepare(db::Cached{kRecentTypedNewestSql});
    if (!newest) co_return std::unexpected(newest.error().text());
    newest->bind(1, account_id).bind(2, static_cast<std::int64_t>(limit)).bind(3, pattern);
    std::expected<Recipients, std::string> first;
    bool cut = false;
    {
      // The budget covers this read alone; its scope closes before the indexed statement runs, and
      // spent() is read while it still exists.
      db::InstructionBudget budget(conn->get(), kTypedWalkInstructions);
      first = read_recipients(*newest, limit);
      cut = budget.spent();
    }
    // An error with the budget spent means the walk was cut short, so the search carries on with
    // the index. Other errors are returned.
    if (!first && !cut) co_return std::unexpected(first.error());
    // Only a full page is final. A shorter one is dropped and the indexed statement builds the
    // list afresh, so the two results are never mixed.
    if (first && first->size() >= limit) co_return std::move(*first);
    auto indexed = conn->get().prepare(db::Cached{kRecentTypedIndexedSql});
    if (!indexed) co_return std::unexpected(indexed.error().text());
    indexed->bind(1, account_id).bind(2, static_cast<std::int64_t>(limit)).bind(3, pattern).bind(4, trigram_phrase(lowered));
    co_return read_recipients(*indexed);
  }
  auto stmt = q.empty() ? conn->get().prepare(db::Cached{kRecentSentSql}) : conn->get().prepare(db::Cached{kRecentTypedSql});
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, account_id);
  stmt->bind(2, static_cast<std::int64_t>(limit));
  // The third parameter belongs to the typed statement, so it is left unbound when the text is
  // empty.
  if (!q.empty()) stmt->bind(3, pattern);
  co_return read_recipients(*stmt);
}

namespace testing {
// After a reset the next recorded send runs the cleanup, since 0 is a multiple of 10.
void reset_cleanup_counter() { lru_cleanup_counter.store(0); }
}  // namespace testing

}  // namespace brimlet::contacts::suggest
