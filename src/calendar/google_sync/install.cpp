/*
 * Assigns three coroutines to the shared object that sync::neighbours::get() hands out. Each moves
 * its arguments into the matching Google pass, hands a failure on and folds the result into
 * DomainCounts. The slots are filled only once install_sync_neighbours has run, and running it
 * again assigns the same functions.
 */
#include "calendar/google_sync/install.h"

#include "calendar/google_sync/calendar_list.h"
#include "calendar/google_sync/pass.h"
#include "calendar/google_tasks_sync/pass.h"
#include "sync/neighbours.h"

namespace brimlet::calendar::google_sync {

void install_sync_neighbours() {
  using sync::neighbours::DomainCounts;
  using sync::neighbours::OptApp;
  auto& n = sync::neighbours::get();
  n.google_calendar = [](db::pool::PoolHandle pool, std::string account_id, OptApp app,
                         rt::CancellationToken token) -> sync::neighbours::Outcome<DomainCounts> {
    auto counts = co_await sync_all(std::move(account_id), std::move(app), std::move(pool), std::move(token));
    if (!counts) co_return std::unexpected(std::move(counts.error()));
    // DomainCounts is filled by position, so the order of these values matters; the last is how
    // many entries the pass reports as unpushed.
    co_return DomainCounts{counts->calendars, counts->events, 0, false, counts->unpushed.size()};
  };
  n.google_tasks = [](db::pool::PoolHandle pool, std::string account_id, OptApp app,
                      rt::CancellationToken token) -> sync::neighbours::Outcome<DomainCounts> {
    auto counts = co_await google_tasks_sync::sync_all(std::move(account_id), std::move(app), std::move(pool),
                                                       std::move(token));
    if (!counts) co_return std::unexpected(std::move(counts.error()));
    co_return DomainCounts{counts->lists, counts->todos, counts->todos, false, counts->unpushed.size()};
  };
  // The token is unnamed because discovery takes none, so cancelling the round does not reach this
  // call through it.
  n.discover_google_calendars = [](db::pool::PoolHandle pool, std::string account_id, OptApp app,
                                   rt::CancellationToken) -> sync::neighbours::Outcome<DomainCounts> {
    auto found = co_await discover_calendars_only(std::move(pool), std::move(account_id), std::move(app));
    if (!found) co_return std::unexpected(found.error().display());
    co_return DomainCounts{*found, 0, 0, false};
  };
}

}  // namespace brimlet::calendar::google_sync
