#pragma once
// The move of a contact into another address book of its account: the row takes its new UID and resource with
// every server state cleared, and, when the old resource exists on the server, a tombstone stays behind for the
// DELETE of the old place; both in one transaction.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "contacts/fields.h"
#include "db/pool.h"

namespace brimlet::contacts::relocate {

using fields::Opt;

struct Tombstone {
  std::string id, old_url;
  Opt etag;  // the If-Match of the old resource's DELETE
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

struct NoChange {
  friend bool operator==(const NoChange&, const NoChange&) = default;
};
struct MoveOnly {  // never reached the server: nothing to delete
  friend bool operator==(const MoveOnly&, const MoveOnly&) = default;
};
struct MoveLeavingTombstone {
  Opt etag;
  friend bool operator==(const MoveLeavingTombstone&, const MoveLeavingTombstone&) = default;
};
using RelocationPlan = std::variant<NoChange, MoveOnly, MoveLeavingTombstone>;

// The tombstone carries the ETag the server last gave; after a local edit that is the last known one.
RelocationPlan plan_relocation(std::string_view current_book, std::string_view target_book, const Opt& url,
                               const Opt& etag, const Opt& last_known_etag);

// None when nothing had to be deleted; failures are keyed texts.
asio::awaitable<std::expected<std::optional<Tombstone>, std::string>> relocate_contact(
    db::pool::PoolHandle pool, std::string contact_id, std::string target_book_id, std::string new_uid,
    std::string new_url);

}  // namespace brimlet::contacts::relocate
