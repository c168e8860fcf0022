#pragma once
// Throwing away everything stored or learned for an account while the account itself (its row, servers,
// credentials, tokens and registration settings) survives.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "db/sqlite.h"
#include "error/ipc_error.h"

namespace brimlet::account::reset {

// Settings of the account's own scope that survive a reset: they tie the account to its backend registration.
inline constexpr std::string_view kKeptSettings[] = {"connection_digest", "registerStatus", "registerIdentity",
                                                     "oauthIdp"};

// Logs the failed step and answers DATABASE "error.account.reset_failed" with "<step>: <error>" as detail.
error::IpcError reset_failed(std::string_view step, const std::string& account_id, const db::DbError& error);

// The contacts search rows of the account; they have no foreign key, so no cascade reaches them.
db::DbResult<std::int64_t> delete_contacts_fts_tx(db::pool::Transaction& tx, const std::string& account_id);

// Every deletion in one write transaction: a failure leaves all of the account's data as it was. The organisation
// tables, which belong to the main account, are emptied only when `is_main`.
asio::awaitable<std::expected<void, error::IpcError>> wipe_account_data(db::pool::PoolHandle pool, std::string account_id,
                                                                       bool is_main);

}  // namespace brimlet::account::reset
