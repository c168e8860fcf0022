#pragma once
// Which of two resources of one UID in a calendar is the user's item, and which another client's copy of it (an
// import under another name). A resource keeps its name and ETag when it is moved, by another client or by a move of
// ours whose answer was lost: a member whose name and ETag are those of a row of the account in another calendar
// that a write of ours went out for, or of such a row a pull dropped there lately when its member left that listing,
// is the item that row stood for. A row only ever read from the server (another client's import) makes no member
// the item: moved beside the user's own, it stays the copy. Calendars are pulled one after another, in no order the
// item's way between them follows: the dropped rows are remembered for that.
#include <compare>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/storage/folders.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::calendar::storage {

// The version a member departed under when the rows it left knew none the server holds for sure (their last text may
// have landed with its answer lost): any member of that name is the item.
inline constexpr std::string_view kAnyVersion = "";

struct DepartedMember {
  std::string account_id, url, etag;
  auto operator<=>(const DepartedMember&) const = default;
};

// Clean rows standing on these members, each one a write of ours went out for, left their calendar because its
// listing no longer names them.
StoreResult<void> note_departed_members_on(db::Connection& conn, const std::set<DepartedMember>& members);

// Of `members` (href, ETag) read in `calendar_id`, the hrefs that are an item of the account come from elsewhere, as
// above.
StoreResult<std::set<std::string>> arrived_items_on(
    db::Connection& conn, const std::string& calendar_id,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& members);

}  // namespace brimlet::calendar::storage
