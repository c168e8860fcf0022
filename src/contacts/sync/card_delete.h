#pragma once
// The server side of a card the user deleted: a DELETE under the ETag the deletion was made on, and what a 412 there
// means, judged on the copy read back as an edit's 412 is. Shared by the command's delete and the pass's re-push.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "caldav/client/simple_webdav.h"
#include "caldav/errors.h"
#include "db/pool.h"

namespace brimlet::contacts::sync {

struct CardDelete {
  std::string contact_id;
  std::string raw_url;  // as stored on the row
  std::string url;      // resolved against the account's server
  std::optional<std::string> etag;
};

struct CardDeleteOutcome {
  enum class Kind {
    deleted,      // the card is gone from the server (or was already) and from the store
    conflict,     // another client changed it first: the card is back with the server's copy
    out_of_date,  // another client's copy that cannot be read: the card is back, marked out of date
    skipped,      // the row is no longer this deletion (revived, edited or gone): nothing was sent
    failed,       // `failure` says why; the caller records it as for any failed push
  };
  Kind kind = Kind::failed;
  // failed: the failure to record (status 0 when no answer, or no read of the copy, decided anything); conflict and
  // out_of_date: the 412 the user is told of.
  std::optional<caldav::errors::DavFailure> failure;
};

// The deletion of `card` carried out on the server and in the store. Our own text on the server (the card as the
// user deleted it, or a push of ours whose answer never came) is deleted under the ETag it has there; another
// client's copy is never deleted unseen.
asio::awaitable<CardDeleteOutcome> delete_card_on_server(db::pool::PoolHandle pool, std::string account_id,
                                                         const caldav::client::SimpleWebDav& dav, CardDelete card);

}  // namespace brimlet::contacts::sync
