#pragma once
// Where an account's DAV service answered and which homes its principal named: an unchanged pass then lists each
// home without asking the entry points and the principal again. Kept in memory and, once a store is named, with
// the account in it, so that the passes after a restart start from the homes too. An entry serves a day; a failed
// or redirected home listing drops it, and the next discovery asks everything again.
#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace brimlet::caldav::client {

struct KnownHomes {
  std::string bound_url;           // the entry point that answered with a principal
  std::vector<std::string> homes;  // the principal's home-set URLs, as it named them
  std::chrono::steady_clock::time_point found;
  // The principal's scheduling inbox and outbox (RFC 6638): some servers type them as calendars in a home's
  // listing, and they are none the user keeps events in.
  std::vector<std::string> boxes;
};

inline constexpr auto kKnownHomesServe = std::chrono::hours(24);

// The store the homes are kept in beside memory (the account whose e-mail is the user name); without one, memory
// only.
void keep_homes_in(db::pool::PoolHandle pool);

// `kind` tells the CalDAV homes from the CardDAV ones of the same account. `now` is on the clock the caller
// measures steps with; the store's entries are aged by the wall clock.
asio::awaitable<std::optional<KnownHomes>> recall_homes(std::string kind, std::string base_url, std::string username,
                                                        std::chrono::steady_clock::time_point now);
asio::awaitable<void> remember_homes(std::string kind, std::string base_url, std::string username, KnownHomes homes);
asio::awaitable<void> forget_homes(std::string kind, std::string base_url, std::string username);

namespace testing {
// Memory only: what a restart forgets.
void forget_all_homes();
}

}  // namespace brimlet::caldav::client
