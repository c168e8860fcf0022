#pragma once
// The account's ledger of Gmail messages a run could not fetch or save, so that the cursor moves on without losing
// them: id -> consecutive failed runs ("gmailSyncFailures"). 0 is a save held back for a queued operation; from 5
// on an id is a dead letter, retried every 20th run only.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "rt/mutex.h"
#include "sync/sync_error.h"

namespace brimlet::sync::gmail_provider {

using provider::SyncError;
using Ledger = std::map<std::string, std::int64_t>;

inline constexpr std::int64_t kExhaustedCount = 5;
inline constexpr std::int64_t kDeadLetterPeriod = 20;

// The ledger's text as stored: a JSON object of integers, or a parse error.
std::expected<Ledger, std::string> parse_ledger(std::string_view text);
std::string ledger_text(const Ledger& ledger);  // members in ascending id order

// One more failed run for each id (absent ids start from 0).
void add_failures(Ledger& ledger, const std::vector<std::string>& ids);
// The ids at exactly the exhaustion count.
std::vector<std::string> newly_exhausted(const Ledger& ledger);

// What one retry run does with the ledger, apart from `leave_out`: dead letters skipped, the rest retried with
// the counts read.
struct RetryPlan {
  std::vector<std::string> skipped;
  std::vector<std::pair<std::string, std::int64_t>> retry;
};
RetryPlan plan_retry(const Ledger& ledger, const std::set<std::string>& leave_out);

struct RetryDelta {
  std::vector<std::string> skipped;
  std::vector<std::pair<std::string, std::int64_t>> resolved;  // with the count the run read
  std::vector<std::string> failed;
};
// Skipped ids still present rise by one; resolved ids go when their count is unchanged; failed ids rise by one.
void apply_delta(Ledger& ledger, const RetryDelta& delta);

// The account's ledger mutex, for the life of the process.
std::shared_ptr<rt::Mutex> pending_failures_lock(std::string_view account_id);

asio::awaitable<std::expected<Ledger, SyncError>> load_pending_failures_strict(db::pool::PoolHandle pool,
                                                                               std::string account_id);
// Written without the size cap of user settings: a ledger that outgrew it would stop every later write.
asio::awaitable<std::expected<void, SyncError>> save_pending_failures(db::pool::PoolHandle pool, std::string account_id,
                                                                      Ledger ledger);
// Under the ledger lock: one more failure for each id, and the newly exhausted ones logged.
asio::awaitable<std::expected<void, SyncError>> record_failures(db::pool::PoolHandle pool, std::string account_id,
                                                                std::vector<std::string> ids);
// A held save: the id enters with 0 unless present (its count stays).
asio::awaitable<std::expected<void, SyncError>> note_held(db::pool::PoolHandle pool, std::string account_id,
                                                          std::string id);
// Under the ledger lock; failures only logged.
asio::awaitable<void> apply_retry_delta_best_effort(db::pool::PoolHandle pool, std::string account_id,
                                                    RetryDelta delta);

}  // namespace brimlet::sync::gmail_provider
