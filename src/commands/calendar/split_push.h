#pragma once
// The two server writes of a split: the existing series' shortened resource under the turn and precondition its
// command took before writing, then the new series' resource created at its own address under a turn of its own.
#include <chrono>
#include <optional>
#include <string>

#include "caldav/client/put_precondition.h"
#include "caldav/push_queue.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

struct SplitHalf {
  std::string event_id, calendar_id, uid, url, text;
  std::optional<std::string> updated_at;  // none when the read after the save failed: nothing is stamped or claimed
  std::chrono::sys_time<std::chrono::nanoseconds> marked_in_flight_at;  // the in-flight mark the save wrote
};

// The cut goes first; the new series is sent once the cut has landed. Unsettled, the cut keeps the new series
// waiting, pending, for the pass that settles it (the link is stored with the split); told lost for good, the cut
// takes the new series with it unsent: a split is one user action, never listed half applied beside the copy that won.
void split_push_task(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id,
                     SplitHalf existing, std::optional<std::string> prev_etag, caldav::client::IpcPutPre precondition,
                     caldav::push_queue::PushTicket ticket, SplitHalf tail, caldav::push_queue::PushTicket tail_ticket);

}  // namespace brimlet::commands::calendar
