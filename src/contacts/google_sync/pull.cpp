/*
 * Pulls the account's people listing page by page into its address book, incrementally with a sync
 * token or in full without one. pull_connections drives the loop: while store_people_page commits
 * one page, a spawned task already reads the next. The set of uids collected from committed pages
 * decides, after a full listing, which rows are stale and go. The new sync token is saved last, so
 * a pull that fails earlier does not move the saved position forward. The read-ahead task borrows
 * the caller's client and has to be joined or dropped before the function returns.
 */
#include <asio/this_coro.hpp>

#include <optional>
#include <set>

#include "contacts/google_sync/pass.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "gmail/page_guard.h"
#include "gmail/rate_retry.h"
#include "logging/log.h"
#include "rt/task.h"

namespace brimlet::contacts::google_sync {
namespace {

constexpr const char* kPullTarget = "brimlet_desktop_lib::contacts::google_sync";

// One page in one transaction behind the background gate: 500 persons are one commit, and a foreground write
// waits for one page at most. The search rows go in after the page's rows, in one run: the search index keeps its
// new entries in memory until a statement with a savepoint (a row upsert, a key write) makes it write them out,
// which, interleaved, cost a segment and its later merge per contact.
asio::awaitable<GResult<void>> store_people_page(db::pool::PoolHandle pool, const std::string& book_id,
                                                 const std::string& account_id,
                                                 std::vector<gmail::contacts::models::Person> persons,
                                                 std::set<std::string>& stored, std::int64_t& count) {
  if (persons.empty()) co_return GResult<void>{};
  auto tx = co_await db::pool::begin_background_immediate(pool);
  if (!tx) co_return std::unexpected(GmailError::local(tx.error().text()));
  std::vector<std::string> accepted;
  // An upserted row whose search entry is still to be written in this transaction.
  struct SearchRow {
    std::string id;
    MappedContact contact;
  };
  std::vector<SearchRow> search_rows;
  // Empties search_rows as it writes, so it can run several times within a page without writing an
  // entry twice.
  auto write_search_rows = [&]() -> db::DbResult<void> {
    std::vector<storage::FtsEntry> entries;
    entries.reserve(search_rows.size());
    for (auto& row : search_rows) {
      entries.push_back({std::move(row.id), provider::build_fts_content(row.contact.display_name, row.contact.fields)});
    }
    search_rows.clear();
    return storage::replace_fts_rows(tx->tx.conn(), entries);
  };
  for (const auto& person : persons) {
    auto mapped = gmail::contacts::map::map_person(person);
    if (!mapped) continue;
    if (mapped->deleted) {
      // A row written earlier in this page takes its search row before any row goes.
      auto flushed = write_search_rows();
      if (!flushed) co_return std::unexpected(GmailError::local(flushed.error().text()));
      // The uid may match several rows of the book, and each of them goes.
      auto ids = db::query_texts(tx->tx.conn(),
                                 db::Cached{"SELECT id FROM raw_contacts WHERE address_book_id = ? AND uid = ?"},
                                 book_id, mapped->uid);
      if (!ids) co_return std::unexpected(GmailError::local(ids.error().text()));
      for (const auto& id : *ids) {
        auto gone = hard_delete_on(tx->tx.conn(), id);
        if (!gone) co_return std::unexpected(GmailError::local(gone.error().text()));
      }
      continue;
    }
    auto written = upsert_row_on(tx->tx.conn(), book_id, account_id, *mapped);
    if (!written) co_return std::unexpected(GmailError::local(written.error().text()));
    // Counted even when the upsert kept a dirty local row: the server still lists the person, so
    // it is not stale. The uid is copied here, before the contact is moved away on the next line.
    accepted.push_back(mapped->uid);
    if (*written) search_rows.push_back({std::move(**written), std::move(*mapped)});
  }
  auto flushed = write_search_rows();
  if (!flushed) co_return std::unexpected(GmailError::local(flushed.error().text()));
  auto committed = tx->tx.commit();
  if (!committed) co_return std::unexpected(GmailError::local(committed.error().text()));
  // The caller's set and count change only after the commit, so a page that failed leaves no trace
  // in them. A uid listed on two pages is in the set once but counted twice.
  for (auto& uid : accepted) {
    stored.insert(std::move(uid));
    ++count;
  }
  co_return GResult<void>{};
}

// Deletes the book's rows whose uid the full listing did not contain and returns how many. With
// c1, c2 and c3 in the book and c1 and c2 listed, c3 goes. Rows with unpushed edits or a pending
// deletion are not selected, as the push phase still needs them.
asio::awaitable<GResult<std::int64_t>> delete_stale_contacts(db::pool::PoolHandle pool, const std::string& book_id,
                                                             const std::set<std::string>& stored) {
  struct Row {
    std::string id, uid;
  };
  auto read = [&](db::Connection& c) -> db::DbResult<std::vector<Row>> {
    auto stmt = c.prepare("SELECT id, uid FROM raw_contacts WHERE address_book_id = ? AND deleted = 0 AND dirty = 0");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(book_id);
    std::vector<Row> rows;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      std::string uid = stmt->column_text(1);
      if (!stored.contains(uid)) rows.push_back({stmt->column_text(0), std::move(uid)});
    }
    return rows;
  };
  auto stale = co_await people_on_connection(pool, read);
  if (!stale) co_return std::unexpected(std::move(stale.error()));
  if (stale->empty()) co_return std::int64_t{0};
  // All deletions share one transaction: an error at any row returns before the commit.
  auto tx = co_await db::pool::begin_background_immediate(pool);
  if (!tx) co_return std::unexpected(GmailError::local(tx.error().text()));
  for (const auto& row : *stale) {
    auto gone = hard_delete_on(tx->tx.conn(), row.id);
    if (!gone) co_return std::unexpected(GmailError::local(gone.error().text()));
  }
  auto committed = tx->tx.commit();
  if (!committed) co_return std::unexpected(GmailError::local(committed.error().text()));
  co_return static_cast<std::int64_t>(stale->size());
}

using ConnectionsPage = GResult<gmail::contacts::models::ConnectionsResponse>;

// Also runs as a spawned task, so the tokens are taken by value and live in the coroutine itself.
// The client is only pointed to and must outlive the task.
asio::awaitable<ConnectionsPage> read_connections_page(const GooglePeopleClient* client,
                                                       std::optional<std::string> sync_token,
                                                       std::optional<std::string> page_token) {
  auto read_page = [client, sync_token, page_token]() { return client->list_connections(sync_token, page_token); };
  gmail::retry::RateRetry how{"GContacts", "people.connections.list", client->cancel_token()};
  auto page = co_await gmail::retry::retry_rate_limited_with(std::move(how), read_page);
  co_return page;
}

// A task that ended without delivering a page is reported as a cancellation; otherwise the page or
// its own error is passed on.
asio::awaitable<ConnectionsPage> join_connections_page(rt::TaskHandle<ConnectionsPage>& ahead) {
  auto joined = co_await ahead.join();
  if (!joined) co_return std::unexpected(gmail::retry::cancelled_error());
  co_return std::move(*joined);
}

// A page read ahead that is no longer wanted: stopped, and waited for, since it reads through the caller's client.
asio::awaitable<void> drop_connections_page(std::optional<rt::TaskHandle<ConnectionsPage>>& ahead) {
  if (!ahead) co_return;
  ahead->abort();
  auto joined = co_await ahead->join();
  (void)joined;
  ahead.reset();
}

}  // namespace

asio::awaitable<GResult<PullOutcome>> pull_connections(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                       std::string account_id, std::optional<std::string> book_id,
                                                       std::optional<std::string> sync_token) {
  // The token the pull started with, kept because sync_token is reset when the listing starts
  // over.
  const std::optional<std::string> held_token = sync_token;
  bool full = !sync_token;
  std::optional<std::string> page_token, next_sync;
  std::set<std::string> stored;
  std::int64_t count = 0;
  // The next page is read while this one is stored: the server's time and the store's overlap.
  const auto executor = co_await asio::this_coro::executor;
  // Holds one page at most. It is empty after each join, so the returns between the join and the
  // next spawn have nothing to drop.
  std::optional<rt::TaskHandle<ConnectionsPage>> ahead;
  gmail::PageGuard pages("people.connections.list");
  while (true) {
    if (client.cancel_token() && client.cancel_token()->is_cancelled()) {
      co_await drop_connections_page(ahead);
      co_return std::unexpected(gmail::retry::cancelled_error());
    }
    std::optional<ConnectionsPage> read;
    if (ahead) {
      auto joined = co_await join_connections_page(*ahead);
      ahead.reset();
      read.emplace(std::move(joined));
    } else {
      // Reached for the first page of a listing only, at the start or after a restart; later pages
      // come from the task. For two pages, round one reads page 1 here, spawns page 2 and stores
      // page 1, and round two joins page 2.
      auto fresh = co_await read_connections_page(&client, sync_token, page_token);
      read.emplace(std::move(fresh));
    }
    auto& page = *read;
    if (!page) {
      const auto& e = page.error();
      // Only an incremental listing can start over; the same error during a full one is returned,
      // which also rules out an endless loop.
      if (e.kind() == GmailError::Kind::gone && !full) {
        logging::warn(kPullTarget, "[GContacts] account={} sync token expired ({}); listing again in full", account_id,
                      e.display());
        if (book_id) {
          // Cleared before the new listing, so if that one is interrupted, the next pass finds no
          // token and lists in full too.
          auto cleared = co_await storage::update_address_book_ctag(pool, *book_id, std::nullopt);
          if (!cleared) co_return std::unexpected(GmailError::local(cleared.error()));
        }
        // Everything gathered so far belongs to the abandoned listing. Its uids must not vouch for
        // rows in the stale step, and its count would otherwise be added to the new one.
        sync_token.reset();
        page_token.reset();
        next_sync.reset();
        stored.clear();
        count = 0;
        full = true;
        pages.restart();
        continue;
      }
      co_return std::unexpected(e);
    }
    // The book is created only once a page has arrived, so a refused first read leaves no empty
    // book behind.
    if (!book_id) {
      auto made = co_await storage::save_address_book_meta(pool, account_id, synthetic_url(account_id),
                                                           std::string(kSyntheticName), false, false, std::nullopt);
      if (!made) co_return std::unexpected(GmailError::local(made.error()));
      book_id = *made;
    }
    if (page->next_page_token) {
      // The guard checks the page token before it is followed, and its error ends the pull.
      auto followed = pages.follow(*page->next_page_token);
      if (!followed) co_return std::unexpected(std::move(followed.error()));
      ahead.emplace(rt::spawn(executor, read_connections_page(&client, sync_token, *page->next_page_token)));
    }
    // Only the connections are moved out; the page's two tokens are still needed below.
    auto stored_page = co_await store_people_page(pool, *book_id, account_id, std::move(page->connections), stored, count);
    if (!stored_page) {
      // The next page may still be loading at this point, so it is stopped before the error is
      // returned.
      co_await drop_connections_page(ahead);
      co_return std::unexpected(std::move(stored_page.error()));
    }
    if (page->next_sync_token) next_sync = std::move(page->next_sync_token);
    if (!page->next_page_token) break;
    page_token = std::move(page->next_page_token);
  }
  // Last check before the stale step, which deletes rows.
  if (client.cancel_token() && client.cancel_token()->is_cancelled()) {
    co_return std::unexpected(gmail::retry::cancelled_error());
  }
  // An incremental listing holds changes only, so a uid missing from it says nothing about the
  // contact; absence counts after a full listing alone.
  if (full) {
    if (stored.empty()) {
      logging::warn(kPullTarget, "[GContacts] account={} full 응답 연락처 0건 — stale delete 생략(전량 삭제 방지)",
                    account_id);
    } else {
      auto removed = co_await delete_stale_contacts(pool, *book_id, stored);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      if (*removed > 0) {
        logging::info(kPullTarget, "[GContacts] stale 연락처 {}건 삭제 book={}", *removed, *book_id);
      }
    }
  }
  // Comes after the pages and the stale deletions are committed, so a failure in either keeps the
  // new token from being saved and the next pass asks for those changes again. A token equal to
  // the one held at the start is not written.
  if (next_sync && next_sync != held_token) {
    auto saved = co_await storage::update_address_book_ctag(pool, *book_id, next_sync);
    if (!saved) co_return std::unexpected(GmailError::local(saved.error()));
  }
  co_return PullOutcome{*book_id, count};
}

}  // namespace brimlet::contacts::google_sync
