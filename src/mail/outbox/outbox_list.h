#pragma once
// The messages waiting in an account's local Outbox, as the mail lists return them.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/storage/records.h"

namespace brimlet::mail::outbox {

inline constexpr std::int64_t kOutboxListLimit = 1000;

// Empty when the account has no Outbox folder; at most kOutboxListLimit rows in list order.
asio::awaitable<std::expected<std::vector<storage::Message>, std::string>> list_outbox(db::pool::PoolHandle pool,
                                                                                      std::string account_id);

}  // namespace brimlet::mail::outbox
