/*
 * Stores a collection's sync token together with the ctag it belongs to, and hands it out only
 * while the row still carries that ctag. A pull reads the token with recall; after it commits,
 * version_to_store picks the version and remember writes the pair, while forget clears it. The
 * row's own ctag is read here but not written.
 */
#include "caldav/sync_tokens.h"

#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::caldav::sync_tokens {
namespace {

constexpr std::string_view kLog = "brimlet_desktop_lib::caldav::sync_tokens";

// Fixed table names only: nothing from outside reaches the statement text.
const char* table_of(Store store) { return store == Store::Calendars ? "calendars" : "address_books"; }

}  // namespace

asio::awaitable<std::optional<std::string>> recall(db::pool::PoolHandle pool, Collection collection) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  // The pairing rule sits in the WHERE clause: a token stored with ctag "a" is not found once the
  // row's ctag is "b" or NULL. Whoever changes the ctag therefore need not touch the token
  // columns.
  auto stmt = conn->get().prepare(std::string("SELECT dav_sync_token FROM ") + table_of(collection.store) +
                                  " WHERE id = ? AND ctag IS NOT NULL AND dav_sync_token_ctag = ctag");
  if (!stmt) {
    logging::warn(kLog, "[DAV] sync token 읽기 실패 id={} err={}", collection.id, stmt.error().text());
    co_return std::nullopt;
  }
  stmt->bind(1, collection.id);
  auto row = stmt->step();
  // A failed step and a missing or mismatched row end alike, and the caller lists everything.
  if (!row || !*row) co_return std::nullopt;
  co_return stmt->column_optional_text(0);
}

asio::awaitable<void> remember(db::pool::PoolHandle pool, Collection collection, std::optional<std::string> ctag,
                               std::optional<std::string> token) {
  // Half a pair is useless, so either one missing clears both columns: a token without a ctag
  // could not be tied to any version.
  if (!ctag || !token) {
    ctag.reset();
    token.reset();
  }
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kLog, "[DAV] sync token 저장 실패 id={} err={}", collection.id, conn.error().text());
    co_return;
  }
  auto done = db::execute(conn->get(),
                          std::string("UPDATE ") + table_of(collection.store) +
                              " SET dav_sync_token = ?, dav_sync_token_ctag = ? WHERE id = ?",
                          token, ctag, collection.id);
  // A token not stored costs the next pull a whole listing, nothing else.
  if (!done) logging::warn(kLog, "[DAV] sync token 저장 실패 id={} err={}", collection.id, done.error().text());
}

// The two levels differ: an empty outer value means no row or a failed read, an empty inner one
// means a row whose ctag is NULL.
asio::awaitable<std::optional<std::optional<std::string>>> stored_version(db::pool::PoolHandle pool,
                                                                          Collection collection) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  auto stmt = conn->get().prepare(std::string("SELECT ctag FROM ") + table_of(collection.store) + " WHERE id = ?");
  if (!stmt) co_return std::nullopt;
  stmt->bind(1, collection.id);
  auto row = stmt->step();
  if (!row || !*row) co_return std::nullopt;
  co_return stmt->column_optional_text(0);
}

// With nothing listed, "v1" stored and token "t2", the result is "v1", so the row's version stays
// as it was and the new token is paired with it. The token serves as version only when there is no
// other, and with all three empty the result is empty, which makes remember clear the pair.
std::optional<std::string> version_to_store(const std::optional<std::string>& listed,
                                            const std::optional<std::string>& stored,
                                            const std::optional<std::string>& token) {
  if (listed) return listed;
  if (stored) return stored;
  return token;
}

// Goes through remember with both values empty, so the token goes while the row's ctag stays.
asio::awaitable<void> forget(db::pool::PoolHandle pool, Collection collection) {
  const std::optional<std::string> none;
  co_await remember(std::move(pool), std::move(collection), none, none);
}

}  // namespace brimlet::caldav::sync_tokens
