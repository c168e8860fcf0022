#pragma once
// The store's writes to the search index (external-content FTS5): a content row, then the index entry under the
// content row's rowid. Removal goes through the content row only; its delete trigger removes the index entry.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::mail::storage {
class WriteSession;
}

namespace brimlet::mail::storage::fts_rows {

struct Content {
  std::optional<std::string> subject, from_addr, to_addr, cc_addr, bcc_addr, body_text;
};

std::expected<void, std::string> insert_fts_content_in_conn(db::Connection& conn, const std::string& message_id,
                                                            const Content& content);
std::expected<void, std::string> insert_fts_content_in_session(WriteSession& session, const std::string& message_id,
                                                               const Content& content);

// Replaces the body text of the message's content row and indexes the row again; nothing when it has none.
std::expected<void, std::string> update_fts_body_in_conn(db::Connection& conn, const std::string& message_id,
                                                         const std::string& body_text);

// Inside the caller's transaction; used where an old entry must go before a new one is written.
std::expected<void, std::string> delete_fts_content_in_conn(db::Connection& conn, const std::string& message_id);

// In a transaction of its own, retried while the database is busy; failure text
// "error.database.delete_failed: fts " and the database error.
asio::awaitable<std::expected<void, std::string>> delete_fts_content(db::pool::PoolHandle pool, std::string message_id);

}  // namespace brimlet::mail::storage::fts_rows
