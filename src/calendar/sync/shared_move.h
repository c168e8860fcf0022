#pragma once
// Moving one event out of a resource that other events share with it. A WebDAV MOVE takes the whole resource, so
// the source calendar would lose every other event in it. Instead the event's own part is created at the target
// and the source resource is written again without it, under the ETag its rows know: a change the server took in
// the meantime is not overwritten, the move is refused and the target copy taken back.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "caldav/client/credentials.h"
#include "db/pool.h"

namespace brimlet::calendar::sync {

struct SharedMoveArgs {
  db::pool::PoolHandle pool;
  caldav::client::DavCredentials credentials;
  std::string calendar_id;  // the source calendar
  std::string stored_url;   // the resource's url as its rows keep it
  std::string uid;          // the event that moves
  std::string target_url;   // full URL of the new resource
};

struct NotShared {};  // no other event lives at the source: the caller moves the resource whole
struct MovedOut {
  std::optional<std::string> target_etag;
};
using SharedMove = std::variant<NotShared, MovedOut>;

// An error text leaves the server as it was (the target copy deleted again); "412 Precondition Failed" in it means
// the source changed on the server since the last pull.
asio::awaitable<std::expected<SharedMove, std::string>> move_out_of_shared_resource(SharedMoveArgs args);

}  // namespace brimlet::calendar::sync
