#pragma once
// A DAV collection's first sync token, taken beside the passes. A pull without a token lists the members by their
// ETags and reads what moved: asking for a token instead makes some servers build the change history of every member
// first, for many seconds on a large collection, and the sync the user waits for would wait as long. So once a pull
// ends without a token, this step asks for it (a sync-collection listing without one) on its own, holding no lock of
// the account while the server answers, and only once the account's passes have ended and stayed quiet a moment: the
// server's history build would otherwise sit in front of the pass or the user's sync that follows. It pulls nothing:
// the token is stored only when the store already holds what that listing lists, under the account's pass lock so
// that no pull writes meanwhile; otherwise the next pull that ends without a token tries again. One step at a time
// per collection; a server that answered one without a token keeps none, and is not asked again while the program
// runs.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/member_listing.h"
#include "caldav/sync_tokens.h"
#include "db/pool.h"
#include "logging/log.h"
#include "rt/cancellation.h"
#include "rt/mutex.h"
#include "rt/runtime.h"

namespace brimlet::caldav::first_tokens {

enum class Outcome { stored, unmatched, failed, none_kept };

// Whether a step may start for the collection (none runs, and its server was not found to keep no tokens); a
// claim is given back by the step's end.
bool claim(const sync_tokens::Collection& collection);
// Runs a claimed step detached, and gives the claim back with its outcome however it ends.
void run_claimed(sync_tokens::Collection collection, asio::awaitable<Outcome> step, std::string what);
// How many steps run now: what a caller that must see the store settled waits out.
std::size_t running();

// In one write transaction: `listing`'s token becomes the collection's, beside the version the row holds, when the
// row's stored members are what the listing lists (member_delta::stored_as_listed).
asio::awaitable<Outcome> store_if_as_listed(db::pool::PoolHandle pool, sync_tokens::Collection collection,
                                            client::MemberListing listing);

// What the step needs of the account: its pass lock (calendar or contacts), the token that stops it, and every pass
// lock of the account on that server, all of which must be free before the step asks.
struct AccountHold {
  std::shared_ptr<rt::Mutex> pass_lock;
  rt::CancellationToken cancel;
  std::vector<std::shared_ptr<rt::Mutex>> passes;
};

// How long every pass lock of the account stays free before the step asks: a user's sync of calendars and then of
// contacts arrives as two commands with a short gap between them.
inline constexpr std::chrono::milliseconds kQuietBeforeAsking{1000};

// Completes once none of `account.passes` has been held or waited for during `quiet`; false when the account was
// stopped meanwhile.
asio::awaitable<bool> passes_ended(const AccountHold& account, std::chrono::milliseconds quiet);

// The step itself. `Client` is the CalDAV or the CardDAV client, copied: this one may ask for the history.
template <typename Client>
asio::awaitable<Outcome> take_first_token(db::pool::PoolHandle pool, Client client, std::string href,
                                          sync_tokens::Collection collection, AccountHold account,
                                          std::string_view log_target) {
  const bool passes_over = co_await passes_ended(account, kQuietBeforeAsking);
  if (!passes_over) co_return Outcome::failed;
  client.set_history_listing(client::HistoryListing::TokenOnly);
  auto listing = co_await client.list_members(href, std::nullopt);
  if (!listing) {
    logging::info(log_target, "[DAV] {} 첫 토큰 — 멤버 목록 실패: {}", collection.id, listing.error());
    co_return Outcome::failed;
  }
  if (!listing->sync_token) co_return Outcome::none_kept;
  auto guard = co_await account.pass_lock->lock();
  if (account.cancel.is_cancelled()) co_return Outcome::failed;
  auto outcome = co_await store_if_as_listed(pool, collection, std::move(*listing));
  co_return outcome;
}

// Starts the step for the collection unless one runs, its server keeps no tokens or there is no process runtime
// (a pull driven on its own: the next pull lists by ETags again).
template <typename Client>
void start(db::pool::PoolHandle pool, const Client& client, std::string href, sync_tokens::Collection collection,
           AccountHold account, std::string_view log_target) {
  if (!rt::has_process_runtime() || !claim(collection)) return;
  logging::info(log_target, "[DAV] {} 첫 토큰 — 패스 밖에서 sync-collection", collection.id);
  auto step = take_first_token(std::move(pool), client, std::move(href), collection, std::move(account), log_target);
  run_claimed(std::move(collection), std::move(step), "DAV first token");
}

}  // namespace brimlet::caldav::first_tokens
