#pragma once
// One calendar row per listed collection: find it by its host-less path (with or without a trailing '/'), settle
// the collection's calendar type, and create or refresh the row from the collection's properties. The ctag, the
// stored type and the sync switch are never touched here: they move only with a complete pull or the user's choice.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "caldav/client/dav_clients.h"
#include "db/pool.h"

namespace brimlet::calendar::sync::collection_pull {

struct LocalCalendarState {
  std::string id;
  std::optional<std::string> ctag, calendar_type;
};

// A database error counts as no row.
asio::awaitable<std::optional<LocalCalendarState>> load_local_calendar_state(db::pool::PoolHandle pool,
                                                                             std::string account_id, std::string path);
// The collection's own type, else the stored row's; none leaves the collection for a later cycle.
std::optional<std::string> resolve_remote_type(const std::string& url, const std::optional<std::string>& remote_type,
                                               const std::optional<std::string>& local_type);
asio::awaitable<std::expected<std::string, std::string>> ensure_calendar_row(
    std::optional<std::string> existing_id, db::pool::PoolHandle pool, std::string account_id, std::string path,
    std::string calendar_type, caldav::client::DavCollection collection);

}  // namespace brimlet::calendar::sync::collection_pull
