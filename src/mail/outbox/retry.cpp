#include "mail/outbox/retry.h"

#include <set>

#include "logging/log.h"
#include "mail/outbox/addresses.h"
#include "mail/outbox/load_request.h"
#include "mail/outbox/send_error.h"
#include "mail/outbox/unknown_outcome.h"
#include "mail/storage/attachment_list.h"
#include "mail/storage/common.h"
#include "mime_parser/mail/text_util.h"
#include "platform/change_events.h"

namespace brimlet::mail::outbox {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";
constexpr std::int64_t kPage = 50;

struct Candidate {
  std::string id;
  std::optional<std::string> send_error;
  std::string updated_at;
};

asio::awaitable<std::expected<std::vector<Candidate>, std::string>> read_page(
    db::pool::PoolHandle pool, const std::string& account_id, const std::string& cutoff,
    const std::optional<std::pair<std::string, std::string>>& cursor) {
  std::string sql =
      "SELECT id, send_error, updated_at FROM messages WHERE account_id = ? AND sync_status = 'send_failed' AND "
      "(send_error LIKE 'error.network.smtp_connect_failed%' OR send_error LIKE 'error.network.gmail_connect_failed%') "
      "AND updated_at >= ?";
  if (cursor) sql += " AND (updated_at > ? OR (updated_at = ? AND id > ?))";
  sql += " ORDER BY updated_at ASC, id ASC LIMIT ?";
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id, cutoff);
  int next = 3;
  if (cursor) {
    stmt->bind(next++, cursor->first);
    stmt->bind(next++, cursor->first);
    stmt->bind(next++, cursor->second);
  }
  stmt->bind(next, kPage);
  std::vector<Candidate> rows;
  while (true) {
    auto step = stmt->step();
    if (!step) co_return std::unexpected(step.error().text());
    if (!*step) break;
    rows.push_back({stmt->column_text(0), stmt->column_optional_text(1), stmt->column_text(2)});
  }
  co_return rows;
}

}  // namespace

asio::awaitable<std::optional<std::string>> retry_send_message_with(OptApp app, db::pool::PoolHandle pool,
                                                                    std::string account_id, std::string message_id,
                                                                    std::optional<ClaimGuard> guard,
                                                                    send_transport::SendTransport& transport) {
  std::optional<std::string> from_addr;
  std::optional<std::string> send_error;
  std::optional<std::string> rfc_message_id;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return "error.mail.outbox_failed: retry lookup " + conn.error().text();
    auto stmt = conn->get().prepare(
        "SELECT account_id, sync_status, from_addr, send_error, message_id FROM messages WHERE id = ?");
    if (!stmt) co_return "error.mail.outbox_failed: retry lookup " + stmt.error().text();
    stmt->bind_all(message_id);
    auto row = stmt->step();
    if (!row) co_return "error.mail.outbox_failed: retry lookup " + row.error().text();
    if (!*row) co_return "error.mail.not_found: id=" + message_id;
    if (stmt->column_text(0) != account_id || stmt->column_text(1) != "send_failed")
      co_return std::string("error.mail.draft_not_editable");
    from_addr = stmt->column_optional_text(2);
    send_error = stmt->column_optional_text(3);
    rfc_message_id = stmt->column_optional_text(4);
  }
  // The server may already have this message: never send it again without looking or telling.
  if (is_outcome_unknown(send_error)) {
    auto settled = co_await settle_unknown_outcome(pool, account_id, message_id, rfc_message_id);
    if (!settled) co_return settled.error();
    if (*settled == UnknownOutcome::recorded_as_sent) co_return std::nullopt;
    co_return std::string(kOutcomeUnknownKey) + ": msg_id=" + message_id;
  }
  auto attachments = co_await storage::list_attachments(pool, message_id);
  if (!attachments) co_return attachments.error();
  std::string missing;
  for (const auto& a : *attachments) {
    if (a.is_inline || a.local_path) continue;
    if (!missing.empty()) missing += ", ";
    missing += a.filename && !a.filename->empty() ? *a.filename : "(이름 없음)";
  }
  if (!missing.empty()) co_return "error.mail.attachment_missing_local_path: " + missing;
  auto request = co_await load_compose_request(pool, message_id);
  if (!request) co_return request.error();
  auto senders = parse_addr_json(from_addr);
  if (!senders.empty() && !mime_parser::mail::trim_unicode_ws(senders.front().email).empty())
    request->from = senders.front();
  auto outcome = co_await process_send_guarded_outcome_with(app, pool, account_id, message_id, std::move(*request),
                                                            std::move(guard), transport);
  if (outcome.ok()) co_return std::nullopt;
  std::optional<std::string> status;
  auto conn = co_await pool->acquire();
  if (conn) {
    auto s = db::query_texts(conn->get(), "SELECT sync_status FROM messages WHERE id = ?", message_id);
    if (s && !s->empty()) status = s->front();
  }
  if (status == "sent" || status == "synced") {
    logging::warn(kTarget, "[Outbox] 재발신은 성공({})했으나 후처리 실패 msg_id={}: {}", *status, message_id,
                  *outcome.error);
    co_return std::nullopt;
  }
  co_return outcome.error;
}

asio::awaitable<RetrySummary> retry_unreachable_sends_with(db::pool::PoolHandle pool, std::string account_id,
                                                           OptApp app, send_transport::SendTransport& transport) {
  using namespace std::chrono_literals;
  const std::string cutoff = storage::time_text(std::chrono::system_clock::now() - 14 * 24h);
  std::set<std::string> seen;
  std::optional<std::pair<std::string, std::string>> cursor;
  RetrySummary summary;
  while (true) {
    auto page = co_await read_page(pool, account_id, cutoff, cursor);
    if (!page) {
      logging::warn(kTarget, "[Outbox] 자동 재발신 대상 조회 실패 account={}: {}", account_id, page.error());
      break;
    }
    if (page->empty()) break;
    bool new_ids = false;
    for (const auto& row : *page) {
      cursor = std::make_pair(row.updated_at, row.id);
      if (!seen.insert(row.id).second) continue;
      new_ids = true;
      if (from_send_error(row.send_error) != SendFailureClass::Unreachable) continue;
      ++summary.attempted;
      std::optional<ClaimGuard> guard = ClaimGuard{row.send_error, row.updated_at};
      auto failed = co_await retry_send_message_with(app, pool, account_id, row.id, std::move(guard), transport);
      if (!failed) {
        ++summary.sent;
        continue;
      }
      logging::debug(kTarget, "[Outbox] 자동 재발신 실패 msg_id={}: {}", row.id, *failed);
      auto conn = co_await pool->acquire();
      if (!conn) continue;
      if (failed->starts_with("error.mail.attachment_missing_local_path")) {
        auto written = db::execute(conn->get(),
                                   "UPDATE messages SET send_error = ?, updated_at = ? WHERE id = ? AND sync_status = "
                                   "'send_failed' AND send_error IS ? AND updated_at = ?",
                                   *failed, storage::now_text(), row.id, row.send_error, row.updated_at);
        if (!written)
          logging::warn(kTarget, "[Outbox] 첨부 누락 사유 기록 실패 msg_id={}: {}", row.id, written.error().text());
        else if (*written == 0)
          logging::info(kTarget, "[Outbox] 첨부 누락 기록 생략 — 선별 뒤 다른 요청이 행을 가져감 msg_id={}", row.id);
        continue;
      }
      auto stmt = conn->get().prepare("SELECT send_error, updated_at FROM messages WHERE id = ?");
      if (!stmt) continue;
      stmt->bind_all(row.id);
      auto step = stmt->step();
      if (!step || !*step) continue;
      auto now_error = stmt->column_optional_text(0);
      if (stmt->column_text(1) != row.updated_at && from_send_error(now_error) == SendFailureClass::Unreachable) {
        summary.stopped_unreachable = true;
        break;
      }
    }
    if (summary.stopped_unreachable || !new_ids || page->size() < static_cast<std::size_t>(kPage)) break;
  }
  if (summary.attempted == 0) {
    logging::trace(kTarget, "[Outbox] 자동 재발신 대상 없음 account={}", account_id);
    co_return summary;
  }
  if (app) platform::emit_scoped_on_handle_with(*app, "mail", account_id, nlohmann::json{{"phase", "outbox_retried"}});
  logging::info(kTarget, "[Outbox] 자동 재발신 account={} attempted={} sent={} stopped_unreachable={}", account_id,
                summary.attempted, summary.sent, summary.stopped_unreachable);
  co_return summary;
}

asio::awaitable<RetrySummary> retry_unreachable_sends(db::pool::PoolHandle pool, std::string account_id, OptApp app) {
  send_transport::RealSendTransport transport;
  auto summary = co_await retry_unreachable_sends_with(std::move(pool), std::move(account_id), std::move(app), transport);
  co_return summary;
}

}  // namespace brimlet::mail::outbox
