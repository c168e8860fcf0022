#pragma once
// A write of one UID of a resource several UIDs share rewrites all of it: a delete writes it without that UID, an
// edit with that UID's part replaced. Refused (412) over another client's write there, it meets a conflict only when
// that write changed this UID's part: a change of another item's part is no reason to keep the item the user deleted
// or to drop the user's edit, and the write goes onto that copy instead, every other part kept as the server holds it.
// The copy's part of the UID is ours when it is the text the edit was made on (its base) or one we sent.
#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/put_precondition.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/errors.h"
#include "db/pool.h"

namespace brimlet::calendar::sync {

// Whether `part` (a copy's part of `uid`) is one of `texts`, each read as its part of `uid`.
bool part_is_one_of(const std::string& part, const std::string& uid, const std::vector<std::string>& texts);

// The rewrite of `copy` (the server's, read after the 412) without `uid`, under its ETag: the PUT's answer; the
// copy's own ETag with nothing sent when it holds no part of `uid` any more (another client removed it). None when
// the refusal stands: the copy's part of `uid` is none of `ours` (the texts the rows and our unanswered writes hold
// for it), or the copy cannot be cut into parts. `unanswered` goes with the PUT, as with any write of the resource.
asio::awaitable<std::optional<caldav::client::EtagResult>> delete_onto_anothers_write(
    const caldav::client::SimpleWebDav& dav, std::string url, std::string uid, caldav::errors::ServerCopy copy,
    const std::vector<std::string>& ours, std::vector<std::string> unanswered);

// A shared resource's write for one UID, and the version it went over when that was another client's copy rather
// than the precondition's (the other UIDs' rows then do not hold what the server has under the new version).
struct SharedPut {
  caldav::client::EtagResult written;
  std::optional<std::string> onto;
  // The version of the copy the other items' parts carried in place were read from (version_written_over).
  std::optional<std::string> parts_read_at{};
};

// put_with's PUT of `body` (the resource as the edit of `uid` writes it) under `precondition`. Refused (412) over
// another client's copy, as an update, whose part of `uid` is the base the rows' unsent edit was made on or one of
// `unanswered`: their copy with that part replaced by the edit's, under their ETag. Otherwise the answer as it came.
// `note` goes with the first PUT, whose text it is about.
asio::awaitable<SharedPut> put_shared_edit(const caldav::client::SimpleWebDav& dav, db::pool::PoolHandle pool,
                                           std::string calendar_id, std::string uid, std::string url, std::string body,
                                           std::string content_type, caldav::client::PutPrecondition precondition,
                                           std::function<bool(std::string_view)> readable,
                                           std::vector<std::string> unanswered,
                                           caldav::client::AnswerNote note = {});

}  // namespace brimlet::calendar::sync
