#pragma once
// Brings the freshly opened database up to date and repairs it before any service touches it: migrations, the
// calendar folder URL clean-up, planner statistics, the schema drift check (detached), the read-receipt cache
// sweep, the credential cache load and the one-shot repairs. Two failures stop the start: a failed migration and
// an unreadable credentials table.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "db/pool.h"

namespace brimlet::db::bootstrap {

// The steps that belong to other modules; each absent one is skipped.
struct Hooks {
  // The credential module: the plain text of a stored cipher text, or why it does not decrypt.
  std::function<std::expected<std::string, std::string>(const std::string& encrypted)> decrypt_credential;
  // The credential module: keeps a decrypted credential in the process cache.
  std::function<void(const std::string& account_id, const std::string& server_type, std::string plain)> store_credential;
  // The settings store's scope fix-ups and passthrough seeding.
  std::function<asio::awaitable<void>(pool::PoolHandle)> settings_scope_fixup;
  // Where the detached drift check runs; none skips it.
  std::optional<asio::any_io_executor> drift_executor;
};

struct CleanupCounts {
  std::int64_t deleted = 0, ctag_reset = 0, path_converted = 0;
};
// Re-runs the calendar URL migration's text in one deferred transaction.
asio::awaitable<DbResult<CleanupCounts>> run_cleanup_sql(pool::PoolHandle pool);

std::int64_t now_ms();

// Answers the fatal message when the start must stop.
asio::awaitable<std::expected<void, std::string>> run(pool::PoolHandle pool, Hooks hooks);

}  // namespace brimlet::db::bootstrap
