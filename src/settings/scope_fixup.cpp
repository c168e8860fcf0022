/*
 * Moves settings keys to another scope, once for each named entry. run_once() skips entries
 * already recorded and records one only after its keys have moved, so a failed entry is tried
 * again on a later run and does not hold up the others. The passthrough slots are seeded last, on
 * every run that gets past the table check.
 */
#include "settings/scope_fixup.h"

#include <nlohmann/json.hpp>

#include "db/data_fixups.h"
#include "logging/log.h"
#include "settings/sync_adapter.h"

namespace brimlet::settings::scope_fixup {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::settings::scope_fixup";
}

// Completion is recorded under the entry's name, so renaming an entry makes it run again.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
      {"signature_settings_scope_to_account_v1", "email", "account", {"signatureForNew", "signatureForReplyForward"}},
      {"todo_last_added_folder_scope_to_ui_v1", "todo", "ui:todo", {"lastAddedFolder"}},
  };
  return all;
}

// Deletes the row itself, unlike SettingsRepo::remove(), which would leave a dirty tombstone for a
// synced source such as email.
std::expected<void, std::string> delete_source_row(db::Connection& conn, std::string_view scope, std::string_view key) {
  auto done = db::execute(conn, "DELETE FROM settings WHERE scope = ? AND key = ?", scope, key);
  if (!done) return std::unexpected(std::string(scope) + "." + std::string(key) + " 삭제 실패: " + done.error().message);
  return {};
}

asio::awaitable<std::expected<void, std::string>> delete_source_row(db::pool::PoolHandle pool, std::string scope,
                                                                    std::string key) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(scope + "." + key + " 삭제 실패: " + conn.error().message);
  co_return delete_source_row(conn->get(), scope, key);
}

asio::awaitable<std::expected<std::size_t, std::string>> migrate(const SettingsRepo& repo, const Entry& entry) {
  std::size_t moved = 0;
  const std::string source(entry.source_scope), target(entry.target_scope);
  for (auto key_view : entry.keys) {
    const std::string key(key_view);
    auto value = co_await repo.get(source, key);
    if (!value) co_return std::unexpected(source + "." + key + " 조회 실패: " + value.error().display());
    if (*value) {
      auto existing = co_await repo.get(target, key);
      if (!existing) co_return std::unexpected(target + "." + key + " 조회 실패: " + existing.error().display());
      if (!*existing) {
        auto written = co_await repo.set(target, key, **value);
        if (!written) co_return std::unexpected(target + "." + key + " 기록 실패: " + written.error().display());
        ++moved;
      } else {
        logging::info(kTarget, "[scope-fixup] {}.{} 가 이미 있어 {} 잔재는 버린다 (서버/새 코드 값 우선)", target, key, source);
      }
    }
    // Also runs when no live source was found, which clears a tombstone left under the old scope.
    if (auto removed = co_await delete_source_row(repo.pool(), source, key); !removed) co_return std::unexpected(removed.error());
  }
  co_return moved;
}

asio::awaitable<void> run_once(db::pool::PoolHandle pool) {
  if (auto made = co_await db::data_fixups::ensure_table(pool); !made) {
    logging::warn(kTarget, "[scope-fixup] _data_fixups 준비 실패 — 건너뜀: {}", made.error().text());
    co_return;
  }
  SettingsRepo repo(pool);
  for (const auto& entry : entries()) {
    const std::string name(entry.name);
    auto applied = co_await db::data_fixups::is_applied(pool, name);
    if (!applied) {
      logging::warn(kTarget, "[scope-fixup] {} 적용 이력 조회 실패 — 건너뜀: {}", name, applied.error().text());
      continue;
    }
    if (*applied) continue;
    auto moved = co_await migrate(repo, entry);
    if (!moved) {
      logging::warn(kTarget, "[scope-fixup] {} 이전 실패 (다음 부팅 재시도): {}", name, moved.error());
      continue;
    }
    if (*moved > 0)
      logging::info(kTarget, "[scope-fixup] {} → {} 이전 {}건 ({})", entry.source_scope, entry.target_scope, *moved, name);
    // If recording fails, the repeated move finds the source rows gone and moves nothing.
    if (auto rec = co_await db::data_fixups::record(pool, name); !rec)
      logging::warn(kTarget, "[scope-fixup] {} 적용 이력 기록 실패 (다음 부팅 재시도): {}", name, rec.error().text());
  }
  if (auto seeded = co_await sync_adapter::seed_local_only_passthrough(repo); !seeded)
    logging::warn(kTarget, "[scope-fixup] 패스스루 슬롯 시드 실패 (다음 부팅 재시도): {}", seeded.error().display());
}

}  // namespace brimlet::settings::scope_fixup
