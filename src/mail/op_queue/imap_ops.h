#pragma once
// Moves and permanent deletions on an IMAP server, and the ranged UID commands they and the flag push send.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/op_queue/executor.h"
#include "mail/op_queue/imap_session.h"

namespace brimlet::mail::op_queue {

inline constexpr std::size_t kUidsPerMove = 80;
inline constexpr std::size_t kUidsPerStoreExpunge = 500;

namespace handlers {
// HEADER "Message-ID" "<cleaned id>", or nothing when the id cannot be searched for.
std::optional<std::string> header_query(const std::string& message_id);
// Only the missed Message-ID entries (by position), without UIDs.
ExpungePayload retain_unresolved(const ExpungePayload& payload, const std::vector<std::size_t>& positions);

// Ids of the later operations' messages (of the account, id above `after`) that name any of `message_ids`.
// The ids travel as one JSON array, whatever their number.
std::expected<std::vector<std::string>, std::string> list_later_referencing(db::Connection& conn,
                                                                           const std::string& account_id,
                                                                           std::int64_t after,
                                                                           const std::vector<std::string>& message_ids);

asio::awaitable<Outcome> execute_move(const PendingOp& op, db::pool::PoolHandle pool, QueueSession& qs);
asio::awaitable<Outcome> execute_expunge(const PendingOp& op, db::pool::PoolHandle pool, QueueSession& qs);
}  // namespace handlers

namespace uid_commands {
// One command per UID set (ranges); the error text carries `error_prefix` and the server's answer.
asio::awaitable<std::expected<void, std::string>> uid_move(imap_client::ImapSession& session, std::string uid_set,
                                                           std::string target);
asio::awaitable<std::expected<void, std::string>> uid_store(imap_client::ImapSession& session, std::string uid_set,
                                                            std::string store_item);
asio::awaitable<std::expected<void, std::string>> uid_expunge(imap_client::ImapSession& session, std::string uid_set);
}  // namespace uid_commands

}  // namespace brimlet::mail::op_queue
