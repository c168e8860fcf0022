/*
 * Carries out the server side of contact changes after the command has answered, and reports the
 * result through events. For Google, a job per account goes to a shared coalescer and runs a whole
 * sync, push and pull together. For CardDAV, a detached task deletes one card: it waits for its
 * queue turn, gets credentials, marks the row as in flight, sends the delete and then acts on the
 * outcome. Failures of that delete reach the windows through emit_contact_sync_failed.
 */
#include "commands/contacts/background.h"

#include <nlohmann/json.hpp>

#include "caldav/client/credentials.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/errors.h"
#include "contacts/google_sync.h"
#include "contacts/push_coalesce.h"
#include "contacts/storage.h"
#include "contacts/sync/card_delete.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "sync/locks.h"

namespace brimlet::commands::contacts {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
namespace storage = brimlet::contacts::storage;

// The started event is always followed by a completed one, whose "ok" tells success from failure;
// a listener can pair them by account id and trigger.
asio::awaitable<void> gmail_push_job(platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id) {
  // Looked up when the job runs, not when it was requested, since the coalescer holds the job in
  // between.
  auto token = brimlet::sync::locks::account_cancel_token(account_id);
  (void)app.emit_all("contacts:auto_sync_started",
               nlohmann::ordered_json{{"account_id", account_id}, {"trigger", "gmail_push"}});
  auto synced = co_await brimlet::contacts::google_sync::sync_all(pool, app, account_id, token);
  // A push Google did not confirm is no completed push, however well the pull went.
  const bool confirmed = synced && synced->failed.empty();
  (void)app.emit_all("contacts:auto_sync_completed",
                     nlohmann::ordered_json{{"account_id", account_id}, {"trigger", "gmail_push"}, {"ok", confirmed}});
  // Tests `synced`, not `confirmed`: a sync with one entry in `failed` reports "ok": false and
  // still emits the contacts change, because its pull may have altered rows.
  if (synced) {
    logging::info(kTarget, "[gmail_push] account={} pushed={} unconfirmed={} pulled={}", account_id, synced->pushed,
                  synced->failed.size(), synced->pulled);
    platform::emit_scoped_on_handle_with(app, "contacts", account_id, nullptr);
  } else {
    // No contacts change is emitted on this path.
    logging::warn(kTarget, "[gmail_push] account={} failed, rows stay dirty: {}", account_id, synced.error());
  }
}

}  // namespace

void emit_contact_sync_failed(const platform::AppHandle& app, std::string_view contact_id, std::string_view op,
                              const caldav::errors::DavFailure& failure) {
  // A 412 whose copy could not be read is judged once the copy reads: the card is out of date until then.
  if (failure.copy_unread) return;
  // Pushes fail long after the command has answered, so the payload names the contact and the
  // operation for the window to match the failure to a card.
  nlohmann::ordered_json payload{{"contact_id", contact_id},
                                 {"op", op},
                                 {"status", caldav::errors::push_failure_status(failure.status)},
                                 {"message", failure.text}};
  (void)app.emit_all("db:contact_sync_failed", payload);
}

void spawn_contacts_gmail_push(platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id) {
  // A plain lambda that returns the coroutine, not a coroutine itself: the captures are copied
  // into gmail_push_job's own parameters, so the running job does not depend on the lambda staying
  // alive.
  auto job = [app, pool, account_id]() -> asio::awaitable<void> { return gmail_push_job(app, pool, account_id); };
  // The account id is the coalescing key, so requests for different accounts are kept apart.
  brimlet::contacts::push_coalesce::PushCoalescer::instance().request(account_id, std::move(job));
}

// Every parameter is taken by value because spawn_carddav_delete detaches this task and returns at
// once. With no ticket the delete does not wait and uses the caller's etag.
asio::awaitable<void> carddav_delete(platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id,
                                     std::string contact_id, std::string raw_url, std::optional<std::string> etag,
                                     std::shared_ptr<const caldav::client::DavConnection> connection,
                                     std::optional<caldav::push_queue::PushTicket> ticket) {
  namespace pq = caldav::push_queue;
  if (ticket) {
    // A create or an edit queued before this delete has written by now: what it wrote is the copy to delete (its
    // answer cannot stamp a row already marked deleted). Sent earlier, the delete could meet nothing while the
    // server still held the create, which it then carried out.
    auto previous = co_await ticket->wait();
    // Recorded at once, as a standing answer for whoever queues behind this ticket. The early
    // returns and the failure paths below leave it in place; only a completed delete replaces it.
    ticket->set_outcome(pq::unanswered_after(previous));
    // The etag passed in may predate the earlier push. If the caller gave "a1" and that push came
    // back with "b2", the delete goes out with "b2"; a push without an etag leaves "a1".
    if (const auto* pushed = std::get_if<pq::Pushed>(&previous); pushed && pushed->etag) etag = pushed->etag;
  }
  logging::debug(kTarget, "[spawn delete_contact] contact_id={} url={} etag={:?}", contact_id, raw_url,
                 etag.value_or(""));
  // Fetched after the wait, so the credentials are those in force when the delete is really sent.
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CardDav);
  if (!creds) {
    logging::error(kTarget, "[spawn delete_contact] credentials failed contact_id={}: {}", contact_id, creds.error());
    // No request was made, so the failure is reported as one without a server answer. The
    // in-flight mark below has not been set yet.
    emit_contact_sync_failed(app, contact_id, "delete", caldav::errors::no_answer(creds.error()));
    co_return;
  }
  // Set only once credentials are at hand, right before the request. Failing to write the mark
  // does not stop the delete.
  auto marked = co_await storage::mark_push_inflight_contact(pool, contact_id);
  if (!marked) logging::warn(kTarget, "[spawn delete_contact] inflight mark failed (going on): {}", marked.error());
  // The stored form and the absolute one are both kept, as CardDelete takes the two.
  const std::string url = caldav::client::resolve_full_url(creds->base_url, raw_url);
  logging::debug(kTarget, "[spawn delete_contact] DELETE {}", url);
  caldav::client::SimpleWebDav dav(creds->email, creds->auth, connection ? connection : caldav::client::http_client());
  namespace csync = brimlet::contacts::sync;
  csync::CardDelete card{contact_id, raw_url, url, etag};
  auto outcome = co_await csync::delete_card_on_server(pool, account_id, dav, std::move(card));
  using Kind = csync::CardDeleteOutcome::Kind;
  // Two kinds return from inside the switch. The other three break out to the final line, which
  // dereferences `outcome.failure`, so each of those must carry a failure.
  switch (outcome.kind) {
    case Kind::deleted:
      logging::debug(kTarget, "[spawn delete_contact] removed contact_id={}", contact_id);
      // Nothing is left on the server for a later writer of the card to match.
      pq::set_outcome_opt(ticket, pq::Skipped{});
      co_return;
    case Kind::skipped:
      // Leaves the ticket with the outcome set after the wait, and raises no failure event because
      // nothing went wrong.
      logging::info(kTarget, "[spawn delete_contact] no deletion any more, nothing sent contact_id={}", contact_id);
      co_return;
    case Kind::conflict:
    case Kind::out_of_date:
      // The card is listed again: the page shows it back at once.
      platform::emit_scoped_on_handle_with(app, "contacts", account_id, nullptr);
      break;
    case Kind::failed: {
      logging::error(kTarget, "[spawn delete_contact] DELETE failed contact_id={}: {}", contact_id, *outcome.failure);
      // The status decides what is recorded on the contact's row; a conflict or an out-of-date
      // card does not pass through here.
      const auto verdict = caldav::push_machine::after_failure(outcome.failure->status, false, true);
      auto failed = co_await storage::record_push_outcome(pool, contact_id, verdict);
      if (!failed) logging::warn(kTarget, "[spawn delete_contact] failed mark not written: {}", failed.error());
      break;
    }
  }
  emit_contact_sync_failed(app, contact_id, "delete", *outcome.failure);
}

// Passes a null connection, which makes the task use the program's HTTP client. The arguments are
// moved into the coroutine, so nothing refers back to the caller.
void spawn_carddav_delete(platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id,
                          std::string contact_id, std::string raw_url, std::optional<std::string> etag,
                          std::optional<caldav::push_queue::PushTicket> ticket) {
  rt::spawn_detached(carddav_delete(std::move(app), std::move(pool), std::move(account_id), std::move(contact_id),
                                    std::move(raw_url), std::move(etag), nullptr, std::move(ticket)),
                     "contacts carddav delete");
}

}  // namespace brimlet::commands::contacts
