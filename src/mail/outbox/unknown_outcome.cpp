#include "mail/outbox/unknown_outcome.h"

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/outbox/record.h"
#include "mail/storage/common.h"

namespace brimlet::mail::outbox {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";

// A server copy (one with a UID) of the same Message-ID in one of the account's Sent folders, other than the row.
db::DbResult<bool> sent_copy_exists(db::Connection& conn, const std::string& account_id,
                                    const std::string& message_id, const std::string& rfc_message_id) {
  auto found = db::query_texts(conn,
                               "SELECT m.id FROM messages m JOIN message_bridge mb ON mb.message_id = m.id "
                               "JOIN folders f ON f.id = mb.folder_id WHERE m.account_id = ? AND m.message_id = ? "
                               "AND m.id <> ? AND f.folder_type = 'sent' AND mb.uid IS NOT NULL LIMIT 1",
                               account_id, rfc_message_id, message_id);
  if (!found) return std::unexpected(found.error());
  return !found->empty();
}

}  // namespace

bool is_outcome_unknown(const std::optional<std::string>& send_error) noexcept {
  if (!send_error || !send_error->starts_with(kOutcomeUnknown)) return false;
  // The warned form shares the prefix: only the text itself, or it followed by a detail, is unknown.
  const std::string_view rest = std::string_view(*send_error).substr(kOutcomeUnknown.size());
  return rest.empty() || rest.front() == ' ';
}

asio::awaitable<std::expected<UnknownOutcome, std::string>> settle_unknown_outcome(
    db::pool::PoolHandle pool, std::string account_id, std::string message_id,
    std::optional<std::string> rfc_message_id) {
  auto fail = [&](const std::string& detail) {
    return std::unexpected("error.mail.outbox_failed: unknown outcome msg_id=" + message_id + " " + detail);
  };
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return fail(tx.error().text());
  auto& conn = tx->conn();
  bool found = false;
  if (rfc_message_id) {
    auto exists = sent_copy_exists(conn, account_id, message_id, *rfc_message_id);
    if (!exists) co_return fail(exists.error().text());
    found = *exists;
  }
  if (found) {
    auto sent = db::execute(conn,
                            "UPDATE messages SET sync_status = 'sent', send_error = NULL, updated_at = ? WHERE id = ? "
                            "AND sync_status = 'send_failed'",
                            storage::now_text(), message_id);
    if (!sent) co_return fail(sent.error().text());
    if (auto o = delete_outbox_bridges(conn, message_id, account_id); !o) co_return fail(o.error().text());
  } else {
    auto warned = db::execute(conn, "UPDATE messages SET send_error = ?, updated_at = ? WHERE id = ?",
                              std::string(kOutcomeUnknownWarned), storage::now_text(), message_id);
    if (!warned) co_return fail(warned.error().text());
  }
  auto committed = tx->commit();
  if (!committed) co_return fail(committed.error().text());
  if (found) {
    logging::info(kTarget, "[Outbox] 결과 불명 발신 — Sent 폴더에 같은 Message-ID 가 있어 발송된 것으로 기록 msg_id={}",
                  message_id);
    co_return UnknownOutcome::recorded_as_sent;
  }
  logging::warn(kTarget,
                "[Outbox] 결과 불명 발신 — Sent 폴더에서 찾지 못함, 재발신하지 않고 경고 (다음 재시도는 발송) msg_id={}",
                message_id);
  co_return UnknownOutcome::warned;
}

}  // namespace brimlet::mail::outbox
