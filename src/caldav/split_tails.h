#pragma once
// The new series a split made waits on the write of the series the split ended (its cut): a split is one user
// action, so the new series reaches the server only beside a cut that landed, and never beside the whole series
// another client's copy kept. The link is a column of the new series' row (`split_cut_id`), written with the split
// and settled with the verdict of the cut's write, in that verdict's transaction, so that a kill between any two
// steps leaves the new series still waiting, sent, or gone, never sent beside a cut that lost.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "caldav/push_machine.h"
#include "db/pool.h"
#include "db/sqlite.h"

namespace brimlet::caldav::split_tails {

// After the verdict taken by the rows `ids` of one series (on `conn`, in the verdict's transaction): a write that
// landed frees the new series waiting on those rows (and a new series that landed waits no more); a write lost to
// another client's copy (read, or held out of date by a 412 over one that cannot be read), or refused for good, drops
// the new series waiting on it, never sent. How many new series' rows were dropped.
std::expected<std::int64_t, std::string> settle_on(db::Connection& conn, const std::vector<std::string>& ids,
                                                   const push_machine::Verdict& verdict);

// Whether the series `uid` of a calendar is a split's new series whose cut has not landed yet: it is not sent, and
// stays pending (no failure, nothing told) until the cut's verdict frees or drops it. The re-push scan leaves such a
// series out by the same rule.
asio::awaitable<bool> waits_on_cut(db::pool::PoolHandle pool, std::string calendar_id, std::string uid);

// The uids of the new series that wait on the cut of the series `uid` of a calendar (its landing frees them).
asio::awaitable<std::vector<std::string>> tails_of(db::pool::PoolHandle pool, std::string calendar_id,
                                                   std::string uid);

}  // namespace brimlet::caldav::split_tails
