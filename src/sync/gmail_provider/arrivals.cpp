/*
 * Turns the messages saved by a history pass into new-mail notices. The candidates are first
 * narrowed by id sets and labels alone; their rows are then read from the database, joined to the
 * saved metadata by remote id, and passed through the selection step to the publisher. Labels and
 * internal date come from the metadata, while sender, subject, date text and preview come from the
 * stored row, so the messages must be in the database before publishing starts.
 */
#include "sync/gmail_provider/arrivals.h"

#include <algorithm>
#include <map>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/notification/publish.h"
#include "mail/notification/select.h"
#include "mail/storage/common.h"
#include "sync/gmail_provider/meta_record.h"
#include "sync/imap_provider/header_save.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kArrivalsTarget = "brimlet_desktop_lib::sync::gmail_provider::arrivals";
constexpr std::size_t kArrivalRowChunk = 200;

// `candidates` is a reference held across suspension points, so the caller must keep the vector
// alive until this is awaited to its end. The rows come back in no fixed order; keying them by
// remote id lets the caller walk its own list and keep that order.
asio::awaitable<std::expected<std::map<std::string, ArrivalRow>, std::string>> arrival_rows(
    db::pool::PoolHandle pool, std::string account_id, const std::vector<SavedGmailMeta>& candidates) {
  std::map<std::string, ArrivalRow> rows;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // Splitting the list bounds the number of bound parameters per statement: 450 candidates are
  // read as 200, 200 and 50. The statement is prepared anew for each chunk because the placeholder
  // count can change.
  for (std::size_t at = 0; at < candidates.size(); at += kArrivalRowChunk) {
    const std::size_t end = std::min(candidates.size(), at + kArrivalRowChunk);
    const std::string sql =
        "SELECT id, remote_id, message_id, subject, from_addr, from_name, date, preview FROM messages WHERE "
        "account_id = ? AND remote_id IN (" +
        mail::storage::bind_placeholders(end - at) + ")";
    auto stmt = conn->get().prepare(sql);
    if (!stmt) co_return std::unexpected(stmt.error().text());
    // SQLite numbers parameters from 1: the account takes 1 and the remote ids follow from 2.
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
    // With added {a, b} and pre_existing {b}, only a passes: b was on the device already, and a
    // saved c that is not in `added` did not arrive in this span.
    if (!added.contains(meta.remote_id) || pre_existing.contains(meta.remote_id)) continue;
    if (std::find(meta.label_ids.begin(), meta.label_ids.end(), "INBOX") == meta.label_ids.end()) continue;
    out.push_back(meta);
  }
  return out;
}

asio::awaitable<void> publish_history_arrivals(const GmailApiSyncProvider& provider, std::string account_id,
                                               const LabelMap& labels, std::vector<SavedGmailMeta> candidates,
                                               rt::CancellationToken cancel) {
  auto inbox = labels.find("INBOX");
  // The label map gives the inbox's folder id, which the selection below needs, so without that
  // entry, an app handle or a candidate the database is not touched.
  if (!provider.app() || inbox == labels.end() || candidates.empty()) co_return;
  auto rows = co_await arrival_rows(provider.pool(), account_id, candidates);
  if (!rows) {
    logging::warn(kArrivalsTarget, "[Gmail] 신착 행 조회 실패 — 알림 생략 account={}: {}", account_id, rows.error());
    co_return;
  }
  std::vector<mail::notification::ArrivalCandidate> arrivals;
  for (const auto& candidate : candidates) {
    auto row = rows->find(candidate.remote_id);
    // A candidate whose row is not found is dropped alone; the others still get their notice.
    if (row == rows->end()) continue;
    arrivals.push_back(gmail_arrival_candidate(candidate, row->second));
  }
  logging::debug(kArrivalsTarget, "[Gmail] 신착 후보 {}건 (inbox={}) account={}", arrivals.size(), inbox->second,
                 account_id);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto infos = co_await mail::notification::select_new_arrivals(provider.pool(), account_id, inbox->second,
                                                                std::move(arrivals), now);
  mail::notification::publish_new_arrivals(*provider.app(), account_id, std::move(infos), cancel);
}

mail::notification::ArrivalCandidate gmail_arrival_candidate(const SavedGmailMeta& meta, const ArrivalRow& row) {
  const auto labelled = [&](std::string_view label) {
    return std::find(meta.label_ids.begin(), meta.label_ids.end(), label) != meta.label_ids.end();
  };
  mail::notification::ArrivalCandidate c;
  c.message_id = row.id;
  // Built from the remote id, which is always at hand, whereas `internet_message_id` may be empty.
  c.fallback_key = "gmail:" + meta.remote_id;
  c.internet_message_id = row.message_id;
  c.sender = imap_provider::headers::display_sender(row.from_addr, row.from_name);
  c.subject = row.subject.value_or("(제목 없음)");
  c.received_text = row.date.value_or("");
  c.preview = row.preview.value_or("");
  // The internal date is turned into RFC 3339 text first because parse_received_at reads text.
  // Without an internal date `received_at` stays unset, even if the row has a date for
  // `received_text`.
  if (meta.internal_date) c.received_at = imap_provider::headers::parse_received_at(internal_date_to_rfc3339(*meta.internal_date));
  c.is_unread = labelled("UNREAD");
  c.is_sent = labelled("SENT");
  return c;
}

}  // namespace brimlet::sync::gmail_provider
