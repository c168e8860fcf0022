#pragma once
// The local caches of the sender identities, so that the compose window's sender menu is filled from the
// database. A source of an account is cold until its first successful refresh, which replaces the account's rows
// and records the fetch in one transaction; a failed refresh leaves rows and fetch state as they were.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "gmail/error.h"
#include "mail/send_as/models.h"
#include "mail/send_as/service.h"

namespace brimlet::mail::send_as::cache {

template <typename T>
using DbResult = std::expected<T, std::string>;

std::int64_t now_ms();
asio::awaitable<DbResult<bool>> is_fetched(db::pool::PoolHandle pool, std::string account_id, std::string source);
db::DbResult<std::int64_t> mark_fetched(db::Connection& tx, const std::string& account_id, const std::string& source,
                                        std::int64_t at);

namespace zeph {
asio::awaitable<DbResult<std::vector<CachedAliasRow>>> read_rows(db::pool::PoolHandle pool, std::string account_id);
SendAsListResult from_rows(const std::vector<CachedAliasRow>& rows);
// Aliases then group mail, in the server's order; a repeated (kind, local part) keeps its first.
std::vector<CachedAliasRow> rows_of(const SendAsListResult& list);
asio::awaitable<DbResult<bool>> replace_rows(db::pool::PoolHandle pool, std::string account_id,
                                             std::vector<CachedAliasRow> rows, std::int64_t at);
asio::awaitable<std::expected<SendAsListResult, error::IpcError>> refresh(service::MailboxContext ctx,
                                                                          std::string account_id);
asio::awaitable<DbResult<std::optional<SendAsListResult>>> read(db::pool::PoolHandle pool, std::string account_id);
// The alias commands' single-row writes after the server took the change.
asio::awaitable<DbResult<void>> store_added(db::pool::PoolHandle pool, std::string account_id, SendAsAlias alias);
asio::awaitable<DbResult<void>> apply_updated(db::pool::PoolHandle pool, std::string account_id, SendAsAlias alias);
asio::awaitable<DbResult<void>> remove_alias(db::pool::PoolHandle pool, std::string account_id, std::int64_t alias_id);
}  // namespace zeph

namespace gmail {
asio::awaitable<DbResult<std::vector<CachedSendAs>>> read_rows(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<DbResult<bool>> replace(db::pool::PoolHandle pool, std::string account_id,
                                        std::vector<CachedSendAs> rows, std::int64_t at);
asio::awaitable<std::expected<GmailSendAsListResult, brimlet::gmail::GmailError>> refresh(
    db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id);
asio::awaitable<DbResult<std::optional<GmailSendAsListResult>>> read_sendable(db::pool::PoolHandle pool,
                                                                             std::string account_id);
}  // namespace gmail

}  // namespace brimlet::mail::send_as::cache
