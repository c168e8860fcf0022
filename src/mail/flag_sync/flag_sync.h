#pragma once
// Flag states reported by the server, applied to one folder's memberships and their messages. A membership with
// an unpushed local change (flags_dirty) is never written: the user's change wins until its push has finished.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "mail/imap_client/flags_search.h"

namespace brimlet::mail::flag_sync {

struct CondstoreApplied {
  std::size_t changed = 0;
  std::uint64_t watermark = 0;
};

// The watermark a batch of CONDSTORE changes lets the folder keep, from the one passed in: the highest MODSEQ
// seen, but below the lowest MODSEQ whose change could not be written (a failed write, or a membership whose
// local change was still pending), so that change is asked for again; never below the one passed in.
struct WatermarkTracker {
  explicit WatermarkTracker(std::uint64_t stored) : stored(stored), highest(stored) {}
  void seen(std::optional<std::uint64_t> modseq);
  void held(std::optional<std::uint64_t> modseq);  // this change must come again
  std::uint64_t result() const;

  std::uint64_t stored;
  std::uint64_t highest;
  std::optional<std::uint64_t> lowest_held;
  bool held_without_modseq = false;
};

// Never fails: a failed lookup writes nothing and keeps the watermark; single write failures are logged.
asio::awaitable<CondstoreApplied> apply_flag_updates_condstore(db::pool::PoolHandle pool, std::string folder_id,
                                                               std::vector<imap_client::ChangedFlagRecord> updates,
                                                               std::uint64_t watermark);
asio::awaitable<std::size_t> apply_flag_updates(db::pool::PoolHandle pool, std::string folder_id,
                                                std::vector<imap_client::FlagRecord> updates);

}  // namespace brimlet::mail::flag_sync
