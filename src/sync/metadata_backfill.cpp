#include "sync/metadata_backfill.h"

#include "logging/log.h"

namespace brimlet::sync::metadata_backfill {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::metadata_backfill";
}  // namespace

asio::awaitable<void> start_if_enabled(std::optional<platform::AppHandle>, std::string account_id,
                                       db::pool::PoolHandle) {
  logging::debug(kTarget, "[MetadataBackfill] error.sync.backfill_unavailable: not wired account={}", account_id);
  co_return;
}

}  // namespace brimlet::sync::metadata_backfill
