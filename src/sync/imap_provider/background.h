#pragma once
// The background body run of one account: every message still without a body (or, in the wide form, with
// unresolved inline images) is downloaded on one session, folder after folder, giving way to the user's reading,
// reconnecting after parse desyncs and stopping when failures pile up.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"

namespace brimlet::sync::imap_provider::body {

inline constexpr std::uint32_t kMaxReconnects = 50;
inline constexpr std::int64_t kConsecutiveLimit = 6;

// The run's failure bookkeeping.
struct BgBodyGuard {
  std::set<std::string, std::less<>> skipped_folders;
  std::int64_t consecutive_fetch_failures = 0;
  std::int64_t consecutive_db_failures = 0;
  std::uint64_t permanent = 0;
  std::uint64_t fetch_failures = 0;
  std::uint64_t db_failures = 0;
  std::uint64_t desyncs = 0;
  std::uint32_t reconnects = 0;

  void skip_folder(std::string_view folder_id) { skipped_folders.emplace(folder_id); }
  // True when the run must stop. A too-large failure only counts as permanent.
  bool record_fetch_failure(std::string_view text);
  // True when the run must stop.
  bool record_db_failure();
};

// With `kick` only messages without a body are taken and no repair runs; without it previews are back-filled,
// bodies without inline references marked resolved, and stored bodies with unresolved inline images retaken.
asio::awaitable<void> background_fetch_all_bodies(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                                                  std::string account_id, rt::CancellationToken token, bool kick);

}  // namespace brimlet::sync::imap_provider::body
