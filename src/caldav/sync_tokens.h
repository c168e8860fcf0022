#pragma once
// The sync token of a DAV collection, kept in the collection's row beside the ctag it was stored with. A token is
// good only while the row's ctag is still that one: whatever clears or replaces a stored ctag (a switched-off
// calendar, a repair that asks for a full read) makes the next pull list every member again. The row outlives the
// process, so the first pull after a restart asks only for what changed.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "db/pool.h"

namespace brimlet::caldav::sync_tokens {

enum class Store { Calendars, AddressBooks };
struct Collection {
  Store store;
  std::string id;  // the row's id
};

// The stored token when it was stored with the row's current ctag; none also when the read fails (a whole listing
// then follows, which is correct, only slower).
asio::awaitable<std::optional<std::string>> recall(db::pool::PoolHandle pool, Collection collection);
// After a ctag commit: `token` from now on belongs to `ctag`. No ctag or no token clears the row's token.
asio::awaitable<void> remember(db::pool::PoolHandle pool, Collection collection, std::optional<std::string> ctag,
                               std::optional<std::string> token);
// The version a pull stores for its collection, which its token (if any) is stored with: the one read before the
// pull, else the stored one (a server that names no version), else the token itself.
std::optional<std::string> version_to_store(const std::optional<std::string>& listed,
                                            const std::optional<std::string>& stored,
                                            const std::optional<std::string>& token);
// The version a pull last stored in the row (none inside: none stored); none when there is no such row or it cannot
// be read.
asio::awaitable<std::optional<std::optional<std::string>>> stored_version(db::pool::PoolHandle pool,
                                                                          Collection collection);
// The server refused the token: the next pull lists every member whether or not this one commits.
asio::awaitable<void> forget(db::pool::PoolHandle pool, Collection collection);

}  // namespace brimlet::caldav::sync_tokens
