#include "calendar/sync/wiring.h"

#include "caldav/client/known_homes.h"
#include "caldav/collection_writes.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/targets.h"
#include "settings/sub_sync.h"
#include "sync/neighbours.h"

namespace brimlet::calendar::sync {

void install_neighbours(db::pool::PoolHandle pool) {
  namespace nb = brimlet::sync::neighbours;
  auto& n = nb::get();
  // The DAV homes found by any pass are kept with the account, for the passes after a restart.
  caldav::client::keep_homes_in(pool);
  // Every write of the program's to a collection is counted with its row, for the pulls that follow.
  caldav::collection_writes::keep_in(pool);
  n.caldav = [](db::pool::PoolHandle pool, std::string account_id, nb::OptApp app,
                rt::CancellationToken cancel) -> asio::awaitable<std::expected<nb::DomainCounts, std::string>> {
    auto summary = co_await sync_all(std::move(pool), std::move(account_id), std::move(app), std::move(cancel),
                                     PushScanMode::Scheduled);
    if (!summary) co_return std::unexpected(std::move(summary.error().text));
    nb::DomainCounts counts;
    counts.collections = summary->calendars;
    counts.items = static_cast<std::uint64_t>(summary->events);
    counts.todos = static_cast<std::uint64_t>(summary->todos);
    counts.targets_changed = summary->targets_changed;
    co_return counts;
  };
  n.discover_caldav_calendars = [](db::pool::PoolHandle pool, std::string account_id, nb::OptApp,
                                   rt::CancellationToken) -> asio::awaitable<std::expected<nb::DomainCounts, std::string>> {
    auto found = co_await discover_calendars_only(std::move(pool), std::move(account_id));
    if (!found) co_return std::unexpected(found.error());
    nb::DomainCounts counts;
    counts.collections = found->calendars;
    counts.targets_changed = found->targets_changed;
    co_return counts;
  };
  // Not a coroutine itself: the capture would have to outlive every push it starts.
  n.queue_sync_targets_push = [pool](platform::AppHandle, std::string account_id, std::string context) {
    return targets::queue_sync_targets_push_for(pool, std::move(account_id), std::move(context), {});
  };
  settings::sub_sync::install_reconcile_sync_targets(
      [](db::pool::PoolHandle pool, std::string account_id) -> asio::awaitable<std::expected<bool, std::string>> {
        auto done = co_await targets::reconcile_sync_targets(std::move(pool), std::move(account_id));
        co_return done;
      });
}

}  // namespace brimlet::calendar::sync
