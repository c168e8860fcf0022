#pragma once
// The search index of mail: an external-content FTS5 table (trigram) over one content row per message. Every
// writer of the index comes through here. An insert writes the content row and its tokens in the caller's
// transaction; tokens leave only through the content table's delete trigger; the body is the one column changed
// in place. Address lists are indexed rendered as "Name <address>, ...", never as their stored JSON, so that the
// member names of the JSON ("name", "email") match nothing.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "db/sqlite.h"

namespace brimlet::mail::storage {
class WriteSession;
}

namespace brimlet::mail::search {

// The message's own values as the store keeps them; addresses are rendered by the insert.
struct Content {
  std::optional<std::string> subject, from_addr, to_addr, cc_addr, bcc_addr, body_text;
};

// A JSON array of {"name","email"} objects as "Name <email>, email, ..." (an element without a non-empty name is
// its address alone; one without an address is left out; nothing left gives none). Any other text is kept as it
// is. The migration that re-rendered stored rows uses the same rule in SQL.
std::optional<std::string> render_addresses(const std::optional<std::string>& stored);

std::expected<void, db::DbError> insert_fts_content_in_conn(db::Connection& conn, const std::string& message_id,
                                                            const Content& content);
// The same on a write session's cached statements (the batch savers).
std::expected<void, db::DbError> insert_fts_content_in_session(storage::WriteSession& session,
                                                               const std::string& message_id, const Content& content);
// Whether the message has exactly one content row and it holds these values as the insert would write them: a
// save that changes none of them may leave the row (and its tokens) as they are.
std::expected<bool, db::DbError> fts_content_current_in_session(storage::WriteSession& session,
                                                                const std::string& message_id, const Content& content);
// Several messages' rows on a write session's cached statements, all content rows before all index rows.
struct ContentRow {
  const std::string* message_id;
  const Content* content;
};
std::expected<void, db::DbError> insert_fts_contents_in_session(storage::WriteSession& session,
                                                                std::span<const ContentRow> rows);
// Replaces the body of the message's content row and its tokens; nothing when it has none.
std::expected<void, db::DbError> update_fts_body_in_conn(db::Connection& conn, const std::string& message_id,
                                                         const std::string& body_text);
// Rows affected; the trigger removes the tokens.
std::expected<std::int64_t, db::DbError> delete_fts_content_tx(db::Connection& conn, const std::string& message_id);

// Each in a plain transaction of its own per try, retried while busy. Failure texts:
// "error.database.delete_failed: fts <error>" and "error.database.insert_failed: fts <error>".
asio::awaitable<std::expected<void, std::string>> delete_fts_content(db::pool::PoolHandle pool, std::string message_id);
asio::awaitable<std::expected<void, std::string>> insert_fts_content(db::pool::PoolHandle pool, std::string message_id,
                                                                     Content content);

// Busy or locked conditions worth another try: extended codes 5, 6, 261, 262 and 517 of the engine only.
bool is_sqlite_busy(const db::DbError& error) noexcept;

inline constexpr int kMaxRetries = 5;
inline constexpr std::chrono::milliseconds kFirstPause{20};

// Runs `attempt` (returning an awaitable of std::expected<T, E>) until it succeeds, or fails with an error the
// predicate does not take, or has been retried five times; waits 20 ms doubled per try between tries.
template <typename Attempt, typename Predicate>
auto retry_with(Attempt attempt, Predicate retryable) -> decltype(attempt()) {
  auto pause = kFirstPause;
  for (int tries = 0;; ++tries) {
    auto result = co_await attempt();
    if (result || !retryable(result.error()) || tries + 1 > kMaxRetries) co_return result;
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause *= 2;
  }
}

}  // namespace brimlet::mail::search
