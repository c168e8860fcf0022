/*
 * Writes flag states from the server to one folder's memberships. The uids of a batch are looked
 * up together, then the updates are written one by one in the given order, passing over uids
 * without a local message. The CONDSTORE variant also reports each outcome to a WatermarkTracker,
 * which works out how far the folder may advance. Failures are logged and not returned as errors.
 */
#include "mail/flag_sync/flag_sync.h"

#include <algorithm>
#include <limits>

#include "logging/log.h"
#include "mail/storage/records.h"
#include "mail/storage/server_flags.h"

namespace brimlet::mail::flag_sync {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::flag_sync";
// MODSEQs arrive unsigned; capping them here keeps them within a signed 64-bit integer.
constexpr std::uint64_t kMaxModseq = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Whether the row changed, skipped, or waits for a local push; the failure is logged here.
asio::awaitable<std::expected<storage::BridgeFlagWrite, std::string>> write_bridge_flags(
    db::pool::PoolHandle pool, std::string folder_id, std::string message_id, const std::vector<std::string>& flags,
    std::uint32_t uid) {
  // The storage call takes the message id before the folder id, the reverse of this helper; both
  // are strings, so a swap would still compile. The flags are only a reference and must outlive
  // this coroutine, which holds because both callers await it at once.
  auto written = co_await storage::update_bridge_flags(std::move(pool), std::move(message_id), std::move(folder_id),
                                                       storage::flags_json(flags));
  if (!written) logging::error(kTarget, "[Flags] 플래그 업데이트 실패 uid={}: {}", uid, written.error());
  co_return written;
}

template <typename Update>
std::vector<std::uint32_t> uids_of(const std::vector<Update>& updates) {
  std::vector<std::uint32_t> uids;
  uids.reserve(updates.size());
  for (const auto& u : updates) uids.push_back(u.uid);
  return uids;
}

}  // namespace

void WatermarkTracker::seen(std::optional<std::uint64_t> modseq) {
  if (modseq) highest = std::max(highest, std::min(*modseq, kMaxModseq));
}

void WatermarkTracker::held(std::optional<std::uint64_t> modseq) {
  // Without a MODSEQ there is no telling which watermark would bring the change back, so the whole
  // batch must not advance.
  if (!modseq) {
    held_without_modseq = true;
    return;
  }
  const auto capped = std::min(*modseq, kMaxModseq);
  lowest_held = lowest_held ? std::min(*lowest_held, capped) : capped;
}

// With 10 stored, 50 the highest seen and 30 the lowest held, the result is 29, so 30 is asked for
// again. If 5 was held instead, 4 would fall below the stored value and 10 stays.
std::uint64_t WatermarkTracker::result() const {
  if (held_without_modseq) return stored;
  if (!lowest_held) return highest;
  // The zero case is separate because an unsigned 0 - 1 would wrap to the largest value and lift
  // the bound.
  const std::uint64_t below = *lowest_held == 0 ? 0 : *lowest_held - 1;
  return std::max(stored, std::min(highest, below));
}

asio::awaitable<CondstoreApplied> apply_flag_updates_condstore(db::pool::PoolHandle pool, std::string folder_id,
                                                               std::vector<imap_client::ChangedFlagRecord> updates,
                                                               std::uint64_t watermark) {
  auto map = co_await storage::load_uid_message_map(pool, folder_id, uids_of(updates));
  if (!map) {
    logging::warn(kTarget, "[Flags] uid 조회 실패 — MODSEQ 보존 folder={}: {}", folder_id, map.error());
    // Handing back the old watermark lets the same changes be asked for again.
    co_return CondstoreApplied{0, watermark};
  }
  CondstoreApplied applied;
  WatermarkTracker tracker(watermark);
  for (const auto& update : updates) {
    // Recorded before the lookup, so that a uid without a local message does not hold the
    // watermark back.
    tracker.seen(update.modseq);
    auto found = map->find(update.uid);
    if (found == map->end()) continue;
    auto written = co_await write_bridge_flags(pool, folder_id, found->second, update.flags, update.uid);
    // The failure test must come first, as a failed result has no value to read. A skipped write
    // neither counts nor holds the watermark.
    if (!written || *written == storage::BridgeFlagWrite::dirty) {
      tracker.held(update.modseq);
    } else if (*written == storage::BridgeFlagWrite::changed) {
      ++applied.changed;
    }
  }
  applied.watermark = tracker.result();
  co_return applied;
}

// Has no watermark to hold back, so failed and dirty writes are merely left out of the count. A
// result of 0 can mean a failed lookup as well as no change.
asio::awaitable<std::size_t> apply_flag_updates(db::pool::PoolHandle pool, std::string folder_id,
                                                std::vector<imap_client::FlagRecord> updates) {
  auto map = co_await storage::load_uid_message_map(pool, folder_id, uids_of(updates));
  if (!map) {
    logging::warn(kTarget, "[Flags] uid 조회 실패 folder={}: {}", folder_id, map.error());
    co_return 0;
  }
  std::size_t changed = 0;
  for (const auto& update : updates) {
    auto found = map->find(update.uid);
    if (found == map->end()) continue;
    auto written = co_await write_bridge_flags(pool, folder_id, found->second, update.flags, update.uid);
    if (written && *written == storage::BridgeFlagWrite::changed) ++changed;
  }
  co_return changed;
}

}  // namespace brimlet::mail::flag_sync
