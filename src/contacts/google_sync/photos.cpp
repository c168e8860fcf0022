// The photo phase: each row whose photo generation rose is uploaded (or its server photo removed), and the
// generation is cleared only when no newer photo change arrived meanwhile.
#include <nlohmann/json.hpp>

#include "contacts/google_sync/pass.h"
#include "contacts/storage.h"
#include "db/encryption.h"
#include "gmail/contacts/decode.h"
#include "gmail/rate_retry.h"
#include "logging/log.h"

namespace brimlet::contacts::google_sync {
namespace {

constexpr const char* kPhotoTarget = "brimlet_desktop_lib::contacts::google_sync";

// One row waiting for its photo push; generation is the photo_dirty value at the time of reading,
// and the final update compares against it.
struct PhotoRow {
  std::string id, url;
  std::int64_t generation = 0;
};

// Sends the photo as it is stored now, or removes the server's photo when none is stored, then
// writes the answer back to the row. Any error returns before that write, so photo_dirty stays
// above 0 and the next pass finds the row again.
asio::awaitable<GResult<void>> push_one_photo(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                              const PhotoRow& row) {
  auto photo = co_await storage::get_contact_photo(pool, row.id);
  if (!photo) co_return std::unexpected(GmailError::local(photo.error()));
  const std::string url = row.url;
  std::expected<nlohmann::json, GmailError> answer;
  if (*photo) {
    const std::string bytes = db::encryption::encode_base64((*photo)->first, true);
    // The retry helper may call this more than once, so url and bytes are captured as copies and
    // not moved into the request.
    auto upload = [&client, url, bytes]() { return client.update_contact_photo(url, bytes); };
    gmail::retry::RateRetry how{"GContacts", "people.updateContactPhoto", client.cancel_token()};
    auto sent = co_await gmail::retry::retry_rate_limited_with(std::move(how), upload);
    answer = std::move(sent);
  } else {
    auto remove = [&client, url]() { return client.delete_contact_photo(url); };
    gmail::retry::RateRetry how{"GContacts", "people.deleteContactPhoto", client.cancel_token()};
    auto sent = co_await gmail::retry::retry_rate_limited_with(std::move(how), remove);
    answer = std::move(sent);
  }
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Both branches end in the same kind of answer, so one piece of code reads picture and etag from
  // it. Each field is checked for its presence first, since either may be absent.
  const nlohmann::json person = gmail::contacts::client::unwrap_person(std::move(*answer));
  std::optional<std::string> picture, etag;
  if (person.is_object() && person.contains("photos")) {
    auto photos = gmail::contacts::decode::photos(person["photos"]);
    if (photos) picture = gmail::contacts::map::pick_picture_url_from(*photos);
  }
  if (person.is_object() && person.contains("etag") && person["etag"].is_string()) etag = person["etag"].get<std::string>();
  // The generation in the WHERE clause guards against a photo changed during the upload. If it was
  // 3 when read and is 4 now, no row matches and the 4 stays for the next pass; if it is still 3,
  // it becomes 0. A row without an etag keeps none, and an answer without an etag leaves the row's
  // own. An answer without a picture clears picture_url.
  auto write = [&](db::Connection& c) {
    return db::execute(c,
                       db::Cached{"UPDATE raw_contacts SET picture_url = ?1, etag = CASE WHEN etag IS NOT NULL THEN "
                                  "COALESCE(?2, etag) ELSE etag END, photo_dirty = 0 WHERE id = ?3 AND photo_dirty = ?4"},
                       picture, etag, row.id, row.generation);
  };
  auto written = co_await people_on_connection(pool, write);
  if (!written) co_return std::unexpected(std::move(written.error()));
  logging::info(kPhotoTarget, "[GContacts] 사진 push 완료: id={} {}", row.id, *photo ? "upload" : "delete");
  co_return GResult<void>{};
}

}  // namespace

// Reads all waiting rows first and then sends them one by one, so no connection is held during the
// uploads. A failed row is logged and left for the next pass, so one bad photo does not hold up
// the others.
asio::awaitable<GResult<void>> push_photo_dirty(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                std::string account_id) {
  auto read = [&](db::Connection& c) -> db::DbResult<std::vector<PhotoRow>> {
    auto stmt = c.prepare(db::Cached{
        "SELECT id, url, photo_dirty FROM raw_contacts WHERE account_id = ? AND photo_dirty > 0 AND deleted = 0 AND "
        "url IS NOT NULL"});
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account_id);
    std::vector<PhotoRow> rows;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_int(2)});
    }
    return rows;
  };
  auto rows = co_await people_on_connection(pool, read);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    // Checked before each row, so a cancelled pass starts no further upload.
    if (client.cancel_token() && client.cancel_token()->is_cancelled()) {
      co_return std::unexpected(gmail::retry::cancelled_error());
    }
    // The query drops NULL urls only; an empty one names no person to send the photo to.
    if (row.url.empty()) continue;
    auto done = co_await push_one_photo(pool, client, row);
    if (done) continue;
    // A refused token would fail every following row too, and only a returned auth error makes
    // run_google_pass expire it and run again.
    if (done.error().kind() == GmailError::Kind::auth) co_return std::unexpected(std::move(done.error()));
    logging::warn(kPhotoTarget, "[GContacts] 사진 push 실패 (격리, 다음 tick): id={} {}", row.id, done.error().display());
  }
  co_return GResult<void>{};
}

}  // namespace brimlet::contacts::google_sync
