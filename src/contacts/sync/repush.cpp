// Re-push of unsent CardDAV edits and deletions before each pull: If-Match with the ETag the edit was made on
// (If-None-Match for a card the server never had), the retry gate, and quarantine after eight scheduled attempts.
#include <nlohmann/json.hpp>

#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/errors.h"
#include "caldav/push_gate.h"
#include "caldav/push_queue.h"
#include "caldav/unanswered_put.h"
#include "config/rfc3339.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "contacts/sync/moved_card.h"
#include "contacts/sync/card_delete.h"
#include "contacts/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::contacts::sync {
namespace {

constexpr std::string_view kRepushTarget = "brimlet_desktop_lib::contacts::sync";
constexpr std::int64_t kQuarantineAttempts = 8;
constexpr std::string_view kVcardType = "text/vcard; charset=utf-8";

struct RepushRow {
  std::string id, book_id, uid, url;
  std::optional<std::string> vcard, last_known_etag, etag, push_status, last_push_at, updated_at;
  std::int64_t attempts = 0;
};

struct Scan {
  std::vector<RepushRow> ready;
  std::uint64_t candidates = 0, backoff = 0, in_flight = 0, quarantined = 0;
};

void classify_row(Scan& scan, RepushRow row, PushScanMode mode, std::chrono::sys_seconds now, std::string_view what) {
  ++scan.candidates;
  if (mode == PushScanMode::Scheduled && row.attempts >= kQuarantineAttempts) {
    logging::warn(kRepushTarget, "[CardDAV] 연락처 {}재-push 격리(최대 시도 초과) id={} attempts={}", what, row.id, row.attempts);
    ++scan.quarantined;
    return;
  }
  const auto verdict = caldav::push_gate::push_retry_gate(now, row.push_status, row.attempts, row.last_push_at);
  using V = caldav::push_gate::RetryVerdict;
  if (verdict == V::InFlight) {
    ++scan.in_flight;
    return;
  }
  if (verdict == V::Backoff && mode == PushScanMode::Scheduled) {
    ++scan.backoff;
    return;
  }
  scan.ready.push_back(std::move(row));
}

// `of_delete`: the request that failed was the card's delete.
asio::awaitable<Text<void>> mark_contact_push_failure(db::pool::PoolHandle pool, const std::string& id,
                                                      const caldav::errors::DavFailure& failure, bool counted,
                                                      std::optional<std::string> sent_version, bool of_delete) {
  // Only a request that produced no answer gives its attempt back.
  const auto verdict = caldav::push_machine::after_failure(failure.status, counted && failure.status == 0, of_delete,
                                                           failure.copy_unread);
  auto marked = co_await storage::record_push_outcome(pool, id, verdict, std::move(sent_version));
  if (!marked) co_return std::unexpected(marked.error());
  logging::warn(kRepushTarget, "[CardDAV] 연락처 push 실패: id={} error={}", id, failure.text);
  co_return Text<void>{};
}

asio::awaitable<Text<std::vector<RepushRow>>> scan_rows(db::pool::PoolHandle pool, std::string sql, std::string account_id,
                                                        bool with_push_status_filter) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(stmt.error().text());
  if (with_push_status_filter) {
    stmt->bind_all(account_id, "failed_conflict", std::string(caldav::push_gate::kRefusedForGood));
  } else {
    stmt->bind_all(account_id);
  }
  std::vector<RepushRow> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    RepushRow r;
    const auto& s = *stmt;
    r.id = s.column_text(0);
    r.book_id = s.column_text(1);
    r.uid = s.column_text(2);
    auto url = s.column_optional_text(3);
    r.vcard = s.column_optional_text(4);
    r.last_known_etag = s.column_optional_text(5);
    r.etag = s.column_optional_text(6);
    r.push_status = s.column_optional_text(7);
    r.attempts = s.column_int(8);
    r.last_push_at = s.column_optional_text(9);
    r.updated_at = s.column_optional_text(10);
    if (!url) continue;
    r.url = *url;
    rows.push_back(std::move(r));
  }
  co_return rows;
}

}  // namespace

asio::awaitable<Text<void>> repush_dirty(db::pool::PoolHandle pool, std::string account_id,
                                         caldav::client::DavCredentials creds, std::optional<platform::AppHandle> app,
                                         PushScanMode mode, std::optional<std::string> only_id) {
  logging::debug(kRepushTarget, "[Contacts Repush] 진입: account_id={} mode={}", account_id, caldav::push_gate::name(mode));
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const caldav::client::SimpleWebDav dav(creds.email, creds.auth);
  auto pushes = co_await scan_rows(pool,
                                   "SELECT id, address_book_id, uid, url, vcard_data, last_known_etag, etag, push_status, "
                                   "push_attempts, last_push_at, updated_at FROM raw_contacts WHERE account_id = ? "
                                   "AND dirty = 1 AND deleted = 0 AND etag IS NULL AND url IS NOT NULL "
                                   "AND (push_status IS NULL OR push_status NOT IN (?, ?))",
                                   account_id, true);
  if (!pushes) co_return std::unexpected(pushes.error());
  Scan push_scan;
  for (auto& row : *pushes) {
    if (!row.vcard) continue;
    classify_row(push_scan, std::move(row), mode, now, "");
  }
  if (!push_scan.ready.empty()) {
    logging::info(kRepushTarget, "[Contacts Repush] account={} 연락처 재-push 대상 {} 건", account_id, push_scan.ready.size());
  }
  for (const auto& row : push_scan.ready) {
    if (only_id && row.id != *only_id) continue;
    auto ticket = caldav::push_queue::try_reserve(caldav::push_queue::push_key("contact", row.book_id, row.uid));
    if (!ticket) {
      logging::info(kRepushTarget, "[Contacts Repush] 쓰기 순번 진행 중 — 이번 패스 건너뜀: id={}", row.id);
      continue;
    }
    auto held = co_await storage::get_contact_updated_at(pool, row.id);
    if (!held || !*held || *held != row.updated_at) {
      logging::info(kRepushTarget, "[Contacts Repush] scan 뒤 로컬 편집/소실 — 이번 패스 건너뜀: id={}", row.id);
      ticket->complete();
      continue;
    }
    const std::string token = **held;
    auto marked = co_await storage::mark_push_attempt_contact(pool, row.id);
    const bool counted = marked.has_value();
    if (!marked) logging::warn(kRepushTarget, "[Contacts Repush] push_attempt 마킹 실패 (계속 진행): id={} err={}", row.id, marked.error());
    const std::string url = caldav::client::resolve_full_url(creds.base_url, row.url);
    const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::contact, row.id, {}};
    auto unanswered = co_await caldav::unanswered_put::before_put(pool, key, *row.vcard);
    auto note = co_await caldav::unanswered_put::answer_note(pool, key, *row.vcard);
    // The precondition a command's push of the same row would choose: a card already there is our own create whose
    // answer was lost only when it holds a text we sent.
    const auto precondition = caldav::client::precondition_of_row(row.etag, row.push_status, row.last_known_etag)
                                  .chain(caldav::push_queue::First{});
    const caldav::client::EtagResult sent = co_await dav.put_with(url, *row.vcard, std::string(kVcardType), precondition,
                                                                  readable_card(row.uid), std::move(unanswered),
                                                                  std::move(note));
    ticket->set_outcome(caldav::push_queue::put_outcome(sent, caldav::client::sent_under(precondition)));
    if (sent) {
      // An edit saved meanwhile has its own push queued behind this one, which settles the row.
      const auto verdict = caldav::push_machine::acknowledged(*sent);
      auto recorded = co_await storage::record_push_outcome(pool, row.id, verdict, token);
      if (!recorded) logging::warn(kRepushTarget, "[Contacts Repush] push_state 정리 실패: id={} err={}", row.id, recorded.error());
    } else if (sent.error().copy_unreadable) {
      // Judged on the card as this push read it: an edit saved meanwhile was never sent, and its own push, next in
      // line once the outcome is set, may have marked the card on its way already.
      caldav::verdict_rows::ReadRows read{{}, token};
      auto marked = co_await caldav::unanswered_put::hold_out_of_date(pool, key, sent.error().after_own,
                                                                      sent.error().status, std::move(read));
      if (!marked) logging::warn(kRepushTarget, "[Contacts Repush] 낡은 사본 표시 실패: id={} err={}", row.id, marked.error());
      // A refusal for good waits for the pull's read of the card, which tells it only when that card is not the edit.
      if (!sent.error().after_own && sent.error().status == 412) tell_card_failure(app, row.id, "update", sent.error());
    } else if (sent.error().after_own && sent.error().server_copy) {
      // Sent again to learn the version of a text that had landed: the copy is a change made since, taken untold.
      auto taken = co_await take_card_after_own(pool, row.id, token, row.url, *sent.error().server_copy);
      if (!taken) logging::warn(kRepushTarget, "[Contacts Repush] 반영 뒤 바뀐 서버본 저장 실패 id={} err={}", row.id, taken.error());
    } else if (sent.error().status == 412) {
      // The server copy changed meanwhile: it wins, and the book's CTag goes so the next pull fetches it.
      auto claim = co_await take_server_card(pool, row.id, token, row.url, sent.error().server_copy);
      const bool claimed = claim && *claim;
      if (!claim) {
        logging::warn(kRepushTarget, "[Contacts Repush] server-wins 클레임 실패 id={} err={}", row.id, claim.error());
      } else if (!claimed) {
        logging::info(kRepushTarget, "[CardDAV] 연락처 server-wins 클레임 보류 — push 왕복 중 재편집 감지(id={})", row.id);
      }
      logging::warn(kRepushTarget, "[Contacts Repush] 412 server-wins 클레임={} id={}", claimed, row.id);
      tell_card_failure(app, row.id, "update", sent.error());
    } else {
      bool followed = false;
      if (sent.error().status == 404 && row.last_known_etag) {
        // Gone from its address: the edit may follow the card where the server now has it; the next pass sends it.
        auto follow = co_await follow_moved_card(pool, creds, row.id);
        followed = follow;
      }
      if (!followed) {
        auto recorded = co_await mark_contact_push_failure(pool, row.id, sent.error(), counted, token, false);
        if (!recorded)
          logging::warn(kRepushTarget, "[Contacts Repush] push_failed 마킹 실패: id={} err={}", row.id, recorded.error());
        tell_card_failure(app, row.id, "update", sent.error());
      }
    }
    ticket->complete();
  }
  if (only_id) co_return Text<void>{};

  auto deletes = co_await scan_rows(pool,
                                    "SELECT id, address_book_id, uid, url, NULL, NULL, COALESCE(etag, last_known_etag), push_status, push_attempts, "
                                    "last_push_at, updated_at FROM raw_contacts WHERE account_id = ? AND deleted = 1 AND "
                                    "dirty = 1 AND url IS NOT NULL",
                                    account_id, false);
  if (!deletes) co_return std::unexpected(deletes.error());
  Scan delete_scan;
  for (auto& row : *deletes) classify_row(delete_scan, std::move(row), mode, now, "delete ");
  if (!delete_scan.ready.empty()) {
    logging::info(kRepushTarget, "[Contacts Repush] account={} 연락처 DELETE 재-push 대상 {} 건", account_id,
                  delete_scan.ready.size());
  }
  for (const auto& row : delete_scan.ready) {
    // The command's delete still on its way in this process (held by the server) is left to it.
    auto ticket = caldav::push_queue::try_reserve(caldav::push_queue::push_key("contact", row.book_id, row.uid));
    if (!ticket) {
      logging::info(kRepushTarget, "[Contacts Repush] 쓰기 순번 진행 중 — 이번 패스 delete 건너뜀: id={}", row.id);
      continue;
    }
    auto marked = co_await storage::mark_push_attempt_contact(pool, row.id);
    const bool counted = marked.has_value();
    const std::string url = caldav::client::resolve_full_url(creds.base_url, row.url);
    CardDelete card{row.id, row.url, url, row.etag};
    auto outcome = co_await delete_card_on_server(pool, account_id, dav, std::move(card));
    using Kind = CardDeleteOutcome::Kind;
    if (outcome.kind == Kind::deleted) ticket->set_outcome(caldav::push_queue::Skipped{});
    if (outcome.kind == Kind::deleted || outcome.kind == Kind::skipped) continue;
    if (outcome.kind == Kind::failed) {
      auto recorded = co_await mark_contact_push_failure(pool, row.id, *outcome.failure, counted, row.updated_at, true);
      if (!recorded) logging::warn(kRepushTarget, "[Contacts Repush] delete push_failed 마킹 실패: id={} err={}", row.id, recorded.error());
    }
    tell_card_failure(app, row.id, "delete", *outcome.failure);
  }
  const std::uint64_t quarantined = push_scan.quarantined + delete_scan.quarantined;
  if (mode == PushScanMode::Scheduled && quarantined > 0) {
    logging::warn(kRepushTarget, "[Contacts Repush] account={} 격리 리소스 {} 건 — 자동 재시도 정지, 수동 동기화 필요", account_id,
                  quarantined);
    if (app) caldav::push_gate::emit_sync_quarantined(*app, account_id, "contacts", quarantined);
  }
  co_return Text<void>{};
}

void tell_card_failure(const std::optional<platform::AppHandle>& app, const std::string& id, std::string_view op,
                       const caldav::errors::DavFailure& failure) {
  // A 412 whose copy could not be read is judged once the copy reads: the card is out of date until then.
  if (!app || failure.copy_unread) return;
  const int status = caldav::errors::push_failure_status(failure.status);
  (void)app->emit_all("db:contact_sync_failed", nlohmann::ordered_json{
                                                    {"contact_id", id}, {"op", op}, {"status", status}, {"message", failure.text}});
}

}  // namespace brimlet::contacts::sync
