/*
 * Stores cards that were already parsed and prepared as new contacts, one at a time, in one of two
 * ways. The CardDAV import writes each card anew as vCard text, stores it with its resource URL
 * and returns both. The Gmail import stores neither, but derives the display name, may seed
 * categories and flags the saved photo as changed. In both, a contact that cannot be inserted is
 * logged and counted while the loop goes on, and later steps that fail are only logged.
 */
#include "contacts/vcf_import/import_db.h"

#include "account/ids.h"
#include "caldav/client/urls.h"
#include "contacts/google_sync.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "logging/log.h"

namespace brimlet::contacts::vcf_import {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::import";

// Other schemes and upper-case spellings do not match, and the contact is then written without a
// photo.
bool is_web_url(const std::optional<std::string>& url) {
  return url && (url->starts_with("http://") || url->starts_with("https://"));
}

}  // namespace

// Joins book and uid, so equal uids in two books give different keys: "contact:b1:u1" and
// "contact:b2:u1".
std::string contact_push_key(std::string_view address_book_id, std::string_view uid) {
  return "contact:" + std::string(address_book_id) + ":" + std::string(uid);
}

std::string contact_resource_url(std::string_view dav_base_url, std::string_view book_url, std::string_view uid) {
  std::string path(book_url);
  // Without the slash the uid would run into the last part of the path. "/books/main" and "u1"
  // give "/books/main/u1.vcf", which is then resolved against the base URL.
  if (!path.ends_with('/')) path += '/';
  path += uid;
  path += ".vcf";
  return caldav::client::resolve_full_url(dav_base_url, path);
}

asio::awaitable<CardDavImport> import_vcards_into_db(db::pool::PoolHandle pool, std::string account_id,
                                                     std::string address_book_id, std::string dav_base_url,
                                                     std::string book_url, Prepared prepared) {
  CardDavImport out;
  // Cards lost before this step start the counts, so the total covers them too. With 2 unparsed, 1
  // without content and 5 prepared cards of which 1 fails to insert: failed 3, succeeded 4, total
  // 8.
  out.counts.failed = prepared.parse_failed;
  out.counts.no_content = prepared.no_content;
  for (auto& item : prepared.cards) {
    auto& card = item.card;
    // A fresh uid replaces the one in the file, so importing the same file twice adds new contacts
    // and does not overwrite old ones. `id` names the local row; `uid` names the card and its URL.
    const std::string uid = account::new_uuid_v4();
    const std::string id = account::new_uuid_v4();
    const std::string display_name = card.display_name.value_or("");
    const std::string url = contact_resource_url(dav_base_url, book_url, uid);
    // Holds views into `card`, so `card` must stay unchanged until to_vcard has run.
    std::optional<vcard::VcardPhoto> photo;
    if (card.photo) {
      photo = vcard::InlinePhoto{card.photo->bytes, card.photo->mime};
    } else if (is_web_url(card.photo_url)) {
      photo = vcard::UriPhoto{*card.photo_url};
    }
    // Categories stay behind: a CardDAV book takes neither the stored text nor the pushed card's CATEGORIES.
    std::string text = vcard::to_vcard(uid, display_name, card.fields, std::nullopt, photo);
    // Takes copies of the text and the fields, as the text is returned below and the row is moved
    // into the insert.
    provider::NewContact row{id, address_book_id, account_id, uid, display_name, std::nullopt, url, text,
                             card.fields, true};
    auto inserted = co_await provider::insert_contact(pool, std::move(row));
    if (!inserted) {
      logging::warn(kTarget, "[contacts/import] #{} insert failed ({:?}), card skipped: {}", item.position,
                    display_name, inserted.error());
      ++out.counts.failed;
      continue;
    }
    // Saved only once the contact exists under this id. If it fails the contact still counts as
    // succeeded, and its card text carries the image anyway.
    if (card.photo) {
      auto stored = co_await storage::upsert_contact_photo(pool, id, card.photo->bytes, card.photo->mime, std::nullopt);
      if (!stored) logging::warn(kTarget, "[contacts/import] photo save failed contact_id={}: {}", id, stored.error());
    }
    ++out.counts.succeeded;
    // Only inserted contacts get here; the text is the same as the one stored, and its last use
    // allows the move.
    out.contacts.push_back({id, uid, url, std::move(text)});
  }
  out.counts.total = out.counts.succeeded + out.counts.failed + out.counts.no_content;
  co_return out;
}

// Takes its arguments by value, since the coroutine suspends and must not depend on the caller's
// objects.
asio::awaitable<GmailImport> import_prepared_into_db_gmail(db::pool::PoolHandle pool, std::string account_id,
                                                           std::string address_book_id, Prepared prepared,
                                                           LabelPlan plan, PhotoShrink shrink) {
  GmailImport out;
  out.counts.failed = prepared.parse_failed;
  out.counts.no_content = prepared.no_content;
  for (auto& item : prepared.cards) {
    auto& card = item.card;
    const std::string uid = account::new_uuid_v4();
    const std::string id = account::new_uuid_v4();
    const std::string display_name = google_sync::derive_gmail_display_name(card.fields, card.display_name.value_or(""));
    // No resource URL and no card text are stored, unlike in the CardDAV import.
    provider::NewContact row{id, address_book_id, account_id, uid, display_name, std::nullopt, std::nullopt,
                             std::nullopt, card.fields, true};
    auto inserted = co_await provider::insert_contact(pool, std::move(row));
    if (!inserted) {
      logging::warn(kTarget, "[contacts/import/gmail] #{} insert failed ({:?}), skipped: {}", item.position,
                    display_name, inserted.error());
      ++out.counts.failed;
      continue;
    }
    // No seed means no write. A failed write is logged and the contact stays, without the seeded
    // categories.
    if (auto seed = label_seed(plan, card.categories)) {
      auto written = co_await storage::set_derived_categories(pool, id, *seed);
      if (!written) {
        logging::warn(kTarget, "[contacts/import/gmail] #{} label seed not written contact_id={}: {}", item.position, id,
                      written.error());
      }
    }
    if (card.photo) {
      // A copy to replace: if the shrink job fails, the image from the card is still here and is
      // stored unchanged.
      vcard::PhotoBytes photo = *card.photo;
      // An empty `shrink` skips the step and keeps the image as it came.
      if (shrink) {
        auto shrunk = co_await shrink(photo);
        if (shrunk) {
          photo = std::move(*shrunk);
        } else {
          logging::warn(kTarget, "[contacts/import/gmail] #{} shrink job failed, photo kept unchanged", item.position);
        }
      }
      auto stored = co_await storage::upsert_contact_photo(pool, id, photo.bytes, photo.mime, std::nullopt);
      if (stored) {
        // Runs only after the image is stored, so the flag does not announce a photo that is
        // missing.
        auto bumped = co_await storage::bump_photo_dirty(pool, id);
        if (!bumped) {
          logging::warn(kTarget, "[contacts/import/gmail] #{} photo save failed contact_id={}: {}", item.position, id,
                        bumped.error());
        }
      } else {
        logging::warn(kTarget, "[contacts/import/gmail] #{} photo save failed contact_id={}: {}", item.position, id,
                      stored.error());
      }
    } else if (card.photo_url) {
      logging::info(kTarget, "[contacts/import/gmail] #{} URL photo not taken, added without photo", item.position);
    }
    ++out.counts.succeeded;
    out.contact_ids.push_back(id);
  }
  // Summed at the end, when failed inserts have joined the failures counted before the loop.
  out.counts.total = out.counts.succeeded + out.counts.failed + out.counts.no_content;
  co_return out;
}

}  // namespace brimlet::contacts::vcf_import
