#pragma once
// The local half of an answer Google accepted: the row takes the server's attendee list and the user's own
// PARTSTAT. Its TRANSP and ETag follow the server only on a row with no local edits waiting to be pushed, so an
// answer never overwrites what the push is about to send. A failure here is logged, never returned: the server
// holds the answer and the next sync brings the row in line.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "db/pool.h"
#include "gmail/calendar/models.h"

namespace brimlet::calendar::google_rsvp {

// The values the commit writes, in the statement's order.
struct LocalAnswer {
  std::string attendees_json;
  std::optional<std::string> self_partstat, transp, etag;
};
LocalAnswer local_answer_of(const gmail::calendar::models::GEvent& patched, const std::string& own_address);

asio::awaitable<void> commit_local(db::pool::PoolHandle pool, std::string row_id,
                                   gmail::calendar::models::GEvent patched, std::string own_address);

}  // namespace brimlet::calendar::google_rsvp
