#include "mail/server_search/scope.h"

#include <set>

#include "ascii/ascii.h"
#include "logging/log.h"

namespace brimlet::mail::server_search::scope {
namespace {

constexpr std::string_view kScopeTarget = "brimlet_desktop_lib::mail::server_search::scope";
constexpr std::string_view kServerFolders = "SELECT id, full_path FROM folders WHERE account_id = ? AND is_local = 0";

std::string ascii_lower_trimmed(std::string_view text) {
  return ascii::lower(mail::search::trim(text));
}

ScopeQuery by_ids(std::vector<std::string> ids) {
  ScopeQuery q;
  q.sql = std::string(kServerFolders) + " AND id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) q.sql += i == 0 ? "?" : ",?";
  q.sql += ")";
  q.binds = ids;
  q.requested_ids = std::move(ids);
  q.explicit_choice = true;
  return q;
}

}  // namespace

ScopeQuery plan_scope_query(const ServerSearchScope& scope, const mail::search::SearchFilters& filters) {
  if (const auto* folder = std::get_if<ServerSearchScope::Folder>(&scope.value)) return by_ids({folder->folder_id});
  if (const auto* role = std::get_if<ServerSearchScope::Role>(&scope.value)) {
    ScopeQuery q;
    q.sql = std::string(kServerFolders) + " AND LOWER(folder_type) = ?";
    q.binds = {ascii_lower_trimmed(role->role)};
    q.explicit_choice = true;
    return q;
  }
  if (auto ids = mail::search::SearchFilters::non_blank(filters.folder_ids)) return by_ids(std::move(*ids));
  ScopeQuery q;
  q.sql = std::string(kServerFolders) +
          " AND (folder_type IS NULL OR LOWER(folder_type) NOT IN ('trash', 'junk', 'drafts'))";
  return q;
}

asio::awaitable<std::vector<FolderRef>> query_folder_refs(db::pool::PoolHandle pool, std::string sql,
                                                          std::string account_id, std::vector<std::string> binds) {
  std::vector<FolderRef> out;
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kScopeTarget, "[SERVER-SEARCH] 폴더 목록 조회 실패 account={}: {}", account_id, conn.error().text());
    co_return out;
  }
  auto stmt = conn->get().prepare(sql);
  if (!stmt) {
    logging::warn(kScopeTarget, "[SERVER-SEARCH] 폴더 목록 조회 실패 account={}: {}", account_id, stmt.error().text());
    co_return out;
  }
  stmt->bind(1, account_id);
  for (std::size_t i = 0; i < binds.size(); ++i) stmt->bind(static_cast<int>(i + 2), binds[i]);
  while (true) {
    auto row = stmt->step();
    if (!row) {
      logging::warn(kScopeTarget, "[SERVER-SEARCH] 폴더 목록 조회 실패 account={}: {}", account_id, row.error().text());
      co_return std::vector<FolderRef>{};
    }
    if (!*row) break;
    out.push_back(FolderRef{stmt->column_text(0), stmt->column_text(1)});
  }
  co_return out;
}

asio::awaitable<ScopeFolders> resolve_scope_folders(db::pool::PoolHandle pool, std::string account_id,
                                                    ServerSearchScope scope, mail::search::SearchFilters filters) {
  ScopeQuery q = plan_scope_query(scope, filters);
  ScopeFolders out;
  out.explicit_choice = q.explicit_choice;
  out.folders = co_await query_folder_refs(pool, q.sql, account_id, q.binds);
  if (!q.requested_ids.empty()) {
    std::set<std::string> found;
    for (const auto& f : out.folders) found.insert(f.id);
    for (const auto& id : q.requested_ids) {
      if (!found.contains(id)) {
        logging::warn(kScopeTarget,
                      "[SERVER-SEARCH] 폴더를 찾을 수 없음 folder={} account={} (다른 계정 또는 로컬 전용 폴더) — "
                      "검색 범위에서 제외",
                      id, account_id);
      }
    }
  }
  co_return out;
}

}  // namespace brimlet::mail::server_search::scope
