/*
 * Creates a contact locally first and sends it to the server afterwards, so the command answers
 * with the new id without waiting for the upload. create_contact checks who owns the address book
 * and then picks a path by provider. The Gmail path stores the row with its categories and photo
 * and requests a coalesced account push. The CardDAV path builds the vCard and its URL, stores
 * both and spawns a task that uploads that one card, in its turn in the push queue.
 */
#include "commands/contacts/create.h"

#include <fmt/format.h>

#include "account/ids.h"
#include "account/sync_profile.h"
#include "caldav/client/credentials.h"
#include "caldav/client/urls.h"
#include "caldav/push_queue.h"
#include "commands/contacts/background.h"
#include "commands/contacts/checks.h"
#include "commands/contacts/put_new_contact.h"
#include "contacts/categories.h"
#include "contacts/google_sync.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "contacts/vcard/vcard.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/task.h"

namespace brimlet::commands::contacts {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
namespace storage = brimlet::contacts::storage;
namespace provider = brimlet::contacts::provider;
namespace vcard = brimlet::contacts::vcard;
using error::IpcError;
using Answer = std::expected<std::string, IpcError>;

// Storage and credential failures arrive as keyed text; this splits off the key and keeps the rest
// as detail, so callers still see the original key.
IpcError keyed_internal(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  return keyed.detail ? IpcError::internal_with_detail(std::move(keyed.key), std::move(*keyed.detail))
                      : IpcError::internal(std::move(keyed.key));
}

// The items a and b become ["a", "b"], and an empty list becomes [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

// Detached from the command, so it owns copies of all it uses. The ticket travels with it and is
// handed on to put_new_contact, which keeps the upload in its queue position.
asio::awaitable<void> create_push_task(ContactServices s, std::string account_id, NewContactPush push,
                                       caldav::push_queue::PushTicket ticket) {
  auto creds = co_await caldav::client::get_dav_credentials_for(s.pool, account_id, caldav::client::DavKind::CardDav);
  if (!creds) {
    // The row stays as the command left it, for the sync's re-push.
    logging::error(kTarget, "[spawn create_contact] get_dav_credentials 실패: {} contact_id={}", creds.error(),
                   push.contact_id);
    emit_contact_sync_failed(s.app, push.contact_id, "create", caldav::errors::no_answer(creds.error()));
    co_return;
  }
  co_await put_new_contact(s.app, s.pool, std::move(*creds), "[spawn create_contact]", std::move(push),
                           std::optional<caldav::push_queue::PushTicket>(std::move(ticket)));
}

// The photo is decoded and the labels are resolved before the insert, so bad input is refused
// without leaving a row behind.
asio::awaitable<Answer> create_gmail(ContactServices s, std::string account_id, CreateContactRequest r) {
  std::optional<std::string> photo;
  if (r.photo) {
    auto bytes = decode_photo_input(r.photo->base64);
    if (!bytes) co_return std::unexpected(bytes.error());
    photo = std::move(*bytes);
  }
  logging::debug(kTarget, "[IPC create_contact/gmail] account_id={} address_book_id={} display_name={:?} photo={}",
                 account_id, r.address_book_id, r.display_name, r.photo.has_value());
  Opt categories;
  // A missing list and an empty one are treated alike: `categories` stays unset and the label
  // query is skipped.
  if (r.label_ids && !r.label_ids->empty()) {
    auto labels = co_await storage::list_contact_groups_by_account(s.pool, account_id);
    if (!labels) co_return std::unexpected(keyed_internal(labels.error()));
    auto names = brimlet::contacts::google_sync::resolve_groups_to_names(*r.label_ids, *labels);
    // Fewer names than ids means that some id did not resolve among this account's labels. With
    // three ids and two names the whole create is refused, not just the odd label.
    if (names.size() < r.label_ids->size()) {
      co_return std::unexpected(IpcError::validation_with_detail(
          "error.contacts.label_account_mismatch", "account=" + account_id + " labels=" + quoted_list(*r.label_ids)));
    }
    categories = brimlet::contacts::categories::join_categories(names);
  }
  const std::string uid = account::new_uuid_v4();
  const std::string id = account::new_uuid_v4();
  // The stored name is derived from the fields and the given display name, whereas the CardDAV
  // path stores the given one unchanged.
  const std::string name = brimlet::contacts::google_sync::derive_gmail_display_name(r.fields, r.display_name);
  // The empty slots include the resource URL and the vCard text, which only the CardDAV path
  // fills.
  provider::NewContact row{id, r.address_book_id, account_id, uid, name, {}, {}, {}, r.fields, true};
  auto inserted = co_await provider::insert_contact(s.pool, std::move(row));
  if (!inserted) co_return std::unexpected(keyed_internal(inserted.error()));
  if (categories) {
    // Keyed by the contact's id, so it can run only after the insert.
    auto set = co_await storage::set_derived_categories(s.pool, id, categories);
    if (!set) co_return std::unexpected(keyed_internal(set.error()));
  }
  if (photo) {
    // Only the decoded bytes were moved out above; `r.photo` itself is intact, so its type can
    // still be read.
    Opt mime = r.photo->mime;
    auto stored = co_await storage::upsert_contact_photo(s.pool, id, std::move(*photo), std::move(mime), std::nullopt);
    if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
    // The photo is flagged on its own here. The CardDAV path needs no such step, as its photo is
    // already inside the vCard text.
    auto bumped = co_await storage::bump_photo_dirty(s.pool, id);
    if (!bumped) co_return std::unexpected(keyed_internal(bumped.error()));
  }
  // Emitted before the push is requested, so the windows can show the new card without waiting for
  // Google.
  platform::emit_scoped_on_handle_with(s.app, "contacts", account_id, nullptr);
  spawn_contacts_gmail_push(s.app, s.pool, account_id);
  co_return id;
}

// Whatever the upload needs is worked out before the insert: a bad photo, missing credentials or
// an unreadable book list ends the command with no row stored.
asio::awaitable<Answer> create_carddav(ContactServices s, std::string account_id, CreateContactRequest r) {
  const std::string uid = account::new_uuid_v4();
  // Reserved before anything is stored: an edit made at once queues behind this create.
  auto ticket = caldav::push_queue::reserve(caldav::push_queue::push_key("contact", r.address_book_id, uid));
  const std::string id = account::new_uuid_v4();
  std::optional<std::string> photo;
  if (r.photo) {
    auto bytes = decode_photo_input(r.photo->base64);
    if (!bytes) co_return std::unexpected(bytes.error());
    photo = std::move(*bytes);
  }
  std::optional<vcard::VcardPhoto> card_photo;
  // Copies the bytes, because the same photo is moved into the photo store further down.
  if (photo) card_photo = vcard::InlinePhoto{*photo, r.photo->mime};
  std::string text = vcard::to_vcard(uid, r.display_name, r.fields, std::nullopt, card_photo);
  // The task fetches credentials again when it runs; here they supply the base URL and stop the
  // create early if there are none.
  auto creds = co_await caldav::client::get_dav_credentials_for(s.pool, account_id, caldav::client::DavKind::CardDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  auto books = co_await storage::list_address_books(s.pool, account_id);
  if (!books) co_return std::unexpected(keyed_internal(books.error()));
  // Stays empty when no listed book has the requested id. The row is then stored without a URL and
  // no upload is started.
  Opt resource_url;
  for (const auto& book : *books) {
    if (book.id == r.address_book_id) {
      resource_url = caldav::client::resolve_full_url(creds->base_url, collection_resource_path(book.url, uid));
    }
  }
  // The vCard text is stored as well as sent, hence the copy here; the original is moved into the
  // push later.
  provider::NewContact row{id, r.address_book_id, account_id, uid, r.display_name, {}, resource_url, text, r.fields, true};
  auto inserted = co_await provider::insert_contact(s.pool, std::move(row));
  if (!inserted) co_return std::unexpected(keyed_internal(inserted.error()));
  if (photo) {
    Opt mime = r.photo->mime;
    auto stored = co_await storage::upsert_contact_photo(s.pool, id, std::move(*photo), std::move(mime), std::nullopt);
    if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
  }
  platform::emit_scoped_on_handle_with(s.app, "contacts", account_id, nullptr);
  // The contact already exists locally at this point, so the answer is its id and not an error.
  if (!resource_url) {
    logging::warn(kTarget,
                  "[IPC create_contact] resource_url 계산 불가 (address_book_id 미스매치?) — 서버 PUT 건너뜀 contact_id={}", id);
    co_return id;
  }
  // Read after the photo is stored, so the stamp that goes with the push is the row's as this
  // command leaves it.
  auto token = co_await storage::get_contact_updated_at(s.pool, id);
  if (!token) co_return std::unexpected(keyed_internal(token.error()));
  // Two layers: the outer one tells whether the query worked, the inner one whether the row is
  // still there. A row deleted in between leaves nothing to upload.
  if (!*token) {
    logging::warn(kTarget, "[IPC create_contact] 삽입 직후 행 소실 — 서버 PUT 건너뜀 contact_id={}", id);
    co_return id;
  }
  NewContactPush push{id, *resource_url, std::move(text), std::move(**token), account_id};
  // Moving the ticket into the task keeps this create's place in the queue after the command has
  // returned.
  rt::spawn_detached(create_push_task(s, account_id, std::move(push), std::move(ticket)), "contact create push");
  co_return id;
}

}  // namespace

// Adds a slash only where one is missing: "/book" and "/book/" with uid "u1" both give
// "/book/u1.vcf".
std::string collection_resource_path(std::string_view collection_url, std::string_view uid) {
  std::string path(collection_url);
  if (!path.ends_with('/')) path += '/';
  path += uid;
  path += ".vcf";
  return path;
}

asio::awaitable<Answer> create_contact(ContactServices s, std::string account_id, CreateContactRequest request) {
  logging::debug(kTarget, "[IPC create_contact] account_id={} address_book_id={} display_name={:?} photo={}", account_id,
                 request.address_book_id, request.display_name, request.photo.has_value());
  // Comes before the provider is even looked up, so neither path touches a book that belongs to
  // another account.
  auto owned = co_await ensure_address_book_owned_by(s.pool, request.address_book_id, account_id);
  if (!owned) co_return std::unexpected(owned.error());
  const bool gmail = co_await account::manager::is_gmail_account(s.pool, account_id);
  if (gmail) {
    auto made = co_await create_gmail(std::move(s), std::move(account_id), std::move(request));
    co_return made;
  }
  auto made = co_await create_carddav(std::move(s), std::move(account_id), std::move(request));
  co_return made;
}

}  // namespace brimlet::commands::contacts
