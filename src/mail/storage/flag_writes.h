#pragma once
// Local read and flagged changes made by the user. They are marked on the memberships (flags_dirty) for the
// queue's flag push, which also keeps a server sync from overwriting them before the push.
#include <asio/awaitable.hpp>

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace brimlet::mail::storage {

// The message row's flags and five marks from a new list; an Outbox message never becomes a draft this way.
std::expected<void, std::string> update_message_flags_on(db::Connection& conn, const std::string& message_id,
                                                         const std::string& flags_json);
asio::awaitable<std::expected<void, std::string>> update_message_flags(db::pool::PoolHandle pool,
                                                                       std::string message_id,
                                                                       std::string flags_json);

// One membership of an IMAP message, and the message row, in one transaction; "error.mail.not_found" when the
// membership is gone.
std::expected<void, std::string> set_bridge_flag_in_tx(db::Connection& conn, const std::string& message_id,
                                                       const std::string& folder_id, std::string_view flag, bool on);
asio::awaitable<std::expected<void, std::string>> set_bridge_flag_local(db::pool::PoolHandle pool,
                                                                        std::string message_id,
                                                                        std::string folder_id, std::string flag,
                                                                        bool on);

// Gmail: "Seen" or "Flagged" on every membership of the message; the folders it is in, ascending.
std::expected<std::vector<std::string>, std::string> update_all_bridge_flags_in_tx(db::Connection& conn,
                                                                                  const std::string& message_id,
                                                                                  std::string_view flag, bool on);
asio::awaitable<std::expected<std::vector<std::string>, std::string>> update_all_bridge_flags(
    db::pool::PoolHandle pool, std::string message_id, std::string flag, bool on);

}  // namespace brimlet::mail::storage
