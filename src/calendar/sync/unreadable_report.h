#pragma once
// How a pass tells the page of the members of one collection it could not read: a few by name, then one event
// that counts the rest, so that a server of thousands of broken members costs the page a handful of events per
// pass (the pass's answer names every one).
#include <cstddef>
#include <string>
#include <vector>

#include "calendar/sync/collection_pull.h"
#include "platform/app_handle.h"

namespace brimlet::calendar::sync {

// Members of one collection told one by one in a pass; any more are told by one summary event.
inline constexpr std::size_t kUnreadableToldByName = 3;
// The most characters of a member's name a message carries.
inline constexpr std::size_t kToldHrefCharacters = 200;

// "db:calendar_sync_failed" (op "pull") for the first members, each with the id of its stored row (else its href);
// with more, one more for the collection (kind "calendar", its row's id) whose message counts them all.
void report_unreadable(const platform::AppHandle& app, const std::string& calendar_id,
                       const std::vector<collection_pull::UnreadableResource>& unreadable);

// "db:calendar_sync_failed" (status 412) for each unsent edit whose out-of-date copy read again as another client's,
// which won over it.
void report_read_conflicts(const platform::AppHandle& app, const std::vector<collection_pull::ReadConflict>& conflicts);

}  // namespace brimlet::calendar::sync
