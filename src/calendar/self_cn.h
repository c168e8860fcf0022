#pragma once
// The user's own common name for what the client writes under the user's address (an organizer put on a new
// meeting, the author stamp): the sender name the user chose, else the organisation chart's name for one of the
// user's addresses, else the account's display name, else the local part of an address.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace brimlet::calendar::self_cn {

// The text without surrounding white space when anything remains.
std::optional<std::string> non_blank(std::string_view text);

// Never fails: a source that cannot be read is logged and the next one is tried.
asio::awaitable<std::optional<std::string>> resolve_self_cn(db::pool::PoolHandle pool, std::string account_id,
                                                            std::vector<std::string> candidates,
                                                            std::string display_name);

// The organisation chart's display name of the user known by this address (its account or one of its addresses,
// letter case ignored); none when nobody is.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> org_chart_display_name(db::pool::PoolHandle pool,
                                                                                             std::string address);

}  // namespace brimlet::calendar::self_cn
