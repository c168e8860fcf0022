#include "commands/contacts/update_push.h"

#include "caldav/client/credentials.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/unanswered_put.h"
#include "commands/contacts/background.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "contacts/sync/moved_card.h"
#include "contacts/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/task.h"

namespace brimlet::commands::contacts {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
constexpr std::string_view kTag = "[spawn update_contact]";
namespace storage = brimlet::contacts::storage;
namespace pq = caldav::push_queue;

}  // namespace

asio::awaitable<void> push_contact_update(platform::AppHandle app, db::pool::PoolHandle pool, ContactUpdatePush push,
                                          std::optional<pq::PushTicket> ticket,
                                          std::shared_ptr<const caldav::client::DavConnection> connection) {
  pq::PrevOutcome previous = pq::First{};
  if (ticket) {
    auto heard = co_await ticket->wait();
    previous = std::move(heard);
  }
  if (std::holds_alternative<pq::Moved>(previous)) {
    logging::info(kTarget, "[push_queue] 이동 뒤 차례 — 옛 위치 PUT 생략 contact_id={}", push.contact_id);
    pq::set_outcome_opt(ticket, pq::Moved{});
    co_return;
  }
  const auto precondition = push.precondition.chain(previous);
  const auto sent_under = caldav::client::sent_under(precondition);
  // An interrupted push must never hand on "pushed".
  pq::set_outcome_opt(ticket, pq::Failed{sent_under});
  logging::debug(kTarget, "{} contact_id={} raw_url={} precondition={}", kTag, push.contact_id, push.raw_url,
                 caldav::client::debug_text(precondition));
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, push.account_id, caldav::client::DavKind::CardDav);
  if (!creds) {
    logging::error(kTarget, "{} get_dav_credentials 실패: {} contact_id={}", kTag, creds.error(), push.contact_id);
    const auto failure = caldav::errors::no_answer(creds.error());
    // The row showed this push on its way since the edit: it now waits for the next pass.
    const auto verdict = caldav::push_machine::after_failure(failure.status);
    auto failed = co_await storage::record_push_outcome(pool, push.contact_id, verdict, push.updated_at);
    if (!failed) logging::warn(kTarget, "{} push_failed 마킹 실패: {} contact_id={}", kTag, failed.error(), push.contact_id);
    emit_contact_sync_failed(app, push.contact_id, "update", failure);
    co_return;
  }
  auto marked = co_await storage::mark_push_inflight_contact(pool, push.contact_id);
  if (!marked) logging::warn(kTarget, "{} inflight 마킹 실패 (계속 진행): {} contact_id={}", kTag, marked.error(), push.contact_id);
  const std::string url = caldav::client::resolve_full_url(creds->base_url, push.raw_url);
  logging::debug(kTarget, "{} resolved_url={} contact_id={}", kTag, url, push.contact_id);
  const caldav::client::SimpleWebDav dav(creds->email, creds->auth,
                                          connection ? connection : caldav::client::http_client());
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::contact, push.contact_id, {}};
  auto unanswered = co_await caldav::unanswered_put::before_put(pool, key, push.vcard);
  auto note = co_await caldav::unanswered_put::answer_note(pool, key, push.vcard);
  auto put = co_await dav.put_with(url, push.vcard, "text/vcard; charset=utf-8", precondition,
                                   brimlet::contacts::sync::readable_card(brimlet::contacts::sync::uid_from_lines(push.vcard)),
                                   std::move(unanswered), std::move(note));
  pq::set_outcome_opt(ticket, pq::put_outcome(put, sent_under));
  if (!put) {
    logging::error(kTarget, "{} PUT 실패: {} contact_id={}", kTag, put.error(), push.contact_id);
    if (put.error().copy_unreadable) {
      caldav::verdict_rows::ReadRows read{{}, push.updated_at};
      auto marked = co_await caldav::unanswered_put::hold_out_of_date(pool, key, put.error().after_own,
                                                                      put.error().status, std::move(read));
      if (!marked) logging::warn(kTarget, "{} 낡은 사본 표시 실패: {} contact_id={}", kTag, marked.error(), push.contact_id);
      // The edit had landed, answered: the card is clean, only out of date, and nothing was lost to tell.
      // A refusal for good waits for the pull's read of the card, which tells it only when that card is not the edit.
      if (put.error().after_own || put.error().status != 412) {
        if (marked) platform::emit_scoped_on_handle_with(app, "contacts", push.account_id, nullptr);
        co_return;
      }
    } else if (put.error().after_own && put.error().server_copy) {
      // Our text had landed; the card read is another client's change made since, which the row takes untold.
      auto taken = co_await brimlet::contacts::sync::take_card_after_own(pool, push.contact_id, push.updated_at,
                                                                         push.raw_url, *put.error().server_copy);
      if (!taken) logging::warn(kTarget, "{} 반영 뒤 바뀐 서버본 저장 실패: {} contact_id={}", kTag, taken.error(), push.contact_id);
      if (taken && *taken) platform::emit_scoped_on_handle_with(app, "contacts", push.account_id, nullptr);
      co_return;
    } else if (put.error().status == 412) {
      // Settled here: sent again by the re-push on the same stale ETag, it could only meet the same 412 (and the
      // page would hear of the one conflict twice).
      auto claim = co_await brimlet::contacts::sync::take_server_card(pool, push.contact_id, push.updated_at,
                                                                      push.raw_url, put.error().server_copy);
      logging::warn(kTarget, "{} 412 server-wins 클레임={} contact_id={}", kTag,
                    claim ? (*claim ? "true" : "false") : "error: " + claim.error(), push.contact_id);
      const bool won = claim && *claim;
      if (won) platform::emit_scoped_on_handle_with(app, "contacts", push.account_id, nullptr);
    } else {
      if (put.error().status == 404) {
        // Gone from its address: the edit may follow the card where the server now has it, and goes there at once
        // by the re-push's rules rather than minutes later with a pass.
        const bool followed =
            co_await brimlet::contacts::sync::follow_moved_card(pool, *creds, push.contact_id, connection);
        if (followed) {
          auto sent = co_await brimlet::contacts::sync::repush_dirty(
              pool, push.account_id, *creds, app, caldav::push_gate::PushScanMode::Scheduled, push.contact_id);
          if (!sent)
            logging::warn(kTarget, "{} 옮겨 간 연락처의 편집 전송 실패(다음 패스가 보낸다): {} contact_id={}", kTag,
                          sent.error(), push.contact_id);
          co_return;
        }
      }
      const auto verdict = caldav::push_machine::after_failure(put.error().status, false, false, put.error().copy_unread);
      auto failed = co_await storage::record_push_outcome(pool, push.contact_id, verdict, push.updated_at);
      if (!failed) logging::warn(kTarget, "{} push_failed 마킹 실패: {} contact_id={}", kTag, failed.error(), push.contact_id);
    }
    emit_contact_sync_failed(app, push.contact_id, "update", put.error());
    co_return;
  }
  // A row edited again meanwhile is not this push's to settle: its newer edit's push, queued behind this one, shows
  // the row on its way until it is answered.
  const auto verdict = caldav::push_machine::acknowledged(*put);
  auto recorded = co_await storage::record_push_outcome(pool, push.contact_id, verdict, push.updated_at);
  logging::debug(kTarget, "{} etag CAS 결과={} contact_id={}", kTag,
                 recorded ? (recorded->stamped > 0 ? "true" : "false") : "error: " + recorded.error(), push.contact_id);
}

void spawn_contact_update_push(platform::AppHandle app, db::pool::PoolHandle pool, ContactUpdatePush push,
                               std::optional<pq::PushTicket> ticket) {
  rt::spawn_detached(push_contact_update(std::move(app), std::move(pool), std::move(push), std::move(ticket)),
                     "contact update push");
}

}  // namespace brimlet::commands::contacts
