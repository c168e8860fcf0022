#pragma once
// The delete of one UID of a resource several UIDs share is a rewrite of it without that UID. Refused (412) over
// another client's write there, it meets a conflict only when that write changed this UID's part: a change of
// another item's part is no reason to keep the item the user deleted, and the delete goes onto that copy instead,
// every other part kept as the server holds it.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "caldav/client/simple_webdav.h"
#include "caldav/errors.h"

namespace brimlet::calendar::sync {

// The rewrite of `copy` (the server's, read after the 412) without `uid`, under its ETag: the PUT's answer; the
// copy's own ETag with nothing sent when it holds no part of `uid` any more (another client removed it). None when
// the refusal stands: the copy's part of `uid` is none of `ours` (the texts the rows and our unanswered writes hold
// for it), or the copy cannot be cut into parts. `unanswered` goes with the PUT, as with any write of the resource.
asio::awaitable<std::optional<caldav::client::EtagResult>> delete_onto_anothers_write(
    const caldav::client::SimpleWebDav& dav, std::string url, std::string uid, caldav::errors::ServerCopy copy,
    const std::vector<std::string>& ours, std::vector<std::string> unanswered);

}  // namespace brimlet::calendar::sync
