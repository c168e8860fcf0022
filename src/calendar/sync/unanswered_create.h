#pragma once
// A create sent again whose earlier send may have landed (its answer never came, or came and was not recorded before
// the program stopped): another client may have moved the created item since, and a create at the old address, where
// nothing stands any more, would put the item on the server a second time. So before the resend, an empty old address
// has the item's UID looked for in the other calendars the user syncs; a calendar that refuses the UID search is
// listed instead. A copy found there is the item (its UID is the program's own): the rows take that calendar and
// address, and whatever the user changed since goes there as an edit.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "caldav/client/credentials.h"
#include "caldav/errors.h"
#include "caldav/unanswered_put.h"
#include "calendar/storage/move_state.h"
#include "calendar/sync/moved_resource.h"
#include "db/pool.h"

namespace brimlet::calendar::sync {

// Where a create stands before its resend. `landed`: the old address holds one of the texts sent, under this ETag;
// the create landed there, and what the rows hold now goes over it as an edit of that version (sent again as a
// create, another client's move of it in between would leave the item on the server twice).
struct CreateLook {
  Follow follow = Follow::nowhere;
  std::optional<std::string> landed{};
};

// Where the create of `uid` in `calendar_id`, meant for `old_href`, stands before its resend, `unanswered` the texts
// sent for it whose answers never came (none: nothing to look for, `nowhere`). `followed`: the rows now stand on the
// copy found elsewhere, to be pushed there; `nowhere`: the old address holds it (`landed` when it holds a text of
// ours) or no other calendar does, and the create goes out as it is; `undecided`: a read failed (logged), and the
// create waits for a later try.
asio::awaitable<CreateLook> follow_unanswered_create(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                                 storage::ItemKind kind, std::string calendar_id, std::string old_href,
                                                 std::string uid, std::vector<std::string> unanswered);

// follow_unanswered_create over the texts kept unanswered for `key`: the look any push takes before it sends a create
// (a pass's, or a command's edit made before the pass came) once an earlier send of it may have landed. Nothing
// kept: `nowhere`, the create goes as it is.
asio::awaitable<CreateLook> before_create_resend(db::pool::PoolHandle pool, const caldav::client::DavCredentials& creds,
                                                 storage::ItemKind kind, caldav::unanswered_put::Key key,
                                                 std::string calendar_id, std::string href, std::string uid);

// The failure a create waits with when that look could not be made.
caldav::errors::DavFailure create_not_looked_up();

}  // namespace brimlet::calendar::sync
