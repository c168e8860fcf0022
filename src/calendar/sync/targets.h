#pragma once
// Which CalDAV collections an account synchronises. The choice lives twice: as each calendar row's `is_sync` and
// as two lists of collection paths in the synced settings ("calendarSyncTargets", "todoSyncTargets") that travel
// to the user's other devices. Once a list exists it wins and the flags follow it; before that, the flags seed it.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"

namespace brimlet::calendar::sync::targets {

template <typename T>
using TargetsResult = std::expected<T, std::string>;

// (settings section, key) of a calendar type's list: "event"/"mixed" → ("calendar", "calendarSyncTargets"),
// "todo" → ("todo", "todoSyncTargets"); none for every other type.
std::optional<std::pair<std::string, std::string>> sync_targets_key_for(std::string_view calendar_type);
// The calendar types a key's list covers.
std::vector<std::string> types_for_key(std::string_view key);

struct SyncTargetsLocation {
  enum class Kind { Main, Sub } kind = Kind::Main;
  std::string account_id;  // Sub only
  // The settings scope of a section: the section itself for the main account, "account:<id>" for a sub account.
  std::string scope_for(std::string_view section) const;
};
// None when the account keeps no lists (also on every failure of the decision).
asio::awaitable<std::optional<SyncTargetsLocation>> sync_targets_location(db::pool::PoolHandle pool,
                                                                          std::string account_id);

// A stored value read as a list of strings: only an array whose elements are all strings is a list.
std::optional<std::vector<std::string>> as_string_array(std::string_view stored_json);

// Equal when the DAV paths match after one trailing '/' is dropped; scheme, host, query and fragment ignored,
// letter case and percent-encoding significant.
bool url_collection_equal(std::string_view a, std::string_view b);
// The segment after "/calendars/user/", up to the next '/'; none when absent or empty.
std::optional<std::string> extract_principal_owner(std::string_view url);

// Which list entries a server listing no longer backs. An entry stays when it is a listed collection's href or a
// listed href, or names a local calendar that is the default or was made within the last five minutes.
struct LocalCalendarRef {
  std::string url;
  bool is_default = false;
  bool recent = false;  // created_at later than now minus 300 s
};
struct PruneSplit {
  std::vector<std::string> kept, removed;
};
PruneSplit split_for_prune(const std::vector<std::string>& entries, const std::vector<std::string>& collection_hrefs,
                           const std::vector<std::string>& listed_hrefs, const std::vector<LocalCalendarRef>& locals);

asio::awaitable<TargetsResult<std::vector<std::string>>> synced_paths(db::pool::PoolHandle pool,
                                                                     std::string account_id,
                                                                     std::vector<std::string> types);
// True when a missing list was backfilled into the settings; existing lists are applied to the `is_sync` flags.
asio::awaitable<TargetsResult<bool>> reconcile_sync_targets(db::pool::PoolHandle pool, std::string account_id);
// True when the list was written; false when skipped (no list location, no list for the type, already listed).
asio::awaitable<TargetsResult<bool>> add_url_to_sync_targets(db::pool::PoolHandle pool, std::string account_id,
                                                             std::string calendar_type, std::string url);
// Drops every entry naming the collection and stores the rest as paths. True when the list was written (also when
// nothing was listed); false when skipped (no list location, no list for the type).
asio::awaitable<TargetsResult<bool>> remove_url_from_sync_targets(db::pool::PoolHandle pool, std::string account_id,
                                                                  std::string calendar_type, std::string url);
asio::awaitable<bool> is_listed_in_sync_targets_for_type(db::pool::PoolHandle pool, std::string account_id,
                                                         std::string calendar_type, std::string url);
// Drops entries the server no longer lists; only with a complete, non-empty listing. True when a list was written.
struct ListingView {
  std::vector<std::string> collection_hrefs;
  std::vector<std::string> listed_hrefs;
  bool complete = false;
};
asio::awaitable<TargetsResult<bool>> prune_sync_targets(db::pool::PoolHandle pool, std::string account_id,
                                                        ListingView listing, std::vector<LocalCalendarRef> locals);

// Routes a push of changed lists to the main account's or the sub account's settings synchronisation.
void queue_sync_targets_push(const std::string& account_id, const std::string& context,
                             std::vector<std::string> changed_keys, bool is_sub);
asio::awaitable<void> queue_sync_targets_push_for(db::pool::PoolHandle pool, std::string account_id,
                                                  std::string context, std::vector<std::string> changed_keys);

}  // namespace brimlet::calendar::sync::targets
