// How a bulk delete would turn out, without deleting: drafts, unsynced messages and messages without a folder
// are classified one by one, every other folder group by one of its members.
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <set>

#include "commands/search/bulk.h"
#include "logging/log.h"
#include "mail/search/folder_axis.h"
#include "mail/storage/common.h"

namespace brimlet::commands::search {

using error::IpcError;
namespace msearch = ::brimlet::mail::search;

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::search";
constexpr std::size_t kCandidateBatch = 500;

std::string tally_debug(const mail::BulkDeletePreflight& t) {
  return "BulkDeletePreflight { resolved_messages: " + std::to_string(t.resolved_messages) +
         ", trashed: " + std::to_string(t.trashed) + ", permanent: " + std::to_string(t.permanent) +
         ", errors: " + std::to_string(t.errors) + " }";
}

void count_outcome(mail::BulkDeletePreflight& tally, mail::DeleteOutcome outcome, std::uint32_t n) {
  tally.resolved_messages += n;
  if (outcome == mail::DeleteOutcome::trashed) tally.trashed += n;
  else tally.permanent += n;
}

// Messages whose own row decides their delete: drafts and anything not synced. None when the lookup failed.
asio::awaitable<std::optional<std::set<std::string>>> candidates(db::pool::PoolHandle pool,
                                                                 const std::vector<mail::DeleteItem>& items) {
  std::set<std::string> out;
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kTarget, "[preflight_delete_tally] 후보 조회 실패 — 전부 개별 분류 err={}", conn.error().text());
    co_return std::nullopt;
  }
  for (std::size_t start = 0; start < items.size(); start += kCandidateBatch) {
    const std::size_t end = std::min(items.size(), start + kCandidateBatch);
    std::string sql = "SELECT id FROM messages WHERE id IN (";
    for (std::size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
    sql += ") AND (is_draft = 1 OR sync_status != 'synced')";
    auto stmt = conn->get().prepare(sql);
    std::optional<std::string> failure;
    if (!stmt) {
      failure = stmt.error().text();
    } else {
      for (std::size_t i = start; i < end; ++i) stmt->bind(static_cast<int>(i - start + 1), items[i].message_id);
      while (true) {
        auto row = stmt->step();
        if (!row) {
          failure = row.error().text();
          break;
        }
        if (!*row) break;
        out.insert(stmt->column_text(0));
      }
    }
    if (failure) {
      logging::warn(kTarget, "[preflight_delete_tally] 후보 조회 실패 — 전부 개별 분류 err={}", *failure);
      co_return std::nullopt;
    }
  }
  co_return out;
}
}  // namespace

asio::awaitable<mail::BulkDeletePreflight> tally_planned_delete(db::pool::PoolHandle pool,
                                                                std::vector<SearchTarget> targets) {
  const SearchBulkAction del{SearchBulkAction::Delete{false, false}};
  auto plan = plan_search_bulk(std::move(targets), del);
  std::vector<mail::DeleteItem> items;
  for (auto& account : plan.account_chunks)
    for (auto& chunk : account.second)
      for (auto& t : chunk) items.push_back({std::move(t.message_id), std::move(t.folder_id), false});
  plan.account_chunks.clear();

  mail::BulkDeletePreflight tally;
  auto found = co_await candidates(pool, items);
  std::vector<mail::DeleteItem> individual;
  std::map<std::pair<std::string, bool>, std::vector<mail::DeleteItem>> groups;
  for (auto& item : items) {
    if (!item.source_folder_id || !found || found->contains(item.message_id)) individual.push_back(std::move(item));
    else groups[{*item.source_folder_id, item.permanent}].push_back(std::move(item));
  }
  items.clear();
  auto results = co_await mail::preflight_delete(pool, std::move(individual));
  for (const auto& r : results) {
    if (r.outcome) count_outcome(tally, *r.outcome, 1);
    else {
      ++tally.resolved_messages;
      ++tally.errors;
    }
  }
  for (auto& group : groups) {
    auto n = static_cast<std::uint32_t>(group.second.size());
    for (auto& member : group.second) {
      std::vector<mail::DeleteItem> one{member};
      auto single = co_await mail::preflight_delete(pool, std::move(one));
      if (!single.front().outcome) {
        ++tally.resolved_messages;
        ++tally.errors;
        --n;
        continue;
      }
      count_outcome(tally, *single.front().outcome, n);
      break;
    }
  }
  co_return tally;
}

asio::awaitable<std::expected<mail::BulkDeletePreflight, IpcError>> classify_list_bulk_delete(
    db::pool::PoolHandle pool, msearch::ListScopeRequest scope) {
  const auto started = std::chrono::steady_clock::now();
  const std::string folder = scope.list.folder_id;
  const auto account_id = scope.list.account_id;
  const auto account_ids = scope.list.account_ids;
  const std::string filters = filters_debug(scope.list);
  const bool thread = scope.thread;
  auto targets = co_await msearch::resolve_list_targets(pool, std::move(scope.list), thread, false);
  if (!targets) co_return std::unexpected(targets.error());
  auto tally = co_await tally_planned_delete(pool, std::move(*targets));
  logging::info(kTarget,
                "[IPC classify_list_bulk_delete] folder={} thread={} account_id={} account_ids={} filters={} tally={} "
                "elapsed_ms={}",
                folder, thread, account_id.value_or("None"),
                account_ids ? nlohmann::json(*account_ids).dump() : "None", filters, tally_debug(tally),
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  co_return tally;
}

asio::awaitable<std::expected<mail::BulkDeletePreflight, IpcError>> classify_search_bulk_delete(
    db::pool::PoolHandle pool, msearch::SearchThreadRequest request) {
  const auto started = std::chrono::steady_clock::now();
  const auto scope = msearch::SearchAccountScope::from(request);
  auto valid = co_await msearch::validate_folder_axis(pool, scope, request.folder_id, "classify_search_bulk_delete");
  if (!valid) co_return std::unexpected(valid.error());
  auto targets = co_await resolve_search_scope(pool, request, false);
  if (!targets) co_return std::unexpected(targets.error());
  auto tally = co_await tally_planned_delete(pool, std::move(*targets));
  logging::info(kTarget, "[IPC classify_search_bulk_delete] scope={} folder={} server_ids={} tally={} elapsed_ms={}",
                scope.debug(), request.folder_id.value_or("None"),
                request.server_match_ids ? request.server_match_ids->size() : 0, tally_debug(tally),
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  co_return tally;
}

}  // namespace brimlet::commands::search
