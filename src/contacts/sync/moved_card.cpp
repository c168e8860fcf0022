#include "contacts/sync/moved_card.h"

#include <optional>
#include <utility>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "caldav/client/uid_query.h"
#include "caldav/client/urls.h"
#include "caldav/push_machine.h"
#include "caldav/unanswered_put.h"
#include "caldav/verdict_rows.h"
#include "contacts/storage.h"
#include "contacts/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::contacts::sync {
namespace {

constexpr std::string_view kMovedCardLog = "brimlet_desktop_lib::contacts::sync::moved_card";

struct GoneCard {
  std::string account_id, book_id, old_href, uid;
  std::optional<std::string> base_etag;
};

// The row's card and the other books the user syncs (id, URL as stored); none when the row is gone or sent nowhere.
asio::awaitable<std::optional<std::pair<GoneCard, std::vector<std::pair<std::string, std::string>>>>> gone_card_of(
    db::pool::PoolHandle pool, std::string contact_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  auto stmt = conn->get().prepare(
      "SELECT account_id, address_book_id, url, uid, last_known_etag FROM raw_contacts "
      "WHERE id = ? AND deleted = 0 AND dirty = 1 AND etag IS NULL AND url IS NOT NULL");
  if (!stmt) co_return std::nullopt;
  stmt->bind_all(contact_id);
  auto row = stmt->step();
  if (!row || !*row) co_return std::nullopt;
  GoneCard gone{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                stmt->column_optional_text(4)};
  auto books = conn->get().prepare("SELECT id, url FROM address_books WHERE account_id = ? AND is_sync = 1 AND id != ?");
  if (!books) co_return std::nullopt;
  books->bind_all(gone.account_id, gone.book_id);
  std::vector<std::pair<std::string, std::string>> synced;
  while (true) {
    auto next = books->step();
    if (!next) co_return std::nullopt;
    if (!*next) break;
    synced.emplace_back(books->column_text(0), books->column_text(1));
  }
  co_return std::make_pair(std::move(gone), std::move(synced));
}

// The row stands on the moved copy: a clean copy the target book's pull may already have stored for the UID goes
// (the card is listed once); a row there with an edit of its own is left alone, and then nothing moves.
asio::awaitable<bool> rehome_card(db::pool::PoolHandle pool, std::string contact_id, std::string uid,
                                  caldav::push_machine::MovedCopyChoice choice, bool ours) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return false;
  auto pulled = db::query_texts(tx->conn(), "SELECT id FROM raw_contacts WHERE address_book_id = ? AND uid = ? AND dirty = 0",
                                choice.collection_id, uid);
  if (!pulled) co_return false;
  for (const auto& id : *pulled) {
    auto unindexed = storage::delete_fts_row(tx->conn(), id);
    if (!unindexed) co_return false;
    auto gone = db::execute(tx->conn(), "DELETE FROM raw_contacts WHERE id = ?", id);
    if (!gone) co_return false;
  }
  // The row stands on the moved copy as the push machine says: on its version when it is ours (the edit's base or one
  // of its texts), else keeping the version the edit was made from, so that its push meets 412 there and judges it.
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::contact, contact_id, {}};
  const auto verdict = caldav::push_machine::moved_to(choice.resource.etag, ours);
  const caldav::verdict_rows::Place place{choice.collection_id, choice.resource.href};
  auto moved = caldav::verdict_rows::apply_on(tx->conn(), key, verdict, {}, storage::now_text(), std::nullopt, place);
  if (!moved) {
    logging::warn(kMovedCardLog, "[moved] 연락처 행 이동 실패 id={} err={}", contact_id, moved.error());
    co_return false;
  }
  if (moved->taken != 1) co_return false;
  auto committed = tx->commit();
  co_return committed.has_value();
}

}  // namespace

asio::awaitable<bool> follow_moved_card(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                        std::string contact_id,
                                        std::shared_ptr<const caldav::client::DavConnection> connection) {
  if (!connection) connection = caldav::client::http_client();
  auto found_row = co_await gone_card_of(pool, contact_id);
  if (!found_row) co_return false;
  const GoneCard gone = found_row->first;
  std::vector<std::pair<std::string, std::string>> synced;
  std::vector<caldav::client::DavResource> found;
  bool every_answered = true;
  for (const auto& stored : found_row->second) {
    const std::string& id = stored.first;
    const std::string book_url = caldav::client::resolve_full_url(creds.base_url, stored.second);
    synced.emplace_back(id, book_url);
    auto read = co_await caldav::client::send_report_and_parse(*connection, creds.email, creds.auth, book_url,
                                                               caldav::client::card_uid_query_body(gone.uid),
                                                               "address-data", "1");
    if (!read) {
      // Another book may still hold it; this one is asked again when the edit next meets its old address.
      logging::warn(kMovedCardLog, "[moved] 연락처 UID 조회 실패 book={} uid={} err={}", id, gone.uid, read.error());
      every_answered = false;
      continue;
    }
    for (auto& resource : *read) found.push_back(std::move(resource));
  }
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::contact, contact_id, {}};
  auto unanswered = co_await caldav::unanswered_put::kept(pool, key);
  const auto holds_uid = readable_card(gone.uid);
  auto choice = caldav::push_machine::moved_copy_to_follow(found, holds_uid, gone.old_href, gone.base_etag, unanswered,
                                                           synced, creds.base_url,
                                                           caldav::push_machine::TextKind::card);
  const bool ours = choice.has_value();
  if (!choice) {
    // The one copy of the UID another client's move left where the user syncs is the card, in that client's version,
    // whether the program can read it or not (its 412 then lists the card out of date).
    const std::string uid = gone.uid;
    const auto names_uid = [uid](std::string_view text) { return uid_from_lines(text) == uid; };
    const auto elsewhere = caldav::push_machine::copies_elsewhere(found, names_uid, gone.old_href, synced, creds.base_url);
    choice = caldav::push_machine::moved_copy_to_judge(elsewhere, every_answered);
    if (choice)
      logging::warn(kMovedCardLog, "[moved] 다른 클라이언트가 옮기고 바꾼 연락처 — 행은 그리로, 편집은 412 판정에 맡김 uid={} href={}",
                    gone.uid, choice->resource.href);
  }
  if (!choice) {
    logging::warn(kMovedCardLog, "[moved] 옮겨진 연락처 사본 없음(또는 여럿) — 편집은 보내지 않은 채 남는다 uid={} found={}",
                  gone.uid, found.size());
    co_return false;
  }
  const std::string book = choice->collection_id, href = choice->resource.href;
  const bool rehomed = co_await rehome_card(pool, contact_id, gone.uid, std::move(*choice), ours);
  if (!rehomed) co_return false;
  logging::info(kMovedCardLog, "[moved] 연락처 편집이 옮겨진 사본을 따라감 id={} book={} href={}", contact_id, book, href);
  co_return true;
}

}  // namespace brimlet::contacts::sync
