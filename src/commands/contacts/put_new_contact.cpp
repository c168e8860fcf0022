#include "commands/contacts/put_new_contact.h"

#include "caldav/client/simple_webdav.h"
#include "caldav/unanswered_put.h"
#include "commands/contacts/background.h"
#include "contacts/storage.h"
#include "contacts/sync/pass.h"
#include "logging/log.h"
#include "platform/change_events.h"

namespace brimlet::commands::contacts {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
namespace storage = brimlet::contacts::storage;
}  // namespace

asio::awaitable<void> put_new_contact(platform::AppHandle app, db::pool::PoolHandle pool,
                                      caldav::client::DavCredentials credentials, std::string tag, NewContactPush push,
                                      std::optional<caldav::push_queue::PushTicket> ticket,
                                      std::shared_ptr<const caldav::client::DavConnection> connection) {
  logging::debug(kTarget, "{} contact_id={} resource_url={}", tag, push.contact_id, push.resource_url);
  if (ticket) {
    // A create does not depend on what the previous holder did; an interrupted push hands on "failed".
    auto previous = co_await ticket->wait();
    ticket->set_outcome(caldav::push_queue::unanswered_after(previous));
  }
  auto marked = co_await storage::mark_push_inflight_contact(pool, push.contact_id);
  if (!marked) logging::warn(kTarget, "{} inflight 마킹 실패 (계속 진행): {} contact_id={}", tag, marked.error(), push.contact_id);
  const caldav::client::SimpleWebDav dav(credentials.email, credentials.auth,
                                          connection ? connection : caldav::client::http_client());
  // Kept until an answer settles it: a create whose answer never came (a kill) may still be carried out by the
  // server, after the restart's re-push and even after the user's delete, and is then known for our own.
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::contact, push.contact_id, {}};
  auto earlier = co_await caldav::unanswered_put::before_put(pool, key, push.vcard);
  (void)earlier;  // a new card has no earlier text: its id is new
  // A copy found at the new name that cannot be read is listed out of date, as on every other path.
  auto readable = brimlet::contacts::sync::readable_card(brimlet::contacts::sync::uid_from_lines(push.vcard));
  auto note = co_await caldav::unanswered_put::answer_note(pool, key, push.vcard);
  std::vector<std::string> none_earlier;
  auto put = co_await dav.put_create_own(push.resource_url, push.vcard, "text/vcard; charset=utf-8", std::move(readable),
                                         std::move(none_earlier), std::move(note));
  if (!put) {
    caldav::push_queue::set_outcome_opt(ticket, caldav::push_queue::put_outcome(put));
    logging::error(kTarget, "{} PUT 실패: {} contact_id={}", tag, put.error(), push.contact_id);
    if (put.error().copy_unreadable) {
      auto held = co_await caldav::unanswered_put::hold_out_of_date(pool, key, put.error().after_own, put.error().status);
      if (!held) logging::warn(kTarget, "{} 낡은 사본 표시 실패: {} contact_id={}", tag, held.error(), push.contact_id);
      // A refusal for good waits for the pull's read of the card, which tells it only when that card is not the edit.
      if (put.error().after_own || put.error().status != 412) co_return;
    } else if (put.error().after_own && put.error().server_copy) {
      // Our create had landed; the card read is another client's change made since, which the row takes untold.
      auto taken = co_await brimlet::contacts::sync::take_card_after_own(pool, push.contact_id, push.updated_at,
                                                                         push.resource_url, *put.error().server_copy);
      if (!taken) logging::warn(kTarget, "{} 반영 뒤 바뀐 서버본 저장 실패: {} contact_id={}", tag, taken.error(), push.contact_id);
      if (taken && *taken) platform::emit_scoped_on_handle_with(app, "contacts", push.account_id, nullptr);
      co_return;
    } else {
      const auto verdict = caldav::push_machine::after_failure(put.error().status, false, false, put.error().copy_unread);
      auto failed = co_await storage::record_push_outcome(pool, push.contact_id, verdict);
      if (!failed) logging::warn(kTarget, "{} push_failed 마킹 실패: {} contact_id={}", tag, failed.error(), push.contact_id);
    }
    emit_contact_sync_failed(app, push.contact_id, "create", put.error());
    co_return;
  }
  // An edit saved while the create was on the wire withholds the stamp; it is based on the card the server now
  // holds, or after a restart it would be sent as a create over that card. The next push of the card waits for
  // this, so that a later edit's base is never set back to this one.
  const auto verdict = caldav::push_machine::acknowledged(*put);
  auto recorded = co_await storage::record_push_outcome(pool, push.contact_id, verdict, push.updated_at);
  logging::debug(kTarget, "{} etag CAS 결과={} contact_id={}", tag,
                 recorded ? (recorded->stamped > 0 ? "true" : "false") : "error: " + recorded.error(), push.contact_id);
  caldav::push_queue::set_outcome_opt(ticket, caldav::push_queue::put_outcome(put));
}

}  // namespace brimlet::commands::contacts
