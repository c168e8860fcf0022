#pragma once
// Each account's coverage window: the UTC range for which its recurring events are materialised in `instances`,
// whether the last whole-account pass for it completed, and the lock that serialises such passes.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/pool.h"
#include "rt/mutex.h"

namespace brimlet::calendar::coverage {

struct CoverageRange {
  std::chrono::sys_seconds start, end;
  // Both bounds as "%Y-%m-%dT%H:%M:%SZ".
  std::pair<std::string, std::string> to_ical() const;
  friend bool operator==(const CoverageRange&, const CoverageRange&) = default;
};

struct CoverageEntry {
  std::mutex data;  // guards `range` and `complete`, never held across an await
  std::optional<CoverageRange> range;
  bool complete = false;
  // The local zone the pass ran in: floating and all-day series are expanded in it, so another zone is not covered.
  std::string zone;
  // The store stamp taken as the last completed pass began: rows written since then are all a later pass over the
  // same window and zone has to look at.
  std::optional<std::string> expanded_as_of;
  std::weak_ptr<const db::pool::ConnectOptions> expanded_in;  // the database of that pass
  // The store's count of the account's event writes as that pass began: while it stands, a pass has nothing to do.
  std::optional<std::int64_t> writes_seen;
  rt::Mutex lock;  // held across a whole-account expansion
};

std::shared_ptr<CoverageEntry> account_entry(const std::string& account_id);
// The stored window, or six calendar months either side of now.
CoverageRange expansion_range_for(const std::string& account_id);
CoverageRange default_window(std::chrono::sys_seconds now);
// Covered only when the last pass completed in the current local zone and its window holds the request.
bool is_covered(const std::string& account_id, const CoverageRange& requested);
// Back to "new" when the account's services stop.
void reset_account(const std::string& account_id);

// The caller holds the entry's lock.
asio::awaitable<std::expected<std::size_t, std::string>> expand_locked(db::pool::PoolHandle pool, std::string account_id,
                                                                       CoverageRange range, bool background);
// The account's instances brought up to date for its window: after a completed pass for the same window and zone,
// only the series written since that pass began (none at all when the store counted no write of the account's
// events since); otherwise every one.
asio::awaitable<std::expected<std::size_t, std::string>> expand_all_with_coverage(db::pool::PoolHandle pool,
                                                                                  std::string account_id);

}  // namespace brimlet::calendar::coverage
