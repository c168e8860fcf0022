#pragma once
// A DAV collection's first sync token, taken beside the passes. A pull without a token lists the members by their
// ETags and reads what moved: asking for a token instead makes some servers build the change history of every member
// first, holding their storage for many seconds on a large collection, and whatever the user does meanwhile waits
// for it. So once a pull ends without a token, this step asks for it (a sync-collection report without one) on its
// own, and only once the account has been left alone for a while (`idle_before_asking`: no change of the user on
// its way to a server, no pass of the account's DAV services): a user who just signed in and is making changes is
// not made to wait. A page that only reads what is stored (polling, say, every 50 ms) makes the server do nothing
// and does not count. The account's collections are asked one at a time, holding no lock of the account while the
// server answers.
//
// It pulls nothing: the token is stored only when the store already holds what that listing lists, under the
// account's pass lock so that no pull writes meanwhile; otherwise the next pull that reads the collection tries
// again. A temporary failure (no answer, 5xx, 408, 425, 429) is asked again after a back-off, while the account
// stays idle; after kTemporaryFailuresAllowed in a row the back-off starts over once the account has been idle
// again, so a server that recovers gives its token without a change to the collection. A server that says it keeps
// no tokens (405, 501, a 403 naming DAV:supported-report or DAV:valid-sync-token, a well-formed report without one)
// is not asked again while the program runs; any other answer ends the step, and a later pull starts one again.
// A pass that finds the collection unchanged and still without a token starts one too, unless this run's last
// step ended unmatched or refused: so the first pass after a restart asks again.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/member_listing.h"
#include "caldav/sync_tokens.h"
#include "db/pool.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/runtime.h"

namespace brimlet::caldav::first_tokens {

enum class Outcome { stored, unmatched, refused, failed, none_kept };

// What starts a step: a pull that read the collection, or a pass that found it unchanged (its version matched) and
// still without a token.
enum class Start { after_pull, unchanged };

// Whether a step may start for the collection (none runs, and its server was not found to keep no tokens; after
// an unmatched listing or a refusal for good, only a pull that read the collection again: an unchanged pass
// leaves the store, and the server's mind, as they were); a claim is given back by the step's end.
bool claim(const sync_tokens::Collection& collection, Start start = Start::after_pull);
// Runs a claimed step detached, and gives the claim back with its outcome however it ends.
void run_claimed(sync_tokens::Collection collection, asio::awaitable<Outcome> step, std::string what);
// How many steps run (or wait for their turn) now: what a caller that must see the store settled waits out.
std::size_t running();

// In one write transaction: `listing`'s token becomes the collection's, beside the version the row holds, when the
// row's stored members are what the listing lists (member_delta::stored_as_listed).
asio::awaitable<Outcome> store_if_as_listed(db::pool::PoolHandle pool, sync_tokens::Collection collection,
                                            client::MemberListing listing);

// What the step needs of the account: its id (whose collections take turns), its pass lock (calendar or contacts),
// the token that stops it, every pass lock of the account on that server, and when the user last sent a change
// to a server.
struct AccountHold {
  std::string account_id;
  std::shared_ptr<rt::Mutex> pass_lock;
  rt::CancellationToken cancel;
  std::vector<std::shared_ptr<rt::Mutex>> passes;
  std::function<std::optional<rt::Clock::time_point>()> last_change;  // empty: the program's pushes
};

// The account's hold for a step beside its passes: `pass_lock_name` (the calendar or the contacts pass) names the
// lock the token is stored under; every DAV pass lock of the account counts for its idleness.
AccountHold account_hold(std::string account_id, std::string_view pass_lock_name, rt::CancellationToken cancel);

// How long the account must have been idle before a first token is asked for: two minutes, or
// BRIMLET_DAV_FIRST_TOKEN_IDLE_MS, read once at the first use.
std::chrono::milliseconds idle_before_asking();
// The wait before asking again after the `failures`-th temporary failure in a row: a quarter of `idle`, doubling,
// at most twice `idle`.
std::chrono::milliseconds backoff_after(int failures, std::chrono::milliseconds idle);
// Temporary failures in a row after which the back-off starts over, from the account's next idle span.
inline constexpr int kTemporaryFailuresAllowed = 6;

// Completes once none of `account.passes` has been held or waited for, and no change was sent, during `quiet`;
// false when the account was stopped meanwhile.
asio::awaitable<bool> account_idle(const AccountHold& account, std::chrono::milliseconds quiet);

// One request for the collection's first token.
using AskFirstToken = std::function<asio::awaitable<client::FirstToken>()>;

// The step itself: the account's turn, its idleness, the request, its retries and the store.
asio::awaitable<Outcome> take_first_token(db::pool::PoolHandle pool, AskFirstToken ask,
                                          sync_tokens::Collection collection, AccountHold account,
                                          std::string log_target);

// Starts the step for the collection unless one runs, its server keeps no tokens, `start` may not (see claim) or
// there is no process runtime (a pull driven on its own: the next pull lists by ETags again). `Client` is the
// CalDAV or the CardDAV client, copied into the step.
template <typename Client>
void start(db::pool::PoolHandle pool, const Client& client, std::string href, sync_tokens::Collection collection,
           AccountHold account, std::string_view log_target, Start start = Start::after_pull) {
  if (!rt::has_process_runtime() || !claim(collection, start)) return;
  AskFirstToken ask = [client, href = std::move(href)] { return client.first_token(href); };
  auto step = take_first_token(std::move(pool), std::move(ask), collection, std::move(account), std::string(log_target));
  run_claimed(std::move(collection), std::move(step), "DAV first token");
}

}  // namespace brimlet::caldav::first_tokens
