#pragma once
// An edit whose resource is gone from its address (its update met 412, then 404): another client moved the event,
// or a move of ours landed though its answer was lost or read as a failure. The same UID is looked for in the
// calendars the user syncs; the edit follows it there only when the copy there is the version the edit is based on
// (its ETag) or a text of ours whose answer never came. Then the series' rows take that calendar, address and ETag
// as their base, still unsent, and the next push sends the edit there. Otherwise nothing moves, and the caller keeps
// the edit listed as not sent.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "caldav/client/credentials.h"
#include "caldav/client/multistatus.h"
#include "db/pool.h"

namespace brimlet::calendar::sync {

struct MovedCopyChoice {
  std::string calendar_id;
  caldav::client::DavResource resource;
};

// The copy an edit may follow, among `found` (the UID query's resources): holding `uid`, at another address than
// `old_href`, under one of `calendars` (id, full URL) that the user syncs, and the edit's base (`base_etag`) or one of
// `unanswered`. Pure, so that the rule is tested without a server.
std::optional<MovedCopyChoice> moved_copy_to_follow(const std::vector<caldav::client::DavResource>& found,
                                                    const std::string& uid, const std::string& old_href,
                                                    const std::optional<std::string>& base_etag,
                                                    const std::vector<std::string>& unanswered,
                                                    const std::vector<std::pair<std::string, std::string>>& calendars,
                                                    const std::string& base_url);

// True when the rows now stand on the moved copy (to be pushed there); false when nothing was found to follow or a
// step failed (logged).
// The series of `uid` in `calendar_id`, its edit based on its rows' stored base ETag.
asio::awaitable<bool> follow_moved_event(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                         std::string calendar_id, std::string old_href, std::string uid);

}  // namespace brimlet::calendar::sync
