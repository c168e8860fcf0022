#pragma once
// A write of a resource several UIDs share carries every other UID's part. For an item with an edit the server has
// not taken (unsent, waiting its turn, or refused for good) the row holds that edit, which the write would slip onto
// the server inside another item's request, decided by no push of its own; it carries the server's part of that item
// instead, read from the resource's current copy, and the item's own push sends its edit in its turn.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "caldav/client/credentials.h"
#include "caldav/errors.h"
#include "calendar/storage/shared_resource.h"
#include "db/pool.h"

namespace brimlet::calendar::sync {

// The parts to carry at `href` (the stored address; `url` resolved) for the other UIDs there with an edit the server
// has not taken: empty, and nothing read, when there are none; a failure when the copy could not be read. Read once
// the write's turn is ours, so that the copy holds what the writes before it there left.
asio::awaitable<std::expected<storage::PartsInPlace, caldav::errors::DavFailure>> unsent_sharers_server_parts(
    db::pool::PoolHandle pool, const caldav::client::DavCredentials& creds, std::string calendar_id, std::string href,
    std::string url, std::string uid);

}  // namespace brimlet::calendar::sync
