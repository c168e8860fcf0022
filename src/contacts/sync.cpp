/*
 * Lists an account's CardDAV address books and stores their metadata without reading a card, and
 * forwards whole contact passes to a function installed at run time. A listing goes from the
 * capability check to the account's contacts lock, then the credentials, the server and one stored
 * record per book. A listing refused with 401 is tried once more with renewed credentials. Passes
 * share one process-wide slot: until something is installed there, asking for one yields an error.
 * Discovery reaches the sync orchestration the same way, through a hook that has to be installed
 * first.
 */
#include "contacts/sync.h"

#include <mutex>

#include "account/provisioning.h"
#include "account/sync_profile.h"
#include "caldav/client/unauthorized.h"
#include "contacts/storage.h"
#include "logging/log.h"
#include "sync/locks.h"
#include "sync/neighbours.h"

namespace brimlet::contacts::sync {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::sync";
using caldav::client::DavCardDavClient;

// The mutex guards the function beside it, which is read and replaced only under the lock; an
// empty function means that no pass is installed yet.
struct Installed {
  std::mutex mutex;
  SyncAll sync_all;
};
Installed& installed() {
  static auto* i = new Installed;  // never destroyed: detached import pushes may call it at exit
  return *i;
}

// Expects the caller to hold the account's contacts lock, since it takes none itself. The result
// counts the books the server listed, not those stored.
asio::awaitable<std::expected<std::uint64_t, std::string>> list_and_save(db::pool::PoolHandle pool,
                                                                         const std::string& account_id,
                                                                         const caldav::client::DavCredentials& creds,
                                                                         std::shared_ptr<const caldav::client::DavTransport> transport) {
  auto client = co_await DavCardDavClient::connect(creds.base_url, creds.email, creds.auth, transport);
  if (!client) {
    logging::warn(kTarget, "[Contacts Discovery] CardDAV 클라이언트 디스커버리 실패 base_url={}: {}", creds.base_url,
                  client.error());
    co_return std::unexpected(std::move(client.error().text));
  }
  auto books = co_await client->discover_address_books();
  // Only a 401 earns a second try, because new credentials cannot cure other failures. The retry
  // is not repeated: a second 401 comes back as the error.
  if (!books && books.error().status == 401) {
    logging::warn(kTarget, "[Contacts Discovery] 디스커버리 401 — 토큰 갱신 후 1회 재시도: account={} err={}",
                  account_id, books.error());
    auto rebuilt = co_await refresh_carddav_client(pool, account_id, creds.base_url, creds, transport);
    if (!rebuilt) {
      logging::warn(kTarget, "[Contacts Discovery] 주소록 디스커버리 실패 account_id={}: {}", account_id, books.error());
      // With no rebuilt client there is no newer answer, so the caller gets the text of the first
      // refusal.
      co_return std::unexpected(std::move(books.error().text));
    }
    auto again = co_await rebuilt->discover_address_books();
    if (!again) {
      logging::warn(kTarget, "[Contacts Discovery] 주소록 디스커버리 실패(갱신 후) account_id={}: {}", account_id,
                    again.error());
      co_return std::unexpected(std::move(again.error().text));
    }
    // From here both paths hold their list in the same variable, and the loop below need not know
    // whether a retry took place.
    books = std::move(again);
  } else if (!books) {
    logging::warn(kTarget, "[Contacts Discovery] 주소록 디스커버리 실패 account_id={}: {}", account_id, books.error());
    co_return std::unexpected(std::move(books.error().text));
  }
  for (const auto& book : *books) {
    const std::string name = book.displayname.value_or(book.name);
    auto saved = co_await storage::save_address_book_meta(pool, account_id, book.href, name, book.shared, false,
                                                          std::nullopt);
    // One book that cannot be stored does not stop the others and stays in the count: three listed
    // with one failed save still return 3.
    if (!saved) logging::warn(kTarget, "[Contacts Discovery] 주소록 메타 반영 실패 url={} err={}", book.href, saved.error());
  }
  logging::info(kTarget, "[Contacts Discovery] 완료: account_id={} 주소록 {} 건 (vCard fetch 없음)", account_id,
                books->size());
  co_return static_cast<std::uint64_t>(books->size());
}

}  // namespace

// False covers both an account without a profile and one without CardDAV; only the log tells them
// apart.
asio::awaitable<bool> has_carddav_capability(db::pool::PoolHandle pool, std::string account_id, std::string tag) {
  auto profile = co_await account::manager::get_sync_profile(pool, account_id);
  if (!profile) {
    logging::warn(kTarget, "[{}] account={} 프로필 조회 불가(계정 없음), 생략", tag, account_id);
    co_return false;
  }
  auto capability = co_await account::provisioning::dav_capability(pool, profile->email);
  if (!capability.carddav) {
    logging::debug(kTarget, "[{}] account={} CardDAV capability 없음 — 생략", tag, account_id);
    co_return false;
  }
  co_return true;
}

// Empty when either the renewal or the new connection fails, so callers have a single case to
// handle. The server address is the caller's, while the email and the authentication come from the
// renewed credentials.
asio::awaitable<std::optional<DavCardDavClient>> refresh_carddav_client(
    db::pool::PoolHandle pool, std::string account_id, std::string base_url, caldav::client::DavCredentials current,
    std::shared_ptr<const caldav::client::DavTransport> transport) {
  auto fresh = co_await caldav::client::refresh_dav_credentials_for(pool, account_id, current.auth,
                                                                   caldav::client::DavKind::CardDav);
  if (!fresh) co_return std::nullopt;
  auto client = co_await DavCardDavClient::connect(base_url, fresh->email, fresh->auth, std::move(transport));
  if (!client) {
    logging::warn(kTarget, "[contacts/sync] 401 후 클라이언트 재생성 실패 (재시도 생략): account={} err={}", account_id,
                  client.error());
    co_return std::nullopt;
  }
  co_return std::move(*client);
}

asio::awaitable<std::expected<std::uint64_t, std::string>> discover_address_books_only(
    db::pool::PoolHandle pool, std::string account_id, std::shared_ptr<const caldav::client::DavTransport> transport) {
  const bool capable = co_await has_carddav_capability(pool, account_id, "Contacts Discovery");
  // An account without CardDAV is a success with zero books, decided before the lock so that it
  // never waits for a running sync.
  if (!capable) co_return std::uint64_t{0};
  auto lock = brimlet::sync::locks::domain_sync_lock(account_id, brimlet::sync::locks::kContacts);
  // The guard lives in the coroutine's frame, so the lock stays held across every wait below, from
  // reading the credentials to storing the last book.
  auto guard = co_await lock->lock();
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CardDav);
  if (!creds) {
    logging::warn(kTarget, "[Contacts Discovery] 자격증명 조회 실패 account_id={}: {}", account_id, creds.error());
    co_return std::unexpected(creds.error());
  }
  auto listed = co_await list_and_save(pool, account_id, *creds, std::move(transport));
  co_return listed;
}

asio::awaitable<std::expected<SyncCounts, caldav::errors::DavFailure>> sync_all(std::string account_id,
                                                                                platform::AppHandle app,
                                                                                db::pool::PoolHandle pool,
                                                                                rt::CancellationToken token,
                                                                                std::shared_ptr<caldav::PassProgress> progress) {
  SyncAll body;
  {
    std::lock_guard lock(installed().mutex);
    // Copied so that the mutex is released before the pass suspends. The copy also keeps the
    // callable alive until the pass ends, even if another is installed meanwhile.
    body = installed().sync_all;
  }
  if (!body) co_return std::unexpected(caldav::errors::no_answer("error.contacts.unavailable: carddav contact sync"));
  auto done = co_await body(std::move(pool), std::move(app), std::move(account_id), std::move(token),
                            std::move(progress));
  co_return done;
}

// Replaces whatever was installed; passes already running keep their own copy, and an empty
// function makes later calls fail again.
void install_sync_all(SyncAll body) {
  std::lock_guard lock(installed().mutex);
  installed().sync_all = std::move(body);
}

void install_discovery() {
  brimlet::sync::neighbours::get().discover_carddav_books =
      [](db::pool::PoolHandle pool, std::string account_id, brimlet::sync::neighbours::OptApp,
         rt::CancellationToken) -> asio::awaitable<std::expected<brimlet::sync::neighbours::DomainCounts, std::string>> {
    auto listed = co_await discover_address_books_only(std::move(pool), std::move(account_id));
    if (!listed) co_return std::unexpected(listed.error());
    brimlet::sync::neighbours::DomainCounts counts;
    // Only the number of books is filled in, as no card was read: four listed books give 4
    // collections, and the other counts keep their defaults.
    counts.collections = *listed;
    co_return counts;
  };
}

}  // namespace brimlet::contacts::sync
