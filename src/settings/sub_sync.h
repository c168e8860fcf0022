#pragma once
// The settings of a sub account that has its own backend identity, kept in step with its own user-settings
// document: eleven values (the account row's name and colour, nine settings of its "account:<id>" scope). Each
// account's runs (the first synchronisation, pulls, pushes) are serialised by its own lock, held across GET and PUT;
// a push request waiting for the lock takes over from a pull. Local writes are compare-and-set against the
// snapshot taken before the GET, so a value the user edits meanwhile is never overwritten.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/mutex.h"
#include "settings/repo.h"
#include "settings/sync_client.h"

namespace brimlet::settings::sub_sync {

using Json = nlohmann::json;

enum class TargetKind { account_name, account_color, setting };

struct LocalTarget {
  TargetKind kind = TargetKind::setting;
  std::string key;  // for a setting

  static LocalTarget account_name() { return {TargetKind::account_name, {}}; }
  static LocalTarget account_color() { return {TargetKind::account_color, {}}; }
  static LocalTarget setting(std::string key) { return {TargetKind::setting, std::move(key)}; }
  bool operator==(const LocalTarget&) const = default;
};

struct SubSyncKey {
  TargetKind kind;
  std::string_view local_key;  // the setting's key; empty for the two columns
  std::string_view section;
  std::string_view server_key;

  std::string name() const;  // "<section>.<server_key>"
  bool is_signature_selection() const;
  bool is_sync_targets() const;
  bool is_list() const;
};

const std::array<SubSyncKey, 11>& sub_sync_keys();

inline constexpr std::string_view kBootstrappedFlag = "subSettingsBootstrapped";
inline constexpr std::string_view kPushPendingFlag = "subSettingsPushPending";
inline constexpr std::string_view kTargetsPulledFlag = "subSyncTargetsPulled";
std::string pending_marker(const SubSyncKey& key);

struct SyncSlot {
  rt::Mutex lock;
  std::atomic<int> waiting_pushes{0};
};
std::shared_ptr<SyncSlot> slot_for(const std::string& account_id);

struct SyncOutcome {
  SettingsResult<void> result;
  std::vector<std::string> changed_keys;
  bool not_target = false;
  bool account_changed = false;
};

// --- Pure rules ---------------------------------------------------------------------------------------------------

// The non-null value at document[section][server_key].
std::optional<Json> server_value(const Json& document, const SubSyncKey& key);
std::optional<Json> accept_server_value(const SubSyncKey& key, const Json& value);
Json& section_mut(Json& document, std::string_view section);
void ensure_version(Json& document);
// Sets the key in its section, or removes it (without making the section) when there is no value.
void set_in_document(Json& document, const SubSyncKey& key, const std::optional<Json>& value);

enum class Branch { skip_first_sync, first_sync, push, skip_pull, pull };
Branch choose_branch(bool bootstrapped, bool push_wanted, int waiting_pushes);

// The raw local text of each of the eleven values, in table order (none: no live row, or a NULL column).
struct LocalSnapshot {
  std::array<std::optional<std::string>, 11> raw;
  std::optional<std::string> get(const SubSyncKey& key) const;
  // The value a raw text stands for: a column only when not blank, a setting only when it is not JSON null.
  std::optional<Json> value(const SubSyncKey& key) const;
  static asio::awaitable<SettingsResult<LocalSnapshot>> take(db::pool::PoolHandle pool, std::string account_id);
};

struct FirstSyncPlan {
  Json document;                     // the server's document with the uploads set
  std::vector<std::string> uploads;  // "<section>.<server_key>"
  struct LocalWrite {
    std::size_t entry;  // index in sub_sync_keys()
    Json value;
  };
  std::vector<LocalWrite> local_writes;
  std::vector<std::string> refused;  // names whose server value was refused
};
FirstSyncPlan plan_first_sync(const std::set<std::string>& pending, const Json& server_document,
                              const LocalSnapshot& snapshot);

// --- Local state ---------------------------------------------------------------------------------------------------

asio::awaitable<bool> flag(db::pool::PoolHandle pool, std::string account_id, std::string key);
asio::awaitable<SettingsResult<void>> set_flag(db::pool::PoolHandle pool, std::string account_id, std::string key,
                                               bool on);
asio::awaitable<SettingsResult<void>> clear_pending(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<SettingsResult<std::optional<Json>>> local_value(db::pool::PoolHandle pool, std::string account_id,
                                                                 const SubSyncKey& key);
// True when it wrote; false when the value was already there or moved on since the snapshot.
asio::awaitable<SettingsResult<bool>> apply_local(db::pool::PoolHandle pool, std::string account_id,
                                                  const SubSyncKey& key, const Json& value,
                                                  std::optional<std::string> expected);

asio::awaitable<SettingsResult<bool>> is_target(db::pool::PoolHandle pool, std::string account_id);

// --- Runs ----------------------------------------------------------------------------------------------------------

struct RunContext {
  db::pool::PoolHandle pool;
  std::shared_ptr<sync_client::SubSettingsTransport> transport;
  std::optional<platform::AppHandle> app;
};

asio::awaitable<SyncOutcome> run_reserved(RunContext ctx, std::string account_id, bool push,
                                          std::shared_ptr<SyncSlot> reservation);
void emit_outcome(const std::optional<platform::AppHandle>& app, const std::string& account_id,
                  const SyncOutcome& outcome);

// One synchronisation (a pull, or with `push` a push), awaited by the caller.
asio::awaitable<SettingsResult<void>> run(RunContext ctx, std::string account_id, bool push = false);

// Raises the account's waiting count and spawns the push task; returns at once.
void queue_push(RunContext ctx, std::string account_id, std::string context, std::vector<LocalTarget> targets);

// The calendar sync targets' reconcile, reached through this seam (true: it backfilled target lists into the
// settings). The calendar synchronisation installs it at start (calendar/sync/wiring); before that it fails keyed.
using ReconcileSyncTargets =
    std::function<asio::awaitable<std::expected<bool, std::string>>(db::pool::PoolHandle, std::string account_id)>;
void install_reconcile_sync_targets(ReconcileSyncTargets reconcile);
asio::awaitable<void> reconcile_sync_targets_after(RunContext ctx, std::string account_id,
                                                   std::vector<std::string> changed_keys);

}  // namespace brimlet::settings::sub_sync
