#pragma once
// A write of a resource several UIDs share carries every other UID's part. For an item with an edit the server has
// not taken (unsent, waiting its turn, or refused for good) the row holds that edit, which the write would slip onto
// the server inside another item's request, decided by no push of its own; it carries the server's part of that item
// instead, read from the resource's current copy, and the item's own push sends its edit in its turn.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "caldav/client/credentials.h"
#include "caldav/errors.h"
#include "calendar/storage/shared_resource.h"
#include "db/pool.h"

namespace brimlet::calendar::sync {

// The parts carried in place of the rows' texts, and the version of the copy they were read from (none when nothing
// was read): the version whose parts they are, which the rows' own may not be.
struct SharersParts {
  storage::PartsInPlace parts;
  std::optional<std::string> read_at;
};

// The parts to carry at `href` (the stored address; `url` resolved) for the other UIDs there with an edit the server
// has not taken: empty, and nothing read, when there are none; a failure when the copy could not be read. Read once
// the write's turn is ours, so that the copy holds what the writes before it there left.
asio::awaitable<std::expected<SharersParts, caldav::errors::DavFailure>> unsent_sharers_server_parts(
    db::pool::PoolHandle pool, const caldav::client::DavCredentials& creds, std::string calendar_id, std::string href,
    std::string url, std::string uid);

// The version a write of the shared resource went over, for the other items' rows and the writes after it in turn:
// `sent_over` (the precondition's, or the copy the write was laid onto), unless the write was answered with the very
// version the parts carried in place were read from, which it then left as it was (our text had landed, and the 412
// found the copy to be it): the carried parts are that version's own, not the bases of the others' unsent edits.
std::optional<std::string> version_written_over(std::optional<std::string> sent_over,
                                                const std::optional<std::string>& landed,
                                                const std::optional<std::string>& parts_read_at);

}  // namespace brimlet::calendar::sync
