#pragma once
// A DAV collection's first sync token, taken beside the passes. Some servers build the change history of every
// member the first time a token is asked for, which can take them many seconds on a large collection: that listing
// runs without the account's pass lock, so a sync the user asks for never waits behind it, and a scheduled pass
// leaves a collection without a token to it. Only the pull that follows the listing (compared with the stored rows,
// the moved members read, the token stored) takes the lock; the listing is taken again when a pull stored another
// version meanwhile. Kept in memory by collection row; a step whose server answered without a token is
// not tried again while the program runs (that server keeps none).
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "caldav/client/member_listing.h"
#include "caldav/sync_tokens.h"
#include "db/pool.h"
#include "logging/log.h"
#include "rt/cancellation.h"
#include "sync/locks.h"

namespace brimlet::caldav::first_tokens {

// Claims the step for the collection: false when one runs already or the server keeps no tokens for it.
bool claim(const sync_tokens::Collection& collection);
// The claimed step ended; `tokenless` when the server's listing of every member named no token.
void release(const sync_tokens::Collection& collection, bool tokenless);
// Whether a step runs for the collection now.
bool running(const sync_tokens::Collection& collection);
// Whether a step may still be claimed for it (none runs, and none found the server tokenless).
bool available(const sync_tokens::Collection& collection);

// Runs a claimed collection's step and releases the claim however it ends.
asio::awaitable<void> run_claimed(sync_tokens::Collection collection, asio::awaitable<bool> step);

// The step's body for a claimed collection; whether the server named no token. `pull(client, version, cancel)` pulls
// the collection under the lock with the client holding the listing and the version read before it, and answers
// with an error text or nothing.
template <typename Client, typename Pull>
asio::awaitable<bool> take_first_token(db::pool::PoolHandle pool, Client client, std::string href,
                                       sync_tokens::Collection row, std::string account_id, std::string_view lock_name,
                                       std::string_view log_target, Pull pull) {
  auto cancel = brimlet::sync::locks::account_cancel_token(account_id);
  // A pull that stored another version meanwhile (a user's sync lists the collection itself) read it after the
  // listing was taken: the listing is taken again, which costs such a server little once its history is built.
  constexpr int kListings = 3;
  for (int listed = 0; listed < kListings; ++listed) {
    const auto before = co_await sync_tokens::stored_version(pool, row);
    if (!before) co_return false;
    // The version before the listing is the one its token is stored with: whatever changes after it, the next
    // pass sees.
    auto version = co_await client.collection_version(href);
    if (!version) {
      logging::info(log_target, "[DAV] {} 첫 토큰 — 버전 조회 실패: {}", row.id, version.error());
      co_return false;
    }
    client.set_history_listing(client::HistoryListing::Allowed);
    auto listing = co_await client.list_members(href, std::nullopt);
    if (!listing) {
      logging::info(log_target, "[DAV] {} 첫 토큰 — 멤버 목록 실패: {}", row.id, listing.error());
      co_return false;
    }
    if (!listing->sync_token) co_return true;
    auto lock = brimlet::sync::locks::domain_sync_lock(account_id, lock_name);
    auto guard = co_await lock->lock();
    if (cancel.is_cancelled()) co_return false;
    const auto now = co_await sync_tokens::stored_version(pool, row);
    const auto token = co_await sync_tokens::recall(pool, row);
    if (token) co_return false;
    if (!now || *now != *before) {
      logging::info(log_target, "[DAV] {} 첫 토큰 — 그 사이 pull 이 저장됨, 다시 목록", row.id);
      continue;
    }
    client.take_listing({href, std::move(*listing)});
    auto pulled = co_await pull(client, std::move(*version), cancel);
    if (!pulled) {
      logging::warn(log_target, "[DAV] {} 첫 토큰 뒤 pull 실패: {}", row.id, pulled.error());
      co_return false;
    }
    logging::info(log_target, "[DAV] {} 첫 토큰 저장", row.id);
    co_return false;
  }
  co_return false;
}

}  // namespace brimlet::caldav::first_tokens
