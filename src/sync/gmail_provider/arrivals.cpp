#include "sync/gmail_provider/arrivals.h"

#include <algorithm>
#include <map>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/common.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kArrivalsTarget = "brimlet_desktop_lib::sync::gmail_provider::arrivals";
constexpr std::size_t kArrivalRowChunk = 200;

asio::awaitable<std::expected<std::map<std::string, ArrivalRow>, std::string>> arrival_rows(
    db::pool::PoolHandle pool, std::string account_id, const std::vector<SavedGmailMeta>& candidates) {
  std::map<std::string, ArrivalRow> rows;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  for (std::size_t at = 0; at < candidates.size(); at += kArrivalRowChunk) {
    const std::size_t end = std::min(candidates.size(), at + kArrivalRowChunk);
    const std::string sql =
        "SELECT id, remote_id, message_id, subject, from_addr, from_name, date, preview FROM messages WHERE "
        "account_id = ? AND remote_id IN (" +
        mail::storage::bind_placeholders(end - at) + ")";
    auto stmt = conn->get().prepare(sql);
    if (!stmt) co_return std::unexpected(stmt.error().text());
    int index = 1;
    stmt->bind(index++, account_id);
    for (std::size_t i = at; i < end; ++i) stmt->bind(index++, candidates[i].remote_id);
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      ArrivalRow r{stmt->column_text(0),          stmt->column_text(1),          stmt->column_optional_text(2),
                   stmt->column_optional_text(3), stmt->column_optional_text(4), stmt->column_optional_text(5),
                   stmt->column_optional_text(6), stmt->column_optional_text(7)};
      rows[r.remote_id] = std::move(r);
    }
  }
  co_return rows;
}

}  // namespace

std::vector<SavedGmailMeta> arrival_candidates(const std::vector<SavedGmailMeta>& saved,
                                               const std::set<std::string>& added,
                                               const std::set<std::string>& pre_existing) {
  std::vector<SavedGmailMeta> out;
  for (const auto& meta : saved) {
    if (!added.contains(meta.remote_id) || pre_existing.contains(meta.remote_id)) continue;
    if (std::find(meta.label_ids.begin(), meta.label_ids.end(), "INBOX") == meta.label_ids.end()) continue;
    out.push_back(meta);
  }
  return out;
}

asio::awaitable<void> publish_history_arrivals(const GmailApiSyncProvider& provider, std::string account_id,
                                               const LabelMap& labels, std::vector<SavedGmailMeta> candidates) {
  auto inbox = labels.find("INBOX");
  if (!provider.app() || inbox == labels.end() || candidates.empty()) co_return;
  auto rows = co_await arrival_rows(provider.pool(), account_id, candidates);
  if (!rows) {
    logging::warn(kArrivalsTarget, "[Gmail] 신착 행 조회 실패 — 알림 생략 account={}: {}", account_id, rows.error());
    co_return;
  }
  std::size_t found = 0;
  for (const auto& candidate : candidates)
    if (rows->contains(candidate.remote_id)) ++found;
  // The notice service has no Gmail entry yet: the candidates are ready, and nothing is shown.
  logging::info(kArrivalsTarget, "[Gmail] 신착 {}건 (inbox={}) account={} — 알림 서비스 not built", found,
                inbox->second, account_id);
}

}  // namespace brimlet::sync::gmail_provider
