/*
 * Translates between settings rows and the whole settings document, in both directions. Building
 * reads the rows in one query, groups them by scope and turns each synced section into a JSON
 * object, noting on the way which dirty rows and deletions the push covers. Applying walks a
 * pulled document inside one transaction and sends each key to its row, to a slot in scope meta,
 * or to a skip count. The slots join the two: a server value that must not replace the device's
 * own is parked there by apply and put back into the body by the next build.
 */
#include "settings/document_rows.h"

#include <map>

#include "json_input/json_input.h"
#include "logging/excerpt.h"
#include "logging/log.h"
#include "settings/document_values.h"
#include "settings/scope.h"
#include "settings/sync_adapter.h"

namespace brimlet::settings::sync_adapter {
namespace {

using Json = nlohmann::json;
using error::IpcError;
constexpr std::string_view kRowsTarget = "brimlet_desktop_lib::settings::sync_adapter";
constexpr std::string_view kSubsKey = "icsSubscriptions";
constexpr std::string_view kVersionKey = "settings_version";

// The device-only keys whose server value is kept in a slot: (section, key).
constexpr std::pair<std::string_view, std::string_view> kSlots[] = {{"general", "locale"}};

// The keys of a pulled section that were not written, by reason.
struct SkippedKeys {
  std::size_t unknown = 0;  // outside the document's contract
  std::size_t refused = 0;  // a value of the wrong kind, or one the store refuses
};

// The value stays as text until it is needed: deleted rows and keys outside the contract are not
// parsed, so malformed text in them cannot fail the build.
struct StoredRow {
  std::string key;
  std::string text;
  bool dirty = false;
  bool deleted = false;
};

IpcError rows_db_error(const db::DbError& e) { return IpcError::from_database_failure(e.message); }

SettingsResult<Json> parse_stored(std::string_view scope, std::string_view key, const std::string& text) {
  auto parsed = json_input::parse(text);
  if (!parsed) return std::unexpected(err_parse_failed(scope, key, parsed.error()));
  return std::move(*parsed);
}

// A stored value that is not accepted as a signed 64-bit number counts as the default version,
// just as a missing row does.
std::int64_t stored_version(const Json& value) {
  return json_input::signed_64(value).value_or(kDefaultVersion);
}

// Builds one section from its rows (sorted by key) and the slot values.
SettingsResult<void> build_section(std::string_view section, const std::vector<StoredRow>& rows,
                                   const std::map<std::string, Json>& meta, BuildResult& out) {
  const std::string scope(section);
  std::size_t dirty_read = 0;
  std::vector<std::string> tombstoned_allowed;
  // This pass looks at dirty rows alone and records what the push covers. A device-only row is
  // recorded too, although its own value stays out of the body.
  for (const auto& row : rows) {
    if (!row.dirty) continue;
    ++dirty_read;
    const bool allowed = is_allowed_key(section, row.key);
    const bool local = is_local_only(section, row.key);
    if (!local && !allowed) {
      logging::warn(kRowsTarget,
                    "[settings::sync_adapter] build: scope={} key={} 가 dirty=1 인데 ALLOWED_KEYS 미포함 — push 에서 "
                    "silent drop 되고 dirty 가 영구 잔존한다 (allowlist 확인)",
                    scope, logging::excerpt(row.key));
      // The row enters neither list, so it stays dirty; the build carries on with the others.
      continue;
    }
    // Handled before parsing, since a deleted row's text no longer matters. A deleted device-only
    // key is listed as a tombstone but puts no null in the body, which would otherwise overwrite
    // the server value restored from its slot.
    if (row.deleted) {
      out.tombstones.emplace_back(scope, row.key);
      if (!local) tombstoned_allowed.push_back(row.key);
      continue;
    }
    auto value = parse_stored(section, row.key, row.text);
    if (!value) return std::unexpected(value.error());
    out.pushed.push_back(PushedRow{scope, row.key, std::move(*value)});
  }
  logging::debug(kRowsTarget, "[settings::sync_adapter] build scope={} dirty={}건", scope, dirty_read);

  Json object = Json::object();
  // Clean rows go in as well as dirty ones, because the body is the full section and not a list of
  // changes.
  for (const auto& row : rows) {
    if (row.deleted || !is_allowed_key(section, row.key) || is_local_only(section, row.key)) continue;
    auto value = parse_stored(section, row.key, row.text);
    if (!value) return std::unexpected(value.error());
    // The subscription list takes another form in the document, while the entry in out.pushed
    // keeps it as it was stored.
    object[row.key] = section == "calendar" && row.key == kSubsKey ? transform_subs_for_push(*value) : std::move(*value);
  }
  // Sends the server's own value back for a device-only key, so that a full-document push does not
  // drop it. A null slot means the last applied document had no usable value there, and the key is
  // left out.
  for (const auto& [slot_section, slot_key] : kSlots) {
    if (slot_section != section || !is_allowed_key(section, slot_key)) continue;
    auto stored = meta.find(passthrough_slot(slot_section, slot_key));
    if (stored != meta.end() && !stored->second.is_null()) object[std::string(slot_key)] = stored->second;
  }
  // The pass over the rows skips deleted ones, so the deletion has to be spelled out: a dirty
  // deleted row k adds "k": null. A deleted row that is already clean is simply absent.
  for (const auto& key : tombstoned_allowed) object[key] = nullptr;
  logging::debug(kRowsTarget, "[settings::sync_adapter] build: scope={} body_keys={} dirty_keys={} (full-document PUT)",
                 scope, object.size(), dirty_read);
  out.body.section(section) = std::move(object);
  return {};
}

// A bookkeeping row of scope meta, written clean on the caller's connection.
db::DbResult<std::int64_t> write_meta(db::Connection& conn, const std::string& key, const Json& value) {
  // The upsert also revives a row marked deleted, which the build's query would otherwise pass
  // over. Invalid UTF-8 in a string is replaced while dumping; the default handler would throw.
  return db::execute(conn,
                     "INSERT INTO settings (scope, key, value, dirty, deleted, created_at, updated_at) "
                     "VALUES ('meta', ?, ?, 0, 0, datetime('now'), datetime('now')) ON CONFLICT (scope, key) DO UPDATE "
                     "SET value = excluded.value, dirty = 0, deleted = 0, updated_at = datetime('now')",
                     key, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

asio::awaitable<SettingsResult<BuildResult>> build_server_document(const SettingsRepo& repo) {
  std::map<std::string, std::vector<StoredRow>> by_scope;
  std::map<std::string, Json> meta;
  {
    auto conn = co_await repo.pool()->acquire();
    if (!conn) co_return std::unexpected(rows_db_error(conn.error()));
    // One statement reads sections and bookkeeping together, so the version and the rows come from
    // the same state of the database. The ordering gives build_section its rows sorted by key.
    auto stmt = conn->get().prepare(
        "SELECT scope, key, value, dirty, deleted FROM settings WHERE scope IN (?, ?, ?, ?, ?, ?) "
        "OR (scope = 'meta' AND key IN (?, ?) AND deleted = 0) ORDER BY scope, key");
    if (!stmt) co_return std::unexpected(rows_db_error(stmt.error()));
    // Six section scopes, then two meta keys, in the order of the placeholders. A further entry in
    // kSlots needs its own placeholder and binding here, or its slot would not be found in meta.
    stmt->bind_all("account", "ai", "calendar", "email", "general", "todo", std::string(kVersionKey),
                   passthrough_slot("general", "locale"));
    while (true) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(rows_db_error(row.error()));
      if (!*row) break;
      auto scope = stmt->column_text(0);
      auto key = stmt->column_text(1);
      if (scope == "meta") {
        auto value = parse_stored(scope, key, stmt->column_text(2));
        if (!value) co_return std::unexpected(value.error());
        meta.emplace(std::move(key), std::move(*value));
        continue;
      }
      by_scope[scope].push_back(
          StoredRow{std::move(key), stmt->column_text(2), stmt->column_int(3) == 1, stmt->column_int(4) == 1});
    }
  }
  BuildResult out;
  for (auto section : kSyncedSections) {
    // A section without rows is still built: it may have a slot value to send back, and otherwise
    // becomes an empty object. The shared empty vector lets both branches below yield a reference
    // without a copy.
    static const std::vector<StoredRow> kNoRows;
    auto found = by_scope.find(std::string(section));
    auto built = build_section(section, found == by_scope.end() ? kNoRows : found->second, meta, out);
    if (!built) co_return std::unexpected(built.error());
  }
  auto version = meta.find(std::string(kVersionKey));
  out.body.version = version == meta.end() ? kDefaultVersion : stored_version(version->second);
  logging::info(kRowsTarget, "[settings::sync_adapter] build 완료: version={} tombstones={} pushed_keys={}",
                out.body.version, out.tombstones.size(), out.pushed.size());
  co_return out;
}

asio::awaitable<SettingsResult<void>> apply_server_document(const SettingsRepo& repo, const ServerSettingsBody& body) {
  logging::debug(kRowsTarget, "[settings::sync_adapter] apply 시작 version={}", body.version);
  // Takes the write lock at the start, so no other writer gets in between the sections. The error
  // returns below leave before the commit.
  auto tx = co_await db::pool::begin_immediate(repo.pool());
  if (!tx) co_return std::unexpected(rows_db_error(tx.error()));
  auto& conn = tx->conn();
  std::size_t total = 0;
  for (auto section : kSyncedSections) {
    const auto& object = body.section(section);
    // An array must be stopped here too, since items() would walk it with its indexes as keys. The
    // section's slots keep their earlier values.
    if (!object.is_object()) {
      logging::warn(kRowsTarget, "[settings::sync_adapter] apply: 카테고리 {} 가 object 가 아님 — skip", section);
      continue;
    }
    // A device-only key missing from the document clears its slot to null; otherwise the next
    // build would send back a value the server no longer has.
    for (const auto& [slot_section, slot_key] : kSlots) {
      if (slot_section != section || object.contains(std::string(slot_key))) continue;
      if (auto cleared = write_meta(conn, passthrough_slot(slot_section, slot_key), nullptr); !cleared)
        co_return std::unexpected(rows_db_error(cleared.error()));
    }
    std::size_t applied = 0;
    SkippedKeys skipped;
    const std::string scope(section);
    for (const auto& [key, value] : object.items()) {
      // Tested before the contract and the kind of value, because the value is just held for
      // sending back. The device's own row is not touched.
      if (is_local_only(section, key)) {
        if (auto kept = write_meta(conn, passthrough_slot(section, key), value); !kept)
          co_return std::unexpected(rows_db_error(kept.error()));
        ++applied;
        continue;
      }
      // Only the keys of the document's contract become rows: the others would be the user's rows as far as the
      // scope's quota goes, and a document of many of them would leave no room for the user's own settings.
      if (!is_allowed_key(section, key)) {
        ++skipped.unknown;
        continue;
      }
      if (!has_setting_kind(section, key, value)) {
        logging::warn(kRowsTarget, "[settings::sync_adapter] apply: scope={} key={} 의 서버 값 종류({})가 맞지 않음 — "
                      "로컬 값 유지", scope, key, value.type_name());
        ++skipped.refused;
        continue;
      }
      const bool subs = section == "calendar" && key == kSubsKey;
      // Writes on the transaction's connection, so keys already applied are undone along with the
      // rest if a later one ends in a database error.
      auto written = SettingsRepo::apply_from_server_on(conn, scope, key, subs ? transform_subs_for_pull(value) : value);
      if (!written) {
        // One value the store refuses (too large) costs that key, not the document: the pull still ends, and the
        // pushes it holds back are let go.
        if (written.error().code != error::ErrorCode::validation) co_return std::unexpected(written.error());
        logging::warn(kRowsTarget, "[settings::sync_adapter] apply: scope={} key={} 서버 값 거부 ({}) — 로컬 값 유지",
                      scope, key, written.error().display());
        ++skipped.refused;
        continue;
      }
      ++applied;
    }
    total += applied;
    if (skipped.unknown > 0)
      logging::info(kRowsTarget, "[settings::sync_adapter] apply: scope={} contract 밖 키 {}개 — 저장하지 않음", scope,
                    skipped.unknown);
    logging::debug(kRowsTarget, "[settings::sync_adapter] apply: scope={} keys_applied={} refused={}", scope, applied,
                   skipped.refused);
  }
  // Written in the same transaction as the rows, so the stored version cannot run ahead of them.
  // Skipped or refused keys do not hold it back.
  if (auto version = write_meta(conn, std::string(kVersionKey), Json(body.version)); !version)
    co_return std::unexpected(rows_db_error(version.error()));
  if (auto committed = tx->commit(); !committed) co_return std::unexpected(rows_db_error(committed.error()));
  logging::info(kRowsTarget, "[settings::sync_adapter] apply 완료: version={} total_keys={}", body.version, total);
  co_return SettingsResult<void>{};
}

}  // namespace brimlet::settings::sync_adapter
