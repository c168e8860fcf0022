#pragma once
// The recipient suggestions an account learns from mail it receives and sends: one row per lowered address with
// its last name, a count, where it came from and when it was last used and sent to; never the robots' addresses
// (noreply and the like). The sent feeds also keep each account's table near 1,000 rows.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"

namespace brimlet::contacts::suggest {

struct RecipientItem {
  std::string email;
  std::optional<std::string> name;
  std::string at;  // RFC 3339 UTC
};

// The lowered address when it is one to remember: an at sign, a local part that is no robot's.
std::optional<std::string> suggestable_address(std::string_view address);

asio::awaitable<std::expected<void, std::string>> upsert_recipients_batch(db::pool::PoolHandle pool,
                                                                          std::string account_id,
                                                                          std::vector<RecipientItem> items,
                                                                          std::string source);

using Recipients = std::vector<std::pair<std::string, std::optional<std::string>>>;
// True when the batch was recorded; every tenth call of the process also bounds the account's table.
asio::awaitable<bool> collect_sent_recipients_and_maybe_cleanup(db::pool::PoolHandle pool, std::string account_id,
                                                                Recipients recipients);

// Deletes the lowest-scored rows above `keep`, a few hundred per statement so no delete holds the writer long.
asio::awaitable<std::expected<std::uint64_t, std::string>> cleanup_lru(db::pool::PoolHandle pool,
                                                                       std::string account_id, std::uint64_t keep);

// An empty query: the last sent-to addresses; one ASCII character: nothing; else a substring of the address or
// the name, matched literally ("%" and "_" are plain characters).
asio::awaitable<std::expected<Recipients, std::string>> search_recent_recipients(db::pool::PoolHandle pool,
                                                                               std::string account_id,
                                                                               std::string query, std::uint32_t limit);

// The two reads of `search_recent_recipients`, each walking its recency index newest first (checked by the tests'
// query plans): ?1 the account, ?2 the limit, ?3 the typed text's LIKE pattern.
// A LIMIT that is a bare parameter is planned by the value bound to it, so SQLite compiles a kept statement again
// every time that parameter is bound (as dear as preparing it afresh: half of the empty field's read); `?2 + 0`
// is an expression it does not look into, and the kept statement is reused as it is.
inline constexpr const char* kRecentSentSql =
    "SELECT email, display_name FROM suggest_contacts WHERE account_id = ?1 AND source IN ('sent', 'both') "
    "ORDER BY COALESCE(last_sent_at, last_used_at) DESC LIMIT ?2 + 0";
inline constexpr const char* kRecentTypedSql =
    "SELECT email, display_name FROM suggest_contacts WHERE account_id = ?1 AND "
    "(LOWER(email) LIKE ?3 ESCAPE '\\' OR LOWER(COALESCE(display_name, '')) LIKE ?3 ESCAPE '\\') "
    "ORDER BY last_used_at DESC LIMIT ?2";

// A typed text of three characters or more on a large account: the newest rows read first, stopping once the page
// is full or after kTypedWalkInstructions of the database's instructions (9 for a row that fails the test, 13 for
// one that passes: 2,000 rows of a rare text; a bound in rows needs a subquery, whose copy of every row it hands on
// cost a sixth of the walk). When those do not fill it, the address index narrows the account to the rows holding
// the text (?4 its phrase), read newest first, with the same test and the same order. Both test the columns as
// they are, where the plain read lowers a copy of each: LIKE folds ASCII letters as LOWER does and nothing else,
// and a missing name fails as an empty one does against a pattern that holds at least one character.
inline constexpr int kTypedWalkInstructions = 18'000;
inline constexpr const char* kRecentTypedNewestSql =
    "SELECT email, display_name FROM suggest_contacts WHERE account_id = ?1 AND "
    "(email LIKE ?3 ESCAPE '\\' OR display_name LIKE ?3 ESCAPE '\\') ORDER BY last_used_at DESC LIMIT ?2";
// CROSS JOIN keeps the candidates the outer loop: walking the recency index instead would read every row again.
inline constexpr const char* kRecentTypedIndexedSql =
    "SELECT s.email, s.display_name FROM suggest_contacts_fts f CROSS JOIN suggest_contacts s ON s.rowid = f.rowid "
    "WHERE suggest_contacts_fts MATCH ?4 AND s.account_id = ?1 AND "
    "(s.email LIKE ?3 ESCAPE '\\' OR s.display_name LIKE ?3 ESCAPE '\\') "
    "ORDER BY s.last_used_at DESC, s.rowid DESC LIMIT ?2";

// The LIKE pattern of a typed text: lowered, "\", "%" and "_" escaped with "\".
std::string like_pattern(std::string_view query);

namespace testing {
void reset_cleanup_counter();
}

}  // namespace brimlet::contacts::suggest
