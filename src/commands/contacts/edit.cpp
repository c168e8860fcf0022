/*
 * Stores an edit or a deletion of a contact in the local database, announces the change and leaves
 * the server write to background work, so the caller's answer does not wait for the server. Both
 * public functions check first that the account owns the contact, then split by account kind:
 * Google contacts end in one account-wide push, CardDAV contacts in a PUT or DELETE of their own
 * resource. A CardDAV edit is built on one version of the row and tried again when the row changes
 * meanwhile. A write-order ticket, keyed by book and UID, is reserved before the save and handed
 * to the background push, which keeps the writes of one card in sequence.
 */
#include "commands/contacts/edit.h"

#include "account/ids.h"
#include "account/sync_profile.h"
#include "caldav/client/credentials.h"
#include "caldav/client/urls.h"
#include "caldav/push_queue.h"
#include "calendar/storage/push_columns.h"
#include "commands/contacts/background.h"
#include "commands/contacts/checks.h"
#include "commands/contacts/update_push.h"
#include "contacts/google_sync.h"
#include "contacts/provider.h"
#include "contacts/relocate.h"
#include "contacts/storage.h"
#include "contacts/vcard/vcard.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "platform/change_events.h"

namespace brimlet::commands::contacts {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
namespace storage = brimlet::contacts::storage;
namespace provider = brimlet::contacts::provider;
namespace vcard = brimlet::contacts::vcard;
namespace pq = caldav::push_queue;
using error::IpcError;
using Done = std::expected<void, IpcError>;

// Turns the plain error text of the storage layer into an IPC error. A text that splits into a key
// and a detail keeps both; one without a detail becomes an internal error with the key alone.
IpcError edit_keyed_internal(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  return keyed.detail ? IpcError::internal_with_detail(std::move(keyed.key), std::move(*keyed.detail))
                      : IpcError::internal(std::move(keyed.key));
}

// One statement on the pool; the error is the database's text.
template <typename... Args>
asio::awaitable<std::expected<void, std::string>> run_statement(db::pool::PoolHandle pool, std::string sql,
                                                                const Args&... args) {
  // The coroutine holds its arguments by reference, so a caller must await it while the bound
  // values are alive. The calls here do so in the same expression. The SQL text is taken by value
  // and has no such limit.
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto done = db::execute(conn->get(), db::Cached{sql}, args...);
  if (!done) co_return std::unexpected(done.error().text());
  co_return std::expected<void, std::string>{};
}

// Gives three answers: an error when the database fails, an empty value when no row has this id,
// and otherwise the book's id. Callers must tell the first two apart.
asio::awaitable<std::expected<Opt, std::string>> stored_book_of(db::pool::PoolHandle pool, std::string contact_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto books = db::query_texts(conn->get(), db::Cached{"SELECT address_book_id FROM raw_contacts WHERE id = ?"}, contact_id);
  if (!books) co_return std::unexpected(books.error().text());
  co_return books->empty() ? Opt{} : Opt{books->front()};
}

// Compares the request with the stored contact and writes only the parts that differ: fields or
// name, star, photo. A field absent from the request counts as unchanged. The announcement and the
// account's push follow in any case, even when nothing differed.
asio::awaitable<Done> update_gmail(ContactServices s, std::string account_id, std::string contact_id,
                                   UpdateContactRequest r) {
  // Naming the book the contact is already in is accepted, so a client may send the whole form
  // back. Only a different book is refused, before anything is written. A missing row passes here
  // and is left to the detail query below.
  if (r.address_book_id) {
    auto current = co_await stored_book_of(s.pool, contact_id);
    if (!current) co_return std::unexpected(edit_keyed_internal(current.error()));
    if (*current && **current != *r.address_book_id) {
      co_return std::unexpected(IpcError::validation_with_detail(
          "error.contacts.address_book_move_unsupported",
          "contact=" + contact_id + " book=" + **current + "→" + *r.address_book_id));
    }
  }
  // Decoded before the first write, so that an unreadable photo refuses the whole edit instead of
  // leaving the fields changed and the photo not.
  std::optional<std::string> photo;
  if (r.photo) {
    auto bytes = decode_photo_input(r.photo->base64);
    if (!bytes) co_return std::unexpected(bytes.error());
    photo = std::move(*bytes);
  }
  auto detail = co_await provider::get_contact_detail(s.pool, contact_id);
  if (!detail) co_return std::unexpected(edit_keyed_internal(detail.error()));
  const auto current = detail->to_field_inputs();
  // Without fields in the request, the stored ones are compared with themselves, so the edit is
  // not taken for a field change.
  const auto wanted = r.fields ? *r.fields : current;
  const bool fields_changed = contact_fields_changed(current, wanted);
  const bool starred_changed = r.starred && *r.starred != detail->starred;
  const std::string fallback = r.display_name ? *r.display_name : detail->display_name.value_or("");
  // The name is derived from the wanted fields, with the requested or stored name as the fallback.
  // Say "Ann" is stored and "Anna" requested: if the derivation gives "Anna" the contact counts as
  // renamed; if the fields still give "Ann", the request's name has no effect and nothing is
  // renamed.
  const std::string display_name = brimlet::contacts::google_sync::derive_gmail_display_name(wanted, fallback);
  // A new display name alone is an edit too where it names the contact (one without a name field): the server
  // is told it.
  const bool renamed =
      r.display_name && display_name == *r.display_name && display_name != detail->display_name.value_or("");
  if (r.categories && *r.categories != detail->categories.value_or("")) {
    // Categories of a Google contact are its labels, which only the label commands change.
    logging::debug(kTarget, "[IPC update_contact/gmail] categories 인자 무시 (서버 파생, 읽기 전용) 요청={:?} 유지={:?}",
                   *r.categories, detail->categories.value_or(""));
  }
  logging::debug(kTarget,
                 "[IPC update_contact/gmail] account_id={} contact_id={} fields_changed={} starred_changed={} photo={} "
                 "photo_delete={} renamed={}",
                 account_id, contact_id, fields_changed, starred_changed, photo.has_value(), r.photo_delete, renamed);
  // A star changed together with fields or name is stored by this one update, so the star-only
  // branch must stay an alternative to it. The categories written are the stored ones, whatever
  // the request asked.
  if (fields_changed || renamed) {
    provider::ContactUpdate update;
    update.id = contact_id;
    update.display_name = display_name;
    update.starred = r.starred.value_or(detail->starred);
    update.categories = detail->categories;
    update.fields = wanted;
    update.etag = detail->etag;
    update.url = detail->url;
    update.dirty = true;
    auto updated = co_await provider::update_contact(s.pool, std::move(update));
    if (!updated) co_return std::unexpected(edit_keyed_internal(updated.error()));
  } else if (starred_changed) {
    // A star alone stays local: neither dirty nor a new updated_at.
    const Opt keep_categories;
    const bool starred = *r.starred;
    std::string sql = "UPDATE raw_contacts SET starred = ?, categories = COALESCE(?, categories) WHERE id = ?";
    auto set = co_await run_statement(s.pool, std::move(sql), starred, keep_categories, contact_id);
    if (!set) co_return std::unexpected(edit_keyed_internal(set.error()));
  }
  // A new photo wins when the request also asks for deletion. Either way the photo's dirty mark is
  // raised only after the photo table has changed, and separately from the row update above, since
  // a photo may be the edit's only change.
  if (photo) {
    Opt mime = r.photo->mime;
    auto stored = co_await storage::upsert_contact_photo(s.pool, contact_id, std::move(*photo), std::move(mime), std::nullopt);
    if (!stored) co_return std::unexpected(edit_keyed_internal(stored.error()));
    auto bumped = co_await storage::bump_photo_dirty(s.pool, contact_id);
    if (!bumped) co_return std::unexpected(edit_keyed_internal(bumped.error()));
  } else if (r.photo_delete) {
    auto gone = co_await storage::delete_contact_photo(s.pool, contact_id);
    if (!gone) co_return std::unexpected(edit_keyed_internal(gone.error()));
    auto bumped = co_await storage::bump_photo_dirty(s.pool, contact_id);
    if (!bumped) co_return std::unexpected(edit_keyed_internal(bumped.error()));
  }
  // Announced after the last local write, so that a listener reading the contact again finds the
  // finished edit.
  platform::emit_scoped_on_handle_with(s.app, "contacts", account_id, nullptr);
  spawn_contacts_gmail_push(s.app, s.pool, account_id);
  co_return Done{};
}

// The place a moved card will take: the target book, a fresh UID and the full URL made from both.
struct MoveTarget {
  std::string book_id, uid, url;
};

// Works out the new place without writing to the database, so a refusal here leaves the contact
// where it was. It checks that the account owns the target book, loads the CardDAV credentials for
// their base URL and looks the book up for its own URL.
asio::awaitable<std::expected<MoveTarget, IpcError>> plan_move(ContactServices s, const std::string& account_id,
                                                               const std::string& contact_id, const std::string& from,
                                                               const std::string& target) {
  auto owned = co_await ensure_address_book_owned_by(s.pool, target, account_id);
  if (!owned) co_return std::unexpected(owned.error());
  auto creds = co_await caldav::client::get_dav_credentials_for(s.pool, account_id, caldav::client::DavKind::CardDav);
  if (!creds) co_return std::unexpected(edit_keyed_internal(creds.error()));
  auto books = co_await storage::list_address_books(s.pool, account_id);
  if (!books) co_return std::unexpected(edit_keyed_internal(books.error()));
  for (const auto& book : *books) {
    if (book.id != target) continue;
    // The UID is new and not the card's old one, so the resource in the target book gets a name of
    // its own. The book's URL is joined with it first and the result resolved against the
    // account's base URL.
    MoveTarget out{target, account::new_uuid_v4(), {}};
    out.url = caldav::client::resolve_full_url(creds->base_url, collection_resource_path(book.url, out.uid));
    logging::info(kTarget, "[IPC update_contact] 주소록 이동 contact_id={} {} → {} new_url={}", contact_id, from, target,
                  out.url);
    co_return out;
  }
  // Reached when the target book is not in the account's list, although the ownership check above
  // let it pass.
  co_return std::unexpected(IpcError::validation_with_detail(
      "error.contacts.address_book_account_mismatch", "book=" + target + " account=" + account_id + " owner=None"));
}

// A card edit stored on its row: what the push and the move's clean-up that follow need.
struct StoredCardEdit {
  // Where the PUT goes: the new URL after a move, otherwise the stored one. Empty or missing means
  // that no PUT is started.
  Opt resource_url;
  // The same vCard text as was stored on the row, so that server and local copy start from
  // identical content.
  std::string text;
  caldav::client::IpcPutPre precondition;
  // Can be set only by a move. It carries the id, URL and etag with which the old resource is
  // deleted.
  std::optional<brimlet::contacts::relocate::Tombstone> tombstone;
};

// The card's write-order turn, reserved by the first try of an edit and kept by the next ones.
struct CardTurn {
  // After a move this is the ticket of the new place, while the book and UID below still name the
  // old one. That does no harm to the retry check, because a try that moves the card ends in a
  // result or an error, never in another try.
  std::optional<pq::PushTicket> ticket;
  std::string book_id, uid;
};

// As for events: a pull or a push's answer that writes the row during the edit starts it again on the new version.
constexpr int kCardEditTries = 8;

// One try of the edit: the row's version, then everything the card is built from, then the save, which stores it
// only while the row still holds that version. None when the row moved on meanwhile. A move to another book writes
// the card anew there: its text goes to a new resource, and nothing is read again once it is under way.
asio::awaitable<std::expected<std::optional<StoredCardEdit>, IpcError>> store_card_on_one_version(
    ContactServices s, const std::string& account_id, const std::string& contact_id, const UpdateContactRequest& r,
    const std::optional<InlinePhotoBytes>& new_photo, CardTurn& turn) {
  // The version must be read before the detail. A write falling between the two reads then makes
  // the save fail on an outdated version; in the opposite order, old details would be saved under
  // the newer version and overwrite that write.
  auto version = co_await provider::contact_edit_version(s.pool, contact_id);
  if (!version) co_return std::unexpected(edit_keyed_internal(version.error()));
  auto detail = co_await provider::get_contact_detail(s.pool, contact_id);
  if (!detail) co_return std::unexpected(edit_keyed_internal(detail.error()));
  if (!*version) co_return std::unexpected(edit_keyed_internal("error.contacts.not_found"));
  // Reserved once, on the first try. Later tries keep the same place in the queue, so a retried
  // edit does not fall behind pushes that were reserved after it.
  if (!turn.ticket) {
    turn.ticket = pq::reserve(pq::push_key("contact", detail->address_book_id, detail->uid));
    turn.book_id = detail->address_book_id;
    turn.uid = detail->uid;
  } else if (turn.book_id != detail->address_book_id || turn.uid != detail->uid) {
    // A pull moved the card to another book or UID since the first try: the edit is not that card's.
    co_return std::unexpected(edit_keyed_internal("error.contacts.not_found"));
  }
  // Read before the save, because the save clears the push state from which the precondition is
  // worked out.
  std::string precondition_query = "SELECT etag, push_status, last_known_etag FROM raw_contacts WHERE id = ?";
  auto precondition = co_await calendar::storage::row_put_precondition(s.pool, std::move(precondition_query), contact_id);
  const std::string display_name = r.display_name ? *r.display_name : detail->display_name.value_or("");
  std::optional<MoveTarget> move;
  std::optional<pq::PushTicket> old_place;
  // A request naming the current book is an ordinary edit, not a move.
  if (r.address_book_id && *r.address_book_id != detail->address_book_id) {
    auto planned = co_await plan_move(s, account_id, contact_id, detail->address_book_id, *r.address_book_id);
    if (!planned) co_return std::unexpected(planned.error());
    move = std::move(*planned);
    // The old ticket is set aside rather than dropped, as its outcome can be told only once the
    // relocation has succeeded. The push of this edit takes its turn under the new book and UID.
    old_place = std::move(turn.ticket);
    turn.ticket = pq::reserve(pq::push_key("contact", move->book_id, move->uid));
    // The new resource has no earlier version on the server, so the etag and push state read from
    // the old place must not be applied to it.
    precondition = caldav::client::IpcPutPre{std::nullopt, caldav::client::IpcPutPre::FromPrevious{}};
  }
  const std::string uid = move ? move->uid : detail->uid;
  const auto fields = r.fields ? *r.fields : detail->to_field_inputs();
  std::optional<StoredPhoto> stored;
  // The stored photo matters only when the request neither replaces nor deletes it. It is read so
  // that an edit of, say, a phone number writes the card with its photo still in it.
  if (!new_photo && !r.photo_delete) {
    auto read = co_await storage::get_contact_photo(s.pool, contact_id);
    if (!read) co_return std::unexpected(edit_keyed_internal(read.error()));
    if (*read) stored = StoredPhoto{std::move((*read)->first), std::move((*read)->second)};
  }
  // Bytes are embedded in the card and an address is written as a URI. Any other result leaves the
  // card photo empty.
  const auto photo = resolve_photo(new_photo, r.photo_delete, stored, detail->picture_url);
  std::optional<vcard::VcardPhoto> card_photo;
  if (const auto* inline_photo = std::get_if<InlinePhotoBytes>(&photo)) {
    card_photo = vcard::InlinePhoto{inline_photo->bytes, inline_photo->mime};
  } else if (const auto* uri = std::get_if<PhotoUri>(&photo)) {
    card_photo = vcard::UriPhoto{uri->url};
  }
  // Absent categories keep the stored ones: with "Work" stored and none in the request, "Work" is
  // written again. A present value replaces them, even an empty one.
  const Opt categories = r.categories ? r.categories : detail->categories;
  auto stored_card = co_await storage::get_raw_contact_vcard(s.pool, contact_id);
  if (!stored_card) co_return std::unexpected(edit_keyed_internal(stored_card.error()));
  // The card another client may have written: what this edit does not change stays as they wrote it.
  std::string text = *stored_card ? vcard::edit_vcard(**stored_card, uid, display_name, fields, categories, card_photo,
                                                      std::chrono::system_clock::now())
                                  : vcard::to_vcard(uid, display_name, fields, categories, card_photo);
  std::optional<brimlet::contacts::relocate::Tombstone> tombstone;
  // The row is relocated first and filled with the new content afterwards. It keeps its contact
  // id, so the update below still finds it under the same one.
  if (move) {
    auto moved = co_await brimlet::contacts::relocate::relocate_contact(s.pool, contact_id, move->book_id, move->uid,
                                                                       move->url);
    if (!moved) co_return std::unexpected(edit_keyed_internal(moved.error()));
    tombstone = std::move(*moved);
    // Pushes of the old place queued behind this edit must not write it again.
    old_place->set_outcome(pq::Moved{});
    old_place.reset();
  }
  provider::ContactUpdate update;
  update.id = contact_id;
  update.display_name = display_name;
  update.starred = r.starred.value_or(detail->starred);
  update.categories = categories;
  update.fields = fields;
  update.vcard_data = text;
  // The old etag belongs to the resource left behind, so a moved card starts without one, as it
  // does without the old URL.
  update.etag = move ? Opt{} : detail->etag;
  update.url = move ? Opt{move->url} : detail->url;
  update.dirty = true;
  if (move) {
    auto updated = co_await provider::update_contact(s.pool, std::move(update));
    if (!updated) co_return std::unexpected(edit_keyed_internal(updated.error()));
  } else {
    // The compare-and-save step: the row is written only if it still has the version read at the
    // top of this try.
    auto saved = co_await provider::update_contact_at_version(s.pool, std::move(update), std::move(**version));
    if (!saved) co_return std::unexpected(edit_keyed_internal(saved.error()));
    switch (saved->outcome) {
      case db::EditSave::Outcome::row_gone:
        co_return std::unexpected(edit_keyed_internal("error.contacts.not_found"));
      case db::EditSave::Outcome::row_changed:
        logging::info(kTarget, "[IPC update_contact] 편집 중 행이 새 판으로 바뀜 — 새 판 위에 다시 편집 contact_id={}",
                      contact_id);
        // An empty result is no error. Nothing was saved, and the caller starts the next try from
        // a fresh read.
        co_return std::optional<StoredCardEdit>();
      case db::EditSave::Outcome::saved:
        break;
    }
  }
  co_return StoredCardEdit{move ? Opt{move->url} : detail->url, std::move(text), precondition, std::move(tombstone)};
}

// Runs the edit in a fixed order: the card on one row version, then the photo table, then the
// announcement, the old resource's deletion after a move, and last the push. A failure in the
// photo step returns an error although the card is already stored, and no push is started.
asio::awaitable<Done> update_carddav(ContactServices s, std::string account_id, std::string contact_id,
                                     UpdateContactRequest r) {
  // Decoded once, outside the loop: a bad photo is refused before a ticket is reserved or a row
  // written, and the tries share the same bytes.
  std::optional<InlinePhotoBytes> new_photo;
  if (r.photo) {
    auto bytes = decode_photo_input(r.photo->base64);
    if (!bytes) co_return std::unexpected(bytes.error());
    new_photo = InlinePhotoBytes{std::move(*bytes), r.photo->mime};
  }
  CardTurn turn;
  std::optional<StoredCardEdit> edit;
  // Tries 0 to 7 run the edit; when the counter reaches 8 with nothing stored, the edit is given
  // up. An error ends the loop at once, as only a changed row is worth another try.
  for (int tries = 0; !edit; ++tries) {
    if (tries == kCardEditTries)
      co_return std::unexpected(IpcError::internal_with_detail(
          "error.database.update_failed", "the row changed at each try of the edit: " + contact_id));
    auto stored_edit = co_await store_card_on_one_version(s, account_id, contact_id, r, new_photo, turn);
    if (!stored_edit) co_return std::unexpected(std::move(stored_edit.error()));
    edit = std::move(*stored_edit);
  }
  if (new_photo || r.photo_delete) {
    if (new_photo) {
      Opt mime = new_photo->mime;
      auto put = co_await storage::upsert_contact_photo(s.pool, contact_id, new_photo->bytes, std::move(mime), std::nullopt);
      if (!put) co_return std::unexpected(edit_keyed_internal(put.error()));
    } else {
      auto gone = co_await storage::delete_contact_photo(s.pool, contact_id);
      if (!gone) co_return std::unexpected(edit_keyed_internal(gone.error()));
    }
    // The old picture address goes when the photo is replaced or deleted. Left in place, it would
    // be offered to the next edit's photo choice again.
    std::string sql = "UPDATE raw_contacts SET picture_url = NULL WHERE id = ?";
    auto cleared = co_await run_statement(s.pool, std::move(sql), contact_id);
    if (!cleared) co_return std::unexpected(IpcError::internal_with_detail("error.database.query_failed", "picture_url clear " + cleared.error()));
  }
  platform::emit_scoped_on_handle_with(s.app, "contacts", account_id, nullptr);
  if (edit->tombstone) {
    // Uses the tombstone's id and etag, not the contact's: the contact's row lives on in the new
    // book.
    spawn_carddav_delete(s.app, s.pool, account_id, edit->tombstone->id, edit->tombstone->old_url, edit->tombstone->etag);
  }
  const Opt& resource_url = edit->resource_url;
  // A contact without a server address keeps its edit locally, and the caller still gets success.
  if (!resource_url || resource_url->empty()) {
    logging::warn(kTarget, "[IPC update_contact] resource_url 비어있음 — 서버 PUT 건너뜀 contact_id={}", contact_id);
    co_return Done{};
  }
  // Read after the writes above, so that the push carries the row's updated_at as it stands after
  // this edit and not the one before it.
  auto token = co_await storage::get_contact_updated_at(s.pool, contact_id);
  if (!token) co_return std::unexpected(edit_keyed_internal(token.error()));
  if (!*token) {
    logging::warn(kTarget, "[IPC update_contact] 갱신 직후 행 소실 — 서버 PUT 건너뜀 contact_id={}", contact_id);
    co_return Done{};
  }
  // The save cleared the row's push state; until this push is answered (behind any earlier push of the card still
  // waiting for its answer) the row shows it on its way, so that a pass neither takes it for an edit nobody sends
  // nor sends it alongside.
  auto queued = co_await storage::mark_push_inflight_contact(s.pool, contact_id);
  // Failing to set the mark is only logged: the edit is stored, and dropping its push over this
  // would keep it from the server.
  if (!queued) logging::warn(kTarget, "[IPC update_contact] push 대기 표시 실패 (계속 진행): {} contact_id={}", queued.error(), contact_id);
  // The ticket passes to the background push along with the text, so the card's turn outlasts this
  // function.
  spawn_contact_update_push(s.app, s.pool,
                            ContactUpdatePush{account_id, contact_id, *resource_url, std::move(edit->text),
                                              std::move(**token), edit->precondition},
                            std::move(turn.ticket));
  co_return Done{};
}

}  // namespace

// The ownership check comes before the split, so both kinds of account refuse a contact of another
// account before reading or changing it.
asio::awaitable<Done> update_contact(ContactServices s, std::string account_id, std::string contact_id,
                                     UpdateContactRequest request) {
  logging::debug(kTarget, "[IPC update_contact] account_id={} contact_id={} display_name={:?}", account_id, contact_id,
                 request.display_name.value_or(""));
  auto owned = co_await ensure_contact_owned_by(s.pool, contact_id, account_id);
  if (!owned) co_return std::unexpected(owned.error());
  const bool gmail = co_await account::manager::is_gmail_account(s.pool, account_id);
  if (gmail) {
    auto done = co_await update_gmail(std::move(s), std::move(account_id), std::move(contact_id), std::move(request));
    co_return done;
  }
  auto done = co_await update_carddav(std::move(s), std::move(account_id), std::move(contact_id), std::move(request));
  co_return done;
}

// Removes the local contact first and then starts the server's part. For CardDAV, what the DELETE
// needs from the row is collected before the row is removed.
asio::awaitable<Done> delete_contact(ContactServices s, std::string account_id, std::string contact_id) {
  logging::debug(kTarget, "[IPC delete_contact] account_id={} contact_id={}", account_id, contact_id);
  auto owned = co_await ensure_contact_owned_by(s.pool, contact_id, account_id);
  if (!owned) co_return std::unexpected(owned.error());
  const bool gmail = co_await account::manager::is_gmail_account(s.pool, account_id);
  if (gmail) {
    logging::debug(kTarget, "[IPC delete_contact/gmail] account_id={} contact_id={}", account_id, contact_id);
    auto gone = co_await provider::delete_contact(s.pool, contact_id);
    if (!gone) co_return std::unexpected(edit_keyed_internal(gone.error()));
    platform::emit_scoped_on_handle_with(s.app, "contacts", account_id, nullptr);
    spawn_contacts_gmail_push(s.app, s.pool, account_id);
    co_return Done{};
  }
  Opt etag;
  std::optional<pq::PushTicket> ticket;
  {
    // The inner block gives the connection back before the deletion below asks the pool for one;
    // holding it longer would tie up two for one command.
    auto conn = co_await s.pool->acquire();
    if (!conn) co_return std::unexpected(IpcError::internal_with_detail("error.database.query_failed", "raw_contacts SELECT etag " + conn.error().text()));
    // An edit not yet sent keeps the version it was made on: the deletion goes under it too, never blind.
    auto stmt = conn->get().prepare(
        db::Cached{"SELECT COALESCE(etag, last_known_etag), address_book_id, uid FROM raw_contacts WHERE id = ?"});
    if (!stmt) co_return std::unexpected(IpcError::internal_with_detail("error.database.query_failed", "raw_contacts SELECT etag " + stmt.error().text()));
    stmt->bind_all(contact_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(IpcError::internal_with_detail("error.database.query_failed", "raw_contacts SELECT etag " + row.error().text()));
    if (*row) {
      // With no etag and "v3" as the last known one, the deletion goes under "v3". With neither,
      // it stays empty.
      etag = stmt->column_optional_text(0);
      // In the card's turn, behind a create or an edit of it still on its way.
      ticket = pq::reserve(pq::push_key("contact", stmt->column_text(1), stmt->column_text(2)));
    }
  }
  auto url = co_await provider::delete_contact(s.pool, contact_id);
  if (!url) co_return std::unexpected(edit_keyed_internal(url.error()));
  platform::emit_scoped_on_handle_with(s.app, "contacts", account_id, nullptr);
  // Without a URL there is no resource to delete, so the local deletion completes the command.
  if (!*url) {
    logging::warn(kTarget, "[IPC delete_contact] url 없음 — 서버 DELETE 건너뜀 contact_id={}", contact_id);
    co_return Done{};
  }
  spawn_carddav_delete(s.app, s.pool, account_id, contact_id, **url, etag, std::move(ticket));
  co_return Done{};
}

}  // namespace brimlet::commands::contacts
