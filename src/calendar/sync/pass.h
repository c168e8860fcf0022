#pragma once
// One account's CalDAV calendar sync pass: local edits re-pushed first, then the collections discovered and
// pulled, calendars that vanished removed, one default kept (a new default collection made syncable and pulled at
// once), instances re-expanded and pushed tombstones purged. The pass writes the stores only; its caller emits
// the change events. Also the small operations other parts share: the account's scope, the client rebuilt after a
// 401, and the first discovery's listing without pulls.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "caldav/errors.h"
#include "caldav/push_gate.h"
#include "caldav/user_sync.h"
#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"

namespace brimlet::calendar::sync {

struct SyncScope {
  bool events = true;
  bool todos = true;
  static asio::awaitable<SyncScope> for_account(db::pool::PoolHandle pool, std::string account_id);
};

struct CalendarSyncSummary {
  std::uint64_t calendars = 0;  // the listed collections the account syncs (an unsynced one is listed, not counted)
  std::int64_t events = 0;
  std::int64_t todos = 0;
  bool targets_changed = false;
  std::vector<std::string> unreadable;  // hrefs of members the pulls could not read, in pull order
};

using OptApp = std::optional<platform::AppHandle>;
using PushScanMode = caldav::push_gate::PushScanMode;

// A failure carries the status the server refused the pass's reads with (0 when none, or when the collections
// that failed were refused differently), for the failure event. With `progress` (a sync the user is waiting for)
// the pass tells what it reaches as it goes, and its re-push goes on in the background after a short wait.
asio::awaitable<std::expected<CalendarSyncSummary, caldav::errors::DavFailure>> sync_all(
    db::pool::PoolHandle pool, std::string account_id, OptApp app, rt::CancellationToken cancel, PushScanMode mode,
    std::shared_ptr<caldav::PassProgress> progress = nullptr);

// After a 401: the account's token force-expired, the credentials reloaded and a new client connected.
asio::awaitable<std::optional<caldav::client::DavCalDavClient>> refresh_caldav_client(
    db::pool::PoolHandle pool, std::string account_id, caldav::client::DavAuth refused);

// The first discovery's stage: calendar rows created or refreshed, nothing pulled; the number of collections, and
// whether the default it switched on joined the stored sync targets (which then need a settings push).
struct DiscoveredCalendars {
  std::uint64_t calendars = 0;
  bool targets_changed = false;
};
asio::awaitable<std::expected<DiscoveredCalendars, std::string>> discover_calendars_only(db::pool::PoolHandle pool,
                                                                                         std::string account_id);

// Where the client's requests go; tests replace it with their own, a null value puts the program's back.
void set_transport_for_tests(std::shared_ptr<const caldav::client::DavTransport> transport);
std::shared_ptr<const caldav::client::DavTransport> current_transport();

// The re-push of local changes that the server has not received, run before discovery (repush.h); tests may put
// their own in, nullptr puts the real one back.
struct RepushArgs {
  db::pool::PoolHandle pool;
  std::string account_id;
  caldav::client::DavCredentials credentials;
  OptApp app;
  SyncScope scope;
  PushScanMode mode = PushScanMode::Scheduled;
};
using RepushFn = std::function<asio::awaitable<std::expected<void, std::string>>(RepushArgs)>;
void install_repush_dirty(RepushFn repush);
asio::awaitable<std::expected<void, std::string>> repush_dirty(RepushArgs args);

// The entry the share acceptance and the attendee response call (no window handle, Scheduled). Tests may put their
// own pass in; nullptr puts the real one back.
using SyncAllFn = std::function<asio::awaitable<std::expected<void, std::string>>(
    db::pool::PoolHandle pool, std::string account_id, rt::CancellationToken cancel)>;
asio::awaitable<std::expected<void, std::string>> sync_all(db::pool::PoolHandle pool, std::string account_id,
                                                           rt::CancellationToken cancel);
void install_sync_all(SyncAllFn pass);

}  // namespace brimlet::calendar::sync
