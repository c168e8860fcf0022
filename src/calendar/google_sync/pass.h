#pragma once
// One Google Calendar pass of an account, under its "calendar" lock: the calendar list, the push of dirty events
// (masters before exceptions), the poll of Meet conferences still being created, the pull of each synced
// calendar and the expansion of instances. A refused token is expired and the whole pass runs once more.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "calendar/google_sync/client.h"
#include "calendar/google_sync/store_calls.h"
#include "calendar/google_sync/unpushed.h"
#include "calendar/models.h"
#include "rt/cancellation.h"

namespace brimlet::calendar::google_sync {

struct PassCounts {
  std::uint64_t calendars = 0;  // calendar list entries, synced or not
  std::uint64_t events = 0;     // saved by the pulls
  std::vector<UnpushedRow> unpushed;  // rows whose push failed
};

asio::awaitable<std::expected<PassCounts, std::string>> sync_all(std::string account_id,
                                                                 std::optional<platform::AppHandle> app,
                                                                 db::pool::PoolHandle pool,
                                                                 rt::CancellationToken cancel);
asio::awaitable<GResult<PassCounts>> sync_all_inner(db::pool::PoolHandle pool, std::string account_id,
                                                    rt::CancellationToken cancel,
                                                    std::optional<platform::AppHandle> app);
asio::awaitable<GResult<PassCounts>> sync_all_with_client(GoogleCalendarClient client, db::pool::PoolHandle pool,
                                                          std::string account_id, rt::CancellationToken cancel);

}  // namespace brimlet::calendar::google_sync
