#pragma once
// The sync tokens of the collections pulled in this process, each with the ctag that was stored with it. A token is
// good only while the stored ctag is still that one: whatever clears or replaces a stored ctag (a switched-off
// calendar, a repair that asks for a full read) makes the next pull list every member again. Kept in memory like the
// ctag holds: a restart lists every member once.
#include <optional>
#include <string>

namespace brimlet::caldav::sync_tokens {

// The token of `key` ("calendar:<id>", "contacts:<book id>") when it was stored with `stored_ctag`.
std::optional<std::string> recall(const std::string& key, const std::optional<std::string>& stored_ctag);
// After a ctag commit: `token` from now on belongs to `ctag`. No ctag or no token forgets the key.
void remember(const std::string& key, const std::optional<std::string>& ctag, const std::optional<std::string>& token);
void forget(const std::string& key);

}  // namespace brimlet::caldav::sync_tokens
