/*
 * Imports a .vcf file into one address book, by a CardDAV or a Gmail route chosen by the account.
 * import_contacts_from_vcf checks the book's owner, reads the text and hands over to one of the
 * two. Both store the contacts locally first, tell the windows, and leave the upload to background
 * work, so the counts returned describe local rows and not what the server accepted. The CardDAV
 * route reserves a push ticket per contact and sends the cards one by one before a sync; the Gmail
 * route settles labels before storing and then starts one push for the account.
 */
#include "commands/contacts/vcf_import_cmd.h"

#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "caldav/client/credentials.h"
#include "caldav/push_queue.h"
#include "commands/contacts/background.h"
#include "commands/contacts/checks.h"
#include "commands/contacts/put_new_contact.h"
#include "commands/contacts/vcf_files.h"
#include "contacts/categories.h"
#include "contacts/google_sync.h"
#include "contacts/storage.h"
#include "contacts/sync.h"
#include "contacts/vcf_import/photo_shrink.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "sync/locks.h"

namespace brimlet::commands::contacts {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
namespace vi = brimlet::contacts::vcf_import;
namespace storage = brimlet::contacts::storage;
using error::IpcError;

// Splits a text into its message key and optional detail, and uses the plain error form when there
// is no detail.
IpcError internal_keyed(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  return keyed.detail ? IpcError::internal_with_detail(std::move(keyed.key), std::move(*keyed.detail))
                      : IpcError::internal(std::move(keyed.key));
}

// One stored contact waiting for its PUT: the row's updated_at as read just after the insert, and
// the queue place reserved for it. The ticket is moved out when its turn comes, so an entry is
// used once.
struct PendingPush {
  vi::ImportedContact contact;
  std::string updated_at;
  caldav::push_queue::PushTicket ticket;
};

// Needs at least one push, since the credentials failure below reads pushes.front(). Everything is
// taken by value because the task outlives the command that started it.
asio::awaitable<void> import_push_task(platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id,
                                       std::vector<PendingPush> pushes) {
  // Fetched before the first wait, so the closing sync runs under the token that held when the
  // task began, not one obtained after the PUTs.
  auto token = brimlet::sync::locks::account_cancel_token(account_id);
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CardDav);
  if (!creds) {
    logging::error(kTarget, "[spawn import_contact] credentials failed ({} PUT(s) postponed, rows stay dirty): {}",
                   pushes.size(), creds.error());
    // One event speaks for the whole batch: if 200 cards are waiting, the windows hear of one
    // failure, under the first contact's id, instead of 200.
    emit_contact_sync_failed(app, pushes.front().contact.contact_id, "create", caldav::errors::no_answer(creds.error()));
    co_return;
  }
  // Cards go out one after another in import order. The loop takes no result from put_new_contact,
  // so one refused card does not keep the next from being sent.
  for (auto& push : pushes) {
    NewContactPush item{push.contact.contact_id, push.contact.resource_url, push.contact.vcard, push.updated_at,
                        account_id};
    std::optional<caldav::push_queue::PushTicket> ticket(std::move(push.ticket));
    co_await put_new_contact(app, pool, *creds, "[spawn import_contact]", std::move(item), std::move(ticket));
  }
  // Runs only after the last PUT has returned, so the sync does not overlap this batch's own
  // uploads.
  auto synced = co_await brimlet::contacts::sync::sync_all(account_id, app, pool, token);
  if (synced) {
    logging::info(kTarget, "[spawn import_contact] sync done account={} books={} contacts={}", account_id,
                  synced->address_books, synced->contacts);
  } else {
    logging::warn(kTarget, "[spawn import_contact] sync failed, rows stay dirty, retried at the next tick account={}: {}",
                  account_id, synced.error());
  }
  // Sent whether or not the sync succeeded, because the PUTs before it may already have changed
  // rows.
  platform::emit_scoped_on_handle_with(app, "contacts", account_id, nullptr);
}

// Missing credentials, an unreadable book list or an unknown book end the import before anything
// is stored. After that, problems with single contacts show up only in the counts and the log.
asio::awaitable<std::expected<vi::Counts, IpcError>> import_carddav(ImportServices s, std::string account_id,
                                                                    std::string address_book_id, std::string text) {
  auto creds = co_await caldav::client::get_dav_credentials_for(s.pool, account_id, caldav::client::DavKind::CardDav);
  if (!creds) co_return std::unexpected(internal_keyed(creds.error()));
  auto books = co_await storage::list_address_books(s.pool, account_id);
  if (!books) co_return std::unexpected(internal_keyed(books.error()));
  const brimlet::contacts::models::AddressBook* book = nullptr;
  for (const auto& b : *books) {
    if (b.id == address_book_id) book = &b;
  }
  // The earlier ownership check does not replace this one: the list is read later, after a wait,
  // and the book's URL is needed from it.
  if (book == nullptr) co_return std::unexpected(IpcError::internal("error.contacts.address_book_not_found"));
  const std::string book_url = book->url;
  auto prepared = co_await vi::prepare_vcards(std::move(text), s.fetch_photo);
  auto imported = co_await vi::import_vcards_into_db(s.pool, account_id, address_book_id, creds->base_url, book_url,
                                                     std::move(prepared));
  const auto& c = imported.counts;
  logging::info(kTarget, "[IPC import_contacts_from_vcf] total={} succeeded={} failed={} no_content={}", c.total,
                c.succeeded, c.failed, c.no_content);
  // The rows are already in the database, so the windows can show them before any PUT has been
  // made.
  if (c.succeeded > 0) platform::emit_scoped_on_handle_with(s.app, "contacts", account_id, nullptr);
  std::vector<PendingPush> pushes;
  for (auto& contact : imported.contacts) {
    // This value goes with the PUT as the mark of the row as imported. A contact without it gets
    // no PUT here, yet its row stays and it still counts as succeeded.
    auto token = co_await storage::get_contact_updated_at(s.pool, contact.contact_id);
    if (!token) {
      logging::warn(kTarget, "[IPC import_contacts_from_vcf] updated_at read failed, server PUT skipped contact_id={}: {}",
                    contact.contact_id, token.error());
      continue;
    }
    // The outer result says whether the read worked, the inner optional whether the row is still
    // there; both must hold before **token is used below.
    if (!*token) {
      logging::warn(kTarget, "[IPC import_contacts_from_vcf] row gone right after insert, server PUT skipped contact_id={}",
                    contact.contact_id);
      continue;
    }
    // Reserved here and not in the detached task, so the place in the queue is fixed before any
    // push reserved later under the same key. It must also precede the next line, which moves
    // contact and its uid away.
    auto ticket = caldav::push_queue::reserve(vi::contact_push_key(address_book_id, contact.uid));
    pushes.push_back({std::move(contact), std::move(**token), std::move(ticket)});
  }
  // The task must not start with an empty list, as it reads the first entry when credentials fail.
  if (!pushes.empty()) {
    rt::spawn_detached(import_push_task(s.app, s.pool, account_id, std::move(pushes)), "contacts import push");
  }
  co_return imported.counts;
}

asio::awaitable<std::expected<vi::Counts, IpcError>> import_gmail(ImportServices s, std::string account_id,
                                                                  std::string address_book_id, std::string text) {
  auto prepared = co_await vi::prepare_vcards(std::move(text), s.fetch_photo);
  std::vector<std::string> wanted;
  for (const auto& card : prepared.cards) {
    // Repeats are kept: two cards in the category Friends put that name in the list twice, and the
    // list goes to plan_import_labels as it is.
    for (auto& name : brimlet::contacts::categories::split_categories(card.card.categories)) wanted.push_back(name);
  }
  auto plan = co_await ensure_import_labels(s.pool, account_id, std::move(wanted));
  // Counted now for the log line below, because the plan is moved into the import.
  const std::size_t resolved = plan.resolved.size();
  // The import receives photo shrinking as a callable and decides itself when to run it; the
  // CardDAV route passes none.
  vi::PhotoShrink shrink = [](brimlet::contacts::vcard::PhotoBytes photo)
      -> asio::awaitable<std::optional<brimlet::contacts::vcard::PhotoBytes>> {
    auto shrunk = co_await vi::downscale_import_photo(std::move(photo));
    co_return shrunk;
  };
  auto imported = co_await vi::import_prepared_into_db_gmail(s.pool, account_id, address_book_id,
                                                             std::move(prepared), std::move(plan), shrink);
  const auto& c = imported.counts;
  logging::info(kTarget, "[IPC import_contacts_from_vcf/gmail] total={} succeeded={} failed={} no_content={} labels={}",
                c.total, c.succeeded, c.failed, c.no_content, resolved);
  // With nothing stored there is nothing to show or send. Unlike the CardDAV route, one push
  // covers the account, with no ticket per contact.
  if (c.succeeded > 0) {
    platform::emit_scoped_on_handle_with(s.app, "contacts", account_id, nullptr);
    spawn_contacts_gmail_push(s.app, s.pool, account_id);
  }
  co_return imported.counts;
}

}  // namespace

// Label trouble never fails the import. The result is a plan, not an error, and a label that could
// not be settled is simply missing from its resolved names.
asio::awaitable<vi::LabelPlan> ensure_import_labels(db::pool::PoolHandle pool, std::string account_id,
                                                    std::vector<std::string> wanted) {
  constexpr std::string_view kTag = "[IPC import_contacts_from_vcf/gmail]";
  // A file without categories costs neither a cache read nor a request to create labels.
  if (wanted.empty()) co_return vi::LabelPlan{};
  auto cached = co_await storage::list_contact_groups_by_account(pool, account_id);
  if (!cached) {
    logging::warn(kTarget, "{} label cache unreadable, import goes on without labels account={}: {}", kTag, account_id,
                  cached.error());
    co_return vi::LabelPlan{};
  }
  auto plan = vi::plan_import_labels(wanted, *cached);
  std::size_t created = 0;
  // A copy, so the loop and its indexes do not depend on what mark_resolved does to the plan.
  const std::vector<std::string> names = plan.to_create;
  using Kind = gmail::GmailError::Kind;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto made = co_await brimlet::contacts::google_sync::create_label(pool, account_id, names[i]);
    if (made) {
      // The wanted name is tied to the name create_label answered with, which need not be spelled
      // the same.
      plan.mark_resolved(names[i], made->name);
      ++created;
      continue;
    }
    const auto& e = made.error();
    // The label exists although the first cache read did not lead to it, so the cache is read
    // again. Names are compared by label_key, not letter by letter, and the cached spelling is the
    // one recorded.
    if (brimlet::contacts::google_sync::is_duplicate_group_name(e)) {
      auto again = co_await storage::list_contact_groups_by_account(pool, account_id);
      bool found = false;
      if (again) {
        for (const auto& [resource, name] : *again) {
          if (vi::label_key(name) == vi::label_key(names[i])) {
            plan.mark_resolved(names[i], name);
            found = true;
            break;
          }
        }
      }
      if (!found) {
        logging::warn(kTarget, "{} duplicate refused but not in the cache, label left out account={} name={}", kTag,
                      account_id, names[i]);
      }
      continue;
    }
    // Sorts failures that concern one name from those likely to meet every name. An HTTP 400 skips
    // this label and goes on; a 403, or a kind not listed here, ends the loop.
    const bool label_alone = e.kind() == Kind::local || e.kind() == Kind::not_found || e.kind() == Kind::gone ||
                             e.kind() == Kind::parse || (e.kind() == Kind::http && e.status() != 403);
    if (label_alone) {
      logging::warn(kTarget, "{} label creation failed, imported without this label account={} name={}: {}", kTag,
                    account_id, names[i], e.display());
      continue;
    }
    // The number left includes the label that just failed: with five names and a stop at the
    // third, i is 2 and the log says 3. Labels settled before the stop stay in the plan.
    logging::warn(kTarget, "{} label creation stopped, {} label(s) left account={} name={}: {}", kTag, names.size() - i,
                  account_id, names[i], e.display());
    break;
  }
  // Only new labels count as created: of three names, two made and one found as a duplicate logs 2
  // of 3.
  if (!names.empty()) {
    logging::info(kTarget, "{} labels created={} of {} account={}", kTag, created, names.size(), account_id);
  }
  co_return plan;
}

asio::awaitable<std::expected<vi::Counts, IpcError>> import_contacts_from_vcf(ImportServices services,
                                                                               std::string account_id,
                                                                               std::string address_book_id,
                                                                               std::string file_path) {
  logging::debug(kTarget, "[IPC import_contacts_from_vcf] account_id={} address_book_id={} file={}", account_id,
                 address_book_id, file_path);
  // The owner first: a book of another account is refused before the file is even opened.
  auto owned = co_await ensure_address_book_owned_by(services.pool, address_book_id, account_id);
  if (!owned) co_return std::unexpected(owned.error());
  // A refused, oversized or undecodable file ends the command here, before any label or contact is
  // created.
  auto text = co_await read_vcf_file(file_path);
  if (!text) co_return std::unexpected(text.error());
  const bool gmail = co_await account::manager::is_gmail_account(services.pool, account_id);
  if (gmail) {
    // The arguments are moved into whichever route is taken; this branch returns, so the CardDAV
    // call below never sees them emptied.
    auto done = co_await import_gmail(std::move(services), std::move(account_id), std::move(address_book_id),
                                      std::move(*text));
    co_return done;
  }
  auto done = co_await import_carddav(std::move(services), std::move(account_id), std::move(address_book_id),
                                      std::move(*text));
  co_return done;
}

}  // namespace brimlet::commands::contacts
