#include <algorithm>
#include <map>
#include <span>

#include "account/ids.h"
#include "caldav/collection_writes.h"
#include "caldav/errors.h"
#include "caldav/first_tokens.h"
#include "caldav/sync_tokens.h"
#include "caldav/unanswered_put.h"
#include "contacts/departed_uids.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "contacts/sync/changed_cards.h"
#include "contacts/sync/held_cards.h"
#include "contacts/sync/out_of_date_cards.h"
#include "contacts/sync/pass.h"
#include "contacts/vcard/vcard.h"
#include "db/sqlite.h"
#include "gmail/retry.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"
#include "sync/locks.h"

namespace brimlet::contacts::sync {
namespace {

constexpr std::string_view kPullTarget = "brimlet_desktop_lib::contacts::sync";
constexpr std::string_view kCancelled = "sync.cancelled: account stopped";

bool has_value_of(const std::vector<fields::ContactFieldInput>& fields, bool phone) {
  for (const auto& f : fields) {
    if (phone) {
      if (const auto* p = std::get_if<fields::Phone>(&f); p && !p->number.empty()) return true;
    } else if (const auto* e = std::get_if<fields::Email>(&f); e && !e->address.empty()) {
      return true;
    }
  }
  return false;
}

enum class Upserted { applied, skipped };

// A parsed card the pull writes, with the resource it came from.
struct PulledCard {
  const caldav::client::DavResource* resource;
  vcard::ParsedVCard card;
};

// How many cards one transaction of a pull writes: a foreground write waits for one chunk at most.
constexpr std::size_t kCardsPerTransaction = 200;

// One card on the chunk's transaction: its row (a dirty local row, or one written after the pull read the server,
// is kept and nothing else written), photo and data rows. Its search row is left to the chunk's end, with the others'.
db::DbResult<Upserted> upsert_card_on(db::Connection& conn, const std::string& account_id, const std::string& book_id,
                                      const PulledCard& pulled, const std::string& now,
                                      const std::optional<std::string>& read_at,
                                      std::vector<storage::FtsEntry>& search_rows) {
  const auto& card = pulled.card;
  storage::PulledContact row;
  row.id = account::new_ordered_id();
  row.address_book_id = book_id;
  row.account_id = account_id;
  row.uid = card.uid;
  row.etag = pulled.resource->etag;
  row.url = pulled.resource->href;
  row.display_name = card.display_name;
  row.picture_url = card.photo_url;
  row.has_phone = has_value_of(card.fields, true);
  row.has_email = has_value_of(card.fields, false);
  row.categories = card.categories;
  row.vcard_data = pulled.resource->data;
  row.dirty = false;
  row.read_at = read_at;
  auto written = storage::insert_raw_contact_on(conn, row, now);
  if (!written) return std::unexpected(written.error());
  auto found = conn.prepare(db::Cached{"SELECT id FROM raw_contacts WHERE address_book_id = ? AND uid = ?"});
  if (!found) return std::unexpected(found.error());
  found->bind_all(book_id, card.uid);
  auto hit = found->step();
  if (!hit) return std::unexpected(hit.error());
  const std::string id = *hit ? found->column_text(0) : row.id;
  found = {};
  if (*written == 0) {
    logging::debug(kPullTarget, "[contacts/sync] 로컬 행 보존(미전송 편집 또는 읽은 뒤 쓰임) — 서버본 skip uid={} id={} book={}",
                   card.uid, id, book_id);
    return Upserted::skipped;
  }
  if (card.photo) {
    auto photo = conn.prepare(db::Cached{
        "INSERT INTO contact_photos (raw_contact_id, bytes, mime_type, exif_orientation) VALUES (?, ?, ?, NULL) "
        "ON CONFLICT(raw_contact_id) DO UPDATE SET bytes = excluded.bytes, mime_type = excluded.mime_type, "
        "exif_orientation = excluded.exif_orientation"});
    if (!photo) return std::unexpected(photo.error());
    photo->bind(1, id).bind(2, db::Blob{card.photo->bytes}).bind(3, card.photo->mime);
    auto ran = photo->run();
    if (!ran) return std::unexpected(ran.error());
  } else {
    auto gone = db::execute(conn, db::Cached{"DELETE FROM contact_photos WHERE raw_contact_id = ?"}, id);
    if (!gone) return std::unexpected(gone.error());
  }
  auto cleared = db::execute(conn, db::Cached{"DELETE FROM raw_contacts_data WHERE raw_contact_id = ?"}, id);
  if (!cleared) return std::unexpected(cleared.error());
  auto rows = provider::insert_data_rows(conn, id, card.fields);
  if (!rows) return std::unexpected(db::DbError::from_sqlite(1, rows.error()));
  search_rows.push_back({id, provider::build_fts_content(card.display_name, card.fields)});
  return Upserted::applied;
}

struct ChunkTally {
  std::uint64_t applied = 0, failed = 0;
};

// A chunk of cards in one transaction behind the background gate, each card under a savepoint of its own so one
// that cannot be written leaves the others and is counted failed; the search rows go in at the end in one run.
asio::awaitable<Text<ChunkTally>> store_card_chunk(db::pool::PoolHandle pool, const std::string& account_id,
                                                   const std::string& book_id, std::span<const PulledCard> cards,
                                                   const std::optional<std::string>& read_at) {
  auto tx = co_await db::pool::begin_background_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto& conn = tx->tx.conn();
  const std::string now = storage::now_text();
  ChunkTally tally;
  std::vector<storage::FtsEntry> search_rows;
  for (const auto& pulled : cards) {
    if (auto begun = conn.exec("SAVEPOINT pulled_card"); !begun) co_return std::unexpected(begun.error().text());
    const std::size_t search_before = search_rows.size();
    auto done = upsert_card_on(conn, account_id, book_id, pulled, now, read_at, search_rows);
    if (!done) {
      logging::warn(kPullTarget, "[contacts/sync] 연락처 저장 실패 uid={} href={} etag={:?} book={}: {}", pulled.card.uid,
                    pulled.resource->href, pulled.resource->etag.value_or(""), book_id, done.error().text());
      search_rows.resize(search_before);
      if (auto undone = conn.exec("ROLLBACK TO pulled_card"); !undone) co_return std::unexpected(undone.error().text());
      ++tally.failed;
    } else if (*done == Upserted::applied) {
      ++tally.applied;
    }
    if (auto released = conn.exec("RELEASE pulled_card"); !released) co_return std::unexpected(released.error().text());
  }
  auto searched = storage::replace_fts_rows(conn, search_rows);
  if (!searched) co_return std::unexpected(searched.error().text());
  auto committed = tx->tx.commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return tally;
}

// The clean cards of the book, older than the pull's read, that its listing did not name: id to UID.
Text<std::map<std::string, std::string>> unlisted_cards_on(db::Connection& conn, const std::string& book_id,
                                                          const std::set<std::string>& seen, const std::string& read_at) {
  auto stmt = conn.prepare(
      "SELECT id, uid FROM raw_contacts WHERE address_book_id = ? AND deleted = 0 AND dirty = 0 AND updated_at < ?");
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(book_id, read_at);
  std::map<std::string, std::string> unlisted;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    if (!seen.contains(stmt->column_text(1))) unlisted.emplace(stmt->column_text(0), stmt->column_text(1));
  }
  return unlisted;
}

// Cards written after the pull read the server (`read_at`) are newer than its listing and stay.
asio::awaitable<Text<std::int64_t>> delete_stale_cards(db::pool::PoolHandle pool, const std::string& book_id,
                                                       const std::set<std::string>& seen, const std::string& read_at) {
  std::map<std::string, std::string> stale;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto unlisted = unlisted_cards_on(conn->get(), book_id, seen, read_at);
    if (!unlisted) co_return std::unexpected(unlisted.error());
    stale = std::move(*unlisted);
    std::set<std::string> uids;
    for (const auto& [id, uid] : stale) uids.insert(uid);
    // Where the card went, another book's version may stand though the card under it changed.
    auto relisted = storage::relist_holders_of_departed_uids_on(conn->get(), book_id, uids);
    if (!relisted) co_return std::unexpected(relisted.error());
  }
  for (const auto& [id, uid] : stale) {
    auto gone = co_await provider::hard_delete_contact(pool, id);
    if (!gone) co_return std::unexpected(gone.error());
  }
  co_return static_cast<std::int64_t>(stale.size());
}

// The stored rows of cards the pull could not read stay as they are; their copy is behind the server's until a
// read replaces it, and the record says so.
asio::awaitable<Text<void>> mark_unread_out_of_date(db::pool::PoolHandle pool, const std::string& book_id,
                                                    const std::vector<std::string>& uids) {
  if (uids.empty()) co_return Text<void>{};
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  for (const auto& uid : uids) {
    auto marked = db::execute(conn->get(),
                              "UPDATE raw_contacts SET out_of_date = 1 WHERE address_book_id = ? AND uid = ? AND "
                              "deleted = 0 AND out_of_date = 0",
                              book_id, uid);
    if (!marked) co_return std::unexpected(marked.error().text());
  }
  co_return Text<void>{};
}

// The server's copy of a card the caller's transaction just made clean (or gave way to), stored over its row.
Text<void> store_copy_of_row_on(db::Connection& conn, const std::string& contact_id,
                                const caldav::client::DavResource& resource, vcard::ParsedVCard card) {
  auto place = conn.prepare(db::Cached{"SELECT account_id, address_book_id FROM raw_contacts WHERE id = ?"});
  if (!place) return std::unexpected(place.error().text());
  place->bind_all(contact_id);
  auto row = place->step();
  if (!row) return std::unexpected(row.error().text());
  if (!*row) return std::unexpected("error.database.query_failed: no contact " + contact_id);
  const std::string account_id = place->column_text(0), book_id = place->column_text(1);
  place = {};
  std::vector<storage::FtsEntry> search_rows;
  auto stored = upsert_card_on(conn, account_id, book_id, PulledCard{&resource, std::move(card)}, storage::now_text(),
                               std::nullopt, search_rows);
  if (!stored) return std::unexpected(stored.error().text());
  auto searched = storage::replace_fts_rows(conn, search_rows);
  if (!searched) return std::unexpected(searched.error().text());
  return {};
}

// An unchanged book: only its out-of-date cards are read, by themselves, and taken as a pull takes them. The cards
// stored.
asio::awaitable<std::uint64_t> pull_out_of_date_alone(db::pool::PoolHandle pool,
                                                      const caldav::client::DavCardDavClient& client,
                                                      const std::string& account_id, const std::string& href,
                                                      const std::string& book_id,
                                                      const std::optional<platform::AppHandle>& app) {
  // Cards written from here on are newer than what is read.
  const std::string read_at = storage::now_text();
  std::vector<caldav::client::DavResource> read;
  auto gone = co_await read_out_of_date_cards(pool, client, href, book_id, read);
  co_await settle_gone_cards(pool, book_id, std::move(gone), read_at, app);
  if (read.empty()) co_return 0;
  co_await judge_out_of_date_card_edits(pool, book_id, read, app);
  std::vector<PulledCard> cards;
  for (const auto& resource : read)
    if (auto card = read_server_card(*resource.data, fallback_uid(resource.href))) cards.push_back({&resource, std::move(*card)});
  if (cards.empty()) co_return 0;
  const std::span<const PulledCard> chunk(cards);
  const std::optional<std::string> guard = read_at;
  auto stored = co_await store_card_chunk(pool, account_id, book_id, chunk, guard);
  if (!stored) {
    logging::warn(kPullTarget, "[contacts/sync] book={} 낡은 사본 저장 실패: {}", book_id, stored.error());
    co_return 0;
  }
  co_return stored->applied;
}

}  // namespace

asio::awaitable<Text<bool>> store_server_card(db::pool::PoolHandle pool, std::string account_id, std::string book_id,
                                              caldav::client::DavResource resource) {
  std::optional<vcard::ParsedVCard> card;
  if (resource.data) card = read_server_card(*resource.data, fallback_uid(resource.href));
  if (!card) co_return std::unexpected("error.network.response_parse_failed: no vCard at " + resource.href);
  const std::vector<PulledCard> one{{&resource, std::move(*card)}};
  const std::span<const PulledCard> cards(one);
  const std::optional<std::string> unguarded;
  auto stored = co_await store_card_chunk(pool, account_id, book_id, cards, unguarded);
  if (!stored) co_return std::unexpected(stored.error());
  if (stored->failed > 0) co_return std::unexpected("error.database.insert_failed: card " + resource.href);
  co_return stored->applied > 0;
}

asio::awaitable<Text<bool>> take_server_card(db::pool::PoolHandle pool, std::string contact_id,
                                             std::string expected_updated_at, std::string href,
                                             std::optional<caldav::errors::ServerCopy> copy) {
  std::optional<vcard::ParsedVCard> card;
  if (copy) card = read_server_card(copy->text, fallback_uid(href));
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto& conn = tx->conn();
  std::optional<std::string> copy_etag;
  if (card) copy_etag = copy->etag;
  auto claimed = storage::claim_server_wins_update_on(conn, contact_id, expected_updated_at, copy_etag);
  if (!claimed) co_return std::unexpected(claimed.error());
  if (!*claimed) co_return false;
  if (card) {
    const caldav::client::DavResource resource{href, copy->etag, copy->text};
    auto stored = store_copy_of_row_on(conn, contact_id, resource, std::move(*card));
    if (!stored) co_return std::unexpected(stored.error());
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return true;
}

asio::awaitable<Text<bool>> take_own_card(db::pool::PoolHandle pool, std::string contact_id,
                                          std::string expected_updated_at, caldav::client::DavResource copy) {
  std::optional<vcard::ParsedVCard> card;
  if (copy.data) card = read_server_card(*copy.data, fallback_uid(copy.href));
  if (!card || !copy.etag) co_return std::unexpected("error.network.response_parse_failed: no vCard at " + copy.href);
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto& conn = tx->conn();
  auto cleaned = db::execute(conn,
                             "UPDATE raw_contacts SET dirty = 0, etag = ?, last_known_etag = NULL, push_status = 'ok', "
                             "push_refused_status = NULL, push_attempts = 0, out_of_date = 0 WHERE id = ? AND "
                             "updated_at = ? AND dirty = 1 AND deleted = 0",
                             *copy.etag, contact_id, expected_updated_at);
  if (!cleaned) co_return std::unexpected(cleaned.error().text());
  if (*cleaned == 0) co_return false;
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::contact, contact_id, {}};
  auto settled = caldav::unanswered_put::settle_on(conn, key);
  if (!settled) co_return std::unexpected(settled.error());
  auto stored = store_copy_of_row_on(conn, contact_id, copy, std::move(*card));
  if (!stored) co_return std::unexpected(stored.error());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return true;
}

asio::awaitable<Text<bool>> take_card_after_own(db::pool::PoolHandle pool, std::string contact_id,
                                                std::string expected_updated_at, std::string href,
                                                caldav::errors::ServerCopy copy) {
  caldav::client::DavResource resource{std::move(href), std::move(copy.etag), std::move(copy.text)};
  auto taken = co_await take_own_card(std::move(pool), std::move(contact_id), std::move(expected_updated_at),
                                      std::move(resource));
  co_return taken;
}

asio::awaitable<DavResult<std::uint64_t>> sync_one_book(db::pool::PoolHandle pool,
                                                        const caldav::client::DavCardDavClient& client,
                                                        std::string account_id, caldav::client::DavCollection collection,
                                                        rt::CancellationToken token,
                                                        std::optional<platform::AppHandle> app) {
  const std::string name = collection.displayname.value_or(collection.name);
  auto book = co_await storage::save_address_book_meta(pool, account_id, collection.href, name, collection.shared, false,
                                                       std::nullopt);
  if (!book) co_return std::unexpected(caldav::errors::no_answer(book.error()));
  const std::string book_id = *book;
  auto sync = co_await storage::get_address_book_sync(pool, book_id);
  if (!sync) co_return std::unexpected(caldav::errors::no_answer(sync.error()));
  if (*sync && !**sync) {
    logging::debug(kPullTarget, "[Sync] 주소록 is_sync 0 — skip name={} id={}", name, book_id);
    co_return std::uint64_t{0};
  }
  std::optional<std::string> stored_ctag;
  {
    auto conn = co_await pool->acquire();
    if (conn) {
      auto stmt = conn->get().prepare(db::Cached{"SELECT ctag FROM address_books WHERE id = ?"});
      if (stmt) {
        stmt->bind_all(book_id);
        auto row = stmt->step();
        if (row && *row) stored_ctag = stmt->column_optional_text(0);
      }
    }
  }
  const caldav::sync_tokens::Collection token_row{caldav::sync_tokens::Store::AddressBooks, book_id};
  const auto prior_token = co_await caldav::sync_tokens::recall(pool, token_row);
  // Writes of ours since the stored version was read make it describe a state the program no longer holds: the
  // book is listed whatever version the server names, and the version stored then must be read after the writes
  // counted here (the one the listing of the home brought may be older than they are).
  const auto own_writes = co_await caldav::collection_writes::unlisted(pool, token_row);
  const bool written = !own_writes || *own_writes > 0;
  if (written) collection.etag.reset();
  // The version first, whatever is stored: an unchanged book then costs this one small request, where a listing
  // (even one since a token) makes some servers visit every card.
  if (!collection.etag) {
    // A version that cannot be read only costs the pull its shortcut: the listing below tells what changed.
    auto version = co_await client.collection_version(collection.href);
    if (version) collection.etag = std::move(*version);
    else logging::info(kPullTarget, "[contacts/sync] book={} 버전 조회 실패 — 멤버 목록으로 진행: {}", book_id, version.error().text);
  }
  // An unchanged book costs one small request, or the listing since its token.
  if (stored_ctag && collection.etag && *stored_ctag == *collection.etag && !written) {
    auto alone = co_await pull_out_of_date_alone(pool, client, account_id, collection.href, book_id, app);
    // Still without a token (its step failed, or the program restarted since): asked for again without waiting
    // for a change to the book, which may not come for long.
    if (!prior_token && !token.is_cancelled())
      caldav::first_tokens::start(
          pool, client, collection.href, token_row,
          caldav::first_tokens::account_hold(account_id, brimlet::sync::locks::kContacts, token), kPullTarget,
          caldav::first_tokens::Start::unchanged);
    co_return alone;
  }
  if (token.is_cancelled()) co_return std::unexpected(caldav::errors::no_answer(std::string(kCancelled)));
  // A book already stored is brought up to date from what changed; the whole book is the fallback.
  // Cards written from here on (a local edit, a push the server acknowledged meanwhile) are newer than what the
  // pull reads: neither replaced nor removed by it.
  const std::optional<std::string> read_at = storage::now_text();
  // After writes of ours the cards are listed whole, not since the token: a server whose token names its state (as
  // its version does) answers "nothing changed" for a state that came back, though the rows hold our own writes.
  // With a token stored the server's history is built, and the whole listing is the sync report that brings a new one.
  const std::optional<std::string> listed_since = written ? std::nullopt : prior_token;
  auto lister = client;
  if (written && prior_token) lister.set_history_listing(caldav::client::HistoryListing::Allowed);
  auto changed = co_await read_changed_cards(pool, lister, collection.href, book_id, listed_since);
  if (changed && changed->token_refused) co_await caldav::sync_tokens::forget(pool, token_row);
  const bool listing_failed = !changed && changed.error() == caldav::member_delta::WholeRead::ListingFailed;
  std::set<std::string> seen;
  std::optional<std::string> next_token;
  std::expected<std::vector<caldav::client::DavResource>, caldav::client::DavReadFailure> resources;
  if (changed) {
    next_token = std::move(changed->token);
    seen = std::move(changed->kept_uids);
    resources = std::move(changed->resources);
  } else {
    // No token is asked for here: some servers build the change history of every card the first time one is asked
    // for, which would hold the first sync for as long. The version read before this pull is stored, so an
    // unchanged book costs the next pass one version check; only a changed one is listed then.
    auto whole = co_await client.get_resources(collection.href);
    resources = std::move(whole);
  }
  if (!resources) {
    using Kind = caldav::client::DavReadFailure::Kind;
    const caldav::client::DavReadFailure failure = resources.error();
    const std::string& e = failure.text;
    if (failure.kind == Kind::timeout) co_return std::unexpected(failure.failure());
    // Some servers cannot evaluate the query's property filter and answer it with a server error (5xx), or with an
    // answer that cannot be read as a listing; the same query with a filter that tests nothing asks for the same cards.
    const bool server_error = failure.kind == Kind::refused && failure.status >= 500 && failure.status <= 599;
    if (!server_error && failure.kind != Kind::unreadable) {
      co_return std::unexpected(caldav::errors::led_by("error.network.request_failed: ", failure.failure()));
    }
    if (server_error) {
      logging::warn(kPullTarget, "[CardDAV] addressbook-query 서버 오류, 필터 없는 addressbook-query 로 재시도 book={}: {}",
                    book_id, e);
    } else {
      logging::warn(kPullTarget, "[CardDAV] XML 파싱 실패, sanitize 모드 재시도: {}", e);
    }
    auto second = co_await caldav::client::fetch_carddav_resources_sanitized(client, collection.href);
    if (!second) co_return std::unexpected(second.error());
    resources = std::move(*second);
  }
  if (!changed && !listing_failed && resources->empty()) {
    // An empty book has no history to build: its listing costs nothing and brings the token now. A card that
    // arrived since the read leaves the token unused.
    auto asking = client;
    asking.set_history_listing(caldav::client::HistoryListing::TokenOnly);
    auto listed = co_await asking.list_members(collection.href, std::nullopt);
    if (listed && listed->members.empty() && listed->sync_token) next_token = std::move(listed->sync_token);
  }
  // Cards out of date that the listing did not bring (one since a token leaves unchanged ones out) are read by
  // themselves, and an unsent change over one that reads now is judged before the writes below offer it the copy.
  auto gone = co_await read_out_of_date_cards(pool, client, collection.href, book_id, *resources);
  co_await settle_gone_cards(pool, book_id, std::move(gone), *read_at, app);
  co_await judge_out_of_date_card_edits(pool, book_id, *resources, app);
  std::uint64_t applied = 0, unprotected = 0, failed = 0, uid_only = 0;
  std::vector<PulledCard> cards;
  std::vector<std::string> unread;
  for (const auto& resource : *resources) {
    if (!resource.data) {
      logging::warn(kPullTarget, "[contacts/sync] address-data 없음 href={} book={}", resource.href, book_id);
      ++unprotected;
      continue;
    }
    auto card = read_server_card(*resource.data, fallback_uid(resource.href));
    if (!card) {
      if (auto uid = uid_from_lines(*resource.data)) {
        logging::warn(kPullTarget, "[contacts/sync] vCard 파싱 실패 — UID 로 로컬 행 보호 uid={} href={} book={}", *uid,
                      resource.href, book_id);
        unread.push_back(*uid);
        seen.insert(std::move(*uid));
        ++uid_only;
      } else {
        logging::warn(kPullTarget, "[contacts/sync] vCard 파싱 실패, UID 없음 href={} book={}", resource.href, book_id);
        ++unprotected;
      }
      continue;
    }
    seen.insert(card->uid);
    cards.push_back({&resource, std::move(*card)});
  }
  auto marked = co_await mark_unread_out_of_date(pool, book_id, unread);
  if (!marked) logging::warn(kPullTarget, "[contacts/sync] 읽지 못한 카드의 낡은 사본 표시 실패 book={}: {}", book_id, marked.error());
  // Changes of the user's before and after the writes: a push may settle, or an edit arrive, while they run.
  std::set<std::string> reread;
  for (const auto& pulled : cards) reread.insert(pulled.card.uid);
  std::size_t held = 0;
  if (!reread.empty()) {
    auto changed_before = co_await uids_with_local_changes(pool, book_id);
    held += cards_held(reread, changed_before);
  }
  for (std::size_t at = 0; at < cards.size(); at += kCardsPerTransaction) {
    if (token.is_cancelled()) co_return std::unexpected(caldav::errors::no_answer(std::string(kCancelled)));
    const std::size_t n = std::min(kCardsPerTransaction, cards.size() - at);
    const std::span<const PulledCard> chunk(cards.data() + at, n);
    auto stored = co_await store_card_chunk(pool, account_id, book_id, chunk, read_at);
    if (!stored) {
      logging::warn(kPullTarget, "[contacts/sync] 연락처 {} 건 저장 실패 book={}: {}", n, book_id, stored.error());
      failed += n;
      continue;
    }
    applied += stored->applied;
    failed += stored->failed;
  }
  if (!reread.empty()) {
    auto changed_after = co_await uids_with_local_changes(pool, book_id);
    held += cards_held(reread, changed_after);
  }
  if (token.is_cancelled()) co_return std::unexpected(caldav::errors::no_answer(std::string(kCancelled)));
  if (unprotected > 0) {
    logging::warn(kPullTarget, "[contacts/sync] UID 미확보 리소스 {} 건 — 오삭제 방지 위해 stale delete skip (book: {})",
                  unprotected, book_id);
  } else {
    auto removed = co_await delete_stale_cards(pool, book_id, seen, *read_at);
    if (!removed) co_return std::unexpected(caldav::errors::no_answer(removed.error()));
    if (*removed > 0) logging::info(kPullTarget, "[Sync] stale 연락처 {} 건 삭제 book={}", *removed, book_id);
    // Cards the listing did not name and the deletion kept hold the version back as re-read cards do.
    auto kept_out = co_await cards_kept_out_of_listing(pool, book_id, seen, *read_at);
    held += kept_out ? *kept_out : 1;
  }
  // The CTag moves with a pull whose cards were all stored. A card re-read while its row held a change of the
  // user's leaves it unstored too: the next pull lists the book again and reads that card, whose row then carries
  // the older version's ETag (or, once the push settles, the ETag it was answered with).
  if (failed == 0 && held == 0) {
    const auto version = caldav::sync_tokens::version_to_store(collection.etag, stored_ctag, next_token);
    auto saved = co_await storage::update_address_book_ctag(pool, book_id, version);
    if (!saved) co_return std::unexpected(caldav::errors::no_answer(saved.error()));
    if (own_writes && collection.etag) {
      co_await caldav::collection_writes::settle(pool, token_row, *own_writes);
    }
    // The listing's token becomes the book's when every card it brought was settled; otherwise the older one stays,
    // so that the unsettled cards come again with the next change.
    const bool settled = unprotected == 0 && uid_only == 0;
    // A whole listing that brought no token of its own keeps the stored one.
    const auto& kept_token = settled && (next_token || !written) ? next_token : prior_token;
    co_await caldav::sync_tokens::remember(pool, token_row, version, kept_token);
    // Pulled without a token: the token is asked for beside the passes, so the next change is read since it.
    if (!kept_token && !token.is_cancelled())
      caldav::first_tokens::start(
          pool, client, collection.href, token_row,
          caldav::first_tokens::account_hold(account_id, brimlet::sync::locks::kContacts, token), kPullTarget);
  } else if (failed > 0) {
    logging::warn(kPullTarget, "[contacts/sync] book={} ctag 커밋 보류 (일시 실패 리소스 {} 건) — 서버본 미반영", book_id, failed);
  } else {
    logging::info(kPullTarget, "[contacts/sync] book={} ctag 커밋 보류 (로컬 변경이 붙든 카드 {} 건) — 다음 pull 이 다시 읽음",
                  book_id, held);
  }
  co_return applied;
}

}  // namespace brimlet::contacts::sync
