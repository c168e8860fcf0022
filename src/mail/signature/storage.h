#pragma once
// The rows of `signatures`: single autocommitted statements on the pool. Failures come back as the store's or
// the database's own text; callers turn it into a DATABASE error with that text as its message.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "mail/signature/models.h"

namespace brimlet::mail::signature::storage {

template <typename T>
using StoreResult = std::expected<T, std::string>;

// Inserts or replaces by (account, signature id); a row keeps its first `id`. HTML over the limit is refused with
// "error.signature.too_large: size=<n>; limit=512000" before the database is touched.
asio::awaitable<StoreResult<models::Signature>> upsert_signature(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string signature_id, std::string title,
                                                                 std::string html, bool is_default, bool is_editable,
                                                                 models::SignatureSource source);

asio::awaitable<StoreResult<std::optional<models::Signature>>> get_signature(db::pool::PoolHandle pool,
                                                                             std::string account_id,
                                                                             std::string signature_id);

// Display order: the organisation's first, then the default, then the most recently written.
asio::awaitable<StoreResult<std::vector<models::Signature>>> list_signatures(db::pool::PoolHandle pool,
                                                                             std::string account_id);

// (signature id, is default) of every row of the account, in the database's order.
asio::awaitable<StoreResult<std::vector<std::pair<std::string, bool>>>> default_marks(db::pool::PoolHandle pool,
                                                                                      std::string account_id);

asio::awaitable<StoreResult<void>> delete_signature(db::pool::PoolHandle pool, std::string account_id,
                                                    std::string signature_id);

// Server rows (not "local-") of the account that `kept` does not name; gives how many went.
asio::awaitable<StoreResult<std::int64_t>> delete_stale_server_rows(db::pool::PoolHandle pool, std::string account_id,
                                                                    std::vector<std::string> kept);

// true: the named row becomes the account's only default; false: only the named row loses its mark.
asio::awaitable<StoreResult<void>> set_default_mark(db::pool::PoolHandle pool, std::string account_id,
                                                    std::string signature_id, bool is_default);

// The account's display name and address (each none when NULL or when there is no such account).
struct AccountSender {
  std::optional<std::string> display_name;
  std::optional<std::string> email;
};
asio::awaitable<StoreResult<AccountSender>> account_sender(db::pool::PoolHandle pool, std::string account_id);

// Time text of the rows: UTC, "+00:00", fractions only when not zero, with the fewest of 3, 6 or 9 digits.
std::string updated_at_text(std::chrono::sys_time<std::chrono::nanoseconds> now);

}  // namespace brimlet::mail::signature::storage
