/*
 * Runs one contact sync pass for an account: under the account's contacts lock it pushes unsent
 * local edits, lists the address books on the server, pulls each of them, then removes stored
 * books the listing no longer names. The steps share one client, rebuilt at most once per pass
 * when a 401 comes back, and one cancellation token checked between steps. Cancellation travels as
 * an ordinary error whose text begins with a fixed prefix, and the loops look for that prefix to
 * stop instead of moving on to the next book. Failures of single books are gathered and answered
 * as one error at the end. The pass is registered both for syncs the user starts and for the
 * scheduled ones.
 */
#include "account/sync_profile.h"
#include "caldav/client/credentials.h"
#include "caldav/dav_path.h"
#include "contacts/storage.h"
#include "contacts/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "rt/task.h"
#include "sync/locks.h"
#include "sync/neighbours.h"

namespace brimlet::contacts::sync {
namespace {

constexpr std::string_view kPassTarget = "brimlet_desktop_lib::contacts::sync";
// The part up to the colon is matched by the loops below to tell a stop from a failure. If it
// changed here alone, a stopped account would be logged as a failing book and the loop would go
// on.
constexpr std::string_view kCancelledText = "sync.cancelled: account stopped";

// Books stored under any other form of URL are not compared with the server's listing, so
// reconciling leaves them alone. "/dav/work/" passes; "local:1" does not.
bool dav_shaped(std::string_view url) {
  return url.starts_with("/") || url.starts_with("http://") || url.starts_with("https://");
}

// The number paired with this is the count of unpushed rows for kept, and 0 for deleted. A book
// already gone when looked up counts as deleted too.
enum class BookRemoval { deleted, kept };

// One transaction: the check for unpushed changes, the search rows (each by its key) and the book with its
// contacts stand or fall together, so no search row outlives its contact and no edit made meanwhile is lost.
asio::awaitable<Text<std::pair<BookRemoval, std::int64_t>>> delete_address_book_unless_unpushed(
    db::pool::PoolHandle pool, const std::string& book_id, const rt::CancellationToken& token) {
  // The write lock is taken before the count below, so no other writer can mark a contact dirty
  // between the count and the delete.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto& c = tx->conn();
  if (token.is_cancelled()) co_return std::unexpected(std::string(kCancelledText));
  auto exists = db::query_int(c, "SELECT 1 FROM address_books WHERE id = ?", book_id);
  if (!exists) co_return std::unexpected(exists.error().text());
  if (!*exists) co_return std::pair{BookRemoval::deleted, std::int64_t{0}};
  // A deletion not yet sent counts as much as an edit, and a row with both marks counts once: two
  // dirty rows and one only marked deleted give {kept, 3}.
  auto pending = db::query_int(c, "SELECT COUNT(*) FROM raw_contacts WHERE address_book_id = ? AND (dirty = 1 OR deleted = 1)",
                               book_id);
  if (!pending) co_return std::unexpected(pending.error().text());
  if (pending->value_or(0) > 0) co_return std::pair{BookRemoval::kept, **pending};
  auto searched = storage::delete_book_fts_rows(c, book_id);
  if (!searched) co_return std::unexpected(searched.error().text());
  auto gone = db::execute(c, "DELETE FROM address_books WHERE id = ?", book_id);
  if (!gone) co_return std::unexpected(gone.error().text());
  // Both deletes last only from here; every earlier return leaves without a commit.
  if (auto done = tx->commit(); !done) co_return std::unexpected(done.error().text());
  co_return std::pair{BookRemoval::deleted, std::int64_t{0}};
}

using Progress = std::shared_ptr<caldav::PassProgress>;

// Progress is told of a book by this text when it is listed, begun and ended, so all three must
// build it here. The href keeps two books of the same name apart.
std::string book_named(const caldav::client::DavCollection& book) {
  return "address book " + book.name + " (" + book.href + ")";
}

// Takes its arguments by value because it may still run after the pass that spawned it has
// returned.
asio::awaitable<void> repush_to_the_end(db::pool::PoolHandle pool, std::string account_id,
                                        caldav::client::DavCredentials creds, std::optional<platform::AppHandle> app,
                                        PushScanMode mode, Progress progress, std::string what) {
  auto pushed = co_await repush_dirty(pool, account_id, std::move(creds), std::move(app), mode);
  if (!pushed)
    logging::warn(kPassTarget, "[contacts/sync] account={} 재-push 패스 실패 (격리, pull 계속 진행): {}", account_id, pushed.error());
  // Marked after a failure as well: the step is over either way, and the failure does not stop the
  // pull.
  if (progress) progress->reached(what);
}

// As the calendar pass: the re-push holds the pulls back only for a moment, in every pass, and goes on outside the
// account's sync lock when the server is slow to take the writes.
asio::awaitable<void> repush_first(db::pool::PoolHandle pool, std::string account_id,
                                   caldav::client::DavCredentials creds, std::optional<platform::AppHandle> app,
                                   PushScanMode mode, Progress progress) {
  std::string what = "local changes to " + creds.base_url;
  if (progress) progress->reaching(what);
  auto task =
      rt::spawn(repush_to_the_end(pool, account_id, std::move(creds), std::move(app), mode, progress, std::move(what)));
  // Running out of time is no error. The task keeps its own copies of what it needs and goes on
  // while the pass turns to the pulls.
  auto joined = co_await task.join_for(caldav::kRepushWait);
  if (!joined)
    logging::info(kPassTarget, "[contacts/sync] account={} 재-push 진행 중 — 백그라운드에서 계속, pull 먼저 진행", account_id);
}

}  // namespace

// Answers an error only when the stored books can't be listed or the token is cancelled; a single
// book that fails to go is logged and passed over. `discovered` must not be empty, or every stored
// book with a DAV URL would count as stale. With /a/ and /b/ discovered and /a/ and /c/ stored,
// only /c/ is judged.
asio::awaitable<Text<void>> reconcile_absent_address_books(db::pool::PoolHandle pool, std::string account_id,
                                                           std::vector<std::string> discovered,
                                                           rt::CancellationToken token) {
  auto books = co_await storage::list_address_books(pool, account_id);
  if (!books) co_return std::unexpected(books.error());
  std::set<std::string> keys;
  // Both sides go through the same key function, since a stored URL and a discovered href may
  // spell one book differently.
  for (const auto& url : discovered) keys.insert(caldav::dav_path::dav_key(url));
  std::vector<models::AddressBook> stale;
  for (const auto& book : *books) {
    const std::string url = book.url;
    if (url.empty() || !dav_shaped(url)) continue;
    if (!keys.contains(caldav::dav_path::dav_key(url))) stale.push_back(book);
  }
  if (token.is_cancelled()) co_return std::unexpected(std::string(kCancelledText));
  if (stale.empty()) co_return Text<void>{};
  logging::info(kPassTarget, "[contacts/sync] stale 주소록 {} 건 정리 판정 (discovery 응답 누락 → 공유 중지/삭제) account={}",
                stale.size(), account_id);
  for (const auto& book : stale) {
    auto done = co_await delete_address_book_unless_unpushed(pool, book.id, token);
    if (!done) {
      if (done.error().find("sync.cancelled:") != std::string::npos) co_return std::unexpected(done.error());
      logging::error(kPassTarget, "[contacts/sync] stale 주소록 삭제 실패 (좀비 잔존) id={} url={} err={}", book.id,
                     book.url, done.error());
      continue;
    }
    // The book stays with its unpushed rows, and a later pass that still misses it in the listing
    // judges it again.
    if (done->first == BookRemoval::kept) {
      logging::warn(kPassTarget, "[contacts/sync] stale 주소록 삭제 보류 — 미전송 로컬 변경 {} 건 보호: id={} name={} url={}",
                    done->second, book.id, book.name, book.url);
    } else {
      logging::info(kPassTarget, "[contacts/sync] stale 주소록 삭제: id={} name={} url={}", book.id, book.name,
                    book.url);
    }
  }
  co_return Text<void>{};
}

// A disabled or incapable account answers zero counts, not an error. Otherwise an error may still
// follow useful work: books pulled before or after a failing one keep what they stored.
asio::awaitable<DavResult<SyncCounts>> run_carddav_pass(db::pool::PoolHandle pool, std::string account_id,
                                                        std::optional<platform::AppHandle> app,
                                                        rt::CancellationToken token, PushScanMode mode,
                                                        Progress progress) {
  const auto flags = co_await account::manager::get_domain_sync_flags(pool, account_id);
  if (!flags.contacts) {
    logging::debug(kPassTarget, "[contacts/sync] account={} 생략 (contact 유효 플래그 off — 사용자 토글 또는 관리자 정책)", account_id);
    co_return SyncCounts{};
  }
  const bool capable = co_await has_carddav_capability(pool, account_id, "contacts/sync");
  if (!capable) co_return SyncCounts{};
  auto lock = brimlet::sync::locks::domain_sync_lock(account_id, brimlet::sync::locks::kContacts);
  const std::string earlier = "the contact sync already under way";
  if (progress) progress->reaching(earlier);
  // Held until the pass returns, so pulls and the removal of absent books do not overlap with
  // another holder of this account's contacts lock.
  auto guard = co_await lock->lock();
  if (progress) {
    progress->reached(earlier);
    progress->began();
  }
  // The wait for the lock may have been long, and the account may have been stopped meanwhile.
  if (token.is_cancelled()) co_return std::unexpected(caldav::errors::no_answer(std::string(kCancelledText)));
  logging::debug(kPassTarget, "[contacts/sync] CardDAV 동기화 시작 account_id={}", account_id);
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CardDav);
  if (!creds) {
    logging::error(kPassTarget, "[contacts/sync] 자격증명 조회 실패 account_id={}: {}", account_id, creds.error());
    co_return std::unexpected(caldav::errors::no_answer(creds.error()));
  }
  // Until the books are listed, the server itself is what the pass has not reached.
  const std::string server = "server " + creds->base_url;
  if (progress) progress->reaching(server);
  auto transport = caldav::client::program_transport();
  auto made = co_await caldav::client::DavCardDavClient::connect(creds->base_url, creds->email, creds->auth, transport);
  if (!made) {
    logging::error(kPassTarget, "[contacts/sync] CardDAV 클라이언트 디스커버리 실패 base_url={}: {}", creds->base_url, made.error());
    co_return std::unexpected(std::move(made.error()));
  }
  std::optional<caldav::client::DavCardDavClient> client = std::move(*made);
  if (token.is_cancelled()) co_return std::unexpected(caldav::errors::no_answer(std::string(kCancelledText)));
  // Runs before any pull, so that local edits get a chance to reach the server first. It takes a
  // copy of the credentials because a later refresh still needs them.
  co_await repush_first(pool, account_id, *creds, app, mode, progress);
  // Shared by the discovery and all the pulls. If discovery used up the refresh, a 401 from the
  // second book is simply that book's failure.
  bool refreshed = false;
  // Each synced book is asked for its own version when its pull begins.
  const auto versions = caldav::client::CollectionVersions::Omitted;
  auto books = co_await client->discover_address_books(versions);
  if (!books && books.error().status == 401) {
    // Set before the attempt, so a rebuild that fails is not tried again; the first 401 then
    // stands as the result.
    refreshed = true;
    auto rebuilt = co_await refresh_carddav_client(pool, account_id, creds->base_url, *creds, transport);
    if (rebuilt) {
      client = std::move(*rebuilt);
      auto again = co_await client->discover_address_books(versions);
      books = std::move(again);
    }
  }
  if (!books) {
    logging::error(kPassTarget, "[contacts/sync] 주소록 디스커버리 실패 account_id={}: {}", account_id, books.error());
    co_return std::unexpected(std::move(books.error()));
  }
  logging::debug(kPassTarget, "[contacts/sync] 주소록 {} 개 발견 account_id={}", books->size(), account_id);
  if (progress) {
    progress->reached(server);
    std::vector<std::string> names;
    for (const auto& book : *books) names.push_back(book_named(book));
    progress->to_reach(std::move(names));
  }
  std::int64_t total = 0;
  std::vector<caldav::errors::DavFailure> failed;
  for (const auto& book : *books) {
    if (token.is_cancelled()) co_return std::unexpected(caldav::errors::no_answer(std::string(kCancelledText)));
    if (progress) progress->reaching(book_named(book));
    auto pulled = co_await sync_one_book(pool, *client, account_id, book, token, app);
    if (!pulled && !refreshed && pulled.error().status == 401) {
      refreshed = true;
      auto rebuilt = co_await refresh_carddav_client(pool, account_id, creds->base_url, *creds, transport);
      if (rebuilt) {
        client = std::move(*rebuilt);
        // The same book is pulled again from its start with the new client, which also serves the
        // books after it.
        auto again = co_await sync_one_book(pool, *client, account_id, book, token, app);
        pulled = std::move(again);
      }
    }
    // Told for a failed book too, since the pass is done with it.
    if (progress) progress->reached(book_named(book));
    if (pulled) {
      total += static_cast<std::int64_t>(*pulled);
      if (progress) progress->count(1, static_cast<std::int64_t>(*pulled));
      continue;
    }
    // A stop ends the pass here, before the removal of absent books.
    if (pulled.error().text.find("sync.cancelled:") != std::string::npos) co_return std::unexpected(pulled.error());
    logging::warn(kPassTarget, "[contacts/sync] 주소록 sync 실패 (다음 주소록 계속 진행): name={} url={} err={}", book.name,
                  book.href, pulled.error());
    failed.push_back(caldav::errors::led_by(book.name + ": ", std::move(pulled.error())));
  }
  // An empty listing removes nothing, because against it every stored DAV book would look absent.
  if (!books->empty()) {
    std::vector<std::string> urls;
    // Books whose pull failed are included: they were listed, so a failed pull does not make them
    // absent.
    for (const auto& book : *books) urls.push_back(book.href);
    auto reconciled = co_await reconcile_absent_address_books(pool, account_id, std::move(urls), token);
    if (!reconciled) {
      if (reconciled.error().find("sync.cancelled:") != std::string::npos)
        co_return std::unexpected(caldav::errors::no_answer(reconciled.error()));
      logging::warn(kPassTarget, "[contacts/sync] account={} 주소록 reconcile 실패 (격리, 다음 sync 재시도): {}", account_id,
                    reconciled.error());
    }
  }
  logging::info(kPassTarget, "[contacts/sync] 동기화 완료 account_id={} 주소록={} 건 연락처={} 건", account_id, books->size(), total);
  // One failed book turns the whole answer into an error, and the counts then appear only in the
  // log. Two failures read as "Work: first; Home: second".
  if (!failed.empty()) {
    std::string joined;
    for (const auto& f : failed) joined += (joined.empty() ? "" : "; ") + f.text;
    co_return std::unexpected(caldav::errors::DavFailure{
        caldav::errors::shared_status(failed), fmt::format("error.network.carddav_partial_sync_failed: {} 개 주소록 실패 — {}", failed.size(), joined)});
  }
  // The first count is of books listed, the second of contacts summed over the pulls.
  co_return SyncCounts{static_cast<std::int64_t>(books->size()), total};
}

// Has to run before either entry point can start a contact sync. The first passes progress on and
// keeps the whole failure; the second runs without a progress argument and in scheduled mode.
void install_carddav_sync() {
  install_sync_all([](db::pool::PoolHandle pool, platform::AppHandle app, std::string account_id,
                      rt::CancellationToken token,
                      Progress progress) -> asio::awaitable<std::expected<SyncCounts, caldav::errors::DavFailure>> {
    auto done = co_await run_carddav_pass(std::move(pool), std::move(account_id), std::move(app), std::move(token),
                                          PushScanMode::Manual, std::move(progress));
    co_return done;
  });
  brimlet::sync::neighbours::get().carddav =
      [](db::pool::PoolHandle pool, std::string account_id, brimlet::sync::neighbours::OptApp app,
         rt::CancellationToken token) -> asio::awaitable<std::expected<brimlet::sync::neighbours::DomainCounts, std::string>> {
    auto done = co_await run_carddav_pass(std::move(pool), std::move(account_id), std::move(app), std::move(token),
                                          PushScanMode::Scheduled);
    // Only the text goes on, so this caller gets no status, though a cancellation can still be
    // told by its prefix.
    if (!done) co_return std::unexpected(std::move(done.error().text));
    brimlet::sync::neighbours::DomainCounts counts;
    counts.collections = static_cast<std::uint64_t>(done->address_books);
    counts.items = static_cast<std::uint64_t>(done->contacts);
    co_return counts;
  };
}

}  // namespace brimlet::contacts::sync
