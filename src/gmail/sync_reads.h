#pragma once
// The two reads only the synchroniser makes: the account's label list and a page of its history since a cursor.
// Both go through the client's GET loop (permits, rate-limit waits, transient retries).
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "gmail/client.h"

namespace brimlet::gmail {

inline constexpr std::uint32_t kHistoryPageSize = 500;

// GET /labels.
asio::awaitable<std::expected<GmailLabelList, GmailError>> list_labels(const GmailClient& client);

// GET /history: the same start id on every page, the four change types, 500 records, and the previous page's
// token from the second page on.
asio::awaitable<std::expected<GmailHistoryList, GmailError>> list_history(const GmailClient& client,
                                                                          std::string start_history_id,
                                                                          std::optional<std::string> page_token);

}  // namespace brimlet::gmail
